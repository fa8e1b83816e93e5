#include "companion/senses.hpp"

#include <cctype>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "accounts/source_permissions.hpp"
#include "companion/service.hpp"
#include "connectors/ingress/sense_files.hpp"
#include "connectors/location/location.hpp"
#include "connectors/phone_events/phone_events.hpp"
#include "context/heartbeats.hpp"
#include "context/refusals.hpp"
#include "deliver/companion_queue.hpp"
#include "mcp/ingress.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::companion::senses {

namespace queue = deliver::companion_queue;

namespace sf = connectors::sense_files;

namespace {

constexpr const char* INVALID_BATCH = "Invalid companion sensor batch";
constexpr const char* IDENTITY_MISMATCH = "Companion sensor identity conflict";
constexpr const char* IDENTITY_CONFLICT_TEXT = "Message identity conflict";

// A record that breaks its rules: counted and skipped; only its reason
// code reaches a log line, never the record.
struct Invalid {
  const char* text;
};

// The reason code of a broken rule: its text in snake case, "Invalid …"
// read as "bad_…" ("Invalid health interval" is `bad_health_interval`).
std::string reason_code(const char* text) {
  std::string t(text);
  if (t.rfind("Invalid ", 0) == 0) t = "bad " + t.substr(8);
  for (auto& c : t) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

const std::map<std::string, std::string>& SWITCHES() {
  static const std::map<std::string, std::string> m = {
      {"location", "location"}, {"visit", "location"},       {"health", "health"},         {"motion", "phone"},
      {"phone", "phone"},       {"battery", "phone"},        {"acoustic", "microphone"},   {"sensor_status", "microphone"}};
  return m;
}

const std::map<std::string, std::string>& HEALTH_UNITS() {
  static const std::map<std::string, std::string> m = {
      {"steps", "count"},          {"flights_climbed", "count"},       {"heart_rate", "bpm"},
      {"heart_rate_variability", "ms"}, {"sleep_asleep", "hours"},     {"resting_heart_rate", "bpm"},
      {"respiratory_rate", "/min"}, {"active_energy", "kcal"},         {"time_in_daylight", "min"}};
  return m;
}

bool strict(const std::string& type) { return type == "acoustic" || type == "battery" || type == "sensor_status"; }

bool switch_on(store::Db& con, const std::string& source) {
  return accounts::permission(con, source, accounts::Flag::Collect, true);
}

std::optional<double> number(const Json& r, const char* key) {
  auto it = r.find(key);
  if (it == r.end()) return std::nullopt;
  auto v = sf::number_of(*it);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

double bounded(const Json& r, const char* key, double lo, double hi, const char* text) {
  auto v = number(r, key);
  if (!v || *v < lo || *v > hi) throw Invalid{text};
  return *v;
}

std::optional<double> optional_bounded(const Json& r, const char* key, double lo, double hi, const char* text) {
  if (!r.contains(key) || r[key].is_null()) return std::nullopt;
  return bounded(r, key, lo, hi, text);
}

bool exact_keys(const Json& r, std::initializer_list<const char*> keys) {
  if (r.size() != keys.size()) return false;
  for (const char* k : keys)
    if (!r.contains(k)) return false;
  return true;
}

std::optional<util::Instant> instant(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto r = sf::read_iso(v.get_ref<const std::string&>());
  if (r.state != sf::IsoState::Aware || v.get_ref<const std::string&>().size() <= 10) return std::nullopt;
  return r.utc;
}

Json num_json(double d) {
  if (d == std::floor(d) && std::fabs(d) < 9e15) return Json(static_cast<long long>(d));
  return Json(d);
}

// The strict records' exact shapes, checked at admission and again at apply.
void check_strict(const Json& r) {
  const std::string type = r.value("type", "");
  if (type == "battery") {
    if (!exact_keys(r, {"id", "ts", "type", "level", "charging"}) || !r["charging"].is_boolean())
      throw Invalid{"Invalid battery reading"};
    bounded(r, "level", 0, 100, "Invalid battery reading");
  } else if (type == "sensor_status") {
    static const std::set<std::string> states = {"started",     "stopped",      "restarted",     "background",
                                                 "interrupted", "unavailable",  "storage_full",  "route_changed",
                                                 "permission_denied"};
    if (!exact_keys(r, {"id", "ts", "type", "state", "sensor"}) || r["sensor"] != "microphone" ||
        !r["state"].is_string() || !states.count(r["state"].get<std::string>()))
      throw Invalid{"Invalid capture event"};
  } else if (type == "acoustic") {
    if (!exact_keys(r, {"id", "ts", "end", "type", "input", "frames", "values", "version", "channels", "sample_rate",
                        "capture_consent"}) ||
        r["capture_consent"] != true || !r["version"].is_number() || r["version"] != 1)
      throw Invalid{"Invalid acoustic capture contract"};
    const Json& input = r["input"];
    if (!input.is_string() || (input != "headset" && input != "built_in" && input != "external"))
      throw Invalid{"Invalid microphone input"};
    const Json& v = r["values"];
    if (!v.is_object() ||
        !exact_keys(v, {"rms_dbfs", "peak_dbfs", "variation_db", "low_fraction", "mid_fraction", "high_fraction"}))
      throw Invalid{"Invalid acoustic metrics"};
    const double rms = bounded(v, "rms_dbfs", -160, 0, "Invalid acoustic levels");
    const double peak = bounded(v, "peak_dbfs", -160, 0, "Invalid acoustic levels");
    bounded(v, "variation_db", 0, 160, "Invalid acoustic levels");
    const double f = bounded(v, "low_fraction", 0, 1, "Invalid acoustic levels") +
                     bounded(v, "mid_fraction", 0, 1, "Invalid acoustic levels") +
                     bounded(v, "high_fraction", 0, 1, "Invalid acoustic levels");
    if (peak < rms || f > 1.001) throw Invalid{"Invalid acoustic levels"};
    const double rate = bounded(r, "sample_rate", 8000, 192000, "Invalid capture configuration");
    const double frames = bounded(r, "frames", 1, 12480000, "Invalid capture configuration");
    const double channels = bounded(r, "channels", 1, 32, "Invalid capture configuration");
    if (frames != std::floor(frames) || channels != std::floor(channels)) throw Invalid{"Invalid capture configuration"};
    const auto start = instant(r["ts"]), end = instant(r["end"]);
    if (!start || !end) throw Invalid{"Invalid measurement interval"};
    const double span = std::chrono::duration<double>(*end - *start).count();
    if (span <= 0 || span > 65) throw Invalid{"Invalid measurement interval"};
    if (std::fabs(span - frames / rate) > 2) throw Invalid{"Capture duration disagrees with frame count"};
  }
}

const std::string& type_of(const Json& r) {
  static const std::string none;
  auto it = r.find("type");
  return it != r.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

void measurement(store::Db& con, const std::string& pair, const std::string& id, const char* kind,
                 const std::string& start, const std::string& end, const std::string& now, const Json& values,
                 const Json& configuration) {
  con.exec(
      "INSERT INTO sensor_measurements (pair_id, source_id, kind, ts_start, ts_end, received_at, values_json, "
      "configuration_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {pair, id, kind, start, end, now, util::compact_json(values), util::compact_json(configuration)});
}

// One valid record written; its visit id as target for visits.
std::optional<std::int64_t> write_record(store::Db& con, const std::string& pair, const Json& r, const std::string& ts,
                                         const util::Instant at, const std::string& now, bool seen) {
  const std::string& type = type_of(r);
  const std::string id = r["id"].get<std::string>();
  if (type == "location") {
    const double lat = bounded(r, "lat", -90, 90, "Invalid sensor value");
    const double lon = bounded(r, "lon", -180, 180, "Invalid sensor value");
    const double acc = optional_bounded(r, "accuracy", 0, 100000, "Invalid sensor value").value_or(100);
    Json values = {{"accuracy", num_json(acc)}};
    for (auto [key, lo, hi] : {std::tuple{"altitude", -12000.0, 100000.0}, std::tuple{"vertical_accuracy", 0.0, 100000.0},
                               std::tuple{"speed", 0.0, 1000.0}, std::tuple{"course", 0.0, 360.0}})
      if (auto v = optional_bounded(r, key, lo, hi, "Invalid sensor value")) values[key] = num_json(*v);
    con.exec(
        "INSERT OR IGNORE INTO location_pings (ts, tid, lat, lon, acc, batt, \"trigger\", raw, ingested_at) "
        "VALUES (?, ?, ?, ?, ?, NULL, 'companion', '', ?)",
        {ts, "companion:" + pair, lat, lon, acc, now});
    measurement(con, pair, id, "location", ts, ts, now, values, Json::object());
    return std::nullopt;
  }
  if (type == "visit") {
    const double lat = bounded(r, "lat", -90, 90, "Invalid sensor value");
    const double lon = bounded(r, "lon", -180, 180, "Invalid sensor value");
    const auto arrival = instant(r.value("arrival", Json()));
    if (!arrival) throw Invalid{"Invalid visit interval"};
    std::optional<util::Instant> departure = arrival;
    if (r.contains("departure") && !r["departure"].is_null()) departure = instant(r["departure"]);
    if (!departure || *departure < *arrival) throw Invalid{"Invalid visit interval"};
    const std::string a = sf::utc_text(*arrival), d = sf::utc_text(*departure);
    if (seen) {
      const auto target = con.scalar_int("SELECT target_id FROM companion_sensor_records WHERE pair_id = ? AND source_id = ?",
                                         {pair, id});
      if (target) con.exec("UPDATE visits SET ts_end = max(ts_end, ?) WHERE id = ?", {d, *target});
      return target;
    }
    std::int64_t place;
    if (auto found = connectors::location::nearest_place(con, lat, lon)) {
      place = *found;
      con.exec("UPDATE places SET visit_count = visit_count + 1 WHERE id = ?", {place});
    } else {
      con.exec("INSERT INTO places (lat, lon, first_seen, visit_count) VALUES (?, ?, ?, 1)", {lat, lon, a});
      place = con.last_insert_rowid();
    }
    con.exec("INSERT INTO visits (place_id, ts_start, ts_end, lat, lon) VALUES (?, ?, ?, ?, ?)", {place, a, d, lat, lon});
    return con.last_insert_rowid();
  }
  if (type == "health") {
    const auto metric = r.value("metric", Json());
    if (!metric.is_string() || !HEALTH_UNITS().count(metric.get<std::string>())) throw Invalid{"Unsupported health metric"};
    double value = bounded(r, "value", 0, 1000000, "Invalid sensor value");
    util::Instant end = at;
    if (r.contains("end") && !r["end"].is_null()) {
      const auto e = instant(r["end"]);
      if (!e || *e < at) throw Invalid{"Invalid health interval"};
      end = *e;
    }
    const std::string name = metric.get<std::string>();
    if (name == "sleep_asleep") value = std::chrono::duration<double>(end - at).count() / 3600.0;
    con.exec(
        "INSERT OR IGNORE INTO health_samples (metric, ts_start, ts_end, value, unit, source, ingested_at) "
        "VALUES (?, ?, ?, ?, ?, 'companion', ?)",
        {name, ts, sf::utc_text(end), value, HEALTH_UNITS().at(name), now});
    return std::nullopt;
  }
  if (type == "motion") {
    static const std::set<std::string> classes = {"moving", "cycling", "driving", "unknown", "walking", "stationary"};
    const Json v = r.value("value", Json());
    if (!v.is_string() || !classes.count(v.get<std::string>())) throw Invalid{"Unsupported motion class"};
    const double confidence = optional_bounded(r, "confidence", 0, 2, "Invalid sensor value").value_or(2);
    std::optional<util::Instant> observed;
    if (r.contains("observed_at") && !r["observed_at"].is_null()) {
      observed = instant(r["observed_at"]);
      if (!observed || *observed < at) throw Invalid{"Invalid motion observation time"};
    }
    Json flags;
    if (r.contains("flags") && !r["flags"].is_null()) {
      const Json& f = r["flags"];
      if (!f.is_object() || !exact_keys(f, {"cycling", "running", "unknown", "walking", "automotive", "stationary"}))
        throw Invalid{"Invalid motion flags"};
      flags = Json::object();
      for (const char* k : {"cycling", "running", "unknown", "walking", "automotive", "stationary"})
        flags[k] = num_json(bounded(f, k, 0, 1, "Invalid motion flags"));
    }
    const std::string activity = v.get<std::string>();
    if (confidence > 0 && activity != "unknown")
      con.exec("INSERT OR IGNORE INTO phone_events (ts, event, detail, ingested_at) VALUES (?, 'motion', ?, ?)",
               {ts, activity, now});
    if (observed || !flags.is_null()) {
      Json values = {{"confidence", num_json(confidence)}};
      if (!flags.is_null()) values.update(flags);
      measurement(con, pair, id, "motion", ts, observed ? sf::utc_text(*observed) : ts, now, values,
                  Json{{"activity", activity}, {"observation", observed ? "callback" : "historical"}});
    }
    return std::nullopt;
  }
  if (type == "phone") {
    Json doc = {{"event", r.value("event", Json())}, {"ts", ts}, {"detail", r.value("detail", Json(""))}};
    const auto e = connectors::phone_events::parse_phone_event(doc, true);
    if (!e) throw Invalid{"Unsupported phone observation"};
    con.exec("INSERT OR IGNORE INTO phone_events (ts, event, detail, ingested_at) VALUES (?, ?, ?, ?)",
             {e->ts, e->event, e->detail, now});
    return std::nullopt;
  }
  check_strict(r);
  if (type == "battery") {
    measurement(con, pair, id, "battery", ts, ts, now,
                Json{{"level", num_json(*number(r, "level"))}, {"charging", r["charging"].get<bool>() ? 1 : 0}},
                Json::object());
  } else if (type == "acoustic") {
    const Json& v = r["values"];
    Json values = Json::object();
    for (const char* k : {"rms_dbfs", "peak_dbfs", "variation_db", "low_fraction", "mid_fraction", "high_fraction"})
      values[k] = num_json(*number(v, k));
    Json configuration = {{"sample_rate", num_json(*number(r, "sample_rate"))},
                          {"frames", num_json(*number(r, "frames"))},
                          {"channels", num_json(*number(r, "channels"))},
                          {"input", r["input"]},
                          {"version", 1},
                          {"mode", "measurement"},
                          {"fft_size", 2048},
                          {"bands_hz", Json::array({0, 300, 3000})},
                          {"level_reference", "digital_full_scale"}};
    measurement(con, pair, id, "acoustic", ts, sf::utc_text(*instant(r["end"])), now, values, configuration);
  } else if (type == "sensor_status") {
    con.exec(
        "INSERT INTO sensor_capture_events (pair_id, source_id, sensor, ts, state, received_at) VALUES (?, ?, ?, ?, ?, ?)",
        {pair, id, "microphone", ts, r["state"].get<std::string>(), now});
  } else {
    throw Invalid{"Unsupported sensor type"};
  }
  return std::nullopt;
}

}  // namespace

Admission admitted_records(store::Db& con, const Json& records, const util::Clock&) {
  if (!records.is_array() || records.size() > MAX_RECORDS) throw ServiceError("Sensor batch is too large");
  Admission out;
  for (const auto& r : records) {
    if (!r.is_object()) throw ServiceError("Invalid sensor record");
    const auto sw = SWITCHES().find(type_of(r));
    if (sw == SWITCHES().end()) throw ServiceError("Unsupported sensor type");
    if (!switch_on(con, sw->second)) {
      ++out.refused;
      continue;
    }
    if (strict(sw->first)) {
      try {
        check_strict(r);
      } catch (const Invalid& e) {
        throw ServiceError(e.text);
      }
    }
    out.records.push_back(r);
  }
  return out;
}

long long ingest(store::Db& con, const util::Clock& clock, const std::string& pair_id, const Json& records, bool commit,
                 long long* rejected) {
  long long written = 0;
  auto reject = [&] {
    if (rejected) ++*rejected;
  };
  // A reading refused by its rules is also counted for its source by reason.
  auto refuse = [&](const std::string& source, const std::string& code) {
    reject();
    context::refusals::record(con, clock, source, code);
    std::cerr << "quendo: companion " << source << " record refused reason=" << code << std::endl;
  };
  const util::Instant now_at = clock.now();
  const std::string now = util::iso_utc(now_at);
  std::set<std::string> beats;
  if (!records.is_array()) return 0;
  // With commit the batch is one transaction; inside the coordinator's, nested.
  if (commit && !con.in_transaction()) con.begin();
  for (const auto& r : records) {
    if (!r.is_object()) {
      reject();
      continue;
    }
    const auto sw = SWITCHES().find(type_of(r));
    if (sw == SWITCHES().end() || !switch_on(con, sw->second)) {
      reject();
      continue;
    }
    const Json id = r.value("id", Json());
    const auto at = instant(r.value("ts", Json()));
    // A record that breaks its rules is skipped alone; its neighbours land.
    if (!id.is_string() || id.get<std::string>().empty() || id.get<std::string>().size() > 640 || [&] {
          std::size_t n = 0;
          for (unsigned char c : id.get<std::string>()) n += (c & 0xC0) != 0x80;
          return n > 160;
        }()) {
      refuse(sw->second, reason_code("Invalid sensor identity"));
      continue;
    }
    if (!at) {
      refuse(sw->second, "bad_timestamp");
      continue;
    }
    if (*at > now_at + std::chrono::minutes(5)) {
      refuse(sw->second, "future_timestamp");
      continue;
    }
    const std::string ts = sf::utc_text(*at);
    const bool seen = con.scalar_int("SELECT 1 FROM companion_sensor_records WHERE pair_id = ? AND source_id = ?",
                                     {pair_id, id.get<std::string>()})
                          .has_value();
    if (seen && sw->first != "visit") continue;
    std::optional<std::int64_t> target;
    // A savepoint keeps a record that fails halfway from leaving part of itself.
    con.exec("SAVEPOINT sense_record");
    try {
      target = write_record(con, pair_id, r, ts, *at, now, seen);
    } catch (const Invalid& e) {
      con.exec("ROLLBACK TO sense_record");
      con.exec("RELEASE sense_record");
      refuse(sw->second, reason_code(e.text));
      continue;
    }
    con.exec("RELEASE sense_record");
    con.exec(
        "INSERT INTO companion_sensor_records (pair_id, source_id, kind, target_id, observed_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (pair_id, source_id) DO UPDATE SET observed_at = excluded.observed_at",
        {pair_id, id.get<std::string>(), sw->first, target, ts});
    ++written;
    if (sw->first != "sensor_status") beats.insert(sw->second);
  }
  for (const auto& b : beats) context::heartbeats::success(con, clock, b);
  if (commit) con.commit();
  return written;
}

Json process_pending_batch(store::Db& con, const Json&, const util::Clock& clock, const Json& batch) {
  auto text = [&](const char* k) { return batch.is_object() && batch.contains(k) && batch[k].is_string(); };
  if (!text("pair_id") || !text("wire_id") || !text("batch_id") || !text("payload_sha256") ||
      !batch.value("records", Json()).is_array())
    throw ServiceError(INVALID_BATCH);
  const std::string pair = batch["pair_id"].get<std::string>(), wire = batch["wire_id"].get<std::string>(),
                    sha = batch["payload_sha256"].get<std::string>();
  const auto row = con.query_one("SELECT pair_id, payload_sha256 FROM companion_inbox WHERE id = ?", {wire});
  if (!row || row->get_text("pair_id") != pair ||
      !util::constant_time_equal(row->opt_text("payload_sha256").value_or(""), sha))
    throw ServiceError(IDENTITY_MISMATCH);
  long long rejected = batch.value("prefilter_rejected", Json(0)).is_number_integer()
                           ? batch["prefilter_rejected"].get<long long>()
                           : 0;
  const bool paired =
      con.scalar_text("SELECT state FROM companion_pairs WHERE id = ?", {pair}).value_or("") == "paired";
  long long inserted = 0;
  if (paired) inserted = ingest(con, clock, pair, batch["records"], false, &rejected);
  else rejected += static_cast<long long>(batch["records"].size());
  Json result = {{"inserted", inserted}, {"rejected", rejected}, {"id", wire}, {"state", "done"}};
  const std::string now = util::iso_utc(clock.now());
  con.exec("UPDATE companion_inbox SET state = 'done', result_json = ?, updated_at = ? WHERE id = ?",
           {util::compact_json(result), now, wire});
  if (paired) {
    con.exec("UPDATE companion_pairs SET last_seen_at = ?, last_error = NULL WHERE id = ?", {now, pair});
    context::heartbeats::success(con, clock, "companion");
    queue::Enqueue ack;
    ack.kind = "ack";
    ack.payload = Json{{"request_id", wire}, {"state", "done"}};
    ack.dedupe_key = "ack:" + wire;
    ack.commit = false;
    queue::enqueue(con, clock, ack);
  }
  return result;
}

Json _receive_senses(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& pair_id,
                     const std::string& envelope_id, const Json& plaintext) {
  std::string sha;
  try {
    sha = util::sha256_hex(util::json_text(plaintext, util::JsonForm::Canonical, util::NonAscii::Keep));
  } catch (const std::exception&) {
    throw ServiceError(INVALID_BATCH);
  }
  const std::string batch_id = util::sha256_hex(pair_id + std::string(1, '\0') + envelope_id);
  if (auto row = con.query_one("SELECT pair_id, payload_json, payload_sha256, state, result_json FROM companion_inbox "
                               "WHERE id = ?",
                               {envelope_id})) {
    bool same = row->get_text("pair_id") == pair_id;
    if (auto stored = row->opt_text("payload_sha256")) {
      same = same && util::constant_time_equal(*stored, sha);
    } else {
      const Json old = Json::parse(row->get_text("payload_json"), nullptr, false);
      same = same && !old.is_discarded() && util::canonical_json(old) == util::canonical_json(plaintext);
    }
    if (!same) throw ServiceError(IDENTITY_CONFLICT_TEXT);
    if (row->get_text("state") == "done") {
      Json result = Json::parse(row->opt_text("result_json").value_or("{}"), nullptr, false);
      if (con.scalar_text("SELECT state FROM companion_pairs WHERE id = ?", {pair_id}).value_or("") == "paired") {
        queue::Enqueue ack;
        ack.kind = "ack";
        ack.payload = Json{{"request_id", envelope_id}, {"state", "done"}};
        ack.dedupe_key = "ack:" + envelope_id;
        queue::enqueue(con, clock, ack);
      }
      // A done attempt's leftover spool file goes with its stored receipt.
      try {
        if (con.scalar_text("SELECT state FROM native_ingress_attempts WHERE kind = ? AND batch_id = ?",
                            {INGRESS_KIND, batch_id}) == std::optional<std::string>("done"))
          mcp::ingress::process(con, cfg, clock, INGRESS_KIND, batch_id, {});
      } catch (const std::exception&) {
      }
      return result.is_object() ? result : Json::object();
    }
  }
  const Admission admitted = admitted_records(con, plaintext.value("records", Json()), clock);
  const std::string now = util::iso_utc(clock.now());
  const Json digest_record = {{"kind", "senses"}, {"payload_sha256", sha}, {"batch_id", batch_id}};
  con.exec(
      "INSERT INTO companion_inbox (id, pair_id, kind, payload_json, state, created_at, updated_at, payload_sha256) "
      "VALUES (?, ?, 'senses', ?, 'pending', ?, ?, ?) ON CONFLICT (id) DO UPDATE SET state = 'pending', "
      "payload_json = excluded.payload_json, payload_sha256 = excluded.payload_sha256, updated_at = excluded.updated_at",
      {envelope_id, pair_id, util::compact_json(digest_record), now, now, sha});
  con.commit();
  const Json staged = {{"pair_id", pair_id},        {"wire_id", envelope_id},       {"batch_id", batch_id},
                       {"payload_sha256", sha},     {"records", admitted.records}, {"prefilter_rejected", admitted.refused}};
  try {
    mcp::ingress::register_batch(con, cfg, clock, INGRESS_KIND, batch_id, staged);
    return mcp::ingress::process(con, cfg, clock, INGRESS_KIND, batch_id, [&cfg, &clock](store::Db& c, const Json& p) {
      return process_pending_batch(c, cfg, clock, p);
    });
  } catch (const std::exception&) {
    if (con.in_transaction()) con.rollback();
    throw IngressUnavailable();
  }
}

std::function<Json(store::Db& con, const Json& batch)> drain_apply() {
  return [](store::Db& c, const Json& p) { return process_pending_batch(c, Json::object(), util::SystemClock(), p); };
}

}  // namespace kavio::companion::senses
