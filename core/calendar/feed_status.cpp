/*
 * Keeps the last sync result of every calendar feed as one JSON object in the key-value store, and
 * words it for the owner. `record` replaces the part of one transport after a sync,
 * `forget_unnamed` drops feeds no longer configured, and `read` gives the checked, sorted list
 * that `problems`, `counts` and `verdict` work on. The second half handles refreshes: `request`
 * stamps a time, `read_google` runs the reader, and `pending` compares the stamp with the last
 * read.
 */
#include "calendar/feed_status.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "calendar/calendar_caldav.hpp"
#include "calendar/calendar_google.hpp"
#include "context/arrival.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"

namespace kavio::calendar::feed_status {

using nlohmann::ordered_json;

namespace {

// Missing, malformed or non-object text gives an empty object, and members that are not objects
// are dropped. Callers can therefore treat each value as an object without a check.
ordered_json load(store::Db& con) {
  const auto text = store::kv_get(con, KEY);
  if (!text) return ordered_json::object();
  ordered_json m = ordered_json::parse(*text, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return ordered_json::object();
  ordered_json out = ordered_json::object();
  for (auto& [k, v] : m.items())
    if (v.is_object()) out[k] = v;
  return out;
}

}  // namespace

// Null for a code not in the table. `read` relies on this to discard unknown reasons, and
// `owner_line` to fall back to a general sentence.
const char* reason_text(const std::string& reason) {
  static const std::map<std::string, const char*> texts = {
      {"no_keychain_entry", "no address saved for it yet"},
      {"http_status", "its address was refused"},
      {"fetch_failed", "it could not be reached"},
      {"parse_failed", "it sent something unreadable"},
      {"transport_failed", "its calendar server could not be reached"},
  };
  auto it = texts.find(reason);
  return it == texts.end() ? nullptr : it->second;
}

// Lets through only a short class name: at most 48 bytes, a letter first, then letters, digits,
// "_", "." or blanks. "TimeoutError" passes, while text with ":" or "/" is refused whole, which
// keeps addresses out of the owner's line.
std::optional<std::string> clean_error_class(const std::string& text) {
  const std::string t = util::trim(text);
  if (t.empty() || t.size() > 48 || !std::isalpha(static_cast<unsigned char>(t[0]))) return std::nullopt;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ' ')) return std::nullopt;
  return t;
}

// The missing address is tested first because its advice is more exact. A google feed gets no
// advice to check an address.
std::optional<std::string> Feed::next_step() const {
  if (reason && *reason == "no_keychain_entry") return "paste its secret address in Set up → Calendars";
  if (never_worked() && transport != "google") return "check its secret address in Set up → Calendars";
  return std::nullopt;
}

// For a feed "Home" over "ics" that never worked, with fetch_failed and TimeoutError, the result
// is "Home: has never synced — it could not be reached (TimeoutError) — check its secret address
// in Set up → Calendars".
std::string Feed::owner_line() const {
  if (ok) return name + ": syncing";
  const char* rt = reason ? reason_text(*reason) : nullptr;
  std::string why = rt ? rt : "its last sync did not work";
  if (error_class) why += " (" + *error_class + ")";
  if (never_worked()) why = "has never synced — " + why;
  std::string line = name + ": " + why;
  if (auto step = next_step()) line += " — " + *step;
  return line;
}

void record(store::Db& con, const std::string& transport, const Results& results, const std::string& now,
            const std::map<std::string, std::string>& error_classes,
            const std::map<std::string, std::size_t>& left_out) {
  // The write lock is taken before loading, so no other connection can change the object between
  // the read and the write. A transaction the caller already opened is used instead, and the
  // commit below ends that one too.
  if (!con.in_transaction()) con.begin_immediate();
  const ordered_json before = load(con);
  ordered_json m = ordered_json::object();
  // Only other transports are carried over. A feed of this transport that is absent from `results`
  // disappears, so a caller must pass the transport's full set.
  for (auto& [k, v] : before.items()) {
    const auto t = util::optional_text(v, "transport");
    if (!t || *t != transport) m[k] = v;
  }
  for (const auto& [raw_name, reason] : results) {
    const std::string name = util::trim(raw_name);
    if (name.empty()) continue;
    std::optional<std::string> last_ok;
    if (!reason) {
      last_ok = now;
    } else if (auto it = before.find(name); it != before.end()) {
      // A failed sync keeps the time of the last good one. It comes from `before`, since `m` no
      // longer holds this transport's entries.
      last_ok = util::optional_text(*it, "last_ok");
    }
    std::optional<std::string> klass;
    if (reason) {
      // The side maps are looked up by the name as the caller wrote it; only the stored key is
      // trimmed.
      if (auto it = error_classes.find(raw_name); it != error_classes.end()) klass = clean_error_class(it->second);
    }
    ordered_json e = ordered_json::object();
    e["transport"] = transport;
    e["ok"] = !reason;
    e["reason"] = reason ? ordered_json(*reason) : ordered_json();
    e["last_ok"] = last_ok ? ordered_json(*last_ok) : ordered_json();
    e["error_class"] = klass ? ordered_json(*klass) : ordered_json();
    // Stored only for a successful sync that left something out.
    if (auto it = left_out.find(raw_name); !reason && it != left_out.end() && it->second > 0) e["left_out"] = it->second;
    m[name] = e;
  }
  store::kv_set(con, KEY, util::canonical_json(m));
  con.commit();
}

// Touches only feeds of "caldav" and "ics"; others stay whether named or not. Names are compared
// exactly with the stored keys, which `record` trimmed. There is no commit here, so that is left
// to the caller.
void forget_unnamed(store::Db& con, const std::vector<std::string>& named) {
  const ordered_json before = load(con);
  ordered_json m = ordered_json::object();
  for (auto& [k, v] : before.items()) {
    const auto t = util::optional_text(v, "transport");
    const bool read_by_config = t && (*t == "caldav" || *t == "ics");
    if (read_by_config && std::find(named.begin(), named.end(), k) == named.end()) continue;
    m[k] = v;
  }
  // Entries are only ever removed, so an equal size means nothing changed and the write can be
  // skipped.
  if (m.size() != before.size()) store::kv_set(con, KEY, util::canonical_json(m));
}

std::vector<Feed> read(store::Db& con) {
  std::vector<Feed> out;
  const ordered_json m = load(con);
  for (auto& [k, v] : m.items()) {
    Feed f;
    f.name = k;
    f.transport = util::optional_text(v, "transport").value_or("");
    // A missing or non-boolean flag counts as not working, so a damaged entry shows up as a
    // problem.
    f.ok = v.contains("ok") && v["ok"].is_boolean() && v["ok"].get<bool>();
    f.reason = util::optional_text(v, "reason");
    if (f.reason && !reason_text(*f.reason)) f.reason.reset();
    f.last_ok = util::optional_text(v, "last_ok");
    f.error_class = util::optional_text(v, "error_class");
    if (v.contains("left_out") && v["left_out"].is_number_unsigned()) f.left_out = v["left_out"].get<std::size_t>();
    // Cleaned again on the way out, so the owner's line does not depend on what the store holds.
    if (f.error_class) f.error_class = clean_error_class(*f.error_class);
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const Feed& a, const Feed& b) { return a.name < b.name; });
  return out;
}

std::vector<Feed> problems(const std::vector<Feed>& feeds) {
  std::vector<Feed> out;
  for (const auto& f : feeds)
    if (!f.ok) out.push_back(f);
  return out;
}

std::pair<int, int> counts(const std::vector<Feed>& feeds) {
  int synced = 0;
  for (const auto& f : feeds) synced += f.ok ? 1 : 0;
  return {synced, static_cast<int>(feeds.size())};
}

std::string verdict(const std::vector<Feed>& feeds) {
  // Must come before the comparison below, where no feeds would give 0 == 0 and read as "ok". With
  // three feeds, two synced is "partial" and none is "down".
  if (feeds.empty()) return "unknown";
  const auto [synced, all] = counts(feeds);
  if (synced == all) return "ok";
  if (synced == 0) return "down";
  return "partial";
}

// Both key changes go into one commit, which also commits whatever the caller had open.
void request(store::Db& con, const util::Clock& clock) {
  store::kv_delete(con, calendar_google::FIRST_READ_KEY);
  store::kv_set(con, REFRESH_REQUESTED_KEY, util::iso_utc(clock.now()));
  con.commit();
}

bool after_action(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& row) {
  if (!row.is_object() || row.value("status", ordered_json()) != "executed") return false;
  const auto type = util::optional_text(row, "action_type").value_or("");
  if (type != "calendar.create" && type != "calendar.update" && type != "calendar.cancel") return false;
  const bool google = read_calendar_settings(cfg).write_provider == "google";
  // A result that begins with "google_event:" also counts, so the refresh does not depend on the
  // current provider setting alone.
  if (!google && util::optional_text(row, "result").value_or("").rfind("google_event:", 0) != 0) return false;
  request(con, clock);
  return true;
}

long long read_google(store::Db& con, const ordered_json& cfg, const util::Clock& clock, bool mark_arrival,
                      const GoogleReader& reader) {
  if (calendar_google::accounts(cfg).empty() || !collect_allowed(con)) return 0;
  // Taken before the read, so the arrival check works from the moment the read began and not from
  // when it ended.
  const util::Instant anchor = clock.now();
  const long long n = reader ? reader(con, cfg, clock) : calendar_google::sync_calendar(con, cfg, clock);
  if (mark_arrival) {
    try {
      context::arrival::mark_if_changed(con, clock, "calendar", [&](const std::optional<std::string>& stored) {
        return mirror_arrival(con, stored, anchor);
      });
    } catch (const std::exception&) {
      // Marking the arrival is secondary: a failure there is undone and the count from the read is
      // still returned. An exception from the reader itself is not caught.
      if (con.in_transaction()) con.rollback();
    }
  }
  return n;
}

std::optional<util::Instant> last_read(store::Db& con) {
  const auto text = store::kv_get(con, calendar_google::LAST_READ_KEY);
  if (!text) return std::nullopt;
  return util::parse_iso_instant(*text, true);
}

// Asked at 10:00 and last read at 09:55 is pending; a read at 10:00 exactly settles it. With no
// readable last read any valid request is pending, while a request time that does not parse counts
// as none.
bool pending(store::Db& con) {
  const auto asked = store::kv_get(con, REFRESH_REQUESTED_KEY);
  if (!asked) return false;
  const auto at = util::parse_iso_instant(*asked, true);
  if (!at) return false;
  const auto read = last_read(con);
  return !read || *read < *at;
}

}  // namespace kavio::calendar::feed_status
