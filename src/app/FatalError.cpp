/*
 * Builds failure texts as strings and shows none of them. For a caught exception, the class name
 * is demangled, stripped of namespaces and hashed into an address, then formatted with the
 * message. The port advice works backwards from such a finished text, matching its ending, so the
 * formatter's line breaks and full stop must stay in step with it.
 */
#include "app/FatalError.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace merrowin::app {
namespace {

// Name of an exception's dynamic class, without namespaces ("EIdException").
std::string ExceptionKindName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace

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

std::uint32_t FatalErrorAddress(std::string_view kind) {
  // 32-bit FNV-1a of the name: fixed by its definition, unlike std::hash,
  // which may change with the library.
  std::uint32_t hash = 2166136261u;
  for (const char c : kind) {
    // Where char is signed, a byte above 0x7F would otherwise sign-extend and alter the hash's
    // upper bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  // The mask keeps 16 bits: hash 0x12345678 gives 0x00445670, and results stay within 0x00400000
  // to 0x004FFFF0.
  return 0x00400000u + (hash & 0x000FFFF0u);
}

std::string FatalErrorText(const std::exception& e, std::string_view module) {
  const std::string kind = ExceptionKindName(e);
  return FatalErrorText(kind, module, FatalErrorAddress(kind), e.what());
}

std::string PrivilegedPortAdvice(std::string_view fatalText, std::uint16_t port, std::string_view program,
                                 std::string_view executable) {
  // The listener's text for a bind refused with EACCES (listener::BindErrorText),
  // as the last line of the fatal error text.
  constexpr std::string_view kRefused = "\r\nCould not bind socket. Permission denied.\r\n";
  if (port == 0 || port >= 1024 || !fatalText.ends_with(kRefused)) return {};
  std::string line(program);
  line.append(": port ").append(std::to_string(port));
  line.append(" is below 1024, which only root or a program with the capability cap_net_bind_service may bind: ");
  line.append(
      "give --port with a port from 1024 up (--port 8082), or grant it (sudo setcap "
      "cap_net_bind_service=+ep ");
  line.append(executable).append(")\n");
  return line;
}

std::string UiFailureText(std::string_view message) {
  std::string text(message);
  // "Failed" gains a full stop and "Failed!" does not, but "Failed?" becomes "Failed?." since "?"
  // sorts after ".". Compared unsigned, a UTF-8 byte above 0x7F counts as greater too.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) text.push_back('.');
  return text;
}

}  // namespace merrowin::app
