#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <string>

#include "app/VersionText.h"

namespace {

using merrowin::app::VersionText;

// "OpenSSL 3.0.11" for the library this test runs with, from its numeric
// version calls rather than the text VersionText prints.
std::string RunningOpenSsl() {
  return "OpenSSL " + std::to_string(OPENSSL_version_major()) + "." + std::to_string(OPENSSL_version_minor()) + "." +
         std::to_string(OPENSSL_version_patch());
}

TEST(VersionText, VersionLineThenQtAndTheRunningOpenSsl) {
  const std::string text = VersionText("0.1.0", "6.4.2");
  const std::string second = "Qt 6.4.2, " + RunningOpenSsl();
  ASSERT_EQ(text.substr(0, 15 + second.size()), "merrowin 0.1.0\n" + second) << text;
  // The rest of OpenSSL's own text (its build date) and one final line feed.
  EXPECT_EQ(text.find('\n', 15), text.size() - 1) << text;
}

TEST(VersionText, WithoutTheWindowNoQtIsNamed) {
  const std::string text = VersionText("2.10.3", "");
  EXPECT_EQ(text.rfind("merrowin 2.10.3\n" + RunningOpenSsl(), 0), 0u) << text;
  EXPECT_EQ(text.find("Qt"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n', 16), text.size() - 1) << text;
}

}  // namespace
