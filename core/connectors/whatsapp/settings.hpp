// The WhatsApp sender's settings, read once from a loaded configuration and
// never throwing: a value of the wrong kind reads as the default.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::connectors::whatsapp {

// actions.whatsapp_sender: whether WhatsApp replies are sent, and from
// which paired account. Read only when `actions` and the section are
// mappings.
struct SenderSettings {
  bool enabled = false;    // enabled: on only when exactly true
  std::string account_id;  // account_id: text only, untrimmed; blank: none selected
};

SenderSettings read_sender_settings(const nlohmann::ordered_json& cfg);

}  // namespace kavio::connectors::whatsapp
