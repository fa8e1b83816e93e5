// The core's one HTTP client for outside and loopback peers: libcurl, one
// easy handle per request, a per-request time-out, no redirects unless
// asked, no proxy or .netrc from the environment. Safe to call from several
// threads at once. Failures throw HttpError / HttpTimeout with curl's fixed
// description only; a reply of any status is returned, not thrown.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavio::net {

// The client's own failure (no connection, a bad reply). Its text is the
// client's fixed description, never the URL or any body. error_class() is a
// code word for what went wrong ("ConnectError", "Timeout", "TlsError",
// "ResolveError", "RedirectRefused", "TooManyRedirects", "BodyTooLarge",
// "BadUrl", "HttpError"), safe wherever the URL is a secret.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(const std::string& text, std::string error_class = "HttpError")
      : std::runtime_error(text), error_class_(std::move(error_class)) {}
  const std::string& error_class() const noexcept { return error_class_; }

 private:
  std::string error_class_;
};

// The request did not finish within its time-out.
class HttpTimeout : public HttpError {
 public:
  explicit HttpTimeout(const std::string& text) : HttpError(text, "Timeout") {}
};

struct BasicAuth {
  std::string user;
  std::string password;
};

// Methods: GET and HEAD carry no body; every other method (POST, PUT,
// DELETE, PROPFIND, REPORT, MKCALENDAR, ...) sends `body`.
struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout_seconds = 120.0;                 // the whole request
  std::optional<double> connect_timeout_seconds;  // none: bounded by the whole
  // Redirects are followed by the client itself, hop by hop: only to
  // https, or to http when both ends pass the loopback rule
  // (net/loopback.hpp), the new hop pinned like a first one; at most
  // max_redirects. Credential headers go to the first host only.
  bool follow_redirects = false;
  int max_redirects = 5;
  // Sent as an Authorization header to the first host only; a URL holding
  // credentials is refused ("BadUrl"), so none ever sits in a URL.
  std::optional<BasicAuth> basic_auth;
  // A body larger than this, counted in decoded bytes, fails the request
  // ("BodyTooLarge"). Streamed bodies are the caller's to bound.
  std::optional<std::size_t> max_body_bytes;
  // PEM file of trust anchors replacing the system's; "" keeps the system's.
  // Certificates are always verified.
  std::string ca_file;
  // CURLOPT_RESOLVE entries ("host:port:addr[,addr]"): the connection goes
  // to these addresses only, never to a fresh lookup of the host.
  std::vector<std::string> resolve;
  // CURLOPT_CONNECT_TO entries ("host:port:connect-host:connect-port"): the
  // connection goes there while TLS still names and checks the URL's host
  // (tests stand a loopback peer in for an outside one).
  std::vector<std::string> connect_to;
  // A credential (basic_auth, an Authorization or API-key header) goes over
  // plain http only to an address that passes the loopback rule, pinned to
  // it; anything else is refused before a connection ("InsecureCredentials").
};

struct HttpResponse {
  int status = 0;
  std::string reason;   // reason phrase of the status line ("" for HTTP/2)
  std::string body;
  // Header fields of the final reply, in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers{};
  bool ok() const { return status >= 200 && status < 300; }
  // The first field of that name, case-insensitive; "" when absent.
  std::string header(std::string_view name) const;
};

HttpResponse http_request(const HttpRequest& request);

// Streams a success reply's body to on_chunk as it arrives (on_chunk returns
// false to stop); the returned reply's body is then empty. The body of any
// other status is collected into the returned reply instead, unstreamed.
// An exception from on_chunk stops the transfer and is rethrown here.
HttpResponse http_request_stream(const HttpRequest& request,
                                 const std::function<bool(std::string_view)>& on_chunk);

// As above; on_head first sees a success reply's status, reason and header
// fields (body empty) once its header block is complete, before its first
// body byte and also when it has none, so that the caller can choose how to
// read the body. on_head returning false stops the transfer before any chunk;
// the returned reply then carries the status and fields. Replies of any other
// status never reach on_head.
HttpResponse http_request_stream(const HttpRequest& request,
                                 const std::function<bool(const HttpResponse& head)>& on_head,
                                 const std::function<bool(std::string_view)>& on_chunk);

}  // namespace kavio::net
