#pragma once

#include <string>
#include <utility>
#include <variant>

namespace mirval {

struct Unit {};

template <class E>
struct Failure {
  E error;
};

// `return fail("text");` converts into any Result<T> whose error is a text.
inline Failure<std::string> fail(std::string text) { return {std::move(text)}; }

// The outcome of an operation that can fail in an expected way: a T, or an error E (by default a
// finished, user-facing sentence). Exceptions stay for programming errors.
template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <class F>
  Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }
  // The error, to pass on as the failure of another Result: `if (!r) return r.failure();`.
  Failure<E> failure() const& { return {error()}; }
  Failure<E> failure() && { return {std::get<1>(std::move(v_))}; }

 private:
  std::variant<T, E> v_;
};

using Status = Result<Unit>;
inline Status success() { return Unit{}; }

}  // namespace mirval
