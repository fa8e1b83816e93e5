/*
 * Serves the calendar page, its edit form and an on-demand calendar read. Each handler takes the
 * configuration and a connection from the host, lets a calendar module do the work, closes the
 * connection and only then writes its answer. Refusals thrown by those modules become status codes
 * here: 400 for the page, 409 for the form. The edit module reaches the action and plan code
 * through the functions that edit_seams hands it.
 */
#include "routes/calendar.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "actions/agency.hpp"
#include "actions/executors/calendar.hpp"
#include "actions/executors/calendar_google.hpp"
#include "agenda/plan_calendar.hpp"
#include "calendar/calendar_caldav.hpp"
#include "calendar/calendar_edit.hpp"
#include "deliver/channels.hpp"
#include "calendar/calendar_google.hpp"
#include "calendar/calendar_view.hpp"
#include "calendar/feed_status.hpp"
#include "util/errors.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "http/frame.hpp"
#include "http/query.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"

namespace kavio::routes::calendar_routes {

using http::parse_query;
using nlohmann::ordered_json;
namespace fs = calendar::feed_status;

namespace {

// A digest of every calendar row's id, times and payload.
std::string rows_digest(store::Db& con) {
  std::string all;
  // The fixed order makes equal rows give an equal digest. COALESCE turns NULL into empty text, so
  // the two count as the same.
  auto st = con.prepare("SELECT id, ts, COALESCE(ts_end, ''), COALESCE(payload, '') FROM events "
                        "WHERE source = 'calendar' ORDER BY id");
  while (st.step()) {
    for (int i = 0; i < 4; ++i) {
      const std::string v = i == 0 ? std::to_string(st.get_int(0)) : st.get_text(i);
      // Each value is prefixed with its length so that neighbours cannot run together: "ab" then
      // "c" gives 2:ab1:c, while "a" then "bc" gives 1:a2:bc.
      all += std::to_string(v.size()) + ":" + v;
    }
  }
  return util::sha256_hex(all);
}

// /view and /week are one handler: both read date, view and hidden.
void calendar_page(RouteHost& server, Exchange& ex) {
  std::optional<std::string> date;
  std::string mode = "week";
  std::set<std::string> hidden;
  // For date and view the first value decides, even an empty one: it marks the key as seen, and a
  // later date=2027-01-15 is then ignored. Hidden values are all collected, and repeats collapse
  // in the set.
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
    // Only ValueError is answered here, with one fixed message whatever the cause; other
    // exceptions leave the handler.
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

namespace {

calendar::calendar_edit::Seams edit_seams() {
  calendar::calendar_edit::Seams s;
  s.writable = [](const ordered_json& cfg) { return actions::executors::calendar::writable(cfg); };
  s.resolvable_name = [](store::Db& con, const ordered_json& cfg, const std::string& name) {
    return actions::executors::calendar_google::resolvable_name(cfg, name, &con);
  };
  s.propose = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& type,
                 const ordered_json& params, const std::vector<std::string>& source_refs) {
    // The edit is filed as the user's own untainted proposal, without speech. The proposer and the
    // reason code are stored with the action in the outbox.
    actions::agency::NoticeOptions o;
    o.domain = "admin";
    o.type_ = "action_confirm";
    o.proposed_level = 3;
    o.source_refs = source_refs;
    o.tainted = false;
    o.proposed_by = "user";
    o.speak = false;
    return actions::agency::propose_and_notify(con, cfg, clock, deliver::channel_router(), type, params,
                                               {calendar::calendar_edit::REASON_CODE}, "Calendar change",
                                               "Your calendar change is ready.", o)
        .first;
  };
  s.apply_owner_edit = [](store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& id,
                          const std::optional<std::tuple<std::string, std::string, std::string>>& content) {
    agenda::plan_mirror::apply_owner_edit(con, cfg, clock, id, content);
  };
  return s;
}

}  // namespace

void get_calendar_edit(RouteHost& server, Exchange& ex) {
  std::optional<std::string> ref;
  // The first event_ref wins. With none given, ref stays unset and the form comes back blank for a
  // new event.
  for (const auto& [k, v] : parse_query(ex.request().query))
    if (k == "event_ref") {
      ref = v;
      break;
    }
  const auto cfg = server.cfg();
  store::Db con = server.con();
  ordered_json body;
  try {
    body = calendar::calendar_edit::metadata(con, *cfg, server.clock(), ref, edit_seams());
  } catch (const calendar::calendar_edit::CalendarEditError& e) {
    con.close();
    return ex.deny(409, e.what());
  }
  con.close();
  ex.json(body);
}

void post_calendar_edit(RouteHost& server, Exchange& ex) {
  const auto raw = ex.read_body();
  if (!raw) return;
  ordered_json body;
  try {
    // Malformed JSON is refused before a connection is opened. Valid JSON of the wrong shape, such
    // as [1, 2], passes here and is refused by submit.
    body = ordered_json::parse(*raw);
  } catch (const ordered_json::parse_error& e) {
    return ex.deny(409, e.what());
  }
  const auto cfg = server.cfg();
  store::Db con = server.con();
  ordered_json out;
  try {
    out = calendar::calendar_edit::submit(con, *cfg, server.clock(), body, edit_seams());
  } catch (const calendar::calendar_edit::CalendarEditError& e) {
    // A refusal can arrive in the middle of a transaction, so its partial writes are undone before
    // the connection closes.
    if (con.in_transaction()) con.rollback();
    con.close();
    return ex.deny(409, e.what());
  }
  con.close();
  ex.json(out);
}

void get_calendar_view(RouteHost& server, Exchange& ex) { calendar_page(server, ex); }
void get_calendar_week(RouteHost& server, Exchange& ex) { calendar_page(server, ex); }

void post_calendar_refresh(RouteHost& server, Exchange& ex) {
  // The body must be readable, but its content is not used.
  if (!ex.read_body()) return;
  const auto cfg = server.cfg();
  const util::Clock& clock = server.clock();
  store::Db con = server.con();
  // This must be taken before the read, since it is what the rows are compared with afterwards.
  const std::string before = rows_digest(con);
  fs::request(con, clock);
  bool failed = false;
  try {
    fs::read_google(con, *cfg, clock, true, [](store::Db& c, const ordered_json& k, const util::Clock& t) {
      return calendar::calendar_google::first_read(c, k, t);
    });
  } catch (const calendar::ConnectorError&) {
    // A connector failure is not an HTTP error: partial writes are undone and the answer still
    // goes out, with read set to false.
    if (con.in_transaction()) con.rollback();
    failed = true;
  }
  // The comparison is by content, so rows rewritten with the same values count as unchanged.
  const bool changed = rows_digest(con) != before;
  const auto at = fs::last_read(con);
  // Not throwing is not enough to report a read: if the request is still pending afterwards, read
  // is false too. read_at is null when no read has been recorded.
  ordered_json body = {{"read", !failed && !fs::pending(con)},
                       {"changed", changed},
                       {"read_at", at ? ordered_json(util::iso_utc(*at)) : ordered_json()}};
  con.close();
  ex.json(body);
}

void register_calendar_routes() {
  http::register_route("GET", "/api/calendar/edit", get_calendar_edit);
  http::register_route("GET", "/api/calendar/week", get_calendar_week);
  http::register_route("GET", "/api/calendar/view", get_calendar_view);
  http::register_route("POST", "/api/calendar/edit", post_calendar_edit);
  http::register_route("POST", "/api/calendar/refresh", post_calendar_refresh);
}

}  // namespace kavio::routes::calendar_routes
