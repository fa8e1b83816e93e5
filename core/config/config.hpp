// The owner's settings: one YAML file deep-merged over DEFAULTS. Every load
// reads the file afresh; a process parses each text it finds there once and
// takes that parse again while the file holds the same text. The mapping
// returned by load_config belongs to the caller.
//
// Writers (persist_override) serialise on an advisory lock beside the file and
// replace it atomically, so concurrent writers never lose each other's keys and
// a killed writer leaves the old or the new file.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace kavio::config {

inline constexpr const char* CONFIG_NAME = "config.yaml";
// Identifier shared with the desktop shell's data folder.
inline constexpr const char* APP_BUNDLE_ID = "app.kavio.desktop";
// In-memory section of a serving process (e.g. embedded_jobs); never written.
inline constexpr const char* RUNTIME_SECTION = "_runtime";

// A configuration file that cannot be used: unreadable, not YAML, not a
// mapping at top level, or past the reader's limits. The message names the
// file, never its contents.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ~/.quendo/config.yaml, computed from the current home folder.
std::string default_path();
// ~/Library/Application Support/<APP_BUNDLE_ID>, computed on every call.
std::string app_data_dir();
// The app data folder on macOS; none elsewhere.
std::optional<std::string> installed_app_data_dir();
// ~/.quendo
std::string legacy_home();

// The configuration file this process uses; reads and creates nothing.
std::string config_path(const std::optional<std::string>& path = std::nullopt);

// The built-in defaults, 57 sections.
const nlohmann::ordered_json& DEFAULTS();

// Deep merge: mappings merge key by key, anything else replaces whole.
nlohmann::ordered_json deep_merge(const nlohmann::ordered_json& base, const nlohmann::ordered_json& over);

nlohmann::ordered_json load_config(const std::optional<std::string>& path = std::nullopt);
// How many times this process has parsed a configuration text (a load whose
// file holds the text parsed last takes the parse it made); for tests.
std::uint64_t config_parses();

std::optional<std::string> system_timezone();
// Reads the named link (tests point it elsewhere).
std::optional<std::string> system_timezone_from(const std::string& localtime_link);
// The zone of the configuration this process uses (config_path's rule).
std::string owner_timezone();

// The one read-change-write of the file: under the writers' lock (beside
// the file, or beside a linked file's target, which is written in its place)
// it removes a killed writer's temporaries, reads the mapping (a non-mapping
// top level counts as empty), applies change and replaces the file
// atomically (0600). Returns the configuration path. Raises ConfigError.
std::string update_file(const std::optional<std::string>& path,
                        const std::function<nlohmann::ordered_json(nlohmann::ordered_json existing)>& change);

// Merges the override into what the file holds and writes it back.
std::string persist_override(const nlohmann::ordered_json& override_map,
                             const std::optional<std::string>& path = std::nullopt);

// Whether this process is the executable shipped inside the desktop app
// (a build setting; tests may override it).
bool packaged_run();
void set_packaged_run_for_testing(std::optional<bool> value);

}  // namespace kavio::config
