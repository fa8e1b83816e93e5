/*
 * Checks what a caller can see of the model failures: code, retry flag, owner message and the
 * bases they can be caught by. A table of throwing closures drives the first test, which catches
 * through ModelServiceError and reads everything from there. The later tests catch through other
 * bases and cover failures outside that family. Message texts are spelled out again here, so
 * rewording one in the header means changing it here too.
 */
#include "privacy/model_errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kavio::privacy {
namespace {

// The row holds a closure, not an exception object: throwing through a stored base reference would
// copy only the base part, and the dynamic_cast in the test would lose the mix-in.
struct Row {
  std::function<void()> raise;
  const char* code;
  bool retryable;
  const char* message;
};

TEST(ModelErrors, EveryClassCarriesItsFixedMetadata) {
  const std::string p = "claude_cli";
  const Row rows[] = {
      {[&] { throw ModelServiceError(p); }, "model_service_failed", false,
       "The model service could not complete this request. Try again or check its setup."},
      {[&] { throw ProviderCapacityExceeded(p); }, "model_capacity_exceeded", true,
       "Claude Code usage allowance reached. Try again after the provider resets it."},
      {[&] { throw ProviderOverloaded(p); }, "model_overloaded", true,
       "Claude is temporarily overloaded. Please try again shortly."},
      {[&] { throw ProviderRateLimited(p); }, "model_rate_limited", true,
       "Claude is temporarily rate limited. Please wait before trying again."},
      {[&] { throw ProviderAuthenticationRequired(p); }, "model_authentication_required", false,
       "Claude Code sign-in is required or expired. Run claude auth login in Terminal."},
      {[&] { throw ProviderInstallationRequired(p); }, "model_installation_required", false,
       "Claude CLI is not installed or could not start. Install it and sign in using its own setup."},
      {[&] { throw ProviderUpdateRequired(p); }, "model_update_required", false,
       "Claude Code needs an update for this request. Run claude update in Terminal."},
      {[&] { throw ProviderTimeout(p); }, "model_timeout", true, "Claude CLI did not respond in time. Please try again."},
      {[&] { throw ProviderResponseError(p); }, "model_response_invalid", false,
       "Claude CLI returned no usable answer or an unreadable response. Please try again."},
      {[&] { throw ProviderModelMismatch(p); }, "model_mismatch", false,
       "Claude CLI returned a different model than requested. Check the selected model."},
  };
  for (const auto& row : rows) {
    try {
      row.raise();
      ADD_FAILURE() << "no throw";
    } catch (const ModelServiceError& e) {
      EXPECT_EQ(e.provider(), "claude_cli");
      EXPECT_EQ(e.code(), row.code);
      EXPECT_EQ(e.retryable(), row.retryable) << row.code;
      EXPECT_EQ(e.user_message(), row.message);
      // what() is a C string, so EXPECT_STREQ compares the characters; EXPECT_EQ would compare two
      // addresses.
      EXPECT_STREQ(e.what(), row.message);
      // Retryable exactly when it is also a retryable transport failure.
      EXPECT_EQ(dynamic_cast<const RetryableTransportError*>(&e) != nullptr, row.retryable) << row.code;
    }
  }
}

TEST(ModelErrors, HierarchyAndGenericCatch) {
  try {
    // The mismatch hands its own code and message up through ProviderResponseError's protected
    // constructor, so handlers for either type catch it, and the retry flag stays false.
    throw ProviderModelMismatch("claude_cli");
  } catch (const ProviderResponseError& e) {
    EXPECT_FALSE(e.retryable());
  }
  // A retryable model failure is still one std::exception, catchable generically.
  bool caught = false;
  try {
    // If RetryableTransportError also derived from std::exception, the conversion to that base
    // would be ambiguous and the handler below would not match.
    throw ProviderTimeout("claude_cli");
  } catch (const std::exception& e) {
    caught = true;
    EXPECT_STREQ(e.what(), "Claude CLI did not respond in time. Please try again.");
  }
  EXPECT_TRUE(caught);
  try {
    throw ProviderTimeout("claude_cli");
  } catch (const RetryableTransportError&) {
    caught = true;
  }
  try {
    throw TransportRetry("connection reset");
  } catch (const RetryableTransportError& e) {
    // The mix-in has no what(), so a handler reaches the message by casting sideways to
    // runtime_error. The mix-in's virtual destructor makes that cast possible.
    EXPECT_NE(dynamic_cast<const std::runtime_error*>(&e), nullptr);
  }
  util::DomainError* base = nullptr;
  ProviderOverloaded o("x");
  base = &o;
  EXPECT_EQ(base->code(), "model_overloaded");
}

// These types derive straight from std::runtime_error, so a handler for ModelServiceError or
// RetryableTransportError does not catch them.
TEST(ModelErrors, OtherFailures) {
  RequestRefused r("bad request", 400);
  EXPECT_EQ(r.status(), 400);
  DailyAllowanceExceeded d;
  EXPECT_STREQ(d.what(),
               "Kavio\u2019s daily model allowance is used up. Background checks and chat share it. It resets at 00:00 UTC.");
  EmptyCompletion e("empty");
  EXPECT_STREQ(e.what(), "empty");
}

}  // namespace
}  // namespace kavio::privacy
