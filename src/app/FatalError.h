// Texts of the two failure boxes of the application shell.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace merrowin::app {

inline constexpr std::string_view kFatalErrorTitle = "Application Error";

// The fatal error box's text: "Exception <kind> in module <module> at
// <8 upper-case hex digits>.", a line break, the message with a full stop
// added when it is not empty and does not already end in one, a final line
// break. Line breaks are CR LF.
std::string FatalErrorText(std::string_view kind, std::string_view module, std::uint32_t address,
                           std::string_view message);

// The same text for a caught exception: its kind is the exception's class
// name, its address FatalErrorAddress(kind).
std::string FatalErrorText(const std::exception& e, std::string_view module);

// The address the fatal error box gives for a kind of failure: 0x00400000
// plus a hash of the kind's name, so that the same failure always reports
// the same number, in every build, which is what a user quoting it needs.
std::uint32_t FatalErrorAddress(std::string_view kind);

// The line console mode adds after the fatal error text when the listener
// was refused a port below 1024 (the bind's "Permission denied."): how to
// run on another port with --port, or to give the program the capability
// that lets it bind such a port. Empty for every other failure or port.
std::string PrivilegedPortAdvice(std::string_view fatalText, std::uint16_t port, std::string_view program,
                                 std::string_view executable);

// Text of the box for a failure on the user-interface thread while the loop
// runs: the message, with a full stop added when it is not empty and its
// last character's code is greater than that of ".".
std::string UiFailureText(std::string_view message);

}  // namespace merrowin::app
