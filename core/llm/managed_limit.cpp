#include "llm/managed_limit.hpp"

#include <nlohmann/json.hpp>

#include "llm/managed_cloud.hpp"
#include "llm/model_connection.hpp"
#include "llm/transport_errors.hpp"
#include "store/db.hpp"

namespace kavio::llm::managed_limit {

namespace {
using json = nlohmann::ordered_json;

bool exactly_true(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

std::string today(const util::Clock* clock) { return util::iso_utc(util::clock_or_system(clock).now()).substr(0, 10); }
}  // namespace

bool applies(const json& cfg) {
  if (!cfg.is_object() || !cfg.contains("model")) return false;
  const json& seat = cfg["model"];
  if (managed_cloud::is_connection(seat)) return true;
  return seat.is_object() && seat.value("provider", json()).is_string() && seat["provider"] == "cloudflare_vesk" &&
         exactly_true(seat, "managed");
}

bool dev_override(const json& cfg) {
  return cfg.is_object() && cfg.contains("managed_limit") && exactly_true(cfg["managed_limit"], "dev_override");
}

void check(store::Db& con, const json& cfg, const util::Clock* clock) {
  model_connection::check(con, cfg, clock);
  if (!applies(cfg) || dev_override(cfg)) return;
  if (store::kv_get(con, EXHAUSTED_DAY_KEY) == today(clock)) throw DailyAllowanceExceeded();
}

bool refused(const std::exception& failure) {
  auto* status = dynamic_cast<const HttpStatusError*>(&failure);
  if (!status || status->status() != 429) return dynamic_cast<const DailyAllowanceExceeded*>(&failure) != nullptr;
  json body = json::parse(status->body(), nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return false;
  const json& err = body["error"];
  return err.value("type", json()) == REFUSAL_TYPE && err.value("message", json()) == REFUSAL_MESSAGE;
}

void record(store::Db& con, const util::Clock* clock) { store::kv_set(con, EXHAUSTED_DAY_KEY, today(clock)); }

}  // namespace kavio::llm::managed_limit
