/*
 * Answers the calendar page and the owner's request for a fresh Google read. Each handler works on
 * its own connection and closes it before it answers. The page handler turns query parameters into
 * one view call; the refresh handler compares the calendar rows before and after the read.
 */
#include "webserver/calendar_routes.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "calendar/calendar_caldav.hpp"
#include "calendar/calendar_google.hpp"
#include "calendar/calendar_view.hpp"
#include "calendar/feed_status.hpp"
#include "util/errors.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "webserver/http_frame.hpp"
#include "webserver/window_server.hpp"

namespace kavio::webserver::calendar_routes {

using nlohmann::ordered_json;
namespace fs = calendar::feed_status;

namespace {

// A digest of every calendar row's id, times and payload.
std::string rows_digest(store::Db& con) {
  // Each field goes in behind its length, so text moving between neighbours changes the digest:
  // "ab","c" gives 2:ab1:c while "a","bc" gives 1:a2:bc. The ORDER BY keeps equal rows giving
  // equal digests.
  std::string all;
  auto st = con.prepare("SELECT id, ts, COALESCE(ts_end, ''), COALESCE(payload, '') FROM events "
                        "WHERE source = 'calendar' ORDER BY id");
  while (st.step()) {
    for (int i = 0; i < 4; ++i) {
      const std::string v = i == 0 ? std::to_string(st.get_int(0)) : st.get_text(i);
      all += std::to_string(v.size()) + ":" + v;
    }
  }
  return util::sha256_hex(all);
}

// /view and /week are one handler: both read date, view and hidden.
void calendar_page(WindowServer& server, Exchange& ex) {
  // The first date and the first view count even when empty, so "date=&date=2026-01-02" leaves the
  // date unset. Each non-empty hidden value is added to the set.
  std::optional<std::string> date;
  std::string mode = "week";
  std::set<std::string> hidden;
  bool seen_date = false, seen_view = false;
  for (const auto& [k, v] : parse_query(ex.request().query)) {
    if (k == "date" && !seen_date) {
      seen_date = true;
      if (!v.empty()) date = v;
    } else if (k == "view" && !seen_view) {
      seen_view = true;
      if (!v.empty()) mode = v;
    } else if (k == "hidden" && !v.empty()) {
      hidden.insert(v);
    }
  }
  const auto cfg = server.cfg();
  store::Db con = server.con();
  ordered_json body;
  try {
    body = calendar::calendar_view::view(con, *cfg, server.clock(), date, mode, hidden);
  } catch (const util::ValueError&) {
    con.close();
    ex.deny(400, calendar::calendar_view::DATE_MESSAGE);
    return;
  }
  con.close();
  ex.json(body);
}

}  // namespace

void get_calendar_view(WindowServer& server, Exchange& ex) { calendar_page(server, ex); }
void get_calendar_week(WindowServer& server, Exchange& ex) { calendar_page(server, ex); }

void post_calendar_refresh(WindowServer& server, Exchange& ex) {
  if (!ex.read_body()) return;
  const auto cfg = server.cfg();
  const util::Clock& clock = server.clock();
  store::Db con = server.con();
  const std::string before = rows_digest(con);
  // Recorded before the read, so that a request the read does not serve can still show as pending
  // below.
  fs::request(con, clock);
  bool failed = false;
  try {
    fs::read_google(con, *cfg, clock, true, [](store::Db& c, const ordered_json& k, const util::Clock& t) {
      return calendar::calendar_google::first_read(c, k, t);
    });
  } catch (const calendar::ConnectorError&) {
    // A read that threw halfway may have left its transaction open; the digest must not count its
    // half-written rows.
    if (con.in_transaction()) con.rollback();
    failed = true;
  }
  const bool changed = rows_digest(con) != before;
  const auto at = fs::last_read(con);
  // "read" needs both: no connector error, and no request still waiting.
  ordered_json body = {{"read", !failed && !fs::pending(con)},
                       {"changed", changed},
                       {"read_at", at ? ordered_json(util::iso_utc(*at)) : ordered_json()}};
  con.close();
  ex.json(body);
}

}  // namespace kavio::webserver::calendar_routes
