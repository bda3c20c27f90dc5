#include "records/RecordScan.h"

#include <cstring>

#include "common/Text.h"
#include "common/Utf8.h"

namespace merrowin::records {
namespace {

bool Hex4(std::string_view s, std::size_t i, char32_t& v) {
  if (i + 4 > s.size()) return false;
  v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int h = common::HexDigitValue(s[k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<char32_t>(h);
  }
  return true;
}

// A JSON string's text, its escapes decoded (to UTF-8).
bool Unescape(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::size_t slash = raw.find('\\', i);
    out.append(raw.substr(i, slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
    if (i == raw.size()) return false;
    switch (raw[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t cp = 0;
        if (!Hex4(raw, i + 1, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          char32_t lo = 0;
          if (i + 2 >= raw.size() || raw[i + 1] != '\\' || raw[i + 2] != 'u' || !Hex4(raw, i + 3, lo) ||
              lo < 0xDC00 || lo > 0xDFFF)
            return false;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        common::AppendUtf8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

class TScanner {
 public:
  explicit TScanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void Blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool Take(char c) {
    Blanks();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Peek(char c) {
    Blanks();
    return p_ < end_ && *p_ == c;
  }
  bool AtEnd() {
    Blanks();
    return p_ == end_;
  }

  // A string's text between its quotes, escapes still in it.
  bool RawString(std::string_view& raw) {
    if (!Take('"')) return false;
    const char* start = p_;
    for (;;) {
      const void* q = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
      if (q == nullptr) return false;
      const char* quote = static_cast<const char*>(q);
      std::size_t backslashes = 0;
      for (const char* b = quote; b > start && b[-1] == '\\'; --b) ++backslashes;
      p_ = quote + 1;
      if (backslashes % 2 == 0) {
        raw = std::string_view(start, static_cast<std::size_t>(quote - start));
        return true;
      }
    }
  }

  bool String(std::string& out) {
    std::string_view raw;
    return RawString(raw) && Unescape(raw, out);
  }

  // Any value, unread.
  bool Skip() {
    Blanks();
    if (p_ == end_) return false;
    if (*p_ == '"') {
      std::string_view raw;
      return RawString(raw);
    }
    if (*p_ == '{' || *p_ == '[') {
      const char close = *p_ == '{' ? '}' : ']';
      ++p_;
      if (Take(close)) return true;
      do {
        if (close == '}') {
          std::string_view key;
          if (!RawString(key) || !Take(':')) return false;
        }
        if (!Skip()) return false;
      } while (Take(','));
      return Take(close);
    }
    const char* start = p_;
    while (p_ < end_ && (std::strchr("+-.0123456789eEtruefalsn", *p_) != nullptr) && *p_ != '\0') ++p_;
    return p_ > start;
  }

 private:
  const char* p_;
  const char* end_;
};

bool Wanted(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool ScanParams(TScanner& s, std::initializer_list<std::string_view> names, std::vector<TParam>& out) {
  if (!s.Take('[')) return false;
  if (s.Take(']')) return true;
  std::string name;
  do {
    std::string_view rawName;
    if (!s.Take('[') || !s.RawString(rawName) || !s.Take(',')) return false;
    // Names are plain text but for a rare escape.
    const bool escaped = rawName.find('\\') != std::string_view::npos;
    if (escaped && !Unescape(rawName, name)) return false;
    if (Wanted(escaped ? std::string_view(name) : rawName, names)) {
      std::string value;
      if (!s.String(value)) return false;
      out.emplace_back(escaped ? name : std::string(rawName), std::move(value));
    } else {
      std::string_view raw;
      if (!s.RawString(raw)) return false;
    }
    if (!s.Take(']')) return false;
  } while (s.Take(','));
  return s.Take(']');
}

}  // namespace

std::optional<TScannedRecord> ScanRecordLine(std::string_view line, std::initializer_list<std::string_view> names) {
  TScanner s(line);
  TScannedRecord record;
  bool haveReceived = false;
  if (!s.Take('{')) return std::nullopt;
  if (!s.Peek('}')) {
    do {
      std::string_view key;
      if (!s.RawString(key) || !s.Take(':')) return std::nullopt;
      bool ok = true;
      if (key == "received" && s.Peek('"')) {
        ok = s.String(record.Received);
        haveReceived = ok;
      } else if (key == "params" && s.Peek('[')) {
        record.Params.clear();
        ok = ScanParams(s, names, record.Params);
      } else {
        ok = s.Skip();
      }
      if (!ok) return std::nullopt;
    } while (s.Take(','));
  }
  if (!s.Take('}') || !s.AtEnd() || !haveReceived) return std::nullopt;
  return record;
}

}  // namespace merrowin::records
