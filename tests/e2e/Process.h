// The names BinaryTest.cpp uses, until it includes support/ChildProcess.h,
// support/WireText.h and listener/LoopbackClient.h itself; then this goes.
#pragma once

#include <chrono>
#include <string>

#include "listener/LoopbackClient.h"
#include "support/ChildProcess.h"
#include "support/WireText.h"

namespace merrowin::test {

using testsupport::ChildProcess;
using testsupport::kStandardReply;

struct ExchangeResult {
  std::string reply;
  bool closedByPeer = false;
};
inline ExchangeResult Exchange(int port, const std::string& request) {
  const auto got = listener::test::Exchange(static_cast<std::uint16_t>(port), request, false, AF_INET,
                                            std::chrono::seconds(20));
  return ExchangeResult{got.Bytes, got.Closed()};
}

}  // namespace merrowin::test
