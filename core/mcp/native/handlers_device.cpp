// device_reading and presence_reading: the machine's activity and
// availability. A probe that fails gives null readings, never an error.
#include "connectors/device/device.hpp"
#include "mcp/native/handlers.hpp"

namespace kavio::mcp::native_server::handlers {

Json device_reading(const Json& /*args*/) {
  const util::SystemClock clock;
  return Json{{"reading", connectors::device::reading_json(connectors::device::probe_device(clock))}};
}

// This system has neither of the two platform probes the readings come
// from, so both are unknown.
Json presence_reading(const Json& /*args*/) { return Json{{"screen_locked", nullptr}, {"audio_active", nullptr}}; }

}  // namespace kavio::mcp::native_server::handlers
