/*
 * Runs the shared HTTPS server behind the fakes: run stores a Service, and serve_connection then
 * loops over serve_one, which reads a request, picks a branch and writes the answer. Paths under
 * /_peer/ go to common_control, which scripts failures, moves the clock, caps pages or passes the
 * route on to the service. Other requests are recorded, matched against the scripted failures and,
 * unless a scripted status answers them, given to the service's handler. Handlers use the helpers
 * at the end for tokens, time, URL coding and instants. The state the control routes change sits
 * behind one mutex, which must not be held when calling now, now_ms or page_cap.
 */
#include "testing/peers/fake_http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/peers/peer_main.hpp"
#include "testing/peers/peer_tls.hpp"
#include "testing/peers/peer_token.hpp"
#include "util/text.hpp"

namespace kavio::testing::peers::fake_http {

namespace {

// Bounds the request head, and in read_chunked also the search for the end of a size or trailer
// line.
constexpr std::size_t MAX_HEAD = 64 * 1024;
constexpr std::size_t MAX_BODY = 16u << 20;

// A scripted fault for requests that match path and method; an empty method matches any. A status
// of 0 means the handler still runs, perhaps after a delay or with its answer dropped.
struct Failure {
  std::string path, method;
  int status = 0;
  // Unset and empty differ: unset falls back to the service's error_body, while an empty string
  // sends an empty body.
  std::optional<std::string> body;
  int count = 1;
  int delay_ms = 0;
  bool drop = false;
};

// Set by run, along with token_key, before serving starts, and only read after that, so neither is
// behind the mutex.
Service service;
std::string token_key;
std::string base;
std::mutex mu;   // requests, failures, clock, page cap
Json recorded = Json::array();
std::deque<Failure> failures;
// Added to the wall clock in now and now_ms, so a test can make tokens expire without waiting.
long advance_s = 0;
int page_size_cap = 0;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool write_all(SSL* ssl, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // SSL_write takes an int length, so at most 64 KB are offered per call; the loop moves on by
    // what was really taken.
    const int n = SSL_write(ssl, bytes.data() + off, static_cast<int>(std::min<std::size_t>(bytes.size() - off, 1 << 16)));
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads from the connection into `buf`; false at its end or on an error.
bool fill(SSL* ssl, std::string& buf) {
  char chunk[16384];
  const int n = SSL_read(ssl, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Keeps the request for GET /_peer/requests. A repeated query parameter keeps its last value here,
// whereas Request::param gives the first; repeated headers are joined with ", ".
void record(const Request& r) {
  Json query = Json::object(), headers = Json::object();
  for (const auto& [k, v] : r.query) query[k] = v;
  for (const auto& [k, v] : r.headers) {
    if (headers.contains(k)) headers[k] = headers[k].get<std::string>() + ", " + v;
    else headers[k] = v;
  }
  std::lock_guard lock(mu);
  recorded.push_back({{"method", r.method}, {"path", r.path}, {"target", r.target}, {"query", query},
                      {"headers", headers}, {"body", r.body}});
}

// Finds the first entry that fits, in the order they were added, and uses up one of its counts. An
// entry with count 2 hits two matching requests and is then gone.
std::optional<Failure> take_failure(const Request& r) {
  std::lock_guard lock(mu);
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    const std::string& p = it->path;
    const bool path_ok = p == r.path || (!p.empty() && p.back() == '*' && r.path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0);
    if (!path_ok || (!it->method.empty() && it->method != r.method)) continue;
    // Copied before the erase below, which would leave a reference into the queue dangling.
    Failure f = *it;
    if (--it->count <= 0) failures.erase(it);
    return f;
  }
  return std::nullopt;
}

void common_control(const std::string& route, const Json& body, Response& res) {
  if (route == "fail") {
    if (!body.is_object()) return refuse_field("body", res);
    if (!refuse_unknown_fields(body, {"path", "method", "status", "body", "count", "delay_ms", "drop"}, res)) return;
    Failure f;
    if (!body.contains("path") || !body["path"].is_string()) return refuse_field("path", res);
    f.path = body["path"];
    if (body.contains("method")) {
      if (!body["method"].is_string()) return refuse_field("method", res);
      f.method = body["method"];
    }
    if (body.contains("status")) {
      if (!body["status"].is_number_integer() || body["status"] < 100 || body["status"] > 599) return refuse_field("status", res);
      f.status = body["status"];
    }
    // A string is sent as it stands, so a test can script a body that is not JSON; another value
    // is sent as its JSON text.
    if (body.contains("body")) f.body = body["body"].is_string() ? body["body"].get<std::string>() : body["body"].dump();
    if (body.contains("count")) {
      if (!body["count"].is_number_integer() || body["count"] < 1) return refuse_field("count", res);
      f.count = body["count"];
    }
    if (body.contains("delay_ms")) {
      if (!body["delay_ms"].is_number_integer() || body["delay_ms"] < 0) return refuse_field("delay_ms", res);
      f.delay_ms = body["delay_ms"];
    }
    if (body.contains("drop")) {
      if (!body["drop"].is_boolean()) return refuse_field("drop", res);
      f.drop = body["drop"];
    }
    // Such an entry would use up a request without any effect.
    if (f.status == 0 && !f.drop && f.delay_ms == 0) return refuse_field("status", res);
    // With a status the handler does not run, while drop means it runs and its answer is lost, so
    // the two exclude each other. A delay goes with either.
    if (f.status != 0 && f.drop) return refuse_field("drop", res);
    std::lock_guard lock(mu);
    failures.push_back(std::move(f));
    return res.json(200, Json::object());
  }
  if (route == "reset") {
    {
      std::lock_guard lock(mu);
      recorded = Json::array();
      failures.clear();
      advance_s = 0;
      page_size_cap = 0;
    }
    // Called after the block above has released the mutex. A service's reset takes its own lock,
    // and its handlers may hold that lock while page_cap waits for this one; holding both here in
    // the other order could deadlock.
    if (service.reset) service.reset();
    return res.json(200, Json::object());
  }
  if (route == "clock") {
    if (!refuse_unknown_fields(body, {"advance_s"}, res)) return;
    if (!body.contains("advance_s") || !body["advance_s"].is_number_integer()) return refuse_field("advance_s", res);
    std::lock_guard lock(mu);
    // Steps add up: 3600 sent twice puts the clock two hours ahead. A negative step moves it back,
    // and reset returns it to real time.
    advance_s += body["advance_s"].get<long>();
    return res.json(200, {{"now", std::time(nullptr) + advance_s}});
  }
  if (route == "page_size") {
    if (!refuse_unknown_fields(body, {"size"}, res)) return;
    if (!body.contains("size") || !body["size"].is_number_integer() || body["size"] < 0) return refuse_field("size", res);
    std::lock_guard lock(mu);
    page_size_cap = body["size"];
    return res.json(200, Json::object());
  }
  bool known = service.control && service.control(route, body, res);
  if (!known) res.json(404, {{"error", "no control route " + route}});
}

// Fills the request from the head; false for a malformed one.
bool parse_head(const std::string& head, Request& req, std::string& version) {
  std::size_t eol = head.find("\r\n");
  const std::string line = head.substr(0, eol);
  // The first and last space split the line, so it needs two of them; with a single space both
  // searches find the same one and the line is refused.
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  version = line.substr(sp2 + 1);
  if (req.target.empty() || req.target[0] != '/' || version.rfind("HTTP/1.", 0) != 0) return false;
  const auto q = req.target.find('?');
  // path stays percent-encoded, while the segments and the query are decoded. When there is no
  // "?", q is npos and substr takes the whole target.
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    const std::string qs = req.target.substr(q + 1);
    std::size_t start = 0;
    while (start <= qs.size()) {
      auto amp = qs.find('&', start);
      if (amp == std::string::npos) amp = qs.size();
      const std::string part = qs.substr(start, amp - start);
      if (!part.empty()) {
        const auto eq = part.find('=');
        // Split before decoding, so an encoded "&" or "=" stays inside its value. "a" without "="
        // gives an empty value, and repeated names are kept in order.
        req.query.emplace_back(url_decode(part.substr(0, eq), true),
                               eq == std::string::npos ? "" : url_decode(part.substr(eq + 1), true));
      }
      start = amp + 1;
    }
  }
  std::size_t start = 1;
  while (start < req.path.size() + 1) {
    auto slash = req.path.find('/', start);
    if (slash == std::string::npos) slash = req.path.size();
    // Decoded after the split, so "%2F" yields a slash within a segment. "/a/b" gives "a" and "b";
    // "/a/" gives "a" and an empty segment.
    req.segments.push_back(url_decode(req.path.substr(start, slash - start), false));
    start = slash + 1;
  }
  // eol stands on the line break before the next header. The head passed in ends with the last
  // header's own line break, so the loop stops there.
  while (eol != std::string::npos && eol + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", eol + 2);
    const std::string h = head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
    eol = next;
    if (h.empty()) break;
    const auto colon = h.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string v = h.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    req.headers.emplace_back(h.substr(0, colon), v);
  }
  return true;
}

// Reads a chunked body from the connection (`buf` holds what came after
// the head); false when it is malformed or too large.
bool read_chunked(SSL* ssl, std::string& buf, std::string& body) {
  // Takes one line out of buf without its line break and reads more only when buf holds no full
  // line, since body bytes may have arrived with the head.
  auto line = [&](std::string& out) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos)
      if (buf.size() > MAX_HEAD || !fill(ssl, buf)) return false;
    out = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    return true;
  };
  while (true) {
    std::string size_line;
    if (!line(size_line)) return false;
    std::size_t size = 0;
    try {
      size = std::stoul(size_line, nullptr, 16);
    } catch (...) {
      return false;
    }
    if (size == 0) break;
    if (body.size() + size > MAX_BODY) return false;
    // Waits for the chunk and the line break after it, which is checked and removed but not put
    // into the body.
    while (buf.size() < size + 2)
      if (!fill(ssl, buf)) return false;
    if (buf.compare(size, 2, "\r\n") != 0) return false;
    body.append(buf, 0, size);
    buf.erase(0, size + 2);
  }
  // Trailer lines, up to an empty one.
  for (std::string trailer;;) {
    if (!line(trailer)) return false;
    if (trailer.empty()) return true;
  }
}

std::string response_text(const Response& res, bool close, std::size_t length) {
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  bool has_type = false;
  for (const auto& [k, v] : res.headers) {
    head += k + ": " + v + "\r\n";
    if (util::ascii_lower(k) == "content-type") has_type = true;
  }
  // Covers a scripted body, which is set without headers. An empty answer gets no type.
  if (!has_type && length > 0) head += "Content-Type: application/json\r\n";
  // Sent even when the length is 0, since on a connection kept open the client needs it to know
  // where the answer ends.
  if (res.status != 204 && res.status != 304) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  return head;
}

// One request on the connection: false when the connection is to close.
bool serve_one(SSL* ssl, std::string& buf) {
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > MAX_HEAD) {
      Response res;
      res.text(431, "request head too large");
      write_all(ssl, response_text(res, true, res.body.size()) + res.body);
      return false;
    }
    if (!fill(ssl, buf)) return false;
  }
  Request req;
  std::string version;
  // Passes the head with its last header's line break but without the empty line, the form
  // parse_head's loop relies on.
  const bool parsed = parse_head(buf.substr(0, end + 2), req, version);
  // What is left in buf is the start of the body or the next request, so buf has to live as long
  // as the connection.
  buf.erase(0, end + 4);
  // These answers close the connection: after a bad request it is unclear where the next one would
  // begin.
  auto refuse = [&](int status, const std::string& why) {
    Response res;
    res.text(status, why);
    write_all(ssl, response_text(res, true, res.body.size()) + res.body);
    return false;
  };
  if (!parsed) return refuse(400, "malformed request");
  // A client that sent this header may hold back its body until it gets the interim answer, so it
  // has to go out before the body is read.
  if (util::ascii_lower(req.header("expect")) == "100-continue" && !write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  if (util::ascii_lower(req.header("transfer-encoding")).find("chunked") != std::string::npos) {
    if (!read_chunked(ssl, buf, req.body)) return refuse(400, "malformed chunked body");
  } else if (const std::string cl = req.header("content-length"); !cl.empty()) {
    // At most nine digits, which keeps std::stoul in range. "20000000" passes and then gets 413,
    // while a ten-digit length gets 400.
    if (cl.find_first_not_of("0123456789") != std::string::npos || cl.size() > 9) return refuse(400, "bad Content-Length");
    const std::size_t want = std::stoul(cl);
    if (want > MAX_BODY) return refuse(413, "body too large");
    while (buf.size() < want)
      if (!fill(ssl, buf)) return false;
    req.body = buf.substr(0, want);
    buf.erase(0, want);
  }
  bool close = util::ascii_lower(req.header("connection")) == "close" || version == "HTTP/1.0";

  Response res;
  bool drop = false;
  // Control calls are neither recorded nor matched against the failures, so scripting does not
  // disturb what a test counts. The 7 below is the length of "/_peer/".
  if (req.path.rfind("/_peer/", 0) == 0) {
    const std::string route = req.path.substr(7);
    if (req.method == "GET" && route == "requests") {
      std::lock_guard lock(mu);
      res.json(200, recorded);
    } else if (req.method != "POST") {
      res.json(405, {{"error", "control routes take POST"}});
    } else {
      const Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
      if (body.is_discarded()) res.json(400, {{"error", "body: not JSON"}});
      else common_control(route, body, res);
    }
  } else {
    // Recorded before failures and handler, so a request that is failed or dropped is listed too.
    record(req);
    auto failure = take_failure(req);
    // No lock is held during the sleep, so control calls do not wait for it.
    if (failure && failure->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(failure->delay_ms));
    if (failure && failure->status != 0) {
      res.status = failure->status;
      if (failure->body) res.body = *failure->body;
      else if (service.error_body) res.json(failure->status, service.error_body(failure->status));
    } else {
      try {
        service.handle(req, res);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s %s failed: %s\n", service.name.c_str(), req.method.c_str(), req.path.c_str(), e.what());
        // Throws away whatever the handler had set before it threw, so no half-built headers or
        // pieces go out with the 500.
        res = Response{};
        res.json(500, service.error_body ? service.error_body(500) : Json{{"error", "internal"}});
      }
      drop = failure && failure->drop;
    }
  }
  // The handler has run and its effects stay, but the client sees the connection end without an
  // answer, as when a reply is lost after the work was done.
  if (drop) return false;
  std::size_t length = res.body.size();
  // Pieces are part of the same body, so the length is announced in full before the first delay: a
  // body of 10 bytes and two pieces of 5 give 20.
  for (const auto& [piece, delay] : res.pieces) length += piece.size();
  if (!write_all(ssl, response_text(res, close, length)) || !write_all(ssl, res.body)) return false;
  for (const auto& [piece, delay] : res.pieces) {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (!write_all(ssl, piece)) return false;
  }
  return !close;
}

void serve_connection(SSL_CTX* ctx, int fd) {
  // A read that waits 60 seconds fails, which makes fill return false and ends the connection, so
  // an idle client does not hold it for ever.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // An answer's last segment must not wait for the client's delayed ACK.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    // Shared by the requests on this connection, as bytes read beyond one of them belong to the
    // next.
    std::string buf;
    while (serve_one(ssl, buf)) {
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace

std::string Request::header(const std::string& name) const {
  const std::string want = util::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (util::ascii_lower(k) == want) return v;
  return {};
}

std::optional<std::string> Request::param(const std::string& name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::map<std::string, std::string> Request::form() const {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= body.size()) {
    auto amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    const std::string part = body.substr(start, amp - start);
    if (!part.empty()) {
      const auto eq = part.find('=');
      // emplace leaves an existing key alone, so the first of repeated fields wins, as in
      // Request::param.
      out.emplace(url_decode(part.substr(0, eq), true), eq == std::string::npos ? "" : url_decode(part.substr(eq + 1), true));
    }
    start = amp + 1;
  }
  return out;
}

std::string Request::bearer() const {
  const std::string h = header("authorization");
  // The scheme is matched in any case. "Bearer " with nothing after it is 7 characters long and
  // gives an empty token, the same as no header.
  if (h.size() > 7 && util::ascii_lower(h.substr(0, 7)) == "bearer ") return h.substr(7);
  return {};
}

void Response::json(int s, const Json& value) {
  status = s;
  // The replace handler swaps invalid UTF-8 for a replacement character, where dump would
  // otherwise throw, for instance when recorded binary bodies are listed.
  body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Removes an earlier Content-Type so that a second json call, such as an error after a first
  // answer, does not send two.
  for (auto it = headers.begin(); it != headers.end();)
    it = util::ascii_lower(it->first) == "content-type" ? headers.erase(it) : it + 1;
  headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
}

void Response::text(int s, const std::string& b, const std::string& content_type) {
  status = s;
  body = b;
  headers.emplace_back("Content-Type", content_type);
}

std::map<std::string, std::string> options(int argc, char** argv, const std::string& who,
                                           std::initializer_list<const char*> extra) {
  std::vector<const char*> known = {"--cert", "--key", "--token-key"};
  known.insert(known.end(), extra.begin(), extra.end());
  std::map<std::string, std::string> out;
  // Arguments come in pairs of name and value, hence the step of 2. When a name is repeated, the
  // last value wins.
  for (int i = 1; i < argc; i += 2) {
    bool ok = false;
    for (const char* name : known) ok = ok || std::strcmp(argv[i], name) == 0;
    if (!ok) peer_refuse(who + ": unknown argument " + argv[i]);
    if (i + 1 >= argc) peer_refuse(who + ": " + argv[i] + " needs a value");
    out[argv[i]] = argv[i + 1];
  }
  if (out["--cert"].empty() || out["--key"].empty()) peer_refuse(who + ": --cert and --key are required (TLS only)");
  return out;
}

void run(Service svc, const std::map<std::string, std::string>& opts) {
  service = std::move(svc);
  if (auto it = opts.find("--token-key"); it != opts.end() && !it->second.empty()) {
    token_key = read_token_key(it->second);
    if (token_key.empty()) peer_refuse(service.name + ": cannot read the token key " + it->second);
  }
  // The port is known only once the server has set up its socket, so the base URL is filled in by
  // the callback; base_url is empty before that.
  serve_tls(opts.at("--cert"), opts.at("--key"), service.name, serve_connection,
            [](int port) { base = "https://127.0.0.1:" + std::to_string(port); });
}

const std::string& base_url() { return base; }

long now() {
  std::lock_guard lock(mu);
  return static_cast<long>(std::time(nullptr)) + advance_s;
}

long long now_ms() {
  const long long wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(mu);
  return wall + advance_s * 1000LL;
}

int page_cap() {
  std::lock_guard lock(mu);
  return page_size_cap;
}

// Gives the claims when the token opens with the key and its exp lies in the future by the shifted
// clock. The end is exclusive: exp 1000 holds at 999 and no longer at 1000. An exp that is missing
// or not an integer is refused.
std::optional<Json> valid_token(const std::string& token) {
  auto claims = open_token(token_key, token);
  if (!claims || !(*claims)["exp"].is_number_integer() || (*claims)["exp"].get<long>() <= now()) return std::nullopt;
  return claims;
}

std::string mint_token(const Json& claims) {
  if (token_key.empty()) peer_refuse(service.name + ": no --token-key to sign tokens with");
  return sign_token(token_key, claims);
}

std::string random_id(std::size_t n) { return base64url(random_bytes(n)); }

std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127 in a signed char would give a negative index
  // below. A slash, 0x2F, becomes "%2F", and a space "%20", not "+".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string url_decode(const std::string& s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plus means a space in queries and forms but is an ordinary character in a path, so the
    // caller decides.
    if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // A "%" not followed by two hex digits is kept as it is: "100%" stays "100%".
      out += s[i];
    }
  }
  return out;
}

// On false the refusal is already in res, so the caller must return without answering again. It
// also refuses a body that is not an object, which lets callers use contains and operator[]
// afterwards.
bool refuse_unknown_fields(const Json& body, std::initializer_list<const char*> known, Response& res) {
  if (!body.is_object()) {
    refuse_field("body", res);
    return false;
  }
  for (const auto& [k, v] : body.items()) {
    bool ok = false;
    for (const char* name : known) ok = ok || k == name;
    if (!ok) {
      res.json(400, {{"error", "unknown field " + k}, {"field", k}});
      return false;
    }
  }
  return true;
}

void refuse_field(const std::string& field, Response& res) {
  res.json(400, {{"error", "bad or missing field " + field}, {"field", field}});
}

namespace {

// Days from 1970-01-01 in the Gregorian calendar. The year is taken to begin in March, which puts
// the leap day last, and is counted in eras of 400 years or 146097 days. For 1970-01-01 the year
// is 1969, era 4 and yoe 369; doy is 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
long days_from_civil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

// The inverse of days_from_civil. Day 0 becomes 719468, which gives era 4, yoe 369 and doy 306,
// then mp 10, so the month is 1 and the day 1; the last line turns the March-based year 1969 into
// 1970.
void civil_from_days(long z, long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads exactly n digits at a position and returns false when the string is too short.
// parse_instant relies on that bound before it looks at the separators that follow.
bool digits(const std::string& s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Instant> parse_instant(const std::string& t) {
  int y, mo, d;
  if (!digits(t, 0, 4, y) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' || !digits(t, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  Instant out;
  const long days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // A bare date is midnight UTC and is marked, so that a caller can tell it from a full time.
  if (t.size() == 10) {
    out.seconds = days * 86400;
    out.date_only = true;
    return out;
  }
  // A second of 60 is accepted for leap seconds and counts on: 23:59:60 equals the next midnight.
  // A fraction is read over and not kept.
  int h, mi, s;
  if ((t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' ||
      !digits(t, 17, 2, s) || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    ++at;
    while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) ++at;
  }
  if (at >= t.size()) return std::nullopt;   // an offset is required
  if (t[at] == 'Z' || t[at] == 'z') {
    if (at + 1 != t.size()) return std::nullopt;
  } else {
    int oh, om;
    if ((t[at] != '+' && t[at] != '-') || !digits(t, at + 1, 2, oh) || t.size() != at + 6 || t[at + 3] != ':' ||
        !digits(t, at + 4, 2, om))
      return std::nullopt;
    // Minutes east of UTC: "+02:00" gives 120 and "-05:30" gives -330.
    out.offset_min = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
  }
  // The offset is subtracted to get from local time to UTC, so 12:00:00+02:00 and 10:00:00Z give
  // the same seconds.
  out.seconds = days * 86400 + h * 3600 + mi * 60 + s - out.offset_min * 60L;
  return out;
}

std::string format_instant(long seconds, int offset_min, int millis) {
  const long local = seconds + offset_min * 60L;
  long days = local / 86400, rem = local % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: for -1, days is 0 and rem
  // -1, which become -1 and 86399, or 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  long y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04ld-%02u-%02uT%02ld:%02ld:%02ld", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  std::string out = buf;
  // A negative millis leaves out the fraction, while 0 writes ".000".
  if (millis >= 0) {
    std::snprintf(buf, sizeof buf, ".%03d", millis);
    out += buf;
  }
  if (offset_min == 0) return out + "Z";
  // The sign is written apart from the digits, so both parts must be positive: -330 gives
  // "-05:30".
  const int a = offset_min < 0 ? -offset_min : offset_min;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_min < 0 ? '-' : '+', a / 60, a % 60);
  return out + buf;
}

std::string format_date(long seconds) { return format_instant(seconds).substr(0, 10); }

}  // namespace kavio::testing::peers::fake_http
