#include "records/Charset.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/Utf8.h"
#include "records/Limits.h"

namespace merrowin::records {

struct TCharsetConverter::TDescriptor {
  explicit TDescriptor(iconv_t c) : Handle(c) {}
  ~TDescriptor() { iconv_close(Handle); }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  iconv_t Handle;
};

namespace {

bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':' || c == '(' || c == ')';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<TCharsetConverter> TCharsetConverter::Open(std::string_view charset) {
  if (!PlainName(charset)) return std::nullopt;
  // To UTF-32 and then to UTF-8 here: glibc's UTF-8 output lets through
  // what its UTF-8 input takes of the old 31-bit forms, while its UTF-32
  // output refuses anything that is no Unicode character.
  const iconv_t cd = iconv_open("UTF-32LE", std::string(charset).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  TCharsetConverter converter(std::make_shared<TDescriptor>(cd));
  // The check's answer for a name never changes within a run: it is kept
  // (for a bounded number of names), since every decode of a body opens a
  // converter (bench/README.md: a notification noted for postbacks, 6.0 us
  // with the check each time, 1.9 us with it kept).
  static std::mutex mutex;
  static std::unordered_map<std::string, bool> checked;
  {
    const std::lock_guard lock(mutex);
    if (const auto it = checked.find(std::string(charset)); it != checked.end()) {
      if (!it->second) return std::nullopt;
      return converter;
    }
  }
  const bool reads = ReadsAsciiAsItself(converter);
  {
    const std::lock_guard lock(mutex);
    if (checked.size() < kCharsetChecksKept) checked.emplace(std::string(charset), reads);
  }
  if (!reads) return std::nullopt;
  return converter;
}

bool TCharsetConverter::ReadsAsciiAsItself(const TCharsetConverter& converter) {
  // What a form-encoded body is made of: letters, digits, the separators,
  // "+" for a blank, "%" escapes and the bytes left unescaped. Each alone
  // (UTF-7 starts a shift at "+") and all in a row (UTF-16 and UTF-32 pair
  // bytes up, EBCDIC maps them elsewhere). Not "~" and the backslash, which
  // Shift_JIS as glibc reads it maps to an overline and a yen sign, nor the
  // controls: a stateful charset such as ISO-2022-JP shifts with ESC.
  static constexpr std::string_view kFormBytes =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789&=+%-_.*";
  for (const char c : kFormBytes) {
    const std::string one(1, c);
    std::size_t replaced = 0;
    if (converter.ToUtf8(one, &replaced) != one || replaced != 0) return false;
  }
  std::size_t replaced = 0;
  return converter.ToUtf8(kFormBytes, &replaced) == kFormBytes && replaced == 0;
}

namespace {

// Appends the UTF-8 of UTF-32LE code units.
void AppendUnits(std::string& out, const char* units, std::size_t size) {
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(units[i + k])); };
    const char32_t cp = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    const bool character = cp < 0x110000 && !(cp >= 0xD800 && cp < 0xE000);
    if (character)
      common::AppendUtf8(out, cp);
    else
      out += common::kReplacementUtf8;
  }
}

}  // namespace

std::string TCharsetConverter::ToUtf8(std::string_view bytes, std::size_t* replaced) const {
  const iconv_t cd = d_->Handle;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  std::string out;
  char buffer[1024];
  // iconv's input is char* though it never writes through it.
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  for (;;) {
    char* o = buffer;
    std::size_t oLeft = sizeof buffer;
    const std::size_t r = inLeft > 0 ? iconv(cd, &in, &inLeft, &o, &oLeft) : iconv(cd, nullptr, nullptr, &o, &oLeft);
    const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
    AppendUnits(out, buffer, static_cast<std::size_t>(o - buffer));
    if (err == E2BIG) continue;
    if (err == EILSEQ || err == EINVAL) {
      // EILSEQ: an invalid sequence; EINVAL: a sequence cut short by the end.
      out += common::kReplacementUtf8;
      if (replaced != nullptr) ++*replaced;
      if (err == EINVAL) {
        in += inLeft;
        inLeft = 0;
      } else {
        ++in;
        --inLeft;
      }
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    if (inLeft == 0 && err == 0 && o == buffer) break;
    if (err != 0) break;  // no other error can come from iconv here
  }
  return out;
}

}  // namespace merrowin::records
