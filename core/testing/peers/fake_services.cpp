/*
 * Starts each HTTPS fake as a child process and steers it from the test over TLS. The HttpsFake
 * constructor builds the command line from the shared test certificate, an optional token key and
 * the caller's arguments, then blocks until the control surface answers, so a constructed object
 * is ready for use. From then on the subclasses are thin: their setters and getters become POSTs
 * through control() to routes under /_peer/, and their address methods append a path to
 * base_url(). TokenKey signs tokens locally with the key file that the fakes are given.
 */
#include "testing/peers/fake_services.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "testing/peers/peer_process.hpp"
#include "testing/peers/peer_token.hpp"
#include "testing/peers/test_ca.hpp"

namespace kavio::testing::peers {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Makes a new client for each request, so no connection is kept between calls. The test CA is the
// trust root, and a server with a certificate from another issuer fails verification.
std::unique_ptr<httplib::SSLClient> control_client(int port) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  c->set_ca_cert_path(TestCa::shared().ca_file().c_str());
  c->enable_server_certificate_verification(true);
  c->set_connection_timeout(5);
  c->set_read_timeout(30);
  return c;
}

}  // namespace

// file_ is declared before key_, so its path is set when write_token_key uses it.
TokenKey::TokenKey(const fs::path& dir) : file_(dir / "token.key"), key_(write_token_key(file_)) {}

std::string TokenKey::mint(const std::string& account, const std::vector<std::string>& scopes, long ttl_s,
                           const std::string& resource, const std::string& client) const {
  // exp is counted from the current time, so a negative ttl_s mints a correctly signed token that
  // has already expired: ttl_s -5 gives an exp five seconds before iat.
  const long now = static_cast<long>(std::time(nullptr));
  return sign_token(key_, json{{"account", account},
                               {"client", client},
                               {"scopes", scopes},
                               {"resource", resource},
                               {"face", "test"},
                               {"iat", now},
                               {"exp", now + ttl_s}});
}

HttpsFake::HttpsFake(const std::string& name, const std::string& program, const TokenKey* key,
                     const std::vector<std::string>& args)
    : dir_(std::make_unique<PeerDir>("kavio-fake-")) {
  const TestCa& ca = TestCa::shared();
  std::vector<std::string> argv = {program, "--cert", ca.chain_file().string(), "--key", ca.key_file().string()};
  if (key) argv.insert(argv.end(), {"--token-key", key->file().string()});
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = std::make_unique<PeerProcess>(PeerLaunch{name, argv, {}, {}, dir_->path() / "stderr.log"});
  // Any HTTP answer counts as ready, whatever its status, as the result converts to true once a
  // response came. The lambda reads the port through proc_, so proc_ must be assigned before the
  // wait.
  proc_->wait_ready([this] { return static_cast<bool>(control_client(port())->Get("/_peer/requests")); });
}

// Defaulted here because the header only declares PeerDir and PeerProcess, and unique_ptr needs
// the complete types to delete them. Members go in reverse order: the process first, then the
// directory that holds its stderr.log.
HttpsFake::~HttpsFake() = default;

int HttpsFake::port() const { return proc_->port(); }
pid_t HttpsFake::pid() const { return proc_->pid(); }
std::string HttpsFake::base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }
std::string HttpsFake::url(const std::string& path) const { return base_url() + path; }
std::string HttpsFake::ca_file() const { return TestCa::shared().ca_file().string(); }
const fs::path& HttpsFake::dir() const { return dir_->path(); }

json HttpsFake::control(const std::string& route, const json& body) const {
  auto res = control_client(port())->Post(("/_peer/" + route).c_str(), body.dump(), "application/json");
  // A null result means that no response came at all; the refusal below carries the fake's own
  // message, which tests search for the offending field.
  if (!res) throw PeerError(proc_->name() + " did not answer /_peer/" + route);
  if (res->status != 200) throw PeerError(proc_->name() + " refused /_peer/" + route + ": " + res->body);
  return json::parse(res->body);
}

json HttpsFake::requests() const {
  auto res = control_client(port())->Get("/_peer/requests");
  if (!res || res->status != 200) throw PeerError(proc_->name() + " did not answer /_peer/requests");
  return json::parse(res->body);
}

void HttpsFake::reset() const { control("reset", json::object()); }
void HttpsFake::fail(const json& script) const { control("fail", script); }

FakeIdentity::FakeIdentity(const TokenKey& key) : HttpsFake("fake identity", KAVIO_PEER_FAKE_IDENTITY, &key) {}

void FakeIdentity::client(const std::string& face, const std::string& client_id, const std::string& client_secret) {
  json body = {{"face", face}, {"client_id", client_id}};
  // An empty secret is left out of the body rather than sent as an empty string.
  if (!client_secret.empty()) body["client_secret"] = client_secret;
  control("client", body);
}

void FakeIdentity::consent(const json& script) const { control("consent", script); }
std::string FakeIdentity::issuer() const { return base_url() + "/as"; }

FakeGoogle::FakeGoogle(const TokenKey& key) : HttpsFake("fake google", KAVIO_PEER_FAKE_GOOGLE, &key) {}
std::string FakeGoogle::api_root() const { return base_url() + "/calendar/v3"; }
void FakeGoogle::page_size(int size) const { control("page_size", {{"size", size}}); }

FakeGraph::FakeGraph(const TokenKey& key) : HttpsFake("fake graph", KAVIO_PEER_FAKE_GRAPH, &key) {}
void FakeGraph::messages(const std::string& account, const json& items) const {
  control("messages", {{"account", account}, {"items", items}});
}
void FakeGraph::events(const std::string& account, const json& items) const {
  control("events", {{"account", account}, {"items", items}});
}
json FakeGraph::sent() const { return control("sent", json::object()); }

FakeVesk::FakeVesk() : HttpsFake("fake vesk", KAVIO_PEER_FAKE_VESK, nullptr) {}
std::string FakeVesk::managed_base() const { return base_url() + "/kavio/v1"; }
void FakeVesk::answers(const json& by_name) const { control("answers", by_name); }
void FakeVesk::behaviour(const json& script) const { control("behaviour", script); }

namespace {
std::vector<std::string> mcp_args(const std::string& issuer, const std::string& script, const std::string& preset) {
  std::vector<std::string> args = {"--http"};
  if (!issuer.empty()) args.insert(args.end(), {"--issuer", issuer});
  if (!script.empty()) args.insert(args.end(), {"--script", script});
  if (!preset.empty()) args.insert(args.end(), {"--preset", preset});
  return args;
}
}  // namespace

FakeMcpHttp::FakeMcpHttp(const TokenKey* key, const std::string& issuer, const std::string& script,
                         const std::string& preset)
    : HttpsFake("fake mcp", KAVIO_PEER_FAKE_MCP, key, mcp_args(issuer, script, preset)) {}
std::string FakeMcpHttp::mcp_url() const { return base_url() + "/mcp"; }

const char* fake_mcp_program() { return KAVIO_PEER_FAKE_MCP; }

}  // namespace kavio::testing::peers
