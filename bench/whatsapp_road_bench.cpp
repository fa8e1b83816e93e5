// The WhatsApp road's stretch from the contact's message to the reply's
// outbox row `executed`: the reader's spool write, `run messages`, `graph
// sync`, `run work`, the owner's tap and the send through `pellis`, against
// fakes that answer at once, on a freshly paired road each iteration (the
// pairing, the window server's restart before the tap and the road's own
// checks between the stages are untimed).
// Its floor, measured in the same run: the model requests the stretch made,
// sent bare to the same fake; the same `pellis` send run on its own; and the
// rows each stage wrote, inserted with prepared statements in one
// transaction per stage into a fresh database.
// Goal: the stretch within twice its floor.
// Beside the times, the store's connections opened (each a schema parse),
// write commits and, of those, the ones synced to disk (a run of commits
// synced once counts once) of each stage's programs,
// as each program's store tally gives them at its exit; the window server's
// count covers its whole life: its start, the tap and the send.
// Then the road's account: each stage's time split into the starts of the
// programs it started (each counted at the bare start of that program,
// measured in the same run: `kavio-core --help`, and `pellis` refusing a
// request it cannot read) and the rest, the work of the stage.
// (The tally lines: every core program writes one, also one that never
// opened the store.)
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/profile_paths.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "store/db.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/roads/road.hpp"
#include "testing/roads/whatsapp_road.hpp"

namespace {

namespace roads = kavio::testing::roads;
namespace peers = kavio::testing::peers;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The profile's tables and the highest rowid of each.
std::map<std::string, std::int64_t> marks(const std::string& db) {
  std::map<std::string, std::int64_t> out;
  auto con = kavio::store::Db::open(db);
  for (const auto& r : con.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
                                 " AND sql NOT LIKE '%WITHOUT ROWID%' AND sql NOT LIKE 'CREATE VIRTUAL%'")) {
    const std::string t = r.get_text("name");
    out[t] = con.scalar_int("SELECT COALESCE(MAX(rowid), 0) FROM \"" + t + "\"").value_or(0);
  }
  return out;
}

// One stage's new rows of one table, as stored.
struct Written {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<kavio::store::Value>> rows;
};

std::vector<Written> written_since(const std::string& db, const std::map<std::string, std::int64_t>& before) {
  std::vector<Written> out;
  auto con = kavio::store::Db::open(db);
  for (const auto& [table, mark] : before) {
    Written w{table, {}, {}};
    for (const auto& r : con.query("SELECT * FROM \"" + table + "\" WHERE rowid > ?", {mark})) {
      if (w.columns.empty()) w.columns = r.names();
      std::vector<kavio::store::Value> row;
      for (std::size_t i = 0; i < r.size(); ++i) row.push_back(r[i]);
      w.rows.push_back(std::move(row));
    }
    if (!w.rows.empty()) out.push_back(std::move(w));
  }
  return out;
}

// The fake model's recorded requests from index `from` on.
json model_requests(int port, std::size_t from) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get("/_peer/requests");
  json all = r && r->status == 200 ? json::parse(r->body, nullptr, false) : json::array();
  json out = json::array();
  for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i]);
  return out;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The opens and commits of the tally lines from line `from` on.
struct Tally {
  std::uint64_t opened = 0, commits = 0, synced = 0;
  std::uint64_t programs = 0;   // tally lines: the programs that used the store and ended
};
std::size_t tally_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}
Tally tally_since(const std::filesystem::path& file, std::size_t from) {
  std::ifstream in(file);
  Tally t;
  std::size_t i = 0;
  for (std::string line; std::getline(in, line); ++i) {
    if (i < from) continue;
    const auto o = line.find(" opened="), c = line.find(" commits="), s = line.find(" synced=");
    if (o == std::string::npos || c == std::string::npos) continue;
    ++t.programs;
    t.opened += std::stoull(line.substr(o + 8));
    t.commits += std::stoull(line.substr(c + 9));
    t.synced += s == std::string::npos ? std::stoull(line.substr(c + 9)) : std::stoull(line.substr(s + 8));
  }
  return t;
}

struct Lap {
  std::vector<double> stage_ms;   // spool, messages, graph, work, tap to executed
  std::vector<Tally> stage_tally;   // messages, graph, work, the serving window
  double stretch_ms = 0, model_ms = 0, pellis_ms = 0, rows_ms = 0;
  double core_start_ms = 0, pellis_start_ms = 0;   // the bare start of each program
  double open_ms = 0;   // the store's open as each program makes it, with its first statement
  std::size_t model_requests = 0, rows = 0;
};

Lap one_lap() {
  Lap lap;
  roads::Road road("whatsapp-bench");
  roads::WhatsAppRoad wa(road);
  peers::PeerDir tallies("kavio-road-tally-");
  const auto tally = tallies.path() / "tally.txt";
  wa.profile().add_env("KAVIO_STORE_TALLY=" + tally.string());
  wa.set_up();
  const std::string db = wa.profile().db();
  const std::size_t asked_before = model_requests(wa.model().port(), 0).size();
  peers::PeerDir scratch("kavio-road-bench-");
  const auto before_stretch = scratch.path() / "before.db";
  roads::keep_database(db, before_stretch);
  std::vector<std::vector<Written>> stages;
  // A stage counts the product's own work (the programs run, the routes
  // called), not the road's checks between them; `more` is any further wait
  // for the product the stage needed.
  std::size_t tallied = 0;
  auto timed = [&](const std::function<double()>& stage) {
    const auto before = marks(db);
    tallied = tally_lines(tally);
    const double more = stage();
    lap.stage_ms.push_back(wa.working_ms() + more);
    lap.stretch_ms += lap.stage_ms.back();
    stages.push_back(written_since(db, before));
    if (lap.stage_ms.size() >= 2 && lap.stage_ms.size() <= 4) lap.stage_tally.push_back(tally_since(tally, tallied));
  };
  timed([&] { wa.contact_writes(); return 0.0; });
  wa.serve_for_the_tap();
  timed([&] { wa.run_messages(); return 0.0; });
  timed([&] { wa.graph_sync(); return 0.0; });
  timed([&] { wa.run_work(); return 0.0; });
  timed([&] {
    wa.tap();
    // The tap answers once the send ran; a row still on its way is waited for.
    const auto executed = [&] {
      return roads::count(db, "SELECT COUNT(*) FROM action_outbox WHERE action_type = 'whatsapp.send'"
                              " AND status = 'executed'") == 1;
    };
    if (executed()) return 0.0;
    const auto t0 = Clock::now();
    roads::wait_for(executed, "the reply's row executed");
    return ms_since(t0);
  });
  wa.stop();
  lap.stage_tally.push_back(tally_since(tally, tallied));   // the serving window, gone with stop()

  // The same model requests, bare.
  const json asked = model_requests(wa.model().port(), asked_before);
  lap.model_requests = asked.size();
  {
    httplib::Client c("127.0.0.1", wa.model().port());
    const auto t0 = Clock::now();
    for (const auto& q : asked) {
      const std::string body = unhex(q["body_hex"].get<std::string>());
      c.Post(q["path"].get<std::string>(), body, "application/json");
    }
    lap.model_ms = ms_since(t0);
  }

  // The same send by `pellis` on its own.
  {
    const json row = roads::rows(db, "SELECT params FROM action_outbox WHERE action_type = 'whatsapp.send'")[0];
    const json params = json::parse(row["params"].get<std::string>());
    const auto cfg = kavio::config::load_config(wa.profile().config());
    const kavio::connectors::whatsapp::sender::Profile where{db, wa.profile().config()};
    const json request = {{"mode", "send"},
                          {"account_id", params["account_id"]},
                          {"recipient_jid", params["recipient_jid"]},
                          {"body", params["body"]},
                          {"request_id", "bench-floor-request"},
                          {"action_id", 1},
                          {"session_path", kavio::connectors::whatsapp::sender::session_path(cfg, where)},
                          {"reader_path", kavio::paths::session(db, wa.profile().config(), &cfg)}};
    const std::string pellis = (roads::build_dir() / "ops" / "pellis" / "pellis").string();
    const auto t0 = Clock::now();
    const auto r = peers::run_program({pellis}, request.dump() + "\n", roads::STAGE_LIMIT, wa.profile().env());
    lap.pellis_ms = ms_since(t0);
    if (r.exit_code != 0) throw roads::StageError("pellis on its own exited " + std::to_string(r.exit_code) + ": " + r.err);
  }

  // The bare start of each program the stretch started: exec, loading,
  // static set-up and exit, with no work.
  {
    std::vector<double> core, sender;
    const std::string pellis = (roads::build_dir() / "ops" / "pellis" / "pellis").string();
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      if (peers::run_program({roads::core_program(), "--help"}, "", roads::STAGE_LIMIT, wa.profile().env()).exit_code != 0)
        throw roads::StageError("kavio-core --help failed");
      core.push_back(ms_since(t0));
      t0 = Clock::now();
      const auto r = peers::run_program({pellis}, "not a request\n", roads::STAGE_LIMIT, wa.profile().env());
      if (r.exit_code != 0 || r.out.find("invalid_request") == std::string::npos)
        throw roads::StageError("pellis did not refuse an unreadable request: " + r.out);
      sender.push_back(ms_since(t0));
    }
    lap.core_start_ms = median(core);
    lap.pellis_start_ms = median(sender);
  }

  // The store's open as a program makes it (the folder's check, the
  // settings, the migration check) and its first statement, which parses
  // the schema: on a copy of the stretch's database, each a process's first.
  {
    const auto copy = scratch.path() / "open.db";
    roads::keep_database(db, copy);
    std::vector<double> opens;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      auto con = kavio::store::open_db(copy.string());
      (void)con.scalar_int("SELECT COUNT(*) FROM messages");
      opens.push_back(ms_since(t0));
    }
    lap.open_ms = median(opens);
  }

  // The rows each stage wrote, inserted with prepared statements, one
  // transaction per stage, into the database as it stood before the stretch.
  {
    const auto t0 = Clock::now();
    auto con = kavio::store::Db::open(before_stretch.string());
    // The copied rows keep the ids they were written with; the stretch's
    // parents may sit later in a stage than their children.
    con.exec("PRAGMA foreign_keys = OFF");
    for (const auto& stage : stages) {
      for (const auto& w : stage) {
        std::string cols, params;
        for (const auto& c : w.columns) {
          cols += (cols.empty() ? "\"" : ", \"") + c + "\"";
          params += params.empty() ? "?" : ", ?";
        }
        auto insert = con.prepare("INSERT INTO \"" + w.table + "\"(" + cols + ") VALUES (" + params + ")");
        for (const auto& r : w.rows) {
          std::vector<kavio::store::Param> values(r.begin(), r.end());
          insert.bind_all(values);
          insert.run();
          insert.reset();
          ++lap.rows;
        }
      }
      con.commit();
    }
    lap.rows_ms = ms_since(t0);
  }
  return lap;
}

void BM_WhatsAppRoadStretchOverItsFloor(benchmark::State& state) {
  ::setenv("KAVIO_BUILD_DIR", KAVIO_BUILD_DIR, 0);
  std::vector<double> stretch, floor, model, pellis, rows, core_start, pellis_start, opens;
  std::vector<std::vector<double>> stage(5);
  std::size_t asked = 0, written = 0;
  std::vector<Tally> tallies;
  for (auto _ : state) {
    Lap lap;
    try {
      lap = one_lap();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.SetIterationTime(lap.stretch_ms / 1000.0);
    stretch.push_back(lap.stretch_ms);
    for (std::size_t i = 0; i < stage.size() && i < lap.stage_ms.size(); ++i) stage[i].push_back(lap.stage_ms[i]);
    floor.push_back(lap.model_ms + lap.pellis_ms + lap.rows_ms);
    model.push_back(lap.model_ms);
    pellis.push_back(lap.pellis_ms);
    rows.push_back(lap.rows_ms);
    core_start.push_back(lap.core_start_ms);
    pellis_start.push_back(lap.pellis_start_ms);
    opens.push_back(lap.open_ms);
    asked = lap.model_requests;
    tallies = lap.stage_tally;
    written = lap.rows;
  }
  const double s = median(stretch), f = median(floor);
  state.counters["stretch_median_ms"] = s;
  state.counters["floor_median_ms"] = f;
  const char* names[] = {"spool_ms", "run_messages_ms", "graph_sync_ms", "run_work_ms", "tap_to_executed_ms"};
  for (std::size_t i = 0; i < stage.size(); ++i) state.counters[names[i]] = median(stage[i]);
  state.counters["bare_model_ms"] = median(model);
  state.counters["pellis_alone_ms"] = median(pellis);
  state.counters["rows_ms"] = median(rows);
  state.counters["model_requests"] = static_cast<double>(asked);
  state.counters["rows_written"] = static_cast<double>(written);
  const char* programs[] = {"run_messages", "graph_sync", "run_work", "serve"};
  Tally road;
  for (std::size_t i = 0; i < tallies.size() && i < 4; ++i) {
    state.counters[std::string(programs[i]) + "_opened"] = static_cast<double>(tallies[i].opened);
    state.counters[std::string(programs[i]) + "_commits"] = static_cast<double>(tallies[i].commits);
    state.counters[std::string(programs[i]) + "_synced"] = static_cast<double>(tallies[i].synced);
    std::fprintf(stderr, "%s: %llu connection(s) opened, %llu write commit(s), %llu synced\n", programs[i],
                 static_cast<unsigned long long>(tallies[i].opened), static_cast<unsigned long long>(tallies[i].commits),
                 static_cast<unsigned long long>(tallies[i].synced));
    road.opened += tallies[i].opened;
    road.commits += tallies[i].commits;
    road.synced += tallies[i].synced;
  }
  std::fprintf(stderr, "the road: %llu connection(s) opened, %llu write commit(s), %llu synced\n",
               static_cast<unsigned long long>(road.opened), static_cast<unsigned long long>(road.commits),
               static_cast<unsigned long long>(road.synced));
  // The account: the starts each stage made and the rest. The reader runs
  // under serve and starts nothing per message; every core program ended in
  // a stage wrote one tally line, the stage's own program among them. In
  // the tap's stage the window server's own line is not a start of the
  // stage; each other program there is the action server, which runs
  // `pellis` once per call.
  const double core_ms = median(core_start), sender_ms = median(pellis_start);
  state.counters["core_start_ms"] = core_ms;
  state.counters["pellis_start_ms"] = sender_ms;
  const char* accounts[] = {"decrypt and spool (the reader, running)", "store and extraction (run messages)",
                            "graph (graph sync)", "work pass (run work)", "answer (tap to executed)"};
  const char* starts[] = {"spool_starts", "run_messages_starts", "graph_sync_starts", "run_work_starts",
                          "tap_to_executed_starts"};
  std::fprintf(stderr, "the road's account (medians, ms; a start of kavio-core %.1f, of pellis %.1f):\n", core_ms,
               sender_ms);
  for (std::size_t i = 0; i < stage.size(); ++i) {
    std::uint64_t cores = 0, senders = 0;
    if (i >= 1 && i <= 3 && i - 1 < tallies.size()) cores = tallies[i - 1].programs;
    if (i == 4 && tallies.size() >= 4) {
      cores = tallies[3].programs > 0 ? tallies[3].programs - 1 : 0;
      senders = cores;
    }
    const double wall = median(stage[i]), start = static_cast<double>(cores) * core_ms + static_cast<double>(senders) * sender_ms;
    state.counters[starts[i]] = static_cast<double>(cores + senders);
    std::fprintf(stderr, "  %s: %.1f = %llu start(s) of kavio-core and %llu of pellis, %.1f, + the work, %.1f\n",
                 accounts[i], wall, static_cast<unsigned long long>(cores), static_cast<unsigned long long>(senders),
                 start, wall - start);
  }
  // What remains of the work, named: each program's open of the store, the
  // model's answers as the fake gives them bare, and the rest, the programs'
  // own statements and the set-up a start of the bare program does not
  // reach (the loader binding the symbols the work calls, the first touch
  // of their pages, the statements' first compilation on a fresh
  // connection), which a profile of the stage programs shows.
  {
    const double open_ms = median(opens);
    double work = 0;
    std::uint64_t programs = 0;   // connections opened, the window server's whole life among them
    for (std::size_t i = 0; i < stage.size(); ++i) {
      std::uint64_t cores = 0, senders = 0;
      if (i >= 1 && i <= 3 && i - 1 < tallies.size()) cores = tallies[i - 1].programs;
      if (i == 4 && tallies.size() >= 4) senders = cores = tallies[3].programs > 0 ? tallies[3].programs - 1 : 0;
      work += median(stage[i]) - static_cast<double>(cores) * core_ms - static_cast<double>(senders) * sender_ms;
    }
    for (const auto& t : tallies) programs += t.opened;
    const double opened = static_cast<double>(programs) * open_ms, answers = median(model);
    state.counters["store_open_ms"] = open_ms;
    std::fprintf(stderr,
                 "what remains of the work, %.1f: the store's open (settings, migration check, schema parse) %.1f "
                 "each, %llu connection(s) (the window server's start among them), %.1f; the model's answers, bare, %.1f; the rest, %.1f, is the "
                 "programs' own statements and set-up a bare start does not reach (symbols bound, pages first "
                 "touched, statements first compiled on a fresh connection)\n",
                 work, open_ms, static_cast<unsigned long long>(programs), opened, answers, work - opened - answers);
  }
  state.counters["ratio"] = f > 0 ? s / f : 0;
  state.counters["goal_met"] = f > 0 && s <= 2 * f;
}
BENCHMARK(BM_WhatsAppRoadStretchOverItsFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
