// The private living preview: a small loopback server of its own that shows
// the living canvas's scene, captured from one profile through a read-only
// copy, behind a token of its own. It starts no work, calls no model and
// writes nothing to the database.
//
// The token is 32 random bytes in URL-safe base64 without padding; it lives
// in memory and in the two entry files of the private folder (0600 in a
// 0700 folder), never on standard output or in a log. The handler runs on
// the frame's connection threads; the snapshot is replaced whole under the
// capture lock and read under its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kavio::http {
class Exchange;
}
namespace kavio::util {
class Clock;
}

namespace kavio::webserver {

using http::Exchange;

namespace living_preview {

inline constexpr int DEFAULT_PORT = 8766;
inline constexpr const char* ENTRY_REFUSED = "Expected the local Kavio authentication entry";
inline constexpr const char* CSP =
    "default-src 'self'; connect-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data:; frame-ancestors 'none'";

// The running core's entry, checked: "http://127.0.0.1:<port>/auth?token=<t>".
struct AuthEntry {
  int port = 0;
  std::string token;
};
// std::invalid_argument(ENTRY_REFUSED) for any other text.
AuthEntry parse_auth_url(const std::string& url);
// The auth file: a regular file owned by this user that neither group nor
// others may read, holding {"url": <entry>}.
AuthEntry read_auth_file(const std::string& path);

std::string make_token();

// A refusal the owner can act on (answered 400 with its text).
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The core could not be reached or answered out of shape (answered 503).
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The running core's settings, through its own loopback API and launch token.
class LiveSettings {
 public:
  LiveSettings(AuthEntry entry, std::optional<std::string> receipt);
  virtual ~LiveSettings() = default;
  // GET without a payload, POST with one; /api/settings and
  // /api/settings/modules only.
  nlohmann::ordered_json request(const std::string& path, const std::optional<nlohmann::ordered_json>& payload);
  nlohmann::ordered_json snapshot();
  nlohmann::ordered_json apply(const nlohmann::ordered_json& payload);
  bool calendar_policy_ready() const;

 protected:
  nlohmann::ordered_json exchange(const std::string& method, const std::string& path, const std::string& body,
                                  double timeout_seconds, bool accept_json, const char* refused);
  AuthEntry entry_;
  std::optional<std::string> receipt_;
};

// The running core's conversation: history, send and cancel.
class LiveConversation : public LiveSettings {
 public:
  using LiveSettings::LiveSettings;
  nlohmann::ordered_json call(const std::string& operation, const nlohmann::ordered_json& payload);
};

// The living canvas's scene of one profile, read through a read-only copy of
// its database (`db_path`); `source_root` is the checkout the program runs
// from, when it runs from one.
using SceneCapture = std::function<nlohmann::ordered_json(const std::string& profile, const util::Clock& clock,
                                                          const std::string& source_root, const std::string& db_path)>;

struct Options {
  std::string profile;
  std::string assets;
  std::string private_dir;
  int port = DEFAULT_PORT;
  std::optional<std::string> live_auth_file;
  bool live = false;
  std::optional<std::string> installed_policy_receipt;
  SceneCapture capture;
};

class PreviewServer {
 public:
  // Checks the auth file, takes the first snapshot; throws when either fails.
  PreviewServer(Options options, std::string token, int bound_port);
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  void handle(Exchange& ex);
  // entry.json and open.html into the private folder; returns open.html's path.
  std::string write_entry_files() const;
  void remove_entry_files() const;
  const std::string& token() const { return token_; }

 private:
  void refresh();
  nlohmann::ordered_json current() const;
  void get(Exchange& ex);
  void post(Exchange& ex);
  nlohmann::ordered_json with_scopes(nlohmann::ordered_json body) const;
  void live(Exchange& ex, const std::function<nlohmann::ordered_json()>& fn);

  Options options_;
  std::string token_;
  int port_;
  std::string source_root_;
  std::optional<AuthEntry> live_entry_;
  std::unique_ptr<LiveSettings> settings_;
  std::unique_ptr<LiveConversation> conversation_;
  std::mutex capture_mu_;
  mutable std::mutex snapshot_mu_;
  nlohmann::ordered_json snapshot_;
};

// The program: command line, start-up, serving until SIGTERM or SIGINT;
// each snapshot is taken by `capture`.
int main(int argc, char** argv, SceneCapture capture);

}  // namespace living_preview
}  // namespace kavio::webserver
