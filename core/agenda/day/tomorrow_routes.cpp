/*
 * Serves tomorrow's work context and reruns its planning from a posted context, with a refused
 * retry answering 409 with the same public context the read gives.
 */
#include "agenda/day/tomorrow_routes.hpp"

#include "agenda/tomorrow/day_draft.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "store/db.hpp"

namespace kavio::agenda::routes {

namespace tw = tomorrow_work;
using Json = nlohmann::ordered_json;

Answer get_tomorrow_work(store::Db& con, const Json& cfg, const util::Clock& clock) {
  return {200, tw::public_context(tw::get_context(con, clock, std::nullopt, &cfg))};
}

Answer post_tomorrow_retry(store::Db& con, const Json& cfg, const util::Clock& clock, std::string_view body) {
  Json context = Json::parse(body, nullptr, false);
  // Parsing runs with exceptions off, so malformed text becomes a discarded value. Valid JSON of
  // any shape passes on to retry_planning.
  if (context.is_discarded()) return {400, Json{{"error", "expected tomorrow plan context"}}};
  try {
    return {200, tw::retry_planning(con, cfg, clock, context, {},
                                    [](store::Db& c, const util::Clock& clk, std::int64_t id, const Json& result) {
                                      return day_draft::persist_plan_result(c, clk, id, result, false);
                                    })};
  } catch (const tw::RetryUnavailable& e) {
    // Drop a transaction the refused retry left open before reading the context again, or the 409
    // body would show its uncommitted writes.
    if (con.in_transaction()) con.rollback();
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = e.what();
    out["plan_context"] = tw::public_context(tw::get_context(con, clock, std::nullopt, &cfg));
    return {409, out};
  }
}

}  // namespace kavio::agenda::routes
