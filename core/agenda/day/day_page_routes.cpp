#include "agenda/day/day_page_routes.hpp"

#include <nlohmann/json.hpp>

#include "agenda/plan_review.hpp"
#include "agenda/store.hpp"
#include "ledger/ledger.hpp"
#include "store/db.hpp"

namespace kavio::agenda::routes {

using Json = nlohmann::ordered_json;

namespace {

Answer error(int status, const char* message) { return {status, Json{{"error", message}}}; }

std::optional<std::int64_t> posted_agenda_id(std::string_view body) {
  const Json o = Json::parse(body, nullptr, false);
  if (!o.is_object() || !o.contains("agenda_id") || o["agenda_id"].is_boolean()) return std::nullopt;
  return agenda_int(o["agenda_id"]);
}

}  // namespace

Answer get_day(store::Db& con, const Json& cfg, const util::Clock& clock, const day_view::Gate* gate) {
  Json payload = day_view::day_payload(con, cfg, clock, gate);
  for (const char* day : {"today", "tomorrow"}) {
    const auto review = plan_review::view(con, payload[day]);
    payload[day]["review"] = review ? *review : Json();
  }
  return {200, std::move(payload)};
}

Answer post_day_review(store::Db& con, const Json& cfg, const util::Clock& clock, std::string_view body,
                       const day_view::Gate* gate) {
  const Json o = Json::parse(body, nullptr, false);
  if (!o.is_object() || !o.contains("revision") || !o["revision"].is_string())
    return error(400, "Plan version required");
  // Under the write lock from reading the plan to storing the receipt: a plan
  // changed by another writer can never be marked read under a revision it
  // did not show.
  con.begin_immediate();
  try {
    const Json payload = day_view::day_payload(con, cfg, clock, gate);
    const Json* day = nullptr;
    for (const char* key : {"today", "tomorrow"})
      if (o.contains("date") && payload[key]["date"] == o["date"]) day = &payload[key];
    if (!day) {
      con.rollback();
      return error(404, "Current plan not found");
    }
    plan_review::acknowledge(con, *day, o["revision"].get<std::string>(), clock);
    con.commit();
  } catch (const plan_review::Refused&) {
    con.rollback();
    return error(409, "Plan changed; review the current version");
  } catch (...) {
    con.rollback();
    throw;
  }
  return {200, Json{{"ok", true}}};
}

Answer post_day_accept(store::Db& con, const Json&, const util::Clock& clock, std::string_view body) {
  const auto id = posted_agenda_id(body);
  if (!id) return error(400, "expected JSON {agenda_id}");
  if (!accept(con, clock, *id)) return error(400, "agenda is not an available draft");
  if (const auto date = con.scalar_text("SELECT local_date FROM agendas WHERE id = ?", {*id}))
    ledger::resolve_entry(con, clock, "tomorrow_unwritten", "tomorrow:" + *date, "done");
  return {200, Json{{"accepted", true}}};
}

Answer post_day_decline(store::Db& con, const Json&, const util::Clock& clock, std::string_view body) {
  const auto id = posted_agenda_id(body);
  if (!id) return error(400, "expected JSON {agenda_id}");
  if (!decline_draft(con, clock, *id)) return error(400, "agenda is not an available draft");
  return {200, Json{{"declined", true}}};
}

}  // namespace kavio::agenda::routes
