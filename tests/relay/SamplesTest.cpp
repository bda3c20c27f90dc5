// The shipped samples: each is a record line replay reads, its body is
// form-encoded as the service sends it and its params are that body
// decoded; together they cover the usual kinds and the values that break
// listeners. Then where FindSamples looks.
#include "relay/Samples.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Replayable.h"
#include "common/Utf8.h"
#include "relay/ReplayRecords.h"
#include "support/JsonLines.h"

namespace merrowin::relay {
namespace {

using TJson = nlohmann::ordered_json;

// The source tree's copy, at a path fixed when the test is compiled.
const std::filesystem::path kSamples = std::filesystem::path(MERROWIN_SOURCE_DATA_DIR) / "samples.jsonl";

// Reads the file afresh on each call. Every line must be JSON: parse throws on anything else, an
// empty line included, and that fails the calling test.
std::vector<TJson> Samples() {
  std::vector<TJson> out;
  std::istringstream in(testsupport::ReadWholeFile(kSamples));
  for (std::string line; std::getline(in, line);) out.push_back(TJson::parse(line));
  return out;
}

// The bytes of a form value in `charset`, as UTF-8 text.
std::string ToUtf8(const std::string& bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // iconv_open reports a charset it does not know as -1. EXPECT is used because ASSERT returns
  // without a value and cannot stand in a function that returns one.
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
  // iconv takes non-const pointers, hence the copy. It moves both pointers and counts both sizes
  // down as it converts.
  std::string in = bytes;
  // A UTF-8 character takes at most four bytes, so this allows four for each input byte and still
  // gives an empty value a buffer.
  std::string out(bytes.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  std::size_t il = in.size();
  std::size_t ol = out.size();
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << bytes;
  iconv_close(cd);
  // ol is now the room left over. For "\xE9" in windows-1252 the buffer starts at 8 bytes, the
  // result takes 2, ol is 6, and the string is cut to 2.
  out.resize(out.size() - ol);
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case escapes are not the service's form
}

// One name or value of a form: "+" a blank, "%XX" a byte.
std::string Unescape(const std::string& text) {
  std::string bytes;
  // One pass from left to right, so a '+' or '%' that comes out of an escape is not decoded a
  // second time.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%') {
      // Both digits must lie inside the text; a '%' with fewer than two characters after it is
      // reported.
      EXPECT_TRUE(i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) << text;
      // For "%2B" this is 2 * 16 + 11 = 43, a plus sign.
      bytes += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      // Skips the two digits; the loop's own step moves past the '%'.
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// Decodes a form body: names and values unescaped, then the charset.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body, const std::string& charset) {
  std::vector<std::pair<std::string, std::string>> params;
  std::istringstream in(body);
  // The body is split at '&' before anything is unescaped, so a "%26" inside a value does not
  // start a new parameter.
  for (std::string pair; std::getline(in, pair, '&');) {
    // The first '=' ends the name; a later one would belong to the value.
    const auto eq = pair.find('=');
    EXPECT_NE(eq, std::string::npos) << pair;
    // Unescaping must come before the charset step: the escapes stand for bytes of that charset,
    // and "%C3%A9" is one UTF-8 character only once both bytes are there.
    params.emplace_back(ToUtf8(Unescape(pair.substr(0, eq)), charset), ToUtf8(Unescape(pair.substr(eq + 1)), charset));
  }
  return params;
}

// The characters a sample's body may contain: letters, digits, four marks left unescaped, and the
// signs the form itself uses. Anything else should have been written as an escape.
bool FormByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._*+%&=").find(c) != std::string_view::npos;
}

TEST(Samples, EachIsARecordWithItsBodyDecodedInParams) {
  const auto samples = Samples();
  ASSERT_GE(samples.size(), 22u);
  const std::vector<std::string> keys = {"received", "peer",    "method", "target",     "version",   "headers",
                                         "body",     "charset", "params", "validation", "resend_of", "hints"};
  for (const auto& s : samples) {
    SCOPED_TRACE(s["received"].get<std::string>());
    std::vector<std::string> got;
    for (const auto& item : s.items()) got.push_back(item.key());
    // Comparing the lists in order catches a missing, extra or misplaced key alike.
    EXPECT_EQ(got, keys);  // the record's fields, in the record's order
    EXPECT_EQ(s["method"], "POST");
    EXPECT_EQ(s["target"], "/");
    EXPECT_EQ(s["version"], "HTTP/1.1");
    EXPECT_TRUE(s["validation"].is_null());
    EXPECT_TRUE(s["resend_of"].is_null());
    const std::string body = s["body"];
    // The cast through unsigned char makes a byte above 0x7F print as 128 to 255 instead of a
    // negative number.
    for (char c : body) ASSERT_TRUE(FormByte(c)) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
    EXPECT_EQ(common::Utf8ToLatin1(body), body);  // ASCII: the byte mapping changes nothing
    std::map<std::string, std::string> headers;
    for (const auto& h : s["headers"]) headers[h[0]] = h[1];
    EXPECT_EQ(headers["Content-Type"], "application/x-www-form-urlencoded");
    // size() counts bytes, and this is the count a sender would give because the body is plain
    // ASCII, as checked above.
    EXPECT_EQ(headers["Content-Length"], std::to_string(body.size()));

    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& p : s["params"]) params.emplace_back(p[0], p[1]);
    const bool declares = std::any_of(params.begin(), params.end(), [](const auto& p) { return p.first == "charset"; });
    // A record's charset is the declared one, null when there is none (the
    // bytes are then the service's default, windows-1252).
    EXPECT_EQ(s["charset"].is_null(), !declares);
    const std::string charset = declares ? s["charset"].get<std::string>() : "windows-1252";
    // The whole lists are compared, so order, repeated names and empty values must match, not just
    // the set of names.
    EXPECT_EQ(params, DecodeForm(body, charset));
    if (declares) {
      // The charset parameter's value and the record's charset field must be the same text, since
      // both describe the encoding just used.
      EXPECT_NE(std::find(params.begin(), params.end(), std::make_pair(std::string("charset"), charset)), params.end());
    }
    EXPECT_NE(std::find(params.begin(), params.end(), std::make_pair(std::string("test_ipn"), std::string("1"))),
              params.end());

    ASSERT_EQ(s["hints"].size(), 1u);
    const std::string hint = s["hints"][0];
    EXPECT_NE(hint.find("INVALID"), std::string::npos);
    EXPECT_NE(hint.find("never sent it"), std::string::npos);
  }
}

TEST(Samples, CoverTheUsualKindsAndTheValuesThatBreakListeners) {
  std::set<std::string> kinds;
  // Each flag turns true once a single sample meets its condition. Where a condition has several
  // parts, the same sample must meet them all.
  bool plusInDate = false, escapedPlusInEmail = false, literalPlusInMemo = false, longMemo = false,
       escapedAmpAndEquals = false, windows1252Accent = false, windows1252Euro = false, utf8Accent = false,
       pendingEcheck = false, refund = false, dispute = false;
  for (const auto& s : Samples()) {
    const std::string body = s["body"];
    const std::string charset = s["charset"].is_null() ? "" : s["charset"].get<std::string>();
    std::map<std::string, std::string> p;
    // emplace leaves an existing entry alone, so the first of a repeated name counts.
    for (const auto& pair : s["params"]) p.emplace(pair[0], pair[1]);
    // The count check comes first because p[...] adds an empty entry for a missing name, which
    // would put an empty kind in the set. The comparisons below can use p[...] freely, as an empty
    // value equals none of their texts.
    if (p.count("txn_type")) kinds.insert(p["txn_type"]);
    refund |= p["payment_status"] == "Refunded";
    pendingEcheck |= p["payment_type"] == "echeck" && p["payment_status"] == "Pending";
    dispute |= p["txn_type"] == "new_case" && p["case_type"] == "dispute";
    // In the body the date's blanks are plus signs, its colons "%3A" and its comma "%2C".
    plusInDate |= body.find("payment_date=10%3A15%3A02+Dec+24%2C+2026+PST") != std::string::npos;
    // The raw body and the decoded value are checked together: "%2B" must end as a plus sign, not
    // as a blank.
    escapedPlusInEmail |= body.find("payer_email=buyer%2Btest%40example.com") != std::string::npos &&
                          p["payer_email"] == "buyer+test@example.com";
    // Decodes to a plus sign with a blank on either side, so both meanings of '+' meet in one
    // place.
    literalPlusInMemo |= body.find("+%2B+") != std::string::npos;
    longMemo |= p["memo"].size() > 255;
    // The value decodes to one starting "order=1042&", which a listener that unescapes before
    // splitting would tear apart.
    escapedAmpAndEquals |=
        body.find("custom=order%3D1042%26") != std::string::npos && p["custom"].find('&') != std::string::npos;
    // The expected name is written as two literals because the 'e' after \xA9 is a hex digit and
    // would be read as part of the escape.
    windows1252Accent |= charset == "windows-1252" && body.find("%E9") != std::string::npos &&
                         p["first_name"] ==
                             "Ren\xC3\xA9"
                             "e";
    // 0x80 is the euro sign in windows-1252, while in ISO-8859-1 it is a control character, so
    // this tells the two charsets apart.
    windows1252Euro |= charset == "windows-1252" && body.find("%80") != std::string::npos;
    // The accent that is the one byte E9 in windows-1252 is the two bytes C3 A9 here.
    utf8Accent |= charset == "UTF-8" && body.find("%C3%A9") != std::string::npos && p["first_name"] == "Jos\xC3\xA9";
  }
  for (const char* kind : {"web_accept", "cart", "subscr_signup", "subscr_payment", "new_case", "express_checkout",
                           "send_money", "recurring_payment"}) {
    EXPECT_TRUE(kinds.count(kind)) << kind;
  }
  EXPECT_TRUE(refund);
  EXPECT_TRUE(pendingEcheck);
  EXPECT_TRUE(dispute);
  EXPECT_TRUE(plusInDate);
  EXPECT_TRUE(escapedPlusInEmail);
  EXPECT_TRUE(literalPlusInMemo);
  EXPECT_TRUE(longMemo);
  EXPECT_TRUE(escapedAmpAndEquals);
  EXPECT_TRUE(windows1252Accent);
  EXPECT_TRUE(windows1252Euro);
  EXPECT_TRUE(utf8Accent);
}

// What a listener must survive, one row each: the kinds the service sends
// and the values that break listeners.
TEST(Samples, HoldEveryKindAListenerMustSurvive) {
  struct TSample {
    std::string Body;
    TJson Charset;
    std::vector<std::pair<std::string, std::string>> Params;
    // Gives the first value of that name and an empty string if there is none.
    std::string Get(const std::string& name) const {
      for (const auto& p : Params)
        if (p.first == name) return p.second;
      return {};
    }
    // A parameter present with an empty value counts as absent here.
    bool Has(const std::string& name) const { return !Get(name).empty(); }
  };
  std::vector<TSample> all;
  for (const auto& s : Samples()) {
    TSample x{s["body"], s["charset"], {}};
    for (const auto& p : s["params"]) x.Params.emplace_back(p[0], p[1]);
    all.push_back(std::move(x));
  }
  // True if one sample alone meets the whole condition; parts spread over several samples do not
  // add up.
  const auto any = [&all](const std::function<bool(const TSample&)>& is) {
    return std::any_of(all.begin(), all.end(), is);
  };
  // The returned test keeps only the pointer, which stays valid because the table passes string
  // literals. The comparison is with a std::string, so it goes by content.
  const auto ofType = [](const char* type) { return [type](const TSample& s) { return s.Get("txn_type") == type; }; };
  const auto ofStatus = [](const char* status) {
    return [status](const TSample& s) { return s.Get("payment_status") == status; };
  };
  struct TRow {
    const char* Rule;
    std::function<bool(const TSample&)> Is;
  };
  const std::vector<TRow> rows = {
      {"web_payment", ofType("web_accept")},
      {"cart", ofType("cart")},
      {"refund", ofStatus("Refunded")},
      {"reversal", ofStatus("Reversed")},
      {"reversal_cancelled", ofStatus("Canceled_Reversal")},
      {"dispute", ofType("new_case")},
      {"subscription_signup", ofType("subscr_signup")},
      {"subscription_payment", ofType("subscr_payment")},
      {"subscription_cancellation", ofType("subscr_cancel")},
      {"subscription_end_of_term", ofType("subscr_eot")},
      {"recurring_payment", ofType("recurring_payment")},
      {"recurring_payment_skipped", ofType("recurring_payment_skipped")},
      {"mass_payment_indexed",
       [](const TSample& s) {
         // One notification carries several payments, told apart by the number at the end of the
         // name, so fields of both the first and the second are required.
         return s.Get("txn_type") == "masspay" && s.Has("masspay_txn_id_1") && s.Has("status_1") &&
                s.Has("masspay_txn_id_2") && s.Has("mc_gross_2");
       }},
      {"adjustment", ofType("adjustment")},
      {"names_with_brackets_and_dots",
       [](const TSample& s) {
         // The decoded name has real brackets while the body must have them as "%5B" and "%5D", so
         // names need unescaping just as values do.
         return s.Has("option_selection1[glaze]") && s.Has("shipping.method") &&
                s.Body.find("option_selection1%5Bglaze%5D=") != std::string::npos;
       }},
      {"custom_of_255", [](const TSample& s) { return s.Get("custom").size() == 255; }},
      {"payment_date_with_plus",
       [](const TSample& s) {
         return s.Body.find("payment_date=") != std::string::npos && s.Body.find("+Dec+") != std::string::npos;
       }},
      {"payer_email_with_escaped_plus",
       [](const TSample& s) { return s.Body.find("payer_email=buyer%2Btest%40") != std::string::npos; }},
      {"windows_1252_name",
       [](const TSample& s) { return s.Charset == "windows-1252" && s.Body.find("=Ren%E9e") != std::string::npos; }},
      {"utf8_name",
       [](const TSample& s) { return s.Charset == "UTF-8" && s.Body.find("=Jos%C3%A9") != std::string::npos; }},
      {"address_with_crlf",
       [](const TSample& s) {
         // "Flat+2%0D%0A14" decodes to "Flat 2", a line break and "14": a value may span lines.
         return s.Get("address_street").find("\r\n") != std::string::npos &&
                s.Body.find("address_street=Flat+2%0D%0A14") != std::string::npos;
       }},
      {"no_charset", [](const TSample& s) { return s.Charset.is_null() && !s.Has("charset") && s.Has("txn_id"); }},
  };
  for (const TRow& row : rows) EXPECT_TRUE(any(row.Is)) << row.Rule;

  // Pending then Completed of one transaction, in that order in the file.
  bool pendingThenCompleted = false;
  // j starts after i, so the pending sample must come earlier in the file. The Has check on txn_id
  // keeps two samples without an id from matching as equal empty strings.
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j)
      pendingThenCompleted |= all[i].Get("payment_status") == "Pending" &&
                              all[j].Get("payment_status") == "Completed" && all[i].Has("txn_id") &&
                              all[i].Get("txn_id") == all[j].Get("txn_id");
  EXPECT_TRUE(pendingThenCompleted);
}

TEST(Samples, ReplayReadsEveryOneWithItsTxnIdWhenItHasOne) {
  // Goes through the same two steps as a replay, reading the lines and then turning each into a
  // replay record, so a sample replay could not use would count as skipped.
  const auto f = ReadRecordFile(kSamples);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->SkippedLines, 0u);
  const auto samples = Samples();
  // With nothing skipped and equal counts, index i means the same sample in both lists.
  ASSERT_EQ(f->Records.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(f->Records[i].Body, samples[i]["body"].get<std::string>());
    EXPECT_EQ(f->Records[i].ContentType, "application/x-www-form-urlencoded");
    // Stays nullopt when the sample has no txn_id, and the break takes the first if there are
    // several, as replay does.
    std::optional<std::string> txn;
    for (const auto& p : samples[i]["params"]) {
      if (p[0] == "txn_id") {
        txn = p[1].get<std::string>();
        break;
      }
    }
    EXPECT_EQ(f->Records[i].TxnId, txn) << i;
  }
}

class FindSamplesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The directory is named after the running test, so the tests of this fixture do not share
    // files.
    root_ = std::filesystem::path(testing::TempDir()) /
            ("merrowin-samples-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    ASSERT_TRUE(root_.is_absolute());
    bin_ = root_ / "prefix" / "bin";
    // The installed data directory sits under the same prefix as bin, so it can be found from the
    // executable's directory.
    installedDir_ = root_ / "prefix" / MERROWIN_INSTALL_DATADIR / "merrowin";
    source_ = root_ / "src" / "data";
    // Clears what an interrupted earlier run may have left; an old samples.jsonl would spoil the
    // check that nothing is found at first.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(installedDir_);
    std::filesystem::create_directories(source_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next call looks for it.
  static void Touch(const std::filesystem::path& p) { std::ofstream(p) << "{}\n"; }

  std::filesystem::path root_;
  std::filesystem::path bin_;
  std::filesystem::path installedDir_;
  std::filesystem::path source_;
};

// The steps build on each other: first no file, then the source copy alone, then both. The order
// matters, since a file once made stays for the rest of the test.
TEST_F(FindSamplesTest, InstalledCopyFirstThenTheSourceTreeThenNone) {
  EXPECT_EQ(FindSamples(bin_, source_), std::nullopt);
  Touch(source_ / "samples.jsonl");
  EXPECT_EQ(FindSamples(bin_, source_), source_ / "samples.jsonl");
  Touch(installedDir_ / "samples.jsonl");
  // Paths compare by their elements as written, not by the file they lead to, so the expected one
  // is brought to normal form.
  EXPECT_EQ(FindSamples(bin_, source_), (installedDir_ / "samples.jsonl").lexically_normal());
  // The installed copy still exists here, but without an executable directory there is no way to
  // it and the source copy is the answer.
  EXPECT_EQ(FindSamples({}, source_), source_ / "samples.jsonl");  // no executable directory known
}

// A directory stands where the installed file would be, so testing only that the path exists would
// return it. The search has to go on to the source copy.
TEST_F(FindSamplesTest, ADirectoryOfThatNameIsNotTheFile) {
  std::filesystem::create_directories(installedDir_ / "samples.jsonl");
  Touch(source_ / "samples.jsonl");
  EXPECT_EQ(FindSamples(bin_, source_), source_ / "samples.jsonl");
}

TEST(FindSamples, FromTheBuildTreeFindsTheSourceCopy) {
  // This test binary runs from the build tree, with no installed copy beside it.
  EXPECT_EQ(FindSamples(), kSamples);
  // Shows that the executable's directory was known, so the source copy above was not found merely
  // for want of it.
  EXPECT_FALSE(ExecutableDirectory().empty());
}

}  // namespace
}  // namespace merrowin::relay
