/*
 * Decides from a stored care row whether its thread is due for review, and from live rows whether
 * the assistant's current work holds a thread. The first decision works on its arguments alone,
 * comparing markers for equality and times as text. The second queries the database on each call
 * and goes on to the owner's preferences only once an open case is held.
 */
#include "threads/care_schedule.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>

#include "store/db.hpp"
#include "threads/care_seams.hpp"
#include "threads/thread_cases.hpp"
#include "threads/threads.hpp"

namespace kavio::threads::thread_care {

namespace {

// None covers a missing column and a value that is not text, so callers treat both as absent.
std::optional<std::string> text_of(const store::Row& r, const char* column) {
  const store::Value* v = r.find(column);
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  if (!s) return std::nullopt;
  return *s;
}

// An absent time has not come.
bool has_come(const std::optional<std::string>& at, const std::string& now) { return at && *at <= now; }

}  // namespace

bool _needs_review(const std::optional<store::Row>& row, const std::string& marker, const std::string& now,
                   const std::optional<std::string>& routing_marker) {
  if (!row) return true;
  const auto retry_marker = text_of(*row, "retry_marker");
  const auto retry_at = text_of(*row, "retry_at");
  const bool same_input_failed = retry_marker && *retry_marker == marker;
  if (same_input_failed && !retry_at) return false;   // same-input attempts used up
  // Changed input is reviewed at once, unless this same new input already failed and its retry
  // lies ahead: with retry_at 12:00 the answer is false at 11:00 and true at 12:00.
  if (text_of(*row, "source_marker") != marker) return !(same_input_failed && retry_at && *retry_at > now);
  // For unchanged input a pending retry alone decides; the routing marker and review_at are not
  // consulted.
  if (retry_at) return *retry_at <= now;
  if (routing_marker) {
    const auto assessment = _json(text_of(*row, "assessment"), nlohmann::ordered_json::object());
    const auto stored = assessment.find("_routing_marker");
    if (stored == assessment.end() || !stored->is_string() || stored->get<std::string>() != *routing_marker) return true;
  }
  return has_come(text_of(*row, "review_at"), now);
}

bool _assistant_admitted(store::Db& con, const util::Clock& clock, std::int64_t node) {
  static const char* const OPEN[] = {"pending", "working", "waiting_owner", "waiting_action", "waiting_evidence"};
  const auto& hold = assistant_hold();
  const auto change = con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {node});
  bool held = false;
  for (const auto& c : thread_cases(con, node)) {
    const auto state = text_of(c, "state").value_or("");
    if (std::find(std::begin(OPEN), std::end(OPEN), state) == std::end(OPEN)) continue;
    if (hold(con, clock, node, c, change)) {
      held = true;
      break;
    }
  }
  if (!held) return false;
  if (auto pref = con.query_one("SELECT closed_at, trashed_at, paused_until FROM thread_preferences WHERE source_node_id = ?",
                                {node})) {
    if (text_of(*pref, "closed_at") || text_of(*pref, "trashed_at")) return false;
    // A pause that has run out no longer counts, so the remaining checks still run.
    if (auto until = text_of(*pref, "paused_until"); until && *until > util::iso_utc(clock.now())) return false;
  }
  if (const auto& over = matter_over(); over && over(con, clock, node)) return false;
  return !engagement_seam().owner_refuses_work(con, clock, node);
}

}  // namespace kavio::threads::thread_care
