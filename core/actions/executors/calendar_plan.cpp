/*
 * Finds the calendar that carries the day plan and decides whether an event in it may still be
 * changed. resolve_target reads the configuration, takes the CalDAV or Google branch by write
 * provider, and refuses a calendar the assistant also reads appointments from, because the plan
 * would come back as appointments; the Google main calendar is exempt. own_event chains parse_ref,
 * resolve_target and a lookup in plan_calendar_events, so the ref's form and the target are
 * settled before the database is asked. Refusals raise PlanCalendarError, or its subclass
 * PlanCalendarUnavailable when the configuration gives no usable target.
 */
#include "actions/executors/calendar_plan.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

#include "actions/executors/calendar_google.hpp"
#include "store/db.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"

namespace kavio::actions::executors::calendar_plan {

using nlohmann::ordered_json;
namespace cg = calendar_google;

namespace {

// Falls back to a shared empty object, so callers can use find without checking types. Otherwise
// the result points into cfg, which must outlive it.
const ordered_json& cp_calendars(const ordered_json& cfg) {
  static const ordered_json empty = ordered_json::object();
  if (!cfg.is_object()) return empty;
  auto c = cfg.find("calendars");
  return c != cfg.end() && c->is_object() ? *c : empty;
}

// The names of the calendars the assistant reads.
std::vector<std::string> cp_read_calendars(const ordered_json& cfg) {
  const ordered_json& c = cp_calendars(cfg);
  std::vector<std::string> out;
  for (const char* key : {"ics", "include"}) {
    auto list = c.find(key);
    if (list == c.end() || !list->is_array()) continue;
    for (const auto& e : *list) {
      std::string name;
      // An entry may be plain text or an object with a name; anything else leaves the name empty
      // and is dropped below.
      if (e.is_string()) name = e.get<std::string>();
      else if (e.is_object()) name = util::text_of(e, "name");
      if (!util::trim(name).empty()) out.push_back(util::trim(name));
    }
  }
  const std::string custody = util::trim(util::text_of(c, "custody_calendar"));
  if (!custody.empty()) out.push_back(custody);
  return out;
}

bool cp_listed(const std::vector<std::string>& names, const std::string& value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// The lambda takes unsigned char because isalnum is undefined for negative values, which a plain
// char can hold.
bool cp_valid_id(const std::string& id) {
  if (id.empty() || id.size() > 1024) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

std::string cp_write_provider(const ordered_json& cfg) {
  std::string p = util::ascii_lower(util::trim(util::text_of(cp_calendars(cfg), "write_provider")));
  return p.empty() ? "caldav" : p;
}

}  // namespace

std::string configured(const ordered_json& cfg) { return util::trim(util::text_of(cp_calendars(cfg), "kavio_calendar")); }

// The main calendar is "primary" or the address of a configured account, compared without case.
bool is_main(const ordered_json& cfg, const std::string& calendar_id) {
  if (calendar_id == "primary") return true;
  const std::string id = util::ascii_lower(util::trim(calendar_id));
  for (const auto& a : cg::accounts(cfg))
    if (util::ascii_lower(a) == id) return true;
  return false;
}

std::pair<std::string, std::string> resolve_target(const ordered_json& cfg) {
  const std::string setting = configured(cfg);
  if (setting.empty())
    throw PlanCalendarUnavailable("unconfigured", "The plan calendar is not set, so the plan stays in the app only.");
  const std::string provider = cp_write_provider(cfg);
  if (provider == "caldav") {
    if (util::trim(util::text_of(cp_calendars(cfg), "caldav_url")).empty())
      throw PlanCalendarUnavailable("not_connected", "No CalDAV calendar server is set up.");
    // Its entries would come back as appointments and be planned around.
    if (cp_listed(cp_read_calendars(cfg), setting))
      throw PlanCalendarUnavailable("conflict", "'" + setting +
                                                    "' is also a calendar Kavio reads appointments from; the plan "
                                                    "calendar must be a separate one.");
    return {CALDAV_ACCOUNT, setting};
  }
  if (provider != "google")
    throw PlanCalendarUnavailable("unsupported_provider",
                                  "The plan calendar can only be a Google calendar or a CalDAV calendar.");
  std::string id;
  // A mapped name wins over reading the setting as an id, so "Plan" can stand for a long calendar
  // address. An unmapped "Holidays" has no "@" and leaves id empty.
  if (auto mapped = cg::mapped_name(cfg, setting)) id = *mapped;
  else if (setting.find('@') != std::string::npos || setting == "primary") id = setting;
  const auto read = cp_read_calendars(cfg);
  // Runs before the empty-id check, so an unmapped "Work" that is also read reports conflict
  // rather than unresolved.
  if (cp_listed(read, setting) && !is_main(cfg, id))
    throw PlanCalendarUnavailable("conflict", "'" + setting +
                                                  "' is also a calendar Kavio reads appointments from; the plan "
                                                  "calendar must be a separate one.");
  if (id.empty())
    throw PlanCalendarUnavailable(
        "unresolved", "'" + setting + "' is not a Google calendar id; paste the id from the calendar's settings (Integrate calendar).");
  const std::string account = cg::write_target(cfg).first;
  if (account.empty()) throw PlanCalendarUnavailable("not_connected", "No Google account is connected.");
  // The check above compared the setting as written; this one catches a read list that holds the
  // mapped id instead.
  if (cp_listed(read, id) && !is_main(cfg, id))
    throw PlanCalendarUnavailable("conflict", "Kavio also reads appointments from that calendar.");
  return {account, id};
}

bool is_plan_ref(const std::string& event_ref) { return util::trim(event_ref).rfind(PLAN_REF_PREFIX, 0) == 0; }

std::string parse_ref(const std::string& event_ref) {
  const std::string ref = util::trim(event_ref);
  if (ref.rfind(PLAN_REF_PREFIX, 0) != 0) throw PlanCalendarError("not a plan event ref: '" + event_ref + "'");
  const std::string id = ref.substr(std::string(PLAN_REF_PREFIX).size());
  if (!cp_valid_id(id)) throw PlanCalendarError("malformed plan event id in '" + event_ref + "'");
  return id;
}

std::tuple<std::string, std::string, std::string> own_event(store::Db& con, const ordered_json& cfg,
                                                            const std::string& event_ref) {
  const std::string id = parse_ref(event_ref);
  const auto [account, calendar_id] = resolve_target(cfg);
  auto row = con.query_one("SELECT origin, owner_held, status, calendar_id FROM plan_calendar_events WHERE event_id = ?1",
                           {id});
  if (!row) throw PlanCalendarError(event_ref + " is not an event Kavio wrote");
  // A null owner_held counts as 0, so the entry is still the assistant's.
  if (row->get_text("origin") != "kavio" || row->opt_int("owner_held").value_or(0) != 0)
    throw PlanCalendarError(event_ref + " is the owner's and stays unchanged");
  if (row->get_text("status") != "live") throw PlanCalendarError(event_ref + " is already deleted");
  // The configured calendar may have changed since the event was written; an entry left behind in
  // the old one is refused.
  if (row->get_text("calendar_id") != calendar_id)
    throw PlanCalendarError(event_ref + " lives in a calendar that is no longer hers");
  return {account, calendar_id, id};
}

}  // namespace kavio::actions::executors::calendar_plan
