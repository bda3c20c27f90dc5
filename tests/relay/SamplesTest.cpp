// The shipped samples: each is a record line replay reads, its body is
// form-encoded as the service sends it and its params are that body
// decoded; together they cover the usual kinds and the values that break
// listeners. Then where FindSamples looks.
#include "relay/Samples.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Utf8.h"
#include "relay/ReplayRecords.h"
#include "Replayable.h"
#include "support/JsonLines.h"

namespace merrowin::relay {
namespace {

using TJson = nlohmann::ordered_json;

const std::filesystem::path kSamples = std::filesystem::path(MERROWIN_SOURCE_DATA_DIR) / "samples.jsonl";

std::vector<TJson> Samples() {
  std::vector<TJson> out;
  std::istringstream in(testsupport::ReadWholeFile(kSamples));
  for (std::string line; std::getline(in, line);) out.push_back(TJson::parse(line));
  return out;
}

// The bytes of a form value in `charset`, as UTF-8 text.
std::string ToUtf8(const std::string& bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
  std::string in = bytes;
  std::string out(bytes.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  std::size_t il = in.size();
  std::size_t ol = out.size();
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<std::size_t>(-1)) << bytes;
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case escapes are not the service's form
}

// Decodes a form body: "+" a blank, "%XX" a byte, then the charset.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body, const std::string& charset) {
  std::vector<std::pair<std::string, std::string>> params;
  std::istringstream in(body);
  for (std::string pair; std::getline(in, pair, '&');) {
    const auto eq = pair.find('=');
    EXPECT_NE(eq, std::string::npos) << pair;
    std::string value;
    for (std::size_t i = eq + 1; i < pair.size(); ++i) {
      if (pair[i] == '+') {
        value += ' ';
      } else if (pair[i] == '%') {
        EXPECT_TRUE(i + 2 < pair.size() && Hex(pair[i + 1]) >= 0 && Hex(pair[i + 2]) >= 0) << pair;
        value += static_cast<char>(Hex(pair[i + 1]) * 16 + Hex(pair[i + 2]));
        i += 2;
      } else {
        value += pair[i];
      }
    }
    params.emplace_back(pair.substr(0, eq), ToUtf8(value, charset));
  }
  return params;
}

bool FormByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._*+%&=").find(c) != std::string_view::npos;
}

TEST(Samples, EachIsARecordWithItsBodyDecodedInParams) {
  const auto samples = Samples();
  ASSERT_GE(samples.size(), 12u);
  const std::vector<std::string> keys = {"received", "peer",    "method",     "target",    "version", "headers",
                                         "body",     "charset", "params",     "validation", "resend_of", "hints"};
  for (const auto& s : samples) {
    SCOPED_TRACE(s["received"].get<std::string>());
    std::vector<std::string> got;
    for (const auto& item : s.items()) got.push_back(item.key());
    EXPECT_EQ(got, keys);  // the record's fields, in the record's order
    EXPECT_EQ(s["method"], "POST");
    EXPECT_EQ(s["target"], "/");
    EXPECT_EQ(s["version"], "HTTP/1.1");
    EXPECT_TRUE(s["validation"].is_null());
    EXPECT_TRUE(s["resend_of"].is_null());
    const std::string body = s["body"];
    for (char c : body) ASSERT_TRUE(FormByte(c)) << "byte " << static_cast<int>(static_cast<unsigned char>(c));
    EXPECT_EQ(common::Utf8ToLatin1(body), body);  // ASCII: the byte mapping changes nothing
    std::map<std::string, std::string> headers;
    for (const auto& h : s["headers"]) headers[h[0]] = h[1];
    EXPECT_EQ(headers["Content-Type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(headers["Content-Length"], std::to_string(body.size()));

    const std::string charset = s["charset"];
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& p : s["params"]) params.emplace_back(p[0], p[1]);
    EXPECT_EQ(params, DecodeForm(body, charset));
    EXPECT_NE(std::find(params.begin(), params.end(), std::make_pair(std::string("charset"), charset)), params.end());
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
  bool plusInDate = false, escapedPlusInEmail = false, literalPlusInMemo = false, longMemo = false,
       escapedAmpAndEquals = false, windows1252Accent = false, windows1252Euro = false, utf8Accent = false,
       pendingEcheck = false, refund = false, dispute = false;
  for (const auto& s : Samples()) {
    const std::string body = s["body"];
    const std::string charset = s["charset"];
    std::map<std::string, std::string> p;
    for (const auto& pair : s["params"]) p.emplace(pair[0], pair[1]);
    if (p.count("txn_type")) kinds.insert(p["txn_type"]);
    refund |= p["payment_status"] == "Refunded";
    pendingEcheck |= p["payment_type"] == "echeck" && p["payment_status"] == "Pending";
    dispute |= p["txn_type"] == "new_case" && p["case_type"] == "dispute";
    plusInDate |= body.find("payment_date=10%3A15%3A02+Dec+24%2C+2026+PST") != std::string::npos;
    escapedPlusInEmail |= body.find("payer_email=buyer%2Btest%40example.com") != std::string::npos &&
                          p["payer_email"] == "buyer+test@example.com";
    literalPlusInMemo |= body.find("+%2B+") != std::string::npos;
    longMemo |= p["memo"].size() > 255;
    escapedAmpAndEquals |= body.find("custom=order%3D1042%26") != std::string::npos &&
                           p["custom"].find('&') != std::string::npos;
    windows1252Accent |= charset == "windows-1252" && body.find("%E9") != std::string::npos &&
                         p["first_name"] == "Ren\xC3\xA9" "e";
    windows1252Euro |= charset == "windows-1252" && body.find("%80") != std::string::npos;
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

TEST(Samples, ReplayReadsEveryOneWithItsTxnIdWhenItHasOne) {
  const auto f = ReadRecordFile(kSamples);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->SkippedLines, 0u);
  const auto samples = Samples();
  ASSERT_EQ(f->Records.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(f->Records[i].Body, samples[i]["body"].get<std::string>());
    EXPECT_EQ(f->Records[i].ContentType, "application/x-www-form-urlencoded");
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
    root_ = std::filesystem::path(testing::TempDir()) /
            ("merrowin-samples-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    ASSERT_TRUE(root_.is_absolute());
    bin_ = root_ / "prefix" / "bin";
    installedDir_ = root_ / "prefix" / MERROWIN_INSTALL_DATADIR / "merrowin";
    source_ = root_ / "src" / "data";
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(installedDir_);
    std::filesystem::create_directories(source_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  static void Touch(const std::filesystem::path& p) { std::ofstream(p) << "{}\n"; }

  std::filesystem::path root_;
  std::filesystem::path bin_;
  std::filesystem::path installedDir_;
  std::filesystem::path source_;
};

TEST_F(FindSamplesTest, InstalledCopyFirstThenTheSourceTreeThenNone) {
  EXPECT_EQ(FindSamples(bin_, source_), std::nullopt);
  Touch(source_ / "samples.jsonl");
  EXPECT_EQ(FindSamples(bin_, source_), source_ / "samples.jsonl");
  Touch(installedDir_ / "samples.jsonl");
  EXPECT_EQ(FindSamples(bin_, source_), (installedDir_ / "samples.jsonl").lexically_normal());
  EXPECT_EQ(FindSamples({}, source_), source_ / "samples.jsonl");  // no executable directory known
}

TEST_F(FindSamplesTest, ADirectoryOfThatNameIsNotTheFile) {
  std::filesystem::create_directories(installedDir_ / "samples.jsonl");
  Touch(source_ / "samples.jsonl");
  EXPECT_EQ(FindSamples(bin_, source_), source_ / "samples.jsonl");
}

TEST(FindSamples, FromTheBuildTreeFindsTheSourceCopy) {
  // This test binary runs from the build tree, with no installed copy beside it.
  EXPECT_EQ(FindSamples(), kSamples);
  EXPECT_FALSE(ExecutableDirectory().empty());
}

}  // namespace
}  // namespace merrowin::relay
