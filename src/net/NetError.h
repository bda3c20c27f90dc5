// The one failure of a connection: what() is the text the user is shown,
// byte for byte (Texts.h holds the connection's own texts, SocketErrors.h
// the socket error texts). The validation client turns it into its own
// exception; the relay reports what() as the outcome's error.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace merrowin::net {

class ENetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fails the connection with one of its texts (Texts.h).
[[noreturn]] inline void Raise(std::string_view message) { throw ENetError(std::string(message)); }

}  // namespace merrowin::net
