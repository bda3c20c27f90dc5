// Building blocks shared by the forward and the replay request: the one
// rule for header text on the wire and the one rule for Content-Length.
#pragma once

#include <string>
#include <string_view>

namespace merrowin::relay {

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

// Appends "Name: value" CR LF.
void AppendHeader(std::string& out, std::string_view name, std::string_view value);

}  // namespace merrowin::relay
