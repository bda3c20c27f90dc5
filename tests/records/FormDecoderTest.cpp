/*
 * Checks how a form-encoded body becomes UTF-8 parameters. The decoder looks for a charset field,
 * opens a converter for it or falls back to windows-1252, undoes "+" and %XX, and converts the
 * resulting bytes, counting what it had to replace with U+FFFD. DecodeForm is tested on whole
 * bodies, ReadNamedFields on a few chosen names, and TCharsetConverter on its own for which
 * charsets it accepts and for carrying no state from one text to the next.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "RuleName.h"
#include "common/Utf8.h"
#include "records/Charset.h"
#include "records/FormDecoder.h"

namespace merrowin::records {
namespace {

using nlohmann::ordered_json;

// Builds an array of pairs instead of an object, so that order and duplicate names survive the
// comparison. Starting from array() makes an empty form dump as [] and not as null.
ordered_json ParamsJson(const TDecodedForm& f) {
  ordered_json a = ordered_json::array();
  for (const TParam& p : f.Params) a.push_back({p.first, p.second});
  return a;
}

struct TFormRow {
  const char* what;
  std::string body;
  const char* params;  // the expected params as JSON
  const char* charsetUsed;
  // False both for an unknown charset and for none declared; either way charsetUsed is
  // windows-1252.
  bool known;
  // How many U+FFFD were put in, which is not the number of bad bytes: the cut-off %E6%9D gives
  // one, while the six bytes from %FC on give six.
  std::size_t replaced;
  bool malformed;
};

TEST(FormDecoder, DecodesEachRowToItsParameters) {
  // The 13 of the strict UTF-8 row is 6 for the 31-bit form, 3 for the surrogate and 4 for the
  // code point past U+10FFFF; d is U+10FFFF itself and decodes. A known charset is reported as the
  // body spells it, so "utf-8" stays in lower case.
  const TFormRow rows[] = {
      {"windows-1252", "charset=windows-1252&first_name=Ren%E9e&item=caf%E9+cr%E8me&euro=%80",
       R"([["charset","windows-1252"],["first_name","Renée"],["item","café crème"],["euro","€"]])", "windows-1252",
       true, 0, false},
      {"windows-1252's five undefined bytes", "charset=windows-1252&x=a%81b%8D%8F%90%9Dc",
       R"([["charset","windows-1252"],["x","a�b����c"]])", "windows-1252", true, 5, false},
      {"UTF-8", "charset=UTF-8&first_name=Ren%C3%A9e&city=%E6%9D%B1%E4%BA%AC",
       R"([["charset","UTF-8"],["first_name","Renée"],["city","東京"]])", "UTF-8", true, 0, false},
      {"invalid UTF-8, then a sequence cut short", "charset=utf-8&x=%C3%28&y=ab%E6%9D",
       R"([["charset","utf-8"],["x","�("],["y","ab�"]])", "utf-8", true, 2, false},
      {"UTF-8: no old 31-bit forms, surrogates or code points past U+10FFFF",
       "charset=UTF-8&a=%FC%8A%9E%94%A0%96&b=%ED%A0%80&c=%F4%90%80%80&d=%F4%8F%BF%BF",
       R"([["charset","UTF-8"],["a","������"],["b","���"],["c","����"],["d","\udbff\udfff"]])", "UTF-8", true, 13,
       false},
      {"ISO-8859-1: every byte decodes", "charset=ISO-8859-1&x=%80%81%9D%E9%FF",
       R"([["charset","ISO-8859-1"],["x","\u0080\u0081\u009déÿ"]])", "ISO-8859-1", true, 0, false},
      {"Shift_JIS", "charset=Shift_JIS&city=%93%8C%8B%9E&k=%B1",
       R"([["charset","Shift_JIS"],["city","東京"],["k","ｱ"]])", "Shift_JIS", true, 0, false},
      {"Shift_JIS: a bad trail byte, a lead byte at the end", "charset=Shift_JIS&x=%81%20z&y=%93",
       R"([["charset","Shift_JIS"],["x","� z"],["y","�"]])", "Shift_JIS", true, 2, false},
      {"an unknown charset reads as windows-1252", "charset=x-klingon&x=%E9%81",
       R"([["charset","x-klingon"],["x","é�"]])", "windows-1252", false, 1, false},
      {"a name iconv would read options from is unknown", "charset=UTF-8//IGNORE&x=%E9",
       R"([["charset","UTF-8//IGNORE"],["x","é"]])", "windows-1252", false, 0, false},
      {"no charset reads as windows-1252", "x=%E9", R"([["x","é"]])", "windows-1252", false, 0, false},
      {"the parameter's name in any case", "CharSet=utf-8&x=%C3%A9", R"([["CharSet","utf-8"],["x","é"]])", "utf-8",
       true, 0, false},
      {"+ is a blank, %2B a plus", "payer_email=a%2Bb%40example.com&payment_date=09%3A15%3A02+Dec+24%2C+2026+PST",
       R"([["payer_email","a+b@example.com"],["payment_date","09:15:02 Dec 24, 2026 PST"]])", "windows-1252", false, 0,
       false},
      {"duplicates kept, empty fields skipped", "a=1&a=2&b=&c&&=v&",
       R"([["a","1"],["a","2"],["b",""],["c",""],["","v"]])", "windows-1252", false, 0, false},
      {"the first = splits", "a=b=c", R"([["a","b=c"]])", "windows-1252", false, 0, false},
      {"an empty body", "", "[]", "windows-1252", false, 0, false},
      {"raw bytes above 0x7F decode in the charset", "charset=windows-1252&x=caf\xE9",
       R"([["charset","windows-1252"],["x","café"]])", "windows-1252", true, 0, false},
      {"CR LF stays in its value", "a=1\r\nb=2", R"([["a","1\r\nb=2"]])", "windows-1252", false, 0, false},
      {"NUL and escapes in either case", "a=%00%4a%4A", R"([["a","\u0000JJ"]])", "windows-1252", false, 0, false},
      {"a malformed escape stays as it is", "a=%&b=%4&c=%zz&d=%4g1&e=100%25&f%=1",
       R"([["a","%"],["b","%4"],["c","%zz"],["d","%4g1"],["e","100%"],["f%","1"]])", "windows-1252", false, 0, true},
  };
  for (const TFormRow& row : rows) {
    SCOPED_TRACE(row.what);
    const TDecodedForm f = DecodeForm(row.body);
    EXPECT_EQ(ParamsJson(f).dump(), ordered_json::parse(row.params).dump());
    EXPECT_EQ(f.CharsetUsed, row.charsetUsed);
    EXPECT_EQ(f.CharsetKnown, row.known);
    EXPECT_EQ(f.Replaced, row.replaced);
    EXPECT_EQ(f.MalformedEscape, row.malformed);
    // The two lists run in parallel: a field without "=" has a raw value too, and a skipped empty
    // field has none.
    EXPECT_EQ(f.RawValues.size(), f.Params.size());
  }
}

// In the expected values nullopt means that the field is absent, an empty string that it is there
// without a value.
struct TNamedRow {
  const char* what;
  std::string body;
  std::optional<std::string> declared;
  std::optional<std::string> txnId;
  std::optional<std::string> status;
};

TEST(FormDecoder, ReadsNamedFieldsPerTheDeclaredCharset) {
  const TNamedRow rows[] = {
      {"windows-1252 when none is declared", "txn_id=A%E9&payment_status=Completed", std::nullopt, "A\u00e9",
       "Completed"},
      {"the declared charset, named in any case", "CHARSET=UTF-8&txn_id=A%C3%A9", "UTF-8", "A\u00e9", std::nullopt},
      {"an unknown charset reads as windows-1252", "charset=x-klingon&txn_id=%80", "x-klingon", "\u20ac", std::nullopt},
      {"the first field of each name; names match exactly", "txn_id=1&TXN_ID=2&txn_id=3&payment_status=", std::nullopt,
       "1", ""},
      {"the first charset field is the declared one", "charset=UTF-8&charset=ISO-8859-1&txn_id=%C3%A9", "UTF-8",
       "\u00e9", std::nullopt},
      {"no field asked for: the charset is still told", "charset=UTF-8&a=1", "UTF-8", std::nullopt, std::nullopt},
      {"a bad sequence becomes U+FFFD", "charset=UTF-8&payment_status=%C3%28", "UTF-8", std::nullopt, "\ufffd("},
      {"an empty body", "", std::nullopt, std::nullopt, std::nullopt},
  };
  // Values come back in the order of these names, not in the order of the body.
  constexpr std::array<std::string_view, 2> kNames = {"txn_id", "payment_status"};
  for (const TNamedRow& row : rows) {
    SCOPED_TRACE(row.what);
    const TNamedFields f = ReadNamedFields(row.body, kNames);
    // The name as declared, even when unknown: x-klingon is reported here although the values were
    // read as windows-1252.
    EXPECT_EQ(f.DeclaredCharset, row.declared);
    ASSERT_EQ(f.Values.size(), 2u);
    EXPECT_EQ(f.Values[0], row.txnId);
    EXPECT_EQ(f.Values[1], row.status);
  }
}

TEST(FormDecoder, KeepsEachRawValueAsItStoodInTheBody) {
  const TDecodedForm f = DecodeForm("a=x+y%2B&b&c=%E9");
  ASSERT_EQ(f.RawValues.size(), 3u);
  // Decoded, this value is "x y+"; only the raw form tells which blank or plus was written as "+"
  // and which as an escape.
  EXPECT_EQ(f.RawValues[0], "x+y%2B");
  EXPECT_EQ(f.RawValues[1], "");
  EXPECT_EQ(f.RawValues[2], "%E9");
}

TEST(FormDecoder, EveryEscapedByteComesBackInIso88591AndOnlyFiveFailInWindows1252) {
  std::string escaped;
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    static const char* hex = "0123456789ABCDEF";
    // The high four bits, then the low four: 233 gives E and 9, hence %E9.
    escaped += {'%', hex[b >> 4], hex[b & 15]};
    bytes += static_cast<char>(b);
  }
  const TDecodedForm latin1 = DecodeForm("charset=ISO-8859-1&x=" + escaped);
  ASSERT_EQ(latin1.Params.size(), 2u);
  EXPECT_EQ(latin1.Replaced, 0u);
  // ISO-8859-1 maps each byte to the code point of the same number, so converting back must give
  // all 256 bytes unchanged.
  EXPECT_EQ(common::Utf8ToLatin1(latin1.Params[1].second), bytes);

  const TDecodedForm cp1252 = DecodeForm("charset=windows-1252&x=" + escaped);
  // The five are 81, 8D, 8F, 90 and 9D, which windows-1252 leaves undefined.
  EXPECT_EQ(cp1252.Replaced, 5u);
  const std::string& text = cp1252.Params[1].second;
  EXPECT_NO_THROW((void)nlohmann::json(text).dump());  // valid UTF-8
  // The length is given because a plain literal would end at its leading NUL, and every text
  // starts with an empty string.
  EXPECT_TRUE(text.starts_with(std::string("\0\x01", 2)));
  EXPECT_NE(text.find("\x7F\u20AC\uFFFD\u201A"), std::string::npos);  // DEL, 0x80, 0x81, 0x82
  EXPECT_TRUE(text.ends_with("\u00FE\u00FF"));
}

struct TCharsetRow {
  const char* rule;
  const char* charset;
  bool known;  // read in the declared charset; else windows-1252 and the hint
  // Found by GoogleTest through the argument's type, so a failing row is shown by its rule and not
  // as raw bytes of the struct.
  friend void PrintTo(const TCharsetRow& r, std::ostream* os) { *os << r.rule; }
};

class DeclaredCharsets : public testing::TestWithParam<TCharsetRow> {};

// A form-encoded body is ASCII by construction: a charset that reads ASCII
// as something else counts as unknown, so the names (ipn_track_id, txn_id)
// stay found and the values read as windows-1252.
TEST_P(DeclaredCharsets, OnlyAsciiSupersetsAreKnown) {
  const TCharsetRow& row = GetParam();
  EXPECT_EQ(TCharsetConverter::Open(row.charset).has_value(), row.known);
  // Again, and below through the decoder: the name's remembered check.
  EXPECT_EQ(TCharsetConverter::Open(row.charset).has_value(), row.known);
  // The "+" in txn_id must come out as a blank under each charset, so it has to be undone before
  // the converter sees the bytes: to UTF-7 a "+" would start a shift.
  const TDecodedForm f = DecodeForm(std::string("charset=") + row.charset + "&txn_id=61E6+7&first_name=Ren%E9e");
  ASSERT_EQ(f.Params.size(), 3u);
  EXPECT_EQ(f.CharsetKnown, row.known);
  EXPECT_EQ(f.Params[1].first, "txn_id");
  EXPECT_EQ(f.Params[1].second, "61E6 7");
  EXPECT_EQ(f.Params[2].first, "first_name");
  // first_name is checked only under the fallback, since %E9 reads differently in each known
  // charset: in UTF-8 it is a bad sequence, in Shift_JIS the first byte of a pair.
  if (!row.known) {
    EXPECT_EQ(f.CharsetUsed, "windows-1252");
    EXPECT_EQ(f.Params[2].second, "Ren\u00E9e");
  }
}

// The UTF-16, UTF-32 and UCS-2 rows fail because they take several bytes per character, the EBCDIC
// ones because their letters have other codes. ISO-2022-JP passes: text without ESC reads as
// ASCII.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeclaredCharsets,
    testing::Values(TCharsetRow{"Utf8", "UTF-8", true}, TCharsetRow{"Windows1252", "windows-1252", true},
                    TCharsetRow{"ShiftJis", "Shift_JIS", true},
                    TCharsetRow{"Iso2022JpShiftsOnlyWithEsc", "ISO-2022-JP", true},
                    TCharsetRow{"Utf16", "UTF-16", false}, TCharsetRow{"Utf16Le", "utf-16le", false},
                    TCharsetRow{"Utf16Be", "UTF-16BE", false}, TCharsetRow{"Utf32", "UTF-32", false},
                    TCharsetRow{"Ucs2", "UCS-2", false}, TCharsetRow{"Utf7PlusStartsAShift", "UTF-7", false},
                    TCharsetRow{"EbcdicIbm037", "IBM037", false}, TCharsetRow{"EbcdicCp500", "cp500", false}),
    RuleName());

TEST(FormDecoder, AConverterIsReusableAfterABadSequence) {
  const auto c = TCharsetConverter::Open("UTF-8");
  ASSERT_TRUE(c.has_value());
  std::size_t replaced = 0;
  // E6 opens a three-byte sequence that ends after two; the remainder must not wait for the next
  // call's bytes.
  EXPECT_EQ(c->ToUtf8("\xE6\x9D", &replaced), common::kReplacementUtf8);
  EXPECT_EQ(c->ToUtf8("ok \xC3\xA9", &replaced), "ok \xC3\xA9");
  // Still 1 after the second call: ToUtf8 adds to the counter and does not reset it, so one
  // counter can serve a whole form.
  EXPECT_EQ(replaced, 1u);
  EXPECT_FALSE(TCharsetConverter::Open("").has_value());
  EXPECT_FALSE(TCharsetConverter::Open("no-such-charset").has_value());
}

TEST(FormDecoder, AStatefulCharsetStartsEachTextInItsInitialState) {
  // ISO-2022-JP shifts to JIS X 0208 with ESC $ B; a value cut while shifted
  // must not leave the next one shifted.
  const TDecodedForm f = DecodeForm("charset=ISO-2022-JP&a=%1B%24B%45%6C&b=AB");
  ASSERT_EQ(f.Params.size(), 3u);
  EXPECT_EQ(f.Params[1].second, "東");
  // Were the shift still on, the bytes 41 42 would be read as one two-byte character.
  EXPECT_EQ(f.Params[2].second, "AB");
}

}  // namespace
}  // namespace merrowin::records
