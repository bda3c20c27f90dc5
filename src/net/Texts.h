// Texts of the connection's failures (beside the socket error texts of
// SocketErrors.h), including those of its own bounds. Each is the what() of
// the ENetError that ends an exchange, byte for byte.
#pragma once

#include <string_view>

namespace merrowin::net::texts {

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
// The CA file cannot be read or holds no certificate.
inline constexpr std::string_view kCouldNotLoadRootCertificate = "Could not load the trusted root certificates.";

}  // namespace merrowin::net::texts
