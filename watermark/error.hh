// The result of a fallible operation: success, or a failure with the text
// that the caller puts into its own message.
#pragma once

#include <string>

class Error
{
public:
  enum class Code { NONE = 0, STR = 1 };

  Error (Code code) :
    m_code (code),
    m_message (code == Code::NONE ? "OK" : "Unknown error")
  {
  }
  Error (const std::string& message) :
    m_code (Code::STR),
    m_message (message)
  {
  }
  Error (Error&& other) = default;
  Error& operator= (Error&& other) = default;

  Code
  code() const
  {
    return m_code;
  }
  const char *
  message() const
  {
    return m_message.c_str();
  }
  explicit
  operator bool() const
  {
    return m_code != Code::NONE;
  }
private:
  Code        m_code;
  std::string m_message;
};
