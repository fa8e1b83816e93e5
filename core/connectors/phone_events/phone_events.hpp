// The phone event sweep: small JSON documents of discrete phone events
// (wake, arrive, app opens, battery level, ...) written into the phone
// folder by the phone's automations or by the ingest socket, swept through
// the native sources server into `phone_events`. A malformed event is
// logged and skipped without costing its neighbours; a file that cannot be
// read stays for the next sweep. Nothing here calls a model.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/messages/native_call.hpp"
#include "connectors/messages/spool.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::phone_events {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t MAX_BATCH_EVENTS = 256;
inline constexpr int SWEEP_LIMIT = 128;
extern const std::array<const char*, 21> ALLOWED_EVENTS;

struct Event {
  std::string event, detail, ts;
  bool operator==(const Event&) const = default;
};

// The phone folder: phone_events.spool_dir ("~" expanded), else
// icloud/Quendo/phone in the profile folder.
std::filesystem::path spool_dir(const Json& cfg);

// The reason codes of a refused record.
inline constexpr const char* REFUSED_NOT_AN_EVENT = "not_an_event";
inline constexpr const char* REFUSED_MISSING_EVENT = "missing_event";
inline constexpr const char* REFUSED_UNKNOWN_EVENT = "unknown_event";
inline constexpr const char* REFUSED_MISSING_TIMESTAMP = "missing_timestamp";
inline constexpr const char* REFUSED_BAD_TIMESTAMP = "bad_timestamp";
inline constexpr const char* REFUSED_NAIVE_TIMESTAMP = "naive_timestamp";
inline constexpr const char* REFUSED_BAD_BATTERY_LEVEL = "bad_battery_level";

// A record a document held that was refused: its place (from 1), reason
// code and compact text, as the refused-lines file keeps it.
using Refused = messages::spool::RefusedLine;

// One event, or none with its skip line on standard error (none when quiet:
// the companion's records must not reach a log line).
std::optional<Event> parse_phone_event(const Json& payload, bool quiet = false);
// As above; a refused record leaves its reason code in `reason`.
std::optional<Event> parse_phone_event(const Json& payload, bool quiet, std::string& reason);
// The valid events of a document (an event, a list, or {"events": [...]}), in order.
std::vector<Event> parse_phone_events(const Json& payload);
// As above, the refused records added to `refused` when given.
std::vector<Event> parse_phone_events(const Json& payload, std::vector<Refused>* refused);

// New rows; the rows and the `phone` heartbeat commit together (nothing
// when collection is off), a database failure rolls all back and is raised.
long long ingest_payload(store::Db& con, const Json& payload, const util::Clock& clock);
long long sweep_phone(store::Db& con, const Json& cfg, const util::Clock& clock, const messages::NativeCall& native);

// Python's repr of a JSON value, for the skip lines.
std::string quoted(const Json& v);

}  // namespace kavio::connectors::phone_events
