// One exact planning attempt on a tomorrow work case: a durable claim
// committed before the slow model call, a guard that re-checks the exact
// draft in a fresh write transaction before anything is written, and a
// release that never undoes a newer attempt's claim.
#include <chrono>
#include <cmath>
#include <iostream>


#include "agenda/store.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "agenda/tomorrow/tomorrow_work_internal.hpp"
#include "calendar/occurrences.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::agenda::tomorrow_work {

using util::Instant;

// Reads an integer from loosely typed JSON, so ids and counts in a retry context may arrive as 12,
// 12.0 or "12". Booleans, null, arrays, objects, fractions and text with stray characters give
// nullopt, which retry_planning treats as a stale context.
std::optional<std::int64_t> to_int(const Json& v) {
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A float counts when it is finite and whole: 3.0 gives 3, 3.5 gives nullopt. The 9e18 bound
    // keeps the cast inside the int64 range, where converting a larger double would be undefined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string t = v.get<std::string>();
    std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    // An empty string and a lone sign both stop here, because the digit loop below would have
    // nothing to check and would let them through to stoll.
    if (i == t.size() || t.size() > 19) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
    return std::stoll(t);
  }
  return std::nullopt;
}

namespace {

// Shape of a plan result that wrote nothing. release stores it on a blocked case, and the resume
// check in retry_planning later searches its reason_codes.
Json failed_result(const std::string& code) {
  return Json{{"status", "failed"}, {"written", 0}, {"reason_codes", Json::array({code})}};
}

// Until the planner pass is installed the planning model is out of reach.
Json default_plan(store::Db& con, const PlanRequest& req) {
  // The guard runs first, as it would before a real planner's first write, so a changed draft or a
  // cancellation surfaces as PlanConflict rather than as a model failure.
  if (req.before_write) req.before_write();
  Json r = failed_result("model_failed");
  r["agenda_id"] = req.agenda_id;
  r["local_date"] = con.scalar_text("SELECT local_date FROM agendas WHERE id = ?", {req.agenda_id}).value_or("");
  r["question"] = nullptr;
  r["goal_ref"] = nullptr;
  r["guessed"] = 0;
  r["evidence_refs"] = Json::array();
  return r;
}

// Gives up the claim identified by token after a failed attempt. The agenda's status decides where
// a case still in working goes: accepted makes it done, missing or any status but draft makes it
// pending, and draft makes it blocked with the reason stored and the attempt counted.
void release(store::Db& con, const util::Clock& clock, std::int64_t case_id, const std::string& token,
             const std::string& reason) {
  // The guard may have left a write transaction open with partial planner writes in it. They are
  // dropped here, before the release begins its own transaction.
  con.rollback();
  store::ImmediateTx tx(con);
  auto row = case_row(con, case_id);
  if (!row) return;
  Json p = decode_object(row->get_text("operation_payload"));
  // A different token means a newer attempt has claimed the case, and no token means the claim is
  // already gone. Either way the row is left as it stands.
  if (!p.is_object() || text_of(p, "retry_token") != token) return;
  p.erase("retry_token");
  p.erase("retry_started_at");
  const std::string now = util::iso_utc(clock.now());
  // Something else has already moved the case out of working, so its state is kept and just the
  // two claim markers are removed from the payload.
  if (row->get_text("state") != "working") {
    write_payload(con, case_id, p);
  } else {
    auto agenda = row->is_null("agenda_id")
                      ? std::nullopt
                      : con.query_one("SELECT status FROM agendas WHERE id = ?", {row->get_int("agenda_id")});
    if (agenda && agenda->get_text("status") == "accepted") {
      con.exec("UPDATE responsibilities SET state = 'done', operation_payload = ?, updated_at = ? WHERE id = ?",
               {util::canonical_json(p), now, case_id});
    } else if (!agenda || agenda->get_text("status") != "draft") {
      con.exec("UPDATE responsibilities SET state = 'pending', operation_payload = ?, updated_at = ? WHERE id = ?",
               {util::canonical_json(p), now, case_id});
    } else {
      // This is the one branch that raises attempt_count. A context fetched before the failure
      // therefore no longer matches and cannot be used to claim the case again.
      con.exec("UPDATE responsibilities SET state = 'blocked', result = ?, attempt_count = attempt_count + 1, "
               "operation_payload = ?, updated_at = ? WHERE id = ?",
               {util::canonical_json(failed_result(reason)), util::canonical_json(p), now, case_id});
    }
  }
  tx.commit();
}

// Builds a heading such as "Friday 1 March", prefixed with "Today, " or "Tomorrow, " when date is
// that day or the next. With today at 2024-02-29, the date 2024-03-01 gives "Tomorrow, Friday 1
// March".
std::string day_label(const std::string& date, const std::string& today) {
  const auto ymd = parse_local_date(date);
  static const char* const WEEKDAYS[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
  // c_encoding counts from Sunday as 0, so WEEKDAYS must start with Sunday. Months count from 1,
  // hence the minus one on the MONTHS index.
  const std::chrono::weekday wd{std::chrono::sys_days{ymd}};
  std::string label = std::string(WEEKDAYS[wd.c_encoding()]) + " " + std::to_string(unsigned(ymd.day())) + " " +
                      MONTHS[unsigned(ymd.month()) - 1];
  const auto t = parse_local_date(today);
  // The day is added on sys_days, which carries over month and year ends; adding to the day field
  // alone would not.
  const auto next = std::chrono::year_month_day{std::chrono::sys_days{t} + std::chrono::days{1}};
  if (ymd == t) return "Today, " + label;
  if (ymd == next) return "Tomorrow, " + label;
  return label;
}

}  // namespace

// Minutes since local midnight, with seconds dropped: 09:05:59 is 545 minutes, so 545 / 60 and 545
// % 60 print "09:05".
std::string local_hhmm(Instant t, const std::string& zone) {
  const auto wall = util::to_local(t, zone).wall;
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(wall - std::chrono::floor<std::chrono::days>(wall)).count();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(mins / 60), static_cast<int>(mins % 60));
  return buf;
}

// Calendar arithmetic on a date string; a negative count goes back. "2024-02-28" plus 2 gives
// "2024-03-01", as that year has a 29 February. The zero padding keeps results comparable as plain
// strings.
std::string plus_days(const std::string& date, int days) {
  const std::chrono::year_month_day d{std::chrono::sys_days{parse_local_date(date)} + std::chrono::days{days}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}

// Formats a length of free time: 45 gives "45m", 60 gives "1h 00m", 125 gives "2h 05m". Negative
// input is shown as "0m".
std::string open_span(long long minutes) {
  if (minutes < 0) minutes = 0;
  if (minutes < 60) return std::to_string(minutes) + "m";
  const long long m = minutes % 60;
  return std::to_string(minutes / 60) + "h " + (m < 10 ? "0" : "") + std::to_string(m) + "m";
}

// Describes the other days of the planning window as prompt text, one line per day after two
// heading lines. It reads the database without writing, and throws ValueError if the agenda row
// does not exist.
std::vector<std::string> window_lines(store::Db& con, const Json& cfg, const util::Clock& clock,
                                      std::int64_t agenda_id) {
  const std::string zone = configured_zone(cfg);
  const Instant now = clock.now();
  const std::string today = local_date_of(now, zone);
  const auto target = con.scalar_text("SELECT local_date FROM agendas WHERE id = ?", {agenda_id});
  if (!target) throw util::ValueError("tomorrow agenda does not exist");
  std::vector<std::string> lines;
  lines.push_back("THIS PLAN IS FOR: " + day_label(*target, today) + ".");
  lines.push_back(
      "THE REST OF THE COMING WEEK, for placement only (never an option or evidence): what is already placed on each "
      "other day. An option already placed on another day shows its ref in brackets. An option that is not urgent can "
      "wait for a later day with open time.");
  for (const auto& date : window_dates(cfg, clock)) {
    if (date == *target) continue;
    // A date can have several agendas. An accepted one wins over any draft, and within the same
    // status the highest id wins.
    auto plan = con.query_one("SELECT id, status FROM agendas WHERE local_date = ? AND status IN ('accepted', 'draft') "
                              "ORDER BY (status = 'accepted') DESC, id DESC LIMIT 1",
                              {date});
    std::string label = day_label(date, today);
    if (!plan) {
      lines.push_back("- " + label + ": no plan yet");
      continue;
    }
    if (plan->get_text("status") == "accepted") label += " (kept by the owner)";
    std::vector<Json> live;
    const std::string now_text = util::iso_utc(now);
    // Blocks that have already ended are left out, so today's line covers what is running or still
    // to come. The comparison is on text and relies on end_at being stored in the same UTC format
    // as now_text.
    for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND status IN ('planned', 'active', "
                                   "'done') AND end_at > ? ORDER BY start_at, id",
                                   {plan->get_int("id"), now_text}))
      live.push_back(store::row_json(r));
    long long open = 0;
    std::vector<Json> placed_in;
    for (const auto& b : live) {
      const std::string kind = b.value("kind", "");
      if ((kind == "free" || kind == "baseline") && b.value("status", "") == "planned") {
        const auto s = util::read_iso_instant(b.value("start_at", "")), e = util::read_iso_instant(b.value("end_at", ""));
        // A block already under way counts from now, not from its start: a free block from 09:00
        // to 12:00 seen at 10:30 adds 90 minutes. Blocks with an unreadable time add nothing.
        if (s && e && *e > std::max(*s, now))
          open += std::chrono::duration_cast<std::chrono::minutes>(*e - std::max(*s, now)).count();
      }
      if (kind == "anchor" || kind == "intention" || kind == "suggestion") placed_in.push_back(b);
    }
    const auto placed = calendar::occurrences::visible_blocks(con, placed_in);
    std::vector<std::string> items;
    for (const auto& b : placed) {
      // The cap limits the titles shown per day; the remainder is reported below as a count taken
      // from the visible blocks, not from the raw rows.
      if (items.size() == static_cast<std::size_t>(MAX_WINDOW_ITEMS)) break;
      const std::string kind = b.value("kind", "");
      const auto s = util::read_iso_instant(b.value("start_at", ""));
      std::string item = (s ? local_hhmm(*s, zone) : std::string("--:--")) + " " + b.value("title", "");
      item += kind == "anchor" ? " (fixed)" : kind == "intention" ? " (owner's)" : " (your suggestion)";
      const std::string ref = b.value("source_ref", "");
      // The ref lets the planner recognise an option already placed on another day. Fixed anchors
      // never show one.
      if (kind != "anchor" && !ref.empty()) item += " [" + ref + "]";
      items.push_back(item);
    }
    if (placed.size() > static_cast<std::size_t>(MAX_WINDOW_ITEMS))
      items.push_back("and " + std::to_string(placed.size() - MAX_WINDOW_ITEMS) + " more");
    std::string joined;
    for (const auto& i : items) joined += (joined.empty() ? "" : "; ") + i;
    lines.push_back("- " + label + ": " + (joined.empty() ? "nothing placed yet" : joined) + "; open " + open_span(open));
  }
  return lines;
}

// Runs one attempt in three stages: claim the case in a short transaction, call the planner with
// no transaction held by this function, then check again and record in a second transaction.
// RetryUnavailable means no claim was made; RetryConflict means the claim was made and then given
// up.
Json retry_planning(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& context,
                    const RetryOptions& o, const Saver& save) {
  if (!context.is_object()) throw RetryUnavailable(REFRESH_BEFORE_RETRY);
  const auto case_id = context.contains("case_id") ? to_int(context["case_id"]) : std::nullopt;
  const auto agenda_id = context.contains("agenda_id") ? to_int(context["agenda_id"]) : std::nullopt;
  const auto attempts = context.contains("attempt_count") ? to_int(context["attempt_count"]) : std::nullopt;
  const auto fp_it = context.find("fingerprint");
  if (!case_id || !agenda_id || !attempts || fp_it == context.end() || !fp_it->is_string())
    throw RetryUnavailable(REFRESH_BEFORE_RETRY);
  // Names this attempt. The guard and release both compare it with the stored retry_token to tell
  // whether the case still belongs to this call.
  const std::string token = util::random_hex(32);
  const std::string zone = configured_zone(cfg);
  // The day is fixed at the start. If local midnight passes during the model call, the guard sees
  // another date and refuses the result.
  const std::string noted_today = local_date_of(clock.now(), zone);
  std::string wanted = fp_it->get<std::string>();
  Json view;
  bool whole_day = o.whole_day;
  std::string target_date;
  {
    store::ImmediateTx tx(con);
    try {
      view = get_context(con, clock, *agenda_id, &cfg);
    } catch (const util::ValueError&) {
      // A context that cannot be built becomes null, fails the is_object test below and is
      // reported as no longer retryable.
      view = nullptr;
    }
    // The caller must have seen the case exactly as it is now. A different case, fingerprint or
    // attempt count means its context is out of date.
    if (!view.is_object() || view["case_id"] != *case_id || view["fingerprint"] != wanted ||
        view["attempt_count"] != *attempts)
      throw RetryUnavailable(NO_LONGER_RETRYABLE);
    const Json& p = view["operation_payload"];
    target_date = text_of(p, "target_date");
    const std::string state = text_of(view, "state");
    const bool stored_whole = p.value("whole_day", false) == true;
    // A first plan for a case that was never attempted and has no planned work. A later day
    // qualifies by itself; today qualifies for a whole-day plan. ISO dates compare correctly as
    // strings.
    const bool fresh_initial = o.initial && state == "pending" && p.value("plan_attempted", false) != true &&
                               view["attempt_count"] == 0 &&
                               (target_date > noted_today || (target_date == noted_today && (o.whole_day || stored_whole))) &&
                               !has_planned_work(con, *agenda_id);
    // Matches a blocked case whose stored result carries planning_stopped, the reason release
    // writes when an attempt is cancelled.
    const bool resumed = o.resume_stopped && state == "blocked" && [&] {
      const Json& r = view["result"];
      if (!r.is_object() || !r.contains("reason_codes") || !r["reason_codes"].is_array()) return false;
      for (const auto& c : r["reason_codes"])
        if (c == "planning_stopped") return true;
      return false;
    }();
    // A stored retry_token shows that an attempt still holds the case, so a review of an existing
    // plan must not take it over.
    const bool review = o.review_existing && (state == "blocked" || state == "pending" || state == "waiting_owner") &&
                        !p.contains("retry_token");
    if (!(view.value("can_retry", false) == true || fresh_initial || resumed || review) ||
        (o.is_cancelled && o.is_cancelled()))
      throw RetryUnavailable(NO_LONGER_RETRYABLE);
    // When reconciling changes the agenda, the fingerprint is taken again. The guard would
    // otherwise compare against the old value and reject this attempt's own change.
    if (reconcile_timezone(con, cfg, clock, *agenda_id)) wanted = fingerprint(con, *agenda_id);
    Json np = p;
    np["fingerprint"] = wanted;
    if (auto rev = repaired_sources_revision(con, view)) np["repair_revision_id"] = *rev;
    np["retry_token"] = token;
    np["retry_started_at"] = util::iso_utc(clock.now());
    con.exec("UPDATE responsibilities SET state = 'working', operation_payload = ?, updated_at = ? WHERE id = ?",
             {util::canonical_json(np), util::iso_utc(clock.now()), *case_id});
    // Committing here makes the claim visible to other connections and frees the write lock before
    // the slow planner call.
    tx.commit();
    whole_day = whole_day || stored_whole;
  }

  try {
    EvidenceOk evidence_ok = o.evidence_ok;
    // A whole-day plan without a caller-supplied evidence check falls back to the planner hook.
    // With no hook installed, every ref is refused.
    if (whole_day && !evidence_ok)
      evidence_ok = [&con, &cfg](const std::string& ref) {
        return hooks().planner_ref_allowed ? hooks().planner_ref_allowed(con, cfg, ref) : false;
      };
    PlanRequest req;
    req.agenda_id = *agenda_id;
    req.horizon = target_date > noted_today ? "future" : "remaining";
    req.interactive = true;
    req.ask = o.ask;
    req.evidence_ok = evidence_ok;
    req.whole_day = whole_day;
    req.is_cancelled = o.is_cancelled;
    if (!whole_day) {
      // The window lines are helpful context, not a requirement. A failure is logged and planning
      // goes on without them.
      try {
        req.window_lines = window_lines(con, cfg, clock, *agenda_id);
      } catch (const std::exception& e) {
        std::cerr << "quendo: planning window context failed: " << e.what() << std::endl;
      }
    }
    bool guarded = false;
    // The planner is expected to call this right before its first write. It throws PlanConflict
    // unless the claim, the draft, its date and its fingerprint are all unchanged.
    req.before_write = [&] {
      guarded = true;
      if (o.is_cancelled && o.is_cancelled()) throw PlanConflict(PLANNING_STOPPED);
      // The write transaction opens before the reads below, so no other writer can change the
      // draft between these checks and the writes that follow in it.
      if (!con.in_transaction()) con.begin_immediate();
      auto row = case_row(con, *case_id);
      bool ok = row && row->get_text("state") == "working" && row->opt_int("agenda_id") == *agenda_id;
      if (ok) ok = text_of(decode_object(row->get_text("operation_payload")), "retry_token") == token;
      if (ok) {
        auto a = con.query_one("SELECT local_date, timezone, status FROM agendas WHERE id = ?", {*agenda_id});
        // The target day must not have passed in the agenda's own timezone, which is read from the
        // row here and may differ from the configured zone tested below.
        ok = a && a->get_text("status") == "draft" && a->get_text("local_date") == target_date &&
             a->get_text("local_date") >= local_date_of(clock.now(), a->get_text("timezone"));
      }
      ok = ok && local_date_of(clock.now(), zone) == noted_today && fingerprint(con, *agenda_id) == wanted;
      if (!ok) throw PlanConflict(DRAFT_CHANGED);
    };
    Json result = hooks().plan_day ? hooks().plan_day(con, cfg, clock, req) : default_plan(con, req);
    // A planner that returned without calling the guard, for instance because it had nothing to
    // write, is still checked before its result is recorded.
    if (!guarded) req.before_write();
    if (!con.in_transaction()) con.begin_immediate();
    // A caller-supplied save replaces the default recording and its return value becomes the
    // reply's source. In the default case the comma expression records the plan and then yields
    // result itself.
    const Json recorded = save ? save(con, clock, *case_id, result) : (record_plan_result(con, clock, *case_id, result, std::nullopt, false), result);
    if (auto row = case_row(con, *case_id)) {
      // The payload is read again because recording may have changed it; writing back the copy
      // from the claim stage could lose that change.
      Json p = decode_object(row->get_text("operation_payload"));
      const auto digest = planning_basis_digest(con, clock, *agenda_id);
      p["planning_basis_digest"] = digest ? Json(*digest) : Json(nullptr);
      if (o.whole_day_basis) p["whole_day_basis_digest"] = *o.whole_day_basis;
      write_payload(con, *case_id, p);
    }
    // The recorded result and the basis digests land together in this commit; an exception before
    // it sends them all to the rollback in release.
    con.commit();
    Json reply = Json::object();
    const std::string status = text_of(recorded, "status");
    // A plan that failed without throwing still returns normally, with ok false and its reason
    // codes. Exceptions are kept for conflicts and unexpected errors.
    reply["ok"] = status == "planned" || status == "needs_context";
    reply["status"] = status;
    reply["reason_codes"] = recorded.contains("reason_codes") ? recorded["reason_codes"] : Json::array();
    reply["plan_context"] = public_context(get_context(con, clock, *agenda_id, &cfg));
    return reply;
  } catch (const PlanConflict& e) {
    // The guard throws the same type for a cancellation and for a changed draft, so cancellation
    // is asked again to choose the stored reason. planning_stopped is what later allows a resume.
    const bool cancelled = o.is_cancelled && o.is_cancelled();
    release(con, clock, *case_id, token, cancelled ? "planning_stopped" : "draft_changed_during_retry");
    throw RetryConflict(e.what());
  } catch (...) {
    // Any other error also frees the claim, so the case does not stay in working, and then the
    // original exception continues to the caller.
    release(con, clock, *case_id, token, "planning_failed");
    throw;
  }
}

}  // namespace kavio::agenda::tomorrow_work
