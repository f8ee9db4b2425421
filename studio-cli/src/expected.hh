// A value or the error that took its place. Failures in tolvane-cli are values,
// never exceptions used for control.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

// The error of a result that is itself a text: a distinct type, so that a
// message can never be taken for the value.
struct ErrorText
{
  std::string message;
};

// What an Expected does with the value it still holds when it ends, before
// the value's destructor runs. JSON values are retired (json.hh): the
// library's destructor would need as much memory again for a large reply.
template<class T>
struct ExpectedDisposal
{
  static void dispose (T&) noexcept {}
};

template<class T, class E>
class Expected
{
  static_assert (!std::is_same_v<T, E>, "value and error types must differ");
public:
  Expected (const T& value) : m_data (std::in_place_index<0>, value) {}
  Expected (T&& value) : m_data (std::in_place_index<0>, std::move (value)) {}
  Expected (const E& error) : m_data (std::in_place_index<1>, error) {}
  Expected (E&& error) : m_data (std::in_place_index<1>, std::move (error)) {}
  Expected (const Expected&) = default;
  Expected (Expected&&) = default;
  Expected& operator= (const Expected&) = default;
  Expected& operator= (Expected&&) = default;
  ~Expected()
  {
    if (m_data.index() == 0)
      ExpectedDisposal<T>::dispose (std::get<0> (m_data));
  }

  bool
  has_value() const
  {
    return m_data.index() == 0;
  }
  explicit
  operator bool() const
  {
    return has_value();
  }
  T&
  value()
  {
    assert (has_value());
    return std::get<0> (m_data);
  }
  const T&
  value() const
  {
    assert (has_value());
    return std::get<0> (m_data);
  }
  T&       operator*()        { return value(); }
  const T& operator*() const  { return value(); }
  T*       operator->()       { return &value(); }
  const T* operator->() const { return &value(); }

  E&
  error()
  {
    assert (!has_value());
    return std::get<1> (m_data);
  }
  const E&
  error() const
  {
    assert (!has_value());
    return std::get<1> (m_data);
  }
private:
  std::variant<T, E> m_data;
};

// Success without a value, or an error.
template<class E>
class Expected<void, E>
{
public:
  Expected() = default;
  Expected (const E& error) : m_error (error) {}
  Expected (E&& error) : m_error (std::move (error)) {}

  bool
  has_value() const
  {
    return !m_error.has_value();
  }
  explicit
  operator bool() const
  {
    return has_value();
  }
  E&
  error()
  {
    assert (m_error);
    return *m_error;
  }
  const E&
  error() const
  {
    assert (m_error);
    return *m_error;
  }
private:
  std::optional<E> m_error;
};
