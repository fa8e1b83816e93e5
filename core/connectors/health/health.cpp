/*
 * Turns exported health JSON files into rows of health_samples. sweep_health checks consent, has
 * the native server list and read the files under input_dirs, and passes each one through
 * parse_hae, whose Parser collects rows and refused points side by side. Rows and refusal counts
 * of one file are committed together, and only then is the file moved to "ingested", so a file
 * whose commit did not happen stays in place for a later sweep. Consent is read again between the
 * steps, because it can be withdrawn while a sweep is running.
 */
#include "connectors/health/health.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

#include "accounts/source_permissions.hpp"
#include "config/profile_paths.hpp"
#include "connectors/ingress/sense_files.hpp"
#include "context/heartbeats.hpp"
#include "context/refusals.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::connectors::health {

namespace fs = std::filesystem;
namespace sf = sense_files;

namespace {

// The one name used for the permission, the heartbeat, the refusals and the native call. The
// source column of the stored rows holds 'hae' instead.
constexpr const char* SOURCE = "health";

// Maps the worded sleep value of a point to the stage name used in the metric. Keys must be lower
// case because sleep_block lowers the word before the lookup: "In Bed" becomes "in bed" and ends
// as sleep_inBed. The right-hand names are spelled as in SLEEP_STAGES, so both sleep shapes yield
// the same metrics.
const std::map<std::string, std::string>& SLEEP_VALUE_STAGES() {
  static const std::map<std::string, std::string> m = {{"asleep", "asleep"}, {"awake", "awake"},  {"core", "core"},
                                                       {"deep", "deep"},     {"in bed", "inBed"}, {"rem", "rem"},
                                                       {"unspecified", "asleep"}};
  return m;
}

// Workout fields that hold a single object with qty and units, paired with the ending placed after
// "workout_". The two active energy names share one metric.
const std::vector<std::pair<const char*, const char*>>& WORKOUT_QUANTITIES() {
  static const std::vector<std::pair<const char*, const char*>> v = {
      {"activeEnergy", "active_energy"},   {"activeEnergyBurned", "active_energy"},
      {"avgHeartRate", "heart_rate_avg"},  {"avgSpeed", "speed_avg"},
      {"distance", "distance"},            {"elevationDown", "elevation_down"},
      {"elevationUp", "elevation_up"},     {"flightsClimbed", "flights_climbed"},
      {"humidity", "humidity"},            {"intensity", "intensity"},
      {"maxHeartRate", "heart_rate_max"},  {"maxSpeed", "speed_max"},
      {"speed", "speed"},                  {"stepCadence", "step_cadence"},
      {"temperature", "temperature"},      {"totalEnergy", "total_energy"},
      {"totalSwimmingStrokeCount", "swimming_stroke_count"}};
  return v;
}

// Workout fields that hold an array of dated points. activeEnergy is in both tables: as an object
// it is read as a single quantity, as an array it is read here, and the type check in workout()
// decides.
const std::vector<std::pair<const char*, const char*>>& WORKOUT_SERIES() {
  static const std::vector<std::pair<const char*, const char*>> v = {
      {"activeEnergy", "active_energy"},       {"basalEnergy", "basal_energy"},
      {"cyclingCadence", "cycling_cadence"},   {"cyclingDistance", "cycling_distance"},
      {"cyclingPower", "cycling_power"},       {"cyclingSpeed", "cycling_speed"},
      {"heartRateData", "heart_rate"},         {"heartRateRecovery", "heart_rate_recovery"},
      {"stepCount", "step_count"},             {"swimDistance", "swim_distance"},
      {"swimStroke", "swim_stroke"},           {"walkingAndRunningDistance", "walking_running_distance"}};
  return v;
}

// "2026-07-29 07:00:00 +0100", else ISO 8601 with an offset.
std::optional<std::string> hae_time(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  // Matches the export's own layout by position: date in 0 to 9, a space at 10, time up to 18, a
  // space at 19 and the sign of the offset at 20, 25 characters in all.
  if (s.size() == 25 && s[10] == ' ' && s[19] == ' ' && (s[20] == '+' || s[20] == '-')) {
    // Dropping the second space gives "2026-07-29 07:00:00+0100", which read_iso can take; the
    // result is 06:00:00 in UTC. A time without an offset is refused, as its instant is not known.
    const auto r = sf::read_iso(s.substr(0, 19) + s.substr(20));
    if (r.state == sf::IsoState::Aware) return sf::utc_text(r.utc);
    return std::nullopt;
  }
  const auto r = sf::read_iso(s);
  // Ten characters or fewer can hold no more than a date, which does not fix a point in time.
  if (r.state != sf::IsoState::Aware || s.size() <= 10) return std::nullopt;
  return sf::utc_text(r.utc);
}

// Missing, not a number and not finite all come back as nullopt. Callers that must tell a missing
// field from a bad one test contains() themselves.
std::optional<double> num(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  auto v = sf::number_of(*it);
  if (!v || !std::isfinite(*v)) return std::nullopt;   // SQLite keeps no NaN
  return v;
}

// Used to pick the refusal reason: a field that is there but unreadable is a bad value, none of
// them there is missing fields.
bool has_any(const Json& obj, std::initializer_list<const char*> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return obj.contains(k); });
}

// State of one pass over one payload. next() must be called before a point is read, since skip()
// records the current place; the count runs on through metrics and then workouts. Without a
// refused list the points are still counted in skipped, but their text is not kept.
struct Parser {
  std::vector<Sample> rows;
  long long skipped = 0;
  std::vector<Refused>* refused = nullptr;
  std::size_t place = 0;   // the point being read, from 1

  // Starts reading the next point of the export.
  void next() { ++place; }

  // One point can be refused more than once, for instance for two bad stages; the entries then
  // share the same place and text.
  void skip(const char* reason, const Json& point) {
    ++skipped;
    if (refused) refused->push_back({place, reason, util::compact_json(point)});
  }

  void emit(std::string metric, const std::string& start, const std::optional<std::string>& end, double value,
            const std::string& unit) {
    rows.push_back({std::move(metric), start, end, value, unit});
  }

  // A point carrying stage fields: one row per convertible stage.
  void stages(const Json& p, const std::string& unit) {
    std::optional<std::string> start;
    if (auto it = p.find("sleepStart"); it != p.end()) start = hae_time(*it);
    // date is the fallback both when sleepStart is missing and when it cannot be read. There is no
    // such fallback for the end, which may stay empty without the row being refused.
    if (!start) start = hae_time(p.value("date", Json()));
    std::optional<std::string> end;
    if (auto it = p.find("sleepEnd"); it != p.end()) end = hae_time(*it);
    bool any = false;
    for (const auto& stage : SLEEP_STAGES()) any = any || p.contains(stage);
    // No stage field at all is reported as missing fields, even if the time is bad too; a bad
    // timestamp is reported only when there was a stage to store.
    if (!any || !start) {
      skip(any ? REFUSED_BAD_TIMESTAMP : REFUSED_MISSING_FIELDS, p);
      return;
    }
    // Stages succeed or fail one by one: a point with deep 1.2 and an unusable rem gives a
    // sleep_deep row and one refusal.
    for (const auto& stage : SLEEP_STAGES()) {
      if (!p.contains(stage)) continue;
      if (auto v = num(p, stage.c_str())) emit("sleep_" + stage, *start, end, *v, unit);
      else skip(REFUSED_BAD_VALUE, p);
    }
  }

  // Accepts two shapes in the same array: one stage per point, given as a word in value with its
  // amount in qty, or a summary point with a field for each stage.
  void sleep_block(const Json& data, const std::string& unit) {
    if (!data.is_array()) return;
    for (const auto& p : data) {
      next();
      if (!p.is_object()) {
        skip(REFUSED_MALFORMED, p);
        continue;
      }
      const auto start = hae_time(p.value("startDate", Json()));
      const auto qty = num(p, "qty");
      const auto value = p.find("value");
      if (start && qty && value != p.end() && value->is_string()) {
        std::string word = util::trim(value->get<std::string>());
        // Taking the character as unsigned char matters, since std::tolower is undefined for
        // negative values, which bytes outside ASCII can be.
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        if (auto s = SLEEP_VALUE_STAGES().find(word); s != SLEEP_VALUE_STAGES().end()) {
          emit("sleep_" + s->second, *start, hae_time(p.value("endDate", Json())), *qty, unit);
          continue;
        }
      }
      // Whatever does not fit the worded shape is tried as a summary. An unknown word with no
      // stage fields therefore ends as missing fields, not as a bad value.
      stages(p, unit);
    }
  }

  void metric_block(const Json& block) {
    if (!block.is_object()) {
      // A block that is not an object takes one place, as if it were a single point.
      next();
      skip(REFUSED_MALFORMED, block);
      return;
    }
    const Json data = block.value("data", Json());
    const auto name_it = block.find("name");
    if (name_it == block.end() || !name_it->is_string() || name_it->get<std::string>().empty()) {
      if (!data.is_array()) {
        next();
        skip(REFUSED_MISSING_NAME, block);
      } else {
        // Points of a block without a name are refused singly, so the count reflects the data
        // lost; an empty array refuses nothing.
        for (const auto& p : data) next(), skip(REFUSED_MISSING_NAME, p);
      }
      return;
    }
    const std::string name = name_it->get<std::string>();
    const std::string unit = util::text_of(block, "units");
    if (name == "sleep_analysis") {
      sleep_block(data, unit);
      return;
    }
    if (!data.is_array()) return;
    for (const auto& p : data) {
      next();
      if (!p.is_object()) {
        skip(REFUSED_MALFORMED, p);
        continue;
      }
      const auto date = hae_time(p.value("date", Json()));
      bool emitted = false;
      // Once qty is present it decides the fate of the point: if it or the date is unusable the
      // point is refused whole, and Min, Avg and Max are not tried. When both are bad the
      // timestamp is the reason given.
      if (p.contains("qty")) {
        const auto qty = num(p, "qty");
        if (!qty || !date) {
          skip(date ? REFUSED_BAD_VALUE : REFUSED_BAD_TIMESTAMP, p);
          continue;
        }
        emit(name, *date, std::nullopt, *qty, unit);
        emitted = true;
      }
      if (date) {
        // A point may give several rows. For heart_rate with Min 50, Avg 62 and Max 80 these are
        // heart_rate_min, heart_rate_avg and heart_rate_max, all at the same time; unusable fields
        // are passed over here without a refusal.
        for (const auto& [field, suffix] : {std::pair{"Min", "_min"}, std::pair{"Avg", "_avg"}, std::pair{"Max", "_max"},
                                            std::pair{"systolic", "_systolic"}, std::pair{"diastolic", "_diastolic"}})
          if (auto v = num(p, field)) {
            emit(name + suffix, *date, std::nullopt, *v, unit);
            emitted = true;
          }
      }
      // Last attempt for a point that gave no row. stages() also supplies the refusal, so a point
      // with nothing usable is still counted.
      if (!emitted) stages(p, unit);
    }
  }

  void workout(const Json& w) {
    next();
    if (!w.is_object()) {
      skip(REFUSED_MALFORMED, w);
      return;
    }
    const auto start = hae_time(w.value("start", Json()));
    const auto end = hae_time(w.value("end", Json()));
    // Both times are UTC text from hae_time, so comparing the strings compares the instants. Equal
    // times pass and give a workout of 0 minutes.
    if (!start || !end || *end < *start) {
      skip(!start || !end ? REFUSED_BAD_TIMESTAMP : REFUSED_END_BEFORE_START, w);
      return;
    }
    const auto s = util::parse_iso_utc(*start), e = util::parse_iso_utc(*end);
    // The value is the length in minutes, 07:00 to 07:45 giving 45, and the unit column carries
    // the workout's name.
    emit("workout", *start, end, std::chrono::duration<double>(*e - *s).count() / 60.0, util::text_of(w, "name"));
    for (const auto& [field, suffix] : WORKOUT_QUANTITIES()) {
      auto it = w.find(field);
      if (it == w.end() || !it->is_object()) continue;
      // An object without a usable qty is left out without a refusal; the workout row above has
      // already been stored.
      if (auto v = num(*it, "qty")) emit(std::string("workout_") + suffix, *start, std::nullopt, *v,
                                         util::text_of(*it, "units"));
    }
    for (const auto& [field, suffix] : WORKOUT_SERIES()) {
      auto it = w.find(field);
      if (it == w.end() || !it->is_array()) continue;
      const std::string base = std::string("workout_") + suffix;
      // Heart series can carry Min, Avg and Max per point, the others just qty.
      const bool heart = std::string(field) == "heartRateData" || std::string(field) == "heartRateRecovery";
      for (const auto& p : *it) {
        next();
        if (!p.is_object()) {
          skip(REFUSED_MALFORMED, p);
          continue;
        }
        const auto date = hae_time(p.value("date", Json()));
        if (!date) {
          skip(REFUSED_BAD_TIMESTAMP, p);
          continue;
        }
        const std::string units = util::text_of(p, "units");
        if (heart) {
          bool any = false;
          // A bare qty counts as an average, so a heartRateData point with qty 140 becomes
          // workout_heart_rate_avg. The workout's own avgHeartRate has the same metric name but is
          // dated at the workout's start.
          for (const auto& [f, sfx] : {std::pair{"Min", "_min"}, std::pair{"Avg", "_avg"}, std::pair{"Max", "_max"},
                                       std::pair{"qty", "_avg"}})
            if (auto v = num(p, f)) {
              emit(base + sfx, *date, std::nullopt, *v, units);
              any = true;
            }
          if (!any) skip(has_any(p, {"Min", "Avg", "Max", "qty"}) ? REFUSED_BAD_VALUE : REFUSED_MISSING_FIELDS, p);
        } else if (auto v = num(p, "qty")) {
          emit(base, *date, std::nullopt, *v, units);
        } else {
          skip(p.contains("qty") ? REFUSED_BAD_VALUE : REFUSED_MISSING_FIELDS, p);
        }
      }
    }
  }
};

bool collect_on(store::Db& con) { return accounts::permission(con, SOURCE, accounts::Flag::Collect); }

// The configured profile root if there is one, otherwise .quendo in the home directory.
fs::path profile_folder() {
  if (auto root = paths::root()) return *root;
  return fs::path(util::home_dir()) / ".quendo";
}

// The input folder a listed file lies in (the longest containing root).
std::optional<fs::path> root_of(const fs::path& file, const std::vector<fs::path>& roots) {
  std::optional<fs::path> best;
  for (const auto& r : roots) {
    const auto rel = file.lexically_relative(r);
    // The comparison is on the path text alone. An empty result means the two paths cannot be
    // related, and a leading ".." means the file lies outside this root.
    if (rel.empty() || *rel.begin() == "..") continue;
    if (!best || r.string().size() > best->string().size()) best = r;
  }
  return best;
}

}  // namespace

// These names are both the fields looked up in a point and the endings of the stored metrics, so
// changing one changes what is read and what is written.
const std::vector<std::string>& SLEEP_STAGES() {
  static const std::vector<std::string> v = {"asleep", "inBed", "deep", "rem", "core", "awake"};
  return v;
}

fs::path primary_dir(const Json& cfg) {
  if (auto sec = cfg.find("health"); sec != cfg.end() && sec->is_object())
    if (auto it = sec->find("spool_dir"); it != sec->end() && it->is_string() && !it->get<std::string>().empty())
      return util::expand_user(it->get<std::string>());
  return profile_folder() / "icloud" / "AutoExport" / "Kavio Health";
}

std::vector<fs::path> input_dirs(const Json& cfg) {
  const fs::path primary = primary_dir(cfg);
  std::vector<fs::path> out;
  std::error_code ec;
  // Without the primary folder there is no input at all, even if sibling folders exist.
  if (!fs::is_directory(primary, ec)) return out;
  out.push_back(primary);
  const fs::path parent = primary.parent_path();
  // Siblings are considered only when the primary sits in "AutoExport" and its own name starts
  // with "Kavio ". A spool_dir set elsewhere is read alone.
  if (parent.filename() != "AutoExport" || primary.filename().string().rfind("Kavio ", 0) != 0) return out;
  std::vector<fs::path> siblings;
  for (const auto& e : fs::directory_iterator(parent, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("Kavio ", 0) == 0 && e.path().filename() != primary.filename() && e.is_directory(ec))
      siblings.push_back(e.path());
  }
  // Directory iteration has no fixed order, so the siblings are sorted. The primary stays in
  // front, which sweep_health relies on when it takes the first folder for the heartbeat file.
  std::sort(siblings.begin(), siblings.end());
  out.insert(out.end(), siblings.begin(), siblings.end());
  return out;
}

std::vector<Sample> parse_hae(const Json& payload) { return parse_hae(payload, nullptr); }

// A payload of another shape gives no rows and no refusals; metrics are read before workouts,
// which fixes the place numbers.
std::vector<Sample> parse_hae(const Json& payload, std::vector<Refused>* refused) {
  Parser p;
  p.refused = refused;
  if (payload.is_object()) {
    const Json data = payload.value("data", Json());
    if (data.is_object()) {
      if (auto m = data.find("metrics"); m != data.end() && m->is_array())
        for (const auto& block : *m) p.metric_block(block);
      if (auto w = data.find("workouts"); w != data.end() && w->is_array())
        for (const auto& workout : *w) p.workout(workout);
    }
  }
  if (p.skipped) std::cerr << "quendo: health parser skipped " << p.skipped << " point(s)" << std::endl;
  // The move is needed because rows is a member of p, and a returned member would otherwise be
  // copied.
  return std::move(p.rows);
}

long long sweep_health(store::Db& con, const Json& cfg, const util::Clock& clock, const messages::NativeCall& native) {
  if (!collect_on(con)) return 0;
  const auto folders = input_dirs(cfg);
  if (folders.empty()) return 0;
  Json roots = Json::array();
  for (const auto& f : folders) roots.push_back(f.string());
  const Json reply = native(con, cfg, clock, SOURCE, "sensor_files",
                            Json{{"source", SOURCE}, {"roots", roots}, {"recursive", true}, {"limit", SWEEP_LIMIT}});
  // The native call may take a while, so consent is asked for again before its reply is used.
  if (!collect_on(con)) return 0;
  long long inserted = 0;
  std::optional<fs::path> moved_one;
  // The server lists canonical paths; each is placed under its canonical root.
  std::vector<fs::path> canonical;
  for (const auto& f : folders) canonical.push_back(fs::weakly_canonical(f));
  const Json files = reply.is_object() ? reply.value("files", Json::array()) : Json::array();
  for (const auto& entry : files) {
    if (!collect_on(con)) break;
    if (!entry.is_object() || !entry.value("path", Json()).is_string()) continue;
    const fs::path file = entry["path"].get<std::string>();
    const auto root = root_of(file, canonical);
    if (!root) continue;
    // The path below the root is kept on moving, so root/a/x.json goes to root/ingested/a/x.json.
    const fs::path rel = file.lexically_relative(*root);
    if (entry.value("too_large", false)) {
      sf::set_aside(file, *root / "rejected" / rel, entry.value("size", Json()));
      // The set-aside file is reported as a failed heartbeat and committed at once, apart from the
      // transactions of the other files.
      context::heartbeats::failure(con, SOURCE, "sensor file over 4 MiB set aside");
      con.commit();
      continue;
    }
    std::vector<Sample> rows;
    std::vector<Refused> refused;
    std::string sha;
    try {
      const std::string bytes = sf::entry_bytes(entry);
      sha = entry["sha256"].get<std::string>();
      rows = parse_hae(sf::parse_json(bytes), &refused);
    } catch (const Json::parse_error&) {
      // Logs the file name and a fixed word, not the exception's text, which can quote the file's
      // content. The file is not moved, so a later sweep can meet it again.
      std::cerr << "quendo: health parse failed for " << file.filename().string() << ": JSONDecodeError" << std::endl;
      continue;
    } catch (const std::exception&) {
      std::cerr << "quendo: health parse failed for " << file.filename().string() << ": ValueError" << std::endl;
      continue;
    }
    {
      store::ImmediateTx tx(con);
      // Asked once more inside the transaction that writes; leaving here ends the whole sweep with
      // nothing stored for this file.
      if (!collect_on(con)) break;
      const std::string now = util::iso_utc(clock.now());
      // OR IGNORE makes SQLite pass over a row that breaks a uniqueness constraint instead of
      // failing the file. The statement is prepared once and reset before each row.
      auto st = con.prepare(
          "INSERT OR IGNORE INTO health_samples (metric, ts_start, ts_end, value, unit, source, ingested_at) "
          "VALUES (?, ?, ?, ?, ?, 'hae', ?)");
      for (const auto& r : rows) {
        st.reset();
        st.bind_all({r.metric, r.ts_start, r.ts_end, r.value, r.unit, now});
        inserted += st.run();
      }
      // Refused points are counted with their reasons in the same unit of
      // work as the file's rows, and their text kept beside the file, as
      // the message spool keeps its refused lines.
      std::map<std::string, long long> reasons;
      for (const auto& r : refused) {
        context::refusals::record(con, clock, SOURCE, r.reason);
        ++reasons[r.reason];
      }
      if (!refused.empty()) {
        messages::spool::keep_refused_lines(file.parent_path(), file.filename().string(), refused);
        std::string counts;
        // The map keeps the reason codes sorted, so the summary line lists them in a stable order.
        for (const auto& [code, n] : reasons) counts += " " + code + "=" + std::to_string(n);
        std::cerr << "quendo: health points refused in " << file.filename().string() << ":" << counts << std::endl;
      }
      tx.commit();
    }
    if (!collect_on(con)) break;
    // Comes after the commit, so a file is never moved before its rows are stored. The hash
    // belongs to the bytes that were parsed, which lets a file changed since then be told apart
    // and left.
    if (sf::move_if_unchanged(file, sha, *root / "ingested" / rel)) moved_one = file;
  }
  // The heartbeat moves only if at least one file was moved. Its time is taken from the touched
  // file in the primary folder, so file and database agree.
  if (moved_one && collect_on(con)) {
    const auto mtime = sf::touch_heartbeat_file(folders.front());
    store::ImmediateTx tx(con);
    if (collect_on(con)) {
      context::heartbeats::touch(con, SOURCE, util::iso_utc(mtime));
      tx.commit();
    }
  }
  return inserted;
}

}  // namespace kavio::connectors::health
