// The delivery channels: which transport a notice takes (the encrypted phone
// companion or an ntfy server) and the one push every deliverer receives.
// Nothing here keeps state; configuration is passed in on every call.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "deliver/push.hpp"
#include "deliver/settings.hpp"

namespace kavio::deliver {

// The check a notice's title and body pass before they leave: the text as it
// may go out, with every claim of an outside effect that no receipt backs
// held back. Filled once by the program (it reads the receipts, which this
// room cannot); safe to call from several threads.
using TextCheck = std::function<std::string(const nlohmann::ordered_json& cfg, const std::string& text)>;
// Installs the check; an empty one leaves it unwired. Until it is installed
// texts leave unchanged: the program refuses to start without it, so only a
// room's own tests push unwired. A check that raises never fails the push:
// the notice then leaves content-free (ntfy's fixed title and body and the
// "(#<id>)" line), its text kept in the window.
void set_text_check(TextCheck check);
bool text_check_installed();

// Delivers one notice through the chosen channel, its texts checked first;
// raises on any failure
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
