// Records read back as a script would: each line of a JSON Lines text
// parsed on its own by a real JSON parser. Header only (nlohmann-json).
#pragma once

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace merrowin::testsupport {

struct TJsonLines {
  std::vector<nlohmann::ordered_json> Records;  // keys in the order written
  std::vector<std::string> Bad;                 // lines that are no JSON object, and a last line with no line feed
};

inline TJsonLines ParseJsonLines(const std::string& text) {
  TJsonLines out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    const std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    at = lf == std::string::npos ? text.size() : lf + 1;
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (lf == std::string::npos || !j.is_object())
      out.Bad.push_back(line);
    else
      out.Records.push_back(std::move(j));
  }
  return out;
}

// How many lines a text ends: its line feeds.
inline std::size_t CountLines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace merrowin::testsupport
