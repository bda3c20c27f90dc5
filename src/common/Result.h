// A value or the reason there is none: the return type of every Qt-free
// function that can fail for a reason its caller shows to a user (a URL
// that does not parse, a record line that does not read, a file that does
// not open). Layers that throw the user's text by design (the validation
// client) keep throwing; everything else returns one of these.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace merrowin::common {

// The failure half, so that `return common::Fail("why")` converts to any
// TResult<T>.
struct TFailure {
  std::string Message;
};

inline TFailure Fail(std::string message) { return TFailure{std::move(message)}; }

template <typename T>
class TResult {
 public:
  TResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  TResult(TFailure failure)                                               // NOLINT(google-explicit-constructor)
      : state_(std::in_place_index<1>, std::move(failure.Message)) {}

  bool Ok() const { return state_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  // Only when Ok().
  T& Value() & { return std::get<0>(state_); }
  const T& Value() const& { return std::get<0>(state_); }
  T&& Value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }

  // Only when !Ok(): the reason, in words a user reads.
  const std::string& Error() const { return std::get<1>(state_); }

 private:
  std::variant<T, std::string> state_;
};

// For operations that give nothing back but may fail.
struct TDone {};
using TStatus = TResult<TDone>;
inline TStatus Done() { return TDone{}; }

}  // namespace merrowin::common
