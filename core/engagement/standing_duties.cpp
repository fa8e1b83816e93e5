/*
 * Reviews at most one piece of routine mail per call: run_one checks the duty, the model, the
 * daily limit and the gate, takes a message from next_candidate, has the model judge it and
 * records the answer. Cursor and gate are JSON in the key-value store, while the daily count comes
 * from steps logged on one shared responsibility row. Order matters: the gate closes in the
 * transaction that takes the case, the claim precedes the review step, and the gate is reset last.
 * duty_history sums up the receipt steps by day.
 */
#include "engagement/standing_duties.hpp"

#include <chrono>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include "engagement/engagement.hpp"
#include "intake/extract.hpp"
#include "llm/inference.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"
#include "work/work_scheme.hpp"

namespace kavio::standing_duties {

using nlohmann::ordered_json;
using store::Db;
using store::Row;

// run_one puts engagement::GUIDE in front of this text, so it is not the whole system prompt.
const char* const SYSTEM_TAIL =
    "Return only the engagement object. The enabled standing duty is local_mail_triage: it keeps routine mail out "
    "of active work by local suppression only. Preserve wanted newsletters, ambiguous cases and anything of personal "
    "benefit. A clear routine notice needs a confidence of at least 0.95. A missing fact does not justify work. No "
    "mailbox operation is available: nothing is moved, deleted or unsubscribed.";

const char* const SYSTEM = SYSTEM_TAIL;

namespace {

// A missing, malformed or non-object value reads as an empty object, since parsing without
// exceptions gives a discarded value. A damaged cursor or gate thus counts as unset.
ordered_json sd_kv_json(Db& con, const char* key) {
  const auto text = store::kv_get(con, key);
  if (!text) return ordered_json::object();
  ordered_json v = ordered_json::parse(*text, nullptr, false);
  return v.is_object() ? v : ordered_json::object();
}

std::string sd_json(const ordered_json& v) { return util::json_text(v, util::JsonForm::Readable); }

// Names the dynamic type of e without its namespaces, so a::b::Failure becomes Failure.
// __cxa_demangle returns memory from malloc, hence the std::free deleter; when it fails, the
// mangled name is used.
std::string sd_class(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string full = status == 0 && name ? name.get() : typeid(e).name();
  const auto at = full.rfind("::");
  return at == std::string::npos ? full : full.substr(at + 2);
}

// The first n code points (malformed bytes count one each), and whether the
// text was longer.
std::pair<std::string, bool> sd_prefix(const std::string& s, std::size_t n) {
  // Cutting by code point keeps characters whole: with n = 2, three two-byte letters give the
  // first 4 bytes and true.
  std::size_t pos = 0, count = 0;
  while (pos < s.size() && count < n) {
    char32_t c;
    if (!util::next_code_point(s, pos, c)) ++pos;
    ++count;
  }
  return {s.substr(0, pos), pos < s.size()};
}

std::optional<util::Instant> sd_gate_until(Db& con) {
  const ordered_json g = sd_kv_json(con, GATE_KEY);
  if (!g.contains("until") || !g["until"].is_string()) return std::nullopt;
  return util::parse_iso_instant(g["until"].get<std::string>(), true);
}

// Counts the steps run_one logs after a successful claim, so the tool name must match the one
// written there. Days are compared by their first ten characters, such as 2026-06-01.
std::int64_t sd_reviews_today(Db& con, const util::Clock& clock) {
  const std::string day = util::iso_utc(clock.now()).substr(0, 10);
  return con
      .scalar_int(
          "SELECT COUNT(*) FROM agent_steps s JOIN responsibilities r ON r.id = s.responsibility_id "
          "WHERE r.work_key = ? AND s.tool = 'standing_duty_review' AND substr(s.created_at, 1, 10) = ?",
          {std::string(WORK_KEY), day})
      .value_or(0);
}

// Makes no commit of its own; run_one calls it inside its transaction and again just before its
// last commit.
void sd_set_gate(Db& con, util::Instant until) {
  store::kv_set(con, GATE_KEY, sd_json(ordered_json{{"until", util::iso_utc(until)}}));
}

// A caller that passes its own ask needs no model settings; otherwise either remote inference or a
// non-empty local model name is required.
bool sd_model_available(const ordered_json& cfg, const Ask& ask) {
  if (ask) return true;
  if (llm::inference::remote(cfg)) return true;
  return cfg.is_object() && cfg.contains("local_model") && cfg["local_model"].is_object() &&
         cfg["local_model"].contains("name") && cfg["local_model"]["name"].is_string() &&
         !cfg["local_model"]["name"].get<std::string>().empty();
}

// Covers subject and body only, so a change to another column leaves the marker the same.
std::string sd_marker(const Row& m) {
  return util::sha256_hex(m.opt_text("subject").value_or("") + "\n" + m.opt_text("body").value_or(""));
}

}  // namespace

// Scans from newest to oldest, looking at up to PAGE rows per call. The cursor is committed even
// when nothing is found, and that commit would also end a transaction the caller had open.
std::optional<Row> next_candidate(Db& con, const ordered_json& cfg) {
  const ordered_json cursor = sd_kv_json(con, CURSOR_KEY);
  const std::int64_t before = cursor.contains("before") && cursor["before"].is_number_integer()
                                  ? cursor["before"].get<std::int64_t>()
                                  : 0;
  // The LEFT JOIN and COALESCE keep senders that have no class row, while a sender with a
  // non-empty owner_class drops out of the pool.
  const auto rows = con.query(
      "SELECT m.* FROM messages m LEFT JOIN mail_sender_class c ON c.sender = lower(m.sender_raw) "
      "WHERE m.source = 'mail' AND m.is_from_me = 0 AND COALESCE(c.owner_class, '') = '' "
      "AND (m.is_bulk = 1 OR c.class = 'triggered') AND (? = 0 OR m.id < ?) "
      "ORDER BY m.id DESC LIMIT ?",
      {before, before, static_cast<std::int64_t>(PAGE)});
  std::optional<Row> found;
  for (const auto& r : rows) {
    const ordered_json policy = engagement::message_policy(con, r, &cfg);
    if (policy.value("current", false) == true || policy.value("protected", false) == true) continue;
    found = r;
    break;
  }
  // A hit at id 840 makes the next call look below 840. A full page of 100 without a hit continues
  // below its last id; a shorter page stores 0, which starts again at the newest message.
  std::int64_t next = 0;
  if (found) next = found->get_int("id");
  else if (static_cast<int>(rows.size()) == PAGE) next = rows.back().get_int("id");
  store::kv_set(con, CURSOR_KEY, sd_json(ordered_json{{"before", next}}));
  con.commit();
  return found;
}

std::optional<ordered_json> run_one(Db& con, const ordered_json& cfg, const util::Clock& clock, const Ask& ask) {
  // 1-2.
  if (!engagement::enabled(con, cfg, "local_mail_triage") || !sd_model_available(cfg, ask)) return std::nullopt;
  const auto started = clock.now();
  // Limit and gate are tested before next_candidate because that call moves the cursor; a refused
  // run must not use up a candidate.
  if (sd_reviews_today(con, clock) >= MAX_REVIEWS_PER_DAY) return std::nullopt;
  if (auto until = sd_gate_until(con); until && *until > started) return std::nullopt;
  const auto msg = next_candidate(con, cfg);
  if (!msg) return std::nullopt;
  const std::int64_t message_id = msg->get_int("id");
  const std::string ref = "message:" + std::to_string(message_id);
  // 4. Close the gate and take the singleton case in one write.
  std::int64_t case_id = 0;
  {
    store::ImmediateTx tx(con);
    // Tested again inside the write transaction, as another run may have closed the gate or used
    // the last review since the first checks.
    if (auto until = sd_gate_until(con); until && *until > started) return std::nullopt;
    if (sd_reviews_today(con, clock) >= MAX_REVIEWS_PER_DAY) return std::nullopt;
    if (!engagement::enabled(con, cfg, "local_mail_triage")) return std::nullopt;
    // A start at 10:00 keeps the duty shut until 10:20 if nothing resets the gate, as when the
    // claim is refused.
    sd_set_gate(con, started + std::chrono::minutes(20));
    const std::string now = util::iso_utc(started);
    // The row with this work key is reused, so a case the previous review left done goes back to
    // working.
    if (auto id = con.scalar_int("SELECT id FROM responsibilities WHERE work_key = ?", {std::string(WORK_KEY)})) {
      case_id = *id;
      con.exec("UPDATE responsibilities SET updated_at = ?, state = 'working' WHERE id = ?", {now, case_id});
    } else {
      con.exec(
          "INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_reason, "
          "judgment, rationale, operation, state, work_key) VALUES (?, ?, 0, ?, 'standing_duty', "
          "'Local mail triage', 'Retain sources; avoid unnecessary work', 'investigate', 'working', ?)",
          {now, now, now, std::string(WORK_KEY)});
      case_id = con.last_insert_rowid();
    }
    tx.commit();
  }
  // 6. The review's work item; a refused claim leaves only the gate.
  const std::string marker = sd_marker(*msg);
  work::EnqueueRequest req;
  // The start time gives a later review of the same unchanged message a key of its own.
  req.key = "mail-review:" + std::to_string(case_id) + ":" + std::to_string(message_id) + ":" + marker + ":" +
            util::iso_utc(started);
  req.kind = "mail_review";
  req.goal = "Keep routine mail out of active work";
  req.trigger = "standing_duty_due";
  req.source_ref = ref;
  req.source_version = marker;
  const std::int64_t work_id = work::enqueue(con, clock, req);
  work::ClaimRequest claim;
  claim.executor = "mail_triage";
  claim.work_id = work_id;
  const auto attempt = work::claim(con, clock, claim);
  if (!attempt) return std::nullopt;
  // 5. The review step, once the review is truly under way.
  responsibility::record_step(con, clock, case_id, "standing_duty_review",
                              {{"source_ref", ref}, {"source_revision", msg->get_int("source_revision")}},
                              {{"status", "started"}, {"effect", "local_only"}});
  // 7-9.
  ordered_json result;
  {
    // The scope spans the model call and the recording, and ends before work::finish is called.
    work::WorkContext scope(con, *attempt);
    try {
      const std::string body = msg->opt_text("body").value_or("");
      const auto [shown, cut] = sd_prefix(body, BODY_CHARS);
      const std::string alias = msg->opt_text("sender_alias").value_or("");
      const std::string name = msg->opt_text("sender_name").value_or("");
      const ordered_json packet = {
          {"source_ref", ref},
          {"subject", msg->opt_text("subject").value_or("")},
          {"body", shown},
          {"source", msg->get_text("source")},
          {"sent_at", msg->get_text("ts")},
          {"conversation_kind", msg->get_text("conversation_kind")},
          {"is_bulk", msg->get_int("is_bulk") != 0},
          {"bulk_reason", msg->get_text("bulk_reason")},
          {"sender", !alias.empty() ? alias : !name.empty() ? name : std::string("unknown")},
          {"whole_message", !cut}};
      const std::string system = std::string(engagement::GUIDE) + "\n\n" + SYSTEM_TAIL;
      const std::string user = util::json_text(packet, util::JsonForm::Readable, util::NonAscii::Keep);
      ordered_json answer =
          ask ? ask(cfg, system, user, &con, PURPOSE, engagement::SCHEMA())
              : intake::extract::ollama_json(cfg, system, user, &con, PURPOSE, engagement::SCHEMA(), &clock, false,
                                             false, true);
      // The model saw only the first 8000 characters, so its class and duty are overwritten before
      // recording: a partial reading ends as uncertain with no standing duty.
      if (cut && answer.is_object()) {
        answer["classification"] = "uncertain";
        answer["standing_duty"] = "";
      }
      std::optional<ordered_json> receipt;
      // The claim is checked again and the message read afresh, since either may have changed
      // during the model call. A lost claim, a deleted message and a refused record all end as
      // source_changed.
      if (work::current_valid(con, clock)) {
        const auto live = con.query_one("SELECT * FROM messages WHERE id = ?", {message_id});
        if (live) receipt = engagement::record_message(con, cfg, clock, *live, answer);
      }
      if (receipt)
        result = {{"status", "reviewed"}, {"source_ref", ref}, {"effect", receipt->value("effect", "retained")}};
      else
        result = {{"status", "source_changed"}, {"source_ref", ref}, {"effect", "retained"}};
    } catch (const std::exception& e) {
      // Drops half-done writes, which the commits further down would otherwise make permanent.
      if (con.in_transaction()) con.rollback();
      result = {{"status", "unavailable"}, {"error_type", sd_class(e)}, {"effect", "retained"}};
    }
  }
  // 10-12.
  const bool unavailable = result["status"] == "unavailable";
  work::FinishOptions fin;
  fin.outcome = unavailable ? "blocked" : "done";
  // Only a pointer is handed over, so result must outlive the call to finish.
  fin.result = &result;
  if (unavailable) fin.waiting_reason = "unavailable";
  work::finish(con, clock, *attempt, fin);
  // duty_history selects on this tool name and reads status and effect from the result.
  responsibility::record_step(con, clock, case_id, "standing_duty_receipt", ordered_json::object(), result);
  responsibility::Transition t;
  t.result = result;
  // The case ends as done even when the model was unavailable; the failure lives on in the result
  // and the gate.
  responsibility::transition(con, clock, case_id, "done", t);
  // A failure noted at 10:02 shuts the duty until 16:02. Otherwise the gate moves back to the
  // start time, which no longer blocks a later call.
  sd_set_gate(con, unavailable ? clock.now() + std::chrono::hours(6) : started);
  con.commit();
  return ordered_json{{"worked", "standing_duty"}, {"reason", result["status"]}};
}

ordered_json duty_history(Db& con) {
  ordered_json out = ordered_json::array();
  // Counts receipts, not started reviews, and days without one get no entry. SQLite comparisons
  // yield 1 or 0, so each SUM is a count; json_valid keeps unreadable results away from
  // json_extract.
  const auto rows = con.query(
      "SELECT substr(s.created_at, 1, 10) AS day, COUNT(*) AS attempted, "
      "SUM(json_extract(s.result, '$.status') = 'reviewed') AS reviewed, "
      "SUM(json_extract(s.result, '$.status') = 'unavailable') AS unavailable, "
      "SUM(json_extract(s.result, '$.status') = 'source_changed') AS source_changed, "
      "SUM(json_extract(s.result, '$.effect') = 'local_suppression') AS handled "
      "FROM agent_steps s JOIN responsibilities r ON r.id = s.responsibility_id "
      "WHERE r.work_key = ? AND s.tool = 'standing_duty_receipt' AND json_valid(s.result) "
      "GROUP BY day ORDER BY day DESC LIMIT 14",
      {std::string(WORK_KEY)});
  for (const auto& r : rows)
    out.push_back({{"day", r.get_text("day")},
                   {"attempted", r.get_int("attempted")},
                   {"reviewed", r.get_int("reviewed")},
                   {"unavailable", r.get_int("unavailable")},
                   {"source_changed", r.get_int("source_changed")},
                   {"handled", r.get_int("handled")}});
  return out;
}

}  // namespace kavio::standing_duties
