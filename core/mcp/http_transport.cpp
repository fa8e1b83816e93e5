#include "mcp/http_transport.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "mcp/jsonrpc.hpp"
#include "net/http_client.hpp"
#include "util/text.hpp"

namespace kavio::mcp {

namespace {

bool starts_with_ci(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

namespace {

struct Origin {
  std::string scheme, host;
  long port = -1;   // -1: none written
  bool ok = false;
};

// "host", "host:port", "[v6]" or "[v6]:port"; a colon-rich text without
// brackets is a bare IPv6 host.
Origin host_and_port(std::string authority) {
  Origin o;
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string rest;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return o;
    o.host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return o;
  } else if (std::count(authority.begin(), authority.end(), ':') > 1) {
    o.host = authority;
  } else {
    const auto colon = authority.find(':');
    o.host = authority.substr(0, colon);
    if (colon != std::string::npos) rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    const std::string digits = rest.substr(1);
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return o;
    o.port = std::stol(digits);
    if (o.port < 1 || o.port > 65535) return o;
  }
  o.host = util::ascii_lower(o.host);
  o.ok = !o.host.empty();
  return o;
}

Origin origin_of(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return {};
  std::string authority = url.substr(sep + 3);
  Origin o = host_and_port(authority.substr(0, authority.find_first_of("/?#")));
  o.scheme = util::ascii_lower(url.substr(0, sep));
  if (o.port < 0 && o.scheme == "https") o.port = 443;
  return o;
}

}  // namespace

void check_destination(const std::string& url, const std::vector<std::string>& hosts, const std::string& server_url) {
  const Origin to = origin_of(url);
  if (!to.ok || to.scheme != "https") throw AuthorityError("unreviewed_destination");
  const Origin server = server_url.empty() ? Origin{} : origin_of(server_url);
  const bool listed = std::any_of(hosts.begin(), hosts.end(), [&](const std::string& entry) {
    const Origin h = host_and_port(entry);
    if (!h.ok || h.host != to.host) return false;
    if (h.port >= 0) return h.port == to.port;
    // A bare host admits the standard port, and the reviewed server's own.
    return to.port == 443 || (server.ok && server.scheme == "https" && server.host == to.host && server.port == to.port);
  });
  if (!listed) throw AuthorityError("unreviewed_destination");
}

void EventStreamParser::make_room(std::string& buf, std::size_t needed) const {
  if (needed <= buf.capacity() || limit_ == std::string::npos) return;
  // Doubling past the limit would copy a buffer near the limit into one
  // twice its size: a long line takes its whole room at a quarter of it,
  // which only costs memory as it is written.
  const std::size_t room = limit_ + FIELD_ROOM;
  buf.reserve(needed > room / 4 ? std::max(needed, room) : std::max(needed, 2 * buf.capacity()));
}

bool EventStreamParser::refuse() {
  refused_ = true;
  line_.clear();
  data_.clear();
  ready_.clear();
  return false;
}

bool EventStreamParser::take_line() {
  std::string_view line(line_);
  if (line.empty()) {
    // A blank line ends an event.
    if (has_data_) ready_.push_back(std::move(data_));
    data_.clear();
    has_data_ = false;
  } else if (line.front() != ':') {
    const auto colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      const std::size_t grown = data_.size() + (has_data_ ? 1 : 0) + value.size();
      if (limit_ != std::string::npos && grown > limit_) return false;
      if (!has_data_) {
        // The event's first data line keeps the line's buffer: a long
        // payload is never held twice.
        // The value runs to the line's end ("data" alone has none).
        const std::size_t at = line_.size() - value.size();
        data_.swap(line_);
        data_.erase(0, at);
        has_data_ = true;
        line_.clear();
        return true;
      }
      make_room(data_, grown);
      data_.push_back('\n');
      data_.append(value);
    }
  }
  line_.clear();
  return true;
}

bool EventStreamParser::feed(std::string_view chunk) {
  if (refused_) return false;
  std::size_t pos = 0;
  if (after_cr_ && !chunk.empty()) {
    after_cr_ = false;
    if (chunk.front() == '\n') pos = 1;
  }
  while (pos < chunk.size()) {
    const auto eol = chunk.find_first_of("\r\n", pos);
    const auto piece = chunk.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (limit_ != std::string::npos && line_.size() + piece.size() > limit_ + FIELD_ROOM) return refuse();
    make_room(line_, line_.size() + piece.size());
    line_.append(piece);
    if (eol == std::string_view::npos) break;
    if (!take_line()) return refuse();
    pos = eol + 1;
    if (chunk[eol] == '\r') {
      if (pos == chunk.size())
        after_cr_ = true;
      else if (chunk[pos] == '\n')
        ++pos;
    }
  }
  return true;
}

bool EventStreamParser::finish() {
  if (refused_) return false;
  after_cr_ = false;
  if (!line_.empty() && !take_line()) return refuse();
  if (has_data_) ready_.push_back(std::move(data_));
  data_.clear();
  has_data_ = false;
  return true;
}

bool EventStreamParser::next(std::string& data) {
  if (ready_.empty()) return false;
  data = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

std::vector<std::string> event_stream_messages(const std::string& body) {
  EventStreamParser parser;
  parser.feed(body);
  parser.finish();
  std::vector<std::string> out;
  for (std::string m; parser.next(m);) out.push_back(std::move(m));
  return out;
}

HttpTransport::HttpTransport(HttpTransportOptions options) : options_(std::move(options)) {}

std::optional<double> HttpTransport::request_timeout() const {
  double timeout = options_.timeout_seconds;
  if (options_.deadline) {
    const double left = std::chrono::duration<double>(*options_.deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    timeout = std::min(timeout, left);
  }
  return timeout;
}

std::optional<std::string> HttpTransport::token() const {
  if (options_.authorizer) return options_.authorizer->bearer();
  return options_.bearer_token;
}

bool HttpTransport::send(const std::string& message) {
  check_destination(options_.url, options_.upstream_hosts, options_.url);
  const auto timeout = request_timeout();
  if (!timeout) throw ConnectionFailure("connection_failed");
  net::HttpRequest req;
  req.method = "POST";
  req.url = options_.url;
  req.body = message;
  req.timeout_seconds = *timeout;
  req.follow_redirects = false;
  req.max_body_bytes = MAX_LINE_BYTES;   // bounds the body of a refusal; a success body is bounded below
  req.ca_file = options_.ca_file;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (!session_id_.empty()) req.headers.emplace_back("Mcp-Session-Id", session_id_);
  const std::size_t fixed_headers = req.headers.size();

  // Only a request has an answer to wait for; any other message's stream is
  // read to its end.
  std::optional<Json> request_id;
  if (auto sent = jsonrpc::parse_line(message); sent.kind == jsonrpc::Kind::Request) request_id = sent.id;
  // An event stream holds on to the answer and to server requests (which
  // the client refuses); anything else is dropped as it comes, so a server
  // that streams without end costs no memory, and the whole reply of one
  // request is bounded in decoded bytes.
  enum class Keep { Answer, Request, Drop };
  auto classify = [&](const std::string& data) {
    const auto m = jsonrpc::parse_line(data);
    if (m.kind == jsonrpc::Kind::Request) return Keep::Request;
    if (request_id && (m.kind == jsonrpc::Kind::Result || m.kind == jsonrpc::Kind::Error) && m.id == *request_id)
      return Keep::Answer;
    return Keep::Drop;
  };

  bool event_stream = false;
  bool answered = false;
  std::size_t received = 0;
  std::string json_body;
  EventStreamParser events(MAX_LINE_BYTES);
  std::vector<std::string> arrived;
  auto take = [&](std::string data) {
    const Keep keep = classify(data);
    if (keep != Keep::Drop) arrived.push_back(std::move(data));
    return keep == Keep::Answer;
  };
  auto on_head = [&](const net::HttpResponse& head) {
    event_stream = starts_with_ci(head.header("Content-Type"), "text/event-stream");
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    if (received > MAX_LINE_BYTES) throw ConnectionFailure("connection_failed");
    if (!event_stream) {
      json_body.append(chunk);
      return true;
    }
    if (!events.feed(chunk)) throw ConnectionFailure("connection_failed");
    for (std::string data; events.next(data);) {
      if (take(std::move(data))) {
        // Whatever else the server sends on this stream is not ours to wait for.
        answered = true;
        return false;
      }
    }
    return true;
  };
  net::HttpResponse reply;
  // A 401 reaches neither callback, so a second attempt starts clean.
  for (int attempt = 0;; ++attempt) {
    req.headers.resize(fixed_headers);
    if (auto t = token()) req.headers.emplace_back("Authorization", "Bearer " + *t);
    try {
      reply = net::http_request_stream(req, on_head, on_chunk);
    } catch (const net::HttpError&) {
      // The client's own text may carry the address; only the code leaves.
      throw ConnectionFailure("connection_failed");
    }
    if (reply.status != 401 || !options_.authorizer || attempt > 0) break;
    options_.authorizer->unauthorized(reply.header("WWW-Authenticate"));
    const auto again = request_timeout();
    if (!again) throw ConnectionFailure("connection_failed");
    req.timeout_seconds = *again;
  }
  if (reply.status == 401 && options_.authorizer) throw ConnectionFailure("credential_unavailable");
  // A redirect is never followed: it would leave the reviewed destination.
  if (!reply.ok()) throw ConnectionFailure("connection_failed");
  if (auto id = reply.header("Mcp-Session-Id"); !id.empty()) session_id_ = id;
  if (reply.status == 202) return true;
  if (event_stream) {
    if (!answered) {
      if (!events.finish()) throw ConnectionFailure("connection_failed");
      for (std::string data; events.next(data);) take(std::move(data));
    }
    for (auto& m : arrived) inbox_.push_back(std::move(m));
  } else if (!json_body.empty()) {
    inbox_.push_back(std::move(json_body));
  }
  return true;
}

void HttpTransport::close() noexcept {
  if (closed_ || session_id_.empty()) return;
  closed_ = true;
  try {
    check_destination(options_.url, options_.upstream_hosts, options_.url);
    const auto timeout = request_timeout();
    if (!timeout) return;
    net::HttpRequest req;
    req.method = "DELETE";
    req.url = options_.url;
    req.timeout_seconds = *timeout;
    req.follow_redirects = false;
    req.max_body_bytes = 65536;   // the reply is not read; a long one just ends the exchange
    req.ca_file = options_.ca_file;
    req.headers = {{"Mcp-Session-Id", session_id_}};
    if (auto t = token()) req.headers.emplace_back("Authorization", "Bearer " + *t);
    net::http_request(req);
  } catch (...) {
    // 405 (the server keeps no sessions), a refusal or a dead server: the
    // operation's outcome is already decided.
  }
}

LineReader::Status HttpTransport::next(std::string& message, Clock::time_point deadline) {
  // Every answer arrives with its request, so an empty inbox is a server
  // that owes us nothing more.
  if (inbox_.empty()) return Clock::now() >= deadline ? LineReader::Status::Timeout : LineReader::Status::End;
  message = std::move(inbox_.front());
  inbox_.pop_front();
  return LineReader::Status::Line;
}

}  // namespace kavio::mcp
