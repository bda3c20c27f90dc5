// The one request-head writer and its header rules, table-driven.
#include "net/RequestHead.h"

#include <gtest/gtest.h>

#include <string>

namespace merrowin::net {
namespace {

TEST(RequestHead, WritesLineHeadersAndEnd) {
  std::string out;
  AppendRequestLine(out, "POST", "/cgi-bin/webscr?a=1", "HTTP/1.0");
  AppendHeader(out, "Content-Type", "application/x-www-form-urlencoded");
  AppendHeader(out, "X-Empty", "");
  EndHead(out);
  EXPECT_EQ(out,
            "POST /cgi-bin/webscr?a=1 HTTP/1.0\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "X-Empty: \r\n"
            "\r\n");
}

TEST(RequestHead, OneLineTable) {
  struct TRow {
    const char* Rule;
    std::string In;
    std::string Out;
  };
  const TRow rows[] = {
      {"plain_text_unchanged", "a b\tc", "a b\tc"},
      {"crlf_becomes_one_blank", "a\r\nb", "a b"},
      {"a_run_of_breaks_becomes_one_blank", "a\r\n\r\n\n\rb", "a b"},
      {"lone_lf_and_cr", "a\nb\rc", "a b c"},
      {"break_at_the_ends", "\r\na\r\n", " a "},
      {"nul_is_kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Rule);
    EXPECT_EQ(OneLine(row.In), row.Out);
  }
}

TEST(RequestHead, SendableNameTable) {
  struct TRow {
    const char* Rule;
    std::string Name;
    bool Sendable;
  };
  const TRow rows[] = {
      {"token", "X-Trace", true},
      {"empty", "", false},
      {"blank_inside", "X Trace", false},
      {"colon_inside", "X:Trace", false},
      {"control_byte", "X\x01", false},
      {"del", "X\x7f", false},
      {"nul", std::string("X\0", 2), false},
      {"high_byte_is_sent", "X\xe9", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Rule);
    EXPECT_EQ(IsSendableName(row.Name), row.Sendable);
  }
}

TEST(RequestHead, ContentLengthTable) {
  struct TRow {
    const char* Method;
    std::size_t Body;
    bool Sends;
  };
  const TRow rows[] = {
      {"POST", 0, true}, {"POST", 3, true},  {"GET", 0, false},  {"get", 0, false},
      {"GET", 1, true},  {"HEAD", 0, false}, {"Head", 0, false}, {"PUT", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.Method) + " " + std::to_string(row.Body));
    EXPECT_EQ(SendsContentLength(row.Method, row.Body), row.Sends);
  }
}

}  // namespace
}  // namespace merrowin::net
