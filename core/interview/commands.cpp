/*
 * Implements the interview, belief and intake commands: the functions work on the caller's
 * connection, print to the given stream and return 0, or 1 for a refused answer or an unknown
 * belief. The interview commands run prepare first, so listing, answering and counting start from
 * refreshed questions. Personal text is stored in alias form: believe_set converts it on the way
 * in, and the listings pass questions, beliefs and summaries through privacy::rehydrate on the way
 * out.
 */
#include "interview/commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <ostream>

#include "graph/knowledge.hpp"
#include "interview/intake.hpp"
#include "graph/learning.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::interview::commands {

using nlohmann::ordered_json;
using store::Db;

namespace {

// The order is fixed here for all four interview commands: refresh runs first, then auto_resolve
// works on what it left. The belief and intake commands do not need either step.
void prepare(Db& con, const util::Clock& clock, const Seed& seed) {
  refresh(con, clock, seed);
  auto_resolve(con, clock, seed);
}

// What each seed question asks for, in the owner's words; a question of
// another pack reads as its own text.
std::string owner_label(const std::string& id, const Seed& seed) {
  static const std::pair<const char*, const char*> LABELS[] = {
      {"basics.preferred_name", "what to call you"},
      {"basics.wake_time", "your wake-up time"},
      {"basics.sleep_target", "your bedtime"},
      {"family.has_kids", "whether you have kids"},
      {"family.kids_count", "how many kids you have"},
      {"family.kids_ages", "your kids' ages"},
      {"family.school_run", "the school run"},
      {"family.school_minutes", "the trip to school"},
      {"family.custody", "who the kids are with"},
      {"family.custody_rhythm", "the custody rhythm"},
      {"family.coparent", "the co-parent's name"},
      {"work.shape", "how you work"},
      {"work.hours", "your work hours"},
      {"work.commute", "whether you commute"},
      {"work.commute_minutes", "your commute time"},
      {"work.deep_time", "your clearest hours"},
      {"mornings.must_not_slip", "what must never be late in the morning"},
      {"mornings.hardest", "the hardest part of your mornings"},
      {"health.exercise", "the exercise you keep up"},
      {"health.meds", "a daily thing you forget"},
      {"social.recharge", "what seeing people does for you"},
      {"social.close", "the people who come first"},
      {"money.payday", "your payday"},
      {"goals.primary", "your main goal"},
      {"goals.dropping", "what you keep putting off"},
      {"ambition.first", "what matters most this year"},
      {"ambition.second", "what comes second"},
      {"ambition.protected", "what Kavio never trades away"},
      {"ambition.tradeoff.work_family", "work against family evenings"},
      {"ambition.tradeoff.rest_social", "rest against seeing people"},
      {"ambition.sixmonth", "your six-month sentence"},
      {"ambition.admin_push", "how hard to push on paperwork"},
      {"ambition.drift_push", "how hard to push back when you drift"},
  };
  // The table wins over the seed's own question text, and ids must match exactly. Renaming a seed
  // id without renaming it here silently falls back to the longer question.
  for (const auto& [key, label] : LABELS)
    if (id == key) return label;
  for (const auto& q : seed)
    if (q.id == id) return q.question;
  // An id found in neither place is shown raw, so the gate line still names every remaining item.
  return id;
}

// The short form follows an answer and points to the next command; the status form spells out what
// is still missing. Both collapse to the same sentence once the gate is done.
std::string gate_line(const OnboardingStatus& gate, bool status_form, const Seed& seed) {
  if (gate.done) return "onboarding gate: complete \u2713 \u2014 Kavio has the essentials.";
  // Progress is derived from what remains: a total of 12 with 5 remaining prints 7/12. The cast
  // keeps the subtraction signed.
  const std::string counts =
      std::to_string(gate.total - static_cast<int>(gate.remaining.size())) + "/" + std::to_string(gate.total);
  if (!status_form) return "onboarding gate: " + counts + " \u2014 more with `quendo interview next`.";
  std::string needs;
  for (std::size_t i = 0; i < gate.remaining.size(); ++i) needs += (i ? ", " : "") + owner_label(gate.remaining[i], seed);
  return "onboarding gate: " + counts + " done; still needs: " + needs;
}

// Left-aligned in `width` characters; longer text is not cut.
std::string padded(const std::string& s, std::size_t width) {
  std::size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "café" is
  // five bytes but four characters, so a width of 24 adds 20 spaces; counting bytes would shift
  // the columns.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

// Text passes through unchanged and numbers are formatted; a value of no other handled type, such
// as NULL, prints as None.
std::string value_text(const store::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return util::json_text(ordered_json(*d));
  return "None";
}

// Numeric text such as "0.8" is not parsed and yields nothing, leaving the fallback to the caller:
// tag uses 0.0, while believe_list prints the value as text.
std::optional<double> number(const store::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

// Only nonzero numbers count as true. Text is false, even "1", so flags have to be stored as
// numbers.
bool truthy(const store::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0;
  return false;
}

// Confirmation hides the confidence figure, whatever its value. A missing or non-numeric
// confidence is shown as zero.
std::string tag(const store::Row& r) {
  if (truthy(r["user_confirmed"])) return "[confirmed]";
  return "[conf=" + util::two_decimals(number(r["confidence"]).value_or(0.0)) + "]";
}

}  // namespace

int interview_next(Db& con, const util::Clock& clock, const Seed& seed, std::ostream& out) {
  prepare(con, clock, seed);
  auto row = next_question(con, seed);
  // Having nothing to ask is a normal outcome, so it returns 0.
  if (!row) {
    out << "nothing to ask right now \u2014 all caught up. (`quendo interview status`)\n";
    return 0;
  }
  // This row id is the question_id that interview_answer expects, which is why the printed hint
  // repeats it.
  const std::string id = std::to_string(row->get_int("id"));
  out << "#" << id << " [" << row->get_text("domain") << "] " << privacy::rehydrate(con, row->get_text("question"))
      << "\n";
  out << "  why: " << privacy::rehydrate(con, row->get_text("why")) << "\n";
  out << "  answer: quendo interview answer " << id << " \"\u2026\"\n";
  return 0;
}

int interview_answer(Db& con, const util::Clock& clock, const Seed& seed, std::int64_t question_id,
                     const std::string& value, std::ostream& out, std::ostream& err) {
  prepare(con, clock, seed);
  std::string coerced;
  try {
    // Only IntakeError becomes a message and exit code 1; other exceptions reach the caller. The
    // returned text is echoed in place of the raw input, so the owner sees how the answer was
    // understood.
    coerced = answer(con, clock, seed, question_id, value);
  } catch (const IntakeError& e) {
    err << "quendo: " << e.what() << "\n";
    return 1;
  }
  out << "got it: " << coerced << ". Kavio will remember that.\n";
  // The status is read after the answer has gone through, so the printed count reflects it.
  out << gate_line(onboarding_status(con, seed), false, seed) << "\n";
  return 0;
}

int interview_list(Db& con, const util::Clock& clock, const Seed& seed, int limit, std::ostream& out) {
  prepare(con, clock, seed);
  bool any = false;
  // The limit applies before the source filter below. With a limit of 10 and four questions from
  // elsewhere among them, six lines are printed.
  for (const auto& q : graph::learning::open_questions(con, limit)) {
    // Searching from position 0 with rfind tests for a prefix without scanning the rest of the
    // string.
    if (q.source_ref.rfind(SOURCE_PREFIX, 0) != 0) continue;
    const bool gate = std::find(q.reason_codes.begin(), q.reason_codes.end(), "onboarding") != q.reason_codes.end();
    out << "#" << q.id << " [" << q.domain << "]" << (gate ? " (onboarding)" : "") << " "
        << privacy::rehydrate(con, q.question) << "\n";
    any = true;
  }
  if (!any) out << "no open interview questions \u2014 all caught up.\n";
  return 0;
}

int interview_status(Db& con, const util::Clock& clock, const Seed& seed, std::ostream& out) {
  prepare(con, clock, seed);
  const auto count = [&](const char* status) {
    // The 7 is the length of 'intake:', and the two must change together. The prefix keeps
    // questions from other sources out of the counts.
    return con
        .scalar_int("SELECT COUNT(*) FROM learning_questions WHERE status = ? AND substr(source_ref, 1, 7) = 'intake:'",
                    {std::string(status)})
        .value_or(0);
  };
  // The seed size counts questions in the loaded seed, not table rows, so answered and open need
  // not add up to it.
  out << "interview: " << count("answered") << " answered, " << count("open") << " open, " << seed.size()
      << " in the seed\n";
  out << gate_line(onboarding_status(con, seed), true, seed) << "\n";
  return 0;
}

int believe_list(Db& con, std::ostream& out) {
  const auto beliefs = con.query("SELECT key, value, confidence, user_confirmed FROM person_profile "
                                 "WHERE key IS NOT NULL ORDER BY key");
  const auto estimates = con.query("SELECT state_key, value, confidence, user_confirmed FROM state_estimates "
                                   "WHERE state_key IS NOT NULL ORDER BY state_key");
  if (beliefs.empty() && estimates.empty()) {
    out << "no beliefs yet \u2014 `quendo init` or `quendo believe set KEY VALUE`\n";
    return 0;
  }
  for (const auto& r : beliefs)
    out << padded(r.get_text("key"), 24) << " " << padded(privacy::rehydrate(con, value_text(r["value"])), 24) << " "
        << tag(r) << "\n";
  for (const auto& r : estimates) {
    // Numeric estimates are rounded for display, whereas beliefs above print through value_text at
    // full precision.
    const auto v = number(r["value"]);
    out << padded(r.get_text("state_key"), 24) << " " << padded(v ? util::two_decimals(*v) : value_text(r["value"]), 24)
        << " " << tag(r) << " (estimate)\n";
  }
  return 0;
}

int believe_set(Db& con, const util::Clock& clock, const std::string& key, const std::string& value,
                std::ostream& out) {
  // The same vault step as the interview: a name or place stays out of
  // prompts, and the belief is kept in its alias form.
  vault_belief_value(con, key, value);
  const std::string stored = privacy::vault_owner_text(con, value);
  try {
    // A value the owner states outright is stored as confirmed with full confidence, so
    // believe_list tags it [confirmed] without a separate believe_confirm.
    graph::put(con, "person_profile",
               ordered_json{{"key", key},
                            {"value", stored},
                            {"confidence", 1.0},
                            {"user_confirmed", 1},
                            {"evidence", ordered_json::array({"user"})},
                            {"updated_at", util::iso_utc(clock.now())}});
    con.commit();
  } catch (...) {
    // Undoes the pending write before rethrowing, so a later commit on this shared connection
    // cannot carry half of it along.
    con.rollback();
    throw;
  }
  // Echoes the owner's own wording, not the alias form that was stored.
  out << "believed (user-confirmed): " << key << " = " << value << "\n";
  return 0;
}

int believe_confirm(Db& con, const std::string& key, std::ostream& out) {
  bool found = false;
  try {
    // Sends only the flag, so value and confidence are not part of the change. A false result
    // means no row has this key, which is reported after the transaction has been closed.
    found = graph::update(con, "person_profile", graph::RecordKey(key), ordered_json{{"user_confirmed", 1}});
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
  if (!found) {
    out << "no belief named '" << key << "'\n";
    return 1;
  }
  out << "confirmed.\n";
  return 0;
}

int intake_list(Db& con, int limit, bool open_only, std::ostream& out) {
  // The filter runs before the limit, so with open_only the newest unresolved decisions fill the
  // whole limit, however many resolved ones lie between them.
  const auto rows = con.query(open_only ? "SELECT * FROM intake_decisions WHERE resolved = 0 ORDER BY id DESC LIMIT ?"
                                        : "SELECT * FROM intake_decisions ORDER BY id DESC LIMIT ?",
                              {limit});
  if (rows.empty()) {
    out << "no intake decisions yet.\n";
    return 0;
  }
  for (const auto& r : rows) {
    // A missing action type leaves the slash in place, so a decision of "ignore" prints as
    // "ignore/". The recommendation reference is added only when the row has one.
    out << "#" << r.get_int("id") << " " << r.get_text("source_ref") << " " << r.get_text("decision") << "/"
        << r.opt_text("action_type").value_or("") << " [" << (truthy(r["resolved"]) ? "done" : "open") << "]";
    if (const auto rec = r.opt_int("recommendation_id")) out << " rec=" << *rec;
    out << ": " << privacy::rehydrate(con, r.opt_text("summary").value_or("")) << "\n";
  }
  return 0;
}

}  // namespace kavio::interview::commands
