/*
 * Keeps one planning case per local date as a row in responsibilities, bound to a draft agenda and
 * carrying its working state as JSON in operation_payload. ensure_case creates or rebinds that
 * row, record_plan_result folds a finished planning run into it, and get_context builds the view
 * that public_context, can_retry and the other checks read. Two digests drive the decisions: a
 * fingerprint of the agenda's blocks, and a digest of the material a plan was based on, whose
 * change reopens planning. Planner material and the question inbox are reached through replaceable
 * hooks, which may be empty and are tested before use. A case must exist before a result or notice
 * can be recorded, and the stored retry fields act as a timed claim on it.
 */
#include "agenda/tomorrow/tomorrow_work.hpp"

#include <algorithm>
#include <iostream>
#include <map>

#include "agenda/planner/day_planner.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/tomorrow_work_internal.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::agenda::tomorrow_work {

using util::Instant;

// Reason codes for which can_retry lets a blocked case run again. Codes outside this set, such as
// no_eligible_slot, do not earn a retry by themselves; they need new material or a source repair.
const std::set<std::string>& RETRYABLE_CODES() {
  static const std::set<std::string> codes = {"model_failed", "planning_failed", "invalid_model_output",
                                              "draft_changed_during_retry", "source_support_check_failed"};
  return codes;
}

namespace {

// Function-local static, so the hooks exist from first use regardless of the order in which other
// translation units initialise. The initialisation is thread-safe, but later replacement through
// set_hooks is not locked here.
Hooks& installed() {
  static Hooks h;
  return h;
}

// These texts are written to the judgment column, so a change of wording affects rows written
// afterwards and leaves stored ones as they are.
const char* const JUDGMENT_PREPARE = "Prepare tomorrow";
const char* const JUDGMENT_REVIEW = "Review tomorrow's existing work";
const char* const JUDGMENT_QUESTION = "Tomorrow needs one answer";
const char* const JUDGMENT_GROUNDED = "Tomorrow has grounded work";
const char* const JUDGMENT_ATTENTION = "Tomorrow planning needs attention";

std::string summary_for(const std::string& code) {
  static const std::map<std::string, std::string> sentences = {
      {"model_failed", "I couldn't reach the planning model, so I haven't added work."},
      {"invalid_model_output", "The planning reply was unusable, so I haven't added work."},
      {"no_assignable_work", "I have no confirmed work to place yet."},
      {"no_eligible_slot", "There is no 45-minute space for another work block."},
      {"no_capacity", "There is no 45-minute space for that action."},
      {"no_supported_proposal", "I couldn't justify a specific work block."},
      {"planning_failed", "I couldn't complete the planning step."},
      {"draft_changed_during_retry", "The draft changed while I was planning. Review it and retry."},
  };
  auto it = sentences.find(code);
  // Codes without a sentence of their own, including source_support_check_failed, and results with
  // no code at all end up with this general sentence.
  return it != sentences.end() ? it->second : "I couldn't add grounded work to tomorrow's draft.";
}

// Starting payload for a new or rebound case. The keys are present as null from the start, except
// window_only, which is added just when true because ensure_case tests for its presence rather
// than its value.
Json fresh_payload(const std::string& date, std::int64_t agenda_id, const std::string& fp, bool window_only) {
  Json p = Json::object();
  p["protocol"] = PROTOCOL;
  p["target_date"] = date;
  p["agenda_id"] = agenda_id;
  p["fingerprint"] = fp;
  p["plan_attempted"] = false;
  p["question_id"] = nullptr;
  p["question_goal_ref"] = nullptr;
  p["question_text"] = nullptr;
  p["recommendation_id"] = nullptr;
  p["blocked_refs"] = Json::array();
  if (window_only) p["window_only"] = true;
  return p;
}

// Accepts any JSON, because get_context leaves a result that is not an object as plain text.
// Anything malformed yields an empty list, and non-string entries are dropped without disturbing
// the order of the rest.
std::vector<std::string> reason_codes_of(const Json& result) {
  std::vector<std::string> out;
  if (!result.is_object()) return out;
  auto it = result.find("reason_codes");
  if (it == result.end() || !it->is_array()) return out;
  for (const auto& c : *it)
    if (c.is_string()) out.push_back(c.get<std::string>());
  return out;
}

bool has_code(const Json& result, const std::string& code) {
  const auto codes = reason_codes_of(result);
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A missing or non-string value gives nullopt. Callers differ on what that means: for a claim it
// counts as expired, while for a case that was never attempted it blocks the retry.
std::optional<Instant> time_of(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return util::read_iso_instant(it->get<std::string>());
}

bool date_before_today(const std::string& date, const std::string& zone, const util::Clock& clock) {
  // Compares dates as text, which works as long as both sides use the same year-first, zero-padded
  // form. The zone lookup may throw, which can_retry catches.
  return date < local_date_of(clock.now(), zone);
}

}  // namespace

// Replaces the whole set at once, so a hook left empty in the argument becomes uninstalled even if
// it was set before.
void set_hooks(Hooks h) { installed() = std::move(h); }
KAVIO_SEAM("agenda.tomorrow_work.plan_day", installed().plan_day);
KAVIO_SEAM("agenda.tomorrow_work.material", installed().material);
KAVIO_SEAM("agenda.tomorrow_work.admit_question", installed().admit_question);
KAVIO_SEAM("agenda.tomorrow_work.withdraw_question", installed().withdraw_question);
KAVIO_SEAM("agenda.tomorrow_work.reconcile_sources", installed().reconcile_sources);
KAVIO_SEAM("agenda.tomorrow_work.persona_stance", installed().persona_stance);
KAVIO_SEAM("agenda.tomorrow_work.planner_ref_allowed", installed().planner_ref_allowed);
const Hooks& hooks() { return installed(); }

std::string work_key(const std::string& local_date) { return WORK_KEY_PREFIX + local_date; }

// Parses without exceptions and returns JSON null for malformed text or a non-object, so callers
// test is_object() instead of catching.
Json decode_object(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  return j;
}

// Falls back to an empty array rather than null, so the evidence and goal_refs fields of a view
// can be iterated without a check.
Json decode_list(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Json::array();
  return j;
}

std::string text_of(const Json& o, const char* key) { return util::text_of(o, key); }

std::optional<std::int64_t> int_of(const Json& o, const char* key) { return util::optional_int(o, key); }

std::optional<store::Row> case_row(store::Db& con, std::int64_t case_id) {
  return con.query_one("SELECT * FROM responsibilities WHERE id = ?", {case_id});
}

// Both the payload protocol and the work key prefix must match, since the table can hold other
// kinds of work. A true result also guarantees that the payload decodes to an object, which the
// writers below rely on when they assign keys.
bool is_tomorrow_case(const store::Row& row) {
  const Json p = decode_object(row.get_text("operation_payload"));
  return p.is_object() && util::text_of(p, "protocol") == PROTOCOL && row.opt_text("work_key").value_or("").rfind(WORK_KEY_PREFIX, 0) == 0;
}

// Leaves updated_at alone on purpose of callers such as refresh_fingerprint: can_retry measures
// the waiting time of an unattempted case from updated_at, so touching it here would restart that
// wait.
void write_payload(store::Db& con, std::int64_t case_id, const Json& payload) {
  con.exec("UPDATE responsibilities SET operation_payload = ? WHERE id = ?", {util::canonical_json(payload), case_id});
}

// Hashes the listed columns of all blocks in the agenda. Ordering by id and canonical JSON make
// equal content give an equal hash; a moved, retitled or re-statused block changes it. An agenda
// without blocks hashes an empty array and so still has a stable value.
std::string fingerprint(store::Db& con, std::int64_t agenda_id) {
  Json blocks = Json::array();
  for (const auto& r : con.query("SELECT id, start_at, end_at, kind, status, revision, title, source_ref, goal_ref "
                                 "FROM agenda_blocks WHERE agenda_id = ? ORDER BY id",
                                 {agenda_id}))
    blocks.push_back(store::row_json(r));
  return util::sha256_hex(util::canonical_json(blocks));
}

// Counts blocks that are still planned and are a suggestion or an intention; other kinds, such as
// free time, and other statuses do not count as work.
bool has_planned_work(store::Db& con, std::int64_t agenda_id) {
  return con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' "
                        "AND kind IN ('suggestion', 'intention')",
                        {agenda_id})
             .value_or(0) > 0;
}

// Finds, rebinds or creates the case for a draft's date and returns its id. Calling it again for
// the same agenda keeps the progress made so far. It throws when the agenda is missing or is not a
// draft.
std::int64_t ensure_case(store::Db& con, const util::Clock& clock, std::int64_t agenda_id, bool window_only) {
  // Joins a transaction the caller already holds, and then neither commits nor rolls it back.
  // Otherwise it takes the write lock up front, so that no second writer can insert the same work
  // key between the lookup and the insert.
  const bool began = !con.in_transaction();
  if (began) con.begin_immediate();
  try {
    auto agenda = con.query_one("SELECT local_date, status FROM agendas WHERE id = ?", {agenda_id});
    if (!agenda) throw util::ValueError("tomorrow agenda does not exist");
    if (agenda->get_text("status") != "draft") throw util::ValueError("tomorrow work requires a live draft");
    const std::string date = agenda->get_text("local_date");
    const std::string key = work_key(date);
    const std::string fp = fingerprint(con, agenda_id);
    const std::string now = util::iso_utc(clock.now());
    auto row = con.query_one("SELECT * FROM responsibilities WHERE work_key = ?", {key});
    // A row with a null or different agenda_id does not match and falls through to the rebinding
    // below.
    if (row && row->opt_int("agenda_id") == agenda_id) {
      const std::int64_t id = row->get_int("id");
      Json p = decode_object(row->get_text("operation_payload"));
      // The upgrade goes one way: a full request clears the window_only mark, which makes the case
      // visible to _undated_case, while a window-only request never downgrades a full case.
      if (!window_only && p.is_object() && p.contains("window_only")) {
        p.erase("window_only");
        write_payload(con, id, p);
      }
      if (began) con.commit();
      return id;
    }
    // A draft that already holds planned work starts out waiting for the owner to review it; an
    // empty one starts as pending.
    const bool planned = has_planned_work(con, agenda_id);
    const std::string state = planned ? "waiting_owner" : "pending";
    const std::string judgment = planned ? JUDGMENT_REVIEW : JUDGMENT_PREPARE;
    const std::string payload = util::canonical_json(fresh_payload(date, agenda_id, fp, window_only));
    std::int64_t id = 0;
    // The date already has a case, but for another agenda. The row keeps its id and creation time,
    // while result, evidence, goals and attempt count are reset so that nothing from the earlier
    // draft carries over.
    if (row) {
      id = row->get_int("id");
      con.exec("UPDATE responsibilities SET agenda_id = ?, updated_at = ?, state = ?, operation_payload = ?, "
               "judgment = ?, result = '', evidence = '[]', goal_refs = '[]', next_wakeup = NULL, attempt_count = 0 "
               "WHERE id = ?",
               {agenda_id, now, state, payload, judgment, id});
    } else {
      // Parameters bind by position among literals, so columns and values must be changed
      // together. The work key is bound twice, for source_changed_at and for work_key.
      con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_reason, "
               "judgment, rationale, operation, operation_payload, state, evidence, goal_refs, agenda_id, next_wakeup, "
               "attempt_count, result, work_key) VALUES (?, ?, 0, ?, ?, ?, '', 'prepare', ?, ?, '[]', '[]', ?, NULL, 0, "
               "'', ?)",
               {now, now, key, SOURCE_REASON, judgment, payload, state, agenda_id, key});
      id = con.last_insert_rowid();
    }
    if (began) con.commit();
    return id;
  } catch (...) {
    if (began) con.rollback();
    throw;
  }
}

// Picks a case when the caller names no agenda, and only when the choice is unambiguous. With one
// case for today and one for tomorrow it returns tomorrow's; with today's alone, that one; with
// two later dates, nothing.
std::optional<std::int64_t> _undated_case(store::Db& con, const util::Clock& clock) {
  struct Live {
    std::int64_t id;
    std::string date;
    bool after_today;
  };
  std::vector<Live> live;
  // The key prefix is spelled out in the SQL, apart from WORK_KEY_PREFIX. get_context checks the
  // chosen row again with the constant, so the two must stay equal or no case would be found. The
  // key comparison also drops cases whose key names a different date than their agenda.
  for (const auto& r : con.query("SELECT r.id, r.operation_payload, a.local_date, a.timezone FROM responsibilities r "
                                 "JOIN agendas a ON a.id = r.agenda_id WHERE a.status = 'draft' "
                                 "AND r.work_key = 'tomorrow-plan:' || a.local_date "
                                 "ORDER BY a.local_date DESC, r.id DESC")) {
    const std::string date = r.get_text("local_date");
    std::string today;
    try {
      today = local_date_of(clock.now(), r.get_text("timezone"));
    } catch (const std::exception&) {
      // A timezone that cannot be resolved falls back to the UTC date, so one bad agenda does not
      // abort the search over the others.
      today = local_date_of(clock.now(), "UTC");
    }
    if (date < today) continue;
    const Json p = decode_object(r.get_text("operation_payload"));
    // Window-only cases stay out of the undated view until ensure_case upgrades them. They remain
    // reachable by agenda id.
    if (p.is_object() && p.value("window_only", false) == true) continue;
    live.push_back({r.get_int("id"), date, date > today});
  }
  // Yesterday's case still bound to today's unaccepted draft must not hide
  // tomorrow's: a single later-dated case is the view.
  std::vector<std::int64_t> later;
  for (const auto& l : live)
    if (l.after_today) later.push_back(l.id);
  if (later.size() == 1) return later.front();
  if (live.size() == 1) return live.front().id;
  return std::nullopt;
}

// Builds the view from the stored row plus facts computed now. It returns JSON null when no case
// applies, but throws when the caller names an agenda that does not exist.
Json get_context(store::Db& con, const util::Clock& clock, std::optional<std::int64_t> agenda_id, const Json* cfg) {
  std::optional<store::Row> row;
  if (agenda_id) {
    auto agenda = con.query_one("SELECT local_date FROM agendas WHERE id = ?", {*agenda_id});
    if (!agenda) throw util::ValueError("tomorrow agenda does not exist");
    // Matching the agenda id as well as the key means a case since rebound to a newer draft is not
    // shown for the older agenda of the same date.
    row = con.query_one("SELECT * FROM responsibilities WHERE work_key = ? AND agenda_id = ?",
                        {work_key(agenda->get_text("local_date")), *agenda_id});
  } else if (auto id = _undated_case(con, clock)) {
    row = case_row(con, *id);
  }
  if (!row || !is_tomorrow_case(*row) || row->is_null("agenda_id")) return nullptr;
  const std::int64_t aid = row->get_int("agenda_id");
  auto agenda = con.query_one("SELECT * FROM agendas WHERE id = ?", {aid});
  if (!agenda) return nullptr;
  Json view = store::row_json(*row);
  view["operation_payload"] = decode_object(row->get_text("operation_payload"));
  {
    const std::string rt = row->get_text("result");
    Json r = Json::parse(rt, nullptr, false);
    // A result that is not a JSON object is kept as its raw text, so readers of view["result"]
    // must check its type first.
    view["result"] = (!r.is_discarded() && r.is_object()) ? r : Json(rt);
  }
  view["evidence"] = decode_list(row->get_text("evidence"));
  view["goal_refs"] = decode_list(row->get_text("goal_refs"));
  view["case_id"] = row->get_int("id");
  // Computed from the present blocks, whereas the payload holds the fingerprint saved at the last
  // write; the two differ once the agenda has been edited in between.
  view["fingerprint"] = fingerprint(con, aid);
  const Json& p = view["operation_payload"];
  const std::string qtext = util::text_of(p, "question_text");
  view["question"] = qtext.empty() ? Json(nullptr) : Json(privacy::rehydrate(con, qtext));
  const std::string zone = agenda->get_text("timezone");
  const std::string date = agenda->get_text("local_date");
  std::string today;
  try {
    today = local_date_of(clock.now(), zone);
  } catch (const std::exception&) {
    today = local_date_of(clock.now(), "UTC");
  }
  view["date_label"] = date == today ? "Today" : date;
  view["local_date"] = date;
  view["agenda_status"] = agenda->get_text("status");
  view["agenda_timezone"] = zone;
  Json planned = Json::array(), editable = Json::array();
  // Block starts are compared with this value as text, which requires start_at to be stored in the
  // same UTC format that iso_utc produces.
  const std::string now = util::iso_utc(clock.now());
  for (const auto& b : con.query("SELECT id, kind, title, start_at, end_at, source_ref FROM agenda_blocks "
                                 "WHERE agenda_id = ? AND status = 'planned' AND kind IN ('intention', 'suggestion') "
                                 "ORDER BY start_at, id",
                                 {aid})) {
    planned.push_back(privacy::rehydrate(con, b.get_text("title")));
    // Planned work lists both kinds, but just suggestions that have not started yet are offered
    // for editing. An intention at noon therefore shows up in planned_work and not in
    // editable_blocks.
    if (b.get_text("kind") == "suggestion" && b.get_text("start_at") >= now) {
      Json e = Json::object();
      e["id"] = b.get_int("id");
      e["kind"] = b.get_text("kind");
      e["title"] = b.get_text("title");
      e["start_at"] = b.get_text("start_at");
      e["end_at"] = b.get_text("end_at");
      e["source_ref"] = b.get_text("source_ref");
      editable.push_back(std::move(e));
    }
  }
  view["planned_work"] = std::move(planned);
  view["editable_blocks"] = std::move(editable);
  Json slots = Json::array();
  for (const auto& s : day_planner::day_slots(con, aid, clock.now(), day_planner::MIN_SLOT_MINUTES, cfg)) {
    Json e = Json::object();
    e["id"] = s.block["id"];
    e["kind"] = s.block["kind"];
    e["start_at"] = util::iso_utc(s.start);
    e["end_at"] = s.block["available_end_at"];
    slots.push_back(std::move(e));
  }
  view["free_slots"] = std::move(slots);
  // Runs after the payload and result have been decoded into the view, because can_retry and its
  // helpers read them as objects.
  view["can_retry"] = can_retry(con, clock, view);
  return view;
}

// Reduces a view to a short summary. The view must come from get_context: indexing a const JSON
// object with an absent key is undefined in this library, and several fields are read that way.
Json public_context(const Json& view) {
  if (!view.is_object()) return nullptr;
  const Json& p = view["operation_payload"];
  Json h = Json::object();
  h["case_id"] = view["case_id"];
  h["agenda_id"] = view["agenda_id"];
  h["fingerprint"] = view["fingerprint"];
  h["state"] = view["state"];
  h["target_date"] = p.is_object() && p.contains("target_date") ? p["target_date"] : Json(nullptr);
  h["attempt_count"] = view["attempt_count"];
  const bool retry = view.value("can_retry", false) == true;
  h["can_retry"] = retry;
  h["question"] = view.contains("question") ? view["question"] : Json(nullptr);
  std::string label = util::text_of(view, "date_label");
  if (label.empty()) label = util::text_of(p, "target_date");
  if (label.empty()) label = "This plan";
  std::string summary;
  const auto& planned = view["planned_work"];
  // A working case whose claim has expired has can_retry true, so it skips this message and is
  // described by its plan, question or reason code instead.
  if (view["state"] == "working" && !retry) {
    summary = "Planning is being retried.";
  } else if (planned.is_array() && !planned.empty()) {
    summary = label + ": " + planned[0].get<std::string>();
    // Names at most the first two titles, which are the earliest because get_context orders by
    // start time. Three blocks A, B and C for today give "Today: A; B".
    if (planned.size() > 1) summary += "; " + planned[1].get<std::string>();
  } else if (view["question"].is_string()) {
    summary = label + " needs one specific answer.";
  } else {
    const auto codes = reason_codes_of(view["result"]);
    // The first reason code alone decides the sentence, so the order in which a result lists its
    // codes matters.
    summary = summary_for(codes.empty() ? "" : codes.front());
  }
  h["summary"] = summary;
  return h;
}

// Digest of what a planning run would be based on; has_new_material compares it with the stored
// one. Horizon and planner version are included, so reaching the target date or raising the
// version also counts as a change. Returns nullopt for an unknown agenda, and leaves actionable
// false there.
std::optional<std::string> planning_basis_digest(store::Db& con, const util::Clock& clock, std::int64_t agenda_id,
                                                 bool* actionable) {
  if (actionable) *actionable = false;
  auto agenda = con.query_one("SELECT local_date, timezone FROM agendas WHERE id = ?", {agenda_id});
  if (!agenda) return std::nullopt;
  const std::string date = agenda->get_text("local_date"), zone = agenda->get_text("timezone");
  const std::string horizon = date > local_date_of(clock.now(), zone) ? "future" : "remaining";
  Material m;
  // Without the hook the material stays empty, and the digest then covers just date, zone, horizon
  // and version.
  if (hooks().material) m = hooks().material(con, nullptr, clock, agenda_id, horizon, false, {});
  Json lines = Json::array();
  bool skipping = false;
  for (const auto& line : m.lines) {
    // Drops a skipped section up to and including its closing blank line. The lines "Goal A",
    // "Open threads:", "x", "" and "Goal B" leave "Goal A" and "Goal B", so a change to "x" does
    // not alter the digest.
    if (skipping) {
      if (line.empty()) skipping = false;
      continue;
    }
    // Headings are matched by their exact text. If the material hook words them differently, those
    // sections enter the digest and changes in open threads begin to count as new material.
    if (line == "Open threads:" || line == "ASSIGNABLE OPTIONS — open matters waiting on the owner:") {
      skipping = true;
      continue;
    }
    if (line.empty() || line.rfind("- ledger:", 0) == 0) continue;
    lines.push_back(line);
  }
  if (actionable) *actionable = m.actionable;
  return util::canonical_digest(Json::array({date, zone, horizon, lines, plan_records::PLANNER_VERSION}));
}

// A wider digest for whole-day planning: it keeps all material lines, adds open work and ties the
// result to the inference mode and consent flags, so a changed consent gives a new basis. A
// missing agenda still yields a digest, with blank date and zone.
std::string whole_day_basis_digest(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id,
                                   const EvidenceOk& evidence_ok) {
  auto agenda = con.query_one("SELECT local_date, timezone FROM agendas WHERE id = ?", {agenda_id});
  const std::string date = agenda ? agenda->get_text("local_date") : "";
  const std::string zone = agenda ? agenda->get_text("timezone") : "";
  const std::string configured = configured_zone(cfg);
  // Whether the date is still ahead is judged in the configured zone here, not in the agenda's own
  // zone as planning_basis_digest does. Both zones go into the digest.
  const std::string horizon = date > local_date_of(clock.now(), configured) ? "future" : "remaining";
  EvidenceOk ok = evidence_ok;
  if (!ok) {
    // Fail closed until the permission check is installed.
    ok = [&con, &cfg](const std::string& ref) {
      return hooks().planner_ref_allowed ? hooks().planner_ref_allowed(con, cfg, ref) : false;
    };
  }
  Material m;
  if (agenda && hooks().material) m = hooks().material(con, &cfg, clock, agenda_id, horizon, true, ok);
  Json lines = Json::array();
  for (const auto& l : m.lines) lines.push_back(l);
  std::vector<Json> open;
  // Just the reference, title and deadline of open work count; changes to its other fields leave
  // the digest as it is.
  for (const auto& o : m.open_work) open.push_back(Json::array({o.value("ref", ""), o.value("title", ""), o.value("deadline", Json(nullptr))}));
  // Sorting by canonical text makes the digest independent of the order in which the hook returns
  // open work.
  std::sort(open.begin(), open.end(), [](const Json& a, const Json& b) { return util::canonical_json(a) < util::canonical_json(b); });
  // A flag counts as given just when it is the boolean true. A missing section, a missing key or a
  // text such as "true" reads as false.
  auto flag = [&](const char* section, const char* key) {
    if (!cfg.is_object() || !cfg.contains(section) || !cfg[section].is_object()) return false;
    auto it = cfg[section].find(key);
    return it != cfg[section].end() && it->is_boolean() && it->get<bool>();
  };
  std::string mode;
  if (cfg.is_object() && cfg.contains("inference") && cfg["inference"].is_object())
    mode = util::text_of(cfg["inference"], "mode");
  Json binding = Json::array({date, zone, configured, horizon, mode, flag("inference", "private_text_consent"),
                              flag("chat_plan", "ordinary_frontier_consent")});
  return util::canonical_digest(Json::array({plan_records::PLANNER_VERSION, lines, Json(open), binding}));
}

// Tells whether a working case was claimed by a retry that has outlived RETRY_LEASE. Without a
// retry_token there is no claim to abandon; with a token but no readable start time the claim
// counts as abandoned, since it could otherwise block the case for good.
bool abandoned_claim(const Json& view, Instant now) {
  if (!view.is_object() || view["state"] != "working") return false;
  const Json& p = view["operation_payload"];
  if (!p.is_object() || !p.contains("retry_token")) return false;
  const auto at = time_of(p, "retry_started_at");
  return !at || now - *at >= RETRY_LEASE;
}

// Returns the newest repair revision if repairs have removed all the work the last plan wrote, so
// planning may run again. With written = 2 and qualifying repairs 11 and 14 it returns 14; with 11
// alone it returns nullopt.
std::optional<std::int64_t> repaired_sources_revision(store::Db& con, const Json& view) {
  const Json& r = view["result"];
  const Json& p = view["operation_payload"];
  if (!r.is_object() || util::text_of(r, "status") != "planned") return std::nullopt;
  const auto written = int_of(r, "written");
  if (!written || *written < 1) return std::nullopt;
  if (p.is_object() && p.contains("blocked_refs") && p["blocked_refs"].is_array() && !p["blocked_refs"].empty())
    return std::nullopt;
  const std::int64_t aid = view["agenda_id"].get<std::int64_t>();
  if (has_planned_work(con, aid)) return std::nullopt;
  // Once the owner's reply has revised this agenda, its empty state may no longer be due to the
  // repairs alone, so this route to a retry is closed.
  if (con.scalar_int("SELECT COUNT(*) FROM agenda_revisions WHERE agenda_id = ? AND trigger = 'owner_tomorrow_reply'",
                     {aid})
          .value_or(0) > 0)
    return std::nullopt;
  std::vector<std::int64_t> audited;
  for (const auto& rev : con.query("SELECT id, changes FROM agenda_revisions WHERE agenda_id = ? "
                                   "AND trigger = 'unsupported_commitment_repair' ORDER BY id",
                                   {aid})) {
    Json c = Json::parse(rev.get_text("changes"), nullptr, false);
    // Counts just revisions with a single change that turned a suggestion into free time, so that
    // one revision stands for one removed block in the comparison with written.
    if (c.is_discarded() || !c.is_array() || c.size() != 1 || !c[0].is_object()) continue;
    const Json& e = c[0];
    if (!e.contains("before") || !e["before"].is_object() || util::text_of(e["before"], "kind") != "suggestion") continue;
    if (util::text_of(e, "after_kind") != "free") continue;
    audited.push_back(rev.get_int("id"));
  }
  if (static_cast<std::int64_t>(audited.size()) < *written) return std::nullopt;
  // The list cannot be empty here, because written is at least 1 and the list is at least that
  // long.
  const std::int64_t latest = audited.back();
  // A repair already recorded in the payload is not reported a second time, except while the case
  // is working, when the run in progress still needs to be recognised.
  if (int_of(p, "repair_revision_id") == latest && view["state"] != "working") return std::nullopt;
  return latest;
}

// Tells whether the planning basis differs from the one stored with the last result. It considers
// cases that are blocked, waiting for the owner or held by an abandoned claim; pending and
// actively claimed cases are left to the other rules in can_retry.
bool has_new_material(store::Db& con, const util::Clock& clock, const Json& view) {
  if (!view.is_object()) return false;
  const std::string state = util::text_of(view, "state");
  if (state != "blocked" && state != "waiting_owner" && !abandoned_claim(view, clock.now())) return false;
  bool actionable = false;
  const auto digest = planning_basis_digest(con, clock, view["agenda_id"].get<std::int64_t>(), &actionable);
  const Json& p = view["operation_payload"];
  // A whole-day case that found nothing to assign stays closed while the material offers nothing
  // actionable, even if its digest moved. An explicit new_material mark lifts this.
  if (has_code(view["result"], "no_assignable_work") && !actionable && p.value("whole_day", false) == true &&
      !p.contains("new_material"))
    return false;
  if (!digest) return false;
  const auto stored = p.find("planning_basis_digest");
  // A missing or null stored digest counts as different, which is how mark_new_material forces the
  // answer to true.
  return stored == p.end() || !stored->is_string() || stored->get<std::string>() != *digest;
}

// Decides whether planning may run again, through ordered checks. The agenda must be a draft for
// the target date and not in the past; after that new material, abandoned claims, stalled first
// runs, transient failures and source repairs are tried in turn.
bool can_retry(store::Db& con, const util::Clock& clock, const Json& view) {
  if (!view.is_object() || !view["agenda_id"].is_number_integer()) return false;
  const std::int64_t aid = view["agenda_id"].get<std::int64_t>();
  auto agenda = con.query_one("SELECT local_date, timezone, status FROM agendas WHERE id = ?", {aid});
  const Json& p = view["operation_payload"];
  if (!agenda || agenda->get_text("status") != "draft" || agenda->get_text("local_date") != util::text_of(p, "target_date"))
    return false;
  try {
    if (date_before_today(agenda->get_text("local_date"), agenda->get_text("timezone"), clock)) return false;
  } catch (const std::exception&) {
    // An unusable timezone refuses the retry, unlike the UTC fallback for display, because the
    // date cannot be shown to be current.
    return false;
  }
  const Instant now = clock.now();
  // Comes before the planned-work check, so new material can reopen a draft that already has work
  // in it, provided day_slots still finds room when called with 15 as its minimum.
  if (has_new_material(con, clock, view)) return !day_planner::day_slots(con, aid, now, 15).empty();
  if (has_planned_work(con, aid)) return false;
  if (abandoned_claim(view, now)) return true;
  const std::string state = util::text_of(view, "state");
  // A missing count becomes -1, which fails the test for zero below and so is not mistaken for a
  // first run.
  const auto attempts = view["attempt_count"].is_number_integer() ? view["attempt_count"].get<std::int64_t>() : -1;
  // A case that was never attempted gets one full lease before a retry is offered, since its first
  // run may still be under way. The time counts from the claim if there is one, otherwise from
  // updated_at.
  if (p.value("plan_attempted", false) != true && (state == "pending" || state == "working") && attempts == 0) {
    auto at = p.contains("retry_started_at") ? time_of(p, "retry_started_at")
                                             : util::read_iso_instant(util::text_of(view, "updated_at"));
    return at && now - *at >= RETRY_LEASE;
  }
  bool transient = false;
  for (const auto& c : reason_codes_of(view["result"]))
    if (RETRYABLE_CODES().count(c)) transient = true;
  const auto repair = repaired_sources_revision(con, view);
  if (!transient && !repair) return false;
  if (state == "blocked" && transient) return true;
  if (state == "waiting_owner" && repair) return int_of(p, "repair_revision_id") != *repair;
  if (state != "working") return false;
  // A working case with a retryable cause but no start time has no running lease to respect, so it
  // may be retried at once.
  if (!p.contains("retry_started_at")) return true;
  const auto at = time_of(p, "retry_started_at");
  return !at || now - *at >= RETRY_LEASE;
}

// Nulls the stored digest so that has_new_material reports a change, and records the reason and
// time. Passing commit as false lets the caller join this write with its own transaction. A
// repeated call overwrites the earlier reason.
bool mark_new_material(store::Db& con, const util::Clock& clock, std::int64_t case_id, const std::string& reason,
                       bool commit) {
  auto row = case_row(con, case_id);
  if (!row || !is_tomorrow_case(*row)) return false;
  Json p = decode_object(row->get_text("operation_payload"));
  p["planning_basis_digest"] = nullptr;
  p["new_material"] = Json{{"reason", reason}, {"at", util::iso_utc(clock.now())}};
  write_payload(con, case_id, p);
  if (commit) con.commit();
  return true;
}

// Switches a case to whole-day planning once. It returns true just for the call that made the
// change, and false for a working case, an unrelated row or a case already switched.
bool enable_whole_day(store::Db& con, const util::Clock& clock, std::int64_t case_id) {
  store::ImmediateTx tx(con);
  auto row = case_row(con, case_id);
  if (!row || !is_tomorrow_case(*row) || row->get_text("state") == "working") return false;
  Json p = decode_object(row->get_text("operation_payload"));
  if (p.value("whole_day", false) == true) return false;
  p["whole_day"] = true;
  // Clearing the digest makes the earlier basis count as outdated, so a case planned under the
  // narrower mode can qualify for another run.
  p["planning_basis_digest"] = nullptr;
  // The old payload and the state are part of the condition, so the write goes through just if the
  // row is still as it was read; the row count then becomes the return value.
  const auto n = con.exec("UPDATE responsibilities SET operation_payload = ?, updated_at = ? WHERE id = ? "
                          "AND operation_payload = ? AND state <> 'working'",
                          {util::canonical_json(p), util::iso_utc(clock.now()), case_id,
                           row->get_text("operation_payload")});
  tx.commit();
  return n == 1;
}

// Brings the stored fingerprint in line with the agenda after its blocks change. It does nothing
// if the case now belongs to another agenda, and skips the write when the value is already
// current.
void refresh_fingerprint(store::Db& con, std::int64_t case_id, std::int64_t agenda_id, bool commit) {
  auto row = case_row(con, case_id);
  if (!row || !is_tomorrow_case(*row) || row->opt_int("agenda_id") != agenda_id) return;
  Json p = decode_object(row->get_text("operation_payload"));
  const std::string fp = fingerprint(con, agenda_id);
  if (util::text_of(p, "fingerprint") == fp) return;
  p["fingerprint"] = fp;
  write_payload(con, case_id, p);
  if (commit) con.commit();
}

// Stores a finished run: it checks the result against the case, settles the previous question,
// admits a new one, releases the claim and raises the attempt count. The checks come before the
// first write, so a rejected result leaves the row untouched.
void record_plan_result(store::Db& con, const util::Clock& clock, std::int64_t case_id, const Json& result,
                        std::optional<std::int64_t> question_id, bool commit) {
  auto row = case_row(con, case_id);
  if (!row || !is_tomorrow_case(*row)) throw util::ValueError("not a tomorrow work case");
  Json p = decode_object(row->get_text("operation_payload"));
  const std::int64_t aid = row->opt_int("agenda_id").value_or(0);
  if (int_of(result, "agenda_id") != aid) throw util::ValueError("planning result belongs to another agenda");
  if (util::text_of(result, "local_date") != util::text_of(p, "target_date"))
    throw util::ValueError("planning result belongs to another date");
  const std::string question = util::text_of(result, "question");
  const std::string goal_ref = util::text_of(result, "goal_ref");
  // Question text and question id must come together; either one without the other is rejected.
  if (question.empty() != !question_id.has_value())
    throw util::ValueError("planning question requires its persisted question id");
  if (question_id) {
    auto q = con.query_one("SELECT status, source_ref FROM learning_questions WHERE id = ?", {*question_id});
    // The goal prefix is stripped before comparing, so goal_ref "goal:7" must match a stored
    // source_ref of "goal_next_action:7".
    const std::string want = "goal_next_action:" + (goal_ref.rfind("goal:", 0) == 0 ? goal_ref.substr(5) : goal_ref);
    if (!q || q->get_text("status") != "open" || q->get_text("source_ref") != want)
      throw util::ValueError("planning question does not match the confirmed goal");
  }
  const Json pending_id = p.value("question_id", Json(nullptr));
  // Snapshot of the previous question, taken before the payload fields are overwritten, because
  // the branches below may restore it, dismiss it or reuse its inbox id.
  const Json pending = {{"question_id", pending_id},
                        {"question_goal_ref", p.value("question_goal_ref", Json(nullptr))},
                        {"question_text", p.value("question_text", Json(nullptr))},
                        {"inbox_question_id", p.value("inbox_question_id", Json(nullptr))},
                        {"inbox_refused", p.value("inbox_refused", Json(nullptr))}};
  const auto digest = planning_basis_digest(con, clock, aid);
  // Must be evaluated before the new digest replaces the stored one further down.
  const bool same_basis = digest && p.contains("planning_basis_digest") && p["planning_basis_digest"].is_string() &&
                          p["planning_basis_digest"].get<std::string>() == *digest;
  const auto written = int_of(result, "written").value_or(0);
  p["agenda_id"] = aid;
  p["fingerprint"] = fingerprint(con, aid);
  p["plan_attempted"] = true;
  p["question_id"] = question_id ? Json(*question_id) : Json(nullptr);
  p["question_goal_ref"] = question.empty() || goal_ref.empty() ? Json(nullptr) : Json(goal_ref);
  p["question_text"] = question.empty() ? Json(nullptr) : Json(question);
  p["inbox_question_id"] = nullptr;
  p["inbox_refused"] = nullptr;
  // A rerun over the same basis that wrote nothing and asked nothing has not answered the earlier
  // question, so it is restored. With question 12 pending, written = 0 keeps it, while written = 1
  // falls to the next branch and dismisses it.
  if (pending_id.is_number_integer() && question.empty() && same_basis && written == 0) {
    for (auto it = pending.begin(); it != pending.end(); ++it) p[it.key()] = it.value();
  } else if (pending_id.is_number_integer() && (!question_id || *question_id != pending_id.get<std::int64_t>())) {
    // The status condition leaves a question alone if it has been answered in the meantime. A
    // result that repeats the pending id reaches neither branch, so that question stays open.
    con.exec("UPDATE learning_questions SET status = 'dismissed', "
             "why = 'Planning context changed or supported work replaced this question.' WHERE id = ? AND status = 'open'",
             {pending_id.get<std::int64_t>()});
    if (pending["inbox_question_id"].is_number_integer() && hooks().withdraw_question)
      hooks().withdraw_question(con, clock, pending["inbox_question_id"].get<std::int64_t>(), "planning_question_replaced");
  }
  if (!question.empty()) {
    // Starts as refused, so "unavailable" is what gets recorded if no admission hook is installed.
    std::pair<std::optional<std::int64_t>, std::optional<std::string>> admitted{std::nullopt, "unavailable"};
    Json refs = Json::array({"agenda:" + std::to_string(aid)});
    if (!goal_ref.empty()) refs.push_back(goal_ref);
    if (hooks().admit_question)
      admitted = hooks().admit_question(con, clock, question, "planning_case:" + std::to_string(case_id), refs,
                                        "tomorrow_work.question");
    if (admitted.first) {
      p["inbox_question_id"] = *admitted.first;
    } else if (admitted.second == std::optional<std::string>("already_open") &&
               pending["inbox_question_id"].is_number_integer()) {
      // The inbox already holds this question, so the earlier inbox id is kept and a later run can
      // still withdraw it.
      p["inbox_question_id"] = pending["inbox_question_id"];
    } else {
      p["inbox_refused"] = admitted.second ? Json(*admitted.second) : Json(nullptr);
    }
  }
  p["planning_basis_digest"] = digest ? Json(*digest) : Json(nullptr);
  // Removing both retry fields releases the claim; if they stayed, can_retry could go on treating
  // the finished run as one in progress.
  p.erase("retry_token");
  p.erase("retry_started_at");
  const std::string status = util::text_of(result, "status");
  // Other statuses become blocked, the state in which can_retry honours a transient reason code.
  const std::string state = (status == "planned" || status == "needs_context") ? "waiting_owner" : "blocked";
  Json evidence = Json::array({"agenda:" + std::to_string(aid)});
  Json goals = Json::array();
  auto add_once = [](Json& list, const std::string& v) {
    for (const auto& e : list)
      if (e == v) return;
    list.push_back(v);
  };
  // The agenda itself always comes first and duplicates are dropped. For agenda 5, the refs
  // "goal:3", "goal:3" and "note:1" give evidence agenda:5, goal:3, note:1 and goals goal:3.
  if (result.contains("evidence_refs") && result["evidence_refs"].is_array())
    for (const auto& e : result["evidence_refs"]) {
      if (!e.is_string()) continue;
      add_once(evidence, e.get<std::string>());
      if (e.get<std::string>().rfind("goal:", 0) == 0) add_once(goals, e.get<std::string>());
    }
  if (!question.empty() && !goal_ref.empty()) add_once(goals, goal_ref);
  // A question takes precedence over written work, so a run that did both is presented as needing
  // an answer.
  const std::string judgment = !question.empty() ? JUDGMENT_QUESTION : written > 0 ? JUDGMENT_GROUNDED : JUDGMENT_ATTENTION;
  con.exec("UPDATE responsibilities SET state = ?, result = ?, evidence = ?, goal_refs = ?, judgment = ?, "
           "attempt_count = attempt_count + 1, updated_at = ?, operation_payload = ? WHERE id = ?",
           {state, util::canonical_json(result), util::canonical_json(evidence), util::canonical_json(goals), judgment,
            util::iso_utc(clock.now()), util::canonical_json(p), case_id});
  if (commit) con.commit();
}

// Links a recommendation to the case. Attaching the same one again changes nothing. There is no
// commit flag: a new link is committed at once, together with whatever else is open on this
// connection.
void attach_notice(store::Db& con, const util::Clock& clock, std::int64_t case_id, std::int64_t recommendation_id) {
  auto row = case_row(con, case_id);
  if (!row || !is_tomorrow_case(*row)) throw util::ValueError("not a tomorrow work case");
  if (!con.scalar_int("SELECT id FROM recommendations WHERE id = ?", {recommendation_id}))
    throw util::ValueError("tomorrow notice does not exist");
  Json p = decode_object(row->get_text("operation_payload"));
  if (int_of(p, "recommendation_id") == recommendation_id) return;
  p["recommendation_id"] = recommendation_id;
  con.exec("UPDATE responsibilities SET operation_payload = ?, updated_at = ? WHERE id = ?",
           {util::canonical_json(p), util::iso_utc(clock.now()), case_id});
  con.commit();
}

}  // namespace kavio::agenda::tomorrow_work
