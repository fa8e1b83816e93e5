#include "intake/settings.hpp"

#include <nlohmann/json.hpp>

#include "util/json_values.hpp"

namespace kavio::intake {

using nlohmann::ordered_json;

namespace {

const ordered_json* section(const ordered_json& cfg, const char* key) {
  if (!cfg.is_object()) return nullptr;
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

IntakeSettings read_intake_settings(const ordered_json& cfg) {
  IntakeSettings out;
  if (const ordered_json* m = section(cfg, "messages")) {
    if (auto it = m->find("fresh_days"); it != m->end() && it->is_number()) out.fresh_days = it->get<double>();
    out.digest_from = util::text_of(*m, "digest_from");
  }
  if (const ordered_json* a = section(cfg, "actions"))
    if (auto it = a->find("default_event_minutes"); it != a->end() && it->is_number_integer() && it->get<long long>() > 0)
      out.default_event_minutes = it->get<long long>();
  if (const ordered_json* seat = section(cfg, "local_model")) out.local_model = util::text_of(*seat, "name");
  if (const ordered_json* seat = section(cfg, "model"))
    if (auto it = seat->find("name"); it != seat->end()) out.model_named = util::truthy(*it);
  return out;
}

}  // namespace kavio::intake
