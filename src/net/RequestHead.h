// The one writer of a request head (the validation's form post, the
// forward, the replay): the request line, "Name: value" lines and the blank
// line that ends the head, plus the rules that keep header text on the wire
// from splitting the request. Pure; no sockets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace merrowin::net {

// Appends "<method> <target> <version>" CR LF ("POST /x HTTP/1.0").
void AppendRequestLine(std::string& out, std::string_view method, std::string_view target, std::string_view version);

// Appends "Name: value" CR LF.
void AppendHeader(std::string& out, std::string_view name, std::string_view value);

// Appends the CR LF that ends the head.
void EndHead(std::string& out);

// A value as it may go on the wire: every run of CR and LF bytes becomes
// one blank (as the listener joins continuation lines), so no value can
// split the request.
std::string OneLine(std::string_view value);

// A name that can be sent: not empty, and no byte from 0x00 to 0x20, no
// 0x7F and no ":".
bool IsSendableName(std::string_view name);

// Whether a request of this method with this body carries Content-Length:
// always with a body; with an empty one for every method but GET and HEAD,
// whose empty body is announced by sending none.
bool SendsContentLength(std::string_view method, std::size_t bodySize);

}  // namespace merrowin::net
