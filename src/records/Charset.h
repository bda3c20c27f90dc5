// Conversion of a declared charset's bytes to UTF-8 with the C library's
// iconv. A sequence that does not decode becomes U+FFFD and the conversion
// goes on after its first byte, so one bad byte never loses the rest.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace merrowin::records {

// The charset the service uses when a notification declares none.
inline constexpr std::string_view kDefaultCharset = "windows-1252";

class TCharsetConverter {
 public:
  // A converter from `charset` (matched as iconv matches names: case does
  // not matter), or nothing when iconv does not know it. A name with
  // anything but letters, digits and "-_.:()" is unknown: iconv would read
  // "//" suffixes as options. A charset that does not read the ASCII of a form
  // as itself (UTF-16, UTF-32, UTF-7, EBCDIC such as IBM037) is unknown
  // too: a form-encoded body is ASCII by construction, so such a charset
  // would garble the names and the separators' neighbours, not decode them.
  static std::optional<TCharsetConverter> Open(std::string_view charset);

  // The UTF-8 of `bytes`; each sequence that does not decode (and one cut
  // short at the end) counts in *replaced and gives one U+FFFD.
  std::string ToUtf8(std::string_view bytes, std::size_t* replaced) const;

 private:
  // Whether the bytes a form is made of, alone and all in a row, convert to
  // itself.
  static bool ReadsAsciiAsItself(const TCharsetConverter& converter);
  struct TDescriptor;
  explicit TCharsetConverter(std::shared_ptr<TDescriptor> d) : d_(std::move(d)) {}
  std::shared_ptr<TDescriptor> d_;
};

}  // namespace merrowin::records
