// One header of an HTTP message, as the listener and the validation client
// take it apart: the name as received (the client trims blanks around it),
// the value trimmed, continuation lines joined with one blank.
#pragma once

#include <string>

namespace merrowin::common {

struct THeaderField {
  std::string Name;
  std::string Value;
};

}  // namespace merrowin::common
