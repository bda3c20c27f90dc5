// The one failure of a form post: what() is the message text the user is
// shown, byte for byte (Messages.h holds the client's own texts).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace merrowin::validation {

class EIdException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fails the form post with one of the client's own texts (Messages.h).
[[noreturn]] inline void Raise(std::string_view message) { throw EIdException(std::string(message)); }

}  // namespace merrowin::validation
