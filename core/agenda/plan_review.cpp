#include "agenda/plan_review.hpp"

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::agenda::plan_review {

std::optional<nlohmann::ordered_json> material(store::Db& con, std::int64_t agenda_id) {
  const auto agenda = con.query_one("SELECT id, local_date, status FROM agendas WHERE id = ?", {agenda_id});
  if (!agenda) return std::nullopt;
  nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
  for (const auto& b : con.query("SELECT id, start_at, end_at, title, kind, status, reason, source_ref"
                                 " FROM agenda_blocks WHERE agenda_id = ? ORDER BY start_at, id",
                                 {agenda_id}))
    blocks.push_back({{"id", b.get_int("id")},
                      {"start_at", b.get_text("start_at")},
                      {"end_at", b.get_text("end_at")},
                      {"title", b.get_text("title")},
                      {"kind", b.get_text("kind")},
                      {"status", b.get_text("status")},
                      {"reason", b.get_text("reason")},
                      {"source_ref", b.get_text("source_ref")}});
  return nlohmann::ordered_json{{"id", agenda->get_int("id")},
                                {"local_date", agenda->get_text("local_date")},
                                {"status", agenda->get_text("status")},
                                {"blocks", blocks}};
}

std::string revision(const nlohmann::ordered_json& material) {
  return util::sha256_hex(util::json_text(material, util::JsonForm::Canonical, util::NonAscii::Keep));
}

}  // namespace kavio::agenda::plan_review
