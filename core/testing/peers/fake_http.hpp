// The frame the HTTP fakes of outside services share: TLS only (the test
// CA's leaf), 127.0.0.1 port 0, "PORT <n>" once listening, one thread per
// connection with keep-alive. Every request outside /_peer/ is recorded;
// the control routes every fake has:
//   GET  /_peer/requests   [{method, path, target, query, headers, body}]
//   POST /_peer/reset      forget requests, failures and the fake's state
//   POST /_peer/fail       {path, method, status, body, count, delay_ms, drop}
//   POST /_peer/clock      {advance_s}: the fake's clock runs ahead
//   POST /_peer/page_size  {size}: no listing page holds more (0: no cap)
// A fake adds its own routes under /_peer/ and its service routes.
//
// A scripted failure matches an exact path or a prefix ending in "*", and
// any method unless one is named. With a status it answers that status (and
// the body, else the service's error shape) without acting; with drop the
// service acts and the connection closes unanswered; delay_ms waits first.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavio::testing::peers::fake_http {

using Json = nlohmann::ordered_json;

struct Request {
  std::string method, target, path;   // path: as sent, not decoded
  std::vector<std::string> segments;  // the path's segments, each percent-decoded
  std::vector<std::pair<std::string, std::string>> query, headers;
  std::string body;

  std::string header(const std::string& name) const;   // "" when absent
  std::optional<std::string> param(const std::string& name) const;
  // The body as an x-www-form-urlencoded form (first value of each name).
  std::map<std::string, std::string> form() const;
  // The bearer token of the Authorization header, "" when none.
  std::string bearer() const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Written one after another, each after its delay (a slow body).
  std::vector<std::pair<std::string, int>> pieces;

  void json(int status, const Json& value);
  void text(int status, const std::string& body, const std::string& content_type = "text/plain");
  void header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
};

struct Service {
  std::string name;   // for refusals: "fake google"
  std::function<void(const Request&, Response&)> handle;
  // A fake's own POST /_peer/<route>; false when it has no such route.
  std::function<bool(const std::string& route, const Json& body, Response&)> control;
  std::function<void()> reset;
  // The service's error body for a scripted status without a body.
  std::function<Json(int status)> error_body;
};

// Parses the command line ("--name value" pairs; --cert, --key and
// --token-key always known), refusing a missing certificate or key.
std::map<std::string, std::string> options(int argc, char** argv, const std::string& who,
                                           std::initializer_list<const char*> extra);
// Serves until standard input closes. The token key comes from --token-key.
[[noreturn]] void run(Service service, const std::map<std::string, std::string>& opts);

// https://127.0.0.1:<port>, once listening.
const std::string& base_url();
// Unix seconds (and milliseconds) on the fake's clock.
long now();
long long now_ms();
// The listing cap of /_peer/page_size, 0 for none.
int page_cap();
// The claims of a token signed with the shared key that has not expired.
std::optional<Json> valid_token(const std::string& token);
std::string mint_token(const Json& claims);
// Random base64url text of n random bytes.
std::string random_id(std::size_t n = 16);

// Percent-encoding of a query value or a path segment.
std::string url_encode(const std::string& s);
std::string url_decode(const std::string& s, bool plus_is_space);

// Control-body checks: 400 naming the field. `known` lists every field allowed.
bool refuse_unknown_fields(const Json& body, std::initializer_list<const char*> known, Response& res);
void refuse_field(const std::string& field, Response& res);

// RFC 3339 instants: Unix seconds and the offset written, or none.
struct Instant {
  long seconds = 0;
  int offset_min = 0;
  bool date_only = false;
};
std::optional<Instant> parse_instant(const std::string& text);
// YYYY-MM-DDTHH:MM:SS(.mmm)?Z, or with the offset given.
std::string format_instant(long seconds, int offset_min = 0, int millis = -1);
std::string format_date(long seconds);

}  // namespace kavio::testing::peers::fake_http
