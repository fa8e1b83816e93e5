// The actions page's read at size, as p50/p95 of timed runs on a migrated
// database file: what GET /api/agency builds (waiting decisions with their
// previews and evidence, recent outcomes, scope policies) over 600 proposed
// and 50 recent rows, beside a bare SELECT of the same rows with their JSON
// columns decoded, in the same run. Goal: the view's p50 at most 3x the bare
// read's. Each run opens its own connection, as the window's handler does;
// the two kinds of run alternate.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "views/agency_view.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"

using nlohmann::ordered_json;
namespace store = kavio::store;
namespace view = kavio::views::agency_view;

namespace {

struct Stats {
  double p50, p95;
};

Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.95))]};
}

// Runs of the two alternate, so that both see the same load on a shared
// machine; each is warmed once first.
std::pair<Stats, Stats> time_alternating(int runs, const std::function<void()>& a, const std::function<void()>& b) {
  std::vector<double> ms_a, ms_b;
  a();
  b();
  const auto timed = [](const std::function<void()>& fn, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  for (int i = 0; i < runs; ++i) {
    timed(a, ms_a);
    timed(b, ms_b);
  }
  return {stats_of(std::move(ms_a)), stats_of(std::move(ms_b))};
}

void fill(store::Db& con) {
  kavio::privacy::add_entity(con, "Jo Marsh", "person", "contact");
  con.commit();
  con.begin();
  auto ms = con.prepare(
      "INSERT INTO messages (id, source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me)"
      " VALUES (?1, 'mail', ?2, ?3, 'jo@example.org', '[[Contact1]]', '2026-03-09T10:00:00Z', 'Can we meet Friday?', 0)");
  for (int i = 1; i <= 2000; ++i) {
    ms.bind_all({i, "r" + std::to_string(i), "chat" + std::to_string(i % 50)});
    ms.run();
    ms.reset();
  }
  auto os = con.prepare(
      "INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition, reason_codes,"
      " source_refs, tainted, executed_at) VALUES ('2026-03-09T10:00:00Z', '2026-03-09T10:00:00Z', ?1, ?2, ?3,"
      " 'notify_confirm', ?4, ?5, ?6, ?7)");
  for (int i = 1; i <= 650; ++i) {
    const bool recent = i > 600;
    std::string type, params, refs = "[]";
    switch (i % 3) {
      case 0:
        type = "email.send";
        params = R"({"to": "jo@example.org", "subject": "Friday", "body": "Yes, [[Contact1]], Friday works."})";
        refs = "[\"message:" + std::to_string(i) + "\"]";
        break;
      case 1:
        type = "memory.note";
        params = R"({"body": "[[Contact1]] prefers mornings", "domain": "people"})";
        refs = "[\"message:" + std::to_string(i) + "\"]";
        break;
      default:
        type = "calendar.create";
        params = R"({"summary": "Coffee with [[Contact1]]", "start": "2026-03-13T09:00:00Z", "end": "2026-03-13T10:00:00Z"})";
        break;
    }
    os.bind_all({type, params, std::string(recent ? "executed" : "proposed"),
                 std::string(R"(["message_reply", "taint_requires_confirmation"])"), refs, i % 2,
                 recent ? store::Param("2026-03-09T11:00:00Z") : store::Param()});
    os.run();
    os.reset();
  }
  con.commit();
}

}  // namespace

int main() {
  const auto dir = store::testing::make_temp_dir("kavio-agency-view-bench");
  const std::string path = store::testing::fresh_db_copy(dir, "agency.db");
  {
    store::Db con = store::Db::open(path);
    fill(con);
  }
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z")};
  const ordered_json cfg = {{"timezone", "Europe/Berlin"}, {"actions", ordered_json::object()}};
  const auto page_run = [&] {
    store::Db con = store::Db::open(path);
    const ordered_json body = view::agency_page(con, cfg, clock);
    if (body["pending"].size() != 500 || body["recent"].size() != 50) std::abort();
  };
  const auto bare_run = [&] {
    store::Db con = store::Db::open(path);
    std::size_t n = 0;
    for (const auto& r : con.query("SELECT * FROM action_outbox WHERE status IN ('proposed', 'executed') ORDER BY id DESC LIMIT 550")) {
      for (const char* col : {"params", "reason_codes", "source_refs"}) {
        const auto v = ordered_json::parse(r.get_text(col), nullptr, false);
        n += v.size();
      }
    }
    if (n == 0) std::abort();
  };
  const auto [view_stats, bare_stats] = time_alternating(40, page_run, bare_run);
  const double ratio = view_stats.p50 / bare_stats.p50;
  std::printf("%-44s p50 %8.3f ms  p95 %8.3f ms\n", "GET /api/agency (600 waiting, 50 recent)", view_stats.p50,
              view_stats.p95);
  std::printf("%-44s p50 %8.3f ms  p95 %8.3f ms\n", "bare SELECT and JSON decode of the rows", bare_stats.p50,
              bare_stats.p95);
  std::printf("%-44s %.2fx  goal <= 3x  %s\n", "ratio (p50)", ratio, ratio <= 3.0 ? "met" : "MISSED");
  std::filesystem::remove_all(dir);
  return 0;
}
