/*
 * Checks the decoding of one line of the log. DecodeLogLine turns a form-encoded line into
 * parameters, the charset used and hints; LogLineBytes turns the characters shown on screen back
 * into the bytes they stand for.
 */
#include <gtest/gtest.h>

#include "common/Defaults.h"
#include "records/LogLine.h"

namespace merrowin::records {
namespace {

TEST(LogLine, DecodesTheLineUnderTheCursor) {
  const TLogLineDecoding d = DecodeLogLine("charset=UTF-8&first_name=Ren%C3%A9e&test_ipn=1", common::kDefaultEndpoint);
  EXPECT_EQ(d.Params, (std::vector<TParam>{{"charset", "UTF-8"}, {"first_name", "Renée"}, {"test_ipn", "1"}}));
  EXPECT_EQ(d.CharsetUsed, "UTF-8");
  EXPECT_TRUE(d.Hints.empty());

  // Called without an endpoint, so the missing test_ipn=1 raises no hint and the charset hint
  // stands alone.
  const TLogLineDecoding bare = DecodeLogLine("first_name=Ren%E9e");
  EXPECT_EQ(bare.Params, (std::vector<TParam>{{"first_name", "Renée"}}));
  EXPECT_EQ(bare.CharsetUsed, "windows-1252");
  ASSERT_EQ(bare.Hints.size(), 1u);
  EXPECT_TRUE(bare.Hints[0].starts_with("The notification declares no charset")) << bare.Hints[0];
}

TEST(LogLine, TheShownLineGivesBackItsBytes) {
  // The log shows control bytes as control pictures, DEL as U+2421 and every
  // other byte as the Latin-1 character of its code.
  const std::u16string shown = u"a=\u2400\u240D\u240A\t\u2421 \u00E9\u0085\u00FF\u20AC";
  // U+20AC stands for no byte and becomes "?". The length 12 is needed because the text holds a
  // NUL.
  EXPECT_EQ(LogLineBytes(shown), std::string("a=\0\r\n\t\x7F \xE9\x85\xFF?", 12));
  std::u16string all;
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    // The display's mapping, rebuilt for all 256 bytes: 0x0D becomes U+240D, 0x7F becomes U+2421,
    // and 0xE9 stays U+00E9.
    all += b < 0x20 ? static_cast<char16_t>(0x2400 + b) : b == 0x7F ? u'\u2421' : static_cast<char16_t>(b);
    bytes += static_cast<char>(b);
  }
  EXPECT_EQ(LogLineBytes(all), bytes);
}

}  // namespace
}  // namespace merrowin::records
