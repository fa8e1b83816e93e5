/*
 * Walks the configuration down to actions.whatsapp_sender one checked step at a time and hands
 * back the untouched defaults at the first step that is absent or not an object.
 */
#include "connectors/whatsapp/settings.hpp"

#include <nlohmann/json.hpp>

#include "util/json_values.hpp"

namespace kavio::connectors::whatsapp {

using nlohmann::ordered_json;

SenderSettings read_sender_settings(const ordered_json& cfg) {
  SenderSettings out;
  if (!cfg.is_object()) return out;
  auto a = cfg.find("actions");
  if (a == cfg.end() || !a->is_object()) return out;
  auto s = a->find("whatsapp_sender");
  if (s == a->end() || !s->is_object()) return out;
  auto e = s->find("enabled");
  out.enabled = e != s->end() && e->is_boolean() && e->get<bool>();
  out.account_id = util::text_of(*s, "account_id");
  return out;
}

}  // namespace kavio::connectors::whatsapp
