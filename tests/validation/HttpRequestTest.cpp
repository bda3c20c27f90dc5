/*
 * Pins the bytes of an HTTP/1.0 form POST: how text lines become the body, how two header values
 * get their defaults, and how the head is written out. The head is built from a struct of strings
 * in a fixed order, where an empty header value leaves its line out and a line break raises
 * EIdException.
 */
#include "validation/HttpRequest.h"

#include <gtest/gtest.h>

#include "validation/IdHTTP.h"

namespace merrowin::validation {
namespace {

using namespace std::string_literals;

// Spaces and control bytes are cut from the front and spaces from the end, while everything
// between stays untouched, including bare line feeds and high bytes. Lines are joined by CRLF with
// none after the last, so "a" and "b" give "a\r\nb".
TEST(HttpRequest, BodyRuleTable) {
  struct TBodyRow {
    // Strings rather than char pointers, so that the row starting with NUL bytes keeps its full
    // length.
    std::vector<std::string> Lines;
    std::string Body;
  };
  const TBodyRow rows[] = {
      {{"a=1&cmd=_notify-validate"}, "a=1&cmd=_notify-validate"},
      {{"&cmd=_notify-validate"}, "&cmd=_notify-validate"},
      {{" \t\r\n a=1&cmd=_notify-validate"}, "a=1&cmd=_notify-validate"},
      {{"\x01\x1f\x20x"s}, "x"},
      {{"\0\0x"s}, "x"},
      {{"a=1\r\nb=2\nc=3&cmd=_notify-validate"}, "a=1\r\nb=2\nc=3&cmd=_notify-validate"},
      {{"a%20b+c\xe9\xff&&cmd=_notify-validate"}, "a%20b+c\xe9\xff&&cmd=_notify-validate"},
      {{"x  "}, "x"},
      {{"x\x21"}, "x!"},
      {{"a", "b"}, "a\r\nb"},
      {{}, ""},
      {{"   "}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.Lines));
    // Fresh for each row and declared outside the call, so a result that points into it stays
    // valid during the comparison.
    std::string joined;
    EXPECT_EQ(FormBodyView(row.Lines, joined), row.Body);
  }
}

// An empty type and "text/html", in any case, are replaced by the form type; "text/plain" stays as
// given.
TEST(HttpRequest, ContentTypeDefault) {
  EXPECT_EQ(DefaultContentType(""), "application/x-www-form-urlencoded");
  EXPECT_EQ(DefaultContentType("text/html"), "application/x-www-form-urlencoded");
  EXPECT_EQ(DefaultContentType("TEXT/Html"), "application/x-www-form-urlencoded");
  EXPECT_EQ(DefaultContentType("application/x-www-form-urlencoded"), "application/x-www-form-urlencoded");
  EXPECT_EQ(DefaultContentType("text/plain"), "text/plain");
}

// Applying it twice changes nothing more, because an "identity" already present is found in any
// case and keeps its spelling.
TEST(HttpRequest, IdentityAppendedOnce) {
  EXPECT_EQ(WithIdentity(""), "identity");
  EXPECT_EQ(WithIdentity("identity"), "identity");
  EXPECT_EQ(WithIdentity(WithIdentity("")), "identity");
  EXPECT_EQ(WithIdentity("gzip"), "gzip, identity");
  EXPECT_EQ(WithIdentity("Identity"), "Identity");
}

TEST(HttpRequest, HeadBytesExactly) {
  TRequestHead h;
  h.Target = "/cgi-bin/webscr";
  h.ContentType = "application/x-www-form-urlencoded";
  // Copied as given: the builder gets no body to measure.
  h.ContentLength = "21";
  h.Host = "ipnpb.sandbox.paypal.com:443";
  h.Accept = "text/html, */*";
  h.AcceptEncoding = "identity";
  h.UserAgent = "Mozilla/3.0 (compatible; Indy Library)";
  EXPECT_EQ(BuildRequestHead(h),
            "POST /cgi-bin/webscr HTTP/1.0\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 21\r\n"
            "Host: ipnpb.sandbox.paypal.com:443\r\n"
            "Accept: text/html, */*\r\n"
            "Accept-Encoding: identity\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "\r\n");
  // The first head had no Cookie line because the field was empty; now it follows Accept-Encoding.
  h.Cookie = "a=1; b=2";
  h.UserAgent.clear();  // an empty value is not sent
  EXPECT_EQ(BuildRequestHead(h),
            "POST /cgi-bin/webscr HTTP/1.0\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 21\r\n"
            "Host: ipnpb.sandbox.paypal.com:443\r\n"
            "Accept: text/html, */*\r\n"
            "Accept-Encoding: identity\r\n"
            "Cookie: a=1; b=2\r\n"
            "\r\n");
}

TEST(HttpRequest, LineBreakInAValueIsRefused) {
  TRequestHead h;
  h.Target = "/x";
  // Written out as is, this would end the User-Agent line early and make the rest a header of its
  // own.
  h.UserAgent = "x\r\nX-Evil: 1";
  EXPECT_THROW(BuildRequestHead(h), EIdException);
  // Reset so that only the request target can cause the second exception.
  h.UserAgent = "ok";
  h.Target = "/x HTTP/1.1\r\n";
  EXPECT_THROW(BuildRequestHead(h), EIdException);
}

}  // namespace
}  // namespace merrowin::validation
