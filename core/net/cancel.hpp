// Stopping a request on its way: a caller that may give up (the owner's Stop
// on a Talk turn, a client gone) installs a CancelScope on its thread, and
// every HTTP request made on that thread while the scope lives checks it
// between reads, every CANCEL_SLICE_MS at the longest. Once any enclosing
// scope's predicate says true, the transfer stops, the connection is closed
// and the request throws HttpCancelled. The predicate runs on the request's
// thread; it must be cheap and must not make HTTP requests itself.
// Scopes nest and are strictly per thread; a scope outlives nothing it guards.
#pragma once

#include <functional>

#include "net/http_client.hpp"

namespace kavio::net {

inline constexpr long CANCEL_SLICE_MS = 100;

// The request was stopped by its caller; nothing of a reply is returned.
class HttpCancelled : public HttpError {
 public:
  HttpCancelled() : HttpError("HTTP request failed: stopped by the caller", "Cancelled") {}
};

class CancelScope {
 public:
  explicit CancelScope(std::function<bool()> cancelled);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::function<bool()> cancelled_;
  CancelScope* outer_;
  friend bool cancel_watched();
  friend bool cancel_requested();
};

// Whether a scope is installed on this thread.
bool cancel_watched();
// Whether any scope on this thread says stop now.
bool cancel_requested();

}  // namespace kavio::net
