/*
 * Sends one approved message by calling whatsapp_send on the native action server. The request id
 * is derived from the action id alone, so a repeated attempt carries the same one, and the
 * server's answer is returned as it came.
 */
#include "actions/executors/whatsapp.hpp"

#include "actions/executors/native_mcp.hpp"
#include "actions/registry.hpp"
#include "connectors/whatsapp/sender.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::executors::whatsapp {

ordered_json execute(const ordered_json& cfg, const ordered_json& params, std::int64_t action_id) {
  // A missing key gives an empty string; the contains test matters because operator[] on a const
  // object must not meet an absent key.
  auto text = [&](const char* key) {
    return params.is_object() && params.contains(key) ? registry::as_text(params[key]) : std::string();
  };
  const std::string request_id = connectors::whatsapp::sender::request_id(action_id);
  return native_mcp::call(cfg, "whatsapp_send",
                          ordered_json{{"account_id", text("account_id")},
                                       {"recipient_jid", text("recipient_jid")},
                                       {"body", text("body")},
                                       {"request_id", request_id},
                                       {"action_id", action_id}});
}

}  // namespace kavio::actions::executors::whatsapp
