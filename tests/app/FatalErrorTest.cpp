#include <gtest/gtest.h>

#include "RuleName.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "app/FatalError.h"

namespace merrowin::app {
namespace {

class EIdCouldNotBindSocket : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TEST(FatalErrorText, FirstLineFormatThenMessageThenLineBreak) {
  EXPECT_EQ(FatalErrorText("EIdCouldNotBindSocket", "merrowin", 0x0048A1C0u,
                           "Could not bind socket. Address and port are already in use."),
            "Exception EIdCouldNotBindSocket in module merrowin at 0048A1C0.\r\n"
            "Could not bind socket. Address and port are already in use.\r\n");
}

TEST(FatalErrorText, PrivilegedPortAdviceOnlyForARefusedBindBelow1024) {
  const std::string refused =
      FatalErrorText("EIdCouldNotBindSocket", "merrowin", 0, "Could not bind socket. Permission denied.");
  const std::string inUse = FatalErrorText("EIdCouldNotBindSocket", "merrowin", 0,
                                           "Could not bind socket. Address and port are already in use.");
  struct TRow {
    const char* rule;
    std::string text;
    std::uint16_t port;
    bool advised;
  } rows[] = {
      {"refused at 82", refused, 82, true},
      {"refused at 1023", refused, 1023, true},
      {"refused at 1024 is not about privileged ports", refused, 1024, false},
      {"port 0 is never privileged", refused, 0, false},
      {"in use at 82", inUse, 82, false},
      {"another failure", FatalErrorText("EFOpenError", "merrowin", 0, "Permission denied."), 82, false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.rule);
    const std::string line = PrivilegedPortAdvice(row.text, row.port, "merrowin", "/usr/bin/merrowin");
    if (!row.advised) {
      EXPECT_EQ(line, "");
      continue;
    }
    EXPECT_TRUE(line.starts_with("merrowin: port " + std::to_string(row.port) + " is below 1024")) << line;
    EXPECT_NE(line.find("--port"), std::string::npos) << line;
    EXPECT_NE(line.find("cap_net_bind_service=+ep /usr/bin/merrowin"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

TEST(FatalErrorText, FullStopAddedOnlyWhenMissing) {
  EXPECT_EQ(FatalErrorText("E", "m", 0xABCDEF01u, "Socket Error # 24\r\nToo many open files"),
            "Exception E in module m at ABCDEF01.\r\nSocket Error # 24\r\nToo many open files.\r\n");
  EXPECT_EQ(FatalErrorText("E", "m", 0, ""), "Exception E in module m at 00000000.\r\n\r\n");
}

TEST(FatalErrorText, KindIsTheExceptionClassWithoutNamespace) {
  EIdCouldNotBindSocket e("Could not bind socket. Address and port are already in use.");
  std::string text = FatalErrorText(e, "merrowin");
  EXPECT_TRUE(text.starts_with("Exception EIdCouldNotBindSocket in module merrowin at ")) << text;
  EXPECT_TRUE(text.ends_with(".\r\nCould not bind socket. Address and port are already in use.\r\n")) << text;
  // 0x00400000 plus the kind's 32-bit FNV-1a (0xE4177AED), masked to
  // 0x000FFFF0: the same in every build.
  EXPECT_EQ(text.substr(text.find(" at ") + 4, 8), "00477AE0") << text;
}

TEST(FatalErrorText, AddressIsFixedByTheKindsName) {
  EXPECT_EQ(FatalErrorAddress("EIdCouldNotBindSocket"), 0x00477AE0u);
  EXPECT_EQ(FatalErrorAddress(""), 0x004C9DC0u);  // the FNV offset basis alone
  EXPECT_NE(FatalErrorAddress("EIdSocketError"), FatalErrorAddress("EIdCouldNotBindSocket"));
}

struct TStopRow {
  const char* rule;
  const char* message;
  const char* text;
  friend void PrintTo(const TStopRow& r, std::ostream* os) { *os << r.rule; }
};

class UiFailure : public testing::TestWithParam<TStopRow> {};

TEST_P(UiFailure, FullStopOnlyAfterCharactersAboveIt) {
  const TStopRow& row = GetParam();
  EXPECT_EQ(UiFailureText(row.message), row.text);
}

INSTANTIATE_TEST_SUITE_P(Rules, UiFailure,
                         testing::Values(TStopRow{"Letter", "Access violation", "Access violation."},
                                         TStopRow{"Digit", "Error 42", "Error 42."},
                                         TStopRow{"AlreadyFullStop", "Done.", "Done."},
                                         TStopRow{"Exclamation", "Stop!", "Stop!"},
                                         TStopRow{"Blank", "Trailing ", "Trailing "}, TStopRow{"Paren", "(x)", "(x)"},
                                         TStopRow{"Comma", "a,", "a,"}, TStopRow{"Slash", "a/", "a/."},
                                         TStopRow{"Empty", "", ""}),
                         RuleName());

}  // namespace
}  // namespace merrowin::app
