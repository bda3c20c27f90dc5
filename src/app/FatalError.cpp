#include "app/FatalError.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <typeinfo>

namespace merrowin::app {

std::string FatalErrorText(std::string_view kind, std::string_view module, std::uint32_t address,
                           std::string_view message) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", address);
  std::string text = "Exception ";
  text.append(kind).append(" in module ").append(module).append(" at ").append(hex).append(".\r\n");
  text.append(message);
  if (!message.empty() && message.back() != '.') text.push_back('.');
  text.append("\r\n");
  return text;
}

std::string ExceptionKindName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::string FatalErrorText(const std::exception& e, std::string_view module) {
  // The failure's kind stands for its location: the same failure always
  // reports the same number, which is what a user quoting it needs.
  const std::string kind = ExceptionKindName(e);
  const auto address =
      static_cast<std::uint32_t>(0x00400000u + (std::hash<std::string>{}(kind) & 0x000FFFF0u));
  return FatalErrorText(kind, module, address, e.what());
}

std::string UiFailureText(std::string_view message) {
  std::string text(message);
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.'))
    text.push_back('.');
  return text;
}

}  // namespace merrowin::app
