/*
 * Splits a URL-encoded body into unescaped byte fields, then converts them to UTF-8. Splitting has
 * to come first, since the charset is itself a field and may stand after the fields it governs.
 * Full decoding and the reading of a few named fields share the split and the choice of converter,
 * so both read a value alike.
 */
#include "records/FormDecoder.h"

#include <algorithm>

#include "common/Text.h"
#include "common/Utf8.h"
#include "records/Charset.h"

namespace merrowin::records {
namespace {

// Sets the flag but never clears it, so one flag can gather the result over many calls.
std::string Unescape(std::string_view s, bool& malformed) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A digit beyond the end counts as -1, so a "%4" that ends the text is malformed rather than
      // read out of bounds.
      const int hi = i + 1 < s.size() ? common::HexDigitValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? common::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        malformed = true;
        // Only the "%" is used up; what follows is read afresh, so "%4%41" gives "%4A".
        out += c;
      } else {
        // "%E9" gives 14 * 16 + 9 = 233, a byte still in the body's charset.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    } else {
      out += c;
    }
  }
  return out;
}

// A converter for the declared charset when iconv knows it (*known), else
// for windows-1252; nothing only without the C library's charset modules.
std::optional<TCharsetConverter> OpenDeclaredOrDefault(const std::optional<std::string>& declared, bool* known) {
  std::optional<TCharsetConverter> converter;
  if (declared) converter = TCharsetConverter::Open(*declared);
  *known = converter.has_value();
  // Tried after *known is set, so that the flag speaks of the declared charset alone.
  if (!converter) converter = TCharsetConverter::Open(kDefaultCharset);
  return converter;
}

// Without the C library's charset modules, the nearest reading.
std::string ToUtf8OrLatin1(const std::optional<TCharsetConverter>& converter, std::string_view bytes,
                           std::size_t* replaced) {
  return converter ? converter->ToUtf8(bytes, replaced) : common::Latin1ToUtf8(bytes);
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
    // Cut before unescaping, so an escaped separator stays data: "a=b%3Dc" is "a" with "b=c".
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
      // The first charset field decides, even when iconv does not know it.
      break;
    }
  }
  const std::optional<TCharsetConverter> converter = OpenDeclaredOrDefault(form.DeclaredCharset, &form.CharsetKnown);
  // CharsetKnown is true only when a charset was declared, which makes the dereference valid.
  form.CharsetUsed = form.CharsetKnown ? *form.DeclaredCharset : std::string(kDefaultCharset);
  const auto toUtf8 = [&](std::string_view bytes) { return ToUtf8OrLatin1(converter, bytes, &form.Replaced); };
  form.Params.reserve(fields.size());
  form.RawValues.reserve(fields.size());
  for (const TFormField& f : fields) {
    form.Params.emplace_back(toUtf8(f.Name), toUtf8(f.Value));
    // Views the body, not the local fields, so it stays valid after the return for as long as the
    // body does.
    form.RawValues.push_back(f.RawValue);
  }
  return form;
}

TNamedFields ReadNamedFields(std::string_view body, std::span<const std::string_view> names) {
  const std::vector<TFormField> fields = SplitForm(body);
  // Points into the fields, which must not change from here on; null marks a name not met yet, so
  // the first match stays.
  std::vector<const std::string*> found(names.size(), nullptr);
  TNamedFields out;
  for (const TFormField& f : fields) {
    if (!out.DeclaredCharset && common::EqualsNoCase(f.Name, "charset")) out.DeclaredCharset = f.Value;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (found[i] == nullptr && f.Name == names[i]) found[i] = &f.Value;
    }
  }
  out.Values.resize(names.size());
  // Values already has its full size, so the caller can index it even when nothing was found, and
  // no converter is opened.
  if (std::ranges::all_of(found, [](const std::string* v) { return v == nullptr; })) return out;
  bool known = false;
  const std::optional<TCharsetConverter> converter = OpenDeclaredOrDefault(out.DeclaredCharset, &known);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::size_t replaced = 0;
    // A field with an empty value gives an empty string, unlike an absent one; the replacement
    // count is dropped.
    if (found[i] != nullptr) out.Values[i] = ToUtf8OrLatin1(converter, *found[i], &replaced);
  }
  return out;
}

}  // namespace merrowin::records
