// The frame the road tests share: one scratch profile per road, the core as
// its shipped program (`serve` on a free loopback port, `run <job>` and the
// other verbs as one-shot processes), the road's record of stages and its
// artefacts under <build>/Testing/artefacts/roads/<road>/:
//   quendo.db   an online-backup copy of the profile's database at the end
//   requests/   one file per stand-in of an outside service
//   road.json   per stage its name, what it observed and its duration
// A stage that throws is recorded as where the road stopped; the artefacts
// are written whatever happened. Every process a road starts runs in a
// process group of its own and dies with the test (parent-death signal); the
// destructors end each group. Used from the test's own thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/peers/peer_process.hpp"

namespace kavio::testing::roads {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A stage that did not reach what it waited for.
class StageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws StageError with `what` unless `ok`.
void need(bool ok, const std::string& what);

// How long one stage may take, and a peer to announce itself.
inline constexpr std::chrono::seconds STAGE_LIMIT{60};

class Road {
 public:
  explicit Road(const std::string& name);   // clears and makes the artefacts folder
  ~Road();                                  // writes road.json
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path requests() const { return dir_ / "requests"; }
  // Runs one stage; `body` returns what it observed. A throw is recorded
  // (the stage's name and the error) and passed on.
  json stage(const std::string& name, const std::function<json()>& body);
  // Fields of road.json beside the stages.
  json& extra() { return extra_; }
  // The name of the stage that stopped the road, empty while none did.
  const std::string& stopped() const { return stopped_; }
  void write() const;

 private:
  std::string name_;
  fs::path dir_;
  json stages_ = json::array();
  json extra_ = json::object();
  std::string stopped_, error_;
};

// A scratch profile: a private home, data/quendo.db (migrated), data/config.yaml,
// the file keychain, and the environment every core process of it gets.
class Profile {
 public:
  Profile();
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  const fs::path& home() const { return home_; }
  fs::path data() const { return home_ / "data"; }
  std::string db() const { return (data() / "quendo.db").string(); }
  std::string config() const { return (data() / "config.yaml").string(); }
  // NAME=value entries; `extra` replaces or adds.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;
  void add_env(const std::string& entry) { added_.push_back(entry); }
  void write_config(const std::string& yaml) const;
  // Marks every scheduled job as just run, so that the embedded scheduler
  // starts none of them while the road drives them itself.
  void quiet_scheduler() const;
  // Dates the core's start back by an hour: local model work rests for the
  // first minutes after a start, which a road has no reason to wait out.
  void settle_boot() const;

 private:
  fs::path home_;
  std::vector<std::string> added_;
};

// The launch token the roads' cores run with.
inline constexpr const char* TOKEN = "road-launch-token-0123456789abcdef0123456789abcdef";

// The built core program.
std::string core_program();
// The build folder (KAVIO_BUILD_DIR).
fs::path build_dir();

// `kavio-core serve --port 0 [args]` on the profile, its output in
// home/serve.log. stop() sends SIGTERM, waits for the end (the core stops its
// long-lived children), then ends the process group.
class Core {
 public:
  Core(const Profile& profile, const std::vector<std::string>& args = {},
       const std::vector<std::string>& prefix = {}, const std::vector<std::string>& extra_env = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  std::string log_tail() const { return proc_->stderr_tail(5); }
  void stop();

 private:
  std::unique_ptr<peers::PeerProcess> proc_;
  int port_ = 0;
};

struct Answer {
  int status = 0;
  json body;   // null when the body is no JSON
  std::string raw;
};

// One request to the window server with the session cookie.
Answer call(int port, const std::string& method, const std::string& target, const std::string& body = "",
            std::chrono::seconds timeout = STAGE_LIMIT);

// `kavio-core <args>` on the profile, to its end (killed after the stage limit).
peers::ProgramResult run_core(const Profile& profile, const std::vector<std::string>& args,
                              const std::vector<std::string>& prefix = {},
                              const std::vector<std::string>& extra_env = {});
// The same, throwing StageError (with the last standard-error line) unless it exits 0.
peers::ProgramResult run_core_ok(const Profile& profile, const std::vector<std::string>& args,
                        const std::vector<std::string>& prefix = {}, const std::vector<std::string>& extra_env = {});

// Waits (polling) for `cond` within the stage limit; StageError naming `what`.
void wait_for(const std::function<bool()>& cond, const std::string& what,
              std::chrono::milliseconds limit = STAGE_LIMIT);

// Rows of a query on the profile's database as JSON objects.
json rows(const std::string& db, const std::string& sql);
std::int64_t count(const std::string& db, const std::string& sql);

// Copies the database by SQLite's online backup to `dest`.
void keep_database(const std::string& db, const fs::path& dest);

// Every vault real value of the profile (three characters or more, case
// folded) found in a file under `folder`, as "value in file".
std::vector<std::string> leaks(const std::string& db, const fs::path& folder);

// The fake model server's requests as JSON lines (method, path, body).
std::string model_requests_jsonl(const std::string& base_url);

// The last line of a text.
std::string last_line(const std::string& text);

}  // namespace kavio::testing::roads
