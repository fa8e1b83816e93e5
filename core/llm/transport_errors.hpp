// Failures of the HTTP transports, and the one rule that keeps a provider's
// own explanation of a refusal (bounded, so an echoed prompt cannot walk
// into the call log). The model failure classes themselves live in
// privacy/model_errors.hpp and are re-exported here.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "privacy/model_errors.hpp"

namespace kavio::llm {

using privacy::DailyAllowanceExceeded;
using privacy::EmptyCompletion;
using privacy::ModelServiceError;
using privacy::ProviderAuthenticationRequired;
using privacy::RequestRefused;
using privacy::RetryableTransportError;

// The longest provider explanation kept in an error text.
inline constexpr std::size_t DETAIL_CHARS = 300;

// The HTTP client's failures (net/http_client.hpp).
using net::HttpError;
using net::HttpTimeout;

// A reply with a non-success status. Carries the reply so that callers can
// read its status and body (the allowance stop does).
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(const std::string& text, int status, std::string body)
      : HttpError(text), status_(status), body_(std::move(body)) {}
  int status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

 private:
  int status_;
  std::string body_;
};

using net::HttpResponse;

// "HTTP 400 Bad Request": one line naming the status.
std::string status_line(int status, std::string_view reason);
// The provider's detail of a failure body ("" when none), at most 300 characters.
std::string failure_detail(std::string_view body);
// Returns for a success status; else throws HttpStatusError whose text is the
// status line, or the status line, " — " and the detail.
void raise_for_status(const HttpResponse& reply);

}  // namespace kavio::llm
