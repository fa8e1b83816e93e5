// The browser history mirror: new visits of each browser profile copied
// into `browser_visits`, with a per-browser cursor (the greatest raw visit
// time taken) and a closed status word. Addresses and titles are only ever
// written to the database; nothing here logs or stores them elsewhere.
//
// A history file is never opened in place: each read copies it into a fresh
// 0700 temporary folder, opens the copy read-only and immutable, and
// removes the folder. The read itself runs in the native sources server;
// the sweep runs in the core on the caller's connection and commits once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::browser {

using Json = nlohmann::ordered_json;

// Rows one native call hands back; a page ends on a whole visit time.
inline constexpr std::size_t PAGE_ROWS = 10000;

struct BrowserProfile {
  std::string browser;
  std::filesystem::path history_path;   // empty: no file on this system
};

// Known Chromium-family ids and their history files below ~/.config, in
// order; `arc` is known and has no file here.
const std::vector<std::pair<std::string, std::string>>& CHROMIUM_HISTORY_PATHS();
bool known_browser(const std::string& id);

// browser.browsers: trimmed, lower-cased, blanks and repeats dropped; a
// single text is a one-element list. Unknown ids are kept.
std::vector<std::string> chosen_browsers(const Json& cfg);
// With a choice, one profile per chosen id (files not checked); without,
// every Chromium-family browser whose file exists. `home` empty: the owner's.
std::vector<BrowserProfile> default_profiles(const std::filesystem::path& home, const Json& cfg);

std::string chrome_to_utc(std::int64_t microseconds_since_1601);
std::string safari_to_utc(double seconds_since_2001);

// A read that failed, with its closed status word and a class name that
// says nothing of the path.
class ReadError : public std::runtime_error {
 public:
  ReadError(std::string status, std::string error_class)
      : std::runtime_error(error_class), status_(std::move(status)), class_(std::move(error_class)) {}
  const std::string& status() const { return status_; }
  const std::string& error_class() const { return class_; }

 private:
  std::string status_, class_;
};

// Rows [raw time, address, title] after the cursor (null: everything), by
// time, from a temporary copy. With page > 0, at most page rows plus every
// further row sharing the time of the page-th. ReadError: not_installed,
// needs_full_disk_access or unreadable.
Json read_profile(const BrowserProfile& profile, const Json& cursor, std::size_t page = 0);

// {id: status word} from the browser.status.<id> keys.
std::map<std::string, std::string> statuses(store::Db& con);

// Only a `browser` permission row with collect 1 allows reading.
bool _collect_allowed(store::Db& con);

// The rows of one profile after the cursor: a reply {"rows", "status"?}
// (a status word other than ok reports a profile the server could not
// read). A throw is a failed call: unreadable.
using ReadRows = std::function<Json(const BrowserProfile& profile, const Json& cursor)>;
// Reads the file itself.
ReadRows direct_reader();

// New browser_visits rows; see the statuses, cursors and the `browser`
// heartbeat. `profiles` empty: default_profiles of the configuration.
long long sweep(store::Db& con, const util::Clock& clock, const Json& cfg, const ReadRows& read,
                const std::optional<std::vector<BrowserProfile>>& profiles = std::nullopt);

}  // namespace kavio::connectors::browser
