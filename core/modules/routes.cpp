/*
 * Turns module and settings requests into calls on the catalogue, connections and settings code,
 * and their results into a status with JSON. Writes parse the body first, then apply it, then read
 * the state again for the reply. A ValueError becomes a 400 with its message; other exceptions
 * pass through to the caller.
 */
#include "modules/routes.hpp"

#include "modules/catalog.hpp"
#include "modules/connections.hpp"
#include "modules/settings.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/strict_json.hpp"

namespace kavio::modules::routes {

using nlohmann::ordered_json;

namespace {
Answer refuse(int status, const std::string& message) {
  ordered_json e = ordered_json::object();
  e["error"] = message;
  return {status, e};
}
}  // namespace

Answer get_modules(store::Db& con) { return {200, ordered_json{{"modules", to_json(catalog(con))}}}; }

Answer post_modules(store::Db& con, const util::Clock& clock, std::string_view body) {
  const auto payload = util::try_parse_strict_json(body);
  if (!payload || !payload->is_object()) return refuse(400, "expected a JSON module");
  try {
    const Module m = save(con, *payload, clock);
    ordered_json out = ordered_json::object();
    out["ok"] = true;
    out["module"] = to_json(m);
    out["modules"] = to_json(catalog(con));
    return {200, out};
  } catch (const util::ValueError& e) {
    // A refusal may come after a transaction was opened; left open, it would carry over into the
    // connection's next use.
    if (con.in_transaction()) con.rollback();
    return refuse(400, e.what());
  }
}

Answer get_connections(store::Db& con, std::string_view path) {
  constexpr std::string_view pre = "/api/modules/", post = "/connections";
  // The lengths are unsigned. "/api/modules/connections" has 24 characters, fewer than 13 + 12,
  // and the subtraction below would wrap around.
  if (path.size() < pre.size() + post.size()) return refuse(404, "no such module");
  std::string id(path.substr(pre.size(), path.size() - pre.size() - post.size()));
  if (!id.empty() && id.back() == '/') id.pop_back();
  try {
    return {200, project(con, id)};
  } catch (const NoSuchModule&) {
    return refuse(404, "no such module");
  }
}

Answer get_settings(store::Db& con, const ordered_json& cfg) { return {200, settings::snapshot(con, cfg)}; }

Answer post_settings(store::Db& con, const util::Clock& clock, const ordered_json& cfg, std::string_view body) {
  const auto payload = util::try_parse_strict_json(body);
  // Only unparsable text stops here; a wrong shape, such as an array, is refused by apply.
  if (!payload) return refuse(400, "expected one JSON change");
  try {
    settings::apply(con, clock, *payload);
  } catch (const util::ValueError& e) {
    if (con.in_transaction()) con.rollback();
    return refuse(400, e.what());
  }
  ordered_json out = ordered_json::object();
  out["ok"] = true;
  // Taken after the change, so the reply shows the new state.
  ordered_json snap = settings::snapshot(con, cfg);
  for (auto& [k, v] : snap.items()) out[k] = std::move(v);
  return {200, out};
}

}  // namespace kavio::modules::routes
