#include "mcp/http_transport.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "net/http_client.hpp"

namespace kavio::mcp {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool starts_with_ci(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

void check_destination(const std::string& url, const std::vector<std::string>& hosts) {
  const auto sep = url.find("://");
  if (sep == std::string::npos || lower(url.substr(0, sep)) != "https") throw AuthorityError("unreviewed_destination");
  std::string authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw AuthorityError("unreviewed_destination");
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  host = lower(host);
  const bool listed =
      !host.empty() && std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return lower(h) == host; });
  if (!listed) throw AuthorityError("unreviewed_destination");
}

std::vector<std::string> event_stream_messages(const std::string& body) {
  std::vector<std::string> out;
  std::string data;
  bool has_data = false;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    auto eol = body.find('\n', pos);
    std::string line = body.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      // A blank line ends an event.
      if (has_data) out.push_back(std::move(data));
      data.clear();
      has_data = false;
    } else if (line.rfind("data:", 0) == 0) {
      std::string_view v(line);
      v.remove_prefix(5);
      if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      if (has_data) data.push_back('\n');
      data.append(v);
      has_data = true;
    }
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  if (has_data) out.push_back(std::move(data));
  return out;
}

HttpTransport::HttpTransport(HttpTransportOptions options) : options_(std::move(options)) {}

bool HttpTransport::send(const std::string& message) {
  check_destination(options_.url, options_.upstream_hosts);
  net::HttpRequest req;
  req.method = "POST";
  req.url = options_.url;
  req.body = message;
  req.timeout_seconds = options_.timeout_seconds;
  if (options_.deadline) {
    const double left = std::chrono::duration<double>(*options_.deadline - Clock::now()).count();
    if (left <= 0) throw ConnectionFailure("connection_failed");
    req.timeout_seconds = std::min(req.timeout_seconds, left);
  }
  req.follow_redirects = false;
  req.max_body_bytes = MAX_LINE_BYTES;
  req.ca_file = options_.ca_file;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  if (options_.bearer_token) req.headers.emplace_back("Authorization", "Bearer " + *options_.bearer_token);
  if (!session_id_.empty()) req.headers.emplace_back("Mcp-Session-Id", session_id_);
  net::HttpResponse reply;
  try {
    reply = net::http_request(req);
  } catch (const net::HttpError&) {
    // The client's own text may carry the address; only the code leaves.
    throw ConnectionFailure("connection_failed");
  }
  // A redirect is never followed: it would leave the reviewed destination.
  if (!reply.ok()) throw ConnectionFailure("connection_failed");
  if (auto id = reply.header("Mcp-Session-Id"); !id.empty()) session_id_ = id;
  if (reply.status == 202 || reply.body.empty()) return true;
  if (starts_with_ci(reply.header("Content-Type"), "text/event-stream")) {
    for (auto& m : event_stream_messages(reply.body)) inbox_.push_back(std::move(m));
  } else {
    inbox_.push_back(std::move(reply.body));
  }
  return true;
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
