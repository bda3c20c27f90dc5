#pragma once

#include <string>
#include <string_view>

namespace merrowin::app {

// What --version prints: "merrowin <version>", then the libraries the running
// binary uses, as users paste it into bug reports:
//   merrowin 0.1.0
//   Qt 6.4.2, OpenSSL 3.0.11 19 Sep 2023
// qtVersion is the run-time Qt (qVersion()), empty when built without the
// window; OpenSSL's is asked of the loaded library, not the headers.
std::string VersionText(std::string_view version, std::string_view qtVersion);

}  // namespace merrowin::app
