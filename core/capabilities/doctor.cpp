/*
 * Runs a row of health checks over the database, configuration, jobs, models and message folders,
 * and renders the result as text or JSON. run_doctor fills one Ctx with the database,
 * configuration, a fixed time and the replaceable probes, then calls the category functions in
 * table order and gathers their Check rows. In each row ok is true, false or null; null means
 * unknown, optional or resting and is not counted as a problem by summarize, format_report or
 * as_json. An exception in one category becomes a failed row of that category, so the later ones
 * still run.
 */
#include "capabilities/doctor.hpp"

#include "actions/ledger.hpp"
#include "actions/ledger_claims.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "calendar/configured.hpp"
#include "capabilities/brains.hpp"
#include "capabilities/cfg_read.hpp"
#include "capabilities/check_seams.hpp"
#include "components/components.hpp"
#include "connectors/messages/imap/reader.hpp"
#include "connectors/messages/spool.hpp"
#include "deliver/channels.hpp"
#include "graph/utility_receipts.hpp"
#include "intake/extract.hpp"
#include "intake/service_constants.hpp"
#include "intake/sources.hpp"
#include "keychain/keychain.hpp"
#include "llm/cli_runtime.hpp"
#include "llm/inference.hpp"
#include "llm/loopback.hpp"
#include "net/http_client.hpp"
#include "net/loopback.hpp"
#include "net/reply_caps.hpp"
#include "config/profile_paths.hpp"
#include "privacy/model_errors.hpp"
#include "scheduler/foreground_lease.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"
#include "store/migrations.hpp"
#include "util/environment.hpp"
#include "util/files.hpp"
#include "util/iso_time.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "voice/availability.hpp"
#include "words/platform_words.hpp"
#include "work/work_scheme.hpp"

namespace kavio::capabilities::doctor {

namespace mail_imap = ::kavio::connectors::messages::imap;

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// These two labels are left out of the mandatory list in scheduled_jobs and reported by
// optional_jobs instead, so their absence never makes a failed row.
constexpr const char* OPTIONAL_SERVE = "com.quendo.serve";
constexpr const char* OPTIONAL_BRIDGE = "com.quendo.tarvel";

// An empty path stays empty, which dir_exists then treats as no folder. If HOME is not set, the
// tilde is replaced by nothing and "~/spool" becomes "/spool".
std::string expand_home(std::string p) {
  if (!p.empty() && p[0] == '~') {
    p = util::env_get("HOME").value_or("") + p.substr(1);
  }
  return p;
}

// Uses the error_code form, so a path that cannot be examined counts as absent instead of
// throwing. Callers use this to leave out folders nobody has set up.
bool dir_exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

std::string ics_hint(const std::string& name) {
#ifdef __APPLE__
  // The secret is read from standard input, never typed onto a command line.
  return "no Keychain entry \xE2\x80\x94 every sync of this calendar fails. Add one: security add-generic-password -s "
         "quendo-ics -a '" + name + "' -w";
#else
  // No `security` tool here: the window's field stores it in the secret store.
  return "no entry in the secret store \xE2\x80\x94 every sync of this calendar fails. Add one: paste its secret "
         "address into the field for '" + name + "' in Set up \xE2\x86\x92 Calendars";
#endif
}

// Accepts the shapes the setting may take: a list of strings, a list of objects with a "name", or
// an object whose keys are the names. An entry without a readable name is passed over, and any
// other shape gives an empty list.
std::vector<std::string> ics_names(const ordered_json& cfg) {
  std::vector<std::string> out;
  const auto& ics = cfg_at(cfg, {"calendars", "ics"});
  if (ics.is_array()) {
    for (const auto& v : ics) {
      if (v.is_string()) out.push_back(v.get<std::string>());
      else if (v.is_object() && v.contains("name") && v["name"].is_string()) out.push_back(v["name"].get<std::string>());
    }
  } else if (ics.is_object()) {
    for (auto it = ics.begin(); it != ics.end(); ++it) out.push_back(it.key());
  }
  return out;
}

// Stems of com.quendo.*.plist in a folder; a missing folder holds none.
std::set<std::string> plist_stems(const std::string& dir) {
  // Returns the labels without the extension, so "com.quendo.serve.plist" gives "com.quendo.serve"
  // and can be compared with what loaded_labels returns. A folder that exists but cannot be listed
  // throws; scheduled_jobs turns that into a row, optional_jobs ignores it.
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The last six characters are the ".plist" suffix. The size test comes before the compare,
    // because size() - 6 would wrap around for a shorter name.
    if (name.rfind("com.quendo.", 0) == 0 && name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0)
      out.insert(name.substr(0, name.size() - 6));
  }
  return out;
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

std::string default_agents_dir() { return expand_home("~/Library/LaunchAgents"); }

// Climbs from the folder of the executable to the first ancestor holding both CMakeLists.txt and
// core, which is taken as the root of the checkout. Outside a checkout it falls back to
// ops/launchd beside the executable; if that does not exist, plist_stems simply finds no
// definitions.
std::string default_plists_dir() {
  std::error_code ec;
  fs::path dir = components::executable_dir();
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / "CMakeLists.txt", ec) && fs::exists(p / "core", ec)) return (p / "ops" / "launchd").string();
    // The parent of a root path is the root itself, so without this break the loop would never
    // end.
    if (p == p.parent_path()) break;
  }
  return (dir / "ops" / "launchd").string();
}

// What the category functions share during one run. The database and configuration are references
// and must outlive it. The time is read once, so ages in different rows are measured from the same
// moment. run_doctor fills this by position, so the order of the fields must match the order of
// its initialisers.
struct Ctx {
  store::Db& con;
  const ordered_json& cfg;
  util::Instant now;
  Runner runner;
  HttpGet http_get;
  std::string agents_dir, plists_dir;
  std::string window_link;
  std::function<ordered_json()> voice_avail;
  std::optional<int> serving_port;
};

// When the schema is behind, only that row is returned, because the further questions read tables
// an older schema may lack. With version 40 on disk and 42 known, the text says 2 migrations
// behind.
std::vector<Check> database(Ctx& c) {
  const int latest = store::latest_schema_version();
  const int current = c.con.user_version();
  if (current < latest)
    return {{"Database", false,
             "database is " + std::to_string(latest - current) +
                 " migration(s) behind \xE2\x80\x94 run any quendo command to update it"}};
  std::vector<Check> out{{"Database", true, "schema up to date (v" + std::to_string(current) + ")"}};
  // Actions a crash interrupted stay executing until the owner looks: counted
  // here so that they are never silent.
  const auto left = actions::ledger::interrupted_executing(c.con).size();
  if (left > 0)
    out.push_back({"Interrupted actions", false,
                   std::to_string(left) +
                       " action(s) were stopped before Kavio could tell whether they happened \xE2\x80\x94 check them"
                       " on the Actions page before doing them again"});
  // Graph reads never wait for a lookup receipt; how many were lost to a
  // busy database since serve started (its count and its jobs', kept beside
  // the database, with this process's own) is shown here instead of a log
  // line per loss.
  if (const auto lost = graph::utility::lost_receipts_since_start(c.con); lost > 0)
    out.push_back({"Lookup receipts", std::nullopt,
                   util::grouped_thousands(lost) + " lost to a busy database since start; the reads were answered"});
  return out;
}

// True as soon as one configured mail folder fails folder_name_ok. It looks at the settings, not
// at the last poll, so the answer changes once the setting is corrected.
bool mail_folder_refused(const ordered_json& cfg) {
  for (const auto& f : mail_imap::folders(connectors::messages::read_imap_settings(cfg)))
    if (!mail_imap::folder_name_ok(f)) return true;
  return false;
}

// Gives one row for each entry of enabled_connectors, matched to its heartbeat by key. The tests
// run in order: no heartbeat at all, then a recorded error, then an unreadable time, then age. A
// recorded error therefore wins over a recent last_ok.
std::vector<Check> connectors(Ctx& c) {
  std::vector<Check> out;
  for (const auto& [label, key] : enabled_connectors(c.con, c.cfg)) {
    const std::string name = "Connectors: " + label;
    auto row = c.con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = ?", {key});
    if (!row) {
      out.push_back({name, false, "has never reported \xE2\x80\x94 check its setup on Set up"});
      continue;
    }
    const std::string last_ok = row->opt_text("last_ok").value_or("");
    std::string last_error = row->opt_text("last_error").value_or("");
    // A refused folder name stays a problem while it is configured, whatever
    // a later read of the spool wrote over the poll's note.
    if (key == "mail" && mail_folder_refused(c.cfg) && last_error.find(mail_imap::FOLDER_REFUSED) == std::string::npos)
      last_error += (last_error.empty() ? "" : "; ") + std::string(mail_imap::FOLDER_REFUSED);
    if (!last_error.empty()) {
      out.push_back({name, false, "reporting a problem: " + last_error});
      continue;
    }
    auto t = util::read_iso_instant(last_ok);
    if (!t) {
      out.push_back({name, false,
                     "has a corrupted last-report time ('" + last_ok + "'): Invalid isoformat string: '" + last_ok + "'"});
      continue;
    }
    const double secs = std::chrono::duration<double>(c.now - *t).count();
    // The limit is inclusive: a report exactly STALE_AFTER_HOURS old still passes. A time slightly
    // in the future gives negative seconds, which also passes and reads as less than an hour ago.
    out.push_back({name, secs <= STALE_AFTER_HOURS * 3600.0, "last heard from " + ago(secs)});
  }
  return out;
}

// Reports contradictions in the calendar settings first, then the secrets of the ics calendars,
// then the state of each named calendar. A secret that is found adds no row of its own.
std::vector<Check> calendar_config(Ctx& c) {
  std::vector<Check> out;
  const auto& include = cfg_at(c.cfg, {"calendars", "include"});
  if (include.is_array() && !include.empty() && blank(cfg_text(c.cfg, {"calendars", "caldav_url"}))) {
    std::vector<std::string> names;
    for (const auto& v : include) names.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    out.push_back({"Calendar config: include without CalDAV", false,
                   "calendars.include lists " + join(names, ", ") +
                       " but caldav_url is empty \xE2\x80\x94 those calendars never sync. Set caldav_url or remove the "
                       "include list."});
  }
  for (const auto& name : ics_names(c.cfg)) {
    const auto [code, output] = c.runner({"security", "find-generic-password", "-s", "quendo-ics", "-a", name, "-w"});
    // Leaves the whole loop, not just this name, since each further name would need the same tool.
    // No row about secrets is added in that case.
    if (code == 127) break;   // the tool cannot be started at all
    const std::string row = "Calendar config: ics '" + name + "'";
    // A check that timed out or broke down is kept apart from a missing entry. Otherwise the owner
    // would be told to add a secret that may already be there.
    if (code == 124 || (code != 0 && output == platform::keychain::KEYCHAIN_FAILURE)) {
      out.push_back({row, false,
                     std::string("Keychain check crashed: ") +
                         (code == 124 ? "command timed out after 10 seconds" : platform::keychain::KEYCHAIN_FAILURE)});
      continue;
    }
    // An entry that exists but holds blank text falls through to the hint, just like a missing
    // one.
    if (code == 0 && !blank(output)) continue;
    out.push_back({row, false, ics_hint(name)});
  }
  // Every calendar the configuration names, with its state in words; one
  // not read yet is neither well nor at fault.
  for (const auto& st : calendar::configured::states(c.con, calendar::read_calendar_settings(c.cfg)))
    out.push_back({"Calendar '" + st.name + "'", st.read ? Tri(true) : st.words == "not read yet" ? Tri() : Tri(false),
                   st.words});
  return out;
}

#ifndef __APPLE__
// Without job definitions for a service manager the jobs are the embedded
// scheduler's, which only `serve --with-jobs` runs: the row reads how many it
// holds and when one last succeeded, from the markers each success leaves.
Check embedded_jobs(Ctx& c) {
  // The total counts the jobs this configuration holds, while the markers count those that have
  // succeeded at least once. The newest marker decides the row: under 86400 seconds, one day,
  // gives true, and anything older gives null. This row is never false.
  const std::size_t total = scheduler::jobs_for_config(c.cfg).size();
  const std::string where = std::to_string(total) + " jobs in the scheduler inside `kavio-core serve --with-jobs`";
  const std::map<std::string, util::Instant> markers = scheduler::last_ok_markers(c.con);
  std::optional<util::Instant> last;
  for (const auto& [name, at] : markers)
    if (!last || at > *last) last = at;
  if (!last) return {"Scheduled jobs", std::nullopt, where + "; none has run yet"};
  const double seconds = std::chrono::duration<double>(c.now - *last).count();
  return {"Scheduled jobs", seconds < 86400 ? Tri(true) : std::nullopt,
          where + "; " + std::to_string(markers.size()) + (markers.size() == 1 ? " has" : " have") +
              " run, the last " + ago(seconds)};
}
#endif

// Compares three sets: the job definitions that ship, the ones installed in the agents folder, and
// the ones launchctl has loaded. The definitions decide what is expected. Each of the three reads
// can fail separately and then returns a row naming that step.
std::vector<Check> scheduled_jobs(Ctx& c) {
  std::set<std::string> expected;
  try {
    expected = plist_stems(c.plists_dir);
  } catch (const std::exception& e) {
    return {{"Scheduled jobs", false, "could not read " + c.plists_dir + ": " + e.what()}};
  }
  std::vector<std::string> mandatory;
  for (const auto& l : expected)
    if (l != OPTIONAL_SERVE && l != OPTIONAL_BRIDGE) mandatory.push_back(l);
  // Nothing mandatory means there are no definitions to compare with. On macOS that gives a null
  // row with a question; elsewhere the embedded scheduler is asked instead, so launchctl is not
  // called.
  if (mandatory.empty()) {
#ifdef __APPLE__
    return {{"Scheduled jobs", std::nullopt, "no job definitions found \xE2\x80\x94 is this a repo checkout?"}};
#else
    return {embedded_jobs(c)};
#endif
  }
  std::set<std::string> installed;
  try {
    installed = plist_stems(c.agents_dir);
  } catch (const std::exception& e) {
    return {{"Scheduled jobs", false, "could not read " + c.agents_dir + ": " + e.what()}};
  }
  std::set<std::string> loaded;
  try {
    for (auto& l : loaded_labels(c.runner)) loaded.insert(l);
  } catch (const std::exception& e) {
    return {{"Scheduled jobs", false, std::string("could not query launchctl: ") + e.what()}};
  }
  std::vector<std::string> missing;
  // A job counts as running only when it is both installed and loaded. With five mandatory jobs,
  // one not installed and another installed but not loaded, missing holds two and the text says "3
  // of 5 jobs running".
  for (const auto& l : mandatory)
    if (!installed.count(l) || !loaded.count(l)) missing.push_back(l);
  const std::size_t total = mandatory.size();
  if (!missing.empty())
    return {{"Scheduled jobs", false,
             std::to_string(total - missing.size()) + " of " + std::to_string(total) + " jobs running; missing: " +
                 join(missing, ", ") + " \xE2\x80\x94 run ops/setup.sh"}};
  return {{"Scheduled jobs", true, "all " + std::to_string(total) + " job(s) scheduled and loaded"}};
}

// Describes the optional jobs that have a definition, joined in a single row. The row is true when
// all of them are loaded and null otherwise, never false. Without any such definition there is no
// row.
std::vector<Check> optional_jobs(Ctx& c) {
  std::set<std::string> expected, installed, loaded;
  try { expected = plist_stems(c.plists_dir); } catch (...) {}
  std::vector<std::string> present;
  for (const char* l : {OPTIONAL_SERVE, OPTIONAL_BRIDGE})
    if (expected.count(l)) present.push_back(l);
  if (present.empty()) return {};
  // A failed read leaves its set empty and adds no row of its own, so an optional matter does not
  // become a problem through this function.
  try { installed = plist_stems(c.agents_dir); } catch (...) {}
  try {
    for (auto& l : loaded_labels(c.runner)) loaded.insert(l);
  } catch (...) {
  }
  std::vector<std::string> phrases;
  bool all_loaded = true;
  for (const auto& l : present) {
    const std::string word = l == OPTIONAL_SERVE ? "window daemon" : "whatsapp bridge";
    if (loaded.count(l)) {
      phrases.push_back(word + " running");
      continue;
    }
    all_loaded = false;
    // Reached only for a job that is not loaded. The installed test comes first, because the hint
    // about starting by hand is meant for a window that was never installed.
    if (installed.count(l)) phrases.push_back(word + " installed but not running");
    else if (l == OPTIONAL_SERVE) phrases.push_back(word + " not installed \xE2\x80\x94 `quendo serve` starts it by hand");
    else phrases.push_back(word + " not installed");
  }
  return {{"Optional jobs", all_loaded ? Tri(true) : std::nullopt, join(phrases, "; ")}};
}

// Works through the providers from the outside in: no model set up, then claude_cli, then anything
// that is not anthropic, then the key itself. A provider without a key check gives null, since
// nothing is known about it.
std::vector<Check> cloud_brain(Ctx& c) {
  if (!llm::inference::model_set_up(c.cfg)) return {{"Cloud brain", false, MODEL_NOT_SET_UP_ROW}};
  const std::string provider = cfg_text(c.cfg, {"model", "provider"});
  if (provider == "claude_cli") {
    // Looks only for the program. Finding it does not prove that anyone is signed in, which the
    // row says in its text.
    if (llm::cli_runtime::claude_path())
      return {{"Cloud brain", true, "Installed CLI found; sign-in and allowance are checked on a real call."}};
    return {{"Cloud brain", false, "Install the Claude CLI and sign in using its own setup."}};
  }
  if (provider != "anthropic") return {{"Cloud brain", std::nullopt, "provider " + provider + " \xE2\x80\x94 no key check implemented"}};
  if (cloud_key_check(c.cfg, c.runner) == Tri(true)) return {{"Cloud brain", true, "key on file \xE2\x80\x94 never shown"}};
  return {{"Cloud brain", false, "no API key found (env var or Keychain) \xE2\x80\x94 set the variable model.api_key_env names"}};
}

// Asks the local model server for its list of models and looks for the configured one. A refused
// address, a server that does not answer and a model that is not pulled get different texts,
// because each needs a different remedy.
std::vector<Check> local_brain(Ctx& c) {
  std::vector<std::string> names;
  try {
    // An empty setting takes the default address. Trailing slashes are then stripped, so appending
    // the path leaves exactly one slash even if the setting ends in two.
    std::string base = cfg_text(c.cfg, {"local_model", "base_url"});
    if (base.empty()) base = DEFAULT_LOCAL_BASE;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Probed only where a model call would go: never a request elsewhere.
    if (!net::loopback::is_loopback_url(base))
      return {{"Local brain", false, llm::loopback::refusal(net::loopback::parse(base).host)}};
    const auto [status, body] = c.http_get(base + "/api/tags");
    // The thrown text is never shown. It only leads to the catch below, which gives a bad status,
    // a broken connection and an unreadable body the same row.
    if (status != 200) throw std::runtime_error("status");
    const auto parsed = ordered_json::parse(body);
    for (const auto& m : parsed.at("models")) names.push_back(m.at("name").get<std::string>());
  } catch (...) {
    return {{"Local brain", false, "Ollama is not running \xE2\x80\x94 messages can't be read until it is"}};
  }
  const std::string name = cfg_text(c.cfg, {"local_model", "name"});
  // The whole name must match, including the tag that Ollama lists after the colon.
  if (std::find(names.begin(), names.end(), name) != names.end())
    return {{"Local brain", true, "Ollama running, " + name + " pulled"}};
  return {{"Local brain", false, "Ollama is running but model " + name + " is not pulled"}};
}

// The port of a running serve's sign-in link file ("http://127.0.0.1:<port>/..."),
// none when the file is absent or holds something else.
std::optional<std::string> window_link_port(const std::string& path) {
  // Reads digits from just after the fixed prefix, which is 17 characters long. With port 63372
  // the end moves from 17 to 22, which is five digits, and a slash must follow. A missing file, no
  // digits, more than five digits or another character after them gives none.
  const auto text = util::read_file(path);
  const std::string head = "http://127.0.0.1:";
  if (!text || text->rfind(head, 0) != 0) return std::nullopt;
  std::size_t end = head.size();
  while (end < text->size() && std::isdigit(static_cast<unsigned char>((*text)[end]))) ++end;
  if (end == head.size() || end - head.size() > 5 || end >= text->size() || (*text)[end] != '/') return std::nullopt;
  const std::string port = text->substr(head.size(), end - head.size());
  // Five digits can still exceed the range, as 70000 does. The length test above keeps the number
  // small enough for stoi not to throw.
  if (std::stoi(port) < 1 || std::stoi(port) > 65535) return std::nullopt;
  return port;
}

// Finds the port in order of certainty: the port this process is serving on, then the running
// window's link file, then the configured port, then the default. In the first case no request is
// made, so a serving process does not call itself.
std::vector<Check> window(Ctx& c) {
  if (c.serving_port) return {{"Window", true, "open http://127.0.0.1:" + std::to_string(*c.serving_port)}};
  // A serve started with --port names its port only in its link file.
  std::optional<std::string> linked = window_link_port(c.window_link);
  const auto& p = cfg_at(c.cfg, {"serve", "port"});
  const std::string port =
      linked ? *linked : p.is_number_integer() ? std::to_string(p.get<long long>()) : std::string("63372");
  // The handshake is the one route the token gate lets through, so a
  // token-locked window still counts as running.
  try {
    const auto [status, body] = c.http_get("http://127.0.0.1:" + port + "/api/product");
    // Parsing without exceptions gives a discarded value for a bad body, and that is not an
    // object. The product name is compared as well, since another program may be answering on this
    // port.
    const auto parsed = ordered_json::parse(body, nullptr, false);
    if (status == 200 && parsed.is_object() && parsed.value("product", ordered_json()) == "kavio-core")
      return {{"Window", true, "open http://127.0.0.1:" + port}};
  } catch (...) {
  }
  // A window that is not running is null, not false, because nothing else depends on it being
  // open.
  return {{"Window", std::nullopt, "not running \xE2\x80\x94 optional; `quendo serve` starts it"}};
}

// Separates a switch that cannot be read, which is a problem, from one that is off, which is null.
// Only when voice is on are the speaking and listening halves looked up, and both must be ready
// for the row to be true.
std::vector<Check> voice(Ctx& c) {
  const ordered_json& enabled = cfg_at(c.cfg, {"voice", "enabled"});
  // Speech itself reads an unreadable switch as off; the check names it.
  if (!enabled.is_null() && !util::yes_no(enabled))
    return {{"Voice", false, util::SettingError("voice.enabled").what()}};
  if (!cfg_flag(c.cfg, {"voice", "enabled"}, false)) return {{"Voice", std::nullopt, "voice is off in config"}};
  const ordered_json avail = c.voice_avail ? c.voice_avail() : voice::availability();
  // A missing key or a value that is not a boolean counts as not ready, so an incomplete answer
  // can never make the row true.
  const auto half = [&](const char* key) {
    return avail.is_object() && avail.contains(key) && avail[key].is_boolean() && avail[key].get<bool>();
  };
  const bool tts = half("tts"), stt = half("stt");
  std::string detail = std::string("speaking ") + (tts ? "ready" : "not ready") + ", listening " +
                       (stt ? "ready" : "not ready");
  std::string missing;
  if (avail.is_object() && avail.contains("missing") && avail["missing"].is_array())
    for (const auto& name : avail["missing"])
      if (name.is_string()) missing += (missing.empty() ? "" : ", ") + name.get<std::string>();
  if (!missing.empty()) detail += " (missing: " + missing + ")";
  return {{"Voice", tts && stt, detail}};
}

// Reports on the folders where messages wait to be read, then on the constants WhatsApp needs. A
// folder that does not exist gets no row, since that source is not in use. An error while reading
// one folder stays in its own row and the loop goes on.
std::vector<Check> message_spool(Ctx& c) {
  std::vector<std::pair<std::string, std::string>> folders;
  // Without a general spool folder the declared sources have no place to be looked for. The health
  // and phone folders have settings of their own and are added in either case.
  if (!blank(cfg_text(c.cfg, {"messages", "spool_dir"})))
    for (const auto& s : intake::sources::declared()) folders.emplace_back(s.id, intake::sources::spool_dir(c.cfg, s.id));
  folders.emplace_back("health", expand_home(cfg_text(c.cfg, {"health", "spool_dir"})));
  folders.emplace_back("phone_events", expand_home(cfg_text(c.cfg, {"phone_events", "spool_dir"})));
  std::vector<Check> out;
  for (const auto& [label, dir] : folders) {
    if (!dir_exists(dir)) continue;
    const std::string name = "Message spool: " + label;
    try {
      long long n = 0;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string f = e.path().filename().string();
        // Counts plain files directly in the folder. Names starting with a dot and subfolders are
        // left out, so refused files kept in a subfolder are not reported as waiting.
        if (!f.empty() && f[0] != '.' && e.is_regular_file()) ++n;
      }
      std::string text = n > 0 ? std::to_string(n) + " waiting for the next hourly read" : "empty \xE2\x80\x94 all caught up";
      // What the intake refused is kept for a week; the last day's is named.
      const auto refused = connectors::messages::spool::recent_refusals(dir, util::FixedClock(c.now));
      // Waiting files are normal and leave the row true; recent refusals alone make it false. The
      // text gives both, so a folder with nothing waiting can still be a problem.
      if (refused.any())
        text += "; " + connectors::messages::spool::refusals_note(refused) + ", kept in " +
                (fs::path(dir) / connectors::messages::spool::REJECTED_DIR).string();
      out.push_back({name, !refused.any(), text});
    } catch (const std::exception& e) {
      out.push_back({name, false, std::string("could not read spool: ") + e.what()});
    }
  }
  // WhatsApp chats are classed by the owner's service constants.
  if (cfg_flag(c.cfg, {"messages", "whatsapp", "enabled"}, false) ||
      (!blank(cfg_text(c.cfg, {"messages", "spool_dir"})) && dir_exists(intake::sources::spool_dir(c.cfg, "whatsapp")))) {
    namespace sc = intake::service_constants;
    const sc::Status st = sc::inspect(c.cfg);
    const std::string name = "WhatsApp service constants";
    switch (st.state) {
      case sc::State::Loaded: out.push_back({name, true, "read from " + st.path}); break;
      case sc::State::Missing:
        out.push_back({name, false, "missing: " + st.path + " \xE2\x80\x94 chats are classed as unknown while it is missing (see the README)"});
        break;
      case sc::State::Refused: out.push_back({name, false, "refused: " + st.path + ": " + st.detail}); break;
      case sc::State::Unreadable: out.push_back({name, false, "unreadable: " + st.path + ": " + st.detail}); break;
    }
    // Without the endpoint and the root key the WhatsApp programs connect nowhere.
    const std::string left = sc::placeholder_roles(c.cfg);
    // Either of these two roles left as a placeholder makes the row false. Other leftovers give
    // null, and an empty list gives true.
    const bool unreachable = left.find("ChatEndpoint") != std::string::npos || left.find("WACertPubKey") != std::string::npos;
    out.push_back({"WhatsApp placeholder roles", left.empty() ? Tri(true) : unreachable ? Tri(false) : Tri(std::nullopt),
                   left.empty() ? "none" : left});
  }
  return out;
}

std::vector<Check> message_reading(Ctx& c) { return _held_readings(c.con); }

// Rounds that stopped after failed runs: not working until released.
std::vector<Check> job_rounds(Ctx& c) {
  std::vector<Check> out;
  // Resting is no fault: said with its reason and end, never counted.
  if (auto rest = scheduler::foreground::rest_line(c.con, c.cfg, util::FixedClock(c.now)))
    out.push_back({"Model work", std::nullopt, *rest});
  for (const auto& round : work::blocked_rounds(c.con)) {
    if (round.waiting_reason != "retry_limit") continue;
    const std::string line = work::blocked_round_line(round, scheduler::zone_of(c.cfg));
    // The job already stands in the name of the row, so its name and the two characters after it
    // are cut from the line. This relies on blocked_round_line starting that way: substr throws if
    // the line is shorter than the cut.
    out.push_back({"Job rounds: " + round.job, false, line.substr(round.job.size() + 2)});
  }
  return out;
}

// Only the ntfy channel can be judged from the configuration, by whether it has a topic. For the
// other channels the row is null and points to the page with the delivery receipts.
std::vector<Check> notifications(Ctx& c) {
  if (deliver::read_delivery_settings(c.cfg).channel == "ntfy") {
    if (!cfg_text(c.cfg, {"ntfy", "topic"}).empty()) return {{"Notifications", true, "retained phone channel configured"}};
    return {{"Notifications", false, "no phone delivery channel connected"}};
  }
  return {{"Notifications", std::nullopt, "Kavio companion \xE2\x80\x94 check Phone connection for delivery receipts"}};
}

}  // namespace

// Rounds to the nearest whole unit but picks the unit before rounding. So 5400 seconds, 1.5 hours,
// reads "2 hours ago", and 23.7 hours reads "24 hours ago" rather than a day. From 24 hours on it
// counts days: 24 gives "1 day ago".
std::string ago(double seconds) {
  const double hours = seconds / 3600.0;
  if (hours < 1) return "less than an hour ago";
  if (hours < 24) {
    const long long h = static_cast<long long>(std::nearbyint(hours));
    return std::to_string(h) + (h == 1 ? " hour ago" : " hours ago");
  }
  const long long d = static_cast<long long>(std::nearbyint(hours / 24.0));
  return std::to_string(d) + (d == 1 ? " day ago" : " days ago");
}

// Either a configured address or an earlier heartbeat is enough. A location source that has once
// reported is thus still watched after its setting is emptied.
bool _is_location_enabled(store::Db& con, const ordered_json& cfg) {
  if (!blank(cfg_text(cfg, {"ingest", "bind_ip"}))) return true;
  return con.scalar_int("SELECT 1 FROM heartbeats WHERE connector = 'location'").has_value();
}

// A folder that cannot be read makes this answer false instead of throwing at the caller. Other
// exceptions still pass through.
bool _is_whatsapp_enabled(store::Db& con, const ordered_json& cfg) {
  try {
    return intake::sources::is_configured(&con, cfg, "whatsapp");
  } catch (const std::filesystem::filesystem_error&) {
    return false;   // the spool folder cannot be read
  }
}

// Decides which sources should be reporting at all, as pairs of a label for the owner and the
// heartbeat key. The two may differ: phone_events reports under "phone". The collected keys let
// the last loop add sources known only from stored observations without repeating one already
// listed.
std::vector<std::pair<std::string, std::string>> enabled_connectors(store::Db& con, const ordered_json& cfg) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> keys;
  auto add = [&](const std::string& label, const std::string& key) {
    out.emplace_back(label, key);
    keys.insert(key);
  };
  if (!cfg_text(cfg, {"calendars", "caldav_url"}).empty() || util::truthy(cfg_at(cfg, {"calendars", "ics"})))
    add("calendar", "calendar");
  if (!blank(cfg_text(cfg, {"calendars", "kavio_calendar"}))) add("plan_calendar", "plan_calendar");
  for (const auto& s : intake::sources::configured(&con, cfg)) add(s.id, s.heartbeat_key());
  if (con.query_one("SELECT 1 AS one FROM companion_pairs WHERE state = 'paired' LIMIT 1"))
    add("companion", "companion");
  if (dir_exists(expand_home(cfg_text(cfg, {"health", "spool_dir"})))) add("health", "health");
  if (dir_exists(expand_home(cfg_text(cfg, {"phone_events", "spool_dir"})))) add("phone_events", "phone");
  if (_is_location_enabled(con, cfg)) add("location", "location");
  for (const auto& r : con.query("SELECT id FROM mcp_connections WHERE enabled = 1 ORDER BY rowid")) {
    const std::string id = r.get_text("id");
    // Connections whose id starts with "native-" are left out. The rest share one label and differ
    // only in their key, which carries the id.
    if (id.rfind("native-", 0) == 0) continue;
    add("MCP connection", "mcp:" + id);
  }
  // Senses no code was written for name themselves by their source.
  for (const auto& r : con.query("SELECT DISTINCT source FROM observations ORDER BY source")) {
    const std::string source = r.get_text("source");
    // Compared by key, not by label. An observation from "phone" is therefore already covered when
    // phone_events is enabled, and gets no second row.
    if (!source.empty() && !keys.count(source)) add(source, source);
  }
  return out;
}

Runner default_runner() {
  return [](const std::vector<std::string>& argv) -> std::pair<int, std::string> {
    // Calls to the security tool go through the keychain layer instead of starting a process here.
    // This is also where KEYCHAIN_FAILURE, which calendar_config tests for, can come from.
    if (!argv.empty() && argv[0] == "security") {
      // Built on the first keychain call and shared by later ones. The ten seconds match the text
      // calendar_config shows for a timeout, so the two should change together.
      static const auto keychain =
          platform::keychain::with_timeout(platform::keychain::default_keychain_runner(), std::chrono::seconds(10));
      const auto r = keychain(platform::keychain::KeychainCommand{argv, std::nullopt});
      return {r.exit_code, r.output};
    }
    util::ProcessOptions o;
    o.timeout = std::chrono::seconds(10);
    const auto r = util::run_process(argv, o);
    return {r.exit_code, r.output};
  };
}

HttpGet default_http_get() {
  return [](const std::string& url) -> std::pair<int, std::string> {
    net::HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.timeout_seconds = 3.0;
    req.max_body_bytes = net::DOCTOR_PROBE_MAX_BYTES;
    // The probes are loopback reads, pinned to the addresses the rule checked.
    auto pins = net::loopback::pin_url(url);
    // Refuses before any request is sent. When pins exist they are handed to the request, so the
    // name is not looked up again with a different result.
    if (!pins) throw net::HttpError("HTTP request failed: not a loopback address", "NotLoopback");
    req.resolve = *pins;
    const auto r = net::http_request(req);
    // A failed status is raised rather than returned, so callers meet it in their catch, next to
    // connection errors.
    if (!r.ok()) throw net::HttpError("status " + std::to_string(r.status));
    return {r.status, r.body};
  };
}

// Picks the third column of each line of "launchctl list", where the label stands after the
// process id and the last status. For "- 0 com.quendo.serve" the label is returned even though no
// process is running: loaded does not mean active at this moment. A failing command throws, so
// callers can tell it from an empty list.
std::vector<std::string> loaded_labels(const Runner& runner) {
  const auto [code, output] = runner({"launchctl", "list"});
  if (code != 0) throw std::runtime_error("launchctl list exited with status " + std::to_string(code));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t nl = output.find('\n', start);
    // The last line may lack a line break, so it ends with the text. Setting start to one past
    // that point then ends the loop.
    if (nl == std::string::npos) nl = output.size();
    std::vector<std::string> cols;
    std::string cur;
    for (std::size_t i = start; i < nl; ++i) {
      const char ch = output[i];
      if (ch == ' ' || ch == '\t' || ch == '\r') {
        // Runs of spaces or tabs count as one separator, because an empty column is not stored.
        // Clearing after the move gives the string a known empty content for the next column.
        if (!cur.empty()) cols.push_back(std::move(cur)), cur.clear();
      } else {
        cur += ch;
      }
    }
    if (!cur.empty()) cols.push_back(cur);
    if (cols.size() >= 3 && cols[2].rfind("com.quendo.", 0) == 0) out.push_back(cols[2]);
    start = nl + 1;
  }
  return out;
}

// Asks the same question as local_brain but answers with a plain yes or no. A refused address, a
// failed request, a malformed reply and an absent model all give false.
bool local_model_ok(const ordered_json& cfg, const HttpGet& http_get) {
  try {
    std::string base = cfg_text(cfg, {"local_model", "base_url"});
    if (base.empty()) base = DEFAULT_LOCAL_BASE;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!net::loopback::is_loopback_url(base)) return false;
    const auto [status, body] = http_get(base + "/api/tags");
    if (status != 200) return false;
    const std::string name = cfg_text(cfg, {"local_model", "name"});
    const ordered_json parsed = ordered_json::parse(body);
    for (const auto& m : parsed.at("models"))
      if (m.at("name").get<std::string>() == name) return true;
  } catch (...) {
  }
  return false;
}

// Tells whether a key or sign-in program can be found, not whether it works. Null means that the
// provider has no check here, which callers must keep apart from false.
Tri cloud_key_check(const ordered_json& cfg, const Runner& runner) {
  const std::string provider = cfg_text(cfg, {"model", "provider"});
  if (provider == "claude_cli") return llm::cli_runtime::claude_path().has_value();
  if (provider != "anthropic") return std::nullopt;
  const std::string env_name = cfg_text(cfg, {"model", "api_key_env"});
  if (!env_name.empty()) {
    // The environment is asked before the keychain, so a set variable avoids starting the tool. A
    // variable that is set but empty does not count.
    const auto v = util::env_get(env_name);
    if (v && !v->empty()) return true;
  }
  const auto [code, output] = runner({"security", "find-generic-password", "-s", "quendo-anthropic", "-w"});
  // Only the exit code is used. The output would be the key itself, and it is neither returned nor
  // put in a text.
  return code == 0;
}

// Runs the categories in table order, which is also the order of the report. Each option that is
// not given falls back to the real runner, request or path, so a caller can replace a single probe
// and leave the others alone.
std::vector<Check> run_doctor(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                              const DoctorOptions& options) {
  Ctx c{con,
        cfg,
        clock.now(),
        options.runner ? options.runner : default_runner(),
        options.http_get ? options.http_get : default_http_get(),
        options.agents_dir ? *options.agents_dir : default_agents_dir(),
        options.plists_dir ? *options.plists_dir : default_plists_dir(),
        options.window_link ? *options.window_link : paths::window_link(),
        options.voice_avail,
        options.serving_port};
  const std::vector<std::pair<std::string, std::vector<Check> (*)(Ctx&)>> categories = {
      {"Database", database},           {"Connectors", connectors},     {"Calendar config", calendar_config},
      {"Scheduled jobs", scheduled_jobs}, {"Optional jobs", optional_jobs}, {"Cloud brain", cloud_brain},
      {"Local brain", local_brain},     {"Window", window},             {"Voice", voice},
      {"Message spool", message_spool}, {"Message reading", message_reading}, {"Job rounds", job_rounds}, {"Notifications", notifications}};
  std::vector<Check> out;
  for (const auto& [name, run] : categories) {
    try {
      // A replacement is looked up by the exact category name in the table and runs under the same
      // catch as the built-in check.
      auto over = options.categories.find(name);
      auto rows = over != options.categories.end() ? over->second() : run(c);
      // Rows are added only after the whole category has returned. One that throws halfway
      // contributes just its crash row, not the rows it had gathered. Each detail is put into the
      // platform's wording here, so the checks need not do it themselves.
      for (auto& r : rows) {
        r.detail = platform::words::localize(std::move(r.detail));
        out.push_back(std::move(r));
      }
    } catch (const std::exception& e) {
      // A check that threw inside a transaction would leave it open for the following categories,
      // which use the same connection.
      if (con.in_transaction()) con.rollback();
      out.push_back({name, false, std::string("check crashed unexpectedly: ") + e.what()});
    } catch (...) {
      out.push_back({name, false, "check crashed unexpectedly: unknown error"});
    }
  }
  return out;
}

// Names at most three held messages but counts all of them. With five held, three are listed with
// their failure and number of tries, followed by "and 2 more". With none held there is no row at
// all.
std::vector<Check> _held_readings(store::Db& con) {
  constexpr int NAMED = 3;
  const std::int64_t n = intake::extract::held_count(con);
  if (n == 0) return {};
  std::string text = std::to_string(n) + " message(s) held after their model readings failed: ";
  const auto held = intake::extract::held_messages(con, NAMED);
  for (std::size_t i = 0; i < held.size(); ++i)
    text += (i ? ", " : "") + std::string("message:") + std::to_string(held[i].message_id) + " (" +
            held[i].state.failure + ", " + std::to_string(held[i].state.attempts) + " tries)";
  if (n > NAMED) text += " and " + std::to_string(n - NAMED) + " more";
  text += " \xE2\x80\x94 see Inside; a message whose content changes is read again";
  return {{"Message reading", false, text}};
}

// Returns 1 when at least one row is false, else 0. Null rows do not count, so a window that is
// not running leaves the result at 0.
int summarize(const std::vector<Check>& checks) {
  for (const auto& c : checks)
    if (c.ok == Tri(false)) return 1;
  return 0;
}

// Gives each row one line with an icon for true, false or null, then a closing line without a line
// break. The closing line depends on false rows alone, so null rows can stand above the healthy
// message.
std::string format_report(const std::vector<Check>& checks) {
  std::string out;
  int problems = 0;
  for (const auto& c : checks) {
    const char* icon = c.ok == Tri(true) ? "\xE2\x9C\x85" : c.ok == Tri(false) ? "\xE2\x9D\x8C" : "\xE2\x96\xAB\xEF\xB8\x8F";
    if (c.ok == Tri(false)) ++problems;
    out += std::string(icon) + " " + c.name + ": " + c.detail + "\n";
  }
  out += problems ? std::to_string(problems) + " problem(s) \xE2\x80\x94 see \xE2\x9D\x8C lines above."
                  : std::string("Kavio is alive and healthy.");
  return out;
}

// Keeps the three outcomes apart: an unknown ok becomes null in the JSON, not false. The problem
// count follows the same rule as the text report, so both give the same number.
ordered_json as_json(const std::vector<Check>& checks) {
  ordered_json list = ordered_json::array();
  int problems = 0;
  for (const auto& c : checks) {
    if (c.ok == Tri(false)) ++problems;
    list.push_back(ordered_json{{"name", c.name}, {"ok", c.ok ? ordered_json(*c.ok) : ordered_json()}, {"detail", c.detail}});
  }
  return ordered_json{{"checks", list}, {"problems", problems}};
}

}  // namespace kavio::capabilities::doctor
