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

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kavio::webserver {

class Exchange;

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

struct Options {
  std::string profile;
  std::string assets;
  std::string private_dir;
  int port = DEFAULT_PORT;
  std::optional<std::string> live_auth_file;
  bool live = false;
  std::optional<std::string> installed_policy_receipt;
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

  Options options_;
  std::string token_;
  int port_;
  std::string source_root_;
  std::optional<AuthEntry> live_entry_;
  std::mutex capture_mu_;
  mutable std::mutex snapshot_mu_;
  nlohmann::ordered_json snapshot_;
};

// The program: command line, start-up, serving until SIGTERM or SIGINT.
int main(int argc, char** argv);

}  // namespace living_preview
}  // namespace kavio::webserver
