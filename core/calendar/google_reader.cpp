/*
 * Turns calendar lookups into tool calls on the native sources server and shapes the JSON replies
 * into typed results. The reads all pass through gr_call, which picks the account's connection and
 * rejects a reply that is not an object, so the callers can search it directly. Resolving a name
 * for a write tries the configuration and the learned ids before it spends a listing call; the
 * learned ids are read here but not written.
 */
#include "calendar/google_reader.hpp"

#include "accounts/google_auth.hpp"
#include "mcp/native_sources.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::calendar::google_reader {

namespace ga = accounts::google_auth;

namespace {

// Only a JSON true counts: a missing key, null, 1 or the text "true" gives false. A reply without
// `complete` is therefore taken as incomplete.
bool gr_flag(const Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The connection is chosen from the account inside args, so the tool and its back-off always
// concern the same account. Args must carry "account"; an empty one selects the shared source.
Json gr_call(store::Db& con, const Json& cfg, const util::Clock& clock, const char* tool, const Json& args,
             const mcp::ReadCall& read) {
  Json reply = mcp::native_sources::call(con, cfg, clock, source_for(util::text_or_json(args, "account")), tool, args, read);
  if (!reply.is_object()) throw std::runtime_error("Google Calendar reply could not be read");
  return reply;
}

}  // namespace

std::string source_for(const std::string& account) {
  const std::string key = util::ascii_lower(util::trim(account));
  if (key.empty()) return SOURCE;
  return std::string(SOURCE) + "-" + util::sha256_hex(key).substr(0, 12);
}

CalendarList list_calendars(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& account,
                            const mcp::ReadCall& read) {
  const Json reply = gr_call(con, cfg, clock, "google_list_calendars", Json{{"account", account}}, read);
  // Checked before the list is read, so that a refusal is not mistaken for an account without
  // calendars.
  if (gr_flag(reply, "scope_refused")) throw PermissionUnavailable();
  CalendarList out;
  out.complete = gr_flag(reply, "complete");
  if (auto list = reply.find("calendars"); list != reply.end() && list->is_array())
    for (const auto& c : *list) {
      // An entry without an id could not be addressed by a later read or write, so it is dropped.
      // The id is kept trimmed, the name and summary as sent, which is why the name lookup trims
      // them.
      if (!c.is_object() || util::trim(util::text_or_json(c, "id")).empty()) continue;
      out.calendars.push_back({util::trim(util::text_or_json(c, "id")), util::text_or_json(c, "name"), util::text_or_json(c, "summary"),
                               gr_flag(c, "primary"), gr_flag(c, "shared")});
    }
  return out;
}

EventList list_events_read(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& calendar_id,
                           const std::string& time_min, const std::string& time_max, const std::string& account,
                           const mcp::ReadCall& read) {
  const Json reply = gr_call(con, cfg, clock, "google_list_events",
                             Json{{"account", account},
                                  {"calendar_id", calendar_id},
                                  {"time_min", time_min},
                                  {"time_max", time_max}},
                             read);
  EventList out;
  if (auto list = reply.find("items"); list != reply.end() && list->is_array())
    for (const auto& e : *list)
      if (e.is_object()) out.items.push_back(e);
  out.complete = gr_flag(reply, "complete");
  out.scope_refused = gr_flag(reply, "scope_refused");
  // list_events passes on only the items and `complete`, so this is its callers' one sign that an
  // empty list does not mean there are no events.
  if (out.scope_refused) out.complete = false;
  return out;
}

std::pair<Json, bool> list_events(store::Db& con, const Json& cfg, const util::Clock& clock,
                                  const std::string& calendar_id, const std::string& time_min,
                                  const std::string& time_max, const std::string& account,
                                  const mcp::ReadCall& read) {
  EventList l = list_events_read(con, cfg, clock, calendar_id, time_min, time_max, account, read);
  return {std::move(l.items), l.complete};
}

std::optional<Json> get_event(store::Db& con, const Json& cfg, const util::Clock& clock,
                              const std::string& calendar_id, const std::string& event_id,
                              const std::string& account, const mcp::ReadCall& read) {
  const Json reply = gr_call(con, cfg, clock, "google_get_event",
                             Json{{"account", account}, {"calendar_id", calendar_id}, {"event_id", event_id}}, read);
  auto ev = reply.find("event");
  // A missing or null event means gone. A reply that is no object has already thrown in gr_call,
  // so the two are not confused.
  if (ev == reply.end() || !ev->is_object()) return std::nullopt;
  return *ev;
}

std::string instance_id(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& calendar_id,
                        const std::string& event_id, const std::string& account,
                        const std::optional<std::string>& original_start, const mcp::ReadCall& read) {
  Json args = {{"account", account}, {"calendar_id", calendar_id}, {"event_id", event_id}};
  // The key is always sent, with null when there is no original start.
  args["original_start"] = original_start ? Json(*original_start) : Json();
  const Json reply = gr_call(con, cfg, clock, "google_instance_id", args, read);
  const std::string id = util::text_or_json(reply, "event_id");
  // When the reply names no occurrence, the given id is used as it stands.
  return id.empty() ? event_id : id;
}

std::string calendar_id_for_name(store::Db& con, const Json& cfg, const util::Clock& clock,
                                 const std::string& account, const std::string& name, const mcp::ReadCall& read) {
  std::string fallback = util::trim(ga::setting(cfg, "default_calendar_id"));
  if (fallback.empty()) fallback = "primary";
  if (name.empty()) return fallback;
  // Looked up by the name exactly as passed, while the later steps use the trimmed one. A null
  // entry falls through to those steps; a value that is not text is used in its JSON form, so 42
  // becomes "42".
  if (const Json* g = ga::settings_section(cfg))
    if (auto names = g->find("names"); names != g->end() && names->is_object())
      if (auto it = names->find(name); it != names->end() && !it->is_null())
        return util::trim(it->is_string() ? it->get<std::string>() : it->dump());
  const std::string wanted = util::trim(name);
  // "primary" is Google's own alias for the signed-in account's main calendar, so this name needs
  // no lookup.
  if (!account.empty() && util::ascii_lower(wanted) == util::ascii_lower(util::trim(account))) return "primary";
  if (auto text = store::kv_get(con, LEARNED_IDS_KEY)) {
    // Parsing without exceptions turns bad JSON into a value that is not an object, so a damaged
    // row leads on to the listing and does not fail the write.
    const Json ids = Json::parse(*text, nullptr, false);
    if (ids.is_object())
      if (auto it = ids.find(wanted); it != ids.end() && it->is_string() && !util::trim(it->get<std::string>()).empty())
        return util::trim(it->get<std::string>());
  }
  CalendarList listed;
  try {
    listed = list_calendars(con, cfg, clock, account, read);
  } catch (const PermissionUnavailable&) {
    // Without the list permission the name cannot be checked, so the default calendar is used.
    // Other errors pass through to the caller.
    return fallback;
  }
  // The first match in list order wins, and case counts here, unlike in the account comparison
  // above.
  for (const auto& c : listed.calendars)
    if (util::trim(c.summary) == wanted || util::trim(c.name) == wanted) return c.id;
  throw UnknownCalendar("I can't change entries on " + wanted + ".");
}

}  // namespace kavio::calendar::google_reader
