// The first scan on the busy-owner profile. Goals: run() over 200,000
// messages takes at most 1.5x the same aggregate queries stepped through
// bare prepared statements plus the same upserts in one transaction, in the
// same run; and the 200,000-message profile takes at most 4.5x the
// 50,000-message one.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "config/config.hpp"
#include "onboarding/first_scan.hpp"
#include "store/db.hpp"
#include "testing/peers/busy_owner.hpp"

namespace fs = std::filesystem;
namespace scan = kavio::onboarding::first_scan;
using nlohmann::ordered_json;

namespace {

// Compares the first scan with its own queries run bare, and a large profile with one a quarter
// its size. Each profile is a generated message database in its own scratch directory; one_run
// times the whole scan on one of them, and bare steps through the equivalent SQL on the large one.
// Both read their time windows back from this instant, so they cover the same rows. The benchmark
// warms both databases first, then turns a missed goal into an error.
const char* NOW = "2027-01-01T00:00:00Z";

// Owns one generated database and its directory. The scale times 100 is part of the name, so the
// quarter and whole profiles end in 25 and 100 and don't overwrite each other.
struct Profile {
  fs::path dir;
  std::string db;
  explicit Profile(double scale)
      : dir(fs::temp_directory_path() / ("kavio-first-scan-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(static_cast<int>(scale * 100)))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = (dir / "quendo.db").string();
    // Seed 7, the one the other benchmarks share: the run builds it once.
    kavio::testing::peers::write_busy_owner(db, 7, scale);
  }
  ~Profile() { fs::remove_all(dir); }
};

Profile& profile(double scale) {
  // Both statics are constructed on the first call, whichever scale is asked for, so that call
  // pays for generating both databases. Any scale below 1.0 gets the quarter one.
  static Profile quarter(0.25), whole(1.0);
  return scale < 1.0 ? quarter : whole;
}

ordered_json config() {
  // Works on a copy of the defaults. one_run scans with this configuration and bare takes its word
  // lists from it, so both sides search for the same words.
  ordered_json cfg = kavio::config::DEFAULTS();
  cfg["timezone"] = "Europe/Berlin";
  cfg["messages"]["imap"]["username"] = "owner@example.org";
  cfg["calendars"]["owner_aliases"] = ordered_json::array({"Robin Example"});
  return cfg;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// SQLite produces rows as they are stepped, so the query's full cost is only paid by reading to
// the end.
std::int64_t drain(kavio::store::Db& con, const std::string& sql, const std::vector<kavio::store::Param>& params) {
  auto st = con.prepare(sql);
  st.bind_all(params);
  std::int64_t n = 0;
  while (st.step()) ++n;
  return n;
}

// Counts whole 24-hour days back from NOW: back(30) is 2026-12-02T00:00:00Z. The queries compare
// it with ts as text, which follows time order as long as both use the same UTC format.
std::string back(int days) {
  return kavio::util::iso_utc(*kavio::util::parse_iso_utc(NOW) - std::chrono::days(days));
}

// The scan's reads with nothing around them, and its upserts in one transaction.
double bare(kavio::store::Db& con) {
  // Started before any statement is prepared, so preparing and building the SQL count towards the
  // bare side.
  const auto t0 = std::chrono::steady_clock::now();
  const std::string now = NOW;
  // The name the owner's own messages carry most often within a year; on a tie the one with the
  // lowest message id wins.
  drain(con, "SELECT trim(sender_name), count(*) AS n, min(ts), max(ts), min(id) AS f FROM messages WHERE is_from_me = 1 "
             "AND ts >= ? AND ts <= ? AND trim(coalesce(sender_name, '')) != '' GROUP BY trim(sender_name) "
             "ORDER BY n DESC, f LIMIT 1",
        {back(365), now});
  // Calendar titles seen at least three times in 30 days. Case and outer spaces are ignored when
  // grouping, and min(summary) picks one of the spellings to show.
  drain(con, "SELECT min(summary), count(*) AS n, min(calendar), min(ts), max(ts) FROM (SELECT ts, "
             "json_extract(payload, '$.summary') AS summary, json_extract(payload, '$.calendar') AS calendar FROM events "
             "WHERE source = 'calendar' AND ts >= ? AND ts <= ?) GROUP BY lower(trim(summary)) HAVING count(*) >= 3 "
             "ORDER BY n DESC LIMIT 10",
        {back(30), now});
  std::vector<std::pair<std::string, std::string>> chats;
  {
    auto st = con.prepare("SELECT source, chat_id, count(*) AS n, max(ts) AS last FROM messages WHERE ts >= ? AND ts <= ? "
                          "AND is_bulk = 0 AND conversation_kind IN ('direct', 'unknown') AND chat_id IS NOT NULL "
                          "AND chat_id != '' AND sender_raw != '' AND instr(lower(sender_raw), 'noreply') != 1 "
                          "AND instr(lower(sender_raw), 'no-reply') != 1 AND instr(lower(sender_raw), 'donotreply') != 1 "
                          "AND instr(lower(sender_raw), 'do-not-reply') != 1 "
                          "AND instr(lower(sender_raw), 'notification') != 1 "
                          "AND instr(lower(sender_raw), 'mailer-daemon') != 1 "
                          "GROUP BY source, chat_id ORDER BY n DESC, last DESC LIMIT 30");
    st.bind_all({back(90), now});
    while (st.step()) chats.emplace_back(st.get_text(0), st.get_text(1));
  }
  // Finds one message to name a chat by. The comparison sorts as 1 or 0, so an older message with
  // a sender name beats a newer one without. INDEXED BY makes the prepare fail if that index is
  // gone, instead of falling back to a slow plan.
  auto label = con.prepare("SELECT sender_name, sender_alias, sender_raw FROM messages INDEXED BY "
                           "idx_messages_source_chat_ts WHERE source = ? AND chat_id = ? "
                           "AND is_from_me = 0 AND ts >= ? ORDER BY (trim(coalesce(sender_name, '')) != '') DESC, ts DESC "
                           "LIMIT 1");
  // Only the first 10 of the up to 30 chats are looked up.
  for (std::size_t i = 0; i < chats.size() && i < 10; ++i) {
    label.reset();
    label.bind_all({chats[i].first, chats[i].second, back(90)});
    while (label.step()) {
    }
  }
  // Builds one OR group with a placeholder for each word and column, the words in the outer loop.
  // Two columns and two words give four placeholders in the order word 1, word 1, word 2, word 2.
  // n must be at least 1, since "()" is no valid condition.
  const auto any = [](const std::vector<std::string>& columns, std::size_t n) {
    std::string c = "(";
    for (std::size_t w = 0; w < n; ++w)
      for (const auto& col : columns) c += std::string(c.size() > 1 ? " OR " : "") + "instr(lower(" + col + "), ?) > 0";
    return c + ")";
  };
  const auto school = scan::scan_list(config(), "school_words");
  std::vector<kavio::store::Param> p{back(90), now};
  // Each word is bound twice because it is searched in two columns, after the two timestamps that
  // come first in the SQL.
  for (const auto& w : school) {
    p.push_back(w);
    p.push_back(w);
  }
  drain(con, "SELECT count(DISTINCT lower(sender_raw)) FROM messages WHERE is_from_me = 0 AND ts >= ? AND ts <= ? "
             "AND sender_raw != '' AND " + any({"sender_raw", "coalesce(sender_name, '')"}, school.size()), p);
  // The first 16 characters of ts reach to the minute, so several messages sent within one minute
  // give a single row.
  drain(con, "SELECT min(ts) FROM messages WHERE is_from_me = 1 AND ts >= ? AND ts <= ? GROUP BY substr(ts, 1, 16)",
        {back(30), now});
  // The window start sits at index 0 because its placeholder precedes the IN list; the whole
  // vector can then be bound as it is.
  std::vector<kavio::store::Param> sources{back(3)};
  {
    auto st = con.prepare("SELECT DISTINCT source FROM messages WHERE is_from_me = 1 ORDER BY source");
    while (st.step()) sources.push_back(st.get_text(0));
  }
  std::string in = "(";
  // Starts at 1 to skip the window start. Two sources give "(?, ?)"; none gives "()", which SQLite
  // accepts as a list that matches nothing.
  for (std::size_t i = 1; i < sources.size(); ++i) in += i > 1 ? ", ?" : "?";
  in += ")";
  std::vector<std::pair<std::string, std::string>> loops;
  {
    // Chats where someone has written since the owner's last message. If the owner never wrote
    // there, coalesce gives '', which sorts before any timestamp, so all messages of the three
    // days count. The sum counts bodies ending in a question mark once trailing whitespace is cut
    // off.
    auto st = con.prepare(
        "SELECT m.source, m.chat_id, count(*), sum(substr(rtrim(m.body, ' ' || char(9) || char(10) || char(13)), -1) = '?'), "
        "max(m.ts) AS last FROM messages m WHERE m.is_from_me = 0 AND m.ts >= ? AND m.is_bulk = 0 "
        "AND m.conversation_kind IN ('direct', 'unknown') AND m.chat_id IS NOT NULL AND m.chat_id != '' AND m.source IN " +
        in + " AND m.ts > coalesce((SELECT max(o.ts) FROM messages o WHERE o.source = m.source AND o.chat_id = m.chat_id "
             "AND o.is_from_me = 1), '') GROUP BY m.source, m.chat_id ORDER BY last DESC, m.source, m.chat_id");
    st.bind_all(sources);
    while (st.step()) loops.emplace_back(st.get_text(0), st.get_text(1));
  }
  // Every open chat gets a lookup here, with the statement from above and the shorter three-day
  // window.
  for (const auto& [source, chat] : loops) {
    label.reset();
    label.bind_all({source, chat, back(3)});
    while (label.step()) {
    }
  }
  const auto tokens = scan::scan_list(config(), "time_tokens");
  std::vector<kavio::store::Param> t{back(3), now};
  // Only body is searched, so each token is bound once.
  for (const auto& w : tokens) t.push_back(w);
  drain(con, "SELECT count(*) FROM messages WHERE is_from_me = 0 AND ts >= ? AND ts <= ? AND is_bulk = 0 "
             "AND conversation_kind IN ('direct', 'unknown', 'group') AND " + any({"body"}, tokens.size()), t);
  con.begin();
  auto up = con.prepare("INSERT INTO owner_facts (key, value, confidence, evidence, user_confirmed, updated_at) "
                        "VALUES (?, '0', 0.5, '{}', 0, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value "
                        "WHERE owner_facts.user_confirmed = 0");
  for (const auto& k : scan::KEYS()) {
    up.reset();
    // The prefix keeps these rows apart from the facts the scan itself stores under the same keys.
    up.bind_all({"bare:" + k, now});
    up.run();
  }
  con.commit();
  // Read after the commit, so the cost of writing the transaction out is included.
  return seconds(t0);
}

double one_run(double scale) {
  // Opening the database and building the configuration happen before the timer starts.
  auto con = kavio::store::open_db(profile(scale).db);
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(NOW)};
  const auto cfg = config();
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(scan::run(con, cfg, clock));
  return seconds(t0);
}

void BM_FirstScanOnTheBusyOwner(benchmark::State& state) {
  // Both probes are replaced by ones that find nothing, so the result doesn't depend on the
  // machine it runs on.
  scan::set_probes_for_testing(scan::Probes{[] { return std::nullopt; }, [] { return std::nullopt; }});
  profile(0.25);
  profile(1.0);
  one_run(0.25);   // warms the page cache for every side
  one_run(1.0);
  for (auto _ : state) {
    const double run_s = one_run(1.0);
    // A fresh connection, as one_run uses, opened outside the time bare measures.
    auto con = kavio::store::open_db(profile(1.0).db);
    const double bare_s = bare(con);
    const double quarter_s = one_run(0.25);
    state.counters["run_200k_s"] = run_s;
    state.counters["bare_200k_s"] = bare_s;
    state.counters["ratio_to_bare"] = run_s / bare_s;          // goal: <= 1.5
    state.counters["run_50k_s"] = quarter_s;
    state.counters["ratio_200k_to_50k"] = run_s / quarter_s;   // goal: <= 4.5
    // SkipWithError doesn't leave the function, so the second check and the restoring of the
    // probes below still run.
    if (run_s / bare_s > 1.5) state.SkipWithError("the scan is over 1.5x its bare queries");
    if (run_s / quarter_s > 4.5) state.SkipWithError("the scan grows faster than 4.5x from 50,000 to 200,000 messages");
  }
  scan::set_probes_for_testing(std::nullopt);
}
// Every side is warmed above and the counters are the last iteration's, so the
// count is left to the library (one, as each iteration outlasts its minimum time).
BENCHMARK(BM_FirstScanOnTheBusyOwner)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
