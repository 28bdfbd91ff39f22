/*
 * Supplies std::expected and its helpers on top of std::variant for clang before version 16. Index
 * 0 of the variant holds the value and index 1 the error, so has_value is a test of the index, and
 * the two sides stay apart even when T and E are the same type. Errors enter through unexpected or
 * the unexpect tag. On the wrong side, value() throws bad_expected_access, whereas error() goes
 * through std::get and throws bad_variant_access.
 */
#pragma once

// Forced in front of every source of clang builds (the fuzz targets). libstdc++ 12 offers
// std::expected only to compilers that announce C++20 concepts in full, and its expected
// relies on constrained destructors that clang 14 cannot compile; announcing the level by
// hand breaks std::variant the same way. So clang builds get this small stand-in with the
// members the code base uses. g++ builds never see it.
#if defined(__clang__) && __clang_major__ < 16 && !defined(VELMORA_EXPECTED_SHIM)
#define VELMORA_EXPECTED_SHIM 1
#include <exception>
#include <expected>  // takes the include guard; defines nothing at this concepts level
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Marks a value as an error, so that a returned one converts to the failure side of the function's
// expected.
template <class E>
class unexpected {
 public:
  constexpr explicit unexpected(E e) : e_(std::move(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }
  friend constexpr bool operator==(const unexpected& a, const unexpected& b) {
    return a.e_ == b.e_;
  }

 private:
  E e_;
};
// Deduces the type from the argument: a string literal gives unexpected<const char*>, which still
// converts to an expected whose E is std::string.
template <class E>
unexpected(E) -> unexpected<E>;

// A tag that selects the constructor building the error in place. The explicit default constructor
// keeps a bare {} from converting to it.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Holds its own copy of the error, so a handler can read it after the expected is gone.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad expected access"; }
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  // The default is success with a value-initialized T, not an error.
  constexpr expected() : v_(in_place_index<0>) {}
  // The exclusions keep this template away from copies, moves and the tag constructors. Without
  // the first, a non-const expected passed as an lvalue would match U&& better than the copy
  // constructor.
  template <class U = T, class = enable_if_t<!is_same_v<remove_cvref_t<U>, expected> &&
                                             !is_same_v<remove_cvref_t<U>, in_place_t> &&
                                             !is_same_v<remove_cvref_t<U>, unexpect_t> &&
                                             is_constructible_v<T, U>>>
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  // Implicit, so that a function can return std::unexpected directly; G may be any type that E can
  // be constructed from.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
  template <class... A>
  constexpr explicit expected(in_place_t, A&&... a)
      : v_(in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a)
      : v_(in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  // Moving the value out leaves the index at 0, so has_value() stays true afterwards.
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & {
    check();
    return std::get<0>(v_);
  }
  constexpr const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  constexpr T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  // Works from either side: a held error is destroyed and the index becomes 0.
  template <class... A>
  constexpr T& emplace(A&&... a) {
    return v_.template emplace<0>(std::forward<A>(a)...);
  }

  // The variant compares the index before the contents, so a success and a failure differ even
  // with equal contents.
  friend constexpr bool operator==(const expected& a, const expected& b) { return a.v_ == b.v_; }
  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& u) {
    return !a.has_value() && a.error() == u.error();
  }

 private:
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access<E>(std::get<1>(v_));
  }
  variant<T, E> v_;
};

// For operations that yield no value but can fail; it follows the primary template, with monostate
// in the place of T.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(in_place_index<1>, std::move(u).error()) {}
  constexpr explicit expected(in_place_t) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a)
      : e_(in_place_index<1>, std::forward<A>(a)...) {}
  constexpr bool has_value() const noexcept { return e_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // There is nothing to return and no check is made: unlike value(), this does not throw on a
  // failure.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(std::get<1>(e_));
  }
  constexpr E& error() & { return std::get<1>(e_); }
  constexpr const E& error() const& { return std::get<1>(e_); }
  constexpr E&& error() && { return std::get<1>(std::move(e_)); }
  constexpr void emplace() { e_.template emplace<0>(); }
  friend constexpr bool operator==(const expected& a, const expected& b) { return a.e_ == b.e_; }

 private:
  // monostate comes first so that the defaulted constructor means success, whether or not E has a
  // default constructor.
  variant<monostate, E> e_;
};

}  // namespace std
#endif
