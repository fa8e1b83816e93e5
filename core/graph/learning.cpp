/*
 * Keeps questions as table rows that start open and are moved to answered or dismissed. Both
 * changes require status 'open' in their WHERE clause, so a second attempt changes no row and
 * returns false. Lists are stored as JSON text and turned back into vectors on reading.
 */
#include "graph/learning.hpp"

#include <nlohmann/json.hpp>

#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::graph::learning {

namespace {

// Text that does not parse, or is no array, gives an empty list, so one bad row cannot stop
// open_questions. Elements that are no strings are skipped: ["a", 3, "b"] gives a and b.
std::vector<std::string> learning_list(const std::string& text) {
  std::vector<std::string> out;
  try {
    const auto j = nlohmann::json::parse(text);
    if (j.is_array())
      for (const auto& v : j)
        if (v.is_string()) out.push_back(v.get<std::string>());
  } catch (const std::exception&) {
  }
  return out;
}

}  // namespace

std::int64_t add_question(store::Db& con, const util::Clock& clock, const std::string& source_ref,
                          const std::string& domain, const std::string& question, const std::string& why,
                          const std::vector<std::string>& reason_codes, double confidence,
                          const std::vector<std::string>& evidence, bool commit) {
  // Scrubbing must come before the insert, because the conflict is judged on the stored text.
  const std::string q = privacy::scrub(con, question, false), w = privacy::scrub(con, why, false);
  // The unique pair settles two writers at once: the loser changes nothing.
  const auto changed = con.exec(
      "INSERT INTO learning_questions(created_at, source_ref, domain, question, why, reason_codes, confidence, "
      "evidence, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'open') ON CONFLICT(source_ref, question) DO NOTHING",
      {util::iso_utc(clock.now()), source_ref, domain, q, w, util::readable_json(nlohmann::ordered_json(reason_codes)), confidence,
       util::readable_json(nlohmann::ordered_json(evidence))});
  // SQLite keeps the rowid of an earlier insert when this one is skipped, so it is read only after
  // a real change.
  const std::int64_t id = changed == 1 ? con.last_insert_rowid() : 0;
  if (commit) con.commit();
  return id;
}

std::vector<Question> open_questions(store::Db& con, int limit) {
  std::vector<Question> out;
  // The id settles equal timestamps. SQLite treats a negative LIMIT as no limit.
  for (const auto& r : con.query("SELECT * FROM learning_questions WHERE status = 'open' "
                                 "ORDER BY created_at DESC, id DESC LIMIT ?",
                                 {limit})) {
    Question q;
    q.id = r.get_int("id");
    q.created_at = r.get_text("created_at");
    q.source_ref = r.get_text("source_ref");
    q.domain = r.get_text("domain");
    q.question = r.get_text("question");
    q.why = r.get_text("why");
    q.reason_codes = learning_list(r.get_text("reason_codes"));
    q.evidence = learning_list(r.get_text("evidence"));
    q.confidence = r.get_double("confidence");
    q.status = r.get_text("status");
    q.answer = r.opt_text("answer");
    out.push_back(std::move(q));
  }
  return out;
}

bool answer_question(store::Db& con, std::int64_t question_id, const std::string& answer, bool commit) {
  const auto changed = con.exec("UPDATE learning_questions SET status = 'answered', answer = ? "
                                "WHERE id = ? AND status = 'open'",
                                {privacy::scrub(con, answer, false), question_id});
  if (commit) con.commit();
  return changed == 1;
}

bool dismiss_question(store::Db& con, std::int64_t question_id) {
  const auto changed =
      con.exec("UPDATE learning_questions SET status = 'dismissed' WHERE id = ? AND status = 'open'", {question_id});
  // Commits even when no row matched, together with any work the caller has pending on this
  // connection.
  con.commit();
  return changed == 1;
}

}  // namespace kavio::graph::learning
