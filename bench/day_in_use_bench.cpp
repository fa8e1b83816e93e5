// The day in use: POST /api/agenda/observe with a judge that answers at once
// (goal: within 1.5x of its floor in the same run: one GET /api/product round
// trip on the same server, the same judgement request sent bare to the same
// fake, and the observation insert, the judgement insert and the check-back
// update as three bare committed transactions), and undoing a replan that
// moved 20 blocks of a 60-block day (goal: within 3x of the same deletes,
// updates and inserts and the revision update as bare prepared statements in
// one BEGIN IMMEDIATE transaction).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/day/replan.hpp"
#include "agenda/store.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/clock.hpp"
#include "util/iso_time.hpp"
#include "webserver/window_server.hpp"
#include "routes/agenda.hpp"

namespace {

using namespace kavio;
using nlohmann::ordered_json;

double diu_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Needs at least one sample, because n / 2 - 1 wraps around when n is 0. An even count gives the
// mean of the two middle values: 1, 2, 4, 9 gives 3.
double diu_median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  return n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
}

// Counts from 08:00 UTC on the bench's day, so 0 is 08:00, 240 is 12:00 and 630 is 18:30. The
// clocks of both benchmarks are set on the same date.
std::string diu_at(int minutes_after_eight) {
  return util::iso_utc(*util::parse_iso_utc("2026-03-10T08:00:00Z") + std::chrono::minutes(minutes_after_eight));
}

// Turns a JSON value from a stored revision back into a value to bind. The integer test must come
// before is_number, which is also true for integers and would turn ids into doubles. Strings are
// taken out with get, since dump would put quotes around them; what is left over is bound as its
// JSON text.
store::Param diu_param(const ordered_json& v) {
  if (v.is_null()) return nullptr;
  if (v.is_number_integer()) return static_cast<long long>(v.get<std::int64_t>());
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Times undo_revision against hand-written statements that put back the same day. Each round
// replans twice and restores twice, so both sides start from a replanned day and the next round
// finds the first day again.
void BM_UndoReplanOf20In60(benchmark::State& state) {
  const auto dir = store::testing::make_temp_dir("kavio-day-in-use-bench");
  const std::string path = store::testing::fresh_db_copy(dir);
  store::Db con = store::Db::open(path);
  const ordered_json cfg = {{"timezone", "UTC"}};
  util::FixedClock clock(*util::parse_iso_utc("2026-03-10T12:00:00Z"));
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES "
           "('2026-03-10', 'UTC', 'accepted', 'x', 'x')");
  // Read before the blocks go in, because their inserts move the last rowid on.
  const auto agenda = con.last_insert_rowid();
  // 20 missed 10-minute intentions before noon, 20 ten-minute free slots and
  // 20 anchors after it: a replan moves each intention into one slot whole.
  for (int i = 0; i < 20; ++i)
    agenda::insert_block(con, agenda, agenda::block_of(diu_at(10 * i), diu_at(10 * i + 10), "Task " + std::to_string(i),
                                                        "intention", "flexible", 50, "r", "c"));
  // Slots and meetings alternate without gaps from 12:00, the clock's time: slot 0 is 12:00 to
  // 12:10 and meeting 0 is 12:10 to 12:20, up to meeting 19 at 18:30 to 18:40. The meetings keep
  // the free slots from forming one long stretch.
  for (int i = 0; i < 20; ++i) {
    agenda::insert_block(con, agenda, agenda::block_of(diu_at(240 + 20 * i), diu_at(250 + 20 * i), agenda::FREE_TITLE,
                                                        "free", "flexible", 20, "r", "c"));
    agenda::insert_block(con, agenda, agenda::block_of(diu_at(250 + 20 * i), diu_at(260 + 20 * i),
                                                        "Meeting " + std::to_string(i), "anchor", "fixed", 90, "r", "c"));
  }
  con.commit();
  // The planner's answer is a fixed empty list, so no model's time or choice enters the replan.
  const agenda::PlanAsk ask = [](store::Db&, const std::string&, const std::string&, const ordered_json&,
                                 const std::string&) { return std::string("[]"); };
  // The column names come from the table itself, so the bare statements cover its columns without
  // a list to keep up to date. The same order fixes the placeholders and later the bound values;
  // the two must stay in step.
  std::vector<std::string> cols;
  for (const auto& c : con.query("SELECT name FROM pragma_table_info('agenda_blocks') ORDER BY cid"))
    cols.push_back(c.get_text("name"));
  std::string set_sql, ins_cols, ins_vals;
  for (const auto& c : cols) {
    ins_cols += (ins_cols.empty() ? "" : ", ") + ("\"" + c + "\"");
    ins_vals += ins_vals.empty() ? "?" : ", ?";
    // id picks the row in the WHERE clause, and agenda_id is left as it stands; the loop that
    // fills the update values skips the same two columns.
    if (c != "id" && c != "agenda_id") set_sql += (set_sql.empty() ? "" : ", ") + ("\"" + c + "\" = ?");
  }
  std::vector<double> undo_ms, bare_ms;
  std::int64_t moved = 0;
  for (auto _ : state) {
    auto r = agenda::replan_remaining(con, cfg, clock, "bench", std::nullopt, ask);
    moved = static_cast<std::int64_t>(r["changes"].size());
    // The replan is done before the clock starts. Its reply supplies the revision id and the
    // change receipt that undo_revision is called with.
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(agenda::undo_revision(con, cfg, clock, agenda, r["revision_id"].get<std::int64_t>(),
                                                   r["change_receipt"].get<std::string>()));
    undo_ms.push_back(diu_ms(t0));
    // The same restoration done bare, its values read before the clock starts.
    r = agenda::replan_remaining(con, cfg, clock, "bench", std::nullopt, ask);
    const auto rid = r["revision_id"].get<std::int64_t>();
    // The stored revision holds the blocks before and after the replan, which is what the bare
    // side needs to work out its deletes, updates and inserts.
    ordered_json changes =
        ordered_json::parse(con.query_one("SELECT changes FROM agenda_revisions WHERE id = ?", {rid})->get_text("changes"));
    std::vector<std::int64_t> deletes;
    std::vector<std::vector<store::Param>> updates, inserts;
    // Sorts the blocks by id into three kinds of work. With 1, 2, 3 before and a changed 1, an
    // unchanged 3 and a new 4 after, 4 is deleted, 1 is updated and 3 is left alone. Each id seen
    // is erased from the map, so 2 remains and is inserted again.
    std::map<std::int64_t, ordered_json> before;
    for (const auto& b : changes["before"]) before[b["id"].get<std::int64_t>()] = b;
    for (const auto& b : changes["after"]) {
      const auto id = b["id"].get<std::int64_t>();
      if (!before.count(id)) deletes.push_back(id);
      else if (before[id] != b) {
        std::vector<store::Param> p;
        for (const auto& c : cols)
          if (c != "id" && c != "agenda_id") p.push_back(diu_param(before[id][c]));
        // The id goes last, because the WHERE placeholder follows those of the SET list.
        p.push_back(static_cast<long long>(id));
        updates.push_back(std::move(p));
      }
      before.erase(id);
    }
    // What is left existed only before the replan. The whole row is bound, id included, so the
    // block returns under its old id. Reading the const b with [] needs the key to be there, so
    // the stored blocks must carry each column of the table.
    for (const auto& [id, b] : before) {
      std::vector<store::Param> p;
      for (const auto& c : cols) p.push_back(diu_param(b[c]));
      inserts.push_back(std::move(p));
    }
    changes["undo"] = ordered_json{{"restored_blocks", 60}};
    // The text is made before the clock starts, so the bare time holds database work only:
    // preparing, binding, running and the commit.
    const std::string text = changes.dump();
    t0 = std::chrono::steady_clock::now();
    con.begin_immediate();
    auto del = con.prepare("DELETE FROM agenda_blocks WHERE id = ?");
    for (auto id : deletes) {
      del.reset();
      del.bind_all({static_cast<long long>(id)});
      del.run();
    }
    auto upd = con.prepare("UPDATE agenda_blocks SET " + set_sql + " WHERE id = ?");
    for (const auto& p : updates) {
      upd.reset();
      upd.bind_all(p);
      upd.run();
    }
    auto ins = con.prepare("INSERT INTO agenda_blocks(" + ins_cols + ") VALUES (" + ins_vals + ")");
    for (const auto& p : inserts) {
      ins.reset();
      ins.bind_all(p);
      ins.run();
    }
    auto rev = con.prepare("UPDATE agenda_revisions SET changes = ? WHERE id = ?");
    rev.bind_all({text, static_cast<long long>(rid)});
    rev.run();
    con.commit();
    bare_ms.push_back(diu_ms(t0));
  }
  // With 20 rounds each median is the mean of the 10th and 11th sorted times, so a few slow
  // commits do not shift the ratio much.
  const double undo = diu_median(undo_ms), bare = diu_median(bare_ms);
  state.counters["moved"] = static_cast<double>(moved);
  state.counters["undo_ms"] = undo;
  state.counters["bare_ms"] = bare;
  state.counters["ratio"] = undo / bare;
  state.counters["goal_ratio"] = 3.0;
  // The database is closed before its directory is deleted. remove_all with an error code reports
  // a failure there instead of throwing.
  con.close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_UndoReplanOf20In60)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ObserveRoute(benchmark::State& state) {
  testing::peers::FakeModelServer engine;
  const ordered_json answer = {{"classification", "on_track"}, {"rationale", "Fine."}, {"consequence", ""},
                               {"recovery_action", ""}, {"confidence", 0.9}};
  // The judge's answer travels as a JSON string inside the message content, so it is encoded
  // twice: once by dump and once with the reply around it.
  engine.script("/api/chat", ordered_json::array({{{"json", {{"model", "fake-local"},
                                                             {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
                                                             {"done", true}}}}}));
  const auto dir = store::testing::make_temp_dir("kavio-observe-bench");
  const std::string path = store::testing::fresh_db_copy(dir);
  {
    store::Db con = store::Db::open(path);
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES "
             "('2026-03-10', 'UTC', 'accepted', 'x', 'x')");
    const auto a = con.last_insert_rowid();
    // The first block runs from 08:00 to 13:00 and the second from 13:00 to 14:00. The clock
    // stands at 10:00, so the report is the block in progress.
    agenda::insert_block(con, a, agenda::block_of(diu_at(0), diu_at(300), "Write report", "intention", "flexible", 50,
                                                   "r", "c"));
    agenda::insert_block(con, a, agenda::block_of(diu_at(300), diu_at(360), "Call the bank", "intention", "flexible",
                                                   50, "r", "c"));
    con.commit();
  }
  ordered_json cfg = {{"timezone", "UTC"}};
  cfg["local_model"] = {{"provider", "ollama"}, {"name", "fake-local"}, {"base_url", engine.base_url()}};
  cfg["caretaker"] = {{"enabled", false}};
  webserver::ServerParams p;
  // Port 0 lets the system pick a free port; the address below is therefore built from
  // server->port().
  p.port = 0;
  p.db_path = path;
  p.clock = std::make_shared<util::FixedClock>(*util::parse_iso_utc("2026-03-10T10:00:00Z"));
  p.webui_dir = (dir / "webui").string();
  kavio::routes::agenda_routes::register_agenda_routes();
  auto server = webserver::make_server(cfg, std::move(p));
  // serve_forever holds its thread, so it gets one of its own. The lambda refers to server by
  // reference, which must stay alive until the join at the end.
  std::thread serving([&] { server->serve_forever(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  auto send = [](const std::string& method, const std::string& url, const std::string& body) {
    net::HttpRequest r;
    r.method = method;
    r.url = url;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    r.timeout_seconds = 60;
    return net::http_request(r);
  };
  // One warm call gives the exact judgement request to send bare.
  send("POST", base + "/api/agenda/observe", R"({"activity": "report"})");
  // Takes the body of the last request the fake received, so the warm call must have reached it;
  // back() on an empty list is undefined. The warm call also keeps first-use costs out of the
  // route's times.
  const std::string judged = engine.requests().back().body;
  store::Db con = store::Db::open(path);
  std::vector<double> route_ms, floor_ms, payload_ms, step_ms[3];
  const util::FixedClock* clock = nullptr;
  // Set to the same instant as the server's clock, so the steps run in process see the same time
  // of day as the route.
  util::FixedClock own_clock(*util::parse_iso_utc("2026-03-10T10:00:00Z"));
  clock = &own_clock;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const auto r = send("POST", base + "/api/agenda/observe", R"({"activity": "report"})");
    route_ms.push_back(diu_ms(t0));
    if (r.status != 200) state.SkipWithError("observe failed");
    // The floor sends the captured judgement straight to the fake, past the server. Each of the
    // three writes has its own transaction, so the floor pays for three commits.
    t0 = std::chrono::steady_clock::now();
    send("GET", base + "/api/product", "");
    send("POST", engine.base_url() + "/api/chat", judged);
    con.begin_immediate();
    con.exec("INSERT INTO agenda_observations(agenda_id, observed_at, source, activity, confidence, raw_state) "
             "VALUES (NULL, 'x', 'direct', 'report', 1.0, '{}')");
    con.commit();
    con.begin_immediate();
    con.exec("INSERT INTO agenda_judgments(agenda_id, observation_id, created_at, classification, rationale, "
             "consequence, recovery_action, confidence, evidence, brain) VALUES (1, NULL, 'x', 'on_track', 'Fine.', '', "
             "'', 0.9, '[]', 'local')");
    con.commit();
    con.begin_immediate();
    // Setting status to itself leaves the values as they are, so the statement can run again in
    // each round on the same rows.
    con.exec("UPDATE agenda_followups SET status = status WHERE agenda_id = 1 AND status = 'scheduled'");
    con.commit();
    floor_ms.push_back(diu_ms(t0));
    // Shown beside: the agenda payload every agenda route answers with, and
    // the route's own steps in process.
    t0 = std::chrono::steady_clock::now();
    send("GET", base + "/api/agenda", "");
    payload_ms.push_back(diu_ms(t0));
    t0 = std::chrono::steady_clock::now();
    // The three steps run in order on this connection, without HTTP, and the judgement j is handed
    // from the second to the third. Timing them apart shows which one a slow route spends its time
    // in.
    agenda::observe(con, cfg, *clock, "report");
    step_ms[0].push_back(diu_ms(t0));
    t0 = std::chrono::steady_clock::now();
    const auto j = agenda::judge_execution(con, cfg, *clock);
    step_ms[1].push_back(diu_ms(t0));
    t0 = std::chrono::steady_clock::now();
    agenda::advance_managerial_loop(con, cfg, *clock, j);
    step_ms[2].push_back(diu_ms(t0));
  }
  const double route = diu_median(route_ms), floor = diu_median(floor_ms);
  state.counters["route_ms"] = route;
  state.counters["floor_ms"] = floor;
  state.counters["payload_ms"] = diu_median(payload_ms);
  state.counters["observe_ms"] = diu_median(step_ms[0]);
  state.counters["judge_ms"] = diu_median(step_ms[1]);
  state.counters["dispose_ms"] = diu_median(step_ms[2]);
  // Only the route and the floor decide the ratio; the payload and step times are there to explain
  // it.
  state.counters["ratio"] = route / floor;
  state.counters["goal_ratio"] = 1.5;
  con.close();
  // shutdown must come before join, which waits for serve_forever to return. Without the join,
  // destroying a thread that is still joinable would end the program.
  server->shutdown();
  serving.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ObserveRoute)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
