#include "records/FormDecoder.h"

#include "common/Text.h"
#include "common/Utf8.h"
#include "records/Charset.h"

namespace merrowin::records {
namespace {

std::string Unescape(std::string_view s, bool& malformed) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      const int hi = i + 1 < s.size() ? common::HexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? common::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        malformed = true;
        out += c;
      } else {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const std::string* FirstValue(std::span<const TParam> params, std::string_view name) {
  for (const TParam& p : params) {
    if (p.first == name) return &p.second;
  }
  return nullptr;
}

std::vector<TFormField> SplitForm(std::string_view body, bool* malformedEscape) {
  std::vector<TFormField> fields;
  bool malformed = false;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view field = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    const std::string_view name = field.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1);
    fields.push_back({Unescape(name, malformed), Unescape(value, malformed), value});
  }
  if (malformedEscape != nullptr) *malformedEscape = malformed;
  return fields;
}

TDecodedForm DecodeForm(std::string_view body) {
  TDecodedForm form;
  const std::vector<TFormField> fields = SplitForm(body, &form.MalformedEscape);
  for (const TFormField& f : fields) {
    if (common::EqualsNoCase(f.Name, "charset")) {
      form.DeclaredCharset = f.Value;
      break;
    }
  }
  std::optional<TCharsetConverter> converter;
  if (form.DeclaredCharset) converter = TCharsetConverter::Open(*form.DeclaredCharset);
  form.CharsetKnown = converter.has_value();
  form.CharsetUsed = form.CharsetKnown ? *form.DeclaredCharset : std::string(kDefaultCharset);
  if (!converter) converter = TCharsetConverter::Open(kDefaultCharset);
  // Without the C library's charset modules, the nearest reading.
  const auto toUtf8 = [&](std::string_view bytes) {
    return converter ? converter->ToUtf8(bytes, &form.Replaced) : common::Latin1ToUtf8(bytes);
  };
  form.Params.reserve(fields.size());
  form.RawValues.reserve(fields.size());
  for (const TFormField& f : fields) {
    form.Params.emplace_back(toUtf8(f.Name), toUtf8(f.Value));
    form.RawValues.push_back(f.RawValue);
  }
  return form;
}

}  // namespace merrowin::records
