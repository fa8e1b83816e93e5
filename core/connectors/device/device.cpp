#include "connectors/device/device.hpp"

#include <cmath>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "context/heartbeats.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"

namespace kavio::connectors::device {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t PROBE_FILE_MAX_BYTES = 64 * 1024;

constexpr const char* NOTE_NO_BINDINGS =
    "device probe returned no data for any field \xE2\x80\x94 this build has no device probe bindings";
constexpr const char* NOTE_PERMISSIONS =
    "device probe returned no data for any field \xE2\x80\x94 check macOS Accessibility/Screen Recording permissions";

// The latest kind of the pair, none before the first row.
std::optional<std::string> latest_of(store::Db& con, const char* a, const char* b) {
  return con.scalar_text("SELECT kind FROM device_context_events WHERE kind IN (?, ?) ORDER BY id DESC LIMIT 1",
                         {a, b});
}

void edge(store::Db& con, const std::string& ts, const char* kind, const std::string& detail, int& n) {
  con.exec("INSERT INTO device_context_events (ts, kind, detail) VALUES (?, ?, ?)", {ts, kind, detail});
  ++n;
}

// Two-state machine: write `on` when the reading is on and the pair's latest
// row is not `on`, `off` when it is off and the latest row is `on`.
void pair_edge(store::Db& con, const std::string& ts, bool on, const char* on_kind, const char* off_kind, int& n) {
  const auto latest = latest_of(con, on_kind, off_kind);
  const bool was_on = latest && *latest == on_kind;
  if (on && !was_on) edge(con, ts, on_kind, "", n);
  if (!on && was_on) edge(con, ts, off_kind, "", n);
}

}  // namespace

DeviceReading reading_from_json(const ordered_json& v) {
  DeviceReading r;
  if (!v.is_object()) return r;
  if (auto it = v.find("foreground_app"); it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    r.foreground_app = it->get<std::string>();
  if (auto it = v.find("idle_seconds"); it != v.end() && it->is_number()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d >= 0) r.idle_seconds = d;
  }
  if (auto it = v.find("screen_locked"); it != v.end() && it->is_boolean()) r.screen_locked = it->get<bool>();
  return r;
}

ordered_json reading_json(const DeviceReading& r) {
  ordered_json out = ordered_json::object();
  out["foreground_app"] = r.foreground_app ? ordered_json(*r.foreground_app) : ordered_json(nullptr);
  out["idle_seconds"] = r.idle_seconds ? ordered_json(*r.idle_seconds) : ordered_json(nullptr);
  out["screen_locked"] = r.screen_locked ? ordered_json(*r.screen_locked) : ordered_json(nullptr);
  return out;
}

bool bindings_available() { return false; }

DeviceReading probe_device(const util::Clock& /*clock*/) {
  try {
    const auto path = util::env_nonempty(PROBE_FILE_ENV);
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    std::string text;
    text.resize(PROBE_FILE_MAX_BYTES + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > PROBE_FILE_MAX_BYTES) return {};
    return reading_from_json(ordered_json::parse(text, nullptr, false));
  } catch (...) {
    return {};   // a failed probe is an unknown reading, never an error
  }
}

bool collect_allowed(store::Db& con) {
  const auto collect = con.scalar_int("SELECT collect FROM source_permissions WHERE source = 'device'");
  return collect && *collect == 1;
}

int sweep(store::Db& con, const util::Clock& clock, const Probe& probe) {
  if (!collect_allowed(con)) return 0;
  const DeviceReading r = probe(clock);
  const std::string ts = util::iso_utc(clock.now());
  store::ImmediateTx tx(con);
  if (!collect_allowed(con)) return 0;
  int n = 0;
  if (r.foreground_app) {
    const auto last = con.scalar_text(
        "SELECT detail FROM device_context_events WHERE kind = 'app_foreground' ORDER BY id DESC LIMIT 1");
    if (!last || *last != *r.foreground_app) edge(con, ts, "app_foreground", *r.foreground_app, n);
  }
  if (r.idle_seconds) pair_edge(con, ts, *r.idle_seconds >= IDLE_THRESHOLD_SECONDS, "idle_start", "idle_end", n);
  if (r.screen_locked) pair_edge(con, ts, *r.screen_locked, "screen_lock", "screen_unlock", n);

  ordered_json current = ordered_json::object();
  current["observed_at"] = ts;
  current["screen_locked"] = r.screen_locked ? ordered_json(*r.screen_locked) : ordered_json(nullptr);
  current["active"] = r.idle_seconds ? ordered_json(*r.idle_seconds < IDLE_THRESHOLD_SECONDS) : ordered_json(nullptr);
  store::kv_set(con, CURRENT_KEY, util::compact_json(current));
  con.exec("INSERT OR REPLACE INTO device_samples (ts, idle_seconds, screen_locked) VALUES (?, ?, ?)",
           {ts, r.idle_seconds, r.screen_locked});

  std::optional<std::string> note;
  if (!r.foreground_app && !r.idle_seconds && !r.screen_locked)
    note = bindings_available() ? NOTE_PERMISSIONS : NOTE_NO_BINDINGS;
  context::heartbeats::run(con, "device", ts, note);
  tx.commit();
  return n;
}

const std::vector<std::string>& MACHINE_SENSES() {
  static const std::vector<std::string> v{"browser", "device"};
  return v;
}

int sense_command(store::Db& con, const std::string& action, const std::string& source, std::ostream& out,
                  std::ostream& err) {
  if (action == "list") {
    for (const auto& s : MACHINE_SENSES()) {
      const auto collect = con.scalar_int("SELECT collect FROM source_permissions WHERE source = ?", {s});
      out << s << ": " << (collect && *collect == 1 ? "on" : "off") << "\n";
    }
    return 0;
  }
  bool known = false;
  for (const auto& s : MACHINE_SENSES()) known = known || s == source;
  if (!known) {
    err << "unknown sense '" << source << "' \xE2\x80\x94 one of: browser, device\n";
    return 1;
  }
  if (action == "enable") {
    accounts::switch_on(con, source);
    con.commit();
    out << source << ": on \xE2\x80\x94 readable from the next sweep\n";
  } else {
    accounts::switch_off(con, source);
    con.commit();
    out << source << ": off \xE2\x80\x94 already-collected rows stay; new reads stop\n";
  }
  return 0;
}

}  // namespace kavio::connectors::device
