/*
 * Stores lessons about how the assistant should behave, each a cue with a desired behavior, and
 * backs the commands that add, list, explain and retire them. A lesson recorded without a reason
 * waits as "needs_context" and raises a question; add_why() makes it "active", and retire() ends
 * it. Free text is scrubbed before it is stored and rehydrated when it is listed for the owner.
 * The writing functions commit the connection themselves, so they should not be called in the
 * middle of a larger transaction.
 */
#include "memory/behavior.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>

#include "graph/knowledge.hpp"
#include "graph/learning.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::memory::behavior {

using nlohmann::ordered_json;

namespace {

constexpr const char* WHY_QUESTION = "Why should I change this behavior, and what future outcome are we protecting?";

std::string bh_text(const store::Row& r, std::string_view col) { return r.opt_text(col).value_or(""); }

// Columns that are NULL become empty strings, and a missing or NULL confidence leaves the default
// from Lesson in place.
Lesson bh_lesson(const store::Row& r) {
  Lesson l;
  l.id = r.get_int("id");
  l.created_at = bh_text(r, "created_at");
  l.updated_at = bh_text(r, "updated_at");
  l.source_ref = bh_text(r, "source_ref");
  l.behavior_key = bh_text(r, "behavior_key");
  l.cue = bh_text(r, "cue");
  l.current_behavior = bh_text(r, "current_behavior");
  l.desired_behavior = bh_text(r, "desired_behavior");
  l.why = bh_text(r, "why");
  l.status = bh_text(r, "status");
  if (r.has("confidence") && !r.is_null("confidence")) l.confidence = r.get_double("confidence");
  l.evidence = bh_text(r, "evidence");
  return l;
}

bool bh_blank(const std::string& s) { return privacy::strip(s).empty(); }

// Invalid UTF-8 is repaired before trimming and scrubbing, and blank text comes back empty without
// reaching the scrubber.
std::string bh_scrub(store::Db& con, const std::string& s) {
  const std::string t = privacy::strip(privacy::valid_utf8(s));
  return t.empty() ? t : privacy::scrub(con, t, false);
}

// The traced check that the lesson exists and is not retired.
bool bh_open(store::Db& con, std::int64_t id) {
  return graph::select(con, "behavior_changes",
                       "SELECT id FROM behavior_changes WHERE id = ? AND status IS NOT 'retired'", {id})
      .fetchone()
      .has_value();
}

}  // namespace

// Identifies a lesson by its cue and desired behavior, ignoring case and outer whitespace: "
// Meetings " with "Be brief" hashes "meetings\nbe brief". The newline keeps the two parts apart,
// so "ab" with "c" and "a" with "bc" give different keys. The first 16 hex digits are kept, which
// is 64 bits. Changing this normalisation would stop new records from matching stored ones.
std::string behavior_key(const std::string& cue, const std::string& desired_behavior) {
  const std::string basis = privacy::to_lower(privacy::strip(cue)) + "\n" +
                            privacy::to_lower(privacy::strip(desired_behavior));
  return util::sha1_hex(basis).substr(0, 16);
}

// Throws ValueError before touching the database if the cue or the desired behavior is blank.
// Otherwise it stores the lesson under its key, opens a why-question if one is needed, and returns
// the row id.
std::int64_t record_change(store::Db& con, const util::Clock& clock, const std::string& cue,
                           const std::string& desired_behavior, const std::string& current_behavior,
                           const std::string& why, const std::string& source_ref,
                           const std::vector<std::string>& evidence, double confidence) {
  if (bh_blank(cue) || bh_blank(desired_behavior)) throw util::ValueError(NEEDS_BOTH);
  // The key comes from the text as given, not the scrubbed text, so it does not depend on what the
  // scrubber puts in its place.
  const std::string key = behavior_key(cue, desired_behavior);
  const std::string status = bh_blank(why) ? "needs_context" : "active";
  const std::string now = util::iso_utc(clock.now());
  ordered_json ev = ordered_json::array();
  for (const auto& e : evidence) ev.push_back(e);
  const std::string scrubbed_cue = bh_scrub(con, cue);
  ordered_json values = ordered_json::object();
  values["created_at"] = now;
  values["updated_at"] = now;
  values["source_ref"] = source_ref;
  values["behavior_key"] = key;
  values["cue"] = scrubbed_cue;
  values["current_behavior"] = bh_scrub(con, current_behavior);
  values["desired_behavior"] = bh_scrub(con, desired_behavior);
  values["why"] = bh_scrub(con, why);
  values["procedure"] = PROCEDURE;
  values["status"] = status;
  values["confidence"] = confidence;
  values["evidence"] = util::readable_json(ev);
  // Matching on behavior_key makes a second record of the same cue and desired behavior refer to
  // the existing lesson.
  const ordered_json match = {{"behavior_key", key}};
  try {
    const auto id = std::get<std::int64_t>(graph::put(con, "behavior_changes", values, &match));
    // A lesson the owner corrected keeps its own state; ask only for one
    // that is really waiting for its why.
    const auto stored = con.query_one("SELECT status FROM behavior_changes WHERE id = ?", {id});
    if (stored && bh_text(*stored, "status") == "needs_context") {
      std::vector<std::string> q_evidence;
      if (!source_ref.empty()) q_evidence.push_back(source_ref);
      // The question's reference holds the row id, for example "behavior:7", and its text uses the
      // scrubbed cue so that the raw wording does not leak into the ledger.
      graph::learning::add_question(con, clock, "behavior:" + std::to_string(id), "behavior", WHY_QUESTION,
                                    "You asked me to change behavior around: " + scrubbed_cue,
                                    {"behavior_change_missing_why"}, 0.8, q_evidence, false);
    }
    con.commit();
    return id;
  } catch (...) {
    // Undoes everything uncommitted on the connection, then passes the original exception on.
    if (con.in_transaction()) con.rollback();
    throw;
  }
}

// Sets the reason and makes the lesson active. It returns false for an unknown or retired id, so a
// retired lesson is not revived this way.
bool add_why(store::Db& con, const util::Clock& clock, std::int64_t behavior_id, const std::string& why) {
  const bool open = bh_open(con, behavior_id);
  if (open)
    con.exec("UPDATE behavior_changes SET why = ?, status = 'active', updated_at = ?"
             " WHERE id = ? AND status IS NOT 'retired'",
             {bh_scrub(con, why), util::iso_utc(clock.now()), behavior_id});
  // Runs even when nothing was updated, so no transaction is left open after the check; pending
  // work of the caller is committed with it.
  if (con.in_transaction()) con.commit();
  return open;
}

// Keeps the row and changes just its status, which takes it out of active_changes(). Retiring the
// same id again returns false.
bool retire(store::Db& con, const util::Clock& clock, std::int64_t behavior_id) {
  const bool open = bh_open(con, behavior_id);
  if (open)
    con.exec("UPDATE behavior_changes SET status = 'retired', updated_at = ? WHERE id = ? AND status IS NOT 'retired'",
             {util::iso_utc(clock.now()), behavior_id});
  if (con.in_transaction()) con.commit();
  return open;
}

std::vector<Lesson> active_changes(store::Db& con, int limit) {
  std::vector<Lesson> out;
  // SQLite reads a negative LIMIT as no limit, so without this guard -1 would return every open
  // lesson.
  if (limit <= 0) return out;
  // Lessons still waiting for their reason are included. The id breaks ties between equal
  // timestamps, which keeps the order stable.
  for (const auto& r : graph::select(con, "behavior_changes",
                                     "SELECT * FROM behavior_changes WHERE status IN ('active', 'needs_context')"
                                     " ORDER BY updated_at DESC, id DESC LIMIT ?",
                                     {static_cast<std::int64_t>(limit)})
                           .fetchall())
    out.push_back(bh_lesson(r));
  return out;
}

// Uses the source reference, when there is one, as the lesson's sole evidence. A blank cue or
// desired behavior leaves as the ValueError from record_change(), not as an exit code.
int add_cmd(store::Db& con, const util::Clock& clock, const AddArgs& a, std::ostream& out) {
  std::vector<std::string> evidence;
  if (!a.source_ref.empty()) evidence.push_back(a.source_ref);
  const std::int64_t id = record_change(con, clock, a.cue, a.desired, a.current, a.why, a.source_ref, evidence);
  // record_change() returns just the id, so the status is looked up to tell whether the lesson
  // still lacks its reason.
  const auto row = con.query_one("SELECT status FROM behavior_changes WHERE id = ?", {id});
  out << "behavior change #" << id << " recorded";
  if (row && bh_text(*row, "status") == "needs_context") out << " (I opened a why-question)";
  out << std::endl;
  return 0;
}

int list_cmd(store::Db& con, int limit, std::ostream& out) {
  const auto lessons = active_changes(con, limit);
  if (lessons.empty()) {
    out << "no active behavior changes." << std::endl;
    return 0;
  }
  for (const auto& l : lessons) {
    // The stored text is scrubbed, so it is rehydrated here to show the owner the original words.
    out << "#" << l.id << " [" << l.status << "] when " << privacy::rehydrate(con, l.cue) << "\n";
    out << "  do: " << privacy::rehydrate(con, l.desired_behavior) << "\n";
    if (!l.why.empty()) out << "  why: " << privacy::rehydrate(con, l.why) << "\n";
  }
  out.flush();
  return 0;
}

// Exit code 1 covers both an id that does not exist and a lesson that is already retired; the
// message does not tell them apart.
int why_cmd(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& why, std::ostream& out) {
  if (!add_why(con, clock, id, why)) {
    out << "no active behavior change #" << id << std::endl;
    return 1;
  }
  out << "behavior change #" << id << " updated" << std::endl;
  return 0;
}

int retire_cmd(store::Db& con, const util::Clock& clock, std::int64_t id, std::ostream& out) {
  if (!retire(con, clock, id)) {
    out << "no active behavior change #" << id << std::endl;
    return 1;
  }
  out << "behavior change #" << id << " retired" << std::endl;
  return 0;
}

}  // namespace kavio::memory::behavior
