#include "calendar/native_fetch.hpp"
#include "mcp/native/context.hpp"
#include "mcp/native/handlers.hpp"
#include "mcp/native_tools.hpp"
#include "util/clock.hpp"

namespace kavio::mcp::native_server::handlers {

// One calendar read: CalDAV (every scoped calendar) or one ICS feed by name.
// A read that fails comes back as a reported error with no rows, so the
// core can tell one feed's failure from a dead server.
Json calendar_snapshot(const Json& args) {
  const std::string& transport = text_arg(args, "transport", "transport must be caldav or ics");
  if (transport != "caldav" && transport != "ics") throw ToolRefusal("transport must be caldav or ics");
  const auto start = util::parse_iso_utc(text_arg(args, "start", "start and end must be UTC instants"));
  const auto end = util::parse_iso_utc(text_arg(args, "end", "start and end must be UTC instants"));
  if (!start || !end || !(*start < *end)) throw ToolRefusal("start and end must be UTC instants");
  std::string name;
  if (transport == "ics") {
    name = text_arg(args, "name", "an ICS read needs the calendar's name");
    if (name.empty()) throw ToolRefusal("an ICS read needs the calendar's name");
  }
  return calendar::native_fetch::snapshot(call_config(), transport, name, *start, *end);
}

}  // namespace kavio::mcp::native_server::handlers
