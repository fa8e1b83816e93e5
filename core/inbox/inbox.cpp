/*
 * Keeps the questions put to the owner, each tied to a gate: the case, action or agenda block
 * whose decision it concerns. admit() checks a question and inserts it as open; answer(),
 * withdraw() and reconcile() close it with updates that require stage = 'open', so a row is closed
 * only once. gate_state() tells whether the decision can still be influenced, and both answer()
 * and reconcile() close questions whose gate has moved on. Text is stored scrubbed; answer() and
 * digest() rehydrate it for display, while answers() and latest_answer() return the stored form.
 */
#include "inbox/inbox.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "agenda/tomorrow/tomorrow_work.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::inbox {

using nlohmann::ordered_json;

// The kinds parse_gate() accepts. gate_state() has a branch for each, so a new kind needs both.
const std::vector<std::string>& GATE_KINDS() {
  static const std::vector<std::string> v = {"responsibility", "planning_case", "action", "agenda_block"};
  return v;
}
// A row starts as open; the other three stages are final, as no statement here reopens a question.
const std::vector<std::string>& STAGES() {
  static const std::vector<std::string> v = {"open", "answered", "withdrawn", "expired"};
  return v;
}
// The codes admit() can refuse with; the four about choices and the default reading come from
// question_options(). The functions spell them as literals, so keep both in step.
const std::vector<std::string>& REFUSALS() {
  static const std::vector<std::string> v = {"already_open",     "gate_missing",     "gate_settled",   "unknown_gate",
                                             "empty_question",   "choice_too_long",  "too_few_choices", "too_many_choices",
                                             "recently_answered", "no_default_reading"};
  return v;
}

namespace {

bool among(const std::vector<std::string>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A missing column, a NULL or any type other than text and integer reads as "", so callers cannot
// tell these from an empty text.
std::string text_col(const store::Row& row, const char* col) {
  if (!row.has(col)) return "";
  const auto& v = row[col];
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
  return "";
}

std::string keep_text(const ordered_json& v) { return util::json_text(v, util::JsonForm::Readable, util::NonAscii::Keep); }

// Parses without exceptions: broken JSON or a value that is not a list gives an empty list.
ordered_json json_list(const std::string& text) {
  auto v = ordered_json::parse(text, nullptr, false);
  return !v.is_discarded() && v.is_array() ? v : ordered_json::array();
}

// The form in which questions and choices are compared: "Yes  Please" and "yes please" fold to the
// same text. Stored question keys are built with it, so changing it stops old rows from matching.
std::string fold(const std::string& s) { return privacy::casefold(privacy::collapse_ws(s)); }

bool ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Stricter than parse_gate(): the text "3" is refused here, as is 3.0, which JSON holds as a
// float.
std::optional<std::int64_t> whole_id(const ordered_json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;   // booleans, fractions, text
}

// The result is compared with stored times as text inside SQL, so those times must be written by
// iso_utc() too. Negative days count as 0.
std::string days_before(const util::Clock& clock, int days) {
  return util::iso_utc(clock.now() - std::chrono::days(std::max(0, days)));
}

std::string local_today(const util::Clock& clock, const std::string& zone) {
  util::LocalTime lt;
  try {
    lt = util::to_local(clock.now(), zone);
  } catch (const std::exception&) {
    // A zone that cannot be resolved falls back to UTC instead of failing the gate reading.
    lt = util::to_local(clock.now(), "UTC");
  }
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(lt.wall)};
  char b[16];
  // Zero padding makes text order equal date order, which gate_state() relies on: "2024-09-30"
  // sorts before "2024-10-01".
  std::snprintf(b, sizeof b, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return b;
}

bool is_planning_case(const ordered_json& c) {
  // The case must have this key: operator[] on a const JSON object does not add a missing one.
  const auto& p = c["operation_payload"];
  return p.is_object() && p.contains("protocol") && p["protocol"] == PLANNING_PROTOCOL;
}

// True only when this call closed the row; a question that is absent or already closed gives false
// and keeps its first reason. withdrawn_at also holds the time for the expired stage. Committing
// is left to the caller.
bool close_question(store::Db& con, const util::Clock& clock, std::int64_t id, const std::string& stage,
                    const std::string& reason) {
  return con.exec("UPDATE inbox_questions SET stage = ?, withdrawn_at = ?, withdraw_reason = ?"
                  " WHERE id = ? AND stage = 'open'",
                  {stage, util::iso_utc(clock.now()), reason, id}) > 0;
}

// The closing (stage, reason) of a question whose gate reads `st`, or none
// while the question is still needed.
std::optional<std::pair<std::string, std::string>> closing(store::Db& con, const store::Row& q, const GateState& st) {
  if (st.state == "expired") return std::pair<std::string, std::string>{"expired", "decision_time_passed"};
  // The state becomes part of the reason: "settled" gives "decision_settled" and "missing" gives
  // "decision_missing". Only a live gate goes on to the check that its case still carries the
  // question.
  if (st.state != "live") return std::pair<std::string, std::string>{"withdrawn", "decision_" + st.state};
  if (auto r = carried_reason(con, q, st.kind)) return std::pair<std::string, std::string>{"withdrawn", *r};
  return std::nullopt;
}

std::string age_text(const std::string& created_at, const util::Clock& clock) {
  const auto t = util::parse_iso_instant(created_at, false);
  if (!t) return "";
  const double hours = std::chrono::duration<double>(clock.now() - *t).count() / 3600.0;
  // A creation time in the future gives negative hours and also reads as "just now".
  if (hours < 1) return "just now";
  // nearbyint in the default rounding mode sends halves to the even neighbour.
  if (hours < 24) return std::to_string(static_cast<long long>(std::nearbyint(hours))) + "h ago";
  // The branch is chosen before rounding, so 23.6 hours reads "24h ago", while 36 hours is 1.5
  // days and reads "2d ago".
  return std::to_string(static_cast<long long>(std::nearbyint(hours / 24))) + "d ago";
}

}  // namespace

// Starts from the defaults and takes over integers only, so a missing section or a value of
// another type leaves the default in place. A negative repeat_days becomes 0; the two choice
// limits are used as written.
Settings settings(const ordered_json& cfg) {
  Settings s;
  if (!cfg.is_object()) return s;
  auto sec = cfg.find("inbox");
  if (sec == cfg.end() || !sec->is_object()) return s;
  auto take = [&](const char* key, int& into) {
    auto it = sec->find(key);
    if (it != sec->end() && it->is_number_integer()) into = static_cast<int>(it->get<std::int64_t>());
  };
  take("repeat_days", s.repeat_days);
  take("max_choices", s.max_choices);
  take("max_choice_chars", s.max_choice_chars);
  if (s.repeat_days < 0) s.repeat_days = 0;
  return s;
}

// Cleans the offered choices and reports the first rule they break; reason stays empty when they
// pass. Labels keep the order in which they were offered, which matters because answer() accepts a
// position in that list.
ChoiceCheck question_options(const ordered_json& choices, const std::string& default_reading, const ordered_json& cfg) {
  const Settings s = settings(cfg);
  ChoiceCheck out;
  std::set<std::string> seen;
  if (choices.is_array()) {
    for (const auto& c : choices) {
      if (!c.is_string()) continue;
      std::string label = privacy::collapse_ws(c.get<std::string>());
      // Repeats are dropped before counting: "Yes", "yes" and "No" leave two labels, while "Yes"
      // and "yes" alone leave one and fail as too_few_choices.
      if (label.empty() || !seen.insert(privacy::casefold(label)).second) continue;
      out.labels.push_back(std::move(label));
    }
  }
  out.reading = privacy::collapse_ws(default_reading);
  if (out.labels.size() < 2) out.reason = "too_few_choices";
  else if (static_cast<int>(out.labels.size()) > s.max_choices) out.reason = "too_many_choices";
  else if (std::any_of(out.labels.begin(), out.labels.end(), [&](const std::string& l) {
             return static_cast<int>(privacy::char_count(l)) > s.max_choice_chars;
           }))
    out.reason = "choice_too_long";
  else if (out.reading.empty()) out.reason = "no_default_reading";
  return out;
}

// Accepts "action:12", ["action", 12] and ["action", "12"], and gives nothing for any other shape,
// an unknown kind or an id below 1. The text form splits at the first colon, so "action:1:2"
// leaves "1:2" as its id and fails the digit check.
std::optional<Gate> parse_gate(const ordered_json& gates) {
  std::string kind;
  ordered_json id;
  if (gates.is_string()) {
    const std::string text = gates.get<std::string>();
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    kind = text.substr(0, colon);
    id = text.substr(colon + 1);
  } else if (gates.is_array() && gates.size() == 2 && gates[0].is_string()) {
    kind = gates[0].get<std::string>();
    id = gates[1];
  } else {
    return std::nullopt;
  }
  if (!among(GATE_KINDS(), kind)) return std::nullopt;
  std::int64_t n = 0;
  if (id.is_number_integer()) {
    n = id.get<std::int64_t>();
  } else if (id.is_string()) {
    const std::string t = privacy::strip(id.get<std::string>());
    // 18 digits always fit a signed 64-bit integer, whose largest value has 19, so stoll() cannot
    // overflow.
    if (!ascii_digits(t) || t.size() > 18) return std::nullopt;
    n = std::stoll(t);
  } else {
    return std::nullopt;   // booleans and fractions are no ids
  }
  // This also catches unsigned JSON numbers too large for int64, which turn negative in the
  // conversion above.
  if (n <= 0) return std::nullopt;
  return Gate{kind, n};
}

// Reads the gate as live, settled, expired or missing. The kind in the result can differ from the
// one passed in: a "responsibility" gate whose case follows the planning protocol comes back as
// "planning_case". admit() stores that returned kind and answer() chooses its follow-up by it, so
// use it instead of the argument.
GateState gate_state(store::Db& con, const util::Clock& clock, const std::string& kind, std::int64_t gate_id) {
  if (kind == "responsibility" || kind == "planning_case") {
    auto c = responsibility::get(con, gate_id);
    if (!c) return {"missing", kind};
    if (is_planning_case(*c)) {
      const std::string state = (*c)["state"].get<std::string>();
      // A finished case is settled whatever its agenda says, so this comes before the agenda is
      // read.
      if (state == "done" || state == "cancelled") return {"settled", "planning_case"};
      std::optional<store::Row> agenda;
      if ((*c)["agenda_id"].is_number_integer())
        agenda = con.query_one("SELECT local_date, status, timezone FROM agendas WHERE id = ?",
                               {(*c)["agenda_id"].get<std::int64_t>()});
      if (!agenda) return {"missing", "planning_case"};
      // The day is judged in the agenda's own time zone: an agenda for 1 May can still be live
      // throughout that local day and expires when 2 May begins there.
      if (text_col(*agenda, "local_date") < local_today(clock, text_col(*agenda, "timezone")))
        return {"expired", "planning_case"};
      return {text_col(*agenda, "status") == "draft" ? "live" : "settled", "planning_case"};
    }
    // The case exists but does not follow the planning protocol, so there is no planning case
    // under this id.
    if (kind == "planning_case") return {"missing", kind};
    // A case whose thread may no longer be worked has expired.
    const auto& node = (*c)["source_node_id"];
    if (node.is_number_integer() && !responsibility::thread_workable(con, clock, node.get<std::int64_t>()))
      return {"expired", kind};
    return {responsibility::is_open_state((*c)["state"].get<std::string>()) ? "live" : "settled", kind};
  }
  if (kind == "action") {
    auto status = con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {gate_id});
    if (!status) return {"missing", kind};
    if (*status == "draft" || *status == "approved" || *status == "proposed") return {"live", kind};
    return {*status == "expired" ? "expired" : "settled", kind};
  }
  if (kind == "agenda_block") {
    // The inner join makes a block whose agenda is gone read as missing.
    auto b = con.query_one("SELECT b.end_at, b.status AS block_status, a.status AS agenda_status"
                           " FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id WHERE b.id = ?",
                           {gate_id});
    if (!b) return {"missing", kind};
    const auto end = util::parse_iso_instant(text_col(*b, "end_at"), false);
    // Time is checked before status, so a finished block whose end has passed is expired, not
    // settled. An end time that cannot be parsed never expires the block.
    if (end && *end <= clock.now()) return {"expired", kind};
    const std::string agenda = text_col(*b, "agenda_status");
    if (text_col(*b, "block_status") != "planned" || (agenda != "draft" && agenda != "accepted"))
      return {"settled", kind};
    return {"live", kind};
  }
  return {"missing", kind};
}

// Returns either the new question's id or one refusal code, and writes nothing when a check
// refuses. With commit false the row stays in the caller's transaction, which the caller must
// commit.
Admission admit(store::Db& con, const util::Clock& clock, const std::string& question, const ordered_json& gates,
                const ordered_json& choices, const std::string& default_reading, const ordered_json& source_refs,
                const std::string& asker, const ordered_json& cfg, bool commit) {
  auto refuse = [](const char* r) { return Admission{std::nullopt, std::string(r)}; };
  const std::string collapsed = privacy::collapse_ws(question);
  if (collapsed.empty()) return refuse("empty_question");
  const auto gate = parse_gate(gates);
  if (!gate) return refuse("unknown_gate");
  const GateState st = gate_state(con, clock, gate->kind, gate->id);
  if (st.state == "missing") return refuse("gate_missing");
  if (st.state != "live") return refuse("gate_settled");
  // Looks up the kind gate_state() returned, so one planning case asked about under both kind
  // names still counts as the same gate.
  if (con.scalar_int("SELECT 1 FROM inbox_questions WHERE gate_kind = ? AND gate_id = ? AND stage = 'open'",
                     {st.kind, gate->id}))
    return refuse("already_open");
  const ChoiceCheck opts = question_options(choices, default_reading, cfg);
  if (opts.reason) return Admission{std::nullopt, *opts.reason};
  // Scrubbing comes before folding, so the key is built from the text that is stored and holds
  // nothing the scrub took out.
  const std::string scrubbed = privacy::scrub(con, collapsed, false);
  const std::string key = fold(scrubbed);
  // This check ignores the gate: the same question answered recently about another case is refused
  // too. Withdrawn and expired questions do not count, as nobody answered them.
  if (con.scalar_int("SELECT 1 FROM inbox_questions WHERE question_key = ? AND stage = 'answered'"
                     " AND answered_at >= ? LIMIT 1",
                     {key, days_before(clock, settings(cfg).repeat_days)}))
    return refuse("recently_answered");
  ordered_json labels = ordered_json::array();
  for (const auto& l : opts.labels) labels.push_back(privacy::scrub(con, l, false));
  ordered_json refs = ordered_json::array();
  if (source_refs.is_array()) {
    for (const auto& r : source_refs) {
      // Keeps the first MAX_SOURCE_REFS distinct, non-empty text references in their given order;
      // other entries are skipped and do not use up the limit.
      if (refs.size() >= MAX_SOURCE_REFS) break;
      if (!r.is_string() || r.get<std::string>().empty()) continue;
      if (std::find(refs.begin(), refs.end(), r) == refs.end()) refs.push_back(r);
    }
  }
  try {
    con.exec("INSERT INTO inbox_questions (created_at, question, question_key, gate_kind, gate_id, choices,"
             " default_reading, source_refs, asker, stage) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'open')",
             {util::iso_utc(clock.now()), scrubbed, key, st.kind, gate->id, keep_text(labels),
              privacy::scrub(con, opts.reading, false), keep_text(refs), asker});
  } catch (const store::SqliteError& e) {
    // A uniqueness conflict on insert is reported like the open-question check above, which covers
    // a row that another connection added after that check. Other database errors are passed on.
    if (!e.is_unique_violation()) throw;
    return refuse("already_open");
  }
  const std::int64_t id = con.last_insert_rowid();
  if (commit) con.commit();
  return Admission{id, std::nullopt};
}

// False when the id is not an integer or the question is not open. With commit true the
// transaction is committed even if nothing was closed, including earlier work of the caller in it.
bool withdraw(store::Db& con, const util::Clock& clock, const ordered_json& question_id, const std::string& reason,
              bool commit) {
  const auto id = whole_id(question_id);
  if (!id) return false;
  const bool closed = close_question(con, clock, *id, "withdrawn", reason);
  if (commit) con.commit();
  return closed;
}

// Gives nothing while the case still points at this question, otherwise the reason it no longer
// does. Only the two case kinds can carry a question; for an action or agenda block the gate's
// state alone decides.
std::optional<std::string> carried_reason(store::Db& con, const store::Row& question, const std::string& kind) {
  if (kind != "responsibility" && kind != "planning_case") return std::nullopt;
  const std::int64_t qid = question.get_int("id");
  auto c = responsibility::get(con, question.get_int("gate_id"));
  if (!c) return std::string("case_missing");
  if (kind == "planning_case") {
    const auto& p = (*c)["operation_payload"];
    // The payload must name this question's id and also hold a non-empty text; an id alone does
    // not count as carried.
    const bool carried = p.contains("inbox_question_id") && p["inbox_question_id"] == ordered_json(qid) &&
                         p.contains("question_text") && p["question_text"].is_string() &&
                         !p["question_text"].get<std::string>().empty();
    return carried ? std::nullopt : std::optional<std::string>("planning_question_replaced");
  }
  const auto& r = (*c)["result"];
  if (r.is_object() && r.contains("inbox_question_id") && r["inbox_question_id"] == ordered_json(qid)) return std::nullopt;
  // rfind() with position 0 is a prefix test: a reference such as "owner:inbox:7" marks evidence
  // that came from the owner.
  if (r.is_object() && r.contains("evidence_ref") && r["evidence_ref"].is_string() &&
      r["evidence_ref"].get<std::string>().rfind("owner:", 0) == 0)
    return std::string("owner_answered_elsewhere");
  return std::string("case_moved_on");
}

// Closes the open questions whose decision no longer needs them and returns how many this call
// closed.
int reconcile(store::Db& con, const util::Clock& clock, bool commit) {
  // One read joins every open question to its case; the ordinary
  // responsibility gate is judged from those columns, while planning cases
  // and the other gate kinds take the full reading.
  auto rows = con.query(
      "SELECT q.id, q.gate_kind, q.gate_id, r.id AS case_id, r.state AS case_state,"
      " r.operation_payload AS case_payload, r.result AS case_result"
      " FROM inbox_questions q LEFT JOIN responsibilities r"
      "  ON q.gate_kind IN ('responsibility', 'planning_case') AND r.id = q.gate_id"
      " WHERE q.stage = 'open' ORDER BY q.id");
  int closed = 0;
  for (const auto& q : rows) {
    const std::string kind = text_col(q, "gate_kind");
    const std::int64_t id = q.get_int("id");
    // The left join leaves case_id NULL when the case is gone; such a question takes the full
    // reading and closes as "decision_missing".
    bool ordinary = kind == "responsibility" && !q.is_null("case_id");
    if (ordinary) {
      // Only a payload that names a protocol can be a planning case.
      const std::string payload = text_col(q, "case_payload");
      // The plain text search avoids parsing most payloads; a match only means that the parsed
      // protocol has to be looked at.
      if (payload.find("protocol") != std::string::npos) {
        const auto p = ordered_json::parse(payload, nullptr, false);
        ordinary = !(p.is_object() && p.contains("protocol") && p["protocol"] == PLANNING_PROTOCOL);
      }
    }
    std::optional<std::pair<std::string, std::string>> close;
    if (ordinary) {
      if (!responsibility::is_open_state(text_col(q, "case_state"))) {
        close = {"withdrawn", "decision_settled"};
      } else {
        const auto r = ordered_json::parse(text_col(q, "case_result"), nullptr, false);
        const bool object = !r.is_discarded() && r.is_object();
        // The reasons repeat those of carried_reason() for an ordinary case, so a change there
        // belongs here as well. A result that is empty or does not parse counts as not carrying
        // the question.
        if (!(object && r.contains("inbox_question_id") && r["inbox_question_id"] == ordered_json(id))) {
          const bool owner = object && r.contains("evidence_ref") && r["evidence_ref"].is_string() &&
                             r["evidence_ref"].get<std::string>().rfind("owner:", 0) == 0;
          close = {"withdrawn", owner ? "owner_answered_elsewhere" : "case_moved_on"};
        }
      }
    } else {
      auto full = con.query_one("SELECT * FROM inbox_questions WHERE id = ?", {id});
      if (!full) continue;
      close = closing(con, *full, gate_state(con, clock, kind, q.get_int("gate_id")));
    }
    // Adds 1 only if the row was still open when the update ran.
    if (close) closed += close_question(con, clock, id, close->first, close->second);
  }
  if (commit) con.commit();
  return closed;
}

// Records the owner's choice and passes it on to the gate in one transaction. Failures raise
// InboxError: 400 for a bad id or choice, 404 for an unknown question, 409 for one already closed
// or overtaken.
ordered_json answer(store::Db& con, const util::Clock& clock, const ordered_json& question_id, const ordered_json& choice) {
  const auto id = whole_id(question_id);
  if (!id) throw InboxError(400, "id must be a number");
  // Takes the write lock before the first read, so no other connection can change the question
  // between the checks and the update. If the caller already has a transaction open, it is used,
  // and the commit or rollback below ends it.
  if (!con.in_transaction()) con.begin_immediate();
  try {
    auto q = con.query_one("SELECT * FROM inbox_questions WHERE id = ?", {*id});
    if (!q) throw InboxError(404, "nothing is waiting under that number");
    if (text_col(*q, "stage") != "open") throw InboxError(409, "that question is already closed");
    const ordered_json labels = json_list(text_col(*q, "choices"));
    std::optional<std::string> label;
    privacy::DisplayBatch display;
    // An integer is a zero-based position: with "Yes" and "No" offered, 1 picks "No". The text "1"
    // is compared with the labels instead.
    if (choice.is_number_integer()) {
      const auto n = choice.get<std::int64_t>();
      if (n >= 0 && n < static_cast<std::int64_t>(labels.size()) && labels[n].is_string())
        label = labels[n].get<std::string>();
    } else if (choice.is_string() && !privacy::strip(choice.get<std::string>()).empty()) {
      const std::string want = fold(choice.get<std::string>());
      for (const auto& l : labels) {
        if (!l.is_string()) continue;
        const std::string stored = l.get<std::string>();
        // The owner sees rehydrated labels while the row holds scrubbed ones, so either form is
        // accepted; the stored form is what gets saved.
        if (fold(stored) == want || fold(privacy::rehydrate(con, stored)) == want) {
          label = stored;
          break;
        }
      }
    }
    if (!label) throw InboxError(400, "choice must be one of the offered answers");
    const GateState st = gate_state(con, clock, text_col(*q, "gate_kind"), q->get_int("gate_id"));
    if (auto c = closing(con, *q, st)) {
      close_question(con, clock, *id, c->first, c->second);
      // Committed before the throw, because the handler below rolls back and would otherwise
      // reopen the question.
      con.commit();
      throw InboxError(409, "that decision has moved on; the earlier reading was kept");
    }
    const std::string now = util::iso_utc(clock.now());
    con.exec("UPDATE inbox_questions SET stage = 'answered', answered_at = ?, answer = ? WHERE id = ? AND stage = 'open'",
             {now, *label, *id});
    const std::string shown = privacy::rehydrate(con, *label);
    ordered_json receipt = ordered_json::object();
    std::optional<std::int64_t> observe;
    if (st.kind == "responsibility") {
      auto c = responsibility::get(con, q->get_int("gate_id"));
      const std::string state = c ? (*c)["state"].get<std::string>() : "missing";
      // Only a case waiting for the owner or for evidence takes the observation. In any other
      // state the answer is still saved, and the receipt says why nothing followed.
      if (state != "waiting_owner" && state != "waiting_evidence") {
        receipt["seam"] = "none";
        receipt["reason"] = "case is " + state;
      } else {
        receipt["seam"] = "responsibility.record_observation";
        receipt["case"] = q->get_int("gate_id");
        receipt["outcome"] = "retry";
        observe = q->get_int("gate_id");
      }
    } else if (st.kind == "planning_case") {
      // The answer is new planning material: the next retry or recovery
      // re-plans; nothing is planned inside the answer's commit.
      const bool marked = agenda::tomorrow_work::mark_new_material(
          con, clock, q->get_int("gate_id"), "inbox:" + std::to_string(*id), false);
      receipt["seam"] = "tomorrow_work.mark_new_material";
      receipt["case"] = q->get_int("gate_id");
      receipt["outcome"] = marked ? "new_material" : "none";
    } else {
      receipt["seam"] = "none";
      receipt["reason"] = "no revision seam for " + st.kind;
    }
    con.exec("UPDATE inbox_questions SET revision = ?, revised_at = ? WHERE id = ?",
             {util::readable_json(receipt), now, *id});
    if (observe) {
      const std::string detail = privacy::rehydrate(con, text_col(*q, "question")) + " — " + shown;
      // Runs before the commit, so if recording fails the answer is undone too and the question
      // stays open.
      responsibility::record_observation(con, clock, *observe, "retry", "owner:inbox:" + std::to_string(*id),
                                         privacy::cut_chars(detail, responsibility::MAX_DETAIL_CHARS), 0);
    }
    con.commit();
    ordered_json out = ordered_json::object();
    out["ok"] = true;
    out["id"] = *id;
    out["answer"] = shown;
    out["revision"] = receipt;
    return out;
  } catch (...) {
    // Undoes the answer, its receipt and any follow-up together, then lets the caller see the
    // original error.
    con.rollback();
    throw;
  }
}

// Lists a gate's answers from oldest to newest; a gate that does not parse gives an empty list.
// Rows are stored under the kind gate_state() returned, so a planning case's answers are found
// under "planning_case".
ordered_json answers(store::Db& con, const ordered_json& gates) {
  ordered_json out = ordered_json::array();
  const auto gate = parse_gate(gates);
  if (!gate) return out;
  for (const auto& r : con.query("SELECT id, question, answer, answered_at, asker FROM inbox_questions"
                                 " WHERE gate_kind = ? AND gate_id = ? AND stage = 'answered' ORDER BY answered_at, id",
                                 {gate->kind, gate->id})) {
    ordered_json a = ordered_json::object();
    a["id"] = r.get_int("id");
    a["question"] = text_col(r, "question");
    a["answer"] = text_col(r, "answer");
    a["answered_at"] = text_col(r, "answered_at");
    a["asker"] = text_col(r, "asker");
    out.push_back(std::move(a));
  }
  return out;
}

// The newest answer wins, with the higher id breaking a tie. The CASE replaces invalid JSON with
// an empty list, since json_each() would otherwise fail the whole query on one bad row.
std::optional<std::string> latest_answer(store::Db& con, const std::string& asker, const std::string& source_ref) {
  // Exact element match: a reference never matches as a part of another.
  return con.scalar_text(
      "SELECT q.answer FROM inbox_questions q WHERE q.asker = ? AND q.stage = 'answered' AND EXISTS ("
      " SELECT 1 FROM json_each(CASE WHEN json_valid(q.source_refs) THEN q.source_refs ELSE '[]' END) e"
      " WHERE e.type = 'text' AND e.value = ?) ORDER BY q.answered_at DESC, q.id DESC LIMIT 1",
      {asker, source_ref});
}

std::int64_t open_count(store::Db& con) {
  return con.scalar_int("SELECT COUNT(*) FROM inbox_questions WHERE stage = 'open'").value_or(0);
}

// Gathers the newest open questions in display form, with counts per stage. limit is held between
// 1 and 200, so 0 shows one question and 500 shows 200.
ordered_json digest(store::Db& con, const util::Clock& clock, int days, int limit) {
  limit = std::clamp(limit, 1, 200);
  privacy::DisplayBatch display;
  ordered_json questions = ordered_json::array();
  for (const auto& r : con.query("SELECT id, created_at, question, choices, default_reading FROM inbox_questions"
                                 " WHERE stage = 'open' ORDER BY created_at DESC, id DESC LIMIT ?",
                                 {limit})) {
    ordered_json q = ordered_json::object();
    q["id"] = r.get_int("id");
    q["question"] = privacy::rehydrate(con, text_col(r, "question"));
    ordered_json choices = ordered_json::array();
    for (const auto& c : json_list(text_col(r, "choices"))) {
      if (c.is_string()) choices.push_back(privacy::rehydrate(con, c.get<std::string>()));
    }
    q["choices"] = choices;
    q["default_reading"] = privacy::rehydrate(con, text_col(r, "default_reading"));
    q["age"] = age_text(text_col(r, "created_at"), clock);
    questions.push_back(std::move(q));
  }
  const std::string since = util::iso_utc(clock.now() - std::chrono::days(days));
  ordered_json counts = ordered_json::object();
  // Counts all open questions regardless of limit and days, so it can exceed the number listed.
  counts["open"] = open_count(con);
  for (const char* stage : {"answered", "withdrawn", "expired"}) {
    // A closed row has its time in answered_at or, if withdrawn or expired, in withdrawn_at;
    // COALESCE lets one query serve all three stages.
    counts[stage] = con.scalar_int("SELECT COUNT(*) FROM inbox_questions WHERE stage = ?"
                                   " AND COALESCE(answered_at, withdrawn_at) >= ?",
                                   {std::string(stage), since})
                        .value_or(0);
  }
  ordered_json out = ordered_json::object();
  out["as_of"] = util::iso_utc(clock.now());
  out["questions"] = questions;
  out["counts"] = counts;
  return out;
}

}  // namespace kavio::inbox
