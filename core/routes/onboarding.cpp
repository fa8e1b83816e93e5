/*
 * These handlers decide whether the owner is new here, keep the setup guide's progress, take the
 * time zone, and open or leave the demo. The state shared between them is a few marker rows in the
 * key-value table, while the configuration and the content tables are only consulted for signs of
 * earlier use. Status feeds both the guide's default and the time-zone step, so a change to the
 * first-run test shows in all three. Bodies are checked in full before anything is written, and
 * markers that belong together are written in one transaction.
 */
#include "routes/onboarding.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "connectors/corpus/reading.hpp"
#include "config/db_path.hpp"
#include "demo/demo.hpp"
#include "demo/profile.hpp"
#include "onboarding/first_scan.hpp"
#include "onboarding/onboarding_help.hpp"
#include "state_views/arrival_profile.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/zone_names.hpp"
#include "http/frame.hpp"
#include "http/routes.hpp"
#include "http/settings_writer.hpp"
#include "routes/chat.hpp"
#include "util/text.hpp"

namespace kavio::routes::onboarding_routes {

using http::MAX_JSON_BODY;
using http::persist_cfg_override;

using Json = nlohmann::ordered_json;

namespace {

// This marker counts by mere presence, even with an empty value, while the two first-use markers
// count only when their value is exactly "1".
constexpr const char* TZ_CONFIRMED = "onboarding.tz_confirmed";
constexpr const char* FIRST_USE_STARTED = "onboarding.first_use_started";
constexpr const char* FIRST_USE_COMPLETE = "onboarding.first_use_complete";
// The second version is the one written here. The first is only read, to carry an older guide's
// progress over.
constexpr const char* WELCOME_V2 = "onboarding.welcome_v2";
constexpr const char* WELCOME_V1 = "onboarding.welcome_v1";

// Closed means the three keys step, hidden and completed and no others, as progress_shape tests.
constexpr const char* BAD_PROGRESS = "expected closed welcome progress";
constexpr const char* BAD_TIMEZONE_BODY = "expected JSON {timezone}";
constexpr const char* UNKNOWN_TIMEZONE = "unknown timezone";
constexpr const char* DEMO_REFUSED = "This Kavio already holds real life - the demo will never overwrite it.";
constexpr const char* DEMO_NO_FOLDER = "The demo needs a profile folder beside this Kavio's own database.";

std::optional<std::string> kv(store::Db& con, const char* key) {
  return con.scalar_text("SELECT value FROM sys_kv WHERE key = ?", {std::string(key)});
}

// Selects a constant and not the value, so a row whose value is empty or null still counts as
// present.
bool kv_present(store::Db& con, const char* key) {
  return con.scalar_int("SELECT 1 FROM sys_kv WHERE key = ?", {std::string(key)}).has_value();
}

// Makes no commit. The handlers that call it hold a transaction and commit once all their rows are
// written.
void kv_upsert(store::Db& con, const char* key, const std::string& value) {
  con.exec("INSERT INTO sys_kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
           {std::string(key), value});
}

// Follows one key per step and gives null as soon as a key is missing or a step meets something
// that is not an object: with {"messages": {"imap": "x"}} the path messages, imap, host ends in
// null, because "x" has no keys. The pointer leads into cfg itself, so cfg must outlive it.
const Json* at(const Json& cfg, std::initializer_list<const char*> path) {
  const Json* node = &cfg;
  for (const char* k : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(k);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// Blanks do not count as a setting: a host of two spaces is trimmed to nothing and reads as not
// set.
bool text_set(const Json& cfg, std::initializer_list<const char*> path) {
  const Json* v = at(cfg, path);
  return v && v->is_string() && !util::trim(v->get<std::string>()).empty();
}

// Looser than text_set: a string is not trimmed, so two spaces count, and so does any number, zero
// included. Null, false and empty strings, lists and objects do not.
bool non_empty(const Json& cfg, std::initializer_list<const char*> path) {
  const Json* v = at(cfg, path);
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->get<std::string>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  if (v->is_boolean()) return v->get<bool>();
  return true;
}

// Only a real boolean true passes; the string "true" and the number 1 do not.
bool truthy(const Json& cfg, std::initializer_list<const char*> path) {
  const Json* v = at(cfg, path);
  return v && v->is_boolean() && v->get<bool>();
}

// Exactly step (an integer 0..max_step, never a boolean), hidden and completed.
bool progress_shape(const Json& v, int max_step) {
  // A size of three together with the three required keys rules out any extra key. A discarded
  // parse result is not an object, so unreadable text fails here too and callers need no test of
  // their own.
  if (!v.is_object() || v.size() != 3 || !v.contains("step") || !v.contains("hidden") || !v.contains("completed"))
    return false;
  const Json& step = v["step"];
  if (!step.is_number_integer() || step.get<long long>() < 0 || step.get<long long>() > max_step) return false;
  return v["hidden"].is_boolean() && v["completed"].is_boolean();
}

// The keys keep the order they are built in, so stored text and answers read step, hidden,
// completed whatever order the client sent.
Json progress(long long step, bool hidden, bool completed) {
  return Json{{"step", step}, {"hidden", hidden}, {"completed", completed}};
}

std::string configured_zone(const Json& cfg) {
  const Json* v = at(cfg, {"timezone"});
  if (v && v->is_string() && !v->get<std::string>().empty()) return v->get<std::string>();
  return "UTC";
}

}  // namespace

// Stops at the first table that yields a row; each query asks for one row at most, so a large
// database costs no more than a small one.
bool _db_has_content(store::Db& con) {
  for (const char* table : ONBOARDING_CONTENT_TABLES) {
    const std::string name(table);
    // The table name is joined into the SQL because a bound parameter cannot stand for a table.
    // The names come from the constant list in the header, not from a request.
    const std::string sql = name == "graph_nodes"
                                ? "SELECT 1 FROM graph_nodes WHERE NOT (type = 'person' AND node_key = 'owner') LIMIT 1"
                                : "SELECT 1 FROM " + name + " LIMIT 1";
    // SQLite's code 1 is its general error and covers bad SQL as well, so the message must also
    // begin with "no such table" before the failure is taken as an empty table. Any other error
    // goes on to the caller.
    try {
      if (con.scalar_int(sql)) return true;
    } catch (const store::SqliteError& e) {
      // A table this profile never created holds nothing.
      if (e.primary_code() != 1 || std::string_view(e.what()).rfind("no such table", 0) != 0) throw;
    }
  }
  return false;
}

// One configured source is enough. The connection is needed for the corpus check alone, which runs
// last, after the tests that read only the configuration.
bool _sources_configured(const Json& cfg, store::Db& con) {
  if (non_empty(cfg, {"calendars", "ics"}) || text_set(cfg, {"calendars", "caldav_url"})) return true;
  if (text_set(cfg, {"messages", "imap", "host"}) || text_set(cfg, {"messages", "signal", "account"})) return true;
  if (truthy(cfg, {"messages", "whatsapp", "enabled"})) return true;
  return connectors::corpus::is_configured(con, cfg);
}

Json onboarding_status(store::Db& con, const Json& cfg) {
  const bool tz_confirmed = kv_present(con, TZ_CONFIRMED);
  const bool demo = kv_present(con, demo::MARK_KEY);
  // A missing row compares unequal to "1", so a marker that was never written reads as false.
  const bool started = kv(con, FIRST_USE_STARTED) == "1";
  const bool complete = kv(con, FIRST_USE_COMPLETE) == "1";
  // All three signs must be absent. The tests run from the marker to the configuration to the
  // tables, and the first sign found ends them, so a confirmed profile is not searched for
  // content.
  const bool first_run = !tz_confirmed && !_sources_configured(cfg, con) && !_db_has_content(con);
  return Json{{"first_run", first_run}, {"demo", demo}, {"first_use_started", started}, {"first_use_complete", complete}};
}

// Tries the current marker, then the older one, then a default. Stored progress that fails its
// check is passed over without an error, so a damaged row cannot keep the guide from showing.
Json onboarding_welcome(store::Db& con, const Json& cfg) {
  if (const auto v2 = kv(con, WELCOME_V2)) {
    const Json v = Json::parse(*v2, nullptr, false);
    // With three steps the highest index is 2, so a stored step of 3 falls through to the older
    // marker.
    if (progress_shape(v, SETUP_GUIDE_STEPS - 1)) return progress(v["step"], v["hidden"], v["completed"]);
  }
  if (const auto v1 = kv(con, WELCOME_V1)) {
    // Two old steps make one new one by whole division: 0 and 1 give 0, 2 and 3 give 1, 4 and 5
    // give 2. The minimum keeps the result inside the guide if its number of steps is lowered.
    const Json v = Json::parse(*v1, nullptr, false);
    // The older guide had six steps; its keys need not be closed.
    if (v.is_object() && v.contains("step") && v["step"].is_number_integer() && v["step"].get<long long>() >= 0 &&
        v["step"].get<long long>() <= 5 && v.contains("hidden") && v["hidden"].is_boolean() &&
        v.contains("completed") && v["completed"].is_boolean())
      return progress(std::min<long long>(v["step"].get<long long>() / 2, SETUP_GUIDE_STEPS - 1), v["hidden"],
                      v["completed"]);
  }
  // With nothing stored the guide is open on a first run or once the first use has started. A
  // profile already in use gets it hidden, at step 0 and not completed.
  const Json status = onboarding_status(con, cfg);
  return progress(0, !(status["first_run"].get<bool>() || status["first_use_started"].get<bool>()), false);
}

std::string _system_timezone(const Json& cfg) {
  if (auto zone = config::system_timezone()) return *zone;
  return configured_zone(cfg);
}

void get_onboarding_status(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  ex.json(onboarding_status(con, *server.cfg()));
}

void get_onboarding_welcome(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  ex.json(onboarding_welcome(con, *server.cfg()));
}

void post_onboarding_welcome(RouteHost& server, Exchange& ex) {
  const auto raw = ex.read_body(MAX_JSON_BODY);
  if (!raw) return;
  const Json body = Json::parse(*raw, nullptr, false);
  // The shape is tested first, so the later look at completed and step meets known types. A guide
  // completed at step 0 is refused, as is a step above 2.
  if (!progress_shape(body, SETUP_GUIDE_STEPS - 1) || (body["completed"].get<bool>() && body["step"].get<long long>() < 1))
    return ex.deny(400, BAD_PROGRESS);
  const Json stored = progress(body["step"], body["hidden"], body["completed"]);
  const auto cfg = server.cfg();
  store::Db con = server.con();
  {
    // The progress and the prompt it completes are committed together: commit is reached only if
    // finalise_prompt returns, so a completed marker is not saved when that call throws.
    store::ImmediateTx tx(con);
    kv_upsert(con, WELCOME_V2, stored.dump());
    if (stored["completed"].get<bool>()) {
      server.finalise_prompt(con, *cfg);
    }
    tx.commit();
  }
  ex.json(stored);
}

void get_onboarding_timezone(RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  Json zones = Json::array();
  for (auto& z : util::zone_names()) zones.push_back(std::move(z));
  // The two zones answer different questions: system is the machine's, current is the configured
  // one or UTC. They are equal when the machine's zone cannot be told, since system then falls
  // back to the configured one.
  ex.json(Json{{"system", _system_timezone(*cfg)}, {"current", configured_zone(*cfg)}, {"zones", std::move(zones)}});
}

void post_onboarding_timezone(RouteHost& server, Exchange& ex) {
  const auto raw = ex.read_body(MAX_JSON_BODY);
  if (!raw) return;
  const Json body = Json::parse(*raw, nullptr, false);
  if (!body.is_object() || !body.contains("timezone") || !body["timezone"].is_string())
    return ex.deny(400, BAD_TIMEZONE_BODY);
  const std::string zone = util::trim(body["timezone"].get<std::string>());
  // The last refusal; up to here nothing has been written, so a refused zone leaves the settings
  // and the markers as they were.
  if (zone.empty() || !util::zone_exists(zone)) return ex.deny(400, UNKNOWN_TIMEZONE);
  // The setting is saved ahead of the markers, so if saving throws, no marker claims a confirmed
  // zone.
  persist_cfg_override(server, Json{{"timezone", zone}});
  const auto cfg = server.cfg();
  store::Db con = server.con();
  {
    // The first-run test reads before the confirmation is written: the first
    // confirmation on a fresh profile is what starts the first use.
    store::ImmediateTx tx(con);
    // The status test looks for the very marker written next, so the two lines cannot change
    // places. On a second confirmation the test is false and the first-use marker is left alone.
    if (onboarding_status(con, *cfg)["first_run"].get<bool>()) kv_upsert(con, FIRST_USE_STARTED, "1");
    kv_upsert(con, TZ_CONFIRMED, "1");
    tx.commit();
  }
  ex.json(Json{{"ok", true}});
}

void post_onboarding_demo(RouteHost& server, Exchange& ex) {
  // The body carries nothing; it is read so the connection stays framed.
  if (!ex.read_body(MAX_JSON_BODY)) return;
  if (server.demo_shown()) return ex.json(Json{{"ok", true}});
  // The demo opens apart: a database of its own beside the owner's, which
  // is never opened for it.
  const std::string owner = config::resolve_db_path(server.db_path());
  // Called for its refusal alone; the result is dropped. open_apart throws the same exception
  // type, so asking first is what lets a missing folder and a refused demo get different messages.
  try {
    demo::folder_for(owner);
  } catch (const demo::DemoRefused&) {
    return ex.deny(409, DEMO_NO_FOLDER);
  }
  std::string demo_db;
  try {
    demo_db = demo::open_apart(owner, *server.cfg(), server.clock());
  } catch (const demo::DemoRefused&) {
    return ex.deny(409, DEMO_REFUSED);
  }
  // The demo's chat history starts empty.
  chat_routes::chat_of(server).forget_demo();
  // The window turns to the demo only once its database stands ready. A refusal above returns
  // earlier and leaves the owner's own data showing.
  server.show_demo(demo_db);
  ex.json(Json{{"ok", true}});
}

void post_onboarding_demo_leave(RouteHost& server, Exchange& ex) {
  if (!ex.read_body(MAX_JSON_BODY)) return;
  // The window leaves the demo's database before the folder holding it is discarded.
  server.leave_demo();
  // Every demo row goes with the demo's folder.
  try {
    demo::discard(config::resolve_db_path(server.db_path()));
  } catch (const demo::DemoRefused&) {
    // an in-memory database has no demo beside it
  }
  ex.json(Json{{"ok", true}});
}

void get_first_scan(RouteHost& server, Exchange& ex) {
  const auto cfg = server.cfg();
  store::Db con = server.con();
  Json summary;
  try {
    // This GET writes: the scan and the prompt it leads to share the one commit below, and if
    // either throws, both are undone and the error goes on to the caller.
    summary = onboarding::first_scan::run(con, *cfg, server.clock());
    server.finalise_prompt(con, *cfg);
    con.commit();
  } catch (...) {
    // SQLite reports an error for a rollback with no transaction open, and that error would hide
    // the one being handled.
    if (con.in_transaction()) con.rollback();
    throw;
  }
  // The demo's rows come from no connected source: its scan names none.
  if (server.demo_shown()) summary["sources"] = Json::array();
  // Copied after the demo's sources are emptied, and the introduction is made from the same
  // summary, so the list and the sentence agree.
  Json body = summary;
  body["introduction"] = onboarding::first_scan::introduction(summary);
  // The three decidable scan facts show as tentative entries until decided.
  body["profile"] = state_views::arrival_profile::snapshot(con);
  ex.json(body);
}

void get_first_help(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  ex.json(onboarding::onboarding_help::snapshot(con, *server.cfg(), server.clock()));
}

void post_first_help(RouteHost& server, Exchange& ex) {
  const auto raw = ex.read_body(MAX_JSON_BODY);
  if (!raw) return;
  const Json payload = Json::parse(*raw, nullptr, false);
  // Only unreadable JSON is refused here. The payload's content is judged by save, whose
  // ValueError text becomes the 400 below.
  if (payload.is_discarded()) return ex.deny(400, onboarding::onboarding_help::NOT_JSON);
  store::Db con = server.con();
  Json snap;
  try {
    snap = onboarding::onboarding_help::save(con, *server.cfg(), server.clock(), payload);
  } catch (const util::ValueError& e) {
    if (con.in_transaction()) con.rollback();
    return ex.deny(400, e.what());
  }
  ex.json(snap);
}

void register_onboarding_routes() {
  http::register_route("GET", "/api/first-scan", get_first_scan);
  http::register_route("GET", "/api/onboarding/status", get_onboarding_status);
  http::register_route("GET", "/api/onboarding/welcome", get_onboarding_welcome);
  http::register_route("GET", "/api/onboarding/first-help", get_first_help);
  http::register_route("GET", "/api/onboarding/timezone", get_onboarding_timezone);
  http::register_route("POST", "/api/onboarding/timezone", post_onboarding_timezone);
  http::register_route("POST", "/api/onboarding/welcome", post_onboarding_welcome);
  http::register_route("POST", "/api/onboarding/first-help", post_first_help);
  http::register_route("POST", "/api/onboarding/demo", post_onboarding_demo);
  http::register_route("POST", "/api/onboarding/demo/leave", post_onboarding_demo_leave);
}

}  // namespace kavio::routes::onboarding_routes
