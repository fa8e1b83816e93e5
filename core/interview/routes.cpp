/*
 * Turns window requests into a status and a JSON body, with bad input answered as a 400 or 404 and
 * other failures left to propagate to the caller. The guided-session routes check their input and
 * hand it to guided_sessions, mapping its exceptions to statuses. The interview routes read the
 * learning_questions ledger directly, and a posted answer takes one of three paths: the installed
 * gap handler, a goal's next action, or the general intake answer. The gap handler sits in one
 * process-wide slot, so it has to be installed before a gap question is answered for that path to
 * be taken.
 */
#include "interview/routes.hpp"

#include <algorithm>

#include "graph/knowledge.hpp"
#include "graph/learning.hpp"
#include "interview/guided_sessions.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::interview::routes {

using nlohmann::ordered_json;
using store::Db;

namespace {

Answer error(int status, const std::string& message) { return {status, ordered_json{{"error", message}}}; }

// The static is built on the first call, so the slot is usable whatever order other static objects
// start in. It begins as an empty function, which the answer route tests for before calling it.
GapAnswer& gap_answer_slot() {
  static GapAnswer slot;
  return slot;
}

// A value as text, the way the window's ids arrive: text as it is, anything
// else in its JSON form (booleans and null spelled as the window's server
// always spelled them).
std::string as_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return util::json_text(v, util::JsonForm::Readable, util::NonAscii::Keep);
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Answer get_guided_sessions(Db& con) { return {200, guided_sessions::library(con)}; }

Answer get_guided_session(Db& con, const std::optional<std::string>& id) {
  // A missing id and one that is blank after trimming both end up empty and get the same 400.
  const std::string wanted = id ? privacy::strip(*id) : std::string();
  if (wanted.empty()) return error(400, "session id is required");
  try {
    return {200, guided_sessions::session_detail(con, wanted)};
  } catch (const guided_sessions::NotFound&) {
    return error(404, "session not found");
  }
}

Answer post_guided_answer(Db& con, const util::Clock& clock, std::string_view body) {
  // With exceptions turned off, malformed JSON comes back as a discarded value and becomes a 400
  // instead of a throw. The contains checks must come before the lookups below, because indexing a
  // const object by an absent key is undefined.
  const ordered_json in = ordered_json::parse(body, nullptr, false);
  if (in.is_discarded() || !in.is_object() || !in.contains("question_id") || !in.contains("source_session_id") ||
      !in.contains("answer"))
    return error(400, "expected JSON {question_id, source_session_id, answer}");
  // Ids may come as numbers or strings: 12 and " 12 " both become "12". The answer itself is
  // passed on as JSON, with its type kept.
  const std::string question = privacy::strip(as_text(in["question_id"]));
  const std::string session = privacy::strip(as_text(in["source_session_id"]));
  try {
    return {200, ordered_json{{"ok", true},
                              {"question", guided_sessions::answer_question(con, question, in["answer"], session, clock)}}};
  } catch (const guided_sessions::NotFound&) {
    return error(404, "question or session not found");
  } catch (const guided_sessions::Invalid& e) {
    return error(400, e.what());
  }
}

void set_gap_answer(GapAnswer answer) { gap_answer_slot() = std::move(answer); }
KAVIO_SEAM("interview.routes.gap_answer", gap_answer_slot());

Answer get_interview_pending(Db& con, const Seed& seed, const util::Clock& clock, const std::optional<std::string>& qid) {
  std::optional<std::int64_t> preferred;
  // At most 18 digits pass, and 999999999999999999 fits in 64 bits, so stoll cannot go out of
  // range. Any other qid is ignored rather than refused, and the state is built without a
  // preferred question.
  if (qid && all_digits(*qid) && qid->size() < 19) preferred = std::stoll(*qid);
  return {200, interview_state(con, seed, clock, preferred)};
}

Answer get_interview_spotlight(Db& con) {
  // The inner join leaves out questions that have no recommendation, and the highest id wins when
  // several are open.
  auto r = con.query_one(
      "SELECT q.id, q.question FROM learning_questions q JOIN recommendations r ON r.id = q.recommendation_id "
      "WHERE q.status = 'open' AND r.type = ? ORDER BY q.id DESC LIMIT 1",
      {std::string(PROACTIVE_TYPE)});
  if (!r) return {200, ordered_json{{"question", nullptr}, {"qid", nullptr}}};
  return {200, ordered_json{{"question", privacy::rehydrate(con, r->get_text("question"))}, {"qid", r->get_int("id")}}};
}

Answer get_interview_progress(Db& con) {
  long long answered = 0, open = 0, skipped = 0;
  for (const auto& r : con.query("SELECT status, COUNT(*) AS n FROM learning_questions WHERE "
                                 "substr(source_ref, 1, 7) = 'intake:' OR substr(source_ref, 1, 10) = 'graph:gap:' "
                                 "GROUP BY status")) {
    const std::string st = r.get_text("status");
    const long long n = r.get_int("n");
    // A status with no rows has no group and keeps its zero. Rows in any other status are left out
    // of the total.
    if (st == "answered") answered = n;
    if (st == "open") open = n;
    if (st == "dismissed") skipped = n;
  }
  const long long total = answered + open + skipped;
  // With 3 answered, 1 open and 2 dismissed, total is 6 and done is false; once the open one
  // closes, done turns true. An empty ledger is not done, because total must be above zero.
  return {200, ordered_json{{"answered", answered},
                            {"open", open},
                            {"skipped", skipped},
                            {"total", total},
                            {"done", total > 0 && open == 0}}};
}

bool answer_next_action(Db& con, std::int64_t question_id, const std::string& value) {
  auto row = con.query_one("SELECT source_ref FROM learning_questions WHERE id = ? AND status = 'open'", {question_id});
  static const std::string prefix = "goal_next_action:";
  // rfind with position 0 is a prefix test. "goal_next_action:42" leaves "42" as the goal id,
  // while a non-numeric or over-long tail returns false before anything is written.
  if (!row || row->get_text("source_ref").rfind(prefix, 0) != 0) return false;
  const std::string goal = row->get_text("source_ref").substr(prefix.size());
  if (!all_digits(goal) || goal.size() > 18) return false;
  const std::string text = privacy::strip(value);
  try {
    // The goal update and the closing of the question share one commit, so neither is kept without
    // the other. If the update reports false, the caller goes on to the general answer path.
    if (!graph::update(con, "goals", graph::RecordKey(std::stoll(goal)), ordered_json{{"next_action", text}})) {
      con.rollback();
      return false;
    }
    graph::learning::answer_question(con, question_id, text, false);
    con.commit();
  } catch (...) {
    // Undoes a goal update whose question could not be closed, then rethrows so that the answer
    // route can still turn the error into a 400.
    con.rollback();
    throw;
  }
  return true;
}

Answer post_interview_answer(Db& con, const Seed& seed, const util::Clock& clock, std::string_view body) {
  const ordered_json in = ordered_json::parse(body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return error(400, "expected JSON {id, value} or {id, skip}");
  const auto id_it = in.find("id");
  // A quoted "5" or a fractional 5.0 is refused; the id must be a JSON integer.
  if (id_it == in.end() || !id_it->is_number_integer()) return error(400, "id must be a number");
  const std::int64_t id = id_it->get<std::int64_t>();
  const bool skip = in.contains("skip") && util::truthy(in["skip"]);
  // Skip is settled before value is looked at, so a body carrying both dismisses the question.
  if (skip) {
    graph::learning::dismiss_question(con, id);
    return {200, interview_state(con, seed, clock)};
  }
  const auto value_it = in.find("value");
  if (value_it == in.end() || !value_it->is_string() || privacy::strip(value_it->get<std::string>()).empty())
    return error(400, "value must be a non-empty string");
  const std::string value = value_it->get<std::string>();
  try {
    // An unknown id yields no source_ref and fails the next-action test too, so it reaches the
    // general answer. So does a gap question while no handler is installed. The gap handler gets
    // trimmed text, whereas the other two receive the value as sent.
    const auto ref = con.scalar_text("SELECT source_ref FROM learning_questions WHERE id = ?", {id});
    if (ref && ref->rfind("graph:gap:", 0) == 0 && gap_answer_slot()) {
      gap_answer_slot()(con, clock, id, privacy::strip(value));
    } else if (!answer_next_action(con, id, value)) {
      answer(con, clock, seed, id, value);
    }
  } catch (const IntakeError& e) {
    return error(400, e.what());
  } catch (const util::ValueError& e) {
    return error(400, e.what());
  }
  return {200, interview_state(con, seed, clock)};
}

}  // namespace kavio::interview::routes
