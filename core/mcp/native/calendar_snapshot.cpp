/*
 * Refuses each calendar_snapshot call with the NOT_BUILT text, whatever its arguments.
 */
#include "mcp/native/handlers.hpp"
#include "mcp/native_tools.hpp"

namespace kavio::mcp::native_server::handlers {

Json calendar_snapshot(const Json&) { throw ToolRefusal(NOT_BUILT); }

}  // namespace kavio::mcp::native_server::handlers
