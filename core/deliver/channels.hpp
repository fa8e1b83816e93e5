// The delivery channels: which transport a notice takes (the encrypted phone
// companion or an ntfy server) and the one push every deliverer receives.
// Nothing here keeps state; configuration is passed in on every call.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "deliver/push.hpp"

namespace kavio::deliver {

// "companion", "ntfy", or any other configured word unchanged. A missing,
// empty or null `delivery.channel` is "auto": ntfy when both `ntfy.url` and
// `ntfy.topic` are non-blank, else the companion.
std::string delivery_channel(const nlohmann::ordered_json& cfg);

// Delivers one notice through the chosen channel; raises on any failure
// (DeliveryError "delivery transport is not available" for a channel
// without a transport). Synchronous.
void push(const nlohmann::ordered_json& cfg, const PushNotice& notice);

// The channel router's own push, marked as such.
Push channel_router();

// push, and on failure once more as a plain notice (no buttons, the title
// cut to its ASCII characters, "Kavio" when nothing is left). True when
// either was handed over; never raises. Diagnostics carry no notice text.
bool try_push(const Push& push, const nlohmann::ordered_json& cfg, const PushNotice& notice);

// The title of the plain retry.
std::string plain_title(const std::string& title);

}  // namespace kavio::deliver
