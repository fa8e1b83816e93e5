// The in-tray reads and the local message context at size, as p50/p95 of
// timed runs on a migrated database file:
// - GET /api/inbox (reconcile, then the digest) with 5,000 questions over
//   10,000 cases and 60,000 steps (goal p95 <= 50 ms), all 5,000 open and
//   with a tenth open;
// - GET /api/responsibilities on the same database (goal p95 <= 150 ms);
// - GET /api/day/work with its reconcile on the same database (goal p95 <=
//   150 ms), and both routes against the bare reads of the rows they show in
//   the same run (goal <= 5x);
// - for_refs of 12 targets over 100,000 messages (goal p95 <= 10 ms), beside a
//   bare SELECT of the same rows in the same run.
// Each route run opens its own connection, as the window's handlers do.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inbox/routes.hpp"
#include "privacy/vault.hpp"
#include "responsibility/local_message_context.hpp"
#include "responsibility/routes.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "views/work_view.hpp"

using nlohmann::ordered_json;
namespace store = kavio::store;

namespace {

struct Stats {
  double p50, p95;
};

// Calls fn once more than runs, with the first call untimed. runs must be above 0, as the
// percentiles index into the samples. For 50 runs, p50 is the 26th smallest and p95 the 48th (50 *
// 0.95 = 47.5, cut to index 47).
Stats time_runs(int runs, const std::function<void()>& fn) {
  std::vector<double> ms;
  fn();   // warm the page cache once
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))]};
}

// A goal of 0 means the line is a reference measurement and gets no verdict.
void report(const char* name, const Stats& s, double goal) {
  std::printf("%-44s p50 %8.3f ms  p95 %8.3f ms", name, s.p50, s.p95);
  if (goal > 0) std::printf("  goal p95 <= %g ms  %s", goal, s.p95 <= goal ? "met" : "MISSED");
  std::printf("\n");
}

// Writes 10,000 cases with six steps each, and a question for the first 5,000. open_every sets how
// many of those questions stay open: 1 leaves all 5,000 open, 10 leaves 500.
void fill_cases(store::Db& con, int open_every) {
  kavio::privacy::add_entity(con, "Jo Marsh", "person", "contact");
  // Ends the entity's transaction first, because SQLite refuses a begin inside another one. The
  // rows below then share a single commit.
  con.commit();
  con.begin();
  // ?1 is both the case's id and its source_node_id, so each case points at a node of its own.
  auto cs = con.prepare(
      "INSERT INTO responsibilities (id, created_at, updated_at, source_node_id, source_changed_at, source_reason,"
      " judgment, rationale, operation, state, result) VALUES (?1, '2026-03-01T09:00:00Z', ?2, ?1,"
      " '2026-03-01T09:00:00Z', 'owner_input', 'Ask whether [[Contact1]] comes', 'The trip is near', ?3, ?4, ?5)");
  auto st = con.prepare("INSERT INTO agent_steps (responsibility_id, seq, created_at, tool, arguments, result)"
                        " VALUES (?1, ?2, '2026-03-01T09:00:00Z', 'job_end', '{}', '{}')");
  auto qs = con.prepare(
      "INSERT INTO inbox_questions (created_at, question, question_key, gate_kind, gate_id, choices, default_reading,"
      " source_refs, asker, stage, answered_at, answer) VALUES (?1, 'Is [[Contact1]] coming?', 'is [[contact1]] coming?',"
      " 'responsibility', ?2, '[\"Yes\", \"No\"]', 'Assume yes', '[\"graph_node:7\"]', 'consequence.ask', ?3, ?4, ?5)");
  const char* ops[] = {"ask", "investigate", "prepare", "propose_action"};
  for (int i = 1; i <= 10000; ++i) {
    const bool asks = i <= 5000;
    const bool open = asks && i % open_every == 0;
    // With open_every at 10, case 20 waits for the owner, case 21 waits for evidence because it
    // divides by 3, and case 22 is done.
    const std::string state = open ? "waiting_owner" : (i % 3 == 0 ? "waiting_evidence" : "done");
    char at[32];
    // Days stay within 1 to 28, so each date is valid. Case 29 gets 2026-03-02T05:29:00Z. The
    // stamps do not rise with the id, so sorting by updated_at gives another order than insertion.
    std::snprintf(at, sizeof at, "2026-03-%02dT%02d:%02d:00Z", 1 + i % 28, i % 24, i % 60);
    // An open case names its question by the case's own number. This relies on question i getting
    // row id i, which holds when the question table starts empty, since questions are inserted in
    // order from 1 without gaps.
    cs.bind_all({i, std::string(at), std::string(asks ? "ask" : ops[i % 4]), state,
                 open ? "{\"inbox_question_id\": " + std::to_string(i) + "}" : std::string("{}")});
    cs.run();
    cs.reset();
    for (int s = 1; s <= 6; ++s) {
      st.bind_all({i, s});
      // Run, then reset, before the next bind: SQLite rejects new values on a statement that is
      // still active.
      st.run();
      st.reset();
    }
    if (asks) {
      // The default Param binds NULL, so an open question has neither an answer nor an answer
      // time.
      qs.bind_all({std::string(at), i, std::string(open ? "open" : "answered"),
                   open ? store::Param() : store::Param(std::string(at)), open ? store::Param() : store::Param("Yes")});
      qs.run();
      qs.reset();
    }
  }
  con.commit();
}

// The ids are set explicitly from 1 to 100,000, because main works out its target ids by
// arithmetic and expects to find them.
void fill_messages(store::Db& con) {
  con.begin();
  auto ms = con.prepare(
      "INSERT INTO messages (id, source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me)"
      " VALUES (?1, 'whatsapp', ?2, ?3, 'jo@example.org', '[[Contact1]]', ?4, 'See you at five on Friday', ?5)");
  for (int i = 1; i <= 100000; ++i) {
    char ts[32];
    // Spreads the messages over the whole year with valid dates: message 9000 gets
    // 2026-02-03T06:00:00Z, and the last one still falls in month 12. The chat number puts 250
    // messages in each of 400 chats.
    std::snprintf(ts, sizeof ts, "2026-%02d-%02dT%02d:%02d:%02dZ", 1 + (i / 9000) % 12, 1 + (i / 300) % 28, (i / 60) % 24,
                  i % 60, (i * 7) % 60);
    ms.bind_all({i, "r" + std::to_string(i), "chat" + std::to_string(i % 400), std::string(ts), i % 5 == 0});
    ms.run();
    ms.reset();
  }
  con.commit();
}

}  // namespace

// Prints its measurements without the benchmark framework. A missed goal is printed but leaves the
// exit status at 0; an answer of the wrong status or shape aborts, so it cannot be timed as a fast
// one.
int main() {
  const auto dir = store::testing::make_temp_dir("kavio-owner-work-bench");
  for (int open_every : {1, 10}) {
    // Each share of open questions gets its own file, so the second fill does not add to the
    // first.
    const std::string path = store::testing::fresh_db_copy(dir, "owner" + std::to_string(open_every) + ".db");
    {
      store::Db con = store::Db::open(path);
      fill_cases(con, open_every);
    }
    kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
    // The connection is opened inside the timed function, so its cost is part of the sample. The
    // bare reads further down do the same to stay comparable.
    const auto inbox = time_runs(50, [&] {
      store::Db con = store::Db::open(path);
      auto a = kavio::inbox::routes::get_inbox(con, clock);
      if (a.status != 200) std::abort();
    });
    report(open_every == 1 ? "GET /api/inbox (5,000 open)" : "GET /api/inbox (500 open of 5,000)", inbox, 50);
    const auto cases = time_runs(50, [&] {
      store::Db con = store::Db::open(path);
      auto a = kavio::responsibility::routes::get_responsibilities(con, clock);
      // Although far more cases are waiting, exactly 100 must come back, the same number the bare
      // read of the waiting cases takes below.
      if (a.status != 200 || a.body["pending"].size() != 100) std::abort();
    });
    report(open_every == 1 ? "GET /api/responsibilities (5,000 open)" : "GET /api/responsibilities (500 open)", cases, 150);
    const ordered_json cfg = {{"timezone", "Europe/Berlin"}};
    const auto work = time_runs(50, [&] {
      store::Db con = store::Db::open(path);
      auto [status, body] = kavio::views::work_view::day_work_route(con, clock, cfg);
      if (status != 200 || !body["waiting"].is_array()) std::abort();
    });
    report(open_every == 1 ? "GET /api/day/work (5,000 open)" : "GET /api/day/work (500 open)", work, 150);
    // The bare reads: the same buckets' rows with their actions, and the waiting list's rows.
    const auto bare_work = time_runs(50, [&] {
      store::Db con = store::Db::open(path);
      int n = 0;
      for (const char* where : {"r.state = 'waiting_owner'", "r.state IN ('pending', 'working', 'waiting_action')",
                                "r.state = 'waiting_evidence'", "r.state IN ('done', 'blocked')"}) {
        for (const auto& row : con.query(std::string("SELECT r.*, a.status, a.failure FROM responsibilities r"
                                                     " LEFT JOIN action_outbox a ON a.id = r.action_id WHERE ") +
                                         where + " ORDER BY r.updated_at DESC, r.id DESC LIMIT 30"))
          n += static_cast<int>(row.size() > 0);
      }
      // n cannot be negative, so this never fires; it uses the count so that the loop's work has a
      // visible result.
      if (n < 0) std::abort();
    });
    report("bare reads of the day work rows", bare_work, 0);
    // Compares p95 with p95: 20 ms over a bare 5 ms prints 4.0x and meets the goal.
    std::printf("%-44s %.1fx  goal <= 5x  %s\n", "GET /api/day/work against its bare reads", work.p95 / bare_work.p95,
                work.p95 <= 5 * bare_work.p95 ? "met" : "MISSED");
    const auto bare_cases = time_runs(50, [&] {
      store::Db con = store::Db::open(path);
      int n = 0;
      for (const auto& row : con.query("SELECT * FROM responsibilities WHERE state IN ('waiting_owner', 'waiting_evidence')"
                                       " ORDER BY updated_at DESC, id DESC LIMIT 100"))
        n += static_cast<int>(row.size() > 0);
      if (n < 0) std::abort();
    });
    report("bare read of the waiting cases", bare_cases, 0);
    std::printf("%-44s %.1fx  goal <= 5x  %s\n", "GET /api/responsibilities against its read",
                cases.p95 / bare_cases.p95, cases.p95 <= 5 * bare_cases.p95 ? "met" : "MISSED");
  }
  {
    const std::string path = store::testing::fresh_db_copy(dir, "messages.db");
    // Unlike the route runs, for_refs and its bare SELECT share this one open connection, so
    // neither sample includes opening the file.
    store::Db con = store::Db::open(path);
    fill_messages(con);
    std::vector<std::string> refs;
    std::vector<store::Param> ids;
    for (int k = 0; k < 12; ++k) {
      // The ids run from 5000 to 92109, all within the 100,000 filled, so both reads must find 12
      // rows. The step of 7919 also puts the twelve targets in twelve different chats.
      const int id = 5000 + k * 7919;
      refs.push_back("messages:" + std::to_string(id));
      ids.emplace_back(id);
    }
    namespace lmc = kavio::local_message_context;
    const auto ctx = time_runs(200, [&] {
      auto items = lmc::for_refs(con, refs);
      if (items.size() != 12) std::abort();
    });
    report("for_refs, 12 targets, 100,000 messages", ctx, 10);
    // Prepared once outside the timing, so a sample holds the bind, the steps and the reset. The
    // twelve placeholders must match the number of ids collected above.
    auto bare_stmt = con.prepare("SELECT * FROM messages WHERE id IN (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    const auto bare = time_runs(200, [&] {
      bare_stmt.bind_all(ids);
      int n = 0;
      while (bare_stmt.step()) ++n;
      bare_stmt.reset();
      if (n != 12) std::abort();
    });
    report("bare SELECT of the same 12 rows", bare, 0);
  }
  // Setting the variable to anything, even an empty value, keeps the databases. The connections
  // were scoped to the blocks above and are gone by now.
  if (!std::getenv("KAVIO_BENCH_KEEP")) std::filesystem::remove_all(dir);
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}
