// Per-calendar feed status: one sys_kv row (`calendar.feeds`, compact JSON
// with sorted keys) mapping each calendar name to its transport, whether
// its last read worked, a reason from a closed set, when it last worked and
// a code word for the failure underneath. No secret ever reaches it: the
// only free text is a calendar's display name. problems() names calendars
// (owner surfaces only); counts() does not (safe for any payload).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::feed_status {

inline constexpr const char* KEY = "calendar.feeds";

// The five reason codes and their owner texts; nullptr for anything else.
const char* reason_text(const std::string& reason);
// The error-class rule: trimmed, a letter then at most 47 letters, digits,
// underscores, points or spaces; otherwise none.
std::optional<std::string> clean_error_class(const std::string& text);

struct Feed {
  std::string name;
  std::string transport;
  bool ok = false;
  std::optional<std::string> reason;        // one of the five codes
  std::optional<std::string> last_ok;
  std::optional<std::string> error_class;
  std::size_t left_out = 0;   // events of the last read left out for repeating too often

  bool never_worked() const { return !ok && !last_ok; }
  std::optional<std::string> next_step() const;
  std::string owner_line() const;
};

// One transport's results in order: name -> reason code, none for success.
using Results = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Replaces every entry of `transport` by the given names (each takes over
// its entry from any transport; last_ok survives a failure). Runs under
// BEGIN IMMEDIATE when no transaction is open; commits.
// `left_out` counts, per name, the events a successful read left out; a
// count above zero is kept as the entry's `left_out`.
void record(store::Db& con, const std::string& transport, const Results& results, const std::string& now,
            const std::map<std::string, std::string>& error_classes = {},
            const std::map<std::string, std::size_t>& left_out = {});
std::vector<Feed> read(store::Db& con);   // by name
// Drops the CalDAV and ICS entries whose names are not in `named` (the
// calendars the configuration names); Google's stay. Does not commit.
void forget_unnamed(store::Db& con, const std::vector<std::string>& named);
std::vector<Feed> problems(const std::vector<Feed>& feeds);
std::pair<int, int> counts(const std::vector<Feed>& feeds);   // (synced, recorded)
std::string verdict(const std::vector<Feed>& feeds);          // ok | partial | down | unknown

// The Google lane: read requests and the one Google read every lane calls.
inline constexpr const char* REFRESH_REQUESTED_KEY = "calendar.refresh_requested_at";

// Asks for a Google read at the next minute tick; commits.
void request(store::Db& con, const util::Clock& clock);
// After an executed calendar.create/.update/.cancel that went to Google
// (write_provider google, or a "google_event:" result): request, true.
bool after_action(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                  const nlohmann::ordered_json& row);
// The Google read: 0 with no account or collection off; the reader (default
// the Google reader's sync_calendar), then the calendar arrival when
// mark_arrival (a failed marker is ignored). ConnectorError passes through.
using GoogleReader = std::function<long long(store::Db&, const nlohmann::ordered_json&, const util::Clock&)>;
long long read_google(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                      bool mark_arrival = true, const GoogleReader& reader = {});
std::optional<util::Instant> last_read(store::Db& con);
// A read was asked for and none has succeeded since.
bool pending(store::Db& con);

}  // namespace kavio::calendar::feed_status
