/*
 * Builds a request head by appending to one string: the request line first, then the headers, then
 * EndHead(). The append functions write their text unchecked, so names need IsSendableName() and
 * values OneLine() beforehand.
 */
#include "net/RequestHead.h"

#include "common/Text.h"

namespace merrowin::net {

void AppendRequestLine(std::string& out, std::string_view method, std::string_view target, std::string_view version) {
  out.append(method);
  out += ' ';
  out.append(target);
  out += ' ';
  out.append(version);
  out += "\r\n";
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  out.append(value);
  out += "\r\n";
}

void EndHead(std::string& out) { out += "\r\n"; }

std::string OneLine(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool inBreak = false;
  for (char c : value) {
    // Only the first byte of a run adds a blank: "a\r\n\r\nb" becomes "a b".
    if (c == '\r' || c == '\n') {
      if (!inBreak) out += ' ';
      inBreak = true;
    } else {
      out += c;
      inBreak = false;
    }
  }
  return out;
}

bool IsSendableName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    // Where char is signed, bytes from 0x80 up would be negative and be refused by the test
    // against 0x20.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == ':') return false;
  }
  return true;
}

bool SendsContentLength(std::string_view method, std::size_t bodySize) {
  if (bodySize > 0) return true;
  return !common::EqualsNoCase(method, "GET") && !common::EqualsNoCase(method, "HEAD");
}

}  // namespace merrowin::net
