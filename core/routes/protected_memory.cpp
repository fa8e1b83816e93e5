#include "routes/protected_memory.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "chat/tools/memory_tools.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"

namespace kavio::routes::protected_memory_routes {

using http::MAX_JSON_BODY;
using http::Request;
using http::RouteHost;

namespace {

// The Origin, when sent, is http and names the Host header's host and port.
bool window_origin(const Request& req) {
  const auto origin = req.header("Origin");
  if (!origin) return true;
  const std::string host = util::ascii_lower(req.header("Host").value_or(""));
  return !host.empty() && util::ascii_lower(*origin) == "http://" + host;
}

}  // namespace

void post_chat_protected_memory(RouteHost& server, Exchange& ex) {
  const auto& token = server.token();
  if (!token || token->empty() || !window_origin(ex.request())) return ex.deny(403, PROTECTED_MEMORY_WINDOW_ONLY);
  auto raw = ex.read_body(MAX_JSON_BODY);
  if (!raw) return;
  const auto body = nlohmann::ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, PROTECTED_MEMORY_INVALID);
  nlohmann::ordered_json result;
  {
    store::Db con = server.con();
    try {
      result = chat::memory_tools::protected_window_change(con, *server.cfg(), server.clock(), body);
    } catch (const util::ValueError&) {
      if (con.in_transaction()) con.rollback();
      return ex.deny(400, PROTECTED_MEMORY_INVALID);
    }
  }
  const std::string status = result.value("status", std::string());
  ex.json(result, status == "permission_denied" ? 403 : status == "stale_selection" ? 409 : 200);
}


void register_protected_memory_routes() {
  http::register_route("POST", "/api/chat/protected-memory", post_chat_protected_memory);
}
}  // namespace kavio::routes::protected_memory_routes
