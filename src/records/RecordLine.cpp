/*
 * Parses one line of JSON text into a TRecordLine, building the wanted fields and checking the
 * rest as it passes over them. ReadRecordLine opens the record object and gives its keys to
 * ReadMember, which hands the value to a reader for that field or to Skip. They share one
 * TLineReader and its cursor, so a callback must consume exactly one value before it returns: the
 * loop around it looks for a comma or a closing bracket next. The depth passed along is the number
 * of containers open around the value. A false result ends the parse, with the reason kept in the
 * reader.
 */
#include "records/RecordLine.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "common/Text.h"
#include "common/Utf8.h"
#include "records/Limits.h"

namespace merrowin::records {
namespace {

// Bytes that may stand for themselves inside a JSON string and are ASCII:
// everything from 0x20 to 0x7F but the quote and the backslash.
constexpr std::array<bool, 256> PlainBytes() {
  // Entries below 0x20 and from 0x80 up stay false, so those bytes stop the scan in String, which
  // then tells control bytes from UTF-8.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}
constexpr std::array<bool, 256> kPlain = PlainBytes();

// Eight bytes at a time: true when none of them needs a look (each is
// plain ASCII text).
bool EightPlain(const unsigned char* p) {
  // The caller must have eight readable bytes at p. They are copied because p may be unaligned;
  // byte order does not matter, since the result says just whether some byte was flagged.
  std::uint64_t x = 0;
  std::memcpy(&x, p, sizeof x);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Nonzero when v holds a zero byte: 0x00 - 0x01 wraps to 0xFF and keeps its high bit, while 0x01
  // gives 0x00. A borrow can flag a higher byte wrongly, but it starts at a real zero byte, so the
  // yes or no stays right.
  const auto zeroIn = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // The same trick for bytes under 0x20: 0x1F - 0x20 wraps to 0xFF and is flagged, 0x20 gives 0
  // and is not. Bytes from 0x80 up are masked out by ~x and caught by the high-bit test below.
  const std::uint64_t below20 = (x - kOnes * 0x20) & ~x & kHigh;
  // The XOR turns a quote or a backslash into a zero byte, which zeroIn can find.
  return ((x & kHigh) | below20 | zeroIn(x ^ (kOnes * '"')) | zeroIn(x ^ (kOnes * '\\'))) == 0;
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at p (its lead byte 0x80 or
// above), or 0: no overlong form, no surrogate, nothing above U+10FFFF.
std::size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const auto left = static_cast<std::size_t>(end - p);
  // Lead bytes 0xC0 and 0xC1 are left out because they could start nothing but overlong forms. The
  // length is tested before p[1] is read, so a sequence cut off by the end of the line gives 0.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && Continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !Continuation(p[1]) || !Continuation(p[2])) return 0;
    // E0 9F BF would be U+07FF, which fits in two bytes; ED A0 80 would be U+D800, the first
    // surrogate.
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !Continuation(p[1]) || !Continuation(p[2]) || !Continuation(p[3])) return 0;
    // F0 8F BF BF would be U+FFFF, which fits in three bytes; F4 90 80 80 would be U+110000, one
    // past the last code point.
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Reached by a continuation byte with no lead, by 0xC0 and 0xC1, and by 0xF5 and above.
  return 0;
}

// A cursor over a line it does not own, so the text must outlive it. Methods that read a value
// leave the cursor just behind it on success; after a failure its position means nothing. Take and
// Peek are mere tests: their false sets no error, and they may still have moved past blanks.
class TLineReader {
 public:
  explicit TLineReader(std::string_view line)
      : p_(reinterpret_cast<const unsigned char*>(line.data())), end_(p_ + line.size()) {}

  const std::string& Error() const { return error_; }

  bool Fail(const char* why) {
    // The first reason wins. An outer method may call Fail again on the way out, as Object does
    // after String, and the more exact inner message stays.
    if (error_.empty()) error_ = why;
    return false;
  }

  void Blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool Take(char c) {
    Blanks();
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  bool Peek(char c) {
    Blanks();
    return p_ < end_ && *p_ == static_cast<unsigned char>(c);
  }
  bool AtEnd() {
    Blanks();
    return p_ == end_;
  }
  const unsigned char* Where() const { return p_; }
  // Restores the position alone; an error already recorded stays.
  void Back(const unsigned char* at) { p_ = at; }

  // A string, its escapes decoded into *out when given (else only checked).
  bool String(std::string* out) {
    if (!Take('"')) return Fail("a string was expected");
    if (out != nullptr) out->clear();
    // run marks the start of text not yet copied to *out. For ab\nc the "ab" is appended at the
    // backslash, Escape adds the line feed, run moves to the c, and "c" is appended at the closing
    // quote. Multi-byte characters just extend the run.
    const unsigned char* run = p_;
    for (;;) {
      while (end_ - p_ >= 8 && EightPlain(p_)) p_ += 8;
      while (p_ < end_ && kPlain[*p_]) ++p_;
      if (p_ == end_) return Fail("a string does not end");
      const unsigned char c = *p_;
      if (c == '"' || c == '\\') {
        if (out != nullptr) out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        ++p_;
        if (c == '"') return true;
        if (!Escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return Fail("a control byte inside a string");
      } else {
        const std::size_t n = Utf8Length(p_, end_);
        if (n == 0) return Fail("a string is not UTF-8");
        p_ += n;
      }
    }
  }

  // A number (JSON's grammar); *value when it is an integer that fits.
  bool Number(std::optional<std::int64_t>* value) {
    Blanks();
    const unsigned char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    // A leading zero ends the integer part, so 01 stops before the 1 and the caller fails there
    // for want of a comma or a bracket.
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!Digits()) {
      return Fail("not a JSON value");
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integer = false;
      if (!Digits()) return Fail("not a JSON number");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integer = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!Digits()) return Fail("not a JSON number");
    }
    if (value != nullptr) {
      // The grammar decides success, not the value: 1.0, 1e3 and 9223372036854775808 are valid
      // numbers that return true with *value left empty.
      value->reset();
      std::int64_t v = 0;
      const char* first = reinterpret_cast<const char*>(start);
      const char* last = reinterpret_cast<const char*>(p_);
      if (integer && std::from_chars(first, last, v).ec == std::errc()) *value = v;
    }
    return true;
  }

  // A scalar other than a string: true, false, null or a number.
  bool Scalar() {
    Blanks();
    if (p_ == end_) return Fail("a value is missing");
    // The first letter settles which word it must be. Letters stuck on behind, as in truex, are
    // left for the caller, which finds no comma or bracket there.
    for (const std::string_view word : {"true", "false", "null"}) {
      if (*p_ == static_cast<unsigned char>(word[0])) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
          return Fail("not a JSON value");
        p_ += word.size();
        return true;
      }
    }
    return Number(nullptr);
  }

  bool Null() {
    Blanks();
    if (static_cast<std::size_t>(end_ - p_) >= 4 && std::string_view(reinterpret_cast<const char*>(p_), 4) == "null") {
      p_ += 4;
      return true;
    }
    return false;
  }

  // Any value, checked and passed over without recursion; `depth`
  // containers are open around it.
  bool Skip(std::size_t depth) {
    // The stack of closing brackets still owed, in place of recursion. For {"a":[1,2]} it holds }
    // and then ], drops ] after the 2 and } after that, and open is back at 0.
    std::array<char, kMaxRecordLineDepth> closers{};
    std::size_t open = 0;
    for (;;) {
      // A value.
      Blanks();
      if (p_ < end_ && (*p_ == '{' || *p_ == '[')) {
        // This also keeps open within the array. At depth 1, 63 nested containers pass (1 + 62 + 1
        // is 64) and one more fails.
        if (depth + open + 1 > kMaxRecordLineDepth) return Fail("nested deeper than 64 levels");
        const bool object = *p_ == '{';
        closers[open++] = object ? '}' : ']';
        ++p_;
        // An empty container is a finished value, so control falls to the loop below that handles
        // what follows one.
        if (Take(closers[open - 1])) {
          --open;
        } else {
          // The first key is read here and later ones after their comma, so the top of the outer
          // loop has a value due. That also makes a comma before a closing brace fail.
          if (object && (!String(nullptr) || !Take(':'))) return Fail("an object member was expected");
          continue;
        }
      } else if (p_ < end_ && *p_ == '"') {
        if (!String(nullptr)) return false;
      } else if (!Scalar()) {
        return false;
      }
      // What follows a value: a comma and the next one, or the end of its
      // container (and so on outwards).
      for (;;) {
        // The outermost value is complete; a comma behind it belongs to the caller.
        if (open == 0) return true;
        if (Take(',')) {
          if (closers[open - 1] == '}' && (!String(nullptr) || !Take(':')))
            return Fail("an object member was expected");
          break;
        }
        if (!Take(closers[open - 1])) return Fail("a comma or a closing bracket was expected");
        --open;
      }
    }
  }

  // Each item of an array at `depth`, through `item` (which reads it whole
  // and says whether it could); not an array: passed over.
  template <typename TItem>
  bool Array(std::size_t depth, TItem item) {
    // A value of another type is no error: it is checked, item is not called, and the result is
    // true. Callers therefore clear their output first.
    if (!Peek('[')) return Skip(depth);
    if (depth + 1 > kMaxRecordLineDepth) return Fail("nested deeper than 64 levels");
    ++p_;
    if (Take(']')) return true;
    do {
      if (!item()) return false;
    } while (Take(','));
    return Take(']') || Fail("a comma or a closing bracket was expected");
  }

  // Each member of an object at `depth`, through `member(key)`; not an
  // object: passed over.
  template <typename TMember>
  bool Object(std::size_t depth, TMember member) {
    if (!Peek('{')) return Skip(depth);
    if (depth + 1 > kMaxRecordLineDepth) return Fail("nested deeper than 64 levels");
    ++p_;
    if (Take('}')) return true;
    std::string key;
    do {
      // One key buffer serves the whole object, so the reference given to member holds good just
      // until it returns. A repeated key calls member again, which is how its last value comes to
      // replace the earlier one.
      if (!String(&key) || !Take(':')) return Fail("an object member was expected");
      if (!member(key)) return false;
    } while (Take(','));
    return Take('}') || Fail("a comma or a closing bracket was expected");
  }

  // A string into *out, or anything else passed over (out reset).
  bool StringOr(std::optional<std::string>& out, std::size_t depth) {
    if (Peek('"')) {
      std::string s;
      if (!String(&s)) return false;
      out = std::move(s);
      return true;
    }
    // Without the reset, a member given first as a string and then as null would keep the string.
    out.reset();
    return Skip(depth);
  }

  bool IntegerOr(std::optional<std::int64_t>& out, std::size_t depth) {
    out.reset();
    Blanks();
    // A leading minus or digit leads to Number, which leaves out empty for a fraction or a value
    // that does not fit in 64 bits.
    if (p_ < end_ && (*p_ == '-' || common::IsDigit(static_cast<char>(*p_)))) return Number(&out);
    return Skip(depth);
  }

  // One item of an array of [string, string] pairs at `depth` (the
  // array's); kept when it is a pair whose name `keep` takes, else read
  // over, and *odd set when it is not a pair at all.
  template <typename TKeep>
  bool Pair(std::size_t depth, std::vector<TParam>& out, TKeep keep, bool* odd) {
    // The start is kept because the shape is known only at the closing bracket: ["a","b","c"]
    // looks like a pair until its second comma. An item is reread at most once, so the time stays
    // linear.
    const unsigned char* at = Where();
    if (Take('[') && Peek('"')) {
      std::string name;
      if (!String(&name)) return false;
      if (Take(',') && Peek('"')) {
        // The value of an unwanted name is checked without being built. Such an item is still a
        // proper pair and does not set *odd.
        const bool kept = keep(name);
        std::string value;
        if (!String(kept ? &value : nullptr)) return false;
        if (Take(']')) {
          if (kept) out.emplace_back(std::move(name), std::move(value));
          return true;
        }
      }
    }
    // Another shape: read again from its start as any value.
    Back(at);
    if (odd != nullptr) *odd = true;
    // The item lies inside the array, hence one level more than the array's own depth.
    return Skip(depth + 1);
  }

 private:
  bool Digits() {
    const unsigned char* start = p_;
    while (p_ < end_ && common::IsDigit(static_cast<char>(*p_))) ++p_;
    // At least one digit is required, which rejects a lone minus, "1." and "1e".
    return p_ > start;
  }

  bool Hex4(char32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = common::HexDigitValue(static_cast<char>(*p_++));
      if (h < 0) return false;
      // The digits 00e9 give 0, 0, 14 and then 14 * 16 + 9 = 233, which is U+00E9.
      v = v * 16 + static_cast<char32_t>(h);
    }
    return true;
  }

  // The escape after a backslash.
  bool Escape(std::string* out) {
    if (p_ == end_) return Fail("a string does not end");
    const unsigned char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        char32_t cp = 0;
        if (!Hex4(cp)) return Fail("a \\u escape without four hex digits");
        if (cp >= 0xD800 && cp < 0xDC00) {
          char32_t lo = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return Fail("a surrogate escape alone");
          p_ += 2;
          if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return Fail("a surrogate escape alone");
          // Joins the ten low bits of both halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
          // 0x1F600. A high half must be followed at once by an escaped low half.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return Fail("a surrogate escape alone");
        }
        if (out != nullptr) common::AppendUtf8(*out, cp);
        return true;
      }
      default:
        return Fail("an unknown escape");
    }
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::string error_;
};

// Members of the record object sit at depth 1 (the record is open); their
// own containers at 2.
constexpr std::size_t kMember = 1;

// ReadMember calls this on a fresh object after seeing the opening brace. Answer and Error can
// stay absent, while a Sent or Ms of the wrong type falls back to an empty string or 0.
bool ReadValidation(TLineReader& r, TRecordValidation& v) {
  return r.Object(kMember, [&](const std::string& key) {
    const std::size_t d = kMember + 1;
    if (key == "sent") {
      std::optional<std::string> sent;
      if (!r.StringOr(sent, d)) return false;
      v.Sent = sent.value_or(std::string());
      return true;
    }
    if (key == "answer") return r.StringOr(v.Answer, d);
    if (key == "error") return r.StringOr(v.Error, d);
    if (key == "ms") {
      std::optional<std::int64_t> ms;
      if (!r.IntegerOr(ms, d)) return false;
      v.Ms = ms.value_or(0);
      return true;
    }
    return r.Skip(d);
  });
}

// Status stays optional, so a missing status can be told from 0; Url and Ms have no such state and
// fall back to empty and 0.
bool ReadForward(TLineReader& r, TForwardFields& f) {
  return r.Object(kMember, [&](const std::string& key) {
    const std::size_t d = kMember + 1;
    if (key == "url") {
      std::optional<std::string> url;
      if (!r.StringOr(url, d)) return false;
      f.Url = url.value_or(std::string());
      return true;
    }
    if (key == "status") return r.IntegerOr(f.Status, d);
    if (key == "reason") return r.StringOr(f.Reason, d);
    if (key == "ms") {
      std::optional<std::int64_t> ms;
      if (!r.IntegerOr(ms, d)) return false;
      f.Ms = ms.value_or(0);
      return true;
    }
    if (key == "error") return r.StringOr(f.Error, d);
    if (key == "body") return r.StringOr(f.Body, d);
    return r.Skip(d);
  });
}

bool ReadPairs(TLineReader& r, std::vector<TParam>& out, std::optional<std::span<const std::string_view>> names,
               bool* odd) {
  // Cleared first, so that a repeated member replaces the earlier pairs instead of adding to them.
  out.clear();
  if (odd != nullptr) *odd = false;
  const auto keep = [names](const std::string& name) {
    // No list keeps all names, whereas an empty list keeps none.
    return !names || std::find(names->begin(), names->end(), name) != names->end();
  };
  return r.Array(kMember, [&] { return r.Pair(kMember, out, keep, odd); });
}

bool ReadHints(TLineReader& r, std::vector<std::string>& hints) {
  hints.clear();
  return r.Array(kMember, [&] {
    std::optional<std::string> hint;
    if (!r.StringOr(hint, kMember + 1)) return false;
    // Items that are not strings are dropped without failing the line.
    if (hint) hints.push_back(std::move(*hint));
    return true;
  });
}

bool BoolOr(TLineReader& r, bool& out, std::size_t depth) {
  out = false;
  if (r.Peek('t') || r.Peek('f')) {
    // The first letter picks the value, but Scalar still checks the whole word, so "tru" without
    // its e fails the line.
    out = r.Peek('t');
    return r.Scalar();
  }
  return r.Skip(depth);
}

// Members of the postback object sit at depth 2 (the record and the
// postback are open); the items of its arrays at 3.
constexpr std::size_t kPostbackMember = kMember + 1;
constexpr std::size_t kItem = kPostbackMember + 1;

bool ReadPostbackOf(TLineReader& r, std::optional<TRecordPostbackOf>& of) {
  of.reset();
  if (!r.Peek('{')) return r.Skip(kPostbackMember);
  // Filled aside and moved to `of` at the end, since an object without a string `received` must
  // leave it empty whatever other members it has.
  TRecordPostbackOf read;
  std::optional<std::string> received;
  const bool ok = r.Object(kPostbackMember, [&](const std::string& key) {
    const std::size_t d = kPostbackMember + 1;
    if (key == "received") return r.StringOr(received, d);
    if (key == "ipn_track_id") return r.StringOr(read.IpnTrackId, d);
    if (key == "txn_id") return r.StringOr(read.TxnId, d);
    return r.Skip(d);
  });
  if (!ok) return false;
  if (received) {
    read.Received = std::move(*received);
    of = std::move(read);
  }
  return true;
}

bool ReadDifferences(TLineReader& r, std::vector<TRecordPostbackDifference>& out) {
  out.clear();
  // Items sit at depth 3, their members at 4.
  return r.Array(kPostbackMember, [&] {
    // An item that is not an object is passed over and leaves no gap in the result.
    if (!r.Peek('{')) return r.Skip(kItem);
    TRecordPostbackDifference d;
    const auto text = [&r](std::string& field) {
      std::optional<std::string> s;
      if (!r.StringOr(s, kItem + 1)) return false;
      // A member that is missing or of another type ends up as an empty string; Offset alone can
      // be absent.
      field = std::move(s).value_or(std::string());
      return true;
    };
    const bool ok = r.Object(kItem, [&](const std::string& key) {
      if (key == "kind") return text(d.Kind);
      if (key == "parameter") return text(d.Parameter);
      if (key == "offset") return r.IntegerOr(d.Offset, kItem + 1);
      if (key == "sent") return text(d.Sent);
      if (key == "got") return text(d.Got);
      if (key == "text") return text(d.Text);
      return r.Skip(kItem + 1);
    });
    if (ok) out.push_back(std::move(d));
    return ok;
  });
}

// A postback line's object: its `received`, and the fields asked for; the
// rest read over.
bool ReadPostback(TLineReader& r, const TRecordLineWants& wants, std::optional<std::string>& received,
                  TRecordPostback& p) {
  return r.Object(kMember, [&](const std::string& key) {
    const std::size_t d = kPostbackMember;
    // Read whatever the wants say, because ReadRecordLine rejects a postback without it. Keys of a
    // group not asked for drop through to Skip.
    if (key == "received") return r.StringOr(received, d);
    if (wants.Request) {
      if (key == "peer") return r.StringOr(p.Peer, d);
      if (key == "target") return r.StringOr(p.Target, d);
      if (key == "body") return r.StringOr(p.Body, d);
    }
    if (wants.Outcome) {
      if (key == "of") return ReadPostbackOf(r, p.Of);
      if (key == "exact") return BoolOr(r, p.Exact, d);
      if (key == "differences") return ReadDifferences(r, p.Differences);
      if (key == "answer") return r.StringOr(p.Answer, d);
    }
    return r.Skip(d);
  });
}

// One member of the record object.
bool ReadMember(TLineReader& r, const std::string& key, const TRecordLineWants& wants, TRecordLine& line,
                bool& haveReceived, std::optional<std::string>& postbackReceived) {
  if (key == "postback") {
    // A `postback` that is null or another non-object does not make the line a postback's; it is
    // passed over like an unknown member.
    if (!r.Peek('{')) return r.Skip(kMember);
    line.Postback = true;
    postbackReceived.reset();
    line.PostbackFields = TRecordPostback{};
    return ReadPostback(r, wants, postbackReceived, line.PostbackFields);
  }
  if (key == "received") {
    std::optional<std::string> received;
    if (!r.StringOr(received, kMember)) return false;
    // Assigned rather than only raised, so a later `received` of another type takes back an
    // earlier string.
    haveReceived = received.has_value();
    line.Received = std::move(received).value_or(std::string());
    return true;
  }
  if (wants.Params && key == "params") return ReadPairs(r, line.Params, wants.ParamNames, &line.OddParams);
  if (wants.Request) {
    if (key == "peer") return r.StringOr(line.Peer, kMember);
    if (key == "method") return r.StringOr(line.Method, kMember);
    if (key == "target") return r.StringOr(line.Target, kMember);
    if (key == "version") return r.StringOr(line.Version, kMember);
    if (key == "headers") return ReadPairs(r, line.Headers, std::nullopt, nullptr);
    if (key == "body") return r.StringOr(line.Body, kMember);
  }
  if (wants.Outcome) {
    if (key == "charset") return r.StringOr(line.Charset, kMember);
    if (key == "validation") {
      // Reset before the type is looked at, so a later null removes an earlier object, and emplace
      // starts afresh, so two objects are not merged. `forward` below works the same way.
      line.Validation.reset();
      if (!r.Peek('{')) return r.Skip(kMember);
      line.Validation.emplace();
      return ReadValidation(r, *line.Validation);
    }
    if (key == "forward") {
      line.Forward.reset();
      if (!r.Peek('{')) return r.Skip(kMember);
      line.Forward.emplace();
      return ReadForward(r, *line.Forward);
    }
    if (key == "resend_of") return r.StringOr(line.ResendOf, kMember);
    if (key == "hints") return ReadHints(r, line.Hints);
  }
  return r.Skip(kMember);
}

}  // namespace

common::TResult<TRecordLine> ReadRecordLine(std::string_view text, const TRecordLineWants& wants) {
  TLineReader r(text);
  TRecordLine line;
  bool haveReceived = false;
  std::optional<std::string> postbackReceived;
  // Object would pass over an array or a scalar and report success, so the brace is tested here
  // first.
  if (!r.Peek('{')) return common::Fail("not a JSON object");
  const bool read = r.Object(0, [&](const std::string& key) {
    return ReadMember(r, key, wants, line, haveReceived, postbackReceived);
  });
  if (!read) return common::Fail(r.Error().empty() ? "not JSON" : r.Error());
  // Catches two records run together on one line, where the first object alone would read well.
  if (!r.AtEnd()) return common::Fail("something follows the record object");
  if (line.Postback) {
    // Only the postback's own fields count: nothing of a notification's.
    if (!postbackReceived) return common::Fail("no received time");
    // A new line is built rather than fields cleared, so members that stood beside `postback` in
    // the record object are left behind.
    TRecordLine postback;
    postback.Postback = true;
    postback.Received = std::move(*postbackReceived);
    postback.PostbackFields = std::move(line.PostbackFields);
    return postback;
  }
  if (!haveReceived) return common::Fail("no received time");
  return line;
}

}  // namespace merrowin::records
