#include "notifications/CurlCommand.h"

namespace merrowin::notifications {

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

std::string PrintfFormat(std::string_view body) {
  std::string out;
  out.reserve(body.size() * 2);
  bool first = true;
  for (char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    // A leading "-" would be read as an option of printf.
    const bool dash = first && c == '-';
    first = false;
    if (c == '%') {
      out += "%%";
    } else if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'' && !dash) {
      out += ch;
    } else {
      // Always three digits, so a digit after it is never read as part of it.
      out += '\\';
      out += static_cast<char>('0' + ((c >> 6) & 7));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  return out;
}

std::string CurlCommand(const TCurlRequest& request) {
  std::string cmd = "printf '" + PrintfFormat(request.Body) + "' | curl -sS";
  cmd += " -X " + ShellQuote(request.Method);
  // Without one recorded, curl's own form content type is taken off.
  cmd += " -H " + ShellQuote("Content-Type:" + (request.ContentType.empty() ? "" : " " + request.ContentType));
  cmd += " -H 'Expect:' --data-binary @- " + ShellQuote(request.Url);
  return cmd;
}

}  // namespace merrowin::notifications
