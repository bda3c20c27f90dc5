// The notification text (the body, still URL-encoded) taken apart into its
// parameters, in order, duplicates kept, and converted to UTF-8 from the
// charset the notification declares.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merrowin::records {

// One [name, value] pair.
using TParam = std::pair<std::string, std::string>;

// The value of the first parameter with exactly this name, or nullptr.
const std::string* FirstValue(std::span<const TParam> params, std::string_view name);

// One field of the form as bytes: "+" read as a blank and %XX escapes
// decoded, plus the value as it stood in the body.
struct TFormField {
  std::string Name;
  std::string Value;
  std::string_view RawValue;
};

// Splits a form body at "&"; the first "=" of a field ends its name (a field
// without one is a name with an empty value), and empty fields are skipped.
// "+" is a blank and %XX (either case) the byte XX; a "%" without two hex
// digits after it stays as it is and sets *malformedEscape. RawValue points
// into `body`.
std::vector<TFormField> SplitForm(std::string_view body, bool* malformedEscape = nullptr);

struct TDecodedForm {
  std::vector<TParam> Params;  // UTF-8
  // The value of the first field named "charset" (any case), as bytes;
  // nothing when there is none.
  std::optional<std::string> DeclaredCharset;
  // The charset the parameters were read in: the declared one when iconv
  // knows it, otherwise windows-1252.
  std::string CharsetUsed;
  bool CharsetKnown = false;
  // How many sequences did not decode in CharsetUsed (each is a U+FFFD).
  std::size_t Replaced = 0;
  bool MalformedEscape = false;
  // The values as they stood in the body, one for each parameter.
  std::vector<std::string_view> RawValues;
};

// Splits and converts a notification body. RawValues point into `body`.
TDecodedForm DecodeForm(std::string_view body);

// A few fields of a form body, each the first field with exactly its name,
// read into UTF-8 per the body's declared charset as DecodeForm reads them.
// Only these values are converted, so reading some ids of a large body costs
// a split, not a conversion of all of it.
struct TNamedFields {
  // The value of the first field named "charset" (any case), as bytes.
  std::optional<std::string> DeclaredCharset;
  // One for each name asked for, in order; nothing when the body has no such
  // field.
  std::vector<std::optional<std::string>> Values;
};

TNamedFields ReadNamedFields(std::string_view body, std::span<const std::string_view> names);

}  // namespace merrowin::records
