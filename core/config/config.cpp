/*
 * Finds the settings file, lays it over the built-in defaults and writes changes back. A load runs
 * from config_path through parsed_file, which keeps the last good parse behind a mutex, to
 * load_config, which fills in what depends on the machine, the build or the keys the owner wrote.
 * A write runs through update_file, which takes the file lock before it reads, so that read,
 * change and rename form one unit. Writers read with read_mapping and so work on the owner's keys
 * alone, without the merged defaults.
 */
#include "config/config.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "config/bundled_local.hpp"
#include "config/managed_cloud.hpp"
#include "config/profile_paths.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/yaml.hpp"

#ifndef KAVIO_PACKAGED
#define KAVIO_PACKAGED 0
#endif

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace kavio::config {

namespace {

std::optional<bool> g_packaged_override;

// The file's mapping: missing file and empty document give {}. A file that is
// unreadable, not YAML or past the reader's limits raises ConfigError naming
// the file only. With list_ok, a non-mapping top level gives {} too.
ordered_json read_mapping(const std::string& path, bool non_mapping_is_empty) {
  std::optional<std::string> text;
  try {
    text = util::read_file(path);
  } catch (const std::exception&) {
    // The reader's own error text is dropped, so the message carries the path and nothing else.
    throw ConfigError("cannot read configuration " + path);
  }
  if (!text) return ordered_json::object();
  ordered_json doc;
  try {
    doc = util::yaml_load(*text);
  } catch (const util::YamlError& e) {
    throw ConfigError("invalid configuration " + path + ": " + e.what());
  }
  if (doc.is_null()) return ordered_json::object();
  if (!doc.is_object()) {
    // update_file asks for this leniency: a file holding "- a" is replaced on the next write,
    // while parsed_file refuses the same text on a load.
    if (non_mapping_is_empty) return ordered_json::object();
    throw ConfigError("invalid configuration " + path + ": top level is not a mapping");
  }
  return doc;
}

// The file's mapping and its merge over DEFAULTS, parsed once per process for
// each text the file holds: the file is read on every load and compared
// whole (a file's times are too coarse to tell two quick edits apart), so an
// edit is seen by the next load.
struct ParsedFile {
  std::string path;
  std::string text;
  bool exists = false;
  ordered_json mine;
  ordered_json merged;
};

// Guards g_parsed for the compare and for the store, not during the parse. Two threads may
// therefore parse the same new text, and the later store stays.
std::mutex g_parsed_mu;
// A single slot: loads that alternate between two paths parse on every switch.
std::optional<ParsedFile> g_parsed;
std::atomic<std::uint64_t> g_config_parses{0};

ParsedFile parsed_file(const std::string& path) {
  std::optional<std::string> text;
  try {
    text = util::read_file(path);
  } catch (const std::exception&) {
    throw ConfigError("cannot read configuration " + path);
  }
  {
    std::lock_guard<std::mutex> lock(g_parsed_mu);
    // The exists flag keeps a missing file apart from an empty one, since both have the text "".
    if (g_parsed && g_parsed->path == path && g_parsed->exists == text.has_value() &&
        (!text || g_parsed->text == *text))
      return *g_parsed;
  }
  // Counted before the parse, so a text that fails to parse and a newly missing file count too.
  g_config_parses.fetch_add(1, std::memory_order_relaxed);
  ParsedFile p;
  p.path = path;
  p.exists = text.has_value();
  if (text) p.text = *text;
  if (text) {
    ordered_json doc;
    try {
      doc = util::yaml_load(*text);
    } catch (const util::YamlError& e) {
      throw ConfigError("invalid configuration " + path + ": " + e.what());
    }
    if (!doc.is_null()) {
      if (!doc.is_object()) throw ConfigError("invalid configuration " + path + ": top level is not a mapping");
      p.mine = std::move(doc);
    }
  }
  if (!p.mine.is_object()) p.mine = ordered_json::object();
  p.merged = deep_merge(DEFAULTS(), p.mine);
  // Reached only after a good parse: a text that throws is never stored and fails again on the
  // next load.
  std::lock_guard<std::mutex> lock(g_parsed_mu);
  g_parsed = p;
  return p;
}

// True for an absent key, null or "". A value of another type, such as 5, counts as set.
bool empty_text(const ordered_json& cfg, const char* key) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return true;
  return it->is_string() && it->get<std::string>().empty();
}

}  // namespace

std::string legacy_home() { return util::expand_user("~/.quendo"); }
std::string default_path() { return util::expand_user("~/.quendo/config.yaml"); }

std::string app_data_dir() {
  return (fs::path(util::home_dir()) / "Library" / "Application Support" / APP_BUNDLE_ID).string();
}

std::optional<std::string> installed_app_data_dir() {
#ifdef __APPLE__
  return app_data_dir();
#else
  return std::nullopt;
#endif
}

bool packaged_run() { return g_packaged_override.value_or(KAVIO_PACKAGED != 0); }
void set_packaged_run_for_testing(std::optional<bool> value) { g_packaged_override = value; }

// The first match wins: a non-empty argument, QUENDO_CONFIG, an existing file in the app data
// folder, then the default path. The first two are not checked for existence, so they can name a
// file that a later write creates.
std::string config_path(const std::optional<std::string>& path) {
  if (path && !path->empty()) return util::expand_user(*path);
  if (auto env = util::env_nonempty("QUENDO_CONFIG")) return util::expand_user(*env);
  if (auto app = installed_app_data_dir()) {
    fs::path candidate = fs::path(*app) / CONFIG_NAME;
    // With an error code, a folder that cannot be examined counts as having no file instead of
    // throwing.
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  return default_path();
}

// Keys of base keep their place and new ones go to the end. {a: {x: 1}} under {a: {y: 2}} gives
// {a: {x: 1, y: 2}}, while {a: null} replaces a with null. A top level in over that is no mapping
// changes nothing.
ordered_json deep_merge(const ordered_json& base, const ordered_json& over) {
  ordered_json out = base;
  if (!over.is_object()) return out;
  for (auto it = over.begin(); it != over.end(); ++it) {
    auto mine = out.find(it.key());
    if (it->is_object() && mine != out.end() && mine->is_object()) {
      *mine = deep_merge(*mine, *it);
    } else {
      out[it.key()] = *it;
    }
  }
  return out;
}

std::optional<std::string> system_timezone_from(const std::string& localtime_link) {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the text is built from n. A missing path or a plain file gives
  // -1 and thus no zone.
  ssize_t n = ::readlink(localtime_link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string target(buf, static_cast<std::size_t>(n));
  const std::string marker = "zoneinfo/";
  auto pos = target.rfind(marker);
  if (pos == std::string::npos) return std::nullopt;
  std::string name = target.substr(pos + marker.size());
  if (name.empty()) return std::nullopt;
  try {
    if (!util::zone_exists(name)) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> system_timezone() { return system_timezone_from("/etc/localtime"); }

std::uint64_t config_parses() { return g_config_parses.load(std::memory_order_relaxed); }

ordered_json load_config(const std::optional<std::string>& path) {
  const std::string file = config_path(path);
  ParsedFile parsed = parsed_file(file);
  const ordered_json& mine = parsed.mine;
  ordered_json cfg = std::move(parsed.merged);

  // Asks the owner's own mapping, not the merged one, so a default value is not taken for the
  // owner's choice.
  if (empty_text(mine, "timezone")) cfg["timezone"] = system_timezone().value_or("Europe/London");

  // A model key in the file, even one holding only a name, keeps the merged defaults; without it
  // the whole section is replaced.
  if (!mine.contains("model")) {
    cfg["model"] = managed_cloud::model_config();
    if (packaged_run() && !mine.contains("inference") && !mine.contains("local_model")) {
      cfg["inference"] = ordered_json{{"mode", "cloud_trial"}, {"private_text_consent", false}};
    }
  }

  cfg["messages"]["spool_dir"] = paths::spool(cfg, std::nullopt, file);
  // Works on this caller's copy, so neither the file nor the stored parse changes.
  bundled_local::apply_endpoint(cfg);
  return cfg;
}

std::string owner_timezone() {
  const ordered_json cfg = load_config();
  auto it = cfg.find("timezone");
  if (it != cfg.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return "Europe/London";
}

std::string update_file(const std::optional<std::string>& path,
                        const std::function<ordered_json(ordered_json existing)>& change) {
  const std::string file = config_path(path);
  // A linked file is written where it lives, so the link itself survives.
  fs::path target;
  try {
    target = util::resolve_path(file);
  } catch (const std::exception& e) {
    throw ConfigError("cannot resolve configuration " + file + ": " + e.what());
  }
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw ConfigError("cannot create configuration folder " + folder.string() + ": " + ec.message());
  }
  // Built inside the try but held until the function returns, after the rename.
  std::optional<util::FileLock> lock;
  try {
    lock.emplace(target.string() + ".lock");
  } catch (const std::exception& e) {
    throw ConfigError("cannot lock configuration " + file + ": " + e.what());
  }
  util::write_step("locked");
  // Under the lock no other writer is between create and rename: any
  // temporary still there was left by a killed one.
  util::remove_stale_temporaries(target);
  // Read under the lock: a writer that ran meanwhile is merged, never lost.
  ordered_json merged = change(read_mapping(target.string(), true));
  if (!merged.is_object()) merged = ordered_json::object();
  // The runtime section lives in memory only.
  merged.erase(RUNTIME_SECTION);
  try {
    util::write_file_atomic(target, util::yaml_dump(merged), 0600);
  } catch (const std::exception& e) {
    throw ConfigError("cannot write configuration " + file + ": " + e.what());
  }
  return file;
}

// The override can set a key to null but cannot remove one.
std::string persist_override(const ordered_json& override_map, const std::optional<std::string>& path) {
  return update_file(path, [&](ordered_json existing) { return deep_merge(existing, override_map); });
}

}  // namespace kavio::config
