// Test support: the fakes of outside HTTPS services, each its own process
// on a loopback port serving the test CA's leaf, TLS only:
//   FakeIdentity  Google and Microsoft sign-in and an OAuth server (issuer <base>/as)
//   FakeGoogle    Google Calendar under <base>/calendar/v3
//   FakeGraph     Microsoft Graph under <base>/v1.0/me/
//   FakeVesk      the typed-judgement service
//   FakeMcpHttp   an MCP server over streamable HTTP at <base>/mcp
// The stdio MCP fake is the program fake_mcp_program() names. Fakes given
// one TokenKey accept each other's access tokens until they expire. Each
// records every request and takes scripted failures (see fake_http.hpp).
// Not thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::testing::peers {

class PeerDir;
class PeerProcess;

// The shared signing key, written as <dir>/token.key (0600).
class TokenKey {
 public:
  explicit TokenKey(const std::filesystem::path& dir);
  const std::filesystem::path& file() const { return file_; }
  // An access token as the identity fake signs it.
  std::string mint(const std::string& account, const std::vector<std::string>& scopes, long ttl_s = 3600,
                   const std::string& resource = "", const std::string& client = "test-client") const;

 private:
  std::filesystem::path file_;
  std::string key_;
};

class HttpsFake {
 public:
  // Runs `program` with the test CA's leaf, --token-key when a key is given,
  // and `args`; waits until its control surface answers.
  HttpsFake(const std::string& name, const std::string& program, const TokenKey* key,
            const std::vector<std::string>& args = {});
  virtual ~HttpsFake();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  int port() const;
  pid_t pid() const;
  std::string base_url() const;                      // https://127.0.0.1:<port>
  std::string url(const std::string& path) const;    // base_url() + path
  std::string ca_file() const;
  PeerProcess& process() { return *proc_; }
  const std::filesystem::path& dir() const;

  // POST /_peer/<route>; throws PeerError unless it answers 200.
  nlohmann::ordered_json control(const std::string& route, const nlohmann::ordered_json& body) const;
  // Every request outside /_peer/: {method, path, target, query, headers, body}.
  nlohmann::ordered_json requests() const;
  void reset() const;
  // {path, method, status, body, count, delay_ms, drop}
  void fail(const nlohmann::ordered_json& script) const;

 private:
  std::unique_ptr<PeerDir> dir_;
  std::unique_ptr<PeerProcess> proc_;
};

class FakeIdentity : public HttpsFake {
 public:
  explicit FakeIdentity(const TokenKey& key);
  // face: "google", "microsoft" or "as".
  void client(const std::string& face, const std::string& client_id, const std::string& client_secret = "");
  void consent(const nlohmann::ordered_json& script) const;   // {face, allow, account, scopes, error}
  std::string issuer() const;                                // <base>/as
};

class FakeGoogle : public HttpsFake {
 public:
  explicit FakeGoogle(const TokenKey& key);
  std::string api_root() const;   // <base>/calendar/v3
  void page_size(int size) const;
};

class FakeGraph : public HttpsFake {
 public:
  explicit FakeGraph(const TokenKey& key);
  void messages(const std::string& account, const nlohmann::ordered_json& items) const;
  void events(const std::string& account, const nlohmann::ordered_json& items) const;
  nlohmann::ordered_json sent() const;   // [{account, body}]
};

class FakeVesk : public HttpsFake {
 public:
  FakeVesk();
  std::string managed_base() const;   // <base>/kavio/v1 (its route is <that>/vesk)
  void answers(const nlohmann::ordered_json& by_name) const;
  void behaviour(const nlohmann::ordered_json& script) const;
};

class FakeMcpHttp : public HttpsFake {
 public:
  // `issuer` empty: no sign-in needed; `script` a path or empty; `preset` "" or "web-search".
  FakeMcpHttp(const TokenKey* key, const std::string& issuer = "", const std::string& script = "",
              const std::string& preset = "");
  std::string mcp_url() const;   // <base>/mcp
};

// The built stdio MCP fake (kavio_fake_mcp).
const char* fake_mcp_program();

}  // namespace kavio::testing::peers
