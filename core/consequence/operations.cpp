#include "consequence/operations.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "actions/agency.hpp"
#include "actions/ledger.hpp"
#include "actions/registry.hpp"
#include "agenda/planner/day_planner.hpp"
#include "agenda/store.hpp"
#include "inbox/inbox.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "util/seams.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::consequence {

using nlohmann::ordered_json;
using store::Db;

namespace {

constexpr std::size_t OP_ERROR_CHARS = 500;

std::mutex op_producer_mutex;
Produce op_producer;
ReplyPreparer op_reply_preparer;
DayPlanner op_day_planner;

std::string op_cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string op_in(const util::Clock& clock, int minutes) {
  return util::iso_utc(clock.now() + std::chrono::minutes(minutes));
}

ordered_json op_parse(const std::optional<std::string>& text, ordered_json fallback) {
  if (!text) return fallback;
  ordered_json v = ordered_json::parse(*text, nullptr, false);
  return v.is_discarded() || v.type() != fallback.type() ? fallback : v;
}

void op_move(Db& con, const util::Clock& clock, std::int64_t id, const std::string& state, ordered_json result,
             std::optional<std::string> wake, std::optional<std::int64_t> gap_id,
             std::optional<std::int64_t> action_id = std::nullopt) {
  responsibility::Transition t;
  t.result = std::move(result);
  t.next_wakeup = std::move(wake);
  t.gap_id = gap_id;
  t.action_id = action_id;
  responsibility::transition(con, clock, id, state, t);
}

std::string op_blocked(Db& con, const util::Clock& clock, const PerformInput& in, const std::string& reason) {
  if (con.in_transaction()) con.rollback();
  op_move(con, clock, in.case_id, "blocked", ordered_json{{"reason", op_cut(reason, OP_ERROR_CHARS)}}, std::nullopt,
          in.gap_id);
  return "blocked";
}

// Letters and digits of a text, lower-cased ASCII; everything else separates.
std::string op_words(const std::string& text) {
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      word += static_cast<char>(c);   // non-ASCII letters stay part of the word
      continue;
    }
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) word += static_cast<char>(c);
    else if (c >= 'A' && c <= 'Z') word += static_cast<char>(c - 'A' + 'a');
    else flush();
  }
  flush();
  return out;
}

std::string op_action_state(const std::string& status) {
  if (status == "executed") return "waiting_evidence";
  if (status == "draft" || status == "proposed" || status == "approved" || status == "executing")
    return "waiting_action";
  return "blocked";
}

const std::vector<std::string>& op_refusal_codes() {
  static const std::vector<std::string> v = {"calendar_create_already_in_calendar", "calendar_create_duplicate",
                                             "calendar_create_past"};
  return v;
}

}  // namespace

void set_document_producer(Produce produce) {
  std::lock_guard<std::mutex> lock(op_producer_mutex);
  op_producer = std::move(produce);
}
KAVIO_SEAM("consequence.document_producer", op_producer);

void set_day_planner(DayPlanner planner) {
  std::lock_guard<std::mutex> lock(op_producer_mutex);
  op_day_planner = std::move(planner);
}
KAVIO_SEAM("consequence.day_planner", [] {
  std::lock_guard<std::mutex> lock(op_producer_mutex);
  return static_cast<bool>(op_day_planner);
}());

DayPlanner agenda_day_planner() {
  return [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
            const DayPlanRequest& request) {
    agenda::day_planner::PlanOptions o;
    o.commit = false;   // the case's move commits with the blocks
    o.required_refs = request.required_refs;
    o.priority_obligation_ref = request.priority_obligation_ref;
    o.preparation_context = request.preparation_reads;
    if (!request.requested_operation.empty()) o.requested_operation = request.requested_operation;
    const auto r = agenda::day_planner::plan_day(con, cfg, clock, request.agenda_id, request.horizon, o);
    DayPlanResult out;
    out.status = r.effective_status();
    out.written = r.written_ids;
    out.record = r.as_dict();
    return out;
  };
}

void set_reply_preparer(ReplyPreparer preparer) {
  std::lock_guard<std::mutex> lock(op_producer_mutex);
  op_reply_preparer = std::move(preparer);
}
KAVIO_SEAM("consequence.reply_preparer.available", op_reply_preparer.available);
KAVIO_SEAM("consequence.reply_preparer.current", op_reply_preparer.current);
KAVIO_SEAM("consequence.reply_preparer.prepare", op_reply_preparer.prepare);

ReplyPreparer reply_preparer() {
  std::lock_guard<std::mutex> lock(op_producer_mutex);
  return op_reply_preparer;
}

ordered_json reply_pseudo_case(std::int64_t node_id, std::int64_t revision, const std::vector<std::string>& source_refs) {
  return ordered_json{{"id", 0},
                      {"source_node_id", node_id},
                      {"source_revision", revision},
                      {"operation", "reply"},
                      {"evidence", source_refs},
                      {"operation_payload", ordered_json{{"reply_anchor_refs", source_refs}}}};
}

bool document_producer_available() {
  std::lock_guard<std::mutex> lock(op_producer_mutex);
  return static_cast<bool>(op_producer);
}

std::string errand_key(const std::string& summary) {
  std::string head = summary;
  std::size_t cut = head.find(':');
  for (const char* dash : {" \xE2\x80\x94 ", " \xE2\x80\x93 ", " - "}) {
    const auto at = head.find(dash);
    if (at != std::string::npos && at < cut) cut = at;
  }
  if (cut != std::string::npos) head = head.substr(0, cut);
  // Runs of letters and digits; underscores separate.
  return op_words(head);
}

std::optional<std::pair<util::Instant, util::Instant>> _span(const ordered_json& params) {
  if (!params.is_object()) return std::nullopt;
  const std::string start = util::text_of(params, "start");
  const std::string end = util::text_of(params, "end");
  if (start.empty() || end.empty()) return std::nullopt;
  const auto s = util::parse_iso_instant(start, false);
  const auto e = util::parse_iso_instant(end, false);
  if (!s || !e || *e < *s) return std::nullopt;
  return std::make_pair(*s, *e);
}

std::string already_on_calendar(Db& con, const ordered_json& params, const std::vector<std::string>& source_refs) {
  const std::string key = errand_key(util::text_of(params, "summary"));
  const auto span = _span(params);
  if (key.empty() || !span) return "";
  const auto lo = span->first - std::chrono::hours(24);
  const auto hi = span->second + std::chrono::hours(24);
  const std::string lo_text = util::iso_utc(lo), hi_text = util::iso_utc(hi);
  // Stored starts are compared as text (offset forms included), so the index
  // range is wide; the overlap itself is checked on the parsed spans below.
  const std::string start_from = util::iso_utc(lo - std::chrono::hours(24 * 7));
  const std::string start_to = util::iso_utc(hi + std::chrono::hours(24));
  if (con.has_table("action_outbox")) {
    for (const auto& ref : source_refs) {
      if (ref.rfind("graph_node:", 0) != 0) continue;
      for (const auto& r : con.query(
               "SELECT o.id, o.params FROM action_outbox o INDEXED BY idx_action_outbox_calendar_start"
               " WHERE o.action_type = 'calendar.create'"
               " AND (CASE WHEN json_valid(o.params) THEN json_extract(o.params, '$.start') END) BETWEEN ? AND ?"
               " AND o.status IN ('draft','proposed','approved','executing','executed')"
               " AND EXISTS (SELECT 1 FROM json_each(CASE WHEN json_valid(o.source_refs) THEN o.source_refs ELSE '[]'"
               " END) e WHERE e.value = ?) ORDER BY o.id",
               {start_from, start_to, ref})) {
        const ordered_json p = op_parse(r.opt_text("params"), ordered_json::object());
        const auto other = _span(p);
        if (!other || errand_key(util::text_of(p, "summary")) != key) continue;
        if (util::iso_utc(other->first) < hi_text && util::iso_utc(other->second) > lo_text)
          return "action_outbox:" + std::to_string(r.get_int("id"));
      }
    }
  }
  if (con.has_table("events")) {
    for (const auto& r : con.query(
             "SELECT id, ts, ts_end, payload FROM events WHERE source = 'calendar' AND ts < ?"
             " AND COALESCE(ts_end, ts) > ? ORDER BY ts, id",
             {hi_text, lo_text})) {
      const ordered_json payload = op_parse(r.opt_text("payload"), ordered_json::object());
      if (errand_key(util::text_of(payload, "summary")) == key) return "event:" + std::to_string(r.get_int("id"));
    }
  }
  return "";
}

std::string _create_refusal(Db& con, const util::Clock& clock, std::int64_t case_id, std::optional<std::int64_t> gap_id,
                            const ordered_json& action) {
  if (!action.is_object() || util::text_of(action, "status") != "rejected") return "";
  const ordered_json codes = op_parse(util::optional_text(action, "reason_codes"), ordered_json::array());
  std::string code;
  for (const auto& c : codes)
    if (c.is_string() && std::find(op_refusal_codes().begin(), op_refusal_codes().end(), c.get<std::string>()) !=
                             op_refusal_codes().end())
      code = c.get<std::string>();
  if (code.empty()) return "";
  const bool past = code == "calendar_create_past";
  const std::int64_t action_id = action.value("id", std::int64_t{0});
  ordered_json result = {{"receipt", past ? "not_added" : "already_on_calendar"},
                         {"reason", code},
                         {"reason_codes", {"calendar_create_refused", code}},
                         {"receipt_text", past ? "Not added: the time had already passed" : "Already in your calendar"},
                         {"refusal", "action_outbox:" + std::to_string(action_id)}};
  const ordered_json params = op_parse(util::optional_text(action, "params"), ordered_json::object());
  if (params.contains("held_by")) result["held_by"] = params["held_by"];
  const std::string state = past ? "cancelled" : "done";
  op_move(con, clock, case_id, state, result, std::nullopt, gap_id, action_id);
  return state;
}

namespace {

// Existing work: a planned or active suggestion block that still ends ahead
// (and by the deadline) and shares the case's evidence holds the case.
bool pw_move_onto_existing_block(Db& con, const util::Clock& clock, std::int64_t case_id, const std::string& prepared,
                                 const Situation& situation, const std::set<std::string>& required) {
  if (!con.has_table("agenda_blocks")) return false;
  const std::string now = util::iso_utc(clock.now());
  std::optional<std::string> deadline;
  if (situation.deadline)
    if (const auto d = util::parse_iso_instant(*situation.deadline, false)) deadline = util::iso_utc(*d);
  for (const auto& b : con.query(
           "SELECT b.id, b.agenda_id, b.end_at, b.evidence_json FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id"
           " WHERE a.status IN ('draft','accepted') AND b.status IN ('planned','active') AND b.end_at > ?"
           " ORDER BY b.end_at, b.id",
           {now})) {
    if (deadline && b.get_text("end_at") > *deadline) continue;
    bool shares = false;
    for (const auto& e : op_parse(b.opt_text("evidence_json"), ordered_json::array()))
      if (e.is_string() && required.count(e.get<std::string>())) shares = true;
    if (!shares) continue;
    con.exec("UPDATE responsibilities SET agenda_id = ? WHERE id = ?", {b.get_int("agenda_id"), case_id});
    op_move(con, clock, case_id, "pending",
            {{"prepared", op_cut(prepared, 2000)},
             {"receipt", "existing_internal_plan"},
             {"block_ids", {b.get_int("id")}},
             {"outcome", "unobserved"}},
            b.get_text("end_at"), std::nullopt);
    return true;
  }
  return false;
}

// A free block leaves at least 15 minutes between now and its end or the due time.
bool pw_has_free_slot(Db& con, std::int64_t agenda_id, const std::optional<util::Instant>& due, util::Instant now) {
  for (const auto& b : con.query("SELECT start_at, end_at FROM agenda_blocks WHERE agenda_id = ? AND kind = 'free'"
                                 " AND status IN ('planned','active') ORDER BY start_at",
                                 {agenda_id})) {
    const auto start = util::parse_iso_instant(b.get_text("start_at"), false);
    auto end = util::parse_iso_instant(b.get_text("end_at"), false);
    if (!start || !end) continue;
    if (due && *due < *end) end = due;
    if (*end - std::max(*start, now) >= std::chrono::minutes(15)) return true;
  }
  return false;
}

// The case wakes when the first written block citing its evidence ends.
std::string pw_wake_after_written(Db& con, const util::Clock& clock, std::int64_t agenda_id,
                                  const std::vector<std::int64_t>& written, const std::set<std::string>& required) {
  const std::string fallback = op_in(clock, 15);
  for (const auto& b : con.query("SELECT id, end_at, evidence_json FROM agenda_blocks WHERE agenda_id = ?"
                                 " ORDER BY start_at, id",
                                 {agenda_id})) {
    if (std::find(written.begin(), written.end(), b.get_int("id")) == written.end()) continue;
    bool cites = false;
    for (const auto& e : op_parse(b.opt_text("evidence_json"), ordered_json::array()))
      if (e.is_string() && required.count(e.get<std::string>())) cites = true;
    if (!cites) continue;
    return b.get_text("end_at");
  }
  return fallback;
}

}  // namespace

std::string _prepare_work(Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t case_id,
                          const std::string& prepared, const Situation& situation) {
  std::set<std::string> required(situation.evidence.begin(), situation.evidence.end());
  for (const auto& r : situation.evidence) {
    if (r.rfind("events:", 0) == 0) required.insert("event:" + r.substr(7));
    if (r.rfind("promises:", 0) == 0) required.insert("promise:" + r.substr(9));
  }
  if (pw_move_onto_existing_block(con, clock, case_id, prepared, situation, required)) return "pending";
  DayPlanner planner;
  {
    std::lock_guard<std::mutex> lock(op_producer_mutex);
    planner = op_day_planner;
  }
  if (!planner) {
    op_move(con, clock, case_id, "waiting_evidence",
            {{"reason", "planning_refused"},
             {"requested_operation", op_cut(prepared, 500)},
             {"planning", {{{"reason", "planner_unavailable"}}}},
             {"outcome", "not_scheduled"}},
            std::nullopt, std::nullopt);
    return "waiting_evidence";
  }
  // Today, then tomorrow: an accepted plan is protected, a day without an
  // agenda gets one composed, and a day with no usable free slot is skipped.
  const std::string zone = util::configured_zone(cfg);
  const auto now = clock.now();
  std::optional<util::Instant> due;
  if (situation.deadline) due = util::parse_iso_instant(*situation.deadline, false);
  auto local_date = [&](util::Instant t) {
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(util::to_local(t, zone).wall)};
  };
  auto date_text = [](std::chrono::year_month_day d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return std::string(buf);
  };
  const std::vector<std::string> required_refs(required.begin(), required.end());
  ordered_json attempts = ordered_json::array();
  const auto today = std::chrono::sys_days{local_date(now)};
  for (int offset = 0; offset < 2; ++offset) {
    const std::chrono::year_month_day day{today + std::chrono::days(offset)};
    const std::string date = date_text(day);
    if (due && date > date_text(local_date(*due))) continue;
    std::int64_t agenda_id = 0;
    if (const auto a = con.query_one(
            "SELECT id, status FROM agendas WHERE local_date = ? AND status IN ('accepted','draft')"
            " ORDER BY CASE status WHEN 'accepted' THEN 0 ELSE 1 END, id DESC LIMIT 1",
            {date})) {
      if (a->get_text("status") == "accepted") {
        attempts.push_back({{"date", date}, {"reason", "accepted_plan_protected"}});
        continue;
      }
      agenda_id = a->get_int("id");
    } else {
      agenda_id = agenda::compose_today(con, cfg, clock, 8, 22, date);
    }
    if (!pw_has_free_slot(con, agenda_id, due, now)) {
      attempts.push_back({{"date", date}, {"reason", "no_slot_before_deadline"}});
      continue;
    }
    DayPlanRequest request;
    request.agenda_id = agenda_id;
    request.horizon = offset == 0 ? "remaining" : "future";
    request.required_refs = required_refs;
    if (situation.obligation_id) request.priority_obligation_ref = "obligations:" + std::to_string(*situation.obligation_id);
    request.preparation_context = situation.lines;
    request.preparation_reads = situation.reads;
    request.requested_operation = prepared;
    DayPlanResult result;
    try {
      result = planner(con, cfg, clock, request);
    } catch (const std::exception&) {
      if (con.in_transaction()) con.rollback();
      attempts.push_back({{"date", date}, {"status", "failed"}});
      throw PlanningUnavailable(prepared, attempts);
    }
    ordered_json record = result.record.is_object() ? result.record : ordered_json::object();
    record["date"] = date;
    record["status"] = result.status;
    attempts.push_back(record);
    if (result.status == "failed") {
      if (con.in_transaction()) con.rollback();
      throw PlanningUnavailable(prepared, attempts);
    }
    if (result.written.empty()) break;
    const std::string wake = pw_wake_after_written(con, clock, agenda_id, result.written, required);
    con.exec("UPDATE responsibilities SET agenda_id = ? WHERE id = ?", {agenda_id, case_id});
    op_move(con, clock, case_id, "pending",
            {{"prepared", op_cut(prepared, 2000)},
             {"receipt", "internal_plan_saved"},
             {"block_ids", result.written},
             {"planning", attempts},
             {"outcome", "unobserved"}},
            wake, std::nullopt);
    return "pending";
  }
  bool all_slotless = !attempts.empty();
  for (const auto& a : attempts) all_slotless = all_slotless && a.value("reason", "") == "no_slot_before_deadline";
  op_move(con, clock, case_id, "waiting_evidence",
          {{"reason", all_slotless ? "no_slot_before_deadline" : "planning_refused"},
           {"requested_operation", op_cut(prepared, 500)},
           {"planning", attempts},
           {"outcome", "not_scheduled"}},
          std::nullopt, std::nullopt);
  return "waiting_evidence";
}

namespace {

std::string perform_investigate(Db& con, const ordered_json&, const util::Clock& clock,
                                const PerformInput& in, const Situation&) {
  op_move(con, clock, in.case_id, "pending", ordered_json{{"reason", "more evidence is required"}}, op_in(clock, 15),
          in.gap_id);
  return "pending";
}

// The question goes to the owner's inbox when it is admitted there.
std::string perform_ask(Db& con, const ordered_json& cfg, const util::Clock& clock,
                        const PerformInput& in, const Situation& sit) {
  const ordered_json& p = in.payload;
  const std::string question = util::text_of(p, "question");
  const std::string asker = util::text_of(p, "asker").empty() ? "consequence.ask" : util::text_of(p, "asker");
  ordered_json refs = ordered_json::array();
  for (const auto& r : sit.evidence) refs.push_back(r);
  const auto admitted = inbox::admit(con, clock, question, "responsibility:" + std::to_string(in.case_id),
                                     p.contains("choices") ? p["choices"] : ordered_json::array(),
                                     util::text_of(p, "default_reading"), refs, asker, cfg, false);
  if (admitted.id) {
    op_move(con, clock, in.case_id, "waiting_owner",
            ordered_json{{"question", question}, {"inbox_question_id", *admitted.id}}, std::nullopt, in.gap_id);
    return "waiting_owner";
  }
  op_move(con, clock, in.case_id, "waiting_evidence",
          ordered_json{{"question", question},
                       {"inbox_refused", admitted.reason.value_or("")},
                       {"reason", "question_not_admitted"},
                       {"outcome", "not_waiting_for_answer"}},
          std::nullopt, in.gap_id);
  return "waiting_evidence";
}

// A deliverable is produced as a document; a scheduled preparation goes to the planner.
std::string perform_prepare(Db& con, const ordered_json& cfg, const util::Clock& clock,
                            const PerformInput& in, const Situation& sit) {
  const ordered_json& p = in.payload;
  const bool deliverable = p.value("deliverable", false) == true;
  const bool schedule = p.value("schedule", false) == true;
  const std::string request = util::text_of(p, "prepared").empty() ? in.headline : util::text_of(p, "prepared");
  if (deliverable && !schedule) {
    Produce produce;
    {
      std::lock_guard<std::mutex> lock(op_producer_mutex);
      produce = op_producer;
    }
    const auto state = produce ? produce(con, cfg, clock, in.case_id, request, sit, in.source_current) : std::nullopt;
    if (state) return *state;
    op_move(con, clock, in.case_id, "pending", ordered_json{{"reason", "document_preparation_unavailable"}},
            op_in(clock, 15), in.gap_id);
    return "pending";
  }
  if (schedule && !deliverable) return _prepare_work(con, cfg, clock, in.case_id, request, sit);
  op_move(con, clock, in.case_id, "waiting_evidence",
          ordered_json{{"reason", "prepare_mode_missing"}, {"outcome", "no_artifact_or_plan"}}, std::nullopt,
          in.gap_id);
  return "waiting_evidence";
}

std::string perform_reply(Db& con, const ordered_json& cfg, const util::Clock& clock,
                          const PerformInput& in, const Situation&) {
  const ordered_json& p = in.payload;
  const ReplyPreparer preparer = reply_preparer();
  if (preparer.prepare) {
    const std::string now = util::iso_utc(clock.now());
    con.commit();
    con.exec("UPDATE responsibilities SET state = 'working', updated_at = ?, next_wakeup = NULL"
             " WHERE id = ? AND state = 'pending'",
             {now, in.case_id});
    con.commit();
    const std::string request = util::text_of(p, "prepared").empty() ? in.headline : util::text_of(p, "prepared");
    return preparer.prepare(con, cfg, clock, in.case_id, request, in.source_current);
  }
  // Reply preparation is not available; the case waits for evidence.
  op_move(con, clock, in.case_id, "waiting_evidence",
          ordered_json{{"reason", "reply_preparation_unavailable"}, {"outcome", "no_reply_options"}}, std::nullopt,
          in.gap_id);
  return "waiting_evidence";
}

std::string perform_adapt_plan(Db& con, const ordered_json&, const util::Clock& clock,
                               const PerformInput& in, const Situation& sit) {
  if (!sit.agenda_id) {
    op_move(con, clock, in.case_id, "blocked",
            ordered_json{{"reason", "a current plan is required"}, {"reason_codes", {"no_accepted_plan"}}},
            std::nullopt, in.gap_id);
    return "blocked";
  }
  return op_blocked(con, clock, in, "the day planner is not available");
}

// A calendar entry the calendar or the outbox already holds settles the case.
std::optional<std::string> perform_held_calendar_create(Db& con, const util::Clock& clock, const PerformInput& in,
                                                        const Situation& sit, const ordered_json& params,
                                                        const actions::registry::Limits& limits) {
  const std::string type = "calendar.create";
  try {
    const ordered_json checked = actions::registry::validate_params(type, params, limits);
    const std::string holder = already_on_calendar(con, checked, sit.evidence);
    if (!holder.empty()) {
      std::optional<std::int64_t> action_id;
      std::string state = "waiting_evidence";
      if (holder.rfind("action_outbox:", 0) == 0) {
        action_id = std::stoll(holder.substr(14));
        const auto status = con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {*action_id});
        if (status && *status != "executed") state = "waiting_action";
      }
      op_move(con, clock, in.case_id, state, ordered_json{{"receipt", "already_on_calendar"}, {"held_by", holder}},
              std::nullopt, in.gap_id, action_id);
      return state;
    }
  } catch (const std::exception&) {
    // The general path below reports the failure.
  }
  return std::nullopt;
}

// The checked action into the outbox, linked to the case; the refusal when it
// stops there.
std::optional<std::string> perform_propose_under_check(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                                       const PerformInput& in, const Situation& sit,
                                                       const std::string& type, const ordered_json& params,
                                                       std::int64_t& action_id) {
  try {
    if (in.source_current) {
      con.begin_immediate();
      if (!in.source_current()) {
        con.rollback();
        throw SourceChanged();
      }
    }
    if (type == "calendar.create") {
      if (!sit.calendar_create_allowed)
        return op_blocked(con, clock, in,
                          "This obligation has no verified appointment time. Prepare supported work through the "
                          "planner.");
      const auto span = _span(params);
      if (!span) return op_blocked(con, clock, in, "calendar.create requires a start and end it can read");
      const auto verified =
          sit.verified_appointment_start ? util::parse_iso_utc(*sit.verified_appointment_start) : std::nullopt;
      if (sit.obligation_id && (!verified || span->first != *verified))
        return op_blocked(con, clock, in,
                          "This obligation has no verified appointment at that start. A deadline is not a calendar "
                          "start; prepare through the planner.");
    }
    std::vector<std::string> refs = sit.evidence;
    refs.push_back("responsibility:" + std::to_string(in.case_id));
    actions::agency::NoticeOptions o;
    o.domain = "admin";
    o.tainted = true;
    o.features_used = {"graph:consequence.neighbourhood"};
    o.goal_refs = sit.goal_refs;
    o.source_refs = refs;
    o.case_id = in.case_id;
    // The outbox row and the case link commit together, before an
    // auto-approved row executes outside the transaction.
    o.before_commit = [&](std::int64_t id) {
      action_id = id;
      con.exec("UPDATE responsibilities SET action_id = ?, updated_at = ? WHERE id = ?",
               {id, util::iso_utc(clock.now()), in.case_id});
    };
    actions::agency::propose_and_notify(con, cfg, clock, in.push, type, params,
                                        {"graph_consequence", "responsibility"}, "Kavio found a useful next step",
                                        in.headline, o);
  } catch (const SourceChanged&) {
    throw;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    if (action_id == 0) return op_blocked(con, clock, in, e.what());
  }
  return std::nullopt;
}

std::string perform_propose_action(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                   const PerformInput& in, const Situation& sit) {
  const ordered_json& p = in.payload;
  const std::string raw_type = util::text_of(p, "action_type");
  ordered_json params = p.contains("params") && p["params"].is_object() ? p["params"] : ordered_json::object();
  const CalendarLimits cl = calendar_limits(cfg);
  const actions::registry::Limits limits{cl.max_event_minutes, cl.default_event_minutes};
  std::string type = raw_type;
  try {
    type = actions::registry::normalize_action_type(raw_type);
  } catch (const std::exception&) {
    type = raw_type;
  }
  if (type == "calendar.create")
    if (auto state = perform_held_calendar_create(con, clock, in, sit, params, limits)) return *state;
  if (type == "email.send" || type == "code.change")
    return op_blocked(con, clock, in, type + " requires a dedicated context and owner-facing flow");
  try {
    params = actions::registry::validate_params(type, params, limits);
  } catch (const std::exception& e) {
    if (type == "calendar.create" && !_span(params))
      return op_blocked(con, clock, in, "calendar.create requires a start and end it can read");
    return op_blocked(con, clock, in, e.what());
  }
  std::int64_t action_id = 0;
  if (auto blocked = perform_propose_under_check(con, cfg, clock, in, sit, type, params, action_id)) return *blocked;
  if (con.in_transaction()) con.commit();
  const auto action = actions::ledger::get_action(con, action_id);
  if (!action) return op_blocked(con, clock, in, "the proposed action could not be read");
  if (type == "calendar.create") {
    const std::string settled = _create_refusal(con, clock, in.case_id, in.gap_id, *action);
    if (!settled.empty()) return settled;
  }
  const std::string status = util::text_of(*action, "status");
  const std::string state = op_action_state(status);
  op_move(con, clock, in.case_id, state,
          ordered_json{{"action_status", status}, {"receipt", "action_outbox:" + std::to_string(action_id)}},
          state == "waiting_evidence" ? std::optional<std::string>(op_in(clock, 15)) : std::nullopt, in.gap_id,
          action_id);
  return state;
}

using PerformOperation = std::string (*)(Db&, const ordered_json&, const util::Clock&, const PerformInput&,
                                         const Situation&);

const std::map<std::string, PerformOperation>& perform_operations() {
  static const std::map<std::string, PerformOperation> table = {
      {"investigate", perform_investigate}, {"ask", perform_ask},
      {"prepare", perform_prepare},         {"reply", perform_reply},
      {"adapt_plan", perform_adapt_plan},   {"propose_action", perform_propose_action}};
  return table;
}

}  // namespace

std::string _perform(Db& con, const ordered_json& cfg, const util::Clock& clock, const PerformInput& in) {
  if (in.source_current && !in.source_current()) throw SourceChanged();
  static const Situation no_situation;
  const Situation& sit = in.situation ? *in.situation : no_situation;
  op_move(con, clock, in.case_id, "working", ordered_json{{"operation", in.operation}}, op_in(clock, 15), in.gap_id);
  if (const auto op = perform_operations().find(in.operation); op != perform_operations().end())
    return op->second(con, cfg, clock, in, sit);
  op_move(con, clock, in.case_id, "blocked", ordered_json{{"reason", "unknown operation: " + in.operation}},
          std::nullopt, in.gap_id);
  return "blocked";
}

}  // namespace kavio::consequence
