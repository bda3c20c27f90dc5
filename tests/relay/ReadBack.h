// Reads request bytes back with the listener's own reader, whole and split
// in two at every byte, and checks every split reads the same.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "listener/RequestReader.h"

namespace merrowin::relay::test {

inline listener::TIdHTTPRequestInfo ReadRequest(std::string_view a, std::string_view b) {
  listener::TRequestReader reader;
  auto r = reader.Feed(a);
  if (r.Status == listener::TReadStatus::NeedMore) r = reader.Feed(b);
  EXPECT_EQ(r.Status, listener::TReadStatus::Complete);
  return reader.Request();
}

inline bool SameRequest(const listener::TIdHTTPRequestInfo& x, const listener::TIdHTTPRequestInfo& y) {
  if (x.Command != y.Command || x.Target != y.Target || x.Version != y.Version ||
      x.NotificationText != y.NotificationText || x.RawHeaders.size() != y.RawHeaders.size()) {
    return false;
  }
  for (std::size_t i = 0; i < x.RawHeaders.size(); ++i) {
    if (x.RawHeaders[i].Name != y.RawHeaders[i].Name || x.RawHeaders[i].Value != y.RawHeaders[i].Value) return false;
  }
  return true;
}

// The request read whole; ADD_FAILURE at the first split that reads otherwise.
inline listener::TIdHTTPRequestInfo ReadBackEverySplit(const std::string& bytes) {
  const auto whole = ReadRequest(bytes, {});
  const std::string_view v(bytes);
  for (std::size_t k = 1; k < v.size(); ++k) {
    if (!SameRequest(ReadRequest(v.substr(0, k), v.substr(k)), whole)) {
      ADD_FAILURE() << "split at " << k << " reads otherwise";
      break;
    }
  }
  return whole;
}

}  // namespace merrowin::relay::test
