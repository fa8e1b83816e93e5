#include "config/processing_floor.hpp"

#include <nlohmann/json.hpp>

#include "util/errors.hpp"
#include "util/iso_time.hpp"

namespace kavio::config::processing_floor {

using nlohmann::ordered_json;

namespace {

const ordered_json* setting(const ordered_json& cfg) {
  if (!cfg.is_object()) return nullptr;
  auto p = cfg.find("processing");
  if (p == cfg.end() || !p->is_object()) return nullptr;
  auto h = p->find("lookback_hours");
  if (h == p->end() || h->is_null()) return nullptr;
  return &*h;
}

util::Instant instant_or_min(const std::string& text) {
  auto t = util::read_iso_instant(text);
  return t ? *t : util::Instant::min();
}

}  // namespace

int validate_hours(const ordered_json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const auto h = value.get<std::int64_t>();
    if (h >= 1 && h <= 8760) return static_cast<int>(h);
  }
  throw util::ValueError(HOURS_MESSAGE);
}

std::string cutoff(const ordered_json& cfg, const util::Clock& clock) {
  const ordered_json* h = setting(cfg);
  if (!h) return "";
  const int hours = validate_hours(*h);
  return util::iso_utc(clock.now() - std::chrono::hours(hours));
}

std::string lower_bound(const ordered_json& cfg, const util::Clock& clock, const std::string& existing) {
  const std::string cut = cutoff(cfg, clock);
  if (cut.empty()) return existing;
  if (existing.empty()) return cut;
  return instant_or_min(existing) > instant_or_min(cut) ? existing : cut;
}

bool admits(const std::string& timestamp, const std::string& floor) {
  if (floor.empty()) return true;
  const auto t = util::read_iso_instant(timestamp);
  return t && *t >= instant_or_min(floor);
}

}  // namespace kavio::config::processing_floor
