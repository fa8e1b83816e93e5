// Test support: signed-in Google accounts against the identity and Google
// fakes, with the program's own native sources server doing the reads, and
// events written through the fake's API.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/google_auth.hpp"
#include "accounts/source_permissions.hpp"
#include "keychain/keychain.hpp"
#include "mcp/native_sources.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/google_grant.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/testing.hpp"

namespace kavio::calendar::testing {

// Gives an empty string when KAVIO_BUILD_DIR is not set, so tests that start the program need that
// variable.
inline std::string core_program() {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  return build ? std::string(build) + "/core/kavio-core" : std::string();
}

// Percent-encodes a calendar id for a path segment.
inline std::string path_segment(const std::string& s) {
  std::string out;
  // The unsigned type matters: a byte above 127 would be negative as a plain char, which
  // std::isalnum does not accept, and it would print as more than two hex digits. An "@" comes out
  // as "%40".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Builds a whole signed-in setup in its constructor: environment, registered client, one refresh
// token per account, a calendar grant in the database, and a config file pointing at the fakes.
// Tests then add calendars and events over HTTP and start the program with run(), which sees the
// same database, config and keychain file.
class GoogleHome {
 public:
  explicit GoogleHome(std::vector<std::string> accounts) : accounts_(std::move(accounts)) {
    // This list is the environment handed to child processes by run(), so a variable the program
    // needs must be added here.
    env_ = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
            "HOME=" + home_.str(),
            "LANG=C.UTF-8",
            "QUENDO_DB=" + db_path_,
            "QUENDO_CONFIG=" + (home_.path() / "config.yaml").string(),
            "KAVIO_KEYCHAIN=file",
            "KAVIO_KEYCHAIN_FILE=" + (home_.path() / "kc.json").string()};
    // The same pairs are set in this process before the keychain and the store are used below.
    // Splitting at the first "=" keeps any later "=" inside the value.
    for (const auto& kv : env_) scoped_.set(kv.substr(0, kv.find('=')), kv.substr(kv.find('=') + 1));
    mcp::native_sources::set_native_command(core_program());
    // The client is registered before any grant is requested, and its id and secret must match the
    // ones in the grant call and in the config below.
    identity_.client("google", "desktop-client", "s3cret");
    for (const auto& a : accounts_) {
      const std::string refresh =
          kavio::testing::peers::google_grant(identity_, a, "desktop-client", "s3cret", kavio::testing::peers::GOOGLE_CALENDAR_SCOPES);
      accounts::google_auth::store_refresh_token(a, refresh, platform::keychain::default_keychain_runner());
    }
    store::Db con = store::Db::open(db_path_);
    accounts::grant_if_undecided(con, "calendar");
    con.commit();
    cfg_ = {{"timezone", "UTC"},
            {"calendars",
             {{"write_provider", "google"},
              {"google",
               {{"api_root", google_.api_root()},
                {"ca_file", google_.ca_file()},
                {"token_endpoint", identity_.url("/token")},
                {"client_id", "desktop-client"},
                {"client_secret", "s3cret"},
                {"accounts", accounts_}}}}}};
    write_config();
  }
  // The command was set through a free function, not on this object, so it is cleared here and
  // does not carry over into the next test.
  ~GoogleHome() { mcp::native_sources::set_native_command(""); }
  GoogleHome(const GoogleHome&) = delete;
  GoogleHome& operator=(const GoogleHome&) = delete;

  // Changes made through this reference reach the program only after write_config() is called
  // again.
  nlohmann::ordered_json& cfg() { return cfg_; }
  void write_config() { std::ofstream(home_.path() / "config.yaml") << cfg_.dump(2) << "\n"; }
  const std::string& db_path() const { return db_path_; }
  const std::vector<std::string>& env() const { return env_; }
  kavio::testing::peers::FakeGoogle& google() { return google_; }
  kavio::testing::peers::TokenKey& key() { return key_; }
  const std::filesystem::path& home() const { return home_.path(); }

  void calendar(const std::string& id, const std::string& summary, const std::string& account,
                const std::string& role = "owner") {
    google_.control("calendar", {{"id", id}, {"summary", summary}, {"roles", {{account, role}}}});
  }
  // Any API call as the account; the reply's status and body.
  std::pair<int, nlohmann::ordered_json> api(const std::string& account, const std::string& method,
                                             const std::string& path, const nlohmann::ordered_json& body = nullptr) {
    net::HttpRequest q;
    q.method = method;
    q.url = google_.api_root() + path;
    // A fresh token is minted for each call, so this does not depend on the refresh tokens stored
    // by the constructor.
    q.headers = {{"Authorization", "Bearer " + key_.mint(account, {"calendar.events", "calendar.calendarlist.readonly"})},
                 {"Content-Type", "application/json"}};
    // A null body sends no content, which is what the GET in events() relies on.
    if (!body.is_null()) q.body = body.dump();
    q.ca_file = google_.ca_file();
    q.timeout_seconds = 20;
    const auto r = net::http_request(q);
    // An empty reply becomes JSON null, and one that is not JSON becomes a discarded value instead
    // of an exception, so the status can still be checked.
    return {r.status, nlohmann::ordered_json::parse(r.body.empty() ? "null" : r.body, nullptr, false)};
  }
  // Drops the status, so a refused insert shows only in the returned JSON. Use api() when the
  // status matters.
  nlohmann::ordered_json event(const std::string& account, const std::string& calendar_id,
                               const nlohmann::ordered_json& body) {
    return api(account, "POST", "/calendars/" + path_segment(calendar_id) + "/events", body).second;
  }
  // singleEvents=true asks for the occurrences of a recurring event instead of its master, and the
  // fixed window limits them to the years 2000 through 2099.
  nlohmann::ordered_json events(const std::string& account, const std::string& calendar_id) {
    return api(account, "GET", "/calendars/" + path_segment(calendar_id) +
                                   "/events?singleEvents=true&timeMin=2000-01-01T00:00:00Z&timeMax=2100-01-01T00:00:00Z")
        .second;
  }
  // Arguments follow the program path and the run is limited to 120 seconds. The child gets env_,
  // not whatever a test has changed in its own environment since.
  kavio::testing::peers::ProgramResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {core_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kavio::testing::peers::run_program(argv, "", std::chrono::seconds(120), env_);
  }

 private:
  // Declaration order matters here. The key and the database copy need home_, and both fakes need
  // key_, so each must come after what it uses; destruction then runs the other way round.
  std::vector<std::string> accounts_;
  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv scoped_;
  kavio::testing::peers::TokenKey key_{home_.path()};
  kavio::testing::peers::FakeIdentity identity_{key_};
  kavio::testing::peers::FakeGoogle google_{key_};
  std::string db_path_ = store::testing::fresh_db_copy(home_.path() / "data");
  std::vector<std::string> env_;
  nlohmann::ordered_json cfg_;
};

}  // namespace kavio::calendar::testing
