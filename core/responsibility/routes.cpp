/*
 * Answers the owner's list of waiting cases and takes in what the owner reports back about one of
 * them. Listing settles cases through reconcile first, then turns each waiting record into an item
 * whose texts pass through privacy::rehydrate on the way out; observing sends the owner's detail
 * through privacy::strip on the way in. The request body is validated before the write transaction
 * opens, and the case itself is checked inside it. Refusals come back as a status with an error
 * text, while exceptions thrown inside the transaction are rolled back and passed on.
 */
#include "responsibility/routes.hpp"

#include "gaps/gaps.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::responsibility::routes {

using nlohmann::ordered_json;

namespace {

Answer error(int status, const std::string& message) { return {status, ordered_json{{"error", message}}}; }

bool artifact_saved(const ordered_json& result) {
  // The const operator[] needs a key that exists, so contains has to be asked before the receipt
  // is compared.
  return result.is_object() && result.contains("receipt") && result["receipt"] == "artifact_saved";
}

std::string kind_of(const std::string& op, const ordered_json& result, bool reply_view) {
  // Must stand before the plain "prepare" line, which would otherwise label a case without a saved
  // artifact "Prepared work".
  if (op == "prepare" && !artifact_saved(result)) return "Preparation pending";
  if (op == "ask") return "A question that changes the next decision";
  if (op == "prepare") return "Prepared work";
  if (op == "reply") return reply_view ? "Reply options" : "Reply under review";
  if (op == "propose_action") return "Checking what happened after an action";
  if (op == "adapt_plan") return "Checking whether the revised plan held";
  if (op == "investigate") return "Waiting for more evidence";
  return "Work Kavio is following through";
}

}  // namespace

ordered_json pending_item(store::Db& con, const ordered_json& c, const ReplyHooks& hooks, const util::Clock* clock) {
  const std::string op = util::text_of(c, "operation");
  // The record must carry "result", and likewise "id", "state" and "operation_payload": a const
  // operator[] adds no missing key, and reading an absent one is undefined.
  const ordered_json& result = c["result"];
  std::optional<ordered_json> view;
  // An unset hook is an empty std::function, which throws when called. Without a view the kind
  // becomes "Reply under review" and item["reply"] is null.
  if (op == "reply" && hooks.view) view = hooks.view(con, util::clock_or_system(clock), c);
  ordered_json item = ordered_json::object();
  item["id"] = c["id"];
  item["kind"] = kind_of(op, result, view.has_value());
  item["title"] = privacy::rehydrate(con, util::text_of(c, "judgment"));
  item["why"] = privacy::rehydrate(con, util::text_of(c, "rationale"));
  std::string prompt = util::text_of(result, "question");
  if (prompt.empty()) prompt = util::text_of(result, "prepared");
  item["prompt"] = privacy::rehydrate(con, prompt);
  item["state"] = c["state"];
  const bool document = c["operation_payload"].is_object() && c["operation_payload"].value("deliverable", false) == true;
  // The key is present on each item and null unless the payload is marked deliverable and the
  // result names a draft.
  item["draft_id"] = document && result.is_object() && result.contains("draft_id") ? result["draft_id"] : ordered_json();
  item["can_answer"] = op == "ask";
  item["waiting_for"] = op == "ask" ? "your answer" : "fresh evidence about what happened";
  if (op == "reply") item["reply"] = view ? *view : ordered_json();
  return item;
}

Answer get_responsibilities(store::Db& con, const util::Clock& clock, const ReplyHooks& hooks) {
  // Linked receipts settle first (and options whose conversation moved on are
  // retired), so the list never shows a case its action or gap already decided.
  reconcile(con, clock);
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  ordered_json pending = ordered_json::array();
  {
    privacy::DisplayBatch display;   // names restored once per answer
    for (const auto& c : waiting_for_owner(con)) pending.push_back(pending_item(con, c, hooks, &clock));
  }
  return {200, ordered_json{{"pending", pending}}};
}

Answer post_observe(store::Db& con, const util::Clock& clock, std::string_view raw) {
  // With exceptions switched off, malformed JSON yields a discarded value, which the next line
  // turns into a 400.
  const ordered_json body = ordered_json::parse(raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return error(400, "expected JSON {id, outcome, detail}");
  if (!body.contains("id") || !body["id"].is_number_integer()) return error(400, "id must be a number");
  const ordered_json outcome = body.value("outcome", ordered_json());
  // The kind is tested first because get<std::string> throws on anything but text; a missing
  // outcome arrives here as null.
  if (!outcome.is_string() || std::find(OUTCOMES().begin(), OUTCOMES().end(), outcome.get<std::string>()) == OUTCOMES().end())
    return error(400, "outcome must be done, blocked, retry or unknown");
  std::string detail;
  // A detail that is not text counts as empty. The limit below applies to the stripped text, which
  // is also what gets recorded.
  if (body.contains("detail") && body["detail"].is_string()) detail = privacy::strip(body["detail"].get<std::string>());
  if (privacy::char_count(detail) > MAX_DETAIL_CHARS) return error(400, "detail must be at most 500 characters");
  const std::int64_t id = body["id"].get<std::int64_t>();
  // The state check and the observation share one write transaction, so a
  // case that moves meanwhile is never observed in its new state.
  con.begin_immediate();
  // Each early return in this block rolls back by itself, since the catch below runs for
  // exceptions and not for returns.
  try {
    auto row = con.query_one("SELECT state, operation, gap_id FROM responsibilities WHERE id = ?", {id});
    if (!row) {
      con.rollback();
      return error(404, "nothing is waiting under that number");
    }
    const std::string state = row->get_text("state");
    if (state != "waiting_owner" && state != "waiting_evidence") {
      con.rollback();
      return error(409, "that case is no longer waiting");
    }
    // Even "done" is refused for a question without an answer; other operations may be observed
    // with an empty detail.
    if (row->get_text("operation") == "ask" && detail.empty()) {
      con.rollback();
      return error(400, "an answer is required for this question");
    }
    // The gap closes in the commit that records the observation.
    if (outcome == "done") {
      // A case without a gap skips this, and blocked, retry or unknown do not resolve the gap
      // here.
      if (auto gap = row->opt_int("gap_id")) gaps::resolve_ids(con, clock, {*gap}, "resolved");
    }
    // The source text names the case: id 12 gives "owner:responsibility:12".
    record_observation(con, clock, id, outcome.get<std::string>(), "owner:responsibility:" + std::to_string(id), detail, 0);
  } catch (...) {
    con.rollback();
    throw;
  }
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  reply["remaining"] = waiting_for_owner_count(con, 100);
  // Read afresh because the local state holds the value from before the observation; a row that is
  // gone gives empty text.
  reply["state"] = con.scalar_text("SELECT state FROM responsibilities WHERE id = ?", {id}).value_or("");
  return {200, reply};
}

}  // namespace kavio::responsibility::routes
