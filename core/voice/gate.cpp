#include "voice/gate.hpp"

#include <nlohmann/json.hpp>

#include "util/json_values.hpp"

namespace kavio::voice::gate {
namespace {

bool switch_on(const nlohmann::ordered_json& cfg, const char* section, const char* key) {
  if (!cfg.is_object()) return false;
  const auto s = cfg.find(section);
  if (s == cfg.end() || !s->is_object()) return false;
  const auto v = s->find(key);
  // Speech answers anyway: an unreadable switch reads as off.
  return v != s->end() && util::setting_flag_or(&*v, false);
}

}  // namespace

bool may_speak(const nlohmann::ordered_json& cfg) { return switch_on(cfg, "voice", "enabled"); }

// The same reading as the intervention gate's spontaneous switch: a true
// value of `interventions.spontaneous`, off when absent.
bool may_infer_address(const nlohmann::ordered_json& cfg) { return switch_on(cfg, "interventions", "spontaneous"); }

bool may_speak_unprompted(const nlohmann::ordered_json& cfg) { return may_speak(cfg) && may_infer_address(cfg); }

std::string direct_block_reason(const nlohmann::ordered_json& cfg) { return may_speak(cfg) ? "" : VOICE_DISABLED; }

}  // namespace kavio::voice::gate
