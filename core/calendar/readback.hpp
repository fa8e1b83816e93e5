// The read-back of executed calendar writes: each create or update executed
// in the last 24 hours is read back once from Google, one verdict per action
// is stored (`calendar_readback.action:<id>`, field names only, never entry
// text), and writes that did not land become one plain notice through the
// intervention gate. It reads receipts only; it never writes to the outbox.
// Provider failures leave the observation with a class name, nothing else.
// The write path's resolutions come through Seams (filled above this room).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "calendar/google_reader.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }
namespace kavio::deliver { class Push; }

namespace kavio::calendar::readback {

using Json = nlohmann::ordered_json;

inline constexpr const char* KEY_PREFIX = "calendar_readback.action:";

struct Seams {
  // The Google writer's default (account, calendar id).
  std::function<std::pair<std::string, std::string>(const Json& cfg)> write_target;
  // event_ref -> (provider event id, calendar name, start).
  std::function<std::tuple<std::string, std::string, std::string>(store::Db&, const Json& cfg, const std::string& ref)>
      remote_ref;
  // event_ref -> the local entry's summary ("" when none).
  std::function<std::string(store::Db&, const std::string& ref)> local_summary;
  mcp::ReadCall read;   // empty: the native sources server
};

Json observe(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& action, const Seams& seams);
std::string verdict(const Json& observation, const std::string& executed_at);
std::optional<Json> record(store::Db& con, std::int64_t action_id);
long long sweep(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push, const Seams& seams);

// Whether a written field differs from the provider's event.
bool _differs(store::Db& con, const std::string& field, const Json& written, const Json& remote, const std::string& zone);
// (title, body) of the notice over the findings: {label, target_absent, mismatched, start}.
std::pair<std::string, std::string> _notice(const Json& findings, const std::string& zone);

}  // namespace kavio::calendar::readback
