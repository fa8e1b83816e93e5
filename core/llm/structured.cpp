/*
 * Gates a model call, asks the gateway for a JSON-only answer and parses the reply. The gate and
 * the gateway get the same configuration, and the gate comes first, so a deferral it raises stops
 * the call before it is made.
 */
#include "llm/structured.hpp"

#include <nlohmann/json.hpp>

#include "llm/allowance_order.hpp"
#include "llm/gateway.hpp"
#include "llm/inference.hpp"
#include "util/errors.hpp"
#include "util/normalise.hpp"

namespace kavio::llm::inference {

using json = nlohmann::ordered_json;

void check_background_call(store::Db& con, const json& cfg, std::string_view purpose, const util::Clock* clock) {
  allowance_order::check_background_call(con, cfg, purpose, clock);
}

json structured(store::Db* con, const json& cfg, std::string_view system, std::string_view user,
                std::string_view purpose, const std::optional<json>& schema, const util::Clock* clock, bool medium) {
  if (!con) throw util::ValueError(NO_CONNECTION);
  json conf = cfg;
  if (medium) {
    conf = with_medium(cfg, std::string(purpose));
    // Without a medium model the call is refused; it does not fall back to the configuration
    // passed in.
    if (!medium_model(conf, std::string(purpose))) throw util::ValueError(MEDIUM_REFUSED);
  }
  check_background_call(*con, conf, purpose, clock);
  std::string sys(system);
  sys += "\nReturn only valid JSON.";
  // The schema reaches the model only as prompt text.
  if (schema) sys += " Match this schema: " + schema->dump();
  const std::string reply = gateway::ask(*con, sys, user, conf, purpose, clock);
  return util::loads(reply);
}

}  // namespace kavio::llm::inference
