// Inference modes: where the core's text inference runs, turned into the
// model seat of each call. Custom ("hybrid") uses the owner's model section;
// the remote modes fix one model and need explicit consent. Pure functions on
// the configuration mapping; nothing is cached.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::llm::inference {

inline constexpr const char* CONSENT_REQUIRED =
    "Remote text processing needs your explicit permission; connect it in Settings";
inline constexpr const char* MEDIUM_REFUSED = "Medium inference requires a supported model and current consent";
// The internal entry of a configuration copy that asks for the medium tier.
inline constexpr const char* MEDIUM_KEY = "_medium_inference";

// mode -> label, in order.
const nlohmann::ordered_json& MODES();

std::string mode(const nlohmann::ordered_json& cfg);   // the stored mode text ("hybrid" when absent)
bool remote(const nlohmann::ordered_json& cfg);
bool consent(const nlohmann::ordered_json& cfg);      // private_text_consent exactly true
// message_body_consent exactly true: raw message bodies may take the remote
// route too (a consent of its own, beside private_text_consent).
bool message_body_consent(const nlohmann::ordered_json& cfg);
// The seat for a call; util::ValueError(CONSENT_REQUIRED) remote without consent.
nlohmann::ordered_json model(const nlohmann::ordered_json& cfg);
nlohmann::ordered_json configured_model(const nlohmann::ordered_json& cfg);
std::optional<nlohmann::ordered_json> medium_model(const nlohmann::ordered_json& cfg, const std::string& purpose);
std::string route_label(const nlohmann::ordered_json& seat);
nlohmann::ordered_json effective(const nlohmann::ordered_json& cfg);

// False while the seat a call would use has no address: the managed seat (or
// its Vesk lane) with no service host set. Such a seat is never called.
bool model_set_up(const nlohmann::ordered_json& cfg);

// A copy of cfg that asks for the medium tier for purpose. The marker carries
// a per-process token, so a configuration file can never forge it.
nlohmann::ordered_json with_medium(const nlohmann::ordered_json& cfg, const std::string& purpose);

}  // namespace kavio::llm::inference
