/*
 * Checks the advice shown beside a notification. Hints takes the raw body, its decoded form, the
 * endpoint's answer or the error of a failed validation, the endpoint's URL and the time of an
 * earlier receipt, and returns sentences in a fixed order. The tables give each case the opening
 * words it expects, and the number of hints must agree too, so an extra hint fails as well as a
 * missing one. IsStatus500 and UrlHost, which sort out the error text and the endpoint, are also
 * tested directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/Defaults.h"
#include "records/Hints.h"

namespace merrowin::records {
namespace {

// The base of most rows: it declares a known charset, carries test_ipn=1 and is properly encoded.
// The "+" in payment_date is deliberate, since it may raise a hint only when the answer is
// INVALID.
const std::string kClean =
    "mc_gross=19.95&charset=windows-1252&test_ipn=1&payment_date=09%3A15%3A02+Dec+24%2C+2026+PST"
    "&payer_email=buyer%40example.com&txn_id=61E67681CH3238416&ipn_track_id=3f2a1b";
const std::string kSandbox(common::kDefaultEndpoint);
const std::string kLive = "https://ipnpb.paypal.com/cgi-bin/webscr";

struct THintRow {
  const char* what;
  std::string body;
  // nullopt when the validation got no answer; that alone gives no hint.
  std::optional<std::string> answer;
  std::string endpoint;
  std::optional<std::string> resendOf;
  // The count must match exactly, so an empty list means that no hint may appear.
  std::vector<std::string> starts;  // each hint's opening words, in order
};

TEST(Hints, EachFiresForItsCaseAndNoneForACleanNotification) {
  // The sandbox hints work both ways: test_ipn=1 checked live, or anything but test_ipn=1 checked
  // at the sandbox; an unknown endpoint raises neither. Several encoding problems share one
  // sentence, and so do several fields holding %2B. An empty body stays silent although it has
  // neither a charset nor test_ipn.
  const THintRow rows[] = {
      {"clean", kClean, "VERIFIED", kSandbox, {}, {}},
      {"clean, the validation failed (the box says so, not a hint)", kClean, std::nullopt, kSandbox, {}, {}},
      {"clean, endpoint not known", kClean, "VERIFIED", "", {}, {}},
      {"INVALID, with a \"+\" in the date",
       kClean,
       "INVALID",
       kSandbox,
       {},
       {"The endpoint answered INVALID", "The field payment_date holds \"+\" or \"%2B\""}},
      {"INVALID, surrounded by a line break",
       kClean,
       "INVALID\r\n",
       kSandbox,
       {},
       {"The endpoint answered INVALID", "The field payment_date holds"}},
      {"INVALID, nothing in dates or e-mail",
       "charset=windows-1252&test_ipn=1&txn_id=1",
       "INVALID",
       kSandbox,
       {},
       {"The endpoint answered INVALID"}},
      {"INVALID, %2B in two e-mail fields",
       "charset=UTF-8&test_ipn=1&payer_email=a%2Bb%40x.com&business=s%2bm%40x.com",
       "INVALID",
       kSandbox,
       {},
       {"The endpoint answered INVALID", "The fields payer_email and business hold"}},
      {"%2B in an e-mail, VERIFIED",
       "charset=UTF-8&test_ipn=1&payer_email=a%2Bb%40x.com",
       "VERIFIED",
       kSandbox,
       {},
       {}},
      {"test_ipn=1 checked at the live endpoint",
       kClean,
       "VERIFIED",
       kLive,
       {},
       {"The notification carries test_ipn=1, so it comes from the sandbox, but it was validated at "
        "ipnpb.paypal.com, not at the sandbox (ipnpb.sandbox.paypal.com)."}},
      {"no test_ipn checked at the sandbox",
       "charset=UTF-8&txn_id=1",
       "VERIFIED",
       kSandbox,
       {},
       {"The notification does not carry test_ipn=1"}},
      {"test_ipn=0 checked at the sandbox",
       "charset=UTF-8&test_ipn=0",
       "VERIFIED",
       kSandbox,
       {},
       {"The notification does not carry test_ipn=1"}},
      {"no test_ipn checked live", "charset=UTF-8&txn_id=1", "VERIFIED", kLive, {}, {}},
      {"the sandbox's host in capitals, with a port and a user",
       kClean,
       "VERIFIED",
       "https://u@IPNPB.Sandbox.PayPal.com:443/cgi-bin/webscr",
       {},
       {}},
      {"raw blanks",
       kClean + "&memo=two words",
       "VERIFIED",
       kSandbox,
       {},
       {"The body is not form-encoded as the service sends it: it holds raw blanks."}},
      {"raw bytes above 0x7F",
       kClean + "&memo=caf\xE9",
       "VERIFIED",
       kSandbox,
       {},
       {"The body is not form-encoded as the service sends it: it holds raw bytes above 0x7F."}},
      {"a lone CR", kClean + "&memo=a\rb", "VERIFIED", kSandbox, {}, {"The body is not form-encoded"}},
      {"a lone LF", kClean + "\n", "VERIFIED", kSandbox, {}, {"The body is not form-encoded"}},
      {"all of them and a bad escape",
       kClean + "&memo=a b\r\n\xE9\x01%zz",
       "VERIFIED",
       kSandbox,
       {},
       {"The body is not form-encoded as the service sends it: it holds raw blanks, a raw CR or LF, raw control "
        "bytes, raw bytes above 0x7F and a \"%\" without two hex digits after it."}},
      {"bytes that do not fit the declared charset",
       "charset=UTF-8&test_ipn=1&first_name=Ren%E9e",
       "VERIFIED",
       kSandbox,
       {},
       {"The parameters' bytes do not fit the declared charset UTF-8: 1 sequence shows as U+FFFD."}},
      {"an unknown charset",
       "charset=x-klingon&test_ipn=1&x=1",
       "VERIFIED",
       kSandbox,
       {},
       {"The notification declares the charset \"x-klingon\", which is not known here: it was decoded as "
        "windows-1252, the service's default."}},
      {"no charset",
       "test_ipn=1&x=1",
       "VERIFIED",
       kSandbox,
       {},
       {"The notification declares no charset: it was decoded as windows-1252, the service's default."}},
      {"no charset and a byte windows-1252 leaves undefined",
       "test_ipn=1&x=%81",
       "VERIFIED",
       kSandbox,
       {},
       {"The parameters' bytes do not fit windows-1252: 1 sequence shows", "The notification declares no charset"}},
      {"a resend",
       kClean,
       "VERIFIED",
       kSandbox,
       "2026-12-24T09:15:02.123Z",
       {"A resend of the notification received at 2026-12-24T09:15:02.123Z: the service resends until it gets its "
        "200."}},
      {"an empty body", "", std::nullopt, kSandbox, {}, {}},
  };
  for (const THintRow& row : rows) {
    SCOPED_TRACE(row.what);
    // Hints gets a pointer to this form, so it has to live until the call is done.
    const TDecodedForm form = DecodeForm(row.body);
    std::optional<std::string_view> answer;
    // A view into the row's own string, which outlives the call. It stays unset when the row has
    // no answer, which is not the same as an empty one.
    if (row.answer) answer = *row.answer;
    // The raw body goes in beside the form because decoding loses what some hints need: once
    // decoded, a "+" and a %20 are both blanks.
    const std::vector<std::string> hints = Hints({row.body, &form, answer, std::nullopt, row.endpoint, row.resendOf});
    // Stops the test before the loop below could index past starts. The message guards against an
    // empty list, where front() would be undefined.
    ASSERT_EQ(hints.size(), row.starts.size()) << (hints.empty() ? "" : hints.front());
    for (std::size_t i = 0; i < hints.size(); ++i) EXPECT_TRUE(hints[i].starts_with(row.starts[i])) << hints[i];
  }
}

struct TErrorRow {
  const char* what;
  std::string error;
  std::vector<std::string> starts;
};

TEST(Hints, AStatus500ForTheValidationSaysRetryLaterAndNoOtherFailureDoes) {
  const std::string k500 = "The validation request came back with status 500: the service's verification server fails";
  // What counts is the failure's prefix, HTTP/ with a version, one blank, then 500 ended by a
  // blank or by the end of the text. So "5000 X" fails on the fourth digit, and "500 ms" because
  // no HTTP/ stands before it.
  const TErrorRow rows[] = {
      {"500 over HTTP/1.0", "Error encountered during POST: HTTP/1.0 500 Internal Server Error", {k500}},
      {"500 over HTTP/1.1, no reason", "Error encountered during POST: HTTP/1.1 500", {k500}},
      {"500 with another reason", "Error encountered during POST: HTTP/1.1 500 Oops", {k500}},
      {"503 is not 500", "Error encountered during POST: HTTP/1.1 503 Service Unavailable", {}},
      {"404", "Error encountered during POST: HTTP/1.0 404 Not Found", {}},
      {"a four-digit code starting 500", "Error encountered during POST: HTTP/1.0 5000 X", {}},
      {"500 ms in a timeout", "Error encountered during POST: Read timed out after 500 ms.", {}},
      {"no version", "Error encountered during POST: HTTP/ 500 X", {}},
      {"two blanks before the code", "Error encountered during POST: HTTP/1.0  500 X", {}},
      {"a refused connection", "Error encountered during POST: Socket Error # 10061\r\nConnection refused.", {}},
      {"the status line without the failure's prefix", "HTTP/1.0 500 Internal Server Error", {}},
  };
  for (const TErrorRow& row : rows) {
    SCOPED_TRACE(row.what);
    const TDecodedForm form = DecodeForm(kClean);
    // With an error there is no answer, so nothing about INVALID can show up, and kClean adds no
    // hint of its own: only the status can produce one.
    const std::vector<std::string> hints = Hints({kClean, &form, std::nullopt, row.error, kSandbox, std::nullopt});
    ASSERT_EQ(hints.size(), row.starts.size()) << (hints.empty() ? "" : hints.front());
    for (std::size_t i = 0; i < hints.size(); ++i) EXPECT_TRUE(hints[i].starts_with(row.starts[i])) << hints[i];
    // The test for the status and the hint must agree on each row.
    EXPECT_EQ(IsStatus500(row.error), !row.starts.empty());
  }
  // It comes first, and what is true of the body is still said after it.
  const std::string raw = kClean + "&memo=two words";
  const TDecodedForm form = DecodeForm(raw);
  // Uses the HTTP/1.0 500 row together with a body that holds a raw blank, so two independent
  // causes meet in one call.
  const std::vector<std::string> hints = Hints({raw, &form, std::nullopt, rows[0].error, kSandbox, std::nullopt});
  ASSERT_EQ(hints.size(), 2U);
  EXPECT_TRUE(hints[0].starts_with(k500)) << hints[0];
  EXPECT_TRUE(hints[1].starts_with("The body is not form-encoded")) << hints[1];
}

TEST(Hints, UrlHostTakesTheHostAlone) {
  EXPECT_EQ(UrlHost(common::kDefaultEndpoint), "ipnpb.sandbox.paypal.com");
  // The user part up to "@" goes, and the port, path, query and fragment are cut off: h.example is
  // left.
  EXPECT_EQ(UrlHost("https://user:pw@h.example:8443/x?y#z"), "h.example");
  // The colons inside the brackets belong to the address; only the one after "]" starts the port.
  // The brackets are not part of the result.
  EXPECT_EQ(UrlHost("https://[::1]:8443/x"), "::1");
  // A query may follow the host without any slash and must end it as well.
  EXPECT_EQ(UrlHost("https://h?q"), "h");
  EXPECT_EQ(UrlHost(""), "");
}

}  // namespace
}  // namespace merrowin::records
