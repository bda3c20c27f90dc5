/*
 * Builds the English sentences attached to one notification. The entry point takes the gathered
 * facts and lets each helper append to one shared vector, so the order of the calls is the order
 * of the sentences. A helper with nothing to report appends nothing, and an empty result means no
 * finding. The facts' Form pointer is dereferenced without a check, so it must point to the
 * decoded form of the same body.
 */
#include "records/Hints.h"

#include "common/Defaults.h"
#include "common/Text.h"
#include "common/Utf8.h"
#include "net/Url.h"

namespace merrowin::records {
namespace {

// A missing answer counts as not invalid. The comparison after trimming is case-sensitive, so
// "invalid" does not match.
bool IsInvalid(std::optional<std::string_view> answer) {
  return answer && common::TrimBlanksAndControls(*answer) == "INVALID";
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The last item gets " and ", the earlier ones a comma: a, b, c gives "a, b and c", and a
    // single item stands alone.
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// Where the service writes a date or an e-mail address: a blank in a date is
// "+", a plus in an address "%2B", and both break when re-encoded.
bool DateOrEmailField(std::string_view name) {
  // "payment_date" matches by its "date" in whatever case, while "business" must be the whole name
  // in lower case, so "business_name" does not match.
  return common::ContainsNoCase(name, "date") || common::StartsWithNoCase(name, "time_") ||
         common::ContainsNoCase(name, "email") || name == "business";
}

void ServiceHint(const THintFacts& f, std::vector<std::string>& hints) {
  const std::string host = UrlHost(f.Endpoint);
  // With an unknown or refused URL there is no host to compare, so neither sentence can be
  // justified.
  if (host.empty()) return;
  // Worked out on the first call and kept; the language makes this initialisation thread-safe.
  static const std::string sandbox = UrlHost(common::kDefaultEndpoint);
  const bool atSandbox = common::EqualsNoCase(host, sandbox);
  const std::string* test = FirstValue(f.Form->Params, "test_ipn");
  // Only the exact value "1" counts; a missing field or another value is taken as not from the
  // sandbox.
  const bool fromSandbox = test != nullptr && *test == "1";
  const std::string hostText = common::Latin1ToUtf8(host);
  if (fromSandbox && !atSandbox) {
    hints.push_back("The notification carries test_ipn=1, so it comes from the sandbox, but it was validated at " +
                    hostText + ", not at the sandbox (" + sandbox + ").");
  } else if (!fromSandbox && atSandbox && !f.Form->Params.empty()) {
    // Needs at least one parameter: in a body without any, a missing test_ipn tells nothing about
    // its origin.
    hints.push_back(
        "The notification does not carry test_ipn=1, so it is not the sandbox's, but it was validated at "
        "the sandbox (" +
        hostText + ").");
  }
}

void EncodingHint(std::string_view body, bool malformedEscape, std::vector<std::string>& hints) {
  bool blank = false, lineBreak = false, control = false, high = false;
  for (char ch : body) {
    // Where char is signed, a byte such as 0xE9 would be negative and land among the control bytes
    // below 0x20; the cast keeps it above 0x7F.
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ')
      blank = true;
    else if (c == '\r' || c == '\n')
      lineBreak = true;
    else if (c < 0x20 || c == 0x7F)
      control = true;
    else if (c > 0x7F)
      high = true;
  }
  std::vector<std::string> found;
  if (blank) found.emplace_back("raw blanks");
  if (lineBreak) found.emplace_back("a raw CR or LF");
  if (control) found.emplace_back("raw control bytes");
  if (high) found.emplace_back("raw bytes above 0x7F");
  // The scan above does not look at "%"; this finding comes from the decoder.
  if (malformedEscape) found.emplace_back("a \"%\" without two hex digits after it");
  if (found.empty()) return;
  // A body "a=b c" with a line feed at its end is reported as holding "raw blanks and a raw CR or
  // LF".
  hints.push_back("The body is not form-encoded as the service sends it: it holds " + JoinList(found) + ".");
}

void PlusHint(const TDecodedForm& form, std::vector<std::string>& hints) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < form.Params.size(); ++i) {
    const std::string& name = form.Params[i].first;
    // The text before decoding, paired with Params by index: once decoded, a "+" can no longer be
    // told from a blank.
    const std::string_view raw = form.RawValues[i];
    if (!DateOrEmailField(name)) continue;
    // The hex digit may be written in either case, so "%2b" counts too.
    if (raw.find('+') == std::string_view::npos && !common::ContainsNoCase(raw, "%2B")) continue;
    bool seen = false;
    // A field that occurs several times is named once, in the place of its first occurrence.
    for (const std::string& n : names) seen = seen || n == name;
    if (!seen) names.push_back(name);
  }
  if (names.empty()) return;
  hints.push_back((names.size() == 1 ? "The field " : "The fields ") + JoinList(names) +
                  (names.size() == 1 ? " holds" : " hold") +
                  " \"+\" or \"%2B\": a \"+\" read as a blank or a \"%2B\" decoded to \"+\" on the way back is the "
                  "classic cause of INVALID.");
}

void CharsetHints(const TDecodedForm& form, std::vector<std::string>& hints) {
  if (form.Params.empty()) return;
  const std::string used = common::Latin1ToUtf8(form.CharsetUsed);
  // Independent of the charset sentences below, so a notification can get both. "The declared
  // charset" is said only when CharsetKnown is set; otherwise the name given is that of the
  // charset used instead.
  if (form.Replaced > 0) {
    hints.push_back("The parameters' bytes do not fit " +
                    std::string(form.CharsetKnown ? "the declared charset " : "") + used + ": " +
                    std::to_string(form.Replaced) + (form.Replaced == 1 ? " sequence shows" : " sequences show") +
                    " as U+FFFD.");
  }
  // A charset that is declared and known adds no sentence here.
  if (!form.DeclaredCharset) {
    hints.push_back("The notification declares no charset: it was decoded as " + used + ", the service's default.");
  } else if (!form.CharsetKnown) {
    hints.push_back("The notification declares the charset \"" + common::Latin1ToUtf8(*form.DeclaredCharset) +
                    "\", which is not known here: it was decoded as " + used + ", the service's default.");
  }
}

}  // namespace

std::string UrlHost(std::string_view url) {
  // A refused URL and an empty host both end as an empty string, which ServiceHint takes as
  // "cannot compare".
  auto parts = net::SplitUrl(url);
  return parts ? std::move(parts->Host) : std::string();
}

bool IsStatus500(std::string_view error) {
  // The client's text for a reply it does not take is the reply's status
  // line: "HTTP/", a version of digits and a dot, one blank, the code, and
  // its reason (or nothing) after a blank.
  constexpr std::string_view kPrefix = "Error encountered during POST: HTTP/";
  // The text must start with kValidationErrorPrefix from Record.h followed by "HTTP/"; changing
  // the wording in one place only would stop the 500 from being recognised.
  if (!error.starts_with(kPrefix)) return false;
  error.remove_prefix(kPrefix.size());
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  while (i < error.size() && (digit(error[i]) || error[i] == '.')) ++i;
  // At least one version character and then a blank are required; the size test comes before the
  // index so that a text ending after the version is not read past its end. For "1.0 500 Internal
  // Server Error" i is 3, and dropping 4 characters leaves "500 Internal Server Error".
  if (i == 0 || i >= error.size() || error[i] != ' ') return false;
  error.remove_prefix(i + 1);
  // The code must end there or be followed by a blank, so "5000" is refused. The size test also
  // keeps error[3] in range.
  return error.starts_with("500") && (error.size() == 3 || error[3] == ' ');
}

std::vector<std::string> Hints(const THintFacts& f) {
  std::vector<std::string> hints;
  if (f.Error && IsStatus500(*f.Error)) {
    hints.emplace_back(
        "The validation request came back with status 500: the service's verification server fails at times, and "
        "this says nothing about the notification; validate it again later.");
  }
  const bool invalid = IsInvalid(f.Answer);
  if (invalid) {
    hints.emplace_back(
        "The endpoint answered INVALID: almost always the text sent back is not the one the service sent (a \"+\" "
        "decoded to a blank, CR LF rewritten, letters re-encoded, a value encoded twice), or it went to the wrong "
        "service (sandbox or live).");
  }
  ServiceHint(f, hints);
  EncodingHint(f.Body, f.Form->MalformedEscape, hints);
  // Only after INVALID: a "+" in a date is how the service normally writes it, so without this
  // condition ordinary notifications would get the sentence too.
  if (invalid) PlusHint(*f.Form, hints);
  CharsetHints(*f.Form, hints);
  if (f.ResendOf) {
    hints.push_back("A resend of the notification received at " + *f.ResendOf +
                    ": the service resends until it gets its 200.");
  }
  return hints;
}

}  // namespace merrowin::records
