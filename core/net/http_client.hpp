// The core's one HTTP client for outside and loopback peers: libcurl, one
// easy handle per request, a per-request time-out, no redirects unless
// asked, no proxy or .netrc from the environment. Safe to call from several
// threads at once. Failures throw HttpError / HttpTimeout with curl's fixed
// description only; a reply of any status is returned, not thrown.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kavio::net {

// The client's own failure (no connection, a bad reply). Its text is the
// client's fixed description, never the URL or any body.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request did not finish within its time-out.
class HttpTimeout : public HttpError {
 public:
  using HttpError::HttpError;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout_seconds = 120.0;                 // the whole request
  std::optional<double> connect_timeout_seconds;  // none: bounded by the whole
  bool follow_redirects = false;
};

struct HttpResponse {
  int status = 0;
  std::string reason;   // reason phrase of the status line ("" for HTTP/2)
  std::string body;
  bool ok() const { return status >= 200 && status < 300; }
};

HttpResponse http_request(const HttpRequest& request);

// Streams a success reply's body to on_chunk as it arrives (on_chunk returns
// false to stop); the returned reply's body is then empty. The body of any
// other status is collected into the returned reply instead, unstreamed.
// An exception from on_chunk stops the transfer and is rethrown here.
HttpResponse http_request_stream(const HttpRequest& request,
                                 const std::function<bool(std::string_view)>& on_chunk);

}  // namespace kavio::net
