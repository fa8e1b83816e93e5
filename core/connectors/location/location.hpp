// The location pipeline: OwnTracks fixes land in the location sensor spool,
// the `ingest` job sweeps them through the native sources server into
// `location_pings`, and new pings fold into dwell visits (8 minutes within
// 150 m) and places (visits within 200 m). Raw coordinates stay here: only a
// place's owner-given label reaches the vault, and from there models see its
// alias. Every database write is an immediate transaction that re-reads the
// owner's `location` switch; functions run on the caller's connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/messages/native_call.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::location {

using Json = nlohmann::ordered_json;

inline constexpr double EARTH_RADIUS_M = 6371000.0;
inline constexpr double VISIT_RADIUS_M = 150.0;
inline constexpr double MIN_DWELL_MIN = 8.0;
inline constexpr double _MAX_GAP_MIN = 30.0;
inline constexpr double _PLACE_RADIUS_M = 200.0;
inline constexpr int NAMING_VISITS = 3;
// A fix further ahead of now is phone clock skew, not a place in the future.
inline constexpr int MAX_FUTURE_SECONDS = 300;

struct Ping {
  std::string ts, tid;
  double lat = 0, lon = 0;
  Json acc, batt;   // as given (null when absent)
  std::string trigger, raw, ingested_at;
};

struct Fix {
  std::string ts;
  double lat = 0, lon = 0;
};

struct Visit {
  std::string ts_start, ts_end;
  double lat = 0, lon = 0;
};

struct Place {
  std::int64_t id = 0;
  double lat = 0, lon = 0;
  std::string first_seen;
  std::int64_t visit_count = 0;
};

// The location spool folder: location.spool_dir ("~" expanded), else
// `location` in the profile's message spool folder.
std::filesystem::path spool_dir(const Json& cfg);

// The reason codes of a refused fix (a message of another `_type` is
// dropped without a reason: it is no fix at all).
inline constexpr const char* REFUSED_MALFORMED = "malformed";
inline constexpr const char* REFUSED_MISSING_FIELDS = "missing_fields";
inline constexpr const char* REFUSED_BAD_TIMESTAMP = "bad_timestamp";
inline constexpr const char* REFUSED_BAD_COORDINATES = "bad_coordinates";
inline constexpr const char* REFUSED_FUTURE_TIMESTAMP = "future_timestamp";

std::optional<Ping> parse_owntracks(const Json& payload, const util::Clock& clock);
// As above; a refused fix leaves its code in `reason` (empty otherwise).
std::optional<Ping> parse_owntracks(const Json& payload, const util::Clock& clock, std::string& reason);
std::pair<std::filesystem::path, bool> enqueue_owntracks(const Json& cfg, const Json& payload);
bool ingest_owntracks(store::Db& con, const Json& payload, const util::Clock& clock);
// As above; a refused fix leaves its reason code in `reason`.
bool ingest_owntracks(store::Db& con, const Json& payload, const util::Clock& clock, std::string& reason);
long long ingest_owntracks_spool(store::Db& con, const Json& cfg, const util::Clock& clock,
                                 const messages::NativeCall& native);

double haversine_m(double lat1, double lon1, double lat2, double lon2);
std::vector<Visit> pings_to_visits(std::vector<Fix> pings, double radius_m = VISIT_RADIUS_M,
                                   double min_dwell_min = MIN_DWELL_MIN);
std::optional<std::int64_t> nearest_place(store::Db& con, double lat, double lon);
long long process_location(store::Db& con, const Json& cfg, const util::Clock& clock,
                           const messages::NativeCall& native);

std::vector<Place> pending_places(store::Db& con, int min_visits = NAMING_VISITS);
// Vaults the label under the role `place` and names the place; false (and
// no entity) for an unknown place id.
bool name_place(store::Db& con, std::int64_t place_id, const std::string& label, const util::Clock& clock);

// `place list` and `place name`: their lines and exit status.
int place_list(store::Db& con, std::ostream& out);
int place_name(store::Db& con, std::int64_t place_id, const std::string& label, const util::Clock& clock,
               std::ostream& out, std::ostream& err);

}  // namespace kavio::connectors::location
