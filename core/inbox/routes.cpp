/*
 * Turns inbox calls into a status with a JSON body, where a refusal carries an error field. Both
 * POST handlers check the shape of the body before they touch the database, and on success report
 * how many questions are still open.
 */
#include "inbox/routes.hpp"

#include "inbox/inbox.hpp"
#include "store/db.hpp"

namespace kavio::inbox::routes {

using nlohmann::ordered_json;

namespace {
Answer error(int status, const std::string& message) { return {status, ordered_json{{"error", message}}}; }
}  // namespace

Answer get_inbox(store::Db& con, const util::Clock& clock) {
  reconcile(con, clock, true);
  return {200, digest(con, clock)};
}

Answer post_answer(store::Db& con, const util::Clock& clock, std::string_view raw) {
  // With exceptions off, malformed JSON comes back as a discarded value, which the next check
  // turns into a 400.
  const ordered_json body = ordered_json::parse(raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return error(400, "expected JSON {id, choice}");
  if (!body.contains("id") || !body["id"].is_number_integer()) return error(400, "id must be a number");
  ordered_json reply;
  try {
    // A missing choice is passed on as JSON null.
    reply = answer(con, clock, body["id"], body.value("choice", ordered_json()));
  } catch (const InboxError& e) {
    return error(e.status(), e.what());
  }
  reply["remaining"] = open_count(con);
  return {200, reply};
}

Answer post_withdraw(store::Db& con, const util::Clock& clock, std::string_view raw) {
  const ordered_json body = ordered_json::parse(raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return error(400, "expected JSON {id}");
  if (!body.contains("id") || !body["id"].is_number_integer()) return error(400, "id must be a number");
  const std::int64_t id = body["id"].get<std::int64_t>();
  // The write lock is taken before the stage is read, so no other connection can close the
  // question between the check and the withdrawal. Both refusals roll back before returning.
  con.begin_immediate();
  auto stage = con.scalar_text("SELECT stage FROM inbox_questions WHERE id = ?", {id});
  if (!stage) {
    con.rollback();
    return error(404, "nothing is waiting under that number");
  }
  if (*stage != "open") {
    con.rollback();
    return error(409, "that question is already closed");
  }
  withdraw(con, clock, body["id"], "withdrawn_on_request", true);
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["remaining"] = open_count(con);
  return {200, reply};
}

}  // namespace kavio::inbox::routes
