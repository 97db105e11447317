/*
 * Lets a function end with a plain value, Err(text) or, for Status, `{}`, because the constructors
 * convert implicitly. The caller tests ok() first and then reads the matching side. An error moves
 * up into a Result of another type through take_error(), which needs an rvalue.
 */
#pragma once
// Errors are values: every fallible operation answers a Result holding either its value or the
// error text that reaches the caller (and often the page) unchanged.

#include <string>
#include <utility>
#include <variant>

namespace kiv {

struct Error {
  std::string text;
};

inline Error Err(std::string text) { return Error{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const { return m_v.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Throws std::bad_variant_access when an error is held, as error() does when a value is.
  T& value() & { return std::get<0>(m_v); }
  const T& value() const& { return std::get<0>(m_v); }
  T&& value() && { return std::get<0>(std::move(m_v)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(m_v).text; }
  Error take_error() && { return std::get<1>(std::move(m_v)); }

  // Copies the held value even from a temporary, so T must be copyable.
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error)), m_ok(false) {}  // NOLINT(implicit)

  bool ok() const { return m_ok; }
  explicit operator bool() const { return m_ok; }
  // Empty text on success, where the general Result throws instead.
  const std::string& error() const { return m_error.text; }
  Error take_error() && { return std::move(m_error); }

 private:
  Error m_error;
  bool m_ok = true;
};

using Status = Result<void>;

}  // namespace kiv
