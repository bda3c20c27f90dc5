// Several notifications at once, each with a client and handler of its own,
// sharing the run's trust and cookie store (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>

#include "ClientFixture.h"

namespace merrowin::validation::loopback {
namespace {

TEST(ClientConcurrency, ClientsPerCallShareTrustAndCookies) {
  TTlsTestServer server(TTestPki::Shared().Good(),
                        TServerScript::Replying(
                            "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nContent-Length: 8\r\n\r\nVERIFIED"));
  auto store = std::make_shared<TCookieStore>();
  auto trust = std::make_shared<TTlsTrust>(CaFile());  // loaded by whichever thread comes first
  constexpr int kThreads = 4;
  constexpr int kPosts = 3;
  std::vector<std::vector<TPostResult>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i)
        results[static_cast<std::size_t>(t)].push_back(PostOnce(server.Url(), {}, store, trust));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& rs : results) {
    for (const auto& r : rs) EXPECT_EQ(r, Answer("VERIFIED"));
  }
  ASSERT_TRUE(server.WaitForFinished(kThreads * kPosts));
  EXPECT_EQ(store->Cookies().size(), 1u);
}

}  // namespace
}  // namespace merrowin::validation::loopback
