// "Copy as curl": a bash command that sends a recorded notification's exact
// bytes again. Pure.
//
// The body goes through bash's builtin printf as its format: printable ASCII
// stands as itself, "%" as "%%", and every other byte (NUL included, which no
// bash string can hold) as a three-digit octal escape "\NNN", which printf
// turns back into that byte; curl reads it from standard input with
// --data-binary @-, which sends it unchanged. Everything else is in single
// quotes. Curl's own Accept and User-Agent headers go along; its
// "Expect: 100-continue" for large bodies is turned off.
#pragma once

#include <string>
#include <string_view>

namespace merrowin::notifications {

struct TCurlRequest {
  std::string Method = "POST";
  std::string Url;
  std::string ContentType;  // empty: none is sent
  std::string Body;         // bytes
};

// `text` in single quotes for bash: every "'" as '\''.
std::string ShellQuote(std::string_view text);

// The body as a printf format that prints exactly its bytes.
std::string PrintfFormat(std::string_view body);

// printf '<format>' | curl -sS -X <method> -H 'Content-Type: ...' -H 'Expect:' --data-binary @- '<url>'
std::string CurlCommand(const TCurlRequest& request);

}  // namespace merrowin::notifications
