#include "features/interruptibility.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "accounts/source_permissions.hpp"
#include "agenda/event_roles.hpp"
#include "connectors/location/location.hpp"
#include "features/features.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "util/seams.hpp"

namespace kavio::features {

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::seconds;

std::mutex probes_mu;
ProbeSource& probe_slot() {
  static ProbeSource s;
  return s;
}

// Age in seconds of a zoned time, none when it does not read or has no zone.
std::optional<double> age_of(const std::optional<std::string>& text, util::Instant now, bool naive_as_utc = false) {
  if (!text) return std::nullopt;
  const auto at = util::parse_iso_instant(*text, naive_as_utc);
  if (!at) return std::nullopt;
  return std::chrono::duration<double>(now - *at).count();
}

bool fresh(const std::optional<double>& age, double limit) { return age && *age >= 0 && *age <= limit; }

std::optional<Reading> probe(const std::function<std::optional<bool>()>& fn, const char* yes, const char* no) {
  if (!fn) return std::nullopt;
  try {
    const auto v = fn();
    if (!v) return std::nullopt;
    return reading(*v ? yes : no);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> ping_speed(store::Db& con, util::Instant now) {
  const auto pings = con.query("SELECT ts, lat, lon, acc, raw FROM location_pings ORDER BY ts DESC LIMIT 2");
  if (pings.empty()) return std::nullopt;
  const auto age = age_of(pings[0].opt_text("ts"), now, true);
  if (!fresh(age, LOCATION_FRESH_SECONDS)) return std::nullopt;
  const Json raw = Json::parse(pings[0].opt_text("raw").value_or(""), nullptr, false);
  if (raw.is_object() && raw.contains("vel") && raw["vel"].is_number()) {
    const double vel = raw["vel"].get<double>();
    if (std::isfinite(vel) && vel >= 0) return vel / 3.6;
  }
  if (pings.size() < 2) return std::nullopt;
  const auto a = util::parse_iso_instant(pings[0].get_text("ts"), true);
  const auto b = util::parse_iso_instant(pings[1].get_text("ts"), true);
  if (!a || !b) return std::nullopt;
  const double gap = std::chrono::duration<double>(*a - *b).count();
  if (gap < LOCATION_MIN_GAP_SECONDS || gap > LOCATION_MAX_GAP_SECONDS) return std::nullopt;
  const double distance = connectors::location::haversine_m(pings[0].get_double("lat"), pings[0].get_double("lon"),
                                                            pings[1].get_double("lat"), pings[1].get_double("lon"));
  auto acc = [](const store::Row& r) {
    const auto* v = r.find("acc");
    if (!v || r.is_null("acc")) return DEFAULT_ACCURACY_M;
    try {
      return r.get_double("acc");
    } catch (...) {
      return DEFAULT_ACCURACY_M;
    }
  };
  if (distance <= NOISE_FLOOR_MULTIPLE * (acc(pings[0]) + acc(pings[1]))) return 0.0;
  return distance / gap;
}

std::optional<Reading> calendar_reading(store::Db& con, const Json& cfg, const util::Clock& clock) {
  try {
    if (!_calendar_ever_synced(con)) return std::nullopt;
    const auto now = clock.now();
    for (const auto& e : agenda::calendar_constraints::attendance(con, cfg, clock)) {
      if (!e.ts_end) continue;
      const auto start = util::parse_iso_instant(e.ts, false);
      const auto end = util::parse_iso_instant(*e.ts_end, false);
      if (start && end && *start <= now && now < *end) return reading("in_event");
    }
    return reading("calendar_free");
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Reading> guarded(const std::function<std::optional<Reading>()>& fn) {
  try {
    return fn();
  } catch (...) {
    return std::nullopt;
  }
}

// The latest device edge of the two kinds, by row id, when fresh.
bool fresh_edge(store::Db& con, util::Instant now, const char* a, const char* b, const char* wanted, double limit) {
  if (!con.has_table("device_context_events")) return false;
  auto r = con.query_one("SELECT ts, kind FROM device_context_events WHERE kind IN (?, ?) ORDER BY id DESC LIMIT 1",
                         {a, b});
  if (!r || r->get_text("kind") != wanted) return false;
  return fresh(age_of(r->opt_text("ts"), now), limit);
}

const xmlNode* element(const xmlNode* n) {
  while (n && n->type != XML_ELEMENT_NODE) n = n->next;
  return n;
}
bool named(const xmlNode* n, const char* name) {
  return n && n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}
std::string text_of(const xmlNode* n) {
  std::unique_ptr<xmlChar, void (*)(xmlChar*)> c(xmlNodeGetContent(n), [](xmlChar* p) { xmlFree(p); });
  return c ? reinterpret_cast<const char*>(c.get()) : "";
}
// The value element of `key` in a plist dictionary, or null.
const xmlNode* dict_value(const xmlNode* dict, const char* key) {
  for (const xmlNode* k = element(dict->children); k; k = element(k->next)) {
    const xmlNode* v = element(k->next);
    if (named(k, "key") && text_of(k) == key) return v;
    k = v;
    if (!k) break;
  }
  return nullptr;
}

}  // namespace

const std::vector<Reading>& READINGS() {
  static const std::vector<Reading> table{
      {"moving", 6.0, 0.0, "sensor:moving"},
      {"sleeping", 6.0, 0.0, "sensor:sleeping"},
      {"screen_locked", 5.0, 0.05, "sensor:screen_locked"},
      {"device_locked", 5.0, 0.05, "sensor:device_locked"},
      {"in_event", 3.0, 0.05, "sensor:in_calendar_event"},
      {"audio_active", 1.0, 0.15, "sensor:audio_active"},
      {"lease_held", 0.5, 1.0, "sensor:foreground_lease"},
      {"phone_active", 0.4, 0.65, "sensor:phone_active"},
      {"device_active", 0.4, 0.65, "sensor:device_active"},
      {"browsing_active", 0.4, 0.65, "sensor:browsing_active"},
      {"screen_unlocked", 0.15, 1.0, "sensor:screen_unlocked"},
      {"in_motion", 0.15, 1.0, "sensor:in_motion"},
      {"stationary", 0.15, 1.0, "sensor:stationary"},
      {"cycling", 0.15, 1.0, "sensor:cycling"},
      {"walking", 0.15, 1.0, "sensor:walking"},
      {"calendar_free", 0.15, 1.0, "sensor:calendar_free"},
      {"audio_idle", 0.1, 1.0, "sensor:audio_idle"},
  };
  return table;
}

const Reading& reading(const std::string& name) {
  for (const auto& r : READINGS())
    if (name == r.name) return r;
  throw std::out_of_range("unknown reading " + name);
}

void set_presence_probes(ProbeSource source) {
  std::lock_guard lock(probes_mu);
  probe_slot() = std::move(source);
}
KAVIO_SEAM("features.presence_probes", probe_slot());

Probes presence_probes(store::Db& con, const Json& cfg, const util::Clock& clock) {
  ProbeSource source;
  {
    std::lock_guard lock(probes_mu);
    source = probe_slot();
  }
  if (!source) return {};
  return source(con, cfg, clock);
}

std::optional<DeviceSample> _current_device(store::Db& con, const util::Clock& clock) {
  const auto row = con.query_one("SELECT value FROM sys_kv WHERE key = 'device.current'");
  if (!row) return std::nullopt;
  DeviceSample empty;
  const auto perm = accounts::read(con, "device");
  if (!perm || !perm->collect) return empty;
  const Json v = Json::parse(row->opt_text("value").value_or(""), nullptr, false);
  if (!v.is_object() || !v.contains("observed_at") || !v["observed_at"].is_string()) return empty;
  const auto age = age_of(v["observed_at"].get<std::string>(), clock.now());
  if (!age || *age < 0 || *age >= DEVICE_SAMPLE_SECONDS) return empty;
  DeviceSample s;
  s.empty = false;
  s.observed_at = v["observed_at"].get<std::string>();
  if (v.contains("screen_locked") && v["screen_locked"].is_boolean()) s.screen_locked = v["screen_locked"].get<bool>();
  if (v.contains("active") && v["active"].is_boolean()) s.active = v["active"].get<bool>();
  return s;
}

std::optional<std::string> mobility_class(store::Db& con, const util::Clock& clock) {
  const auto now = clock.now();
  auto motion = con.query_one("SELECT ts, detail FROM phone_events WHERE event = 'motion' ORDER BY ts DESC LIMIT 1");
  if (motion) {
    const std::string detail = motion->opt_text("detail").value_or("");
    const bool known = detail == "moving" || detail == "cycling" || detail == "driving" || detail == "walking" ||
                       detail == "stationary";
    if (known && fresh(age_of(motion->opt_text("ts"), now, true), LOCATION_FRESH_SECONDS)) return detail;
  }
  const auto speed = ping_speed(con, now);
  if (!speed) return std::nullopt;
  if (*speed >= DRIVING_MPS) return "driving";
  if (*speed >= MOVING_MPS) return "moving";
  return "stationary";
}

std::vector<std::optional<Reading>> read_sensors(store::Db& con, const util::Clock& clock, const Probes& probes,
                                                 const Json* cfg_in) {
  static const Json no_cfg = Json::object();
  const Json& cfg = cfg_in ? *cfg_in : no_cfg;
  const auto now = clock.now();
  std::vector<std::optional<Reading>> out;
  // 1. Screen.
  out.push_back(probe(probes.screen_locked, "screen_locked", "screen_unlocked"));
  // 2. Movement.
  out.push_back(guarded([&]() -> std::optional<Reading> {
    const auto cls = mobility_class(con, clock);
    if (!cls) return std::nullopt;
    if (*cls == "driving") return reading("moving");
    if (*cls == "moving") return reading("in_motion");
    return reading(*cls);
  }));
  // 3. Calendar.
  out.push_back(calendar_reading(con, cfg, clock));
  // 4. Audio.
  out.push_back(probe(probes.audio_active, "audio_active", "audio_idle"));
  // 5. Foreground lease.
  out.push_back(guarded([&]() -> std::optional<Reading> {
    if (scheduler::foreground::owner_present(con, clock)) return reading("lease_held");
    return std::nullopt;
  }));
  // 6. Sleep: the newest sample covering now, freshly ingested.
  out.push_back(guarded([&]() -> std::optional<Reading> {
    const std::string at = util::iso_utc(now);
    auto r = con.query_one(
        "SELECT ingested_at FROM health_samples WHERE metric IN ('sleep_asleep', 'sleep_deep', 'sleep_rem', "
        "'sleep_core') AND ts_start <= ? AND ts_end > ? ORDER BY ingested_at DESC LIMIT 1",
        {at, at});
    if (r && fresh(age_of(r->opt_text("ingested_at"), now), HEALTH_INGEST_FRESH_SECONDS)) return reading("sleeping");
    return std::nullopt;
  }));
  // 7. Phone use.
  out.push_back(guarded([&]() -> std::optional<Reading> {
    auto r = con.query_one("SELECT ts FROM phone_events WHERE event = 'app_open' ORDER BY ts DESC LIMIT 1");
    if (r && fresh(age_of(r->opt_text("ts"), now), PHONE_ACTIVE_SECONDS)) return reading("phone_active");
    return std::nullopt;
  }));
  // 8 and 9. The Mac: the sample when its key exists, else the edges.
  std::optional<DeviceSample> device;
  bool device_read = true;
  try {
    device = _current_device(con, clock);
  } catch (...) {
    device_read = false;
  }
  std::optional<Reading> locked, active;
  if (device_read && device) {
    if (device->screen_locked == true) locked = reading("device_locked");
    if (device->active == true && device->screen_locked != true) active = reading("device_active");
  } else if (device_read) {
    locked = guarded([&]() -> std::optional<Reading> {
      if (fresh_edge(con, now, "screen_lock", "screen_unlock", "screen_lock", DEVICE_LOCKED_SECONDS))
        return reading("device_locked");
      return std::nullopt;
    });
    if (!locked)
      active = guarded([&]() -> std::optional<Reading> {
        if (!con.has_table("device_context_events")) return std::nullopt;
        auto r = con.query_one(
            "SELECT ts FROM device_context_events WHERE kind IN ('app_foreground', 'idle_end') ORDER BY id DESC LIMIT 1");
        if (r && fresh(age_of(r->opt_text("ts"), now), DEVICE_ACTIVE_SECONDS)) return reading("device_active");
        return std::nullopt;
      });
  }
  out.push_back(locked);
  out.push_back(active);
  // 10. Browsing: the newest visit time only.
  out.push_back(guarded([&]() -> std::optional<Reading> {
    if (!con.has_table("browser_visits")) return std::nullopt;
    auto r = con.query_one("SELECT max(ts) AS ts FROM browser_visits");
    if (r && fresh(age_of(r->opt_text("ts"), now), BROWSING_ACTIVE_SECONDS)) return reading("browsing_active");
    return std::nullopt;
  }));
  return out;
}

std::optional<Weighted> estimate(store::Db& con, const util::Clock& clock, const Probes& probes, const Json* cfg) {
  std::vector<Component> components;
  for (const auto& r : read_sensors(con, clock, probes, cfg)) {
    if (r) components.push_back({r->weight, r->value, r->ref});
    else components.push_back({0, std::nullopt, ""});
  }
  return _weighted(components);
}

int compute_interruptibility(store::Db& con, const Json& cfg, const util::Clock& clock, const Probes* probes) {
  const util::FixedClock run_clock(clock.now());
  const Probes chosen = probes ? *probes : presence_probes(con, cfg, run_clock);
  try {
    const auto w = estimate(con, run_clock, chosen, &cfg);
    if (!w) {
      con.exec("DELETE FROM state_estimates WHERE state_key = ?", {STATE_KEY});
      con.commit();
      return 0;
    }
    _upsert(con, STATE_KEY, w->value, w->confidence, w->evidence_refs, util::iso_utc(run_clock.now()));
    con.commit();
    return 1;
  } catch (...) {
    con.rollback();
    throw;
  }
}

std::optional<bool> parse_screen_locked(const std::string& output) {
  if (output.empty()) return std::nullopt;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(output.data(), static_cast<int>(output.size()), "ioreg.plist", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!doc) return std::nullopt;
  // A document type is expected; declarations inside it are not.
  if ((doc->intSubset && doc->intSubset->children) || doc->extSubset) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!named(root, "plist")) return std::nullopt;
  const xmlNode* top = element(root->children);
  if (!named(top, "dict")) return std::nullopt;
  const xmlNode* users = dict_value(top, "IOConsoleUsers");
  if (!named(users, "array") || !element(users->children)) return std::nullopt;
  bool any_front = false;
  for (const xmlNode* s = element(users->children); s; s = element(s->next)) {
    if (!named(s, "dict")) continue;
    if (!named(dict_value(s, "kCGSSessionOnConsoleKey"), "true")) continue;
    any_front = true;
    if (named(dict_value(s, "CGSSessionScreenIsLocked"), "true")) return true;
  }
  return !any_front;
}

std::optional<bool> parse_audio_active(const std::string& text) {
  if (text.find("Listed by owning process") == std::string::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    if (line.find("(coreaudiod)") != std::string_view::npos &&
        line.find("PreventUserIdleSystemSleep") != std::string_view::npos)
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace kavio::features
