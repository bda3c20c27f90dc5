// Message texts of the validation client's failures, including those of the
// bounds of our own. Each is the what() of the EIdException that ends a form
// post, byte for byte. The connection's texts live in net/Texts.h; the
// client shows them as they are.
#pragma once

#include <string_view>

#include "net/Texts.h"

namespace merrowin::validation::messages {

using net::texts::kConnectionClosedGracefully;
using net::texts::kCouldNotLoadRootCertificate;
using net::texts::kCouldNotLoadSslLibrary;
using net::texts::kCouldNotLoadSystemRoots;
using net::texts::kErrorConnectingWithSsl;
using net::texts::kErrorCreatingSslContext;
using net::texts::kMaxLineLengthExceeded;
using net::texts::kReadTimedOut;
using net::texts::kReplyTooLarge;
using net::texts::kRequestTooLarge;

// Form post to a URL that is not https (only https is used for real).
inline constexpr std::string_view kOnlyHttpsPrefix = "Unsupported URL scheme (only https is supported): ";
// A URL that cannot be split (control bytes or blanks, bad port, ...).
inline constexpr std::string_view kInvalidUrlPrefix = "Invalid URL: ";

}  // namespace merrowin::validation::messages
