// The form decoder and the record against arbitrary bodies: every
// parameter is UTF-8, the record is one line that a JSON parser reads back
// with the body byte for byte, ISO-8859-1 decodes every byte, and the quick
// read of a record file finds what the JSON parser finds.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "common/Defaults.h"
#include "common/Text.h"
#include "common/Utf8.h"
#include "records/Record.h"
#include "records/RecordScan.h"
#include "records/ResendIndex.h"

namespace {

using namespace merrowin::records;

bool ValidUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  merrowin::fuzz::TCursor cursor(data, size);
  // The flags byte puts a charset in front: none or one of five.
  static const char* const kCharsets[] = {"",
                                          "charset=UTF-8&",
                                          "charset=Shift_JIS&",
                                          "charset=windows-1252&",
                                          "charset=ISO-8859-1&",
                                          "charset=ISO-2022-JP&"};
  const std::uint8_t flags = cursor.Byte();
  const std::string body = std::string(kCharsets[flags % 6]) + std::string(cursor.Rest());

  const TDecodedForm form = DecodeForm(body);
  std::size_t fields = 1;
  for (char c : body) fields += c == '&' ? 1 : 0;
  FUZZ_CHECK(form.Params.size() <= fields);
  FUZZ_CHECK(form.RawValues.size() == form.Params.size());
  for (const TParam& p : form.Params) FUZZ_CHECK(ValidUtf8(p.first) && ValidUtf8(p.second));
  if (merrowin::common::EqualsNoCase(form.CharsetUsed, "ISO-8859-1")) FUZZ_CHECK(form.Replaced == 0);
  FUZZ_CHECK(form.CharsetKnown == (form.DeclaredCharset && form.CharsetUsed == *form.DeclaredCharset));

  TRecordFields x;
  x.Peer = "[::1]:1";
  x.Method = "POST";
  x.Body = body;
  x.ValidationText = body + "&cmd=_notify-validate";
  x.Answer = (flags & 0x40) != 0 ? "INVALID" : "VERIFIED";
  x.Endpoint = merrowin::common::kDefaultEndpoint;
  TResendIndex index;
  const TRecord rec = MakeRecord(x, &index);
  FUZZ_CHECK(!rec.Line.empty() && rec.Line.find('\n') == rec.Line.size() - 1);
  const auto back = nlohmann::json::parse(rec.Line);
  FUZZ_CHECK(back["body"].get<std::string>() == merrowin::common::Latin1ToUtf8(body));
  FUZZ_CHECK(back["params"].size() == form.Params.size());
  for (const auto& h : back["hints"]) FUZZ_CHECK(!h.get<std::string>().empty());

  const auto scanned = ScanRecordLine(std::string_view(rec.Line).substr(0, rec.Line.size() - 1),
                                      {"ipn_track_id", "txn_id", "payment_status", "txn_type"});
  FUZZ_CHECK(scanned.Ok());
  FUZZ_CHECK(scanned->Received == back["received"].get<std::string>());
  FUZZ_CHECK(ResendKey(scanned->Params) == ResendKey(form.Params));
  // The same notification again is a resend exactly when it has a key.
  FUZZ_CHECK(MakeRecord(x, &index).Json["resend_of"].is_null() == !ResendKey(form.Params).has_value());
  return 0;
}
