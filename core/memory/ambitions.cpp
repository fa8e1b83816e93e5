/*
 * Finds confirmed goals that lack a next action, turns such a gap into a question in the learning
 * ledger, and writes the owner's answer back to the goal. The link between question and goal is
 * the source reference: gap_key() writes the goal id into it, and answer() parses it out again.
 * For goal 42 it is "goal_next_action:42".
 */
#include "memory/ambitions.hpp"

#include <nlohmann/json.hpp>

#include "graph/knowledge.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"

namespace kavio::memory::ambitions {

using nlohmann::ordered_json;

std::vector<Goal> goals_needing_a_next_action(store::Db& con) {
  std::vector<Goal> out;
  for (const auto& r : graph::select(con, "goals",
                                     "SELECT id, title, next_action FROM goals WHERE status = 'active'"
                                     " AND user_confirmed = 1 ORDER BY id")
                           .fetchall()) {
    // Blankness is tested here and not in the SQL, so NULL, empty and whitespace-only values count
    // as gaps by the same strip() that set_next_action() uses.
    if (!privacy::strip(r.opt_text("next_action").value_or("")).empty()) continue;
    out.push_back({r.get_int("id"), r.opt_text("title").value_or("")});
  }
  return out;
}

std::string gap_key(std::int64_t goal_id) { return SOURCE_PREFIX + std::to_string(goal_id); }

// gap_key() gives a goal the same source reference each time, which is how a repeated gap is
// recognised as already asked.
std::int64_t question_for(store::Db& con, const util::Clock& clock, const Goal& goal) {
  return graph::learning::add_question(
      con, clock, gap_key(goal.id), "ambition",
      "What is the next thing you could actually do for \xe2\x80\x9c" + goal.title + "\xe2\x80\x9d?",
      "Kavio has this as something that matters to you, but nothing that could go in a block \xe2\x80\x94 so the day "
      "falls back to a template",
      {"unresolved_ledger", "ambition_gap"}, 0.5, {"goal:" + std::to_string(goal.id)});
}

std::optional<graph::learning::Question> next_open(store::Db& con) {
  // The 17 is the length of SOURCE_PREFIX, so the two must change together.
  const auto r = con.query_one(
      "SELECT id FROM learning_questions WHERE status = 'open' AND substr(source_ref, 1, 17) = 'goal_next_action:'"
      " ORDER BY created_at, id LIMIT 1");
  if (!r) return std::nullopt;
  const std::int64_t id = r->get_int("id");
  // Read it through the ledger's own shape.
  for (const auto& q : graph::learning::open_questions(con, 1000000))
    if (q.id == id) return q;
  return std::nullopt;
}

// On failure the rollback drops the whole open transaction, including uncommitted work the caller
// had already done on this connection.
bool set_next_action(store::Db& con, std::int64_t goal_id, const std::string& value) {
  const std::string v = privacy::strip(value);
  if (v.empty()) return false;
  if (!con.query_one("SELECT id FROM goals WHERE id = ?", {goal_id})) return false;
  try {
    graph::update(con, "goals", graph::RecordKey(goal_id), ordered_json{{"next_action", v}});
    con.commit();
  } catch (...) {
    if (con.in_transaction()) con.rollback();
    throw;
  }
  return true;
}

bool answer(store::Db& con, std::int64_t question_id, const std::string& value) {
  const auto q = con.query_one("SELECT source_ref, status FROM learning_questions WHERE id = ?", {question_id});
  if (!q || q->opt_text("status").value_or("") != "open") return false;
  const std::string ref = q->opt_text("source_ref").value_or("");
  const std::string prefix = SOURCE_PREFIX;
  if (ref.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string digits = ref.substr(prefix.size());
  // Eighteen digits at most keeps the number inside 64 bits, so std::stoll cannot throw. Signs and
  // spaces are refused as well.
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  // The goal is written first, so a blank answer or a vanished goal leaves the question open.
  if (!set_next_action(con, std::stoll(digits), value)) return false;
  return graph::learning::answer_question(con, question_id, privacy::strip(value));
}

}  // namespace kavio::memory::ambitions
