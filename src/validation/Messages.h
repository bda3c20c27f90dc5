// Message texts of the validation client's failures,
// including those of the bounds of our own. Each is the
// what() of the EIdException that ends a form post, byte for byte.
#pragma once

#include <string_view>

namespace merrowin::validation::messages {

inline constexpr std::string_view kConnectionClosedGracefully = "Connection Closed Gracefully.";
inline constexpr std::string_view kMaxLineLengthExceeded = "Max line length exceeded.";
inline constexpr std::string_view kCouldNotLoadSslLibrary = "Could not load SSL library.";
inline constexpr std::string_view kErrorCreatingSslContext = "Error creating SSL context.";
inline constexpr std::string_view kErrorConnectingWithSsl = "Error connecting with SSL.";
// Bounds of our own (TClientLimits): a wait for reply bytes, or the whole
// exchange, lasted too long; the reply body (or header block) is too large.
inline constexpr std::string_view kReadTimedOut = "Read timed out.";
inline constexpr std::string_view kReplyTooLarge = "Reply too large.";
// A request body too large for one TLS write (over 2 GiB).
inline constexpr std::string_view kRequestTooLarge = "Request too large.";
// OpenSSL could not set up the lookups of the system's trusted roots.
inline constexpr std::string_view kCouldNotLoadSystemRoots = "Could not load the system's trusted root certificates.";
// The CA file (SSLOptions.CAFile) cannot be read or holds no certificate.
inline constexpr std::string_view kCouldNotLoadRootCertificate = "Could not load the trusted root certificates.";
// Form post to a URL that is not https (only https is used for real).
inline constexpr std::string_view kOnlyHttpsPrefix = "Unsupported URL scheme (only https is supported): ";
// A URL that cannot be split (control bytes or blanks, bad port, ...).
inline constexpr std::string_view kInvalidUrlPrefix = "Invalid URL: ";

}  // namespace merrowin::validation::messages
