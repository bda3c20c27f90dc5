// The one failure of a form post: what() is the message text the user is
// shown, byte for byte (Messages.h holds the client's own texts).
#pragma once

#include <stdexcept>

namespace merrowin::validation {

class EIdException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace merrowin::validation
