/*
 * Picks the session store that WhatsApp reading uses and keeps one child process running against
 * it. The free functions work on configuration JSON: they list the possible stores, describe the
 * current state, or build a small override holding only the messages.whatsapp keys, which the
 * caller has to apply. The supervisor reads the configuration afresh on each tick, turns it into
 * Yes, No or Unknown, and then starts, keeps or stops its child. Yes leads to a running child, No
 * stops it, and Unknown leaves a running one alone but starts nothing.
 */
#include "connectors/whatsapp/reader.hpp"

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "connectors/whatsapp/pairing.hpp"
#include "modules/scope.hpp"
#include "config/profile_paths.hpp"
#include "store/db.hpp"
#include "config/db_path.hpp"
#include "util/files.hpp"
#include "util/yaml.hpp"

namespace kavio::connectors::whatsapp::reader {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Returns a pointer into cfg, so it is valid only while that object lives unchanged. A missing or
// non-object level at either step gives null, which the callers read as "nothing configured".
const ordered_json* rdr_whatsapp_section(const ordered_json& cfg) {
  if (!cfg.is_object()) return nullptr;
  auto m = cfg.find("messages");
  if (m == cfg.end() || !m->is_object()) return nullptr;
  auto w = m->find("whatsapp");
  if (w == m->end() || !w->is_object()) return nullptr;
  return &*w;
}

// Only a real JSON true counts: a missing key, the string "true" or the number 1 all read as off.
bool rdr_enabled(const ordered_json& cfg) {
  const auto* w = rdr_whatsapp_section(cfg);
  if (!w) return false;
  auto e = w->find("enabled");
  return e != w->end() && e->is_boolean() && e->get<bool>();
}

std::string rdr_session_db(const ordered_json& cfg) {
  const auto* w = rdr_whatsapp_section(cfg);
  if (!w) return "";
  auto s = w->find("session_db");
  return s != w->end() && s->is_string() ? s->get<std::string>() : "";
}

bool rdr_is_file(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Without a session_db the key is left out rather than written as empty, so switching off says
// nothing about which store to use.
ordered_json rdr_override(bool enabled, const std::optional<std::string>& session_db) {
  ordered_json w = ordered_json::object();
  w["enabled"] = enabled;
  if (session_db) w["session_db"] = *session_db;
  return ordered_json{{"messages", {{"whatsapp", w}}}};
}

}  // namespace

ordered_json candidates(const ordered_json& cfg, const Path& db, const Path& cfg_path) {
  ordered_json out = ordered_json::array();
  const auto root = paths::root(db, cfg_path);
  std::optional<std::string> app;
  if (root) {
    app = (fs::path(*root) / "wa-session" / "session.db").string();
    out.push_back({{"use", "app"}, {"path", *app}, {"label", "this app's own session"}, {"exists", rdr_is_file(*app)}});
  }
  const std::string home = paths::LEGACY_SESSION();
  // If the app root already points at the home-folder store, the second entry would repeat the
  // first, so it is dropped. Without a root, only this entry is listed.
  if (!app || *app != home)
    out.push_back(
        {{"use", "existing"}, {"path", home}, {"label", "the session already on this Mac"}, {"exists", rdr_is_file(home)}});
  return out;
}

ordered_json current(const ordered_json& cfg, const Path& db, const Path& cfg_path) {
  const std::string session = paths::session(db, cfg_path, &cfg);
  const ordered_json all = candidates(cfg, db, cfg_path);
  std::string use = "custom";
  ordered_json shown = ordered_json::array();
  for (const auto& c : all) {
    // The first candidate whose path equals the configured session wins, since use is then no
    // longer "custom". A path matching neither candidate stays "custom".
    if (use == "custom" && c["path"].get<std::string>() == session) use = c["use"].get<std::string>();
    shown.push_back({{"use", c["use"]}, {"label", c["label"]}, {"exists", c["exists"]}});
  }
  ordered_json s = ordered_json::object();
  s["enabled"] = rdr_enabled(cfg);
  // Naming a store counts as a choice even while reading is off.
  s["chosen"] = !rdr_session_db(cfg).empty() || rdr_enabled(cfg);
  s["use"] = use;
  s["exists"] = rdr_is_file(session);
  s["candidates"] = shown;
  return s;
}

std::optional<ordered_json> adopt_existing(const ordered_json& cfg, const Path& db, const Path& cfg_path) {
  // The file itself, not the merged configuration: only what the owner wrote counts.
  ordered_json file = ordered_json::object();
  if (auto text = util::read_file(config::config_path(cfg_path))) {
    try {
      file = util::yaml_load(*text);
    } catch (const std::exception&) {
      return std::nullopt;   // an unreadable file is not the owner's silence
    }
  }
  if (const auto* w = rdr_whatsapp_section(file)) {
    // The key's mere presence settles it: "enabled: false" blocks adoption just as true does.
    if (w->contains("enabled")) return std::nullopt;
    if (!rdr_session_db(file).empty()) return std::nullopt;
  }
  if (const auto root = paths::root(db, cfg_path)) {
    // An app session that already exists takes precedence, so the home one is not adopted beside
    // it.
    if (rdr_is_file((fs::path(*root) / "wa-session" / "session.db").string())) return std::nullopt;
  }
  const std::string home = paths::LEGACY_SESSION();
  if (rdr_is_file(home)) return rdr_override(true, home);
  return std::nullopt;
}

std::optional<ordered_json> choose(const std::string& use, const ordered_json& cfg, const Path& db, const Path& cfg_path) {
  if (use == "off") return rdr_override(false, std::nullopt);
  if (use != "app" && use != "existing") return std::nullopt;
  for (const auto& c : candidates(cfg, db, cfg_path)) {
    if (c["use"] == use) return rdr_override(true, c["path"].get<std::string>());
  }
  return std::nullopt;
}

Reader::Reader(Params params) : p_(std::move(params)) {
  if (!p_.starter) {
    // The lambda holds its own copy of the getter, not a pointer to this object, and calls it at
    // each start so the child's environment follows the current configuration.
    p_.starter = [cfg = p_.cfg](const std::vector<std::string>& argv, int* error) {
      const auto live = cfg ? cfg() : nullptr;
      return Child::start(argv, child_environment(live.get()), {}, error);
    };
  }
  if (!p_.err) p_.err = [](const std::string& line) { std::cerr << line << std::endl; };
}

Reader::~Reader() { stop_child(); }

// The order matters to tick(). Configuration refusals come first and give a firm No, which stops a
// child even when the database cannot be read; only failures in the database or pairing reads give
// Unknown.
Eligibility Reader::eligibility() {
  const auto cfg = p_.cfg ? p_.cfg() : nullptr;
  if (!cfg) return Eligibility::No;
  if (!paths::root(p_.db_path, p_.cfg_path)) return Eligibility::No;
  if (!rdr_enabled(*cfg)) return Eligibility::No;
  std::string session;
  try {
    session = paths::session(p_.db_path, p_.cfg_path, cfg.get());
  } catch (const std::exception&) {
    return Eligibility::No;
  }
  // The home-folder store's bridge runs under its own service, not ours.
  if (session == paths::LEGACY_SESSION()) return Eligibility::No;
  try {
    store::OpenFlags flags;
    flags.create = false;
    flags.read_only = true;
    store::Db con = store::Db::open(config::resolve_db_path(p_.db_path), flags);
    const auto collect =
        con.scalar_int("SELECT collect FROM source_permissions WHERE source = ?", {std::string("whatsapp")});
    // A source with no permission row passes here; only an explicit 0 refuses.
    if (collect && *collect == 0) return Eligibility::No;
    if (!modules::scope::readable_without_writing(con, "whatsapp")) return Eligibility::No;
  } catch (const std::exception&) {
    return Eligibility::Unknown;
  }
  const auto paired = pairing::already_paired(session);
  if (!paired) return Eligibility::Unknown;
  return *paired ? Eligibility::Yes : Eligibility::No;
}

bool Reader::eligible() { return eligibility() == Eligibility::Yes; }

void Reader::stop_child() {
  if (!child_) return;
  child_->stop(std::chrono::seconds(5));
  child_.reset();
}

std::optional<int> Reader::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

void Reader::tick() {
  const Eligibility e = eligibility();
  if (e == Eligibility::No) {
    stop_child();
    return;
  }
  if (child_ && child_->running()) return;
  // A child that has exited is dropped before the Unknown check, so child_pid() stops reporting it
  // even when no replacement may start yet.
  child_.reset();
  // A read that failed leaves things as they were: nothing new starts.
  if (e == Eligibility::Unknown) return;
  const auto cfg = p_.cfg();
  const auto bridge = p_.bridge ? p_.bridge : find_program("tarvel");
  if (!bridge) {
    p_.err("quendo: WhatsApp reader could not start (not built)");
    return;
  }
  std::string session, spool;
  try {
    session = paths::session(p_.db_path, p_.cfg_path, cfg.get());
    spool = (fs::path(paths::spool(*cfg, p_.db_path, p_.cfg_path)) / "whatsapp").string();
  } catch (const std::exception&) {
    return;
  }
  int error = 0;
  // A failed start leaves child_ empty, so the next tick tries again and reports again.
  child_ = p_.starter({*bridge, "-session", session, "-spool", spool}, &error);
  if (!child_) p_.err("quendo: WhatsApp reader could not start (" + start_failure_kind(error) + ")");
}

void Reader::loop(std::stop_token stop, std::chrono::milliseconds interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    try {
      tick();
    } catch (const std::exception&) {
      // The next tick tries again.
    }
    std::unique_lock<std::mutex> lock(mu);
    // Nothing notifies this condition variable and its predicate is never true, so the wait ends
    // either after the interval or at once when a stop is requested.
    cv.wait_for(lock, stop, interval, [] { return false; });
  }
  stop_child();
}

}  // namespace kavio::connectors::whatsapp::reader
