// The WhatsApp executor: an approved whatsapp.send leaves through the native
// action server's `whatsapp_send`, with a request id fixed per action before
// the send is attempted, so the message id never changes between attempts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

namespace kavio::actions::executors::whatsapp {

// The sender's receipt; the client has checked that it echoes account,
// recipient, action and request id.
nlohmann::ordered_json execute(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& params,
                               std::int64_t action_id);

}  // namespace kavio::actions::executors::whatsapp
