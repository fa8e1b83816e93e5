/*
 * Checks a submitted choice of calendars, runs a calendar sync on request, and assembles one JSON
 * report of what is configured and how the sources are doing. A parsed CalendarsBody feeds both
 * calendars_override, which builds a configuration fragment without storing it, and grant_for,
 * which deals with the reading permission. The report combines configuration values, where a wrong
 * kind mostly counts as missing, with feed states, heartbeats and row counts from the store.
 * Passwords and the ingest token appear in it as booleans.
 */
#include "calendar/setup.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "calendar/configured.hpp"
#include "calendar/calendar_ics.hpp"
#include "calendar/feed_status.hpp"
#include "context/heartbeats.hpp"
#include "store/db.hpp"
#include "util/environment.hpp"
#include "util/text.hpp"

namespace kavio::calendar::setup {

using nlohmann::ordered_json;

namespace {

// Follows the keys down and returns a reference into cfg, so cfg must outlive the result. A
// missing key and a path that runs through a non-mapping both give the same static null, which
// stays valid after the call.
const ordered_json& at(const ordered_json& cfg, std::initializer_list<const char*> path) {
  static const ordered_json none;
  const ordered_json* cur = &cfg;
  for (const char* k : path) {
    if (!cur->is_object()) return none;
    auto it = cur->find(k);
    if (it == cur->end()) return none;
    cur = &*it;
  }
  return *cur;
}

std::string text(const ordered_json& cfg, std::initializer_list<const char*> path) {
  const auto& v = at(cfg, path);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Replaces just the leading "~": with HOME set to "/home/u", "~/drop" becomes "/home/u/drop".
// Other paths come back unchanged.
std::string expand_home(const std::string& path) {
  if (path.rfind("~", 0) != 0) return path;
  return util::env_get("HOME").value_or("") + path.substr(1);
}

bool folder_exists(const std::string& path) {
  if (path.empty()) return false;
  // With the error code overload, a path that cannot be examined reads as no folder instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::is_directory(expand_home(path), ec);
}

// One sense's table: rows, newest arrival, heartbeat; absent tables and
// columns read as empty.
ordered_json sense(store::Db& con, const char* table, const char* connector, const char* kind_column) {
  ordered_json o = ordered_json::object();
  std::int64_t count = 0;
  ordered_json last_data = nullptr;
  std::int64_t kinds = 0;
  if (con.has_table(table)) {
    // A missing column makes its query throw, and what was read before it is kept: a table without
    // ingested_at still reports its count, with last_data null and kinds 0.
    try {
      // SQL parameters cannot stand for identifiers, so table and column names are joined into the
      // statement. The callers pass literals and must keep doing so.
      count = con.scalar_int(std::string("SELECT COUNT(*) FROM ") + table).value_or(0);
      if (auto t = con.scalar_text(std::string("SELECT MAX(ingested_at) FROM ") + table)) last_data = *t;
      if (kind_column)
        kinds = con.scalar_int(std::string("SELECT COUNT(DISTINCT ") + kind_column + ") FROM " + table).value_or(0);
    } catch (const store::SqliteError&) {
    }
  }
  const auto hb = context::heartbeats::get(con, connector);
  o["count"] = count;
  o["last_data"] = last_data;
  o["last_ok"] = hb && !hb->last_ok.empty() ? ordered_json(hb->last_ok) : ordered_json();
  // Independent of last_ok: a source that once worked and now fails reports both.
  o["has_error"] = hb && hb->last_error && !hb->last_error->empty();
  if (kind_column) o["kinds"] = kinds;
  return o;
}

}  // namespace

// Returns the cleaned body or the message for the first rule broken. Names are trimmed, blank ones
// dropped, and order and duplicates kept: [" Work ", ""] becomes ["Work"]. Malformed JSON yields a
// discarded value here, not an exception, and gets the same message as a body without names.
std::variant<CalendarsBody, std::string> parse_calendars_body(const std::string& raw) {
  const ordered_json body = ordered_json::parse(raw, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("names")) return std::string("expected JSON {names, custody}");
  const auto& names = body["names"];
  if (!names.is_array()) return std::string("names must be a list of strings");
  CalendarsBody out;
  for (const auto& n : names) {
    if (!n.is_string()) return std::string("names must be a list of strings");
    const std::string t = util::trim(n.get<std::string>());
    if (!t.empty()) out.names.push_back(t);
  }
  if (body.contains("custody")) {
    if (!body["custody"].is_string()) return std::string("custody must be a string");
    out.custody = util::trim(body["custody"].get<std::string>());
  }
  // Both sides are already trimmed, so " Work" as custody matches "Work " among the names.
  if (!out.custody.empty() && std::find(out.names.begin(), out.names.end(), out.custody) == out.names.end())
    return std::string("custody must be one of names, or empty");
  return out;
}

// The names go under ics, not include. The custody key is written even when blank, since an empty
// text and an absent key read differently: without the key, the CalDAV scope falls back to
// "Custody".
ordered_json calendars_override(const CalendarsBody& body) {
  ordered_json c = ordered_json::object();
  c["ics"] = body.names;
  c["custody_calendar"] = body.custody;
  return ordered_json{{"calendars", c}};
}

// Clearing the list leaves the permission untouched; it does not withdraw it.
void grant_for(store::Db& con, const CalendarsBody& body) {
  if (!body.names.empty()) accounts::grant_if_undecided(con, "calendar");
}

ordered_json sync_calendar_reply(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                 const platform::keychain::KeychainRunner& runner) {
  // Checked before the sync is started, so a refusal touches neither keychain nor feeds.
  if (!collect_allowed(con))
    return ordered_json{{"ok", false}, {"error", "Calendar reading is off. Enable it in Sources to sync."}};
  try {
    // A supplied runner needs the long overload, which also takes the getter, built here with the
    // configured ca_file.
    const long long n = runner ? ics::sync_calendar(con, cfg, clock, runner, ics::default_getter(read_calendar_settings(cfg).ca_file))
                               : ics::sync_calendar(con, cfg, clock);
    return ordered_json{{"ok", true}, {"synced", n}};
  } catch (const ConnectorError& e) {
    return ordered_json{{"ok", false}, {"error", e.what()}};
  }
}

// Gathers the report without changing the configuration. The calendar parts share a single read of
// the settings, so the feed list, the named states and the custody name agree with each other.
ordered_json setup_info(store::Db& con, const ordered_json& cfg, int serve_port, const EnvLookup& environment) {
  ordered_json o = ordered_json::object();
  o["ntfy_topic"] = text(cfg, {"ntfy", "topic"});
  o["serve_port"] = serve_port;
  const CalendarSettings calendars = read_calendar_settings(cfg);
  o["calendars"] = calendars.ics;
  ordered_json feeds = ordered_json::array();
  for (const auto& f : feed_status::read(con)) {
    const char* rt = f.reason ? feed_status::reason_text(*f.reason) : nullptr;
    ordered_json e = ordered_json::object();
    e["name"] = f.name;
    e["ok"] = f.ok;
    e["reason"] = f.reason ? ordered_json(*f.reason) : ordered_json();
    // A failed feed always gets some explanation: the general sentence covers both a missing
    // reason and a reason that has no text.
    e["why"] = f.ok ? "" : (rt ? rt : "its last sync did not work");
    const auto step = f.next_step();
    e["next_step"] = step ? ordered_json(*step) : ordered_json();
    e["last_ok"] = f.last_ok ? ordered_json(*f.last_ok) : ordered_json();
    feeds.push_back(e);
  }
  o["calendar_feeds"] = feeds;
  // Every calendar the configuration names, with its state in words.
  ordered_json named = ordered_json::array();
  for (const auto& st : configured::states(con, calendars))
    named.push_back(ordered_json{{"name", st.name}, {"read", st.read}, {"words", st.words}});
  o["configured_calendars"] = named;
  o["custody_calendar"] = calendars.custody_calendar.value_or("");
  o["mail_host"] = text(cfg, {"messages", "imap", "host"});
  o["mail_username"] = text(cfg, {"messages", "imap", "username"});
  const auto& pw = at(cfg, {"messages", "imap", "keychain_password"});
  // Anything but null, "" and false counts as set, so both true and a non-empty text do. The SMTP
  // flag further down is stricter and accepts the boolean true alone.
  o["mail_password_set"] = !pw.is_null() && !(pw.is_string() && pw.get<std::string>().empty()) && !(pw.is_boolean() && !pw.get<bool>());
  o["mail_ca_file"] = text(cfg, {"messages", "imap", "ca_file"});
  o["smtp_host"] = text(cfg, {"actions", "smtp", "host"});
  const auto& smtp_port = at(cfg, {"actions", "smtp", "port"});
  // A port written as text, such as "587", is not converted and shows as 465.
  o["smtp_port"] = smtp_port.is_number_integer() ? smtp_port.get<std::int64_t>() : 465;
  o["smtp_username"] = text(cfg, {"actions", "smtp", "username"});
  o["smtp_from"] = text(cfg, {"actions", "smtp", "from_addr"});
  o["smtp_ca_file"] = text(cfg, {"actions", "smtp", "ca_file"});
  const auto& smtp_pw = at(cfg, {"actions", "smtp", "keychain_password"});
  o["smtp_password_saved"] = smtp_pw.is_boolean() && smtp_pw.get<bool>();
  const auto& days = at(cfg, {"mail", "backfill_days"});
  // Fractions are accepted and cut off: 2.5 shows as 2.
  o["mail_backfill_days"] = days.is_number() ? days.get<std::int64_t>() : 3;

  ordered_json senses = ordered_json::object();
  ordered_json health = sense(con, "health_samples", "health", "metric");
  health["drop_folder_exists"] = folder_exists(text(cfg, {"health", "spool_dir"}));
  ordered_json phone = sense(con, "phone_events", "phone", "event");
  phone["drop_folder_exists"] = folder_exists(text(cfg, {"phone_events", "spool_dir"}));
  // Without a kind column the result has no "kinds" key; visits are counted from their own table
  // instead.
  ordered_json location = sense(con, "location_pings", "location", nullptr);
  std::int64_t visits = 0;
  if (con.has_table("visits")) visits = con.scalar_int("SELECT COUNT(*) FROM visits").value_or(0);
  location["visits"] = visits;
  const std::string bind_ip = util::trim(text(cfg, {"ingest", "bind_ip"}));
  const auto& port_v = at(cfg, {"ingest", "port"});
  const std::int64_t port = port_v.is_number_integer() ? port_v.get<std::int64_t>() : 8477;
  std::string token_env = text(cfg, {"ingest", "token_env"});
  if (token_env.empty()) token_env = "QUENDO_INGEST_TOKEN";
  // A supplied lookup replaces the process environment entirely. Only the presence of the token is
  // reported, not its value.
  const bool token = environment ? environment(token_env).has_value() : util::env_get(token_env).has_value();
  std::string base = text(cfg, {"ingest", "public_url"});
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A configured public_url wins over the bind address. Its trailing slashes are gone by now, so
  // the paths added below join with a single slash, and a value of slashes alone counts as blank.
  // With neither setting, both addresses stay empty.
  if (base.empty() && !bind_ip.empty()) base = "http://" + bind_ip + ":" + std::to_string(port);
  ordered_json listener = ordered_json::object();
  listener["bind_ip"] = bind_ip;
  listener["port"] = port;
  listener["token_available"] = token;
  listener["owntracks_address"] = base.empty() ? "" : base + "/ingest/owntracks";
  listener["shortcuts_address"] = base.empty() ? "" : base + "/ingest/phone";
  senses["health"] = health;
  senses["phone"] = phone;
  senses["location"] = location;
  senses["listener"] = listener;
  o["phone_senses"] = senses;
  return o;
}

}  // namespace kavio::calendar::setup
