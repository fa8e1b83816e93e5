#include "responsibility/settings.hpp"

#include <nlohmann/json.hpp>

namespace kavio::responsibility {

using nlohmann::ordered_json;

namespace {

int whole_or(const ordered_json& section, const char* key, int fallback) {
  const auto v = section.find(key);
  if (v == section.end() || !v->is_number_integer()) return fallback;
  return v->get<int>();
}

}  // namespace

BackgroundSettings read_background_settings(const ordered_json& cfg) {
  BackgroundSettings b;
  if (!cfg.is_object()) return b;
  const auto s = cfg.find("background");
  if (s == cfg.end() || !s->is_object()) return b;
  b.revisit_base_minutes = whole_or(*s, "revisit_base_minutes", b.revisit_base_minutes);
  b.revisit_max_minutes = whole_or(*s, "revisit_max_minutes", b.revisit_max_minutes);
  b.max_revisits = whole_or(*s, "max_revisits", b.max_revisits);
  const auto ordered = s->find("ordered_jobs");
  b.ordered_jobs = ordered != s->end() && ordered->is_boolean() && ordered->get<bool>();
  b.min_wake_minutes = whole_or(*s, "min_wake_minutes", b.min_wake_minutes);
  b.max_wait_days = whole_or(*s, "max_wait_days", b.max_wait_days);
  return b;
}

}  // namespace kavio::responsibility
