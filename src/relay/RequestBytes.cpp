/*
 * Small stateless helpers that build or check pieces of an HTTP request head. AppendHeader writes
 * its arguments unchanged, so callers pass doubtful values through OneLine and names through
 * IsSendableName first.
 */
#include "relay/RequestBytes.h"

#include "common/Text.h"

namespace merrowin::relay {

std::string OneLine(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool inBreak = false;
  for (char c : value) {
    if (c == '\r' || c == '\n') {
      // Only the first byte of a run adds a blank: "a\r\n\r\nb" becomes "a b".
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
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == ':') return false;
  }
  return true;
}

bool SendsContentLength(std::string_view method, std::size_t bodySize) {
  if (bodySize > 0) return true;
  return !common::EqualsNoCase(method, "GET") && !common::EqualsNoCase(method, "HEAD");
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  out.append(value);
  out += "\r\n";
}

}  // namespace merrowin::relay
