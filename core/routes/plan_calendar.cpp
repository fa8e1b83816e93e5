/*
 * Offers the calendars the plan can be written to, saves the owner's pick and has a new calendar
 * created through an approval. The listing handler answers in select mode with entries, or in text
 * mode with a reason when no list can be had. Creating first looks for a calendar with the plan's
 * name, then for a waiting proposal, and only then proposes one. Picking and creating both end in
 * pc_select, which saves the id and tests the target. The list comes from a function in a shared
 * slot behind a mutex, which must be installed before a listing can succeed.
 */
#include "routes/plan_calendar.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>

#include "actions/agency.hpp"
#include "actions/executors/calendar_google.hpp"
#include "actions/executors/calendar_plan.hpp"
#include "actions/ledger.hpp"
#include "calendar/caldav_client.hpp"
#include "calendar/calendar_caldav.hpp"
#include "calendar/google_reader.hpp"
#include "deliver/channels.hpp"
#include "store/db.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "http/settings_writer.hpp"
#include "routes/accounts.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::routes::plan_calendar {

// Sent both when an earlier proposal is still waiting and when this request's own proposal is left
// waiting.
constexpr const char* PROVISION_WAITING = "Waiting for your OK: approve \"Create a calendar\" in Actions.";

using nlohmann::ordered_json;
namespace cg = actions::executors::calendar_google;
namespace cp = actions::executors::calendar_plan;

namespace {

// The mutex and the slot are function statics, built on first use, so code that runs during static
// initialisation finds them ready.
std::mutex& pc_mutex() {
  static std::mutex m;
  return m;
}
// Takes no lock itself; pc_list and set_list_function hold pc_mutex around it.
ListFn& pc_list_slot() {
  static ListFn f;
  return f;
}

// Returns a reference into cfg, or to a shared empty object when the section is absent or no
// object. Callers can search it without a check, but must not keep it longer than cfg.
const ordered_json& pc_calendars(const ordered_json& cfg) {
  static const ordered_json empty = ordered_json::object();
  if (!cfg.is_object()) return empty;
  auto c = cfg.find("calendars");
  return c != cfg.end() && c->is_object() ? *c : empty;
}

// Used as the detail only when the consent started without an error.
constexpr const char* SCOPE_CONSENT_STARTED =
    "Google needs one more permission. Approve it in the browser, then press this again.";

// Mail read through the Google sign-in rides on the same consent.
bool pc_imap_by_google(const ordered_json& cfg) {
  // Each level is checked to be an object before the next lookup, so a config without messages or
  // imap gives false.
  if (!cfg.is_object()) return false;
  auto m = cfg.find("messages");
  if (m == cfg.end() || !m->is_object()) return false;
  auto i = m->find("imap");
  return i != m->end() && i->is_object() && util::text_of(*i, "auth") == "google";
}

// " Google " becomes "google", and a blank setting falls back to "caldav".
std::string pc_provider(const ordered_json& cfg) {
  std::string p = util::trim(util::text_of(pc_calendars(cfg), "write_provider"));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return p.empty() ? "caldav" : p;
}

// The installed list, on the route's own connection.
ordered_json pc_list(RouteHost& server, const ordered_json& cfg, const std::string& account) {
  ListFn fn;
  {
    // The function is copied out under the lock and called after it is released. A slow listing
    // therefore does not block set_list_function, and a replacement made meanwhile does not
    // disturb the running call.
    std::lock_guard lock(pc_mutex());
    fn = pc_list_slot();
  }
  // Both callers catch this like a failed listing: the picker turns to text mode, and creating
  // goes on with an empty list.
  if (!fn) throw std::runtime_error("no calendar list is installed");
  store::Db con = server.con();
  return fn(con, server.clock(), cfg, account);
}

// The read calendars' names and the ids the owner's map gives for them.
std::pair<std::set<std::string>, std::set<std::string>> pc_read(const ordered_json& cfg) {
  const ordered_json& c = pc_calendars(cfg);
  std::set<std::string> names, ids;
  // An entry may be a plain name or an object with a name; other kinds and blank names are
  // skipped. For example, ["Work", {"name": "Home"}, 5] gives Work and Home.
  for (const char* key : {"ics", "include"}) {
    auto list = c.find(key);
    if (list == c.end() || !list->is_array()) continue;
    for (const auto& e : *list) {
      std::string name = e.is_string() ? e.get<std::string>() : e.is_object() ? util::text_of(e, "name") : "";
      if (!util::trim(name).empty()) names.insert(util::trim(name));
    }
  }
  if (const std::string custody = util::trim(util::text_of(c, "custody_calendar")); !custody.empty()) names.insert(custody);
  // A name counts as an id too, since a CalDAV calendar has its display name as its id. If Work is
  // mapped to abc, ids holds both Work and abc.
  for (const auto& n : names) {
    ids.insert(n);
    if (auto mapped = cg::mapped_name(cfg, n); mapped && !mapped->empty()) ids.insert(*mapped);
  }
  return {names, ids};
}

// Carries the same five keys as the select answer, so a reader finds the same fields in either
// mode.
ordered_json pc_text_mode(const std::string& current, const char* reason, const char* help) {
  return ordered_json{{"mode", "text"}, {"calendars", ordered_json::array()}, {"current", current}, {"reason", reason},
                      {"help", help}};
}

// A failed Google list as the picker's text mode, by its reason.
void pc_google_failed(Exchange& ex, const std::string& current, const std::exception_ptr& failure) {
  // Rethrown to sort the failure by type. The typed refusal must be caught before the general
  // handler, which then looks for a scope refusal in the message text and treats the rest as
  // unreachable.
  try {
    std::rethrow_exception(failure);
  } catch (const cg::CalendarListRefused&) {
    return ex.json(pc_text_mode(current, "scope",
                                "To pick from a list, connect Google again under Sources and allow Kavio to see your "
                                "list of calendars; until then, paste the calendar id from its Google settings."));
  } catch (const std::exception& e) {
    if (cg::scope_refused(e.what()) || std::string(e.what()) == "Google Calendar list permission is unavailable")
      return ex.json(pc_text_mode(current, "scope",
                                  "To pick from a list, connect Google again under Sources and allow Kavio to see "
                                  "your list of calendars; until then, paste the calendar id from its Google settings."));
    return ex.json(pc_text_mode(current, "unreachable",
                                "Google did not answer, so paste the calendar id from its Google settings, or reload later."));
  }
}

// The choice stays saved even when the target cannot be written to: ok is true in either case, and
// state and detail tell the difference.
ordered_json pc_select(RouteHost& server, const std::string& value) {
  const std::string trimmed = util::trim(value);
  // Has to come before resolve_target, which tests the config as it stands after the save.
  persist_cfg_path(server, {"calendars", "kavio_calendar"}, trimmed);
  std::string state = "ready";
  std::string detail = "Saved. The plan is written there on the next pass, within two minutes.";
  try {
    // Reads the config from the server again instead of relying on a handle taken before the save.
    // Only PlanCalendarUnavailable is handled here; other exceptions pass to the caller.
    cp::resolve_target(*server.cfg());
  } catch (const cp::PlanCalendarUnavailable& e) {
    // The state "unconfigured" is worded as a valid choice, while other states are reported with
    // the exception's own detail.
    state = e.state();
    detail = state == "unconfigured" ? "Saved. The plan stays in the app." : "Saved, but Kavio cannot write there yet: " + e.detail();
  }
  return ordered_json{{"ok", true}, {"kavio_calendar", trimmed}, {"state", state}, {"detail", detail}};
}

}  // namespace

// An empty function is accepted and has the effect of removing the list: pc_list then throws.
void set_list_function(ListFn fn) {
  std::lock_guard lock(pc_mutex());
  pc_list_slot() = std::move(fn);
}
KAVIO_SEAM("routes.plan_calendar.list_function", pc_list_slot());

// Gives entries with id, name and primary, the fields the handlers below read. Failures are
// thrown, not turned into an empty list, so the picker can tell its user why there is no list.
ordered_json native_list(store::Db& con, const util::Clock& clock, const ordered_json& cfg, const std::string& account) {
  ordered_json out = ordered_json::array();
  if (account == cp::CALDAV_ACCOUNT) {
    // A CalDAV calendar is chosen by its display name, its id here.
    calendar::caldav::CaldavClient client(calendar::caldav_login(calendar::read_calendar_settings(cfg)));
    // Calendars without a display name are left out, since their id here would be blank. None is
    // marked primary, so on this branch only cp::is_main can make one count as main.
    for (const auto& c : client.calendars())
      if (!util::trim(c.display_name).empty())
        out.push_back(ordered_json{{"id", c.display_name}, {"name", c.display_name}, {"primary", false}});
    return out;
  }
  for (const auto& c : calendar::google_reader::list_calendars(con, cfg, clock, account).calendars)
    out.push_back(ordered_json{{"id", c.id}, {"name", c.name}, {"primary", c.primary}});
  return out;
}

void get_plan_calendars(RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  const std::string current = cp::configured(*cfg);
  const std::string provider = pc_provider(*cfg);
  const bool caldav = provider == "caldav";
  // The checks down to the account use the config alone, so a setup that cannot work is answered
  // without a connection or a listing.
  if (!caldav && provider != "google")
    return ex.json(pc_text_mode(current, "not_google",
                                "The plan can only go to a Google or CalDAV calendar. Connect one under Sources, or "
                                "paste a calendar id here."));
  if (caldav && util::trim(util::text_of(pc_calendars(*cfg), "caldav_url")).empty())
    return ex.json(pc_text_mode(current, "not_connected",
                                "Set up your CalDAV calendar under Sources to choose from its calendars, or type a "
                                "calendar's name here."));
  // The account also selects the branch in native_list, which compares it with the same
  // CALDAV_ACCOUNT constant.
  const std::string account = caldav ? std::string(cp::CALDAV_ACCOUNT) : cg::write_target(*cfg).first;
  if (account.empty())
    return ex.json(pc_text_mode(current, "not_connected",
                                "Connect Google under Sources to choose from your calendars, or paste a calendar id here."));
  ordered_json list;
  try {
    list = pc_list(server, *cfg, account);
  } catch (const std::exception&) {
    // Only Google failures are sorted by reason; a CalDAV failure is reported as unreachable.
    if (caldav)
      return ex.json(pc_text_mode(current, "unreachable",
                                  "The CalDAV server did not answer, so type the calendar's name here, or reload later."));
    return pc_google_failed(ex, current, std::current_exception());
  }
  const auto [names, ids] = pc_read(*cfg);
  ordered_json calendars = ordered_json::array();
  if (list.is_array())
    for (const auto& c : list) {
      if (!c.is_object()) continue;
      const std::string id = util::text_of(c, "id"), name = util::text_of(c, "name");
      auto primary = c.find("primary");
      // Either the list's own flag or the config can make a calendar the main one, and a main
      // calendar is not blocked even if it is read.
      const bool main = (primary != c.end() && primary->is_boolean() && primary->get<bool>()) || cp::is_main(*cfg, id);
      // Matched by id or by name, because the config may hold either. With include ["Family"] and
      // no mapping, an entry with id x1 and name Family matches by name and is blocked unless it
      // is main.
      const bool read = ids.count(id) > 0 || names.count(util::trim(name)) > 0;
      calendars.push_back(ordered_json{{"id", id}, {"name", name},
                                       {"blocked", !main && read ? "Kavio reads appointments from it" : ""}});
    }
  ex.json(ordered_json{{"mode", "select"}, {"calendars", calendars}, {"current", current}, {"reason", nullptr},
                       {"help", ""}});
}

void post_plan_calendar_create(RouteHost& server, Exchange& ex) {
  // The route takes no parameters: the body is drained and ignored.
  if (!ex.read_body()) return;
  const auto cfg = server.cfg();
  const std::string account = cg::write_target(*cfg).first;
  if (account.empty())
    return ex.json(ordered_json{{"ok", false}, {"reason", "not_connected"}, {"detail", "Connect Google under Sources first."}});
  // The listing, the check for a waiting proposal and a new one are one
  // step: two taps at once never create or propose two calendars.
  static std::mutex propose_mu;
  // A unique_lock, so that it can be released by hand below; the early returns release it through
  // its destructor.
  std::unique_lock propose_lock(propose_mu);
  ordered_json list = ordered_json::array();
  try {
    list = pc_list(server, *cfg, account);
  } catch (const std::exception&) {
    // A failed listing counts as no match found, so the request goes on to the waiting check
    // instead of ending here.
    list = ordered_json::array();
  }
  if (list.is_array())
    for (const auto& c : list) {
      // The name must match exactly. The primary calendar is passed over even if it bears that
      // name, and the first other match is selected in place of a new proposal.
      if (!c.is_object() || util::text_of(c, "name") != PLAN_CALENDAR_NAME) continue;
      auto primary = c.find("primary");
      if (primary != c.end() && primary->is_boolean() && primary->get<bool>()) continue;
      return ex.json(pc_select(server, util::text_of(c, "id")));
    }
  store::Db con = server.con();
  const ordered_json waiting = ordered_json{{"ok", false}, {"reason", "waiting"}, {"detail", PROVISION_WAITING}};
  // Only rows still in proposed count, so an earlier attempt that failed or was carried out does
  // not stop a new one. A query without a value counts as zero.
  if (con.scalar_int("SELECT count(*) FROM action_outbox WHERE action_type = 'calendar.provision' AND status = 'proposed'")
          .value_or(0) > 0) {
    con.close();
    return ex.json(waiting);
  }
  actions::agency::NoticeOptions o;
  o.proposed_by = "user";
  o.speak = false;
  // Stays empty if the proposal or the reading back throws, and the request then falls through to
  // the failed answer at the end.
  std::optional<ordered_json> row;
  try {
    const auto [id, rec] = actions::agency::propose_and_notify(
        con, *cfg, server.clock(), deliver::channel_router(), "calendar.provision",
        ordered_json{{"summary", PLAN_CALENDAR_NAME}}, {"owner_settings_request"}, "Create a calendar",
        PLAN_CALENDAR_NAME, o);
    // Read back from the ledger because the stored status decides the answer: still proposed,
    // executed, or failed with a reason.
    row = actions::ledger::get_action(con, id);
  } catch (const std::exception&) {
    // The exception may have left a transaction open on this connection, so it is ended before the
    // close.
    if (con.in_transaction()) con.rollback();
  }
  con.close();
  // By now a waiting proposal is on record, where the next request's count finds it. Saving the
  // choice or starting a consent need not hold up other requests.
  propose_lock.unlock();
  // Left for the owner's approval: no failure, and no second proposal.
  if (row && (*row)["status"] == "proposed") return ex.json(waiting);
  // An executed row's result is used as the new calendar's id, so an empty or non-text result does
  // not count as success. The row is not const, so an absent key reads as null and the test fails
  // quietly.
  if (row && (*row)["status"] == "executed" && (*row)["result"].is_string() &&
      !(*row)["result"].get<std::string>().empty())
    return ex.json(pc_select(server, (*row)["result"].get<std::string>()));
  if (row && (*row)["failure"].is_string() && cg::scope_refused((*row)["failure"].get<std::string>())) {
    // The missing permission is asked for in a fresh consent for that account.
    const auto error = accounts_routes::start_google_connect(server, account, pc_imap_by_google(*cfg), false);
    // Shows the error if the consent could not start, otherwise the request to approve it. Both
    // carry ok false, since no calendar exists yet and the owner has to press again.
    return ex.json(ordered_json{{"ok", false}, {"reason", "scope"}, {"detail", error.value_or(SCOPE_CONSENT_STARTED)}});
  }
  ex.json(ordered_json{{"ok", false}, {"reason", "failed"}, {"detail", "Google did not create the calendar. Try again later."}});
}

// Takes a body its caller has already parsed. A body that is no object has no value to find and
// gets the same 400 as a value that is not text.
void post_plan_calendar_select(RouteHost& server, Exchange& ex, const ordered_json& body) {
  auto value = body.find("value");
  if (value == body.end() || !value->is_string()) return ex.deny(400, BAD_VALUE);
  const std::string text = value->get<std::string>();
  std::size_t points = 0;
  // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are skipped.
  // An é, stored as C3 A9, adds one, so 1024 of them pass although they take 2048 bytes.
  for (unsigned char c : text) points += (c & 0xC0) != 0x80;
  // Checked on the text before pc_select trims it, so a trailing line break is refused, not cut
  // off. An empty text passes and is saved as such.
  if (points > 1024 || text.find_first_of("\r\n\t") != std::string::npos) return ex.deny(400, BAD_VALUE);
  ex.json(pc_select(server, text));
}

// Binds the two handlers with the route signature; post_plan_calendar_select needs a third
// argument and is called directly.
void register_plan_calendar_routes() {
  http::register_route("GET", "/api/settings/plan-calendars", get_plan_calendars);
  http::register_route("POST", "/api/settings/plan-calendar/create", post_plan_calendar_create);
}

}  // namespace kavio::routes::plan_calendar
