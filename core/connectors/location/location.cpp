/*
 * Turns location payloads into stored pings, groups the pings into visits at places, and lets
 * often visited places be given a name. Payloads wait as spool files until a sweep reads them
 * back, parses them and inserts them; only after that sweep are pings newer than the last visit
 * clustered. The database carries the state between these steps. Ingesting asks for the collect
 * permission and clustering for the derive permission, both again inside the write transaction, so
 * a permission withdrawn midway still stops the write.
 */
#include "connectors/location/location.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

#include "accounts/source_permissions.hpp"
#include "config/profile_paths.hpp"
#include "connectors/ingress/sense_files.hpp"
#include "connectors/ingress/sensor_spool.hpp"
#include "connectors/messages/spool.hpp"
#include "context/heartbeats.hpp"
#include "context/refusals.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"

namespace kavio::connectors::location {

namespace fs = std::filesystem;
namespace sf = sense_files;
using std::chrono::seconds;

namespace {

constexpr const char* SOURCE = "location";
constexpr int SPOOL_LIMIT = 128;

bool collect_on(store::Db& con) { return accounts::permission(con, SOURCE, accounts::Flag::Collect); }
bool derive_on(store::Db& con) { return accounts::permission(con, SOURCE, accounts::Flag::Derive); }

// Minutes from a to b, negative when b is earlier: 10:00:00 to 10:01:30 gives 1.5. A time that
// cannot be read gives 0.
double minutes_between(const std::string& a, const std::string& b) {
  const auto ta = util::parse_iso_utc(a), tb = util::parse_iso_utc(b);
  if (!ta || !tb) return 0;
  return std::chrono::duration<double>(*tb - *ta).count() / 60.0;
}

void freshest_ping_heartbeat(store::Db& con) {
  // ts is text, so MAX goes by text order. When the query yields no text, no heartbeat is touched.
  if (auto ts = con.scalar_text("SELECT MAX(ts) FROM location_pings")) context::heartbeats::touch(con, SOURCE, *ts);
}

std::optional<std::int64_t> nearest_within(store::Db& con, double lat, double lon, double radius) {
  std::optional<std::int64_t> best;
  double best_d = 0;
  // A place further in latitude than the radius is further than the radius
  // on the sphere, so the band leaves out nothing the scan would have found.
  const double band = radius / EARTH_RADIUS_M * 180.0 / M_PI * 1.000001;
  // The band narrows by latitude only; longitude is left to the distance test. Order by id
  // together with the strict d < best_d gives a tie to the lowest id.
  auto st = con.prepare("SELECT id, lat, lon FROM places WHERE lat BETWEEN ? AND ? ORDER BY id");
  st.bind(1, lat - band).bind(2, lat + band);
  while (st.step()) {
    const double d = haversine_m(lat, lon, st.get_double(1), st.get_double(2));
    if (d <= radius && (!best || d < best_d)) {
      best = st.get_int(0);
      best_d = d;
    }
  }
  return best;
}

}  // namespace

fs::path spool_dir(const Json& cfg) {
  if (auto sec = cfg.find("location"); sec != cfg.end() && sec->is_object())
    if (auto it = sec->find("spool_dir"); it != sec->end() && it->is_string() && !it->get<std::string>().empty())
      return util::expand_user(it->get<std::string>());
  // Reached when the setting is absent, not a string or empty.
  return fs::path(paths::spool(cfg)) / "location";
}

std::optional<Ping> parse_owntracks(const Json& payload, const util::Clock& clock) {
  std::string reason;
  return parse_owntracks(payload, clock, reason);
}

// An empty result has two meanings, told apart by reason: set for a refused payload, empty for a
// type that is simply dropped. The returns use the comma operator to set reason and give back
// nullopt in one statement.
std::optional<Ping> parse_owntracks(const Json& payload, const util::Clock& clock, std::string& reason) {
  reason.clear();
  if (!payload.is_object()) return reason = REFUSED_MALFORMED, std::nullopt;
  const auto type = payload.find("_type");
  if (type == payload.end() || !type->is_string()) return reason = REFUSED_MALFORMED, std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  if (t != "location" && t != "transition") return std::nullopt;   // other types are dropped, not refused
  const auto tst = payload.find("tst"), la = payload.find("lat"), lo = payload.find("lon");
  if (tst == payload.end() || la == payload.end() || lo == payload.end())
    return reason = REFUSED_MISSING_FIELDS, std::nullopt;
  const auto secs = sf::number_of(*tst);
  const auto lat = sf::number_of(*la), lon = sf::number_of(*lo);
  if (!secs || !std::isfinite(*secs)) return reason = REFUSED_BAD_TIMESTAMP, std::nullopt;
  if (!lat || !lon) return reason = REFUSED_BAD_COORDINATES, std::nullopt;
  // Years 1 to 9999 only.
  if (*secs < -62135596800.0 || *secs > 253402300799.0) return reason = REFUSED_BAD_TIMESTAMP, std::nullopt;
  // NaN compares false with both bounds and would pass the range tests, so finiteness is tested
  // first.
  if (!std::isfinite(*lat) || !std::isfinite(*lon) || *lat < -90 || *lat > 90 || *lon < -180 || *lon > 180)
    return reason = REFUSED_BAD_COORDINATES, std::nullopt;
  // Must follow the range test: it keeps the product near 2.5e17 at most, well inside long long.
  // 1.5 seconds becomes 1500000 microseconds.
  const util::Instant at{std::chrono::microseconds(static_cast<long long>(std::llround(*secs * 1e6)))};
  // The sender's clock may run ahead by MAX_FUTURE_SECONDS. A fix dated further ahead could end a
  // visit there, and process_location reads only pings later than the last visit's end.
  if (at > clock.now() + seconds(MAX_FUTURE_SECONDS)) return reason = REFUSED_FUTURE_TIMESTAMP, std::nullopt;
  Ping p;
  p.ts = sf::utc_text(at);
  p.lat = *lat;
  p.lon = *lon;
  if (auto it = payload.find("tid"); it != payload.end() && !it->is_null())
    p.tid = it->is_string() ? it->get<std::string>() : util::compact_json(*it);
  // Neither value is checked here; as_param later picks the column type from whatever JSON was
  // sent.
  p.acc = payload.value("acc", Json());
  p.batt = payload.value("batt", Json());
  if (t == "transition") {
    p.trigger = "transition";
  } else if (auto it = payload.find("t"); it != payload.end() && !it->is_null()) {
    p.trigger = it->is_string() ? it->get<std::string>() : util::compact_json(*it);
  }
  p.raw = util::canonical_json(payload);
  p.ingested_at = util::iso_utc(clock.now());
  return p;
}

std::pair<fs::path, bool> enqueue_owntracks(const Json& cfg, const Json& payload) {
  return sensor_spool::enqueue(spool_dir(cfg), payload);
}

namespace {

store::Param as_param(const Json& v) {
  // Integers come first because is_number is true for them as well, and they would otherwise be
  // stored as doubles. Arrays and objects end up as JSON text.
  if (v.is_number_integer()) return store::Param(v.get<long long>());
  if (v.is_number()) return store::Param(v.get<double>());
  if (v.is_string()) return store::Param(v.get<std::string>());
  if (v.is_boolean()) return store::Param(v.get<bool>());
  if (v.is_null()) return store::Param(nullptr);
  return store::Param(util::compact_json(v));
}

}  // namespace

bool ingest_owntracks(store::Db& con, const Json& payload, const util::Clock& clock) {
  std::string reason;
  return ingest_owntracks(con, payload, clock, reason);
}

// False with an empty reason means that collecting is off or the type is dropped; false with a
// reason means a refusal the caller should record.
bool ingest_owntracks(store::Db& con, const Json& payload, const util::Clock& clock, std::string& reason) {
  reason.clear();
  if (!collect_on(con)) return false;
  const auto ping = parse_owntracks(payload, clock, reason);
  if (!ping) return false;
  store::ImmediateTx tx(con);
  // Asked again now that the transaction is open, since the permission may have changed during
  // parsing. Returning here commits nothing.
  if (!collect_on(con)) return false;
  // OR IGNORE skips a row that breaks a uniqueness constraint, so true means the payload was
  // accepted, not that a row was added.
  con.exec(
      "INSERT OR IGNORE INTO location_pings (ts, tid, lat, lon, acc, batt, \"trigger\", raw, ingested_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {ping->ts, ping->tid, ping->lat, ping->lon, as_param(ping->acc), as_param(ping->batt), ping->trigger, ping->raw,
       ping->ingested_at});
  freshest_ping_heartbeat(con);
  tx.commit();
  return true;
}

long long ingest_owntracks_spool(store::Db& con, const Json& cfg, const util::Clock& clock,
                                 const messages::NativeCall& native) {
  if (!collect_on(con)) return 0;
  const fs::path folder = spool_dir(cfg);
  // symlink_status does not follow links, so a spool folder that is itself a link is skipped, in
  // line with enqueue, which refuses one.
  if (!fs::is_directory(fs::symlink_status(folder))) return 0;
  // Asks for at most SPOOL_LIMIT files, so a larger backlog takes several sweeps. With recursive
  // off, the files moved to the subfolders below are not asked for again.
  const Json reply = native(con, cfg, clock, SOURCE, "sensor_files",
                            Json{{"source", SOURCE}, {"roots", Json::array({folder.string()})}, {"recursive", false},
                                 {"limit", SPOOL_LIMIT}});
  long long n = 0;
  const Json files = reply.is_object() ? reply.value("files", Json::array()) : Json::array();
  for (const auto& entry : files) {
    // Asked for each file, so switching collection off ends the sweep partway through the list.
    if (!collect_on(con)) break;
    if (!entry.is_object() || !entry.value("path", Json()).is_string()) continue;
    const fs::path file = entry["path"].get<std::string>();
    // The plain comparison settles the usual case; only a differently spelled path needs both
    // sides resolved on disk.
    if (file.parent_path() != folder && fs::weakly_canonical(file.parent_path()) != fs::weakly_canonical(folder))
      continue;   // never move a file the server was not asked about
    // An oversized file is not decoded; it goes to rejected, and the failure is committed at once
    // so a later rollback cannot undo it.
    if (entry.value("too_large", false)) {
      sf::set_aside(file, folder / "rejected" / file.filename(), entry.value("size", Json()));
      context::heartbeats::failure(con, SOURCE, "sensor file over 4 MiB set aside");
      con.commit();
      continue;
    }
    std::string sha;
    try {
      const std::string bytes = sf::entry_bytes(entry);
      sha = entry["sha256"].get<std::string>();
      const Json payload = sf::parse_json(bytes);
      std::string reason;
      // n counts accepted payloads only. Refused and dropped ones also reach the move below, so
      // they are not read again in the next sweep.
      if (ingest_owntracks(con, payload, clock, reason)) {
        ++n;
      } else if (!reason.empty()) {
        // A refused fix is counted with its reason and its text kept beside
        // the spool, as the message spool keeps its refused lines.
        messages::spool::keep_refused_lines(folder, file.filename().string(),
                                            {{1, reason, util::compact_json(payload)}});
        context::refusals::record(con, clock, SOURCE, reason);
        con.commit();
        std::cerr << "quendo: location fix refused in " << file.filename().string() << " reason=" << reason << std::endl;
      }
    } catch (const store::SqliteError&) {
      // A database error ends the whole sweep, while other errors below cost only the file at
      // hand.
      throw;
    } catch (const std::exception&) {
      // Closes a transaction left open by the failure, so the next file starts without it.
      if (con.in_transaction()) con.rollback();
      continue;   // stays in the spool for the next sweep
    }
    // sha belongs to the bytes just handled, so a file rewritten in the meantime stays in the
    // spool and is read next time.
    sf::move_if_unchanged(file, sha, folder / "ingested" / file.filename());
  }
  return n;
}

// Great-circle distance in metres from degrees. For one degree of latitude a is about 0.0000762,
// and the result is EARTH_RADIUS_M times 0.01745.
double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  constexpr double RAD = M_PI / 180.0;
  const double p1 = lat1 * RAD, p2 = lat2 * RAD;
  const double dp = (lat2 - lat1) * RAD, dl = (lon2 - lon1) * RAD;
  const double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
  // Rounding can push a just above 1, where asin gives NaN; min prevents that.
  return 2 * EARTH_RADIUS_M * std::asin(std::sqrt(std::min(1.0, a)));
}

// One pass in time order. A ping joins the open cluster when it is near the cluster's mean
// position and soon enough after its last ping; otherwise the cluster closes and the ping starts a
// new one. Pings at one spot at 10:00, 10:05 and 10:12 make a visit of 12 minutes, kept if
// min_dwell_min is 12 or less and the gaps are allowed. A lone ping has a dwell of 0.
std::vector<Visit> pings_to_visits(std::vector<Fix> pings, double radius_m, double min_dwell_min) {
  std::stable_sort(pings.begin(), pings.end(), [](const Fix& a, const Fix& b) { return a.ts < b.ts; });
  std::vector<Visit> out;
  // The running cluster: first and last ping, sums for the centroid.
  bool open = false;
  std::string first_ts, last_ts;
  double sum_lat = 0, sum_lon = 0;
  std::size_t count = 0;
  auto close = [&] {
    if (!open) return;
    if (minutes_between(first_ts, last_ts) >= min_dwell_min)
      out.push_back({first_ts, last_ts, sum_lat / double(count), sum_lon / double(count)});
    open = false;
  };
  for (const auto& p : pings) {
    if (open) {
      // The centre moves with each ping: after latitudes 50.0 and 50.0002 it is 50.0001. count is
      // at least 1 while a cluster is open, so the division is defined.
      const double d = haversine_m(p.lat, p.lon, sum_lat / double(count), sum_lon / double(count));
      if (d <= radius_m && minutes_between(last_ts, p.ts) <= _MAX_GAP_MIN) {
        last_ts = p.ts;
        sum_lat += p.lat;
        sum_lon += p.lon;
        ++count;
        continue;
      }
      close();
    }
    open = true;
    first_ts = last_ts = p.ts;
    sum_lat = p.lat;
    sum_lon = p.lon;
    count = 1;
  }
  // The last cluster has no later ping to close it, so without this call its visit would be lost.
  close();
  return out;
}

std::optional<std::int64_t> nearest_place(store::Db& con, double lat, double lon) {
  return nearest_within(con, lat, lon, _PLACE_RADIUS_M);
}

// Works forward from the end of the latest visit, so pings already covered by it are not clustered
// twice. Returns the number of new visits; one that was only extended is not counted.
long long process_location(store::Db& con, const Json& cfg, const util::Clock& clock,
                           const messages::NativeCall& native) {
  ingest_owntracks_spool(con, cfg, clock, native);
  if (!derive_on(con)) return 0;
  const auto latest = con.query_one("SELECT id, ts_end, lat, lon FROM visits ORDER BY ts_end DESC, id DESC LIMIT 1");
  std::vector<Fix> pings;
  {
    // 'companion:' is ten characters long, so substr leaves out pings whose tid begins with it.
    // They stay stored but form no visits.
    auto st = con.prepare(latest ? "SELECT ts, lat, lon FROM location_pings WHERE substr(tid, 1, 10) != 'companion:' AND ts > ? "
                                   "ORDER BY ts"
                                 : "SELECT ts, lat, lon FROM location_pings WHERE substr(tid, 1, 10) != 'companion:' ORDER BY ts");
    if (latest) st.bind(1, latest->get_text("ts_end"));
    while (st.step()) pings.push_back({st.get_text(0), st.get_double(1), st.get_double(2)});
  }
  if (!derive_on(con)) return 0;
  auto visits = pings_to_visits(std::move(pings));
  store::ImmediateTx tx(con);
  if (!derive_on(con)) return 0;
  std::size_t start = 0;
  // A stay that was still going on at the last run shows up as the first cluster. If it is close
  // in time and place, the stored visit gets a later end instead of a second row: with an allowed
  // gap, 09:00 to 10:00 followed by 10:05 to 10:40 becomes 09:00 to 10:40. The place's visit_count
  // is left alone, since it is the same visit.
  if (!visits.empty() && latest) {
    const auto& first = visits.front();
    const double gap = minutes_between(latest->get_text("ts_end"), first.ts_start);
    if (gap <= _MAX_GAP_MIN &&
        haversine_m(first.lat, first.lon, latest->get_double("lat"), latest->get_double("lon")) <= _PLACE_RADIUS_M) {
      con.exec("UPDATE visits SET ts_end = ? WHERE id = ?", {first.ts_end, latest->get_int("id")});
      start = 1;
    }
  }
  long long created = 0;
  const std::string now = util::iso_utc(clock.now());
  for (std::size_t i = start; i < visits.size(); ++i) {
    const auto& v = visits[i];
    std::int64_t place;
    // Places inserted by earlier turns of this loop are found too, so two new visits to one
    // unknown spot make one place with a count of 2.
    if (auto found = nearest_place(con, v.lat, v.lon)) {
      place = *found;
      con.exec("UPDATE places SET visit_count = visit_count + 1 WHERE id = ?", {place});
    } else {
      con.exec("INSERT INTO places (lat, lon, first_seen, visit_count) VALUES (?, ?, ?, 1)", {v.lat, v.lon, now});
      place = con.last_insert_rowid();
    }
    con.exec("INSERT INTO visits (place_id, ts_start, ts_end, lat, lon) VALUES (?, ?, ?, ?, ?)",
             {place, v.ts_start, v.ts_end, v.lat, v.lon});
    ++created;
  }
  // The heartbeat belongs to collecting, so it needs that permission even though this step runs
  // under derive.
  if (collect_on(con)) freshest_ping_heartbeat(con);
  tx.commit();
  return created;
}

std::vector<Place> pending_places(store::Db& con, int min_visits) {
  std::vector<Place> out;
  // Most visited first, with id settling ties so the order is stable.
  for (const auto& r : con.query("SELECT id, lat, lon, first_seen, visit_count FROM places "
                                 "WHERE label IS NULL AND visit_count >= ? ORDER BY visit_count DESC, id",
                                 {min_visits}))
    out.push_back({r.get_int("id"), r.get_double("lat"), r.get_double("lon"), r.opt_text("first_seen").value_or(""),
                   r.get_int("visit_count")});
  return out;
}

bool name_place(store::Db& con, std::int64_t place_id, const std::string& label, const util::Clock& clock) {
  (void)clock;
  // Tested before the entity is added, so an unknown id leaves no entity behind.
  if (!con.scalar_int("SELECT 1 FROM places WHERE id = ?", {place_id})) return false;
  // The role, not the label, makes the alias: a name in it would reach every model.
  const std::string alias = privacy::add_entity(con, label, "place", "place");
  const auto entity = con.scalar_int("SELECT id FROM entities WHERE alias = ?", {alias});
  // Setting the label also takes the place out of pending_places, which lists only places without
  // one.
  con.exec("UPDATE places SET label = ?, user_confirmed = 1, entity_id = ? WHERE id = ?",
           {label, entity, place_id});
  con.commit();
  return true;
}

int place_list(store::Db& con, std::ostream& out) {
  const auto places = pending_places(con);
  if (places.empty()) {
    out << "no places awaiting a name (need 3+ visits, unlabeled)." << std::endl;
    return 0;
  }
  for (const auto& p : places) {
    std::string count = std::to_string(p.visit_count);
    // Pads to three characters so the columns line up: 7 becomes "7" and two blanks, while longer
    // counts are left whole.
    if (count.size() < 3) count.append(3 - count.size(), ' ');
    char coords[96];
    // Three decimals show latitude to about 110 metres.
    std::snprintf(coords, sizeof coords, "(%.3f, %.3f)", p.lat, p.lon);
    out << "#" << p.id << "  visits=" << count << "  " << coords << "  unnamed  \u2014 quendo place name " << p.id
        << " \"label\"" << std::endl;
  }
  return 0;
}

int place_name(store::Db& con, std::int64_t place_id, const std::string& label, const util::Clock& clock,
               std::ostream& out, std::ostream& err) {
  if (!name_place(con, place_id, label, clock)) {
    err << "no place #" << place_id << std::endl;
    return 1;
  }
  out << "place #" << place_id << " named '" << label << "' \u2014 vaulted + aliased" << std::endl;
  return 0;
}

}  // namespace kavio::connectors::location
