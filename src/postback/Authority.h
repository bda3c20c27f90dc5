// The certificates the postback endpoint serves TLS with when the merchant
// gives none: a certificate authority made at start and a server
// certificate for the endpoint's host (and localhost, 127.0.0.1, ::1)
// signed by it. ECDSA P-256, SHA-256. The private keys stay in memory; only
// the authority's certificate is written out, for the merchant's listener
// to trust.
#pragma once

#include <string>
#include <string_view>

#include "common/Result.h"

namespace merrowin::postback {

struct TMadeAuthority {
  std::string CaCertPem;
  std::string CaKeyPem;
  std::string ServerCertPem;
  std::string ServerKeyPem;
};

// Makes both. `host` is a DNS name or an IP address (an IPv6 one with or
// without its brackets); anything else fails with a reason.
common::TResult<TMadeAuthority> MakeAuthority(std::string_view host);

// Writes `pem` to `path`, readable by its owner only (mode 0600, also when
// the file was there before).
common::TStatus WriteCaCertificate(const std::string& path, std::string_view pem);

}  // namespace merrowin::postback
