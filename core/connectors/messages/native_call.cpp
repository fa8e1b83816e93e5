/*
 * Returns a stateless lambda whose empty but well-shaped whatsapp_contacts reply lets
 * backfill_whatsapp_names run through and rename nothing, where the exception kept for other tools
 * would end resolve_senders.
 */
#include "connectors/messages/native_call.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kavio::connectors::messages {

using nlohmann::ordered_json;

NativeCall built_native_call() {
  return [](store::Db&, const ordered_json&, const util::Clock&, const std::string&, const std::string& tool,
            const ordered_json&) -> ordered_json {
    if (tool == "whatsapp_contacts")
      return ordered_json{{"contacts", ordered_json::array()}, {"lid_to_pn", ordered_json::object()}, {"account_id", nullptr}};
    throw std::runtime_error("connection_failed");
  };
}

}  // namespace kavio::connectors::messages
