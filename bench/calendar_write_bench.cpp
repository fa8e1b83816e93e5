// The calendar write path, as p50/p95 of timed runs in one process beside
// floors from the same run:
// - an approved Google calendar.create run through execute_action against
//   the identity and Google fakes answering at once, against a bare
//   mcp-action-serve spawn, initialise, list and whatsapp_status round trip
//   + the same refresh-token POST and event POST sent with libcurl to the
//   same fakes + the claim and the result as two bare committed
//   transactions (goal: p50 <= 1.5 x the floor's p50);
// - propose_action of a calendar.create through both gates over 50,000
//   outbox rows and 20,000 calendar rows, against the same indexed selects
//   (live creates at the start instant, mirror rows within a day of it)
//   and the insert done bare (goal: p50 <= 3 x the floor's p50).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/google_auth.hpp"
#include "actions/executors/native_mcp.hpp"
#include "actions/ledger.hpp"
#include "keychain/keychain.hpp"
#include "mcp/client.hpp"
#include "mcp/session.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/google_grant.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace peers = kavio::testing::peers;
namespace ga = kavio::accounts::google_auth;
namespace ledger = kavio::actions::ledger;
namespace nm = kavio::actions::executors::native_mcp;

namespace {

// The grant, the stored refresh token and the configured account list all use this one address,
// and they have to agree for the create to find its token.
constexpr const char* OWNER = "owner@example.org";

struct Stats {
  double p50, p95;
};

// Sorts its own copy and picks by index, without interpolating. With 15 samples p50 is index 7,
// the eighth smallest, and p95 is index 14 (15 * 0.95 = 14.25, cut to 14), which is the slowest
// run. At least one sample is required.
Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))]};
}

// Uses the steady clock, so a change to the system time during a run cannot distort the result.
double timed(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* name, const Stats& s) { std::printf("%-44s p50 %8.3f ms  p95 %8.3f ms\n", name, s.p50, s.p95); }

// Time points here come in hours, minutes or the system clock's own precision. The cast brings
// them all to microseconds, the one form handed to iso_utc.
template <class T>
std::string iso(T t) {
  return kavio::util::iso_utc(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

}  // namespace

int main() {
  // Home, keychain file and config path are all pointed into this directory before anything below
  // uses them, and spawned processes inherit the same settings. Being declared first, it is also
  // destroyed last, after the fakes and the database connection.
  peers::PeerDir dir("kavio-calendar-write-bench-");
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("KAVIO_KEYCHAIN", "file", 1);
  ::setenv("KAVIO_KEYCHAIN_FILE", (dir / "kc.json").c_str(), 1);
  ::setenv("QUENDO_CONFIG", (dir / "config.yaml").c_str(), 1);
  // Both fakes are built on the same key, which ties the tokens issued by one to the requests made
  // to the other.
  peers::TokenKey key(dir.path());
  peers::FakeIdentity identity(key);
  peers::FakeGoogle google(key);
  identity.client("google", "desktop-client", "s3cret");
  const std::string refresh = peers::google_grant(identity, OWNER, "desktop-client", "s3cret", peers::GOOGLE_CALENDAR_SCOPES);
  if (refresh.empty()) {
    std::fprintf(stderr, "no refresh token from the identity fake\n");
    return 1;
  }
  // Has to follow the environment setup, which selects the file keychain, and precede the first
  // execute_action, which gets no refresh token from this function directly.
  ga::store_refresh_token(OWNER, refresh, kavio::platform::keychain::default_keychain_runner());
  const ordered_json cfg{{"timezone", "UTC"},
                         {"calendars",
                          {{"write_provider", "google"},
                           {"google",
                            {{"api_root", google.api_root()},
                             {"ca_file", google.ca_file()},
                             {"token_endpoint", identity.url("/token")},
                             {"client_id", "desktop-client"},
                             {"client_secret", "s3cret"},
                             {"accounts", {OWNER}}}}}}};
  // Calls in this process are handed cfg itself. The file gives a separate process the same
  // settings through QUENDO_CONFIG, and JSON text can be read as YAML.
  std::ofstream(dir / "config.yaml") << kavio::util::readable_json(cfg) << "\n";
  const std::string core = std::string(KAVIO_CORE_EXE);
  // Set before both the execute loop and the manifest below, so the measured path and its floor
  // start the same executable.
  nm::set_server_command(core);
  const std::string db = kavio::store::testing::fresh_db_copy(dir / "data");
  kavio::store::Db con = kavio::store::Db::open(db);
  const kavio::util::SystemClock clock;
  // The current hour plus 48 hours: at 14:37 this gives 14:00 two days on. All timed creates
  // therefore start in the future and on whole minutes.
  const auto base = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) + std::chrono::hours(48);

  // --- execute ------------------------------------------------------------
  const int runs = 15;
  std::vector<double> exec_ms, floor_ms;
  // Seventeen passes are made and the first two dropped, which leaves 15 samples.
  for (int i = 0; i < runs + 2; ++i) {
    ledger::Proposal p;
    p.action_type = "calendar.create";
    p.proposed_by = "user";
    // Each event lasts 20 minutes in a 30-minute slot, so the passes never overlap: pass 3 runs
    // from 90 to 110 minutes after base.
    p.params = {{"summary", "Bench " + std::to_string(i)},
                {"start", iso(base + std::chrono::minutes(30 * i))},
                {"end", iso(base + std::chrono::minutes(30 * i + 20))}};
    p.disposition = "auto";
    // Proposing happens outside the timer, so exec_ms holds execute_action alone. The "auto"
    // disposition lets the id go straight to execution with no approval call between.
    const auto id = ledger::propose_action(con, clock, p);
    const double ms = timed([&] { ledger::execute_action(con, cfg, clock, id); });
    // The stored status is what proves the create went through. Without this check an action that
    // stopped early would be counted as a fast run.
    const auto row = ledger::get_action(con, id);
    if (!row || (*row)["status"] != "executed") {
      std::fprintf(stderr, "action %lld did not execute: %s\n", static_cast<long long>(id), row ? row->dump().c_str() : "");
      return 1;
    }
    if (i >= 2) exec_ms.push_back(ms);   // the first runs warm the caches
  }
  // Built once outside the timer, so the floor pays for spawning and talking to the server but not
  // for preparing its manifest.
  const ordered_json manifest = nm::manifest(cfg);
  for (int i = 0; i < runs + 2; ++i) {
    const double ms = timed([&] {
      kavio::mcp::run(
          manifest,
          [](kavio::mcp::ClientSession& s) {
            // The list is requested for its round trip only; its contents are not used.
            auto inventory = kavio::mcp::inventory(s);
            auto r = s.call_tool("whatsapp_status", ordered_json{{"account_id", ""}});
            return ordered_json{{"error", r.is_error}};
          },
          kavio::platform::keychain::default_keychain_runner());
      // The order is fixed: the event POST needs the access token from this reply. The refresh
      // token is the one the measured path reads from the keychain.
      kavio::net::HttpRequest t;
      t.url = identity.url("/token");
      t.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
      t.body = ga::form_encode({{"client_id", "desktop-client"},
                                {"client_secret", "s3cret"},
                                {"refresh_token", refresh},
                                {"grant_type", "refresh_token"}});
      t.ca_file = identity.ca_file();
      const auto token = ordered_json::parse(kavio::net::http_request(t).body, nullptr, false);
      kavio::net::HttpRequest e;
      e.url = google.api_root() + "/calendars/primary/events";
      e.headers = {{"Authorization", "Bearer " + token.value("access_token", "")},
                   {"Content-Type", "application/json"}};
      // Floor events start a day after base, one minute apart. The execute loop's last event ends
      // 500 minutes after base (16 * 30 + 20), so the two sets stay apart on the Google fake.
      e.body = ordered_json{{"summary", "Floor"},
                            {"start", {{"dateTime", iso(base + std::chrono::hours(24) + std::chrono::minutes(i))}}},
                            {"end", {{"dateTime", iso(base + std::chrono::hours(24) + std::chrono::minutes(i + 1))}}}}
                   .dump();
      e.ca_file = google.ca_file();
      (void)kavio::net::http_request(e);
      // Stands in for the claim. IMMEDIATE takes the write lock at the start instead of at the
      // first write. Row 1 is expected to be there from the execute loop, which is why the floor
      // runs second.
      con.exec("BEGIN IMMEDIATE");
      con.exec("UPDATE action_outbox SET status = 'executing', updated_at = ? WHERE id = 1", {iso(clock.now())});
      con.commit();
      con.exec("BEGIN IMMEDIATE");
      // Stands in for the result, as a second commit of its own. Setting result to itself leaves
      // the stored value unchanged.
      con.exec("UPDATE action_outbox SET status = 'executed', result = result, updated_at = ? WHERE id = 1",
               {iso(clock.now())});
      con.commit();
    });
    if (i >= 2) floor_ms.push_back(ms);
  }
  const Stats exec = stats_of(exec_ms), exec_floor = stats_of(floor_ms);
  report("execute_action google calendar.create", exec);
  report("floor: bare server + token + event + 2 tx", exec_floor);

  // --- propose through both gates ----------------------------------------
  con.exec("BEGIN");
  {
    // The fourth parameter is used twice, so created_at and updated_at are equal and only four
    // values are bound for each row.
    auto out = con.prepare(
        "INSERT INTO action_outbox (action_type, status, disposition, params, source_refs, reason_codes, features_used, "
        "goal_refs, proposed_by, created_at, updated_at) VALUES (?1, ?2, 'auto', ?3, '[]', '[]', '[]', '[]', 'kavio', ?4, ?4)");
    for (int i = 0; i < 50000; ++i) {
      // Even rows are creates and odd rows emails, 25,000 of each. Every fifth row is rejected,
      // which leaves 20,000 executed creates. Those starts are 34 minutes apart, since only every
      // second i is a create, and run from 400 days before base to about 190 days after it, so the
      // timed proposals land among them.
      const bool create = i % 2 == 0;
      out.bind_all({create ? "calendar.create" : "email.send", i % 5 == 0 ? "rejected" : "executed",
                    create ? ordered_json{{"summary", "Row " + std::to_string(i)},
                                          {"start", iso(base - std::chrono::hours(24 * 400) + std::chrono::minutes(17 * i))},
                                          {"end", iso(base - std::chrono::hours(24 * 400) + std::chrono::minutes(17 * i + 30))}}
                                 .dump()
                           : ordered_json{{"to", "x@example.org"}, {"subject", "s"}, {"body", "b"}}.dump(),
                    iso(clock.now())});
      out.step();
      out.reset();
    }
    auto ev = con.prepare(
        "INSERT INTO events (source, ts, ts_end, payload) VALUES ('calendar', ?1, ?2, ?3)");
    for (int i = 0; i < 20000; ++i) {
      // Mirror rows run from 200 days before base to about 202 days after, 29 minutes apart. A
      // two-day window around a start therefore holds about 99 of them (2,880 / 29).
      const auto at = base - std::chrono::hours(24 * 200) + std::chrono::minutes(29 * i);
      ev.bind_all({iso(at), iso(at + std::chrono::minutes(30)),
                   ordered_json{{"summary", "Mirror " + std::to_string(i)}, {"source_record_id", "u" + std::to_string(i) + ":"}}
                       .dump()});
      ev.step();
      ev.reset();
    }
  }
  // The bulk load must be committed before timing, since SQLite refuses a BEGIN inside an open
  // transaction and the floor below issues its own.
  con.commit();
  std::vector<double> propose_ms, select_ms;
  for (int i = 0; i < runs + 2; ++i) {
    // Starts three days after base, well past the execute loop's events, and gives each 30-minute
    // visit its own 45-minute slot.
    const auto at = base + std::chrono::hours(24 * 3) + std::chrono::minutes(45 * i);
    ledger::Proposal p;
    p.action_type = "calendar.create";
    p.params = {{"summary", "Physio visit " + std::to_string(i)}, {"start", iso(at)}, {"end", iso(at + std::chrono::minutes(30))}};
    // Gives each proposal a different source message, so no two passes share a reference.
    p.source_refs = {"message:" + std::to_string(1000 + i)};
    const double ms = timed([&] { ledger::propose_action(con, clock, p); });
    if (i >= 2) propose_ms.push_back(ms);
    // Thirty days past the matching proposal, so rows inserted by the floor never share a start
    // with a proposal, while the tables are just as densely filled there.
    const auto floor_at = at + std::chrono::hours(24 * 30);
    const double f = timed([&] {
      // INDEXED BY makes SQLite fail the prepare if that index cannot serve the query, so the
      // floor cannot quietly become a table scan. The json_valid guard keeps json_extract away
      // from params that are not JSON.
      auto live = con.prepare("SELECT id, params, source_refs FROM action_outbox"
                              " INDEXED BY idx_action_outbox_calendar_start WHERE action_type = 'calendar.create'"
                              " AND status IN ('draft', 'proposed', 'approved', 'executing', 'executed')"
                              " AND (CASE WHEN json_valid(params) THEN json_extract(params, '$.start') END) = ?1");
      live.bind_all({iso(floor_at)});
      // The empty body steps through every match, so the floor includes the cost of reading the
      // rows and not just of finding the first.
      while (live.step()) {
      }
      auto mirror = con.prepare("SELECT id, source, ts, ts_end, payload FROM events WHERE source = 'calendar'"
                                " AND ts >= ?1 AND ts <= ?2 ORDER BY ts, id");
      mirror.bind_all({iso(floor_at - std::chrono::hours(24)), iso(floor_at + std::chrono::hours(24))});
      while (mirror.step()) {
      }
      con.exec("BEGIN IMMEDIATE");
      con.exec("INSERT INTO action_outbox (action_type, status, disposition, params, source_refs, reason_codes, "
               "features_used, goal_refs, proposed_by, created_at, updated_at) VALUES ('calendar.create', 'proposed', "
               "'notify_confirm', ?1, '[]', '[]', '[]', '[]', 'kavio', ?2, ?2)",
               {ordered_json{{"summary", "Floor"}, {"start", iso(floor_at)}}.dump(), iso(clock.now())});
      con.commit();
    });
    if (i >= 2) select_ms.push_back(f);
  }
  const Stats propose = stats_of(propose_ms), propose_floor = stats_of(select_ms);
  report("propose_action calendar.create, both gates", propose);
  report("floor: indexed selects + bare insert", propose_floor);

  // Compares medians: 45 ms against a floor of 30 ms gives 1.50x and is still met. A missed goal
  // is only printed; the exit code stays 0, and 1 is kept for a failed grant or create.
  std::printf("execute <= 1.5 x floor: %s (%.2fx)\n", exec.p50 <= 1.5 * exec_floor.p50 ? "met" : "MISSED",
              exec.p50 / exec_floor.p50);
  std::printf("propose <= 3 x floor: %s (%.2fx)\n", propose.p50 <= 3 * propose_floor.p50 ? "met" : "MISSED",
              propose.p50 / propose_floor.p50);
  return 0;
}
