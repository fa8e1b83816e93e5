// Test support of the capability room: a migrated scratch profile, a fixed
// clock and stub probes that never leave the process.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "capabilities/registry.hpp"
#include "config/config.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

namespace kavio::capabilities::testing_support {

// Every time a test reads comes from this one instant. value() throws if the literal ever stops
// parsing.
inline util::Instant fixed_now() {
  return util::parse_iso_utc("2026-03-10T12:00:00Z").value();
}

// Members initialise in the order they are declared, and each builds on the one before: db_path
// needs dir, and con needs db_path. Keep that order when adding members.
struct Profile {
  std::filesystem::path dir = store::testing::make_temp_dir("kavio-caps");
  std::string db_path = store::testing::fresh_db_copy(dir);
  store::Db con = store::Db::open(db_path);
  nlohmann::ordered_json cfg = [] {
    nlohmann::ordered_json c = config::DEFAULTS();
    c["timezone"] = "UTC";
    return c;
  }();
  util::FixedClock clock{fixed_now()};

  // The connection closes before the directory that holds its database is removed. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~Profile() {
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // launchctl: none makes the probe fail (loaded jobs unknown); a text is its listing.
  Probes probes(std::optional<std::string> launchctl = std::nullopt) const {
    Probes p;
    // The listing is captured by value, so the runner stays usable after probes() has returned.
    p.runner = [launchctl](const std::vector<std::string>& argv) -> std::pair<int, std::string> {
      if (!argv.empty() && argv[0] == "launchctl") return launchctl ? std::make_pair(0, *launchctl) : std::make_pair(127, std::string());
      if (!argv.empty() && argv[0] == "security") return {44, ""};
      return {127, ""};
    };
    // The return type is spelled out because a body that only throws would otherwise deduce void.
    p.http_get = [](const std::string&) -> std::pair<int, std::string> { throw std::runtime_error("refused"); };
    p.which = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    p.managed_status = []() -> nlohmann::ordered_json { throw std::runtime_error("no status"); };
    // A machine without speech: the rows never depend on this host's libraries.
    p.voice_avail = [] {
      return nlohmann::ordered_json{{"tts", false}, {"stt", false}, {"missing", {"voice extra"}}};
    };
    p.tts_runtime_status = []() -> std::optional<nlohmann::ordered_json> { return std::nullopt; };
    // No probe box is made: the lane's sandbox is not looked at.
    p.code_sandbox = []() -> std::optional<seams::SandboxReading> { return std::nullopt; };
    return p;
  }

  ProbeContext context() const {
    ProbeContext ctx;
    ctx.now = clock.now();
    // Entries are keyed by connector. The cast is needed because this method is const while the
    // heartbeat reader is handed a mutable Db.
    for (auto& hb : context::heartbeats::all(const_cast<store::Db&>(con))) ctx.heartbeats[hb.connector] = hb;
    return ctx;
  }

  // 3600 gives 11:00 on the fixed day; a negative number gives a time in the future.
  std::string ago_text(long long seconds) const { return util::iso_utc(clock.now() - std::chrono::seconds(seconds)); }
  // The first ten characters of the ISO text are the date, here 2026-03-10.
  std::string today() const { return ago_text(0).substr(0, 10); }

  void message(const std::string& source, const std::string& ingested_at) {
    // The counter is shared by all profiles in the process, so record ids run r1, r2, r3 and never
    // repeat, even for the same source and time.
    static int n = 0;
    con.exec("INSERT INTO messages(source, source_record_id, ts, ingested_at) VALUES (?, ?, ?, ?)",
             {source, "r" + std::to_string(++n), ingested_at, ingested_at});
    con.commit();
  }
  // A second call that conflicts on a unique key replaces the earlier row instead of failing.
  void heartbeat(const std::string& connector, const std::string& last_ok, const std::optional<std::string>& err) {
    con.exec("INSERT OR REPLACE INTO heartbeats(connector, last_ok, last_error) VALUES (?, ?, ?)",
             {connector, last_ok, err});
    con.commit();
  }
  // Both timestamps are the fixed now, so a test cannot age an action through this helper.
  void action(const std::string& status, const std::string& type = "memory.note") {
    con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, status, disposition) VALUES (?, ?, ?, ?, "
             "'auto')",
             {ago_text(0), ago_text(0), type, status});
    con.commit();
  }
};

}  // namespace kavio::capabilities::testing_support
