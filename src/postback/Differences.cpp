#include "postback/Differences.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/Text.h"
#include "postback/Limits.h"
#include "records/Charset.h"

namespace merrowin::postback {

std::string_view KindWord(TDifferenceKind kind) {
  switch (kind) {
    case TDifferenceKind::PlusReencoded:
      return "plus-reencoded";
    case TDifferenceKind::PlusDecoded:
      return "plus-decoded";
    case TDifferenceKind::HexCase:
      return "hex-case";
    case TDifferenceKind::EncodedDifferently:
      return "encoded-differently";
    case TDifferenceKind::CharsetReencoded:
      return "charset-reencoded";
    case TDifferenceKind::LineBreaks:
      return "line-breaks";
    case TDifferenceKind::ValueChanged:
      return "value-changed";
    case TDifferenceKind::Missing:
      return "missing";
    case TDifferenceKind::Added:
      return "added";
    case TDifferenceKind::Reordered:
      return "reordered";
    case TDifferenceKind::CmdMissing:
      return "cmd-missing";
  }
  return "value-changed";
}

bool IsExactPostback(std::string_view notification, std::string_view postback) {
  if (postback.size() != notification.size() + kCmdField.size() + 1) return false;
  if (postback.starts_with(kCmdField) && postback[kCmdField.size()] == '&' &&
      postback.substr(kCmdField.size() + 1) == notification) {
    return true;
  }
  return postback.ends_with(kCmdField) && postback[notification.size()] == '&' &&
         postback.substr(0, notification.size()) == notification;
}

namespace {

// One byte of a form text as written: a literal byte, "+" (a blank) or %XX.
// A "%" without two hex digits after it is a literal "%", as the form
// decoder reads it.
struct TUnit {
  std::size_t Len = 1;
  unsigned char Byte = 0;
};

TUnit UnitAt(std::string_view s, std::size_t i) {
  if (s[i] == '%' && i + 2 < s.size()) {
    const int hi = common::HexDigitValue(s[i + 1]);
    const int lo = common::HexDigitValue(s[i + 2]);
    if (hi >= 0 && lo >= 0) return {3, static_cast<unsigned char>(hi * 16 + lo)};
  }
  if (s[i] == '+') return {1, ' '};
  return {1, static_cast<unsigned char>(s[i])};
}

std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const TUnit u = UnitAt(s, i);
    out.push_back(static_cast<char>(u.Byte));
    i += u.Len;
  }
  return out;
}

// One field between "&"s, as views into its body: kept small, as a big body
// has tens of thousands of them.
struct TField {
  std::string_view Raw;
  // Decoded: the raw name itself when it has nothing to decode, else a
  // string in the finder's store.
  std::string_view Name;
  std::size_t Offset = 0;   // of Raw in its body
  std::size_t NameLen = 0;  // of the raw name: up to the first "=", or all of Raw
  bool HasEquals() const { return NameLen < Raw.size(); }
  std::string_view RawName() const { return Raw.substr(0, NameLen); }
  std::string_view RawValue() const { return HasEquals() ? Raw.substr(NameLen + 1) : std::string_view(); }
  // Where the raw value starts in its body (the field's end when it has none).
  std::size_t ValueOffset() const { return Offset + (HasEquals() ? NameLen + 1 : Raw.size()); }
};

// Every field between "&"s, empty ones too, so that joining them with "&"
// gives the body back: an empty body is one empty field. Decoded names go
// into `names` (a deque: what it holds never moves).
std::vector<TField> SplitFields(std::string_view body, std::deque<std::string>& names) {
  // A body may hold tens of thousands of fields: the "&"s are found with
  // memchr (counted first, so that the vector is allocated once), and the
  // short names byte by byte, noting on the way whether they need decoding.
  std::size_t count = 1;
  for (std::size_t at = body.find('&'); at != std::string_view::npos; at = body.find('&', at + 1)) ++count;
  std::vector<TField> fields;
  fields.reserve(count);
  std::size_t start = 0;
  while (true) {
    std::size_t p = start;
    bool encodedName = false;
    while (p < body.size() && body[p] != '=' && body[p] != '&') {
      encodedName = encodedName || body[p] == '%' || body[p] == '+';
      ++p;
    }
    const std::size_t amp = p < body.size() && body[p] == '&' ? p : body.find('&', p);
    const std::size_t end = amp == std::string_view::npos ? body.size() : amp;
    TField f;
    f.Raw = body.substr(start, end - start);
    f.Offset = start;
    f.NameLen = p - start;
    f.Name = encodedName ? std::string_view(names.emplace_back(Decode(f.RawName()))) : f.RawName();
    fields.push_back(f);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return fields;
}

// True when no two of the names are the same: an open-addressing set of
// indices (the common case is every name once, thousands of them).
bool AllNamesDiffer(const std::vector<TField>& fields) {
  std::size_t size = 16;
  while (size < fields.size() * 2) size <<= 1;
  std::vector<std::size_t> slots(size, SIZE_MAX);
  const std::hash<std::string_view> hash;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    std::size_t at = hash(fields[k].Name) & (size - 1);
    while (slots[at] != SIZE_MAX) {
      if (fields[slots[at]].Name == fields[k].Name) return false;
      at = (at + 1) & (size - 1);
    }
    slots[at] = k;
  }
  return true;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The charsets the two bodies declare, opened when first needed.
class TCharsets {
 public:
  TCharsets(const std::vector<TField>& sent, const std::vector<TField>& got)
      : sentName_(Declared(sent)), gotName_(Declared(got)) {
    if (gotName_.empty()) gotName_ = sentName_;
  }

  // The name the notification's values are read in, for the texts.
  // Why a charset-reencoded piece differs, naming the notification's charset.
  const std::string& Reason(bool replaced) {
    Open();
    return replaced ? replacedReason_ : reencodedReason_;
  }

  // How `got` relates to `sent` as text: the same characters, or the same
  // but with a replacement for each non-ASCII one (read in the wrong
  // charset and re-encoded).
  enum class TSame { No, Yes, Replaced };
  // The last answer is kept: a body re-encoded throughout repeats the same
  // few pieces (an "é" as its UTF-8 in every name field), and each answer
  // costs three conversions (bench/README.md, the finder made cheaper).
  TSame Compare(std::string_view sent, std::string_view got, bool run) {
    if (memo_.Valid && memo_.Run == run && memo_.Sent == sent && memo_.Got == got) return memo_.Same;
    const TSame same = Convert(sent, got, run);
    memo_ = {true, run, std::string(sent), std::string(got), same};
    return same;
  }

 private:
  TSame Convert(std::string_view sent, std::string_view got, bool run) {
    Open();
    std::size_t unused = 0;
    const std::string s = sent_->ToUtf8(sent, &unused);
    for (const std::optional<records::TCharsetConverter>* c : {&got_, &utf8_}) {
      if (!c->has_value()) continue;
      const std::string g = (*c)->ToUtf8(got, &unused);
      if (g == s) return TSame::Yes;
      if (Replaced(s, g, run)) return TSame::Replaced;
    }
    return TSame::No;
  }

  static std::string Declared(const std::vector<TField>& fields) {
    for (const TField& f : fields) {
      if (common::EqualsNoCase(f.Name, "charset")) return Decode(f.RawValue());
    }
    return {};
  }

  void Open() {
    if (opened_) return;
    opened_ = true;
    sent_ = records::TCharsetConverter::Open(sentName_);
    sentUsed_ = sentName_;
    if (!sent_) {
      sent_ = records::TCharsetConverter::Open(records::kDefaultCharset);
      sentUsed_ = std::string(records::kDefaultCharset);
    }
    got_ = records::TCharsetConverter::Open(gotName_);
    if (!got_) got_ = records::TCharsetConverter::Open(records::kDefaultCharset);
    utf8_ = records::TCharsetConverter::Open("UTF-8");
    reencodedReason_ = "re-encoded from " + sentUsed_ + " to another charset";
    replacedReason_ = "read in another charset than " + sentUsed_ + " and replaced";
  }

  // Code points of valid UTF-8 (what the converter gives).
  static std::vector<char32_t> CodePoints(std::string_view u) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < u.size();) {
      const auto b = static_cast<unsigned char>(u[i]);
      std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      n = std::min(n, u.size() - i);
      char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(u[i + k]) & 0x3Fu);
      out.push_back(cp);
      i += n;
    }
    return out;
  }

  // `g` is `s` with non-ASCII characters replaced by U+FFFD or "?". Within
  // a run of non-ASCII bytes any number of replacements stand for the run
  // (a decoder may give one per byte).
  static bool Replaced(std::string_view s, std::string_view g, bool run) {
    const std::vector<char32_t> a = CodePoints(s);
    const std::vector<char32_t> b = CodePoints(g);
    const auto isReplacement = [](char32_t c) { return c == 0xFFFD || c == U'?'; };
    if (run) return !b.empty() && std::all_of(b.begin(), b.end(), isReplacement);
    if (a.size() != b.size()) return false;
    bool any = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == b[i]) continue;
      if (a[i] < 0x80 || !isReplacement(b[i])) return false;
      any = true;
    }
    return any;
  }

  std::string sentName_, gotName_, sentUsed_, reencodedReason_, replacedReason_;
  bool opened_ = false;
  std::optional<records::TCharsetConverter> sent_, got_, utf8_;
  struct TMemo {
    bool Valid = false;
    bool Run = false;
    std::string Sent, Got;
    TSame Same = TSame::No;
  };
  TMemo memo_;
};

// One differing piece of a name or a value.
struct TPiece {
  TDifferenceKind Kind;
  std::size_t SentPos, SentLen;  // in the sent text
  std::size_t GotPos, GotLen;    // in the got text
  bool ReplacedChars = false;    // charset-reencoded: replacement characters
};

// The length of the common tail of s[i..] and g[j..], cut back to a unit
// boundary on both sides (never inside a %XX).
std::size_t CommonTail(std::string_view s, std::size_t i, std::string_view g, std::size_t j) {
  std::size_t k = 0;
  while (k < s.size() - i && k < g.size() - j && s[s.size() - 1 - k] == g[g.size() - 1 - k]) ++k;
  const auto boundary = [](std::string_view t, std::size_t from, std::size_t at) {
    std::size_t p = from;
    while (p < at) p += UnitAt(t, p).Len;
    return p;
  };
  while (k > 0) {
    const std::size_t bs = s.size() - boundary(s, i, s.size() - k);
    const std::size_t bg = g.size() - boundary(g, j, g.size() - k);
    const std::size_t next = std::min(bs, bg);
    if (next == k) break;
    k = next;
  }
  return k;
}

// The run of units whose bytes are non-ASCII, from i on: its length.
std::size_t HighRun(std::string_view t, std::size_t i) {
  std::size_t p = i;
  while (p < t.size()) {
    const TUnit u = UnitAt(t, p);
    if (u.Byte < 0x80) break;
    p += u.Len;
  }
  return p - i;
}

// Where a sent and a got text first differ, found at memory speed and backed
// up to a unit's start: a "%" always starts one, so a point one or two bytes
// after a "%" is moved to it.
std::size_t CommonStart(std::string_view s, std::string_view g) {
  std::size_t i = static_cast<std::size_t>(
      std::mismatch(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), g.size())), g.begin()).first -
      s.begin());
  if (i >= 1 && s[i - 1] == '%') {
    i -= 1;
  } else if (i >= 2 && s[i - 2] == '%') {
    i -= 2;
  }
  return i;
}

// The unit of `s` at i against the unit of `g` at j: when they are the same
// or their difference has a name, the piece (if any) is added, i and j move
// past them and the answer is true; false when they cannot be explained unit
// by unit.
bool StepUnit(std::string_view s, std::string_view g, std::size_t& i, std::size_t& j, TCharsets& charsets,
              std::vector<TPiece>& pieces) {
  const TUnit us = UnitAt(s, i);
  const TUnit ug = UnitAt(g, j);
  const auto take = [&](std::size_t sentLen, std::size_t gotLen) {
    i += sentLen;
    j += gotLen;
    return true;
  };
  if (s.substr(i, us.Len) == g.substr(j, ug.Len)) return take(us.Len, ug.Len);
  if (us.Byte == ug.Byte) {
    TDifferenceKind kind = TDifferenceKind::EncodedDifferently;
    if (s[i] == '+' && ug.Len == 3 && ug.Byte == ' ') {
      kind = TDifferenceKind::PlusReencoded;
    } else if (us.Len == 3 && ug.Len == 3) {
      kind = TDifferenceKind::HexCase;
    }
    pieces.push_back({kind, i, us.Len, j, ug.Len});
    return take(us.Len, ug.Len);
  }
  if (us.Len == 3 && us.Byte == '+' && g[j] == '+') {
    pieces.push_back({TDifferenceKind::PlusDecoded, i, 3, j, 1});
    return take(3, 1);
  }
  // CR LF as LF, or LF as CR LF.
  if (us.Byte == '\r' && ug.Byte == '\n' && i + us.Len < s.size() && UnitAt(s, i + us.Len).Byte == '\n') {
    const std::size_t len = us.Len + UnitAt(s, i + us.Len).Len;
    pieces.push_back({TDifferenceKind::LineBreaks, i, len, j, ug.Len});
    return take(len, ug.Len);
  }
  if (us.Byte == '\n' && ug.Byte == '\r' && j + ug.Len < g.size() && UnitAt(g, j + ug.Len).Byte == '\n') {
    const std::size_t len = ug.Len + UnitAt(g, j + ug.Len).Len;
    pieces.push_back({TDifferenceKind::LineBreaks, i, us.Len, j, len});
    return take(us.Len, len);
  }
  if (us.Byte < 0x80 && ug.Byte < 0x80) return false;
  const std::size_t rs = HighRun(s, i);
  const std::size_t rg = HighRun(g, j);
  if (rs == 0 || rg == 0) return false;
  const TCharsets::TSame same = charsets.Compare(Decode(s.substr(i, rs)), Decode(g.substr(j, rg)), true);
  if (same == TCharsets::TSame::No) return false;
  pieces.push_back({TDifferenceKind::CharsetReencoded, i, rs, j, rg, same == TCharsets::TSame::Replaced});
  return take(rs, rg);
}

// Walks a sent and a got text unit by unit and names each differing piece;
// what cannot be explained unit by unit is one value-changed (or, when the
// rest reads as the same characters, charset-reencoded) piece.
void ComparePieces(std::string_view s, std::string_view g, TCharsets& charsets, std::vector<TPiece>& pieces) {
  pieces.clear();
  // Between differing units the texts are skipped at memory speed, not unit
  // by unit: a long value may differ in one place only.
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    const std::size_t same = CommonStart(s.substr(i), g.substr(j));
    i += same;
    j += same;
    if (i == s.size() || j == g.size() || !StepUnit(s, g, i, j, charsets, pieces)) break;
  }
  if (i == s.size() && j == g.size()) return;
  const std::size_t tail = CommonTail(s, i, g, j);
  const std::size_t sl = s.size() - tail - i;
  const std::size_t gl = g.size() - tail - j;
  const TCharsets::TSame same = IsAscii(Decode(s.substr(i, sl)))
                                    ? TCharsets::TSame::No
                                    : charsets.Compare(Decode(s.substr(i, sl)), Decode(g.substr(j, gl)), false);
  if (same != TCharsets::TSame::No) {
    pieces.push_back({TDifferenceKind::CharsetReencoded, i, sl, j, gl, same == TCharsets::TSame::Replaced});
  } else {
    pieces.push_back({TDifferenceKind::ValueChanged, i, sl, j, gl});
  }
}

void AppendQuoted(std::string& out, std::string_view bytes) {
  out += '"';
  if (bytes.size() > kQuoteBytes) {
    out.append(bytes.substr(0, kQuoteBytes));
    out += "...";
  } else {
    out.append(bytes);
  }
  out += '"';
}

std::string Quote(std::string_view bytes) {
  std::string q;
  AppendQuoted(q, bytes);
  return q;
}

std::string Shown(std::string_view name) { return name.empty() ? std::string("(empty name)") : std::string(name); }

// `name: "sent" came back as "got" at byte N (reason)[, K times]`, written
// into one string of the right size: a re-encoded body can have a
// difference in every field.
std::string PieceText(std::string_view name, std::string_view sent, std::string_view got, std::size_t offset,
                      std::string_view reason, std::size_t times = 1) {
  if (name.empty()) name = "(empty name)";
  const auto quoted = [](std::string_view b) { return b.size() > kQuoteBytes ? b.substr(0, kQuoteBytes) : b; };
  const std::string_view sq = quoted(sent);
  const std::string_view gq = quoted(got);
  const auto decimal = [](std::array<char, 24>& digits, std::size_t n) {
    return std::string_view(digits.data(), std::to_chars(digits.begin(), digits.end(), n).ptr);
  };
  std::array<char, 24> offsetDigits{};
  std::array<char, 24> timesDigits{};
  const std::string_view offsetText = decimal(offsetDigits, offset);
  const std::string_view timesText = times > 1 ? decimal(timesDigits, times) : std::string_view();
  const std::string_view pieces[] = {name,
                                     ": \"",
                                     sq,
                                     sq.size() < sent.size() ? "...\" came back as \"" : "\" came back as \"",
                                     gq,
                                     gq.size() < got.size() ? "...\" at byte " : "\" at byte ",
                                     offsetText,
                                     " (",
                                     reason,
                                     ")",
                                     times > 1 ? ", " : "",
                                     timesText,
                                     times > 1 ? " times" : ""};
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string t(size, '\0');
  char* at = t.data();
  for (const std::string_view piece : pieces) at = std::copy(piece.begin(), piece.end(), at);
  return t;
}

std::string_view Reason(const TPiece& p, TCharsets& charsets) {
  switch (p.Kind) {
    case TDifferenceKind::PlusReencoded:
      return "a \"+\" decoded to a blank and re-encoded";
    case TDifferenceKind::PlusDecoded:
      return "a \"%2B\" decoded to \"+\" and sent back as it is, which reads as a blank";
    case TDifferenceKind::HexCase:
      return "the same byte with its hex digits in the other case";
    case TDifferenceKind::EncodedDifferently:
      return "the same byte encoded another way";
    case TDifferenceKind::CharsetReencoded:
      return charsets.Reason(p.ReplacedChars);
    case TDifferenceKind::LineBreaks:
      return "line breaks changed";
    default:
      return "the value changed";
  }
}

class TFinder {
 public:
  TFinder(std::string_view n, std::string_view p)
      : n_(n), p_(p), sent_(SplitFields(n, names_)), got_(SplitFields(p, names_)), charsets_(sent_, got_) {}

  TComparison Run() {
    TComparison result;
    // Room for a difference in every field, which a body re-encoded by a
    // form encoder of the listener's own has: growing by doubling would move
    // every difference made so far each time (bench/README.md, the finder
    // made cheaper). What is not used is given back below, so a big body with
    // few differences holds no more than they need.
    diffs_.reserve(sent_.size() + 2);
    TakeCmd();
    Pair();
    const auto byOffset = [](const TDifference& a, const TDifference& b) { return a.Offset < b.Offset; };
    if (!std::is_sorted(diffs_.begin(), diffs_.end(), byOffset))
      std::stable_sort(diffs_.begin(), diffs_.end(), byOffset);
    if (diffs_.empty()) {
      // Unreachable by construction (equal fields in order with the cmd
      // first or last join to the exact form); kept so that a postback that
      // is not exact always names a difference.
      Add(TDifferenceKind::ValueChanged, "", 0, std::string(n_), std::string(p_), 1,
          "the postback is not the notification's body with \"cmd=_notify-validate\" before or after it");
    }
    if (diffs_.capacity() > 2 * diffs_.size() + 16) diffs_.shrink_to_fit();
    result.Differences = std::move(diffs_);
    return result;
  }

 private:
  void Add(TDifferenceKind kind, std::string_view parameter, std::size_t offset, std::string sent, std::string got,
           std::size_t count, std::string text) {
    diffs_.push_back({kind, std::string(parameter), offset, std::move(sent), std::move(got), count, std::move(text)});
  }

  // Takes the postback's first cmd=_notify-validate out of its fields.
  void TakeCmd() {
    for (std::size_t k = 0; k < got_.size(); ++k) {
      if (got_[k].Raw != kCmdField) continue;
      if (k != 0 && k + 1 != got_.size()) {
        Add(TDifferenceKind::Reordered, "cmd", 0, "", std::string(kCmdField), 1,
            "cmd: \"cmd=_notify-validate\" came back between the parameters (the service takes it first or last)");
      }
      got_.erase(got_.begin() + static_cast<std::ptrdiff_t>(k));
      return;
    }
    Add(TDifferenceKind::CmdMissing, "cmd", 0, "", "", 1,
        "cmd: no \"cmd=_notify-validate\" before or after the notification's body");
  }

  void Pair() {
    std::vector<std::size_t> pairOfGot(got_.size(), SIZE_MAX);
    std::vector<std::size_t> pairOfSent(sent_.size(), SIZE_MAX);
    if (!PairInPlace(pairOfSent, pairOfGot)) PairByKey(pairOfSent, pairOfGot);
    for (std::size_t k = 0; k < sent_.size(); ++k) {
      if (pairOfSent[k] != SIZE_MAX) continue;
      const TField& f = sent_[k];
      Add(TDifferenceKind::Missing, f.Name, f.Offset, std::string(f.Raw), "", 1,
          Shown(f.Name) + ": not posted back (sent at byte " + std::to_string(f.Offset) + " as " + Quote(f.Raw) + ")");
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (sent, got), in the notification's order
    for (std::size_t k = 0; k < sent_.size(); ++k) {
      if (pairOfSent[k] != SIZE_MAX) pairs.emplace_back(k, pairOfSent[k]);
    }
    // Added fields stand where the field before them in the postback ends.
    std::size_t at = 0;
    for (std::size_t g = 0; g < got_.size(); ++g) {
      if (pairOfGot[g] != SIZE_MAX) {
        const TField& s = sent_[pairOfGot[g]];
        at = s.Offset + s.Raw.size();
        continue;
      }
      const TField& f = got_[g];
      Add(TDifferenceKind::Added, f.Name, at, "", std::string(f.Raw), 1,
          Shown(f.Name) + ": posted back but not in the notification (" + Quote(f.Raw) + ")");
    }
    MarkReordered(pairs);
    for (const auto& [k, g] : pairs) CompareField(sent_[k], got_[g]);
  }

  // The common case, at no hashing cost: the same names in the same places,
  // none twice. Pairing by key would pair each field with its place then.
  bool PairInPlace(std::vector<std::size_t>& pairOfSent, std::vector<std::size_t>& pairOfGot) {
    if (sent_.size() != got_.size()) return false;
    for (std::size_t k = 0; k < sent_.size(); ++k) {
      if (sent_[k].Name != got_[k].Name) return false;
    }
    if (!AllNamesDiffer(sent_)) return false;
    for (std::size_t k = 0; k < sent_.size(); ++k) pairOfSent[k] = pairOfGot[k] = k;
    return true;
  }

  // A field posted back unchanged answers the first unanswered one with the
  // same bytes (so that swapped duplicates read as moved, not as changed);
  // the rest pair by name, the k-th left of a name in the postback with the
  // k-th left of it in the notification. Each key heads a chain of the
  // postback's fields with it, in order.
  void PairByKey(std::vector<std::size_t>& pairOfSent, std::vector<std::size_t>& pairOfGot) {
    std::unordered_map<std::string_view, std::size_t> byRaw;
    std::unordered_map<std::string_view, std::size_t> byName;
    byRaw.reserve(got_.size());
    byName.reserve(got_.size());
    std::vector<std::size_t> nextRaw(got_.size(), SIZE_MAX);
    std::vector<std::size_t> nextName(got_.size(), SIZE_MAX);
    for (std::size_t g = got_.size(); g-- > 0;) {
      const auto [r, rawNew] = byRaw.try_emplace(got_[g].Raw, g);
      if (!rawNew) {
        nextRaw[g] = r->second;
        r->second = g;
      }
      const auto [n, nameNew] = byName.try_emplace(got_[g].Name, g);
      if (!nameNew) {
        nextName[g] = n->second;
        n->second = g;
      }
    }
    const auto take = [&](std::size_t k, std::size_t g) {
      pairOfGot[g] = k;
      pairOfSent[k] = g;
    };
    for (std::size_t k = 0; k < sent_.size(); ++k) {
      const auto it = byRaw.find(sent_[k].Raw);
      if (it == byRaw.end() || it->second == SIZE_MAX) continue;
      const std::size_t g = it->second;
      it->second = nextRaw[g];
      take(k, g);
    }
    for (std::size_t k = 0; k < sent_.size(); ++k) {
      if (pairOfSent[k] != SIZE_MAX) continue;
      const auto it = byName.find(sent_[k].Name);
      if (it == byName.end()) continue;
      while (it->second != SIZE_MAX && pairOfGot[it->second] != SIZE_MAX) it->second = nextName[it->second];
      if (it->second == SIZE_MAX) continue;
      const std::size_t g = it->second;
      it->second = nextName[g];
      take(k, g);
    }
  }

  // The fewest fields that moved: those outside a longest run of pairs
  // whose postback positions rise.
  void MarkReordered(const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    // The common case, in one pass: nothing moved.
    const auto rises = [](const auto& a, const auto& b) { return a.second < b.second; };
    if (std::is_sorted(pairs.begin(), pairs.end(), rises)) return;
    std::vector<std::size_t> tailIdx;  // index into pairs of the smallest tail of each length
    std::vector<std::size_t> prev(pairs.size(), SIZE_MAX);
    for (std::size_t x = 0; x < pairs.size(); ++x) {
      const std::size_t v = pairs[x].second;
      const auto pos = std::lower_bound(tailIdx.begin(), tailIdx.end(), v,
                                        [&](std::size_t idx, std::size_t val) { return pairs[idx].second < val; });
      if (pos != tailIdx.begin()) prev[x] = *(pos - 1);
      if (pos == tailIdx.end()) {
        tailIdx.push_back(x);
      } else {
        *pos = x;
      }
    }
    std::vector<bool> inOrder(pairs.size(), false);
    for (std::size_t x = tailIdx.empty() ? SIZE_MAX : tailIdx.back(); x != SIZE_MAX; x = prev[x]) inOrder[x] = true;
    for (std::size_t x = 0; x < pairs.size(); ++x) {
      if (inOrder[x]) continue;
      const TField& s = sent_[pairs[x].first];
      const TField& g = got_[pairs[x].second];
      Add(TDifferenceKind::Reordered, s.Name, s.Offset, std::string(s.Raw), std::string(g.Raw), 1,
          Shown(s.Name) + ": posted back out of order (sent at byte " + std::to_string(s.Offset) + ")");
    }
  }

  void ComparePart(std::string_view name, std::string_view s, std::size_t sBase, std::string_view g) {
    if (s == g) return;
    std::vector<TPiece>& pieces = pieces_;
    ComparePieces(s, g, charsets_, pieces);
    // One difference per kind within a part, at its first piece.
    std::array<std::size_t, 11> first{};
    first.fill(SIZE_MAX);
    std::array<std::size_t, 11> count{};
    for (std::size_t x = 0; x < pieces.size(); ++x) {
      const auto k = static_cast<std::size_t>(pieces[x].Kind);
      if (first[k] == SIZE_MAX) first[k] = x;
      ++count[k];
    }
    for (std::size_t x = 0; x < pieces.size(); ++x) {
      const TPiece& p = pieces[x];
      const auto k = static_cast<std::size_t>(p.Kind);
      if (first[k] != x) continue;
      const std::string_view sent = s.substr(p.SentPos, p.SentLen);
      const std::string_view got = g.substr(p.GotPos, p.GotLen);
      const std::size_t offset = sBase + p.SentPos;
      Add(p.Kind, name, offset, std::string(sent), std::string(got), count[k],
          PieceText(name, sent, got, offset, Reason(p, charsets_), count[k]));
    }
  }

  void CompareField(const TField& s, const TField& g) {
    if (s.Raw == g.Raw) return;
    ComparePart(s.Name, s.RawName(), s.Offset, g.RawName());
    ComparePart(s.Name, s.RawValue(), s.ValueOffset(), g.RawValue());
    if (s.RawName() == g.RawName() && s.RawValue() == g.RawValue()) {
      // Only the "=" differs: "name" against "name=".
      Add(TDifferenceKind::ValueChanged, s.Name, s.Offset, std::string(s.Raw), std::string(g.Raw), 1,
          PieceText(s.Name, s.Raw, g.Raw, s.Offset, "the value changed"));
    }
  }

  std::string_view n_, p_;
  std::deque<std::string> names_;  // before the fields, which view it
  std::vector<TField> sent_, got_;
  TCharsets charsets_;
  std::vector<TDifference> diffs_;
  std::vector<TPiece> pieces_;  // one part's, reused
};

}  // namespace

TComparison FindDifferences(std::string_view notification, std::string_view postback) {
  if (IsExactPostback(notification, postback)) return TComparison{true, {}};
  return TFinder(notification, postback).Run();
}

}  // namespace merrowin::postback
