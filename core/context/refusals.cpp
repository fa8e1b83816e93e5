/*
 * Counts refused readings per connector in one JSON record, with a total, a count per reason and
 * the latest refusal. Both entry points go through the same parser, so record builds on exactly
 * what read would return.
 */
#include "context/refusals.hpp"

#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace kavio::context::refusals {

using nlohmann::ordered_json;

namespace {

std::string rf_key(std::string_view connector) { return KEY_PREFIX + std::string(connector); }

// Null stands for no record and also for stored text that isn't a strict JSON object.
ordered_json rf_parsed(store::Db& con, std::string_view connector) {
  const auto stored = store::kv_get(con, rf_key(connector));
  if (!stored) return nullptr;
  const auto parsed = util::try_parse_strict_json(*stored);
  if (!parsed || !parsed->is_object() || !(*parsed)["total"].is_number_integer() || !(*parsed)["reasons"].is_object())
    return nullptr;
  return *parsed;
}

}  // namespace

void record(store::Db& con, const util::Clock& clock, std::string_view connector, std::string_view reason) {
  ordered_json v = rf_parsed(con, connector);
  // An unusable record starts afresh from zero instead of blocking the new refusal.
  if (v.is_null()) v = {{"total", 0}, {"reasons", ordered_json::object()}};
  v["total"] = v["total"].get<std::int64_t>() + 1;
  auto& reasons = v["reasons"];
  const std::string code(reason);
  // A new reason, or one whose count isn't an integer, starts at 0 and becomes 1.
  reasons[code] = (reasons.contains(code) && reasons[code].is_number_integer() ? reasons[code].get<std::int64_t>() : 0) + 1;
  v["last_reason"] = code;
  v["last_at"] = util::iso_utc(clock.now());
  store::kv_set(con, rf_key(connector), util::json_text(v, util::JsonForm::Compact, util::NonAscii::Escape));
}

ordered_json read(store::Db& con, std::string_view connector) { return rf_parsed(con, connector); }

}  // namespace kavio::context::refusals
