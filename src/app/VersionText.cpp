/*
 * Builds the two lines of version text, leaving Qt out of the second when its version is empty.
 */
#include "app/VersionText.h"

#include <openssl/crypto.h>

namespace merrowin::app {

std::string VersionText(std::string_view version, std::string_view qtVersion) {
  std::string text = "merrowin ";
  text.append(version).append("\n");
  if (!qtVersion.empty()) text.append("Qt ").append(qtVersion).append(", ");
  text.append(OpenSSL_version(OPENSSL_VERSION)).append("\n");
  return text;
}

}  // namespace merrowin::app
