// Domain failures of the core. Every failure the owner may see derives from
// DomainError: a short snake_case code, a retry flag and a fixed owner-safe
// message. The what() text is for diagnostics and never carries message text,
// prompts or secrets.
#pragma once

#include <stdexcept>
#include <string>

namespace kavio::util {

class DomainError : public std::runtime_error {
 public:
  DomainError(std::string code, std::string user_message, bool retryable = false)
      : std::runtime_error(user_message),
        code_(std::move(code)),
        user_message_(std::move(user_message)),
        retryable_(retryable) {}
  DomainError(std::string code, std::string user_message, bool retryable, const std::string& detail)
      : std::runtime_error(detail),
        code_(std::move(code)),
        user_message_(std::move(user_message)),
        retryable_(retryable) {}

  const std::string& code() const noexcept { return code_; }
  const std::string& user_message() const noexcept { return user_message_; }
  bool retryable() const noexcept { return retryable_; }

 private:
  std::string code_;
  std::string user_message_;
  bool retryable_;
};

// A value of the wrong kind was handed to an operation (a naive time, say).
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value of the right kind but outside what the operation accepts.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace kavio::util
