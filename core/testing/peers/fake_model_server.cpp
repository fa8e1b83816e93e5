/*
 * Runs a fake model server as a child process and drives it over HTTP on the loopback address. The
 * constructor starts the process and waits until it answers; script() and release() then post
 * instructions to it, and requests() fetches what it has received. Each call makes its own client,
 * so the calls share no connection, only the process and its directory. read_by_model() unfolds a
 * received body into plain text that tests can search, including JSON packed inside strings.
 */
#include "testing/peers/fake_model_server.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "testing/peers/peer_process.hpp"
#include "util/text.hpp"

namespace kavio::testing::peers {

namespace {

using json = nlohmann::ordered_json;

// Expects lower-case digits: "4a" gives 4 * 16 + 10 = 74, the letter J. An odd digit at the end is
// ignored.
std::string unhex(const std::string& h) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(val(h[i]) * 16 + val(h[i + 1]));
  return out;
}

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(10);
  // A script can carry a reply of the cloud cap's size (16 MiB): on two busy
  // cores the server takes longer than ten seconds to parse and store it.
  c.set_read_timeout(120);
  c.set_write_timeout(120);
  return c;
}

}  // namespace

// Compares names without regard to case and returns the first match when a header was sent more
// than once.
std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  const std::string want = util::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (util::ascii_lower(k) == want) return v;
  return std::nullopt;
}

FakeModelServer::FakeModelServer() : dir_(std::make_unique<PeerDir>()) {
  // dir_ is created first because the process writes its stderr.log into it.
  proc_ = std::make_unique<PeerProcess>(
      PeerLaunch{"fake model server", {KAVIO_PEER_FAKE_MODEL_SERVER}, {}, {}, *dir_ / "stderr.log"});
  // Any HTTP response counts as ready, whatever its status; only a failed connection or exchange
  // does not.
  proc_->wait_ready([this] { return static_cast<bool>(client(port()).Get("/_peer/requests")); });
}

FakeModelServer::~FakeModelServer() = default;

int FakeModelServer::port() const { return proc_->port(); }
pid_t FakeModelServer::pid() const { return proc_->pid(); }
std::string FakeModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeModelServer::script(const std::string& path, const json& responses, const std::string& match) {
  // An empty match means no condition. It becomes an empty list, not a list holding an empty
  // string, so that the overload below leaves the key out.
  script(path, responses, match.empty() ? std::vector<std::string>{} : std::vector<std::string>{match});
}

void FakeModelServer::script(const std::string& path, const json& responses, const std::vector<std::string>& match) {
  json body{{"path", path}, {"responses", responses}};
  if (!match.empty()) body["match"] = match;
  auto res = client(port()).Post("/_peer/script", body.dump(), "application/json");
  if (!res || res->status != 200) throw PeerError("fake model server refused the script");
}

void FakeModelServer::reset() { client(port()).Post("/_peer/reset", "", "application/json"); }

void FakeModelServer::release(const std::string& name) {
  auto res = client(port()).Post("/_peer/release", json{{"name", name}}.dump(), "application/json");
  if (!res || res->status != 200) throw PeerError("fake model server refused the release");
}

namespace {

// Each string once decoded; then every quoted run inside it that parses as
// a JSON string, decoded too, to a few levels.
void strings_read(const std::string& text, int level, std::string& out) {
  out += text;
  out += '\n';
  // Ends the recursion: the text at level 6 is still added, but nothing inside it is decoded.
  if (level >= 6) return;
  for (std::size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
    for (std::size_t end = text.find('"', at + 1); end != std::string::npos; end = text.find('"', end + 1)) {
      std::size_t slashes = 0;
      for (std::size_t k = end; k > at + 1 && text[k - 1] == '\\'; --k) ++slashes;
      // An odd number of backslashes means the quote is escaped and does not close the string. One
      // backslash before it: keep looking; two: they are an escaped backslash, and the quote
      // closes.
      if (slashes % 2) continue;
      const auto value = nlohmann::json::parse(text.substr(at, end - at + 1), nullptr, false);
      if (value.is_string()) {
        strings_read(value.get<std::string>(), level + 1, out);
        // Moves on to the closing quote so that the outer loop does not take it for an opening
        // one. If the run did not parse, at stays put and that quote is tried as an opening one
        // next.
        at = end;
      }
      break;
    }
  }
}

// Collects object keys as well as string values. Numbers, booleans and null add nothing, but they
// can still be found in the raw body that read_by_model puts first.
void values_read(const nlohmann::json& v, std::string& out) {
  if (v.is_string()) {
    strings_read(v.get<std::string>(), 0, out);
  } else if (v.is_object()) {
    for (const auto& [k, x] : v.items()) {
      strings_read(k, 0, out);
      values_read(x, out);
    }
  } else if (v.is_array()) {
    for (const auto& x : v) values_read(x, out);
  }
}

}  // namespace

std::string ReceivedRequest::read_by_model() const {
  std::string out = body + "\n";
  // A body that is not JSON is not an error; the result is then just the raw body.
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) values_read(parsed, out);
  return out;
}

std::vector<ReceivedRequest> FakeModelServer::requests() const {
  auto res = client(port()).Get("/_peer/requests");
  if (!res) throw PeerError("fake model server did not answer");
  const json list = json::parse(res->body);
  std::vector<ReceivedRequest> out;
  for (const auto& r : list) {
    ReceivedRequest rr;
    rr.method = r["method"];
    rr.path = r["path"];
    rr.query = r["query"];
    for (const auto& h : r["headers"]) rr.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    // The body travels as hex so that bytes which are not valid UTF-8 survive the JSON list
    // unchanged.
    rr.body = unhex(r["body_hex"]);
    rr.client_closed = r.value("client_closed", false);
    out.push_back(std::move(rr));
  }
  return out;
}

}  // namespace kavio::testing::peers
