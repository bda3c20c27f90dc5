// The bytes the tests put on the wire and expect from it, written once: a
// sender's notification, the listener's standard reply, the validation
// request the endpoint must receive, and the endpoint's usual answer.
#pragma once

#include <cstddef>
#include <string>

namespace merrowin::testsupport {

// What every sender gets back, whatever it sent.
inline constexpr const char* kStandardReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nServer: Indy/10.1.5\r\n\r\n";

// The endpoint's answer to a notification it recognises.
inline constexpr const char* kVerifiedReply = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nVERIFIED";

// Every byte value once, 0x00 to 0xFF in order: a body no re-encoding may
// touch.
inline std::string EveryByte() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// A notification as the payment service posts it.
inline std::string FormPost(const std::string& body, const std::string& target = "/ipn") {
  return "POST " + target +
         " HTTP/1.1\r\nHost: merchant\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The head of the validation request for a body of `bodyLength` bytes posted
// to https://<host>:<port>/cgi-bin/webscr, with the Cookie header when given.
inline std::string ExpectedValidationHead(std::size_t bodyLength, int port, const std::string& cookie = "",
                                          const std::string& host = "localhost") {
  std::string h =
      "POST /cgi-bin/webscr HTTP/1.0\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(bodyLength) +
      "\r\n"
      "Host: " +
      host + ":" + std::to_string(port) +
      "\r\n"
      "Accept: text/html, */*\r\n"
      "Accept-Encoding: identity\r\n"
      "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
  if (!cookie.empty()) h += "Cookie: " + cookie + "\r\n";
  return h + "\r\n";
}

// The whole validation request: that head and the body.
inline std::string ExpectedValidationRequest(int port, const std::string& body) {
  return ExpectedValidationHead(body.size(), port) + body;
}

}  // namespace merrowin::testsupport
