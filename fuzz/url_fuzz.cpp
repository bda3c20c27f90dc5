// The URL split against arbitrary text: it either fails with a reason or
// gives parts that rebuild a request line and Host header which cannot be
// broken apart, with a port in range and a path that starts and ends at "/".
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "net/Url.h"

namespace {

using namespace merrowin::net;

bool Clean(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto parts = SplitUrl(url);
  FUZZ_CHECK(SplitUrl(url).Ok() == parts.Ok());
  if (!parts) {
    FUZZ_CHECK(!parts.Error().empty());
    return 0;
  }
  const TUrlParts& p = *parts;
  FUZZ_CHECK(Clean(url));
  FUZZ_CHECK(url.find("://") != std::string_view::npos);
  FUZZ_CHECK(!p.Protocol.empty());
  for (char c : p.Protocol) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  FUZZ_CHECK(!p.Host.empty() && Clean(p.Host));
  FUZZ_CHECK(url.find(p.Host) != std::string_view::npos);
  if (!p.Port.empty()) {
    FUZZ_CHECK(p.Port.front() != '0');
    FUZZ_CHECK(p.Port.size() <= 5);
  }
  const int port = p.EffectivePort();
  FUZZ_CHECK(port >= 1 && port <= 65535);
  FUZZ_CHECK(!p.Path.empty() && p.Path.front() == '/' && p.Path.back() == '/');
  FUZZ_CHECK(p.Document.find('/') == std::string::npos);
  FUZZ_CHECK(p.Query.find('#') == std::string::npos && p.Path.find('#') == std::string::npos &&
             p.Document.find('#') == std::string::npos);
  FUZZ_CHECK(p.Path.find('?') == std::string::npos && p.Document.find('?') == std::string::npos);
  const std::string target = p.RequestTarget();
  FUZZ_CHECK(target.front() == '/' && Clean(target));
  const std::string host = p.HostHeader();
  FUZZ_CHECK(host.starts_with(p.Host) && Clean(host));
  FUZZ_CHECK((host == p.Host) == (port == 80));
  // Split again from its own parts: the same parts.
  const std::string again = p.Protocol + "://" + p.Host + (p.Port.empty() ? "" : ":" + p.Port) + target;
  if (p.Host.find_first_of(":@/?#[]") == std::string::npos) {
    const auto q = SplitUrl(again);
    FUZZ_CHECK(q && q->Host == p.Host && q->Port == p.Port && q->Path == p.Path && q->Document == p.Document &&
               q->Query == p.Query);
  }
  return 0;
}
