// Bytes as Latin-1 text and back, and the UTF-8 encoding at each length's
// edges.
#include "common/Utf8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "support/WireText.h"

namespace merrowin::common {
namespace {

TEST(Utf8, EachLengthAtItsEdges) {
  using namespace std::string_view_literals;
  const struct {
    char32_t CodePoint;
    std::string_view Utf8;
  } rows[] = {
      {0x00, "\0"sv},
      {0x7F, "\x7F"sv},
      {0x80, "\xC2\x80"sv},
      {0x7FF, "\xDF\xBF"sv},
      {0x800, "\xE0\xA0\x80"sv},
      {0xFFFD, kReplacementUtf8},
      {0xFFFF, "\xEF\xBF\xBF"sv},
      {0x10000, "\xF0\x90\x80\x80"sv},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"sv},
  };
  for (const auto& row : rows) {
    std::string out = "x";  // appended to, not replaced
    AppendUtf8(out, row.CodePoint);
    EXPECT_EQ(out, "x" + std::string(row.Utf8)) << std::hex << static_cast<unsigned>(row.CodePoint);
  }
}

TEST(Latin1, EveryByteValueRoundTrips) {
  const std::string bytes = testsupport::EveryByte();
  const std::string text = Latin1ToUtf8(bytes);
  EXPECT_EQ(text.size(), 128u + 2u * 128u);
  EXPECT_EQ(text.substr(0xE9 + (0xE9 - 0x80), 2), "\xC3\xA9");
  EXPECT_EQ(Utf8ToLatin1(text), bytes);
  // Through a real JSON text and back.
  const auto parsed = nlohmann::json::parse(nlohmann::json(text).dump());
  EXPECT_EQ(Utf8ToLatin1(parsed.get<std::string>()), bytes);
}

TEST(Latin1, TextWithoutAByteForEveryCharacterIsRefused) {
  for (const char* text :
       {"\xC4\x80" /* U+0100 */, "\xE2\x82\xAC" /* euro sign */, "\xC3" /* cut short */,
        "\xC3\x41" /* no continuation */, "\x80" /* lone continuation */, "\xC0\x80" /* overlong NUL */}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(Utf8ToLatin1(text));
  }
}

}  // namespace
}  // namespace merrowin::common
