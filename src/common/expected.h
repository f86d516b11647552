#pragma once
// qv::expected is std::expected where the standard library has it. Clang 14 on libstdc++ 12 (the fuzz
// build) lacks it, so a minimal stand-in with the same spelling covers the members this program uses.
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace qv {
using std::expected;
using std::unexpected;
}  // namespace qv
#else
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

// Marks a value as an error, which keeps the two apart even where T and E are the same type, as in
// expected<std::string, std::string>.
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  // Shut to unexpected itself, so that copying or moving one does not land in this forwarding
  // constructor.
  template <class U, class = std::enable_if_t<std::is_constructible_v<E, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, unexpected>>>
  explicit unexpected(U&& u) : e_(std::forward<U>(u)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;
// A string literal is held as a pointer here and becomes the real error type, such as std::string,
// in expected's constructor from unexpected<G>.
unexpected(const char*) -> unexpected<const char*>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  // Picks the alternative by index, since a choice by type would be ambiguous when T and E are the
  // same.
  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, expected>>>
  expected(U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}
  // Implicit, so that "return unexpected(...)" works in a function whose E is merely constructible
  // from G.
  template <class G>
  expected(unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error()))) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  // Test before use: with an error held, std::get throws std::bad_variant_access here, while
  // std::expected leaves this case undefined.
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& u) const& { return has_value() ? std::get<0>(v_) : T(std::forward<U>(u)); }

 private:
  // Throws std::logic_error where std::expected throws std::bad_expected_access, so code meant for
  // both builds cannot rely on catching either type.
  void check() const {
    if (!has_value()) throw std::logic_error("expected has no value");
  }
  std::variant<T, E> v_;
};

// With no value to store, an optional error is the whole state, and an empty one means success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  // This is what "return {};" builds: no error, hence success.
  expected() = default;
  template <class G>
  expected(unexpected<G> u) : e_(E(std::move(u.error()))) {}
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (e_) throw std::logic_error("expected has no value");
  }
  void operator*() const {}
  // Valid only after has_value() was false; dereferencing the empty optional is undefined.
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace qv
#endif
