/*
 * Turns a stored message into one row of intake_decisions and, where warranted, a recommendation
 * or a proposed calendar action. decide_pending picks messages without a row and hands them to
 * decide_message, which walks a ladder from permissions and mail class through the model reading
 * to the promise and event lanes. Rows are keyed by source ref, and a lane whose insert returns
 * zero stops before delivering. Outcomes that need no delivery are written inside the reading's
 * own transaction; the lanes run after its commit. Hooks supplied from outside sit in two shared
 * slots.
 */
#include "intake/decisions.hpp"

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <set>

#include "promises/promises.hpp"
#include "intake/admission.hpp"
#include "intake/conversation.hpp"
#include "intake/extract.hpp"
#include "intake/intake_state.hpp"
#include "intake/processing_window.hpp"
#include "intervene/feedback_actions.hpp"
#include "intervene/gate.hpp"
#include "intake/bulk.hpp"
#include "llm/allowance_order.hpp"
#include "privacy/model_errors.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "scheduler/foreground_lease.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/normalise.hpp"
#include "util/seams.hpp"

namespace kavio::intake::decisions {

using json = nlohmann::ordered_json;
using reason::MessageReasoning;
using store::Db;
using store::Row;

const std::vector<std::string>& _MEMORY_REASON_CODES() {
  static const std::vector<std::string> v = {"social_context",    "durable_context",    "observed_pattern",
                                             "logistics_context", "preference_context", "relationship_context"};
  return v;
}

namespace {

// The slot is built on first use, so a hook set while other globals are still being initialised
// finds it ready. set_seams replaces the whole struct, so a hook left out of the new value is
// dropped.
Seams& dc_seam_slot() {
  static Seams s;
  return s;
}

Propose& dc_propose_slot() {
  static Propose p;
  return p;
}

// An integer column comes back as its digits, 42 as "42". A missing column or a value of another
// type gives "", which callers read as absent.
std::string dc_text(const Row& row, const char* column) {
  if (!row.has(column)) return "";
  const store::Value& v = row[column];
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
  return "";
}

std::string dc_ref(const Row& msg) { return "message:" + std::to_string(msg.int_or("id")); }

std::string dc_zone(const json& cfg) {
  // A zone name the system does not know becomes UTC, so the formatting that follows gets a zone
  // that exists.
  const std::string zone = scheduler::zone_of(cfg);
  return util::zone_exists(zone) ? zone : "UTC";
}

// Local wall time in the zone, in a date::format pattern ("%a %d %b %H:%M").
std::string dc_local(const std::string& utc, const std::string& zone, const char* pattern) {
  // A time that cannot be parsed is returned as stored, so the text shown to the owner still
  // carries something.
  const auto t = util::parse_iso_instant(utc, true);
  if (!t) return utc;
  const util::LocalTime local = util::to_local(*t, zone);
  // Cut down to whole minutes, not rounded: 14:05:59 prints as 14:05.
  const auto minutes = std::chrono::floor<std::chrono::minutes>(local.wall);
  return date::format(pattern, date::local_time<std::chrono::minutes>(minutes.time_since_epoch()));
}

// Keeps the order in which codes were first added and drops repeats, so a lane's own codes stay
// ahead of those merged in from the reading.
void dc_add(std::vector<std::string>& codes, const std::string& code) {
  if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
}

void dc_add_all(std::vector<std::string>& codes, const std::vector<std::string>& more) {
  for (const auto& c : more) dc_add(codes, c);
}

std::vector<std::string> dc_reason_codes(const std::optional<MessageReasoning>& r) {
  return r ? r->reason_codes : std::vector<std::string>{};
}

bool dc_has_code(const std::optional<MessageReasoning>& r, const std::string& code) {
  if (!r) return false;
  return std::find(r->reason_codes.begin(), r->reason_codes.end(), code) != r->reason_codes.end();
}

std::optional<Row> dc_permission(Db& con, const std::string& source) {
  if (!con.has_table("source_permissions")) return std::nullopt;
  return con.query_one("SELECT collect, derive, proactive FROM source_permissions WHERE source = ?", {source});
}

// A missing key and a null both give the fallback. A value that is not a JSON boolean goes through
// util::truthy instead of being refused.
bool dc_payload_bool(const json& payload, const char* key, bool fallback) {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return fallback;
  return it->is_boolean() ? it->get<bool>() : util::truthy(*it);
}

// A number stored as text, such as "0.9", does not count as a number and gives the fallback.
double dc_payload_number(const json& payload, const char* key, double fallback) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number() || it->is_boolean()) return fallback;
  return it->get<double>();
}

bool dc_all_day(const MessageEvent& e) { return dc_payload_bool(e.payload, "all_day", false); }

std::string dc_precision(const MessageEvent& e) { return util::text_of(e.payload, "date_precision"); }

// This is not the opposite of event_is_precisely_timed. An event without a precision is in neither
// group: it is not sent to the judge, yet a notice about it prints a clock time.
bool dc_imprecise(const MessageEvent& e) {
  const std::string p = dc_precision(e);
  return dc_all_day(e) || p == "day" || p == "relative_vague";
}

std::optional<MessageEvent> dc_event_row(Db& con, std::int64_t id) {
  const auto r = con.query_one("SELECT id, ts, ts_end, source, type, payload FROM events WHERE id = ?", {id});
  if (!r) return std::nullopt;
  MessageEvent e;
  e.id = r->get_int("id");
  e.ts = dc_text(*r, "ts");
  e.ts_end = r->opt_text("ts_end");
  e.source = dc_text(*r, "source");
  e.type = dc_text(*r, "type");
  e.payload_text = dc_text(*r, "payload");
  // Parsed without exceptions: broken JSON or a payload that is not an object becomes an empty
  // object, so later lookups find missing keys and use their fallbacks. payload_text keeps the
  // stored form, which decide_event compares to detect a change.
  json p = json::parse(e.payload_text, nullptr, false);
  e.payload = !p.is_discarded() && p.is_object() ? p : json::object();
  return e;
}

// The shown title: the judgement's, else the event summary, else the fallback.
std::string dc_title(Db& con, const MessageEvent& e, const std::optional<judge::EventJudgment>& j,
                     const std::string& fallback) {
  std::string t = j ? j->title : "";
  if (t.empty()) t = util::text_of(e.payload, "summary");
  if (t.empty()) return fallback;
  return privacy::rehydrate(con, t);
}

std::string dc_why(Db& con, const std::optional<judge::EventJudgment>& j) {
  return j && !j->why.empty() ? privacy::rehydrate(con, j->why) : std::string();
}

std::string dc_kind_code(const std::optional<judge::EventJudgment>& j) { return j ? "judged_" + j->kind : ""; }

// Drops empty strings, so callers can list dc_kind_code directly; it is empty when there is no
// judgement.
std::vector<std::string> dc_codes(std::initializer_list<std::string> codes) {
  std::vector<std::string> out;
  for (const auto& c : codes)
    if (!c.empty()) dc_add(out, c);
  return out;
}

// The counterparty's vault role names a child of the owner.
bool dc_family(Db& con, const std::string& made_to) {
  if (made_to.empty()) return false;
  // The counterparty may be given as an alias or as the real value, so both columns are tried
  // against the same parameter. If several entities match, the lowest id decides.
  const auto role = con.scalar_text("SELECT role FROM entities WHERE alias = ?1 OR real_value = ?1 ORDER BY id LIMIT 1",
                                    {made_to});
  if (!role) return false;
  const std::string r = privacy::to_lower(privacy::strip(*role));
  return r == "son" || r == "child" || r == "daughter";
}

// Mail from a sender the owner (else the learned class) calls broadcast.
bool dc_broadcast_mail(Db& con, const Row& msg) {
  if (dc_text(msg, "source") != "mail" || msg.int_or("is_from_me") != 0) return false;
  if (!con.has_table("mail_sender_class")) return false;
  const auto cls = con.query_one("SELECT class, owner_class FROM mail_sender_class WHERE sender = ?",
                                 {bulk::sender_key(dc_text(msg, "sender_raw"))});
  if (!cls) return false;
  const std::string owner = cls->opt_text("owner_class").value_or("");
  const std::string learned = cls->opt_text("class").value_or("");
  // A class set by the owner replaces the learned one outright: owner "correspondence" over
  // learned "broadcast" gives false, and the reverse gives true.
  return (owner.empty() ? learned : owner) == "broadcast";
}

// Runs after delivery, because the recommendation has no id when the decision row is inserted. It
// commits by itself, so it must not be called inside a transaction that may still be rolled back.
void dc_link_recommendation(Db& con, std::int64_t row_id, std::int64_t rec_id) {
  con.exec("UPDATE intake_decisions SET recommendation_id = ? WHERE id = ?", {rec_id, row_id});
  con.commit();
}

std::optional<std::int64_t> dc_decision_id(Db& con, const std::string& source_ref) {
  return con.scalar_int("SELECT id FROM intake_decisions WHERE source_ref = ?", {source_ref});
}

std::size_t dc_word_count(const std::string& text) {
  static const privacy::Regex blanks("\\s+");
  std::size_t n = 0;
  // Splitting text with blanks at its ends yields empty pieces, which are not counted: " call  him
  // " gives 2.
  for (const auto& piece : blanks.split(text)) n += piece.empty() ? 0 : 1;
  return n;
}

json dc_strings(const std::vector<std::string>& items) {
  json out = json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

void set_seams(Seams s) { dc_seam_slot() = std::move(s); }
KAVIO_SEAM("intake.decisions.calendar_writable", dc_seam_slot().calendar_writable);
KAVIO_SEAM("intake.decisions.prepare", dc_seam_slot().prepare);
KAVIO_SEAM("intake.decisions.case_action", dc_seam_slot().case_action);
KAVIO_SEAM("intake.decisions.link", dc_seam_slot().link);
KAVIO_SEAM("intake.decisions.message_policy", dc_seam_slot().message_policy);
KAVIO_SEAM("intake.decisions.form", dc_seam_slot().form);
const Seams& seams() { return dc_seam_slot(); }
void set_propose(Propose p) { dc_propose_slot() = std::move(p); }
KAVIO_SEAM("intake.decisions.propose", dc_propose_slot());

// ---- Predicates -------------------------------------------------------------------

bool is_historical(const Row& msg, const IntakeSettings& intake, const util::Clock& clock) {
  // A fresh_days of 2 puts the limit 48 hours back, and a message sent exactly at the limit is
  // still fresh. A message whose time cannot be read is not historical, so it keeps its chance of
  // a notice.
  const double days = intake.fresh_days;
  const auto sent = util::parse_iso_instant(dc_text(msg, "ts"), true);
  if (!sent) return false;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double, std::ratio<86400>>(days));
  return *sent < clock.now() - span;
}

// No permission table or no row for the source means allowed. Once a row exists, both collect and
// derive must be 1; a null in either forbids derivation.
bool _derive_allowed(Db& con, const std::string& source) {
  const auto p = dc_permission(con, source);
  return !p || (p->opt_int("collect").value_or(0) == 1 && p->opt_int("derive").value_or(0) == 1);
}

// Governs delivery to the owner, not the decision itself: the lanes write their row first and ask
// this before they send something. A source without a permission row may notify.
bool _proactive_allowed(Db& con, const std::string& source) {
  const auto p = dc_permission(con, source);
  return !p || p->opt_int("proactive").value_or(0) == 1;
}

// json_each raises an error on malformed JSON and would fail the whole query, so the CASE swaps a
// bad or non-array provenance for an empty array. Rows come in id order, and decide_message acts
// on the first.
std::vector<Row> _message_promises(Db& con, const std::string& ref) {
  return con.query(
      "SELECT * FROM promises p WHERE p.source = 'message' AND EXISTS (SELECT 1 FROM json_each(CASE WHEN"
      " json_valid(p.provenance) AND json_type(p.provenance) = 'array' THEN p.provenance ELSE '[]' END) j"
      " WHERE j.value = ?1) ORDER BY p.id",
      {ref});
}

// An event belongs to the message if its payload names the ref as source_record_id or lists it in
// a provenance array. The order by time, then id, matters: decide_message acts on the front
// element, the earliest event.
std::vector<MessageEvent> message_events(Db& con, const std::string& ref) {
  std::vector<MessageEvent> out;
  const auto rows = con.query(
      "SELECT e.id FROM events e WHERE e.source = 'message' AND ("
      " (json_valid(e.payload) AND json_type(e.payload) = 'object' AND ("
      "   json_extract(e.payload, '$.source_record_id') = ?1 OR (json_type(e.payload, '$.provenance') = 'array' AND"
      "   EXISTS (SELECT 1 FROM json_each(e.payload, '$.provenance') j WHERE j.value = ?1)))))"
      " ORDER BY e.ts, e.id",
      {ref});
  for (const Row& r : rows)
    if (auto e = dc_event_row(con, r.get_int("id"))) out.push_back(std::move(*e));
  return out;
}

bool event_is_precisely_timed(const MessageEvent& e) { return !dc_all_day(e) && dc_precision(e) == "datetime"; }

bool _event_notice_is_useful(const MessageEvent& e, const std::optional<MessageReasoning>& reasoning) {
  static const privacy::Regex low_signal(
      "\\b(?:availability|available|aiming for|missed a bus|missed the bus|leave for another call|leaving for "
      "another call|busy|talk later|chat later|get back to you|can't attend|cannot attend)\\b",
      privacy::Regex::Caseless);
  // The defaults differ on purpose of the test: a payload without time_known counts as known,
  // while one without confidence counts as 0.0 and fails below. A confidence of exactly 0.75
  // passes.
  if (dc_all_day(e) || !dc_payload_bool(e.payload, "time_known", true)) return false;
  if (dc_payload_number(e.payload, "confidence", 0.0) < 0.75) return false;
  privacy::Match m;
  if (low_signal.search(util::text_of(e.payload, "summary"), m)) return false;
  // Even a confident date is held back when the reading marked the message as availability talk or
  // no real promise. Without a reading no code is found, and the event passes this step.
  for (const char* code : {"availability_confirmation", "not_a_promise", "under_contextualized_promise"})
    if (dc_has_code(reasoning, code)) return false;
  return true;
}

std::string _sender_phrase(Db& con, const Row& msg, const std::string& tz) {
  std::string who;
  if (msg.int_or("is_from_me") != 0) {
    who = "you wrote";
  } else if (const std::string alias = dc_text(msg, "sender_alias"); !alias.empty()) {
    who = "from " + privacy::rehydrate(con, alias);
  } else {
    who = "from an unknown " + dc_text(msg, "source") + " sender";
  }
  return who + " at " + dc_local(dc_text(msg, "ts"), tz, "%a %d %b %H:%M");
}

// ---- Rows -------------------------------------------------------------------------

namespace {

// The row without its commit, for callers whose transaction is still open.
std::int64_t dc_insert_row(Db& con, const util::Clock& clock, const std::string& source_ref, const std::string& source,
                           const std::string& decision, const std::string& action_type, const std::string& summary,
                           const std::vector<std::string>& reason_codes, double confidence,
                           const std::optional<std::int64_t>& recommendation_id, int resolved) {
  // The rows inserted by these lanes pass through here, so the summary is scrubbed in one place
  // before storage and callers may hand over plain text.
  const std::string aliased = privacy::scrub(con, summary);
  const auto changed = con.exec(
      "INSERT INTO intake_decisions (created_at, source_ref, source, decision, action_type, summary, reason_codes,"
      " confidence, recommendation_id, resolved) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT(source_ref) DO NOTHING",
      {util::iso_utc(clock.now()), source_ref, source, decision, action_type, aliased,
       util::compact_json(dc_strings(reason_codes)), confidence, recommendation_id, resolved});
  // On a conflict nothing is inserted and last_insert_rowid would still give the id of an earlier
  // insert, so the change count is tested first. Zero tells the caller that this source ref
  // already has a decision.
  return changed == 1 ? con.last_insert_rowid() : 0;
}

}  // namespace

// The commit covers whatever else is pending on the connection. Code that runs inside the
// reading's transaction must use dc_insert_row instead, or it would end that transaction halfway.
std::int64_t _insert_decision(Db& con, const util::Clock& clock, const std::string& source_ref,
                              const std::string& source, const std::string& decision, const std::string& action_type,
                              const std::string& summary, const std::vector<std::string>& reason_codes,
                              double confidence, const std::optional<std::int64_t>& recommendation_id, int resolved) {
  const std::int64_t id = dc_insert_row(con, clock, source_ref, source, decision, action_type, summary, reason_codes,
                                        confidence, recommendation_id, resolved);
  con.commit();
  return id;
}

std::optional<MessageReasoning> _reasoning(Db& con, const json& cfg, const util::Clock& clock,
                                           const std::string& source_ref, const Row& msg, const json& candidates,
                                           const Settle& settle) {
  // Without a local model there is no reading, and decide_message goes on by rules alone. In the
  // other cases the function returns a reading or throws: Deferred leaves this message undecided,
  // while the two allowance exceptions end the pass.
  if (read_intake_settings(cfg).local_model.empty()) return std::nullopt;
  bool counted = false, current = false;
  std::exception_ptr settle_failure;
  // The count, the receipt and a decision that needs no model call or
  // delivery are written in the reading's own transaction: one durable
  // commit instead of one per write, and no moment at which the reading is
  // stored while its receipt still holds the message back.
  const reason::Within within = [&](Db& db, const MessageReasoning& r) {
    intake_state::mark_attempt(db, false);
    // The message or its permission may have changed while the model was working, so both are read
    // again here. If the revision moved from 1 to 2, the reading describes old text, and neither
    // the success receipt nor a decision is written.
    const auto now = db.query_one("SELECT source, source_revision FROM messages WHERE id = ?", {msg.int_or("id")});
    current = now && now->int_or("source_revision", 1) == msg.int_or("source_revision", 1) &&
              _derive_allowed(db, dc_text(*now, "source"));
    if (!current) return;   // the reading is kept and counted; the message waits
    intake_state::succeeded(db, msg, clock, false);
    if (!settle) return;
    try {
      settle(r);
    } catch (...) {
      // Remembered so that the general handler below can tell a failed decision write from a
      // failed reading; the exception alone does not show where it came from.
      settle_failure = std::current_exception();
      throw;
    }
  };
  try {
    MessageReasoning r = reason::reason_message(con, cfg, clock, source_ref, msg, candidates, within);
    counted = true;
    // Reached with a reading that belongs to an outdated or no longer permitted message. Throwing
    // keeps the caller from deciding on it, and the message stays without a row for a later pass.
    if (!current) throw Deferred();
    return r;
  } catch (const llm::allowance_order::BackgroundDeferred&) {
    // The open transaction goes first, so that the receipt written next does not become part of
    // abandoned work. The exception then leaves with its own type, because decide_pending stops on
    // it but carries on after Deferred.
    if (con.in_transaction()) con.rollback();
    intake_state::failed(con, msg, clock, "reserve_held");
    throw;
  } catch (const privacy::DailyAllowanceExceeded&) {
    if (con.in_transaction()) con.rollback();
    intake_state::failed(con, msg, clock, "quota_held");
    throw;
  } catch (const Deferred&) {
    throw;
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    if (settle_failure) throw;   // the decision's write failed, not the reading
    // counted is set once reason_message has returned. A reading that failed earlier has to be
    // counted here, after the rollback, or failing attempts would go unrecorded.
    if (!counted) intake_state::mark_attempt(con);
    std::cerr << "quendo: message reasoning failed for message:" << msg.int_or("id") << ": " << util::log_reason(e)
              << std::endl;
    // An invalid_argument is recorded as an unusable answer and other exceptions as a transport
    // failure. Both end in Deferred, so one bad message does not stop the pass.
    const bool value_error = dynamic_cast<const std::invalid_argument*>(&e) != nullptr;
    intake_state::failed(con, msg, clock, value_error ? "invalid_response" : "transport_failed");
    throw Deferred();
  }
}

// Returns true when the hook reports a formed memory, which makes last_rungs write a remember row.
// Admission, a "remember" hint and a confidence of at least 0.65 are needed first.
bool _remember_reasoning(Db& con, const util::Clock& clock, const Row& msg, const std::optional<MessageReasoning>& r) {
  if (!admission::for_message(con, msg).personal_memory) return false;
  if (!r || r->decision_hint != "remember" || r->confidence < 0.65) return false;
  // An empty code list passes. A filled one needs at least one memory code: social_context beside
  // an unrelated code is enough, the unrelated code alone is not.
  if (!r->reason_codes.empty()) {
    bool memory_code = false;
    for (const auto& c : r->reason_codes)
      memory_code = memory_code || std::find(_MEMORY_REASON_CODES().begin(), _MEMORY_REASON_CODES().end(), c) !=
                                       _MEMORY_REASON_CODES().end();
    if (!memory_code) return false;
  }
  json proposal;
  if (r->memory_proposal) {
    const json& mp = *r->memory_proposal;
    const std::string kind = util::text_of(mp, "kind");
    proposal = json{{"key", util::text_of(mp, "key")},
                    {"value", util::text_of(mp, "value")},
                    {"kind", kind.empty() ? std::string("message_context") : kind}};
  } else {
    // Takes the first name available for the thread: chat id, sender alias, raw sender, then
    // message id. The message id is appended as well, so two messages of one chat get different
    // keys, such as message_context:whatsapp:c1:42 and message_context:whatsapp:c1:43.
    std::string thread = dc_text(msg, "chat_id");
    if (thread.empty()) thread = dc_text(msg, "sender_alias");
    if (thread.empty()) thread = dc_text(msg, "sender_raw");
    if (thread.empty()) thread = std::to_string(msg.int_or("id"));
    proposal = json{{"key", "message_context:" + dc_text(msg, "source") + ":" + thread + ":" +
                                std::to_string(msg.int_or("id"))},
                    {"value", r->summary},
                    {"kind", "message_context"}};
  }
  // Memory formation from observations belongs to the learning room; without
  // it nothing forms and the rung does not apply.
  if (!seams().form) return false;
  return seams().form(con, clock, *r, msg, proposal).has_value();
}

// ---- Lanes ------------------------------------------------------------------------

int _decide_promise(Db& con, const json& cfg, const util::Clock& clock, const Push& push, const Row& msg,
                    const Row& promise, const std::string& source_ref, const std::optional<MessageReasoning>& reasoning,
                    bool historical) {
  const std::string source = dc_text(msg, "source");
  const bool own = msg.int_or("is_from_me") != 0;
  const std::string what = dc_text(promise, "what");
  // The learning question of vague promises waits for the question inbox's learning side.
  if (!own && dc_text(msg, "sender_alias").empty()) {
    // A promise cannot be tied to a person while the sender has no alias, so the open question is
    // who wrote it. This return and the next one store the question without sending a notice. The
    // owner's own messages skip the test.
    return _insert_decision(con, clock, source_ref, source, "ask", "identify_sender",
                            "Possible promise from unknown sender; identify sender first.",
                            {UNKNOWN_SENDER_REF, PROMISE_REF}, reasoning ? reasoning->confidence : 0.6) != 0
               ? 1
               : 0;
  }
  static const privacy::Regex vague("\\b(?:that|this|it|one|thing|stuff|something)\\b", privacy::Regex::Caseless);
  privacy::Match m;
  const bool no_due = promise.opt_text("due_by").value_or("").empty();
  // Pointing words count as vague in short text without a due date: "send it over" has three words
  // and asks for context, while the same words with a due date go on to confirmation.
  const bool vague_what = vague.search(what, m) && dc_word_count(what) <= 10;
  if (dc_has_code(reasoning, UNDER_CONTEXT_REF) || (no_due && vague_what)) {
    std::vector<std::string> codes{PROMISE_REF, UNDER_CONTEXT_REF};
    dc_add_all(codes, dc_reason_codes(reasoning));
    return _insert_decision(con, clock, source_ref, source, "ask", "clarify_promise_context",
                            "Possible promise needs context: " + what, codes,
                            reasoning ? reasoning->confidence : 0.45) != 0
               ? 1
               : 0;
  }
  std::vector<std::string> codes{PROMISE_REF};
  dc_add_all(codes, dc_reason_codes(reasoning));
  if (historical) dc_add(codes, "historical_message");
  // The row is written before delivery, so a failure while sending leaves a decision that stops
  // later passes from asking again.
  const std::int64_t row = _insert_decision(con, clock, source_ref, source, "ask", "confirm_promise",
                                            reasoning ? reasoning->summary : "Possible promise captured: " + what,
                                            codes, reasoning ? reasoning->confidence : 0.72);
  // Another decision already holds this source ref, so returning here keeps the owner from being
  // asked twice.
  if (row == 0) return 0;
  // The result is 1 although nothing is sent, because the return value counts rows written. The
  // question stays stored for old messages, muted sources and broadcast senders.
  if (historical || !_proactive_allowed(con, source) || dc_broadcast_mail(con, msg)) return 1;

  const std::string tz = dc_zone(cfg);
  const std::string made_to = dc_text(promise, "made_to");
  const std::string counterparty = made_to.empty() ? "" : privacy::rehydrate(con, made_to);
  const std::string real_what = privacy::rehydrate(con, what);
  // The sender phrase already says "from <sender>" (or "you wrote").
  const std::string phrase = _sender_phrase(con, msg, tz);
  intervene::Candidate c;
  // A counterparty whose role is a child moves the notice from domain admin, level 2, to family,
  // level 3.
  c.domain = dc_family(con, made_to) ? "family" : "admin";
  c.type = "message_promise_confirmation";
  c.level = c.domain == "family" ? 3 : 2;
  // The direction decides who owes whom, and so the wording: the first text speaks of something
  // owed to the owner, the second asks whether the owner made the promise.
  if (dc_text(promise, "direction") == promises::OTHER_TO_OWNER) {
    c.title = "Kavio: someone owes you this";
    c.body = (counterparty.empty() ? std::string("Someone") : counterparty) + " said they'd \"" + real_what +
             "\" (" + phrase + "). Tap Track it if you want me holding it.";
  } else {
    c.title = "Kavio: did you say you'd do this?";
    c.body = "Sounds like you said you'd do this" + promises::made_to_phrase(counterparty) + ": \"" + real_what +
             "\" (" + phrase + "). Tap Track it, or tell me it's too vague or not a real one.";
  }
  c.reason_codes = {PROMISE_REF};
  dc_add_all(c.reason_codes, dc_reason_codes(reasoning));
  c.features_used = {source_ref};
  c.goal_refs = {"promise:" + std::to_string(promise.int_or("id"))};
  // The actions need the recommendation id, which does not exist yet, so they are passed as a
  // function of it. cfg is captured by value so that the function does not depend on the caller's
  // reference.
  c.actions = [cfg](std::int64_t rec) { return intervene::promise_actions(cfg, rec); };
  const std::int64_t rec = intervene::gate_and_deliver(con, cfg, clock, push, c);
  if (rec > 0) dc_link_recommendation(con, row, rec);
  return 1;
}

// Asks for the right time instead of proposing an entry with a doubtful one. It writes no decision
// row: it returns what the gate gave back, and decide_event links it when positive.
std::int64_t _deliver_time_conflict(Db& con, const json& cfg, const util::Clock& clock, const Push& push,
                                    const Row& msg, const MessageEvent& e, const judge::EventJudgment& j) {
  const std::string tz = dc_zone(cfg);
  const std::string why = dc_why(con, j);
  intervene::Candidate c;
  c.domain = "admin";
  c.type = "message_event_time_unclear";
  c.level = 2;
  c.title = "Kavio needs the right time";
  c.body = "\"" + dc_title(con, e, j, "dated item") + "\" looks worth putting on your calendar, but I don't trust the "
           "time I read. I recorded " + dc_local(e.ts, tz, "%a %d %b %H:%M") + " from " + dc_text(msg, "source") +
           " " + _sender_phrase(con, msg, tz) + ". " + (why.empty() ? "" : why + " ") +
           "Tell me the right time and I'll add it.";
  c.reason_codes = dc_codes({EVENT_REF, "time_conflict", dc_kind_code(j)});
  c.features_used = {dc_ref(msg)};
  c.actions = [cfg](std::int64_t rec) { return intervene::feedback_actions(cfg, rec); };
  return intervene::gate_and_deliver(con, cfg, clock, push, c);
}

std::int64_t _deliver_event_notice(Db& con, const json& cfg, const util::Clock& clock, const Push& push,
                                   const Row& msg, const MessageEvent& e) {
  const std::string tz = dc_zone(cfg);
  std::string summary = util::text_of(e.payload, "summary");
  summary = summary.empty() ? "dated item" : privacy::rehydrate(con, summary);
  intervene::Candidate c;
  std::string phrase, closing;
  // For an imprecise event the clock part of ts is not real information, so the text shows the day
  // alone, as in "around Tue 03 Mar (date only; not an exact time)", and the extra code records
  // why.
  if (dc_imprecise(e)) {
    const std::string precision =
        dc_precision(e) == "relative_vague" ? "date inferred from vague wording" : "date only";
    phrase = "around " + dc_local(e.ts, tz, "%a %d %b") + " (" + precision + "; not an exact time)";
    closing = "I saved it as a tentative timeline item.";
    c.reason_codes = {EVENT_REF, "time_sensitive", "imprecise_message_date"};
  } else {
    phrase = "for " + dc_local(e.ts, tz, "%a %d %b %H:%M");
    closing = "I added it to the timeline.";
    c.reason_codes = {EVENT_REF, "time_sensitive"};
  }
  c.domain = "admin";
  c.type = "message_date_found";
  c.level = e.type == "deadline" ? 3 : 2;
  c.title = "Kavio found a date";
  c.body = "I found a time-sensitive item in " + dc_text(msg, "source") + " " + _sender_phrase(con, msg, tz) + ": \"" +
           summary + "\" " + phrase + ". " + closing;
  c.features_used = {dc_ref(msg)};
  c.actions = [cfg](std::int64_t rec) { return intervene::feedback_actions(cfg, rec); };
  return intervene::gate_and_deliver(con, cfg, clock, push, c);
}

// The first value is the outbox action, 0 when there is none; the second is the recommendation.
// The order prevents duplicates: the case is prepared, then an action held by the case or already
// made for this event is reused, and a new proposal comes last.
std::pair<std::int64_t, std::optional<std::int64_t>> _propose_calendar_event(
    Db& con, const json& cfg, const util::Clock& clock, const Push& push, const Row& msg, const MessageEvent& e,
    const std::optional<judge::EventJudgment>& j, bool retry_unanswered) {
  const auto start = util::parse_iso_instant(e.ts, true);
  if (!start) return {0, std::nullopt};
  const long long minutes = read_intake_settings(cfg).default_event_minutes;
  const util::Instant end = *start + std::chrono::minutes(minutes);
  const std::string title = dc_title(con, e, j, "Event");
  if (!seams().prepare) return {0, std::nullopt};
  const auto case_id = seams().prepare(con, cfg, clock, msg, e, title, retry_unanswered);
  if (!case_id) return {0, std::nullopt};
  // An action already held by the case is returned with no recommendation, since nothing new is
  // sent. Its id is not zero, so the caller does not mark the row as pending.
  if (seams().case_action)
    if (const auto held = seams().case_action(con, *case_id)) return {*held, std::nullopt};
  const std::string event_ref = "event:" + std::to_string(e.id);
  // Looks for an earlier calendar action that names this event among its sources, and links it to
  // the case instead of proposing the same entry again. json_valid keeps rows with unreadable
  // references out.
  if (const auto existing = con.scalar_int(
          "SELECT a.id FROM action_outbox a WHERE a.action_type = 'calendar.create' AND json_valid(a.source_refs) AND"
          " EXISTS (SELECT 1 FROM json_each(a.source_refs) j WHERE j.value = ?) ORDER BY a.id LIMIT 1",
          {event_ref})) {
    if (seams().link) seams().link(con, clock, *case_id, *existing);
    return {*existing, std::nullopt};
  }
  const std::string tz = dc_zone(cfg);
  const std::string source = dc_text(msg, "source");
  const std::string why = dc_why(con, j);
  const json params = {{"summary", title},
                       {"start", util::iso_utc(*start)},
                       {"end", util::iso_utc(end)},
                       {"description", "Proposed by Kavio from " + source + ". " + why}};
  // With no hook set the case is already prepared but no action exists. The zero makes
  // decide_event mark a freshly proposed row as calendar_create_pending.
  if (!dc_propose_slot()) return {0, std::nullopt};
  Proposal proposal;
  proposal.action_type = "calendar.create";
  proposal.params = params;
  proposal.reason_codes = dc_codes({EVENT_REF, "calendar_worthy", dc_kind_code(j)});
  proposal.title = "Kavio wants to add a calendar event";
  // Stripped because the reason may be empty, which would leave a blank at the end.
  proposal.body = privacy::strip("Add \"" + title + "\" to your calendar for " + dc_local(e.ts, tz, "%a %d %b %H:%M") +
                                 "? From " + source + " " + _sender_phrase(con, msg, tz) + ". " + why);
  proposal.domain = "admin";
  proposal.proposed_level = 2;
  proposal.features_used = {dc_ref(msg)};
  proposal.source_refs = {dc_ref(msg), event_ref, "responsibility:" + std::to_string(*case_id)};
  proposal.case_id = *case_id;
  proposal.tainted = true;
  const auto [action_id, rec] = dc_propose_slot()(con, cfg, clock, push, proposal);
  // The case can be linked once the action has an id; a result of zero or below means there is
  // nothing to link.
  if (action_id > 0 && seams().link) seams().link(con, clock, *case_id, action_id);
  return {action_id, rec};
}

// Works in three modes. Normally it inserts the row itself. With record false the promise lane has
// written the row, and the event just adds codes to it. With retry_unanswered it works on an
// existing row. The result is 1 only when a new row was inserted.
int decide_event(Db& con, const json& cfg, const util::Clock& clock, const Push& push, const Row& msg,
                  const MessageEvent& event, const std::string& source_ref,
                  const std::optional<MessageReasoning>& reasoning, bool historical, bool record,
                  bool retry_unanswered) {
  const std::string tz = dc_zone(cfg);
  const std::string source = dc_text(msg, "source");
  const auto at = util::parse_iso_instant(event.ts, true);
  const bool soon = at && *at - clock.now() <= std::chrono::hours(48);
  std::optional<judge::EventJudgment> j;
  // Only an event with an exact time goes to the judge. The others have no judgement and so cannot
  // lead to a calendar proposal or a question about the time; a notice is the most they can get.
  if (event_is_precisely_timed(event)) {
    j = judge::judge_event(con, cfg, util::text_of(event.payload, "summary"), util::text_of(event.payload, "who"),
                           source, dc_local(event.ts, tz, "%a %d %b %Y %H:%M"), "", seams().ask, &clock);
  }
  // Judging can take time, so a retry reads the event and the message again and gives up without
  // writing if something differs. The raw payload text is compared, so a change in any payload
  // field counts.
  if (retry_unanswered) {
    const auto now_event = dc_event_row(con, event.id);
    if (!now_event || now_event->ts != event.ts || now_event->ts_end != event.ts_end ||
        now_event->source != event.source || now_event->type != event.type ||
        now_event->payload_text != event.payload_text)
      return 0;
    const auto now_msg = con.query_one("SELECT source_revision FROM messages WHERE id = ?", {msg.int_or("id")});
    if (!now_msg || now_msg->int_or("source_revision", 1) != msg.int_or("source_revision", 1)) return 0;
  }
  // At most one of propose, needs_time and useful_notice is true. A worthy event with a plausible
  // time but no writable calendar fails propose and becomes a notice with the code
  // calendar_not_writable. A historical message clears all three and ends as remember_date.
  const bool wants_calendar = j && j->calendar_worthy && !j->time_looks_wrong;
  const bool ready = seams().calendar_writable && seams().calendar_writable(cfg);
  const bool propose = wants_calendar && ready && !historical;
  const bool needs_time = j && j->calendar_worthy && j->time_looks_wrong && !historical;
  const bool useful_notice = !propose && !needs_time && !(j && j->is_noise()) &&
                             (wants_calendar || (soon && _event_notice_is_useful(event, reasoning))) && !historical;
  std::string decision = "remember", action_type = "remember_date";
  if (propose) decision = "act", action_type = "calendar_create_proposed";
  else if (needs_time) decision = "ask", action_type = "clarify_event_time";
  else if (useful_notice) decision = "act", action_type = "calendar_notice";

  std::vector<std::string> codes{EVENT_REF};
  if (soon) dc_add(codes, "time_sensitive");
  if (j) dc_add(codes, dc_kind_code(j));
  if (wants_calendar && !ready) dc_add(codes, "calendar_not_writable");
  if (dc_imprecise(event)) dc_add(codes, "imprecise_message_date");
  if (historical) dc_add(codes, "historical_message");
  dc_add_all(codes, dc_reason_codes(reasoning));

  // For a proposal the judge's reason says more than the event's own summary; the other lanes keep
  // the summary. The fixed text below covers a payload without one.
  std::string summary = propose && j && !j->why.empty() ? j->why : util::text_of(event.payload, "summary");
  if (summary.empty()) summary = "Dated item captured";

  int wrote = 0;
  std::optional<std::int64_t> row_id;
  if (record && !retry_unanswered) {
    // The first source present wins: the judge's importance, then the reading's confidence, then
    // the event's own value, with 0.7 if the payload has no number.
    const double confidence = j ? j->importance
                                : reasoning ? reasoning->confidence
                                            : dc_payload_number(event.payload, "confidence", 0.7);
    // Stays open while something is put to the owner; a date that is merely remembered is closed
    // at once.
    const int resolved = propose || needs_time || useful_notice ? 0 : 1;
    const std::int64_t id = _insert_decision(con, clock, source_ref, source, decision, action_type, summary, codes,
                                             confidence, std::nullopt, resolved);
    // Zero means the message already has a decision, so neither a proposal nor a notice follows.
    if (id == 0) return 0;
    wrote = 1;
    row_id = id;
  } else if (!record) {
    row_id = dc_decision_id(con, source_ref);
    if (!row_id) return 0;
    const auto stored = con.scalar_text("SELECT reason_codes FROM intake_decisions WHERE id = ?", {*row_id});
    // A missing or unreadable list starts again as an empty array. The event code and the lane,
    // for example event_lane:calendar_notice, are then added unless present, so a repeated run
    // adds nothing.
    json list = stored ? json::parse(*stored, nullptr, false) : json::array();
    if (list.is_discarded() || !list.is_array()) list = json::array();
    for (const std::string& code : {std::string(EVENT_REF), "event_lane:" + action_type})
      if (std::find(list.begin(), list.end(), json(code)) == list.end()) list.push_back(code);
    con.exec("UPDATE intake_decisions SET reason_codes = ? WHERE id = ?", {util::compact_json(list), *row_id});
    con.commit();
  } else {
    row_id = dc_decision_id(con, source_ref);
    if (!row_id) return 0;
    // When the new judgement no longer leads to a proposal, the stored row is moved to the lane
    // that now applies. It is reopened for a question or a notice and closed otherwise.
    if (!propose) {
      con.exec("UPDATE intake_decisions SET decision = ?, action_type = ?, resolved = ? WHERE id = ?",
               {decision, action_type, needs_time || useful_notice ? 0 : 1, *row_id});
      con.commit();
    }
  }
  // Tested after the row is settled, so a source that may not notify still has its decision
  // recorded.
  if (!_proactive_allowed(con, source)) return wrote;
  const bool may_link = record || retry_unanswered;
  std::optional<std::int64_t> rec;
  if (propose) {
    const auto [action_id, proposal_rec] = _propose_calendar_event(con, cfg, clock, push, msg, event, j, retry_unanswered);
    rec = proposal_rec;
    if (action_id == 0) {
      // No action came out of the proposal, so the row must not claim one. The condition on
      // action_type leaves a row of the promise lane, which holds another type, untouched.
      con.exec("UPDATE intake_decisions SET action_type = 'calendar_create_pending' WHERE id = ? AND"
               " action_type = 'calendar_create_proposed'",
               {*row_id});
      con.commit();
    }
  } else if (needs_time) {
    rec = _deliver_time_conflict(con, cfg, clock, push, msg, event, *j);
  } else if (useful_notice) {
    rec = _deliver_event_notice(con, cfg, clock, push, msg, event);
  }
  // With record false the row belongs to the promise lane, and linking here would overwrite the
  // recommendation of the promise question.
  if (rec && *rec > 0 && may_link) dc_link_recommendation(con, *row_id, *rec);
  return wrote;
}

// ---- The ladder and the pass -------------------------------------------------------

int decide_message(Db& con, const json& cfg, const util::Clock& clock, const Push& push, const Row& msg) {
  // A message outside the window returns 0 and gets no row, so it is left undecided instead of
  // being closed.
  const std::string cutoff = processing_window::cutoff(cfg, clock);
  if (!processing_window::admits(dc_text(msg, "ts"), cutoff)) return 0;
  const std::string source = dc_text(msg, "source");
  const bool derive = _derive_allowed(con, source);
  // Waiting for a retry time matters to messages that will be read by the model. One whose source
  // forbids derivation skips this and gets its closing row straight away.
  if (derive && !intake_state::due(con, msg, clock)) return 0;
  const std::string ref = dc_ref(msg);
  // Spares a model call for a message already decided. The unique source ref in dc_insert_row
  // still covers a row that appears after this check.
  if (dc_decision_id(con, ref)) return 0;
  const bool historical = is_historical(msg, read_intake_settings(cfg), clock);
  // Calls made inside the reading's transaction pass commit as false, which leaves the commit to
  // that transaction. The result is 1 for a new row and 0 when the ref was already taken.
  auto insert = [&](const std::string& decision, const std::string& action, const std::string& summary,
                    const std::vector<std::string>& codes, double confidence, int resolved, bool commit = true) {
    const std::int64_t id =
        commit ? _insert_decision(con, clock, ref, source, decision, action, summary, codes, confidence, std::nullopt,
                                  resolved)
               : dc_insert_row(con, clock, ref, source, decision, action, summary, codes, confidence, std::nullopt,
                               resolved);
    return id != 0 ? 1 : 0;
  };
  if (!derive)
    return insert("remember", "derive_disabled", "Stored " + source + " message; derivation is disabled.",
                  {"derive_disabled"}, 1.0, 1);
  const admission::Admission adm = admission::for_message(con, msg);
  // Mail admitted as a source alone ends here, before promises, events or the model are consulted.
  // The codes tell whether the bulk headers or the admission rule was the cause.
  if (adm.source_only) {
    std::vector<std::string> codes;
    if (bulk::row_is_bulk(msg)) {
      codes.push_back("bulk_mail");
      dc_add_all(codes, bulk::row_reasons(msg));
    } else {
      codes.push_back(std::string(adm.reason));
    }
    return insert("ignore", "bulk_mail_not_judged",
                  "Broadcast mail retained as a source; no personal knowledge or commitment promoted.", codes, 1.0, 1);
  }
  const std::vector<Row> promises_rows = _message_promises(con, ref);
  const std::vector<MessageEvent> events = message_events(con, ref);
  const bool own = msg.int_or("is_from_me") != 0;
  // A chat that is not eligible as one-to-one evidence is closed before the model is called. The
  // exception is the owner's own message with a captured promise, since the owner can commit to
  // something in a group too.
  if (!conversation::relationship_eligible(source, msg.opt_text("chat_id"), msg.opt_text("conversation_kind")) &&
      !(own && !promises_rows.empty()))
    return insert("ignore", "group_context_only",
                  "Group message retained in its thread; no personal fact or obligation was promoted.",
                  {"group_context_not_personal_evidence"}, 1.0, 1);
  // Reasoning.
  json candidates = json::array();
  // Promises and events found earlier go to the model as candidates. A promise carries a fixed
  // confidence of 0.7, an event the value from its payload, or null if it has none.
  for (const Row& p : promises_rows)
    candidates.push_back(json{{"kind", "promise"},
                              {"what", dc_text(p, "what")},
                              {"who", dc_text(p, "made_to")},
                              {"when", p.opt_text("due_by") ? json(*p.opt_text("due_by")) : json(nullptr)},
                              {"confidence", 0.7}});
  for (const MessageEvent& e : events)
    candidates.push_back(json{{"kind", e.type},
                              {"what", util::text_of(e.payload, "summary")},
                              {"who", util::text_of(e.payload, "who")},
                              {"when", e.ts},
                              {"confidence", e.payload.contains("confidence") ? e.payload["confidence"] : json(nullptr)}});
  // Rung 4 and, for a message without promises or events, rungs 7 to 10
  // only read and write the store, so they are decided inside the reading's
  // transaction. The lanes may ask the judge or deliver: they follow its
  // commit.
  auto rung_four = [&](bool commit) -> std::optional<int> {
    // An empty result means the ladder goes on. The policy has to say so explicitly to stop it: a
    // missing suppressed counts as false, and a missing work_admitted does not block.
    if (!seams().message_policy) return std::nullopt;
    const json policy = seams().message_policy(con, cfg, msg);
    const char* retained = "Source retained; no useful work or owner input required.";
    if (policy.value("suppressed", false) == true)
      return insert("ignore", "local_mail_triage", retained, {"engagement_not_warranted"}, 1.0, 1, commit);
    if (policy.contains("work_admitted") && policy["work_admitted"] == false)
      return insert("remember", "context_without_engagement", retained, {"engagement_not_warranted"}, 1.0, 1, commit);
    return std::nullopt;
  };
  auto last_rungs = [&](const std::optional<MessageReasoning>& reasoning, bool commit) {
    // A hint to act or ask comes first, so it leaves an open row even when the sender is unknown.
    if (reasoning && (reasoning->decision_hint == "act" || reasoning->decision_hint == "ask"))
      return insert(reasoning->decision_hint, "review_message", reasoning->summary, reasoning->reason_codes,
                    reasoning->confidence, 0, commit);
    // Stands before the memory step, so a message from a sender without an alias does not form a
    // memory.
    if (!own && dc_text(msg, "sender_alias").empty())
      return insert("remember", "unknown_sender_observed", "Unknown " + source + " sender is waiting in quarantine.",
                    {UNKNOWN_SENDER_REF}, 1.0, 1, commit);
    if (_remember_reasoning(con, clock, msg, reasoning))
      return insert("remember", "remember_thread_context", reasoning->summary, reasoning->reason_codes,
                    reasoning->confidence, 1, commit);
    return insert("ignore", "no_actionable_content", "No actionable " + source + " signal found.",
                  {"no_actionable_content"}, 1.0, 1, commit);
  };
  std::optional<int> settled;
  bool four_passed = false;
  // The callback runs inside the reading's transaction. It tries the policy first, and goes
  // through the last rungs only if no promise or event waits for a lane. The messages left
  // unsettled are decided after the commit.
  const std::optional<MessageReasoning> reasoning =
      _reasoning(con, cfg, clock, ref, msg, candidates, [&](const MessageReasoning& r) {
        if ((settled = rung_four(false))) return;
        four_passed = true;
        if (promises_rows.empty() && events.empty()) settled = last_rungs(r, false);
      });
  // A settled value of 0 also returns here: it means the row already existed, and the lanes must
  // not run for it.
  if (settled) return *settled;
  // The policy has not been asked if there was no reading, which is the case without a local
  // model. It is asked now, with a commit of its own.
  if (!four_passed)
    if (const auto written = rung_four(true)) return *written;
  if (!promises_rows.empty()) {
    const int wrote = _decide_promise(con, cfg, clock, push, msg, promises_rows.front(), ref, reasoning, historical);
    // The event is added to the promise's row and may send its own notice. It is skipped when the
    // promise lane wrote nothing, because the row then comes from another decision.
    if (wrote == 1 && !events.empty())
      decide_event(con, cfg, clock, push, msg, events.front(), ref, reasoning, historical, false);
    return wrote;
  }
  // The first event speaks for the message, as there is one row per source ref. Later events stay
  // stored without a decision of their own.
  if (!events.empty()) return decide_event(con, cfg, clock, push, msg, events.front(), ref, reasoning, historical);
  return last_rungs(reasoning, true);
}

// Runs in two parts with separate limits: messages closed without derivation first, then those
// that need the model. A limit of 5 allows up to 5 rows from the first part and 5 attempts in the
// second, so the total can reach 10.
std::int64_t decide_pending(Db& con, const json& cfg, const util::Clock& clock, const Push& push, int limit) {
  if (limit <= 0) return 0;
  const std::string floor = processing_window::lower_bound(cfg, clock, read_intake_settings(cfg).digest_from);
  // Comes before the query below, so that the query sees whatever this step changed.
  intake_state::recover_false_closures(con, cfg, clock, 25);
  std::string sql =
      "SELECT m.* FROM messages m WHERE m.processed = 1"
      " AND NOT EXISTS (SELECT 1 FROM intake_decisions d WHERE d.source_ref = 'message:' || m.id)"
      " AND NOT EXISTS (SELECT 1 FROM message_repair_status r WHERE r.message_id = m.id AND r.reason = 'content_deferred')";
  std::vector<store::Param> params;
  if (!floor.empty()) {
    sql += " AND m.ts >= ?";
    params.emplace_back(floor);
  }
  sql += " ORDER BY m.id";
  std::vector<Row> candidates = con.query(sql, params);
  // The query compares ts as text and has no such condition when the floor is empty. This pass
  // applies the window's own test to the rows that remain.
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [&](const Row& r) { return !processing_window::admits(dc_text(r, "ts"), floor); }),
                   candidates.end());
  std::int64_t made = 0;
  std::vector<Row> derivable;
  for (const Row& r : candidates) {
    if (_derive_allowed(con, dc_text(r, "source"))) {
      derivable.push_back(r);
      continue;
    }
    if (made >= limit) continue;   // removed either way; a later pass decides it
    made += decide_message(con, cfg, clock, push, r);
  }
  // Counts attempts, not rows, so a run of deferred messages cannot go past the limit either.
  for (int attempt = 0; attempt < limit; ++attempt) {
    const auto next = intake_state::next_message(con, derivable, clock);
    if (!next) break;
    const std::int64_t id = next->int_or("id");
    // Taken off the list before it is decided. A message that throws Deferred would otherwise be
    // offered again in the same pass and use up the attempts.
    derivable.erase(std::remove_if(derivable.begin(), derivable.end(), [&](const Row& r) { return r.int_or("id") == id; }),
                    derivable.end());
    // Asked before each decision, so the pass stops between messages when foreground work wants
    // the turn. The message just taken has no row yet and can be picked up by a later pass.
    if (scheduler::foreground::yield_text(con, cfg, clock)) break;
    try {
      made += decide_message(con, cfg, clock, push, *next);
    } catch (const Deferred&) {
      // Deferred concerns this message alone, so the next one is tried. The two exceptions below
      // come from a shared allowance that further messages would meet as well, so they end the
      // loop; the rows made so far still count.
      continue;
    } catch (const llm::allowance_order::BackgroundDeferred&) {
      break;
    } catch (const privacy::DailyAllowanceExceeded&) {
      break;
    }
  }
  return made;
}

}  // namespace kavio::intake::decisions
