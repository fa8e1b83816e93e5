// The failures a model call can end with. Each model service failure is
// built from the provider's name alone; its code, retry flag and owner-safe
// message are fixed by the class, and its what() text is that message, so
// nothing a provider said can reach a log or the owner through it.
//
// RetryableTransportError is a mix-in rather than a second runtime_error
// base: a retryable model service failure then holds exactly one
// std::exception and is still caught by `catch (const std::exception&)`.
// Callers that retry catch `const RetryableTransportError&`; a transport that
// has no model service failure to report throws TransportRetry.
#pragma once

#include <stdexcept>
#include <string>

#include "util/errors.hpp"

namespace kavio::privacy {

// A transport classified a bounded failure as safe to retry later.
class RetryableTransportError {
 public:
  virtual ~RetryableTransportError() = default;
};

// The plain retryable transport failure (no model service metadata).
class TransportRetry : public std::runtime_error, public RetryableTransportError {
 public:
  using std::runtime_error::runtime_error;
};

class ModelServiceError : public util::DomainError {
 public:
  explicit ModelServiceError(std::string provider)
      : ModelServiceError(std::move(provider), "model_service_failed",
                          "The model service could not complete this request. Try again or check its setup.",
                          false) {}
  const std::string& provider() const noexcept { return provider_; }

 protected:
  ModelServiceError(std::string provider, const char* code, const char* message, bool retryable)
      : util::DomainError(code, message, retryable), provider_(std::move(provider)) {}

 private:
  std::string provider_;
};

// A model service failure that is also safe to retry.
class RetryableModelServiceError : public ModelServiceError, public RetryableTransportError {
 protected:
  RetryableModelServiceError(std::string provider, const char* code, const char* message)
      : ModelServiceError(std::move(provider), code, message, true) {}
};

#define KAVIO_MODEL_ERROR(Name, Base, code, message)                                  \
  class Name : public Base {                                                          \
   public:                                                                            \
    explicit Name(std::string provider) : Base(std::move(provider), code, message) {} \
                                                                                      \
   protected:                                                                         \
    Name(std::string provider, const char* c, const char* m) : Base(std::move(provider), c, m) {} \
  }

// ModelServiceError's protected constructor takes a retry flag; this adapter
// fixes it to false for the non-retryable family.
class FinalModelServiceError : public ModelServiceError {
 protected:
  FinalModelServiceError(std::string provider, const char* code, const char* message)
      : ModelServiceError(std::move(provider), code, message, false) {}
};

KAVIO_MODEL_ERROR(ProviderCapacityExceeded, RetryableModelServiceError, "model_capacity_exceeded",
                  "Claude Code usage allowance reached. Try again after the provider resets it.");
KAVIO_MODEL_ERROR(ProviderOverloaded, RetryableModelServiceError, "model_overloaded",
                  "Claude is temporarily overloaded. Please try again shortly.");
KAVIO_MODEL_ERROR(ProviderRateLimited, RetryableModelServiceError, "model_rate_limited",
                  "Claude is temporarily rate limited. Please wait before trying again.");
KAVIO_MODEL_ERROR(ProviderTimeout, RetryableModelServiceError, "model_timeout",
                  "Claude CLI did not respond in time. Please try again.");
KAVIO_MODEL_ERROR(ProviderAuthenticationRequired, FinalModelServiceError, "model_authentication_required",
                  "Claude Code sign-in is required or expired. Run claude auth login in Terminal.");
KAVIO_MODEL_ERROR(ProviderInstallationRequired, FinalModelServiceError, "model_installation_required",
                  "Claude CLI is not installed or could not start. Install it and sign in using its own setup.");
KAVIO_MODEL_ERROR(ProviderUpdateRequired, FinalModelServiceError, "model_update_required",
                  "Claude Code needs an update for this request. Run claude update in Terminal.");
KAVIO_MODEL_ERROR(ProviderResponseError, FinalModelServiceError, "model_response_invalid",
                  "Claude CLI returned no usable answer or an unreadable response. Please try again.");
KAVIO_MODEL_ERROR(ProviderModelMismatch, ProviderResponseError, "model_mismatch",
                  "Claude CLI returned a different model than requested. Check the selected model.");

#undef KAVIO_MODEL_ERROR

inline constexpr const char* MODEL_NOT_SET_UP_MESSAGE =
    "No model is set up yet, so Kavio cannot write a reply. Choose one in Settings \u2192 Model.";

// No model seat can be reached: the managed service has no host set and the
// owner chose no other model. Nothing was sent or looked up.
class ModelNotSetUp : public FinalModelServiceError {
 public:
  ModelNotSetUp() : FinalModelServiceError("", "model_not_set_up", MODEL_NOT_SET_UP_MESSAGE) {}
};

// The provider refused the request itself (HTTP 4xx other than 429): the same
// request will be refused again.
class RequestRefused : public std::runtime_error {
 public:
  RequestRefused(const std::string& message, int status) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// A well-formed reply that carried no text.
class EmptyCompletion : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* DAILY_ALLOWANCE_MESSAGE =
    "Kavio\u2019s daily model allowance is used up. Background checks and chat share it. It resets at 00:00 UTC.";

// The managed service's daily allowance is used up.
class DailyAllowanceExceeded : public std::runtime_error {
 public:
  DailyAllowanceExceeded() : std::runtime_error(DAILY_ALLOWANCE_MESSAGE) {}
};

}  // namespace kavio::privacy
