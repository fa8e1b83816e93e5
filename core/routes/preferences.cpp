/*
 * Serves the saved preferences to the window and applies one change at a time. A POST passes
 * through the origin check, the body and field checks and the id check before a connection is
 * opened, so malformed requests never reach the store. Add, correct and forget then go to the
 * memory module, and success answers with the same full list that a GET returns.
 */
#include "routes/preferences.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "memory/preferences.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"

namespace kavio::routes::preference_routes {

using http::MAX_JSON_BODY;
using http::Request;
using http::RouteHost;

using nlohmann::ordered_json;

namespace {

namespace prefs = memory::preferences;

constexpr const char* NOT_JSON = "Expected a JSON preference operation.";
constexpr const char* NOT_OBJECT = "Expected a preference operation.";
constexpr const char* BAD_FIELDS = "Choose add, correct or forget with the required fields.";
constexpr const char* BAD_ID = "Choose a saved preference.";
constexpr const char* GONE = "This preference is no longer available. Refresh the list.";

// An Origin, when sent, must be http and name the Host header's host and port.
bool pr_same_origin(const Request& req) {
  const auto origin = req.header("Origin");
  if (!origin) return true;
  const std::string host = util::ascii_lower(req.header("Host").value_or(""));
  return !host.empty() && util::ascii_lower(*origin) == "http://" + host;
}

// Equal size plus every name present means exactly these fields, provided the names are distinct.
// A forget that also carries text has three fields instead of two and is refused.
bool pr_fields(const ordered_json& body, std::initializer_list<const char*> names) {
  if (body.size() != names.size()) return false;
  for (const char* n : names)
    if (!body.contains(n)) return false;
  return true;
}

ordered_json pr_reply(store::Db& con, const util::Clock& clock) {
  ordered_json list = ordered_json::array();
  for (const auto& e : prefs::snapshot(con, clock, 50))
    list.push_back(ordered_json{{"id", e.id},
                                {"node_id", e.node_id ? ordered_json(*e.node_id) : ordered_json(nullptr)},
                                {"value", e.value},
                                {"updated_at", e.updated_at},
                                {"confirmed", true},
                                {"in_context", e.in_context}});
  return ordered_json{{"ok", true}, {"preferences", std::move(list)}, {"context_limit", prefs::CONTEXT_LIMIT}};
}

}  // namespace

void preferences_route(RouteHost& server, Exchange& ex) {
  if (!pr_same_origin(ex.request())) return ex.deny(403, PREFERENCES_WINDOW_ONLY);
  if (ex.request().method != "POST") {
    store::Db con = server.con();
    return ex.json(pr_reply(con, server.clock()));
  }
  auto raw = ex.read_body(MAX_JSON_BODY);
  if (!raw) return;
  const auto body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded()) return ex.deny(400, NOT_JSON);
  if (!body.is_object()) return ex.deny(400, NOT_OBJECT);
  // A missing operation becomes null, which equals none of the three words and ends in BAD_FIELDS.
  // Indexing a const object with an absent key would be undefined.
  const ordered_json op = body.contains("operation") ? body["operation"] : ordered_json();
  const bool add = op == "add" && pr_fields(body, {"operation", "text"});
  const bool correct = op == "correct" && pr_fields(body, {"operation", "id", "text"});
  const bool forget = op == "forget" && pr_fields(body, {"operation", "id"});
  if (!add && !correct && !forget) return ex.deny(400, BAD_FIELDS);
  std::int64_t id = 0;
  if (correct || forget) {
    const auto& v = body["id"];
    const bool whole = !v.is_boolean() && (v.is_number_integer() || v.is_number_unsigned());
    // The unsigned limit is tested before the signed conversion: 9223372036854775808 would
    // otherwise wrap to a negative number. Then 0 and -3 fail as below 1, while 1.0 has already
    // failed as not whole.
    if (!whole || (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) ||
        v.get<std::int64_t>() < 1)
      return ex.deny(400, BAD_ID);
    id = v.get<std::int64_t>();
  }
  // teach and correct refuse a non-text value with the text check's message.
  const std::string text = body.contains("text") && body["text"].is_string() ? body["text"].get<std::string>() : "";
  const bool text_ok = !body.contains("text") || body["text"].is_string();
  store::Db con = server.con();
  const util::Clock& clock = server.clock();
  try {
    // Thrown so that a non-text value takes the same path as text the memory module refuses: a
    // rollback if needed, then status 400.
    if (!text_ok) throw util::ValueError(prefs::REFUSED);
    bool found = true;
    if (add) prefs::teach(con, clock, text);
    else if (correct) found = prefs::correct(con, clock, id, text);
    else found = prefs::forget(con, clock, id);
    if (!found) {
      // Ends a transaction the call may have left open, so nothing stays half done when the
      // request is refused.
      if (con.in_transaction()) con.rollback();
      return ex.deny(404, GONE);
    }
  } catch (const util::ValueError& e) {
    if (con.in_transaction()) con.rollback();
    return ex.deny(400, e.what());
  }
  ex.json(pr_reply(con, clock));
}


void register_preference_routes() {
  http::register_route("GET", "/api/preferences", preferences_route);
  http::register_route("POST", "/api/preferences", preferences_route);
}
}  // namespace kavio::routes::preference_routes
