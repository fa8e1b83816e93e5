/*
 * Derives the key of a recovery work item from a request key and reads back the dated plan that a
 * done item saved. The saved id and date are only a pointer: dated_result passes them to
 * live_agenda, which asks the agendas table again, so a plan whose agenda has since left draft or
 * accepted gives nothing.
 */
#include "chat/agent/continuation_record.hpp"

#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::talk_continuation {

using nlohmann::ordered_json;

std::string work_key(const std::string& request_key) { return WORK_PREFIX + util::sha256_hex(request_key); }

std::optional<ordered_json> dated_result(store::Db& con, const std::string& request_key) {
  const auto row = con.query_one("SELECT result FROM work_items WHERE work_key = ? AND state = 'done'",
                                 {work_key(request_key)});
  if (!row) return std::nullopt;
  // Parsing runs with exceptions off: missing or malformed text becomes a discarded value, which
  // the is_object test on the next line turns into no result.
  const ordered_json result = ordered_json::parse(row->opt_text("result").value_or(""), nullptr, false);
  if (!result.is_object() || util::optional_text(result, "reason").value_or("") != "saved_dated_plan") return std::nullopt;
  const ordered_json plan = result.value("dated_plan", ordered_json());
  const auto id = util::optional_int(plan, "agenda_id");
  const auto date = util::optional_text(plan, "local_date");
  if (!id || !date) return std::nullopt;
  return live_agenda(con, *id, *date);
}

std::optional<ordered_json> live_agenda(store::Db& con, std::int64_t agenda_id, const std::string& local_date) {
  if (!con.scalar_int("SELECT 1 FROM agendas WHERE id = ? AND local_date = ? AND status IN ('draft', 'accepted')",
                      {agenda_id, local_date}))
    return std::nullopt;
  return ordered_json{{"agenda_id", agenda_id}, {"local_date", local_date}};
}

}  // namespace kavio::chat::talk_continuation
