/*
 * Turns raw query text into a status and a JSON body. Ids and cursors pass a digit check before
 * conversion, so malformed text ends as a 400 without a lookup. The permission answer folds the
 * configured scope lists into flags, and the activity record goes through activity_display before
 * it is returned.
 */
#include "views/living_native.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "llm/model_dialogue.hpp"
#include "modules/settings.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "work/work_scheme.hpp"

namespace kavio::views::living_native {

namespace {

Json error(const char* text) { return Json{{"error", text}}; }

bool digits_id(const std::string& s) {
  // Eighteen digits stay below the 64-bit maximum of 9223372036854775807, so std::stoll cannot
  // overflow on accepted text. Signs and spaces are refused too.
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> scopes(const Json& cfg, const char* key) {
  std::vector<std::string> out;
  // A missing or mistyped section reads as no scopes, which leaves the flags built on it false.
  if (!cfg.is_object() || !cfg.contains("actions") || !cfg["actions"].is_object()) return out;
  const Json& a = cfg["actions"];
  const auto it = a.find(key);
  if (it == a.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

bool has_all(const std::vector<std::string>& have, std::initializer_list<const char*> want) {
  return std::all_of(want.begin(), want.end(),
                     [&](const char* w) { return std::find(have.begin(), have.end(), w) != have.end(); });
}

}  // namespace

Answer permissions(store::Db& con, const Json& cfg) {
  Json body = modules::settings::snapshot(con, cfg, true);
  if (!body.is_object()) body = Json::object();
  const auto autos = scopes(cfg, "taint_auto_scopes");
  const auto grace = scopes(cfg, "grace_scopes");
  body["taint_auto_scopes"] = autos;
  body["grace_scopes"] = grace;
  // Both lists must be complete: with the two calendar scopes alone this is false while
  // calendar_without_asking is true.
  body["sources_without_asking"] = has_all(autos, {"calendar.create", "calendar.update", "memory.note", "promise.archive"}) &&
                                   has_all(grace, {"calendar.cancel", "email.unsubscribe"});
  body["calendar_without_asking"] = has_all(autos, {"calendar.create", "calendar.update"});
  body["calendar_policy_ready"] = true;
  return {200, std::move(body)};
}

Answer activity(store::Db& con, const Query& query) {
  std::optional<std::int64_t> before;
  for (const auto& [k, v] : query)
    if (k == "before") {
      // The first `before` decides and later duplicates are not looked at. Zero is accepted here,
      // unlike in a call id.
      if (!digits_id(v)) return {400, error("Invalid call cursor")};
      before = std::stoll(v);
      break;
    }
  return {200, activity_display(con, work::activity(con, 100, before))};
}

Answer activity_call(store::Db& con, const Query& query, const util::Clock& clock) {
  std::vector<std::string> ids;
  for (const auto& [k, v] : query)
    if (k == "id") ids.push_back(v);
  // The digit check must come before stoll, which throws on text such as "x".
  if (ids.size() != 1 || !digits_id(ids[0]) || std::stoll(ids[0]) < 1) return {400, error("Invalid call ID")};
  const auto exchange = llm::model_dialogue::read(con, std::stoll(ids[0]), &clock);
  if (!exchange) return {404, error("Call not found")};
  return {200, *exchange};
}

Json activity_display(store::Db& con, const Json& result) {
  privacy::DisplayBatch batch;
  Json out = result;
  for (const char* list : {"calls", "attempts"}) {
    if (!out.contains(list) || !out[list].is_array()) continue;
    for (auto& row : out[list])
      if (row.is_object() && row.contains("goal") && row["goal"].is_string())
        row["goal"] = privacy::rehydrate(con, row["goal"].get<std::string>());
  }
  return out;
}

}  // namespace kavio::views::living_native
