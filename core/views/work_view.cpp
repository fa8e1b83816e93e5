/*
 * Turns stored cases (responsibilities joined to their outbox action) into the JSON a person
 * reads: a digest of the current work, and the records tied to one agenda item. The two routes at
 * the end are the HTTP-side entries; they call digest and linked_records, which read rows through
 * wv_cases and shape each one with case_item. That shaping draws on the word tables and the small
 * time and reason helpers, so stored codes come out as sentences. digest then sorts the shaped
 * items into lists by the flags case_item set on them, such as can_answer, can_observe and
 * artifact_disposition. The day route must reconcile before it reads, or the case states it shows
 * lag behind their actions.
 */
#include "views/work_view.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <set>
#include <sstream>
#include <vector>

#include "views/agency_view.hpp"
#include "actions/ledger.hpp"
#include "agenda/plan_removals.hpp"
#include "agenda/day/routes.hpp"
#include "preparation/documents.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::views::work_view {

using nlohmann::ordered_json;

// Keyed by a case's operation. case_item falls back to "following through" for an operation that
// is absent here, so a new one still reads as a phrase until it gets its own entry.
const std::map<std::string, std::string>& OPERATION_WORDS() {
  static const std::map<std::string, std::string> m = {{"ask", "a question for you"},
                                                       {"prepare", "preparing something"},
                                                       {"propose_action", "an action Kavio proposed"},
                                                       {"adapt_plan", "adjusting the plan"},
                                                       {"investigate", "looking into it"}};
  return m;
}

// Keyed by a case's state. The fallback in case_item is the raw state itself, so a state added to
// the store without an entry here reaches the window as its bare code.
const std::map<std::string, std::string>& STATE_WORDS() {
  static const std::map<std::string, std::string> m = {{"pending", "in hand, not started"},
                                                       {"working", "working on it"},
                                                       {"waiting_action", "waiting for the action to run"},
                                                       {"waiting_owner", "waiting for you"},
                                                       {"waiting_evidence", "waiting to see what happened"},
                                                       {"done", "done"},
                                                       {"blocked", "stuck"},
                                                       {"cancelled", "dropped"}};
  return m;
}

// Looked up by exact reason code in reason_words. A code with no entry still gets a generic
// sentence there as long as it has the underscore form wv_is_code accepts, so adding a line here
// only makes the wording more precise.
const std::map<std::string, std::string>& BLOCKED_WORDS() {
  static const std::map<std::string, std::string> m = {
      {"preparation_failed", "Kavio could not prepare this"},
      {"preparation_retry_exhausted", "Kavio tried to prepare this several times and could not"},
      {"preparation_review_unavailable", "The prepared work could not be checked"},
      {"preparation_rejected", "The prepared work did not pass its check"},
      {"unparsed_source_timing", "Kavio could not verify when the stated lead time starts"},
      {"no_useful_preparation", "Kavio found nothing useful to prepare"},
      {"message_requires_action_not_document", "This needs doing, not a written draft"},
      {"missing_or_unknown_action_link", "The step taken for this could not be found"},
      {"premise_changed", "What this was based on has changed"},
      {"approved_premise_changed", "What you approved was based on something that has changed"},
      {"retry_limit", "Kavio tried several times and could not finish this"},
      {"revisit_limit", "Kavio looked at this several times and nothing new came in"},
      {"transient_failure", "Something failed on the way"},
      {"step_limit", "Kavio ran out of steps on this"}};
  return m;
}

namespace {

// Matched exactly against the payload's protocol field. Stored plans carry this text, so changing
// it would make them read as ordinary cases, titled by their judgment and eligible for can_answer
// and can_observe.
constexpr const char* WV_PLAN_PROTOCOL = "tomorrow-plan-v1";

std::string wv_word(const std::map<std::string, std::string>& table, const std::string& key,
                    const std::string& fallback) {
  auto it = table.find(key);
  return it == table.end() ? fallback : it->second;
}

// An empty name means UTC, and a name the time zone database does not know also ends as UTC,
// because locate_zone throws for it. A bad setting therefore shifts the times shown but does not
// stop the view.
const date::time_zone* wv_zone(const std::string& tz) {
  try {
    return date::locate_zone(tz.empty() ? "UTC" : tz);
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

// Floors to whole seconds before formatting, since the date library would otherwise print
// fractions of a second wherever a format asks for seconds.
std::string wv_local(util::Instant at, const std::string& tz, const char* format) {
  const auto zoned = date::make_zoned(wv_zone(tz), std::chrono::floor<std::chrono::seconds>(at));
  return date::format(format, zoned.get_local_time());
}

// Halves to even, as the words promise.
long long wv_round_even(double v) {
  // nearbyint follows the thread's current rounding mode, so the mode is set for this one call and
  // then put back for other code on the thread. A value of 2.5 gives 2 and 3.5 gives 4.
  const int previous = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double r = std::nearbyint(v);
  std::fesetround(previous);
  return static_cast<long long>(r);
}

// True for lower-case words or digits joined by at least one underscore, such as "retry_limit". A
// single word like "timeout" does not match, so callers treat it as readable text.
bool wv_is_code(std::string_view s) {
  static const privacy::Regex code("^[a-z0-9]+(?:_[a-z0-9]+)+$");
  return code.search(s);
}

bool wv_planning(const ordered_json& record) {
  return util::text_of(record.value("operation_payload", ordered_json()), "protocol") == WV_PLAN_PROTOCOL;
}

// "Plan for Thursday 24 September" from a YYYY-MM-DD date, else none.
std::optional<std::string> wv_plan_title(const std::string& target_date) {
  std::istringstream in(target_date);
  date::year_month_day ymd{};
  // GCC 12 takes the seconds the date library leaves unread for used uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  in >> date::parse("%Y-%m-%d", ymd);
#pragma GCC diagnostic pop
  // The parse stops after the day and would accept trailing text, so the length check is what
  // turns away "2026-09-24T10:00" or "2026-9-24"; ok() turns away days such as 30 February. For
  // "2026-09-24" the title is "Plan for Thursday 24 September", with no leading zero on the day.
  if (in.fail() || !ymd.ok() || target_date.size() != 10) return std::nullopt;
  const date::sys_days day{ymd};
  return "Plan for " + date::format("%A", day) + " " + std::to_string(static_cast<unsigned>(ymd.day())) + " " +
         date::format("%B", day);
}

// Gives an empty list when the result is not an object or has no such array, and skips entries
// that are not text, so the caller can search it without further checks.
std::vector<std::string> wv_reason_codes(const ordered_json& result) {
  std::vector<std::string> out;
  if (!result.is_object() || !result.contains("reason_codes") || !result["reason_codes"].is_array()) return out;
  for (const auto& c : result["reason_codes"])
    if (c.is_string()) out.push_back(c.get<std::string>());
  return out;
}

// Compares parsed instants rather than text, and the boundary itself counts as inside. If either
// side does not parse the answer is false, so an item without a readable time is left out.
bool wv_since(const std::string& instant, const std::string& since) {
  auto at = util::parse_iso_utc(instant);
  auto from = util::parse_iso_utc(since);
  return at && from && *at >= *from;
}

// The left join keeps cases that have no action; their action_status and action_failure are then
// null. The aliases matter because r.* already brings columns of its own, and case_item reads the
// action only through these two names.
constexpr const char* WV_CASE_SELECT =
    "SELECT r.*, a.status AS action_status, a.failure AS action_failure FROM responsibilities r"
    " LEFT JOIN action_outbox a ON a.id = r.action_id";

// The extra text goes straight after the FROM clause, so it may begin with another JOIN as well as
// with WHERE; digest does both. Values belong in the bound parameters, not in that text.
std::vector<ordered_json> wv_cases(store::Db& con, const std::string& where_order, const std::vector<store::Param>& p) {
  std::vector<ordered_json> out;
  for (const auto& row : con.query(std::string(WV_CASE_SELECT) + " " + where_order, p))
    out.push_back(responsibility::as_dict(row));
  return out;
}

}  // namespace

// A time stored without a zone is read as UTC. Text that does not parse gives an empty string,
// which is how a case without a next_wakeup ends with a blank next_check.
std::string local_time_word(std::string_view instant, const std::string& tz) {
  auto at = util::parse_iso_instant(instant, /*naive_as_utc=*/true);
  if (!at) return "";
  return wv_local(*at, tz, "%a %H:%M");
}

// Under one hour, and also for an instant later than now, the result is "just now" because the
// difference is below 1. Rounding comes after the choice of unit: 23.7 hours reads "24h ago",
// while 60 hours is 2.5 days and reads "2d ago".
std::string age(std::string_view instant, util::Instant now) {
  auto at = util::parse_iso_instant(instant, /*naive_as_utc=*/true);
  if (!at) return "";
  const double hours = std::chrono::duration<double>(now - *at).count() / 3600.0;
  if (hours < 1.0) return "just now";
  if (hours < 24.0) return std::to_string(wv_round_even(hours)) + "h ago";
  return std::to_string(wv_round_even(hours / 24.0)) + "d ago";
}

// Rewrites ISO instants inside free text as local times: with a zone of Europe/Paris,
// "2026-09-24T07:30Z" becomes "Thu 24 Sep 09:30". The text is made valid UTF-8 before the pattern
// runs over it.
std::string plain_times(std::string_view text, const std::string& tz) {
  static const privacy::Regex instant(
      "(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2})(:\\d{2}(?:\\.\\d+)?)?(Z|[+-]\\d{2}:?\\d{2})?");
  const std::string valid = privacy::valid_utf8(text);
  return instant.replace(valid, [&](const privacy::Match& m) {
    const std::string stamp(m.str());
    if (!m.has(3)) return stamp;   // an instant without a zone stays as written
    std::string zone(m.str(3));
    // Five characters means an offset without its colon, so "+0200" becomes "+02:00" before
    // parsing; "Z" and "+02:00" have other lengths and pass unchanged. Missing seconds are filled
    // in as ":00" for the same parse.
    if (zone.size() == 5) zone.insert(3, ":");
    const std::string seconds = m.has(2) ? std::string(m.str(2)) : ":00";
    auto at = util::parse_iso_instant(std::string(m.str(1)) + seconds + zone, /*naive_as_utc=*/false);
    // A stamp that has the right shape but is no real time, such as one in month 13, stays as it
    // was written.
    return at ? wv_local(*at, tz, "%a %d %b %H:%M") : stamp;
  });
}

// Tries the table first, then hides any other code-shaped reason behind a general sentence, and
// only then shows the text itself through the display helper. The order matters: tested first, the
// code check would swallow every table entry that has an underscore.
std::string reason_words(store::Db& con, std::string_view reason) {
  if (reason.empty()) return "";
  auto it = BLOCKED_WORDS().find(std::string(reason));
  if (it != BLOCKED_WORDS().end()) return it->second;
  if (wv_is_code(reason)) return "Kavio could not finish this";
  return privacy::display_short(con, reason);
}

// Yields none for a status it does not know, including the empty status of a case with no action,
// and the callers turn that into a JSON null. The uncertain case has to be tested before the
// general failed one, which would otherwise claim that nothing happened.
std::optional<std::string> execution_words(std::string_view status, std::string_view failure) {
  if (status == "executed") return std::string("Kavio did this");
  // A failure code is never shown; an uncertain send is said as such.
  if (status == "failed" && failure == actions::ledger::UNCERTAIN)
    return std::string("It may not have gone out — the result could not be confirmed");
  if (status == "failed")
    return failure.empty() || wv_is_code(failure) ? std::string("It did not happen")
                                                  : "It did not happen — " + std::string(failure);
  if (status == "draft" || status == "approved" || status == "proposed" || status == "executing")
    return std::string("Not done yet");
  if (status == "rejected") return std::string("You said leave it");
  if (status == "expired") return std::string("The window closed before anything ran");
  return std::nullopt;
}

// Nothing is said until observed_at is set, even if the result already holds an outcome. An
// outcome outside the list keeps the neutral opening sentence, and any detail follows it after a
// dash.
std::optional<std::string> outcome_words(store::Db& con, const ordered_json& record) {
  if (util::text_of(record, "observed_at").empty()) return std::nullopt;
  const ordered_json& result = record.contains("result") ? record["result"] : ordered_json();
  const std::string outcome = util::text_of(result, "outcome");
  const std::string detail =
      result.is_object() && result.contains("detail") ? privacy::display_short_value(con, result["detail"]) : "";
  // For a question that is to be retried, the detail holds the owner's reply, so it is shown as an
  // answer and not as the result of a check.
  if (util::text_of(record, "operation") == "ask" && outcome == "retry" && !detail.empty()) return "Your answer: " + detail;
  std::string words = "An observation was recorded";
  if (outcome == "done" || outcome == "resolved" || outcome == "on_track") words = "Confirmed done";
  else if (outcome == "saved") words = "Saved";
  else if (outcome == "elapsed") words = "Its time has passed";
  else if (outcome == "blocked") words = "Blocked";
  else if (outcome == "unknown") words = "Checked, still unknown";
  else if (outcome == "retry") words = "Checked, to be checked again";
  if (!detail.empty()) words += " — " + detail;
  return words;
}

// Shapes one row from wv_cases into the item every list of the digest and linked_records uses.
// Besides the words, it sets the flags digest sorts by, so a change to can_answer, can_observe,
// prompt or artifact_disposition can move a case from one list to another.
ordered_json case_item(store::Db& con, const util::Clock& clock, const std::string& tz, const ordered_json& c) {
  const std::string op = util::text_of(c, "operation");
  const std::string state = util::text_of(c, "state");
  const ordered_json result = c.contains("result") ? c["result"] : ordered_json();
  const ordered_json payload = c.contains("operation_payload") ? c["operation_payload"] : ordered_json();
  const bool planning = wv_planning(c);
  const bool observed = !util::text_of(c, "observed_at").empty();
  const std::string action_status = util::text_of(c, "action_status");

  ordered_json item = ordered_json::object();
  // These keys are present in every item, as null when the row lacks them. The contains test is
  // required, because indexing a const JSON object with a missing key is undefined in this
  // library.
  for (const char* k : {"id", "source_node_id", "operation", "state", "action_id"})
    item[k] = c.contains(k) ? c[k] : ordered_json();
  if (planning) {
    auto title = wv_plan_title(util::text_of(payload, "target_date"));
    item["title"] = title ? *title : "Your plan";
  } else {
    item["title"] = privacy::rehydrate(con, util::text_of(c, "judgment"));
  }
  item["why"] = privacy::rehydrate(con, util::text_of(c, "rationale"));
  // The first non-empty text wins: the result's question, then the payload's question_text, then
  // its question. An empty prompt has meaning later on, since it rules out can_answer and keeps a
  // plan from counting as a question.
  std::string prompt = util::text_of(result, "question");
  if (prompt.empty()) prompt = util::text_of(payload, "question_text");
  if (prompt.empty()) prompt = util::text_of(payload, "question");
  prompt = privacy::rehydrate(con, prompt);
  item["prompt"] = prompt;

  std::string doing = wv_word(OPERATION_WORDS(), op, "following through");
  // The case is already answered but its operation is still "ask", so the usual "a question for
  // you" would ask the owner again.
  if (op == "ask" && observed && util::text_of(result, "outcome") == "retry") doing = "your answer, being taken up";
  std::string state_word = wv_word(STATE_WORDS(), state, state);
  std::string recorded_at = util::text_of(c, "updated_at");

  // Having a draft_id or a prepared field is enough here; whether the document was actually used
  // is settled in the next step, and only while the case waits for the owner.
  const bool prepared_work =
      op == "prepare" && result.is_object() && (result.contains("draft_id") || result.contains("prepared"));
  if (prepared_work && state == "waiting_owner") {
    std::optional<ordered_json> doc;
    if (auto saved = util::optional_int(result, "draft_id")) {
      // Freezes the time for the document lookup, so whatever it does with the clock sees one
      // instant throughout.
      const util::FixedClock at(clock.now());
      doc = preparation::current_used_document(con, at, c, *saved);
    }
    if (doc) {
      const bool next_pending = !util::text_of(*doc, "next_step").empty();
      state_word = next_pending ? "Document used — next step waiting" : "You marked this used";
      doing = "prepared work you used";
      // The moment of use replaces the case's updated_at, so when, since and the ordering of
      // finished work follow the owner's decision and not some later change to the row.
      if (!util::text_of(*doc, "decided_at").empty()) recorded_at = util::text_of(*doc, "decided_at");
      item["prepared_artifact_id"] = doc->contains("id") ? (*doc)["id"] : ordered_json();
      // digest tests only for the presence of this key to recognise used work, so it must stay
      // absent from other items. With next_step_pending false the item leaves the needs-you list.
      item["artifact_disposition"] = "used";
      item["next_step_pending"] = next_pending;
    } else {
      state_word = "Prepared work — open its thread to review";
    }
  }
  // Runs after the prepared-work step and overrides its wording if both apply. An open question
  // comes first, then the lack of work to place, then a finished plan; anything else is said to
  // need another look.
  if (planning && state == "waiting_owner") {
    const auto codes = wv_reason_codes(result);
    if (!prompt.empty()) state_word = "A question about this plan";
    else if (std::find(codes.begin(), codes.end(), "no_assignable_work") != codes.end())
      state_word = "No confirmed work to place yet";
    else if (util::text_of(result, "status") == "planned") state_word = "Plan available to review";
    else state_word = "Planning needs another look";
  }
  item["doing"] = doing;
  item["state_word"] = state_word;
  item["recorded_at"] = recorded_at;
  item["when"] = local_time_word(recorded_at, tz);
  item["since"] = age(recorded_at, clock.now());
  item["opened"] = age(util::text_of(c, "created_at"), clock.now());
  item["next_check"] = local_time_word(util::text_of(c, "next_wakeup"), tz);
  item["attempts"] = c.contains("attempt_count") && c["attempt_count"].is_number_integer() ? c["attempt_count"]
                                                                                            : ordered_json(0);
  const auto execution = execution_words(action_status, util::text_of(c, "action_failure"));
  item["execution"] = execution ? ordered_json(*execution) : ordered_json();
  item["ran"] = action_status == "executed";
  const auto outcome = outcome_words(con, c);
  item["outcome"] = outcome ? ordered_json(*outcome) : ordered_json();
  item["outcome_checked"] = observed;
  // Filled only for a blocked case with no observed outcome; once an outcome sentence exists, it
  // takes the place of the reason.
  item["blocked_reason"] = state == "blocked" && !outcome ? reason_words(con, util::text_of(result, "reason")) : "";
  item["planning"] = planning;
  // Planning context comes with the day agenda's public context; none is kept in this build.
  item["plan_context"] = nullptr;
  item["inbox_question_id"] =
      planning && payload.is_object() && payload.contains("inbox_question_id") ? payload["inbox_question_id"] : ordered_json();
  item["prepared_work"] = prepared_work;
  // Plans are excluded here even when they carry a question; digest picks those up through their
  // prompt instead.
  const bool can_answer = !planning && !prompt.empty() && op == "ask" && state == "waiting_owner";
  // A question, a reply or prepared work has nothing to observe until its action has run. So a
  // reply in waiting_evidence can be observed when its action is "executed" but not while that is
  // "draft", whereas other operations need no action at all.
  const bool observable_op = (op != "ask" && op != "reply" && op != "prepare") || action_status == "executed";
  item["can_answer"] = can_answer;
  item["can_observe"] =
      !planning && observable_op && (state == "waiting_owner" || state == "waiting_evidence");
  item["corrected"] = c.contains("correction") && c["correction"].is_array() && !c["correction"].empty();
  return item;
}

namespace {

// The receipt is completed with the row's own fields and its notes before removal_display sees it,
// so that the display step works on the full record.
ordered_json wv_removal(store::Db& con, const util::Clock& clock, const store::Row& row) {
  ordered_json j = agenda::plan_removals::receipt(row, clock, &con);
  j["kind"] = row.get_text("kind");
  j["source_ref"] = row.get_text("source_ref");
  j["atom_kind"] = row.get_text("atom_kind");
  j["created_at"] = row.get_text("created_at");
  j["notes"] = agenda::plan_removals::notes(con, row.get_int("id"));
  return agenda::routes::removal_display(con, j);
}

// Zero counts are left out, so 1, 2, 0, 0, 0 gives "1 needs you · 2 in hand", and all zeros give
// "Nothing in hand".
std::string wv_summary(std::int64_t needs, std::int64_t handling, std::int64_t waiting, std::int64_t done,
                       std::int64_t removed) {
  std::vector<std::string> parts;
  if (needs) parts.push_back(std::to_string(needs) + (needs == 1 ? " needs you" : " need you"));
  if (handling) parts.push_back(std::to_string(handling) + " in hand");
  if (waiting) parts.push_back(std::to_string(waiting) + " waiting on what happened");
  if (done) parts.push_back(std::to_string(done) + " done this week");
  if (removed) parts.push_back(std::to_string(removed) + " removed by you");
  if (parts.empty()) return "Nothing in hand";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
  return out;
}

ordered_json wv_decisions(store::Db& con, int limit, util::Instant now, const std::string& tz) {
  ordered_json out = ordered_json::array();
  for (const auto& d : agency_view::pending_decisions(con, limit, tz)) {
    // Caps the list here whatever the source returns; a limit of zero or less yields an empty
    // list.
    if (static_cast<int>(out.size()) >= limit) break;
    ordered_json e = ordered_json::object();
    e["action_id"] = d.value("action_id", ordered_json());
    e["kind"] = d.value("kind", ordered_json());
    // Names are restored first and times are rewritten afterwards, so an instant that arrives with
    // a restored text is made readable too.
    e["title"] = plain_times(privacy::rehydrate(con, util::text_of(d, "summary")), tz);
    e["why"] = d.value("waiting_because", ordered_json());
    e["since"] = age(util::text_of(d, "requested_at"), now);
    e["from_message"] = d.value("from_message", ordered_json());
    e["do_it_label"] = d.value("do_it_label", ordered_json());
    e["leave_it_label"] = d.value("leave_it_label", ordered_json());
    out.push_back(std::move(e));
  }
  return out;
}

ordered_json wv_recent_actions(store::Db& con, const util::Clock& clock, int days, int limit, const std::string& tz) {
  ordered_json out = ordered_json::array();
  for (const auto& a : agency_view::recent_outcomes(con, &clock, days, limit)) {
    if (static_cast<int>(out.size()) >= limit) break;
    ordered_json e = ordered_json::object();
    e["action_id"] = a.value("action_id", ordered_json());
    e["kind"] = a.value("kind", ordered_json());
    e["title"] = plain_times(privacy::rehydrate(con, util::text_of(a, "summary")), tz);
    const std::string happened = util::text_of(a, "what_happened");
    e["execution"] = happened;
    // Derived from the sentence itself, by prefix for one wording and by exact match for the
    // other. If agency_view changes either phrase, this flag turns false without any error.
    e["ran"] = happened.rfind("Kavio did this", 0) == 0 || happened == "You sent this.";
    e["why"] = a.value("why", ordered_json());
    const std::string at = util::text_of(a, "when");
    e["when"] = local_time_word(at, tz);
    e["recorded_at"] = at;
    e["since"] = age(at, clock.now());
    ordered_json outcome;
    if (e["action_id"].is_number_integer()) {
      // Takes only the most recently updated case for the action, with the higher id breaking a
      // tie, so an action shared by several cases shows one outcome. This is one query per listed
      // action.
      const auto linked = wv_cases(con, "WHERE r.action_id = ? ORDER BY r.updated_at DESC, r.id DESC LIMIT 1",
                                   {e["action_id"].get<std::int64_t>()});
      if (!linked.empty())
        if (auto w = outcome_words(con, linked.front())) outcome = *w;
    }
    e["outcome"] = outcome;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Fills the lists in a fixed order because later steps add to earlier ones: idle candidates go to
// handling, failed or blocked cases go to needs, and used drafts go to finished. The limit applies
// to each query, so needs and handling can grow longer than it.
ordered_json digest(store::Db& con, const util::Clock& clock, const std::string& tz, int days, int limit) {
  privacy::DisplayBatch display;   // one vault read for every name of the digest
  const auto now = clock.now();
  const std::string since = util::iso_utc(now - std::chrono::hours(24) * days);
  // SQLite takes a negative LIMIT as no limit at all, so a negative argument is raised to zero
  // before it reaches the queries.
  const std::int64_t lim = std::max(0, limit);

  // Needs-you candidates: waiting cases, and waiting cases whose prepared draft was used lately.
  std::vector<ordered_json> candidates =
      wv_cases(con, "WHERE r.state = 'waiting_owner' ORDER BY r.updated_at DESC, r.id DESC LIMIT ?", {lim});
  {
    // The two queries can return the same case, so ids are tracked and a repeat is dropped. The
    // second one brings in cases whose draft was used within the window but whose own updated_at
    // is too old for the first query's limit.
    std::set<std::int64_t> seen;
    for (const auto& c : candidates) seen.insert(c["id"].get<std::int64_t>());
    for (auto& c : wv_cases(con,
                            "JOIN (SELECT responsibility_id, MAX(decided_at) AS used_at FROM prepared_drafts"
                            " WHERE disposition = 'used' AND decided_at >= ? GROUP BY responsibility_id) u"
                            " ON u.responsibility_id = r.id WHERE r.state = 'waiting_owner'"
                            " ORDER BY u.used_at DESC, r.id DESC LIMIT ?",
                            {since, lim}))
      if (seen.insert(c["id"].get<std::int64_t>()).second) candidates.push_back(std::move(c));
  }
  ordered_json needs = ordered_json::array();
  std::vector<ordered_json> idle, used_finished;
  for (const auto& c : candidates) {
    ordered_json item = case_item(con, clock, tz, c);
    const bool used = item.contains("artifact_disposition");
    // Used work with no next step no longer needs the owner. It moves to finished if its recorded
    // time is inside the window, and otherwise appears in no case list; used work with a next step
    // goes on to the tests below.
    if (used && !item.value("next_step_pending", false)) {
      if (wv_since(util::text_of(item, "recorded_at"), since)) used_finished.push_back(std::move(item));
      continue;
    }
    const bool planning = item.value("planning", false);
    const bool can_answer = item.value("can_answer", false);
    const bool can_observe = item.value("can_observe", false);
    const bool planning_prompt = planning && !util::text_of(item, "prompt").empty();
    // Waiting for the owner is not enough to be listed as a need: there must be something to
    // answer or report. A prepared draft with no executed action has neither, so it goes to
    // handling with the wording that points to its thread.
    if (!can_answer && !can_observe && !planning_prompt) {
      idle.push_back(std::move(item));
      continue;
    }
    item["waiting_for"] = planning ? "an answer about this plan" : can_answer ? "your answer" : "your word on what happened";
    needs.push_back(std::move(item));
  }

  ordered_json handling = ordered_json::array();
  for (const auto& c : wv_cases(con,
                                "WHERE r.state IN ('pending', 'working', 'waiting_action')"
                                " ORDER BY r.updated_at DESC, r.id DESC LIMIT ?",
                                {lim}))
    handling.push_back(case_item(con, clock, tz, c));
  for (auto& i : idle) handling.push_back(std::move(i));

  ordered_json waiting = ordered_json::array();
  for (const auto& c : wv_cases(con, "WHERE r.state = 'waiting_evidence' ORDER BY r.updated_at DESC, r.id DESC LIMIT ?",
                                {lim}))
    waiting.push_back(case_item(con, clock, tz, c));

  std::vector<ordered_json> finished_items;
  for (const auto& c : wv_cases(con,
                                "WHERE r.state IN ('done', 'blocked') AND r.updated_at >= ?"
                                " ORDER BY r.updated_at DESC, r.id DESC LIMIT ?",
                                {since, lim})) {
    // The action's failure is tested before the blocked state, so a case with both is listed once,
    // under the request to check whether it went out.
    ordered_json item = case_item(con, clock, tz, c);
    // An action that failed or may not have gone out is not done: the owner
    // is asked to look instead.
    if (util::text_of(c, "action_status") == "failed") {
      item["waiting_for"] = "you to check whether it went out";
      needs.push_back(std::move(item));
      continue;
    }
    // A stuck case is not done either: it waits for the owner to look.
    if (util::text_of(c, "state") == "blocked") {
      item["waiting_for"] = "you to see what is stuck";
      needs.push_back(std::move(item));
      continue;
    }
    finished_items.push_back(std::move(item));
  }
  // Used drafts are appended after the query's rows, which breaks the newest-first order, so the
  // merged list is sorted again and only then cut to the limit; cutting first could drop a recent
  // draft. The times compare as text, which orders them correctly only while they share one ISO
  // form.
  for (auto& i : used_finished) finished_items.push_back(std::move(i));
  std::stable_sort(finished_items.begin(), finished_items.end(), [](const ordered_json& a, const ordered_json& b) {
    return util::text_of(a, "recorded_at") > util::text_of(b, "recorded_at");
  });
  if (static_cast<std::int64_t>(finished_items.size()) > lim) finished_items.resize(static_cast<std::size_t>(lim));
  ordered_json finished = ordered_json::array();
  for (auto& i : finished_items) finished.push_back(std::move(i));

  const ordered_json decisions = wv_decisions(con, limit, now, tz);
  const ordered_json recent = wv_recent_actions(con, clock, days, limit, tz);

  ordered_json removed = ordered_json::array();
  if (con.has_table("plan_removals")) {
    // Removals look back at least 14 days: the window is 14 when days is 7, and 30 when days is
    // 30. They are capped at 20 rows regardless of limit.
    const std::string removal_since = util::iso_utc(now - std::chrono::hours(24) * std::max(days, 14));
    for (const auto& r : con.query("SELECT * FROM plan_removals WHERE created_at >= ?"
                                   " ORDER BY created_at DESC, id DESC LIMIT 20",
                                   {removal_since}))
      removed.push_back(wv_removal(con, clock, r));
  }

  // Counts are taken before the lists are moved into the reply, since a moved-from list no longer
  // has its size. Decisions count as needs and recent actions as done, so 2 cases and 1 decision
  // read "3 need you".
  const auto n_needs = static_cast<std::int64_t>(needs.size() + decisions.size());
  const auto n_handling = static_cast<std::int64_t>(handling.size());
  const auto n_waiting = static_cast<std::int64_t>(waiting.size());
  const auto n_done = static_cast<std::int64_t>(finished.size() + recent.size());
  const auto n_removed = static_cast<std::int64_t>(removed.size());

  ordered_json out = ordered_json::object();
  out["as_of"] = util::iso_utc(now);
  out["needs_you"] = std::move(needs);
  out["decisions"] = decisions;
  out["handling"] = std::move(handling);
  out["waiting"] = std::move(waiting);
  out["finished"] = std::move(finished);
  out["recent_actions"] = recent;
  out["removed"] = std::move(removed);
  out["counts"] = ordered_json{{"needs_you", n_needs},
                               {"handling", n_handling},
                               {"waiting", n_waiting},
                               {"done", n_done},
                               {"removed", n_removed}};
  out["summary"] = wv_summary(n_needs, n_handling, n_waiting, n_done, n_removed);
  // The pile and the owner's goals come with the day agenda; none are kept in this build.
  out["pile"] = ordered_json::object();
  out["module_goals"] = ordered_json::array();
  return out;
}

// Widens one reference into every form it may be stored under, then finds cases by those forms and
// actions by the forms or by the matched cases. The removal is looked up by block_id alone, so it
// can be found even when source_ref is empty.
ordered_json linked_records(store::Db& con, const util::Clock& clock, const std::string& tz,
                            const std::string& source_ref, std::optional<std::int64_t> block_id) {
  privacy::DisplayBatch display;
  ordered_json cases = ordered_json::array();
  ordered_json acts = ordered_json::array();
  if (!source_ref.empty()) {
    // The reference set: the ref itself and its singular or plural twin.
    std::vector<std::string> refs = {source_ref};
    const auto colon = source_ref.find(':');
    if (colon != std::string::npos) {
      // The rest keeps its colon, so "event:12" also yields "events:12", and "events:12" yields
      // "event:12". A singular prefix outside the set gets no twin.
      const std::string prefix = source_ref.substr(0, colon), rest = source_ref.substr(colon);
      static const std::set<std::string> pluralised = {"goal", "event", "message", "promise", "obligation"};
      if (pluralised.count(prefix)) refs.push_back(prefix + "s" + rest);
      else if (!prefix.empty() && prefix.back() == 's') refs.push_back(prefix.substr(0, prefix.size() - 1) + rest);
    }
    std::vector<std::string> keys;
    for (const auto& r : refs) {
      const auto c = r.find(':');
      const std::string prefix = c == std::string::npos ? r : r.substr(0, c);
      // Graph nodes are looked up under singular prefixes only, so the plural form stays in refs
      // but is not used as a node key.
      if (!prefix.empty() && prefix.back() == 's') continue;
      keys.push_back(r);
      if (prefix == "promise") {
        // A promise is drawn as its obligation's node: the obligation whose evidence is exactly [that ref].
        for (const auto& o : con.query("SELECT id FROM obligations WHERE json_valid(evidence)"
                                       " AND json_array_length(evidence) = 1 AND json_extract(evidence, '$[0]') = ?"
                                       " ORDER BY id",
                                       {r}))
          keys.push_back("obligation:" + std::to_string(o.get_int("id")));
      }
    }
    ordered_json key_list = ordered_json::array();
    for (const auto& k : keys) key_list.push_back(k);
    ordered_json nodes = ordered_json::array();
    for (const auto& n : con.query("SELECT id FROM graph_nodes WHERE node_key IN (SELECT value FROM json_each(?))"
                                   " ORDER BY id",
                                   {util::compact_json(key_list)})) {
      // Each node is kept twice: as a number to match source_node_id, and as a "graph_node:"
      // reference to match evidence and source_refs written in that form.
      nodes.push_back(n.get_int("id"));
      refs.push_back("graph_node:" + std::to_string(n.get_int("id")));
    }
    ordered_json ref_list = ordered_json::array();
    for (const auto& r : refs) ref_list.push_back(r);
    // Each list is bound as one JSON text and unpacked by json_each, so the SQL stays the same for
    // any length. An empty list becomes "[]" and matches nothing.
    const std::string refs_json = util::compact_json(ref_list), nodes_json = util::compact_json(nodes);

    // Only the first evidence entry caused the case; later ones are what the judgement was shown.
    std::vector<std::int64_t> linked_actions;
    for (const auto& c : wv_cases(con,
                                  "WHERE (json_valid(r.evidence) AND json_type(r.evidence, '$[0]') = 'text'"
                                  " AND json_extract(r.evidence, '$[0]') IN (SELECT value FROM json_each(?1)))"
                                  " OR r.source_node_id IN (SELECT value FROM json_each(?2))"
                                  " ORDER BY r.updated_at DESC, r.id DESC LIMIT 6",
                                  {refs_json, nodes_json})) {
      // Remembers the actions of matched cases, so the next query also finds an action whose own
      // source_refs do not begin with this reference.
      if (c.contains("action_id") && c["action_id"].is_number_integer())
        linked_actions.push_back(c["action_id"].get<std::int64_t>());
      cases.push_back(case_item(con, clock, tz, c));
    }
    ordered_json action_ids = ordered_json::array();
    for (auto id : linked_actions) action_ids.push_back(id);
    for (const auto& a : con.query("SELECT id, action_type, status, failure, executed_at, updated_at FROM action_outbox"
                                   " WHERE (json_valid(source_refs) AND json_type(source_refs, '$[0]') = 'text'"
                                   "  AND json_extract(source_refs, '$[0]') IN (SELECT value FROM json_each(?1)))"
                                   " OR id IN (SELECT value FROM json_each(?2))"
                                   " ORDER BY created_at DESC, id DESC LIMIT 6",
                                   {refs_json, util::compact_json(action_ids)})) {
      ordered_json e = ordered_json::object();
      e["action_id"] = a.get_int("id");
      e["kind"] = a.get_text("action_type");
      e["status"] = a.get_text("status");
      const auto words = execution_words(a.get_text("status"), a.opt_text("failure").value_or(""));
      e["execution"] = words ? ordered_json(*words) : ordered_json();
      const std::string at = a.opt_text("executed_at").value_or("");
      // An action that has not run has no executed_at, so its last update stands in for the time.
      e["when"] = local_time_word(at.empty() ? a.get_text("updated_at") : at, tz);
      acts.push_back(std::move(e));
    }
  }
  ordered_json removal;
  if (block_id && con.has_table("plan_removals")) {
    if (auto r = con.query_one("SELECT * FROM plan_removals WHERE block_id = ? ORDER BY id DESC LIMIT 1", {*block_id}))
      removal = wv_removal(con, clock, *r);
  }
  ordered_json out = ordered_json::object();
  // Worked out before the moves below, which would leave these values unusable for the test.
  const bool recorded = !cases.empty() || !acts.empty() || !removal.is_null();
  out["responsibilities"] = std::move(cases);
  out["actions"] = std::move(acts);
  out["removal"] = std::move(removal);
  out["recorded"] = recorded;
  return out;
}

// Reads after a step that may change stored rows, so the order of the two calls matters. The
// window length and the list limit are digest's default arguments.
std::pair<int, ordered_json> day_work_route(store::Db& con, const util::Clock& clock, const ordered_json& cfg) {
  // Linked receipts settle first, so an executed action shows as waiting on its outcome.
  responsibility::reconcile(con, clock);
  return {200, digest(con, clock, util::configured_zone(cfg))};
}

// Input that cannot be used is ignored, not refused: the reply is still 200, with empty lists and
// a null removal when nothing matches. The reference is made valid UTF-8 and cut to 200 characters
// before any query.
std::pair<int, ordered_json> day_work_linked_route(store::Db& con, const util::Clock& clock, const ordered_json& cfg,
                                                   const std::optional<std::string>& source_ref,
                                                   const std::optional<std::string>& block_id) {
  const std::string ref = source_ref ? privacy::cut_chars(privacy::valid_utf8(*source_ref), 200) : "";
  std::optional<std::int64_t> block;
  // Only plain digits are accepted, so "-5" and "12a" count as no block. Eighteen digits at most
  // is 999999999999999999, which fits in 64 bits, so stoll cannot throw here.
  if (block_id && !block_id->empty() && block_id->size() <= 18 &&
      std::all_of(block_id->begin(), block_id->end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    block = std::stoll(*block_id);
  return {200, linked_records(con, clock, util::configured_zone(cfg), ref, block)};
}

}  // namespace kavio::views::work_view
