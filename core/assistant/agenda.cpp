/*
 * Runs a standing review in which the assistant either waits or proposes work on one graph node,
 * and later hands the reasons for that work to whoever takes up the queued change. The state is a
 * single versioned JSON record in the key-value store, shared by both halves. A run checks that it
 * may start, resumes or opens a review, calls the review slice, tests the answer and saves the
 * result together with the queue change in one commit. The direction lookup returns the objective
 * only while that record still matches the queued row, has not expired and rests on unchanged
 * teaching. A review slice must be installed or passed in, or else each run reports that it is
 * held.
 */
#include "assistant/agenda.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "assistant/context.hpp"
#include "chat/agent_runtime.hpp"
#include "engagement/engagement.hpp"
#include "graph/feed.hpp"
#include "llm/inference.hpp"
#include "memory/preferences.hpp"
#include "privacy/text.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/seams.hpp"
#include "work/work_scheme.hpp"

namespace kavio::assistant::agenda {

using json = nlohmann::ordered_json;

namespace {

// Guards the installed slice. Being a function-local static, it is built on first use and does not
// depend on the initialisation order of other files.
std::mutex& agenda_slice_mutex() {
  static std::mutex m;
  return m;
}
ReviewSlice& agenda_installed_slice() {
  static ReviewSlice s;
  return s;
}

std::string agenda_teaching_signature(store::Db& con) { return memory::preferences::teaching_signature(con); }
json agenda_teaching_refs(store::Db& con) {
  json refs = json::array();
  // An entry without a ref adds an empty string, so the list keeps one item for each teaching
  // entry.
  for (const auto& t : memory::preferences::teaching(con)) refs.push_back(t.value("ref", std::string()));
  return refs;
}

std::optional<util::Instant> agenda_instant(const json& state, const char* field) {
  if (!state.contains(field) || !state[field].is_string()) return std::nullopt;
  return util::parse_iso_utc(state[field].get<std::string>());
}

// Returns null when the record is absent, malformed, not an object or of another version. The run
// then starts afresh and the direction lookup finds nothing, so raising STATE_VERSION retires old
// records without a migration.
json agenda_load(store::Db& con) {
  const auto text = store::kv_get(con, STATE_KEY);
  if (!text) return nullptr;
  try {
    json state = json::parse(*text);
    if (!state.is_object()) return nullptr;
    const json v = state.value("version", json());
    if (!v.is_number_integer() || v.get<std::int64_t>() != STATE_VERSION) return nullptr;
    return state;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Does not commit; the caller decides which other changes share the transaction.
void agenda_save(store::Db& con, const json& state) {
  store::kv_set(con, STATE_KEY, util::json_text(state, util::JsonForm::Compact, util::NonAscii::Keep));
}

json agenda_text_or_null(const json& state, const char* field) {
  if (state.is_object() && state.contains(field) && state[field].is_string()) return state[field];
  return nullptr;
}

std::string agenda_cut(const json& v, std::size_t n) {
  if (!v.is_string()) return std::string();
  return privacy::cut_chars(v.get<std::string>(), n);
}

// Only the five listed states count as open, so a case in another state does not stop new work on
// the same node.
bool agenda_open_case(store::Db& con, std::int64_t node_id) {
  return con
      .scalar_int(
          "SELECT 1 FROM responsibilities WHERE source_node_id = ? AND state IN "
          "('pending', 'working', 'waiting_owner', 'waiting_action', 'waiting_evidence') LIMIT 1",
          {node_id})
      .has_value();
}

bool agenda_active_node(store::Db& con, std::int64_t node_id) {
  return con.scalar_int("SELECT 1 FROM graph_nodes WHERE id = ? AND status = 'active'", {node_id}).has_value();
}

// The answer's node id when it is a whole number above 0 (booleans are not).
std::optional<std::int64_t> agenda_node_id(const json& answer) {
  if (!answer.contains("node_id")) return std::nullopt;
  const json& v = answer["node_id"];
  if (v.is_boolean() || !v.is_number_integer()) return std::nullopt;
  const std::int64_t id = v.get<std::int64_t>();
  if (id <= 0) return std::nullopt;
  return id;
}

// The node's reference first, then the answer's references, each once; none
// when the answer's references are no non-empty list of text.
std::optional<std::vector<std::string>> agenda_refs(const json& answer, std::int64_t node_id) {
  if (!answer.contains("evidence_refs") || !answer["evidence_refs"].is_array() || answer["evidence_refs"].empty())
    return std::nullopt;
  // For node 7, the answer's refs "message:3", "graph_node:7" and "message:3" become
  // "graph_node:7", "message:3". A single entry that is not text rejects the whole list.
  std::vector<std::string> refs{"graph_node:" + std::to_string(node_id)};
  for (const auto& r : answer["evidence_refs"]) {
    if (!r.is_string()) return std::nullopt;
    const std::string s = r.get<std::string>();
    if (std::find(refs.begin(), refs.end(), s) == refs.end()) refs.push_back(s);
  }
  return refs;
}

}  // namespace

// Replaces the earlier slice; an empty one uninstalls it, and runs without a slice of their own
// are then held.
void set_review_slice(ReviewSlice slice) {
  std::lock_guard lock(agenda_slice_mutex());
  agenda_installed_slice() = std::move(slice);
}
KAVIO_SEAM("assistant.agenda.review_slice", has_review_slice());

bool has_review_slice() {
  std::lock_guard lock(agenda_slice_mutex());
  return static_cast<bool>(agenda_installed_slice());
}

// All five fields are required, so node_id allows null for a "wait" answer. The schema does not
// replace the checks in the run, which tests types, lengths and references again.
const json& ANSWER_SCHEMA() {
  static const json schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"kind", "objective", "why", "node_id", "evidence_refs"}},
      {"properties",
       {{"kind", {{"type", "string"}, {"enum", {"work", "wait"}}}},
        {"objective", {{"type", "string"}}},
        {"why", {{"type", "string"}}},
        {"node_id", {{"type", {"integer", "null"}}}},
        {"evidence_refs", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
  return schema;
}

// The request to read the node first has a counterpart in the run: work is refused unless the
// node's own reference is among those the slice admitted.
const std::string& WAKE_INSTRUCTION() {
  static const std::string text =
      "This is a standing assistant wake-up. Your baseline and the current situation are supplied with this "
      "turn. You may investigate with the read tools and originate useful work for the owner. To hand work to "
      "the existing executor, read the graph node whose evidence grounds it first, then answer kind \"work\" "
      "with a concrete objective and that node's id. Choose work that is not already underway or settled. "
      "Otherwise answer kind \"wait\" with a null node_id and explain what makes waiting appropriate. This is "
      "not a new instruction from the owner, and you must not claim that proposed work is done.";
  return text;
}

// Needs remote inference. After that the loop is on by default, and only a literal false under
// assistant_loop.enabled turns it off; a missing section or a value of another type leaves it on.
bool loop_enabled(const json& cfg) {
  if (!llm::inference::remote(cfg)) return false;
  if (cfg.is_object() && cfg.contains("assistant_loop") && cfg["assistant_loop"].is_object()) {
    const auto& loop = cfg["assistant_loop"];
    if (loop.contains("enabled") && loop["enabled"] == false) return false;
  }
  return true;
}

json run(store::Db& con, const json& cfg, const util::Clock& clock, const consequence::Ask& ask,
         const ReviewSlice& given) {
  // A slice passed by the caller wins over the installed one.
  ReviewSlice slice = given;
  if (!slice) {
    // The slice is copied under the lock and called after the lock is released, so a long review
    // does not block installing or querying it.
    std::lock_guard lock(agenda_slice_mutex());
    slice = agenda_installed_slice();
  }
  // 1. Held: nothing is written.
  if (!slice || !loop_enabled(cfg) || scheduler::foreground::yield_text(con, cfg, clock) ||
      scheduler::foreground::rest_text(con, cfg, clock) || !work::current_valid(con, clock))
    return json{{"status", "held"}};

  const util::Instant now = clock.now();
  const std::string now_text = util::iso_utc(now);
  const json saved = agenda_load(con);

  // 2. Resume a review still in progress, or wait for the next one.
  json state;
  if (saved.is_object() && saved.contains("next_review")) {
    const auto at = agenda_instant(saved, "at");
    const auto next = agenda_instant(saved, "next_review");
    // A review resumes only if it began no later than now and less than two review intervals ago;
    // at exactly two intervals it is given up. This test comes before next_review, so an
    // unfinished review continues even when the next one is not due yet.
    const bool resumable = saved.value("status", json()) == "reviewing" && saved.contains("review_basis") &&
                           saved["review_basis"].is_object() && at && *at <= now &&
                           now - *at < std::chrono::minutes(2 * REVIEW_INTERVAL_MINUTES);
    if (resumable) {
      // The saved state is taken whole, so the review keeps its first start time and the basis it
      // was opened with.
      state = saved;
    } else if (next && *next > now) {
      return json{{"status", "not_due"}};
    }
  }

  // 3. A new review.
  if (state.is_null()) {
    // Only status, time and reason of the last review go into the new basis, each null if absent,
    // so the record does not nest older reviews inside itself.
    const json previous = saved.is_object() ? saved : json::object();
    state = json{{"version", STATE_VERSION},
                 {"status", "reviewing"},
                 {"at", now_text},
                 {"next_review", util::iso_utc(now + std::chrono::minutes(REVIEW_INTERVAL_MINUTES))},
                 {"review_basis",
                  {{"wake", "standing_assistant_review"},
                   {"at", now_text},
                   {"previous_review",
                    {{"status", agenda_text_or_null(previous, "status")},
                     {"at", agenda_text_or_null(previous, "at")},
                     {"reason", agenda_text_or_null(previous, "reason")}}}}}};
    // Work already open is committed apart from the review. The "reviewing" state is then
    // committed before the slice runs, so a rollback below cannot remove it and a later pass can
    // resume.
    if (con.in_transaction()) con.commit();
    agenda_save(con, state);
    con.commit();
  }
  const std::string review_at = state["at"].get<std::string>();

  try {
    // 4. One slice of the investigation loop.
    ReviewOutcome outcome;
    try {
      outcome = slice(con, cfg, clock, ask, state["review_basis"], std::string(), WAKE_INSTRUCTION(), PURPOSE,
                      ANSWER_SCHEMA());
    } catch (const chat::agent_runtime::ContinueSlice&) {
      // 7. The review goes on at the next pass; its state stays `reviewing`.
      if (con.in_transaction()) con.rollback();
      return json{{"status", "continuing"}, {"review_started_at", review_at}};
    }

    // 5. Judge the answer.
    const util::Instant judged = clock.now();
    const json& answer = outcome.answer;
    // The result keeps the review's start time and its planned next_review; of the branches below,
    // only a wait moves the latter.
    json out = json{{"version", STATE_VERSION},
                    {"status", nullptr},
                    {"at", review_at},
                    {"next_review", state["next_review"]},
                    {"review_basis", state["review_basis"]}};
    // If the reads behind the answer no longer hold, the answer is not used at all, not even a
    // "wait".
    if (!answer.is_object() || !outcome.reads_valid) {
      out["status"] = "unavailable";
      out["reason"] = "review_incomplete_or_changed";
    } else if (answer.value("kind", json()) == "wait") {
      out["status"] = "waiting";
      out["next_review"] = util::iso_utc(judged + std::chrono::minutes(WAIT_MINUTES));
      out["why"] = agenda_cut(answer.value("why", json()), WHY_MAX);
    } else {
      const auto node_id = agenda_node_id(answer);
      // Looked up separately from admission so that a refusal can tell work already underway from
      // a source that does not qualify.
      const bool open_case = node_id && agenda_open_case(con, *node_id);
      bool admitted = !open_case && answer.value("kind", json()) == "work" && node_id &&
                      agenda_active_node(con, *node_id);
      if (admitted) {
        const json objective = answer.value("objective", json());
        // The length is counted in characters, not bytes. Empty or non-text objectives give 0 and
        // are refused; exactly OBJECTIVE_MAX still passes.
        const std::size_t n = objective.is_string() ? privacy::char_count(objective.get<std::string>()) : 0;
        admitted = n >= 1 && n <= OBJECTIVE_MAX;
      }
      std::optional<std::vector<std::string>> refs;
      if (admitted) {
        refs = agenda_refs(answer, *node_id);
        admitted = refs.has_value();
      }
      if (admitted) {
        // Each reference, the node's own included, must be one the slice admitted. If the answer
        // cites "message:3" and only "graph_node:7" was admitted, the work is refused.
        for (const auto& r : *refs)
          if (std::find(outcome.admitted_refs.begin(), outcome.admitted_refs.end(), r) ==
              outcome.admitted_refs.end())
            admitted = false;
      }
      if (admitted) admitted = context::proactive_refs_allowed(con, *refs, &clock);
      if (admitted) admitted = engagement::can_work(con, cfg, clock, *node_id, true);
      if (!admitted) {
        out["status"] = "blocked";
        out["reason"] = open_case ? "already_underway" : "source_not_eligible_or_evidenced";
      } else {
        // Ends an open transaction first, so that the queue change and the review state form a
        // unit of their own, kept or rolled back together.
        if (con.in_transaction()) con.commit();
        graph::note_change(con, util::iso_utc(judged), *node_id, PURPOSE);
        con.exec("UPDATE graph_changes SET reason = ? WHERE node_id = ?", {std::string(PURPOSE), *node_id});
        // Time and revision are read back from the row because the direction lookup later compares
        // them exactly with the pending row.
        const auto row = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {*node_id});
        // Throwing leads to the handler below, which rolls the queue change back and records the
        // failure.
        if (!row) throw std::runtime_error("queue row missing after noting a change");
        out["status"] = "queued";
        out["node_id"] = *node_id;
        out["revision"] = row->get_int("revision");
        out["source_at"] = row->get_text("at");
        out["objective"] = answer["objective"];
        out["why"] = agenda_cut(answer.value("why", json()), WHY_MAX);
        out["evidence_refs"] = *refs;
        // A fingerprint of the owner's teaching at this moment; if it differs later, the direction
        // is no longer given out.
        out["teaching_signature"] = agenda_teaching_signature(con);
        out["owner_teaching_refs"] = agenda_teaching_refs(con);
        out["expires_at"] = util::iso_utc(judged + std::chrono::minutes(DIRECTION_MINUTES));
      }
    }
    // 6. One commit for the state and the queue change.
    agenda_save(con, out);
    con.commit();
    return out;
  } catch (...) {
    // 8. Saved as failed, then raised again.
    if (con.in_transaction()) con.rollback();
    // Built from the state before the answer, so next_review is kept. As "failed" cannot be
    // resumed, the next attempt waits until that time has passed.
    json failed = state;
    failed["status"] = "failed";
    failed["reason"] = "review_failed";
    try {
      agenda_save(con, failed);
      con.commit();
    } catch (...) {
      // An error while saving the failure is swallowed here, so that the caller receives the
      // original exception from the rethrow below.
      if (con.in_transaction()) con.rollback();
    }
    throw;
  }
}

// Returns the objective, reason and evidence for a pending row, or none. It does not use the
// record up, so repeated calls give the same answer while the conditions hold.
std::optional<json> direction(store::Db& con, const util::Clock& clock, const consequence::PendingRow& row) {
  const json state = agenda_load(con);
  if (!state.is_object() || state.value("status", json()) != "queued") return std::nullopt;
  const json node = state.value("node_id", json());
  const json revision = state.value("revision", json());
  const json source_at = state.value("source_at", json());
  if (!node.is_number_integer() || node.get<std::int64_t>() != row.node_id) return std::nullopt;
  // If the node changed again after the review, the row no longer fits: a direction saved for
  // revision 5 is not given to revision 6.
  if (!revision.is_number_integer() || revision.get<std::int64_t>() != row.revision) return std::nullopt;
  if (!source_at.is_string() || source_at.get<std::string>() != row.at) return std::nullopt;
  const auto expires = agenda_instant(state, "expires_at");
  // A missing or unreadable expiry counts as expired, and so does one equal to the current time.
  if (!expires || *expires <= clock.now()) return std::nullopt;
  const json refs = state.value("evidence_refs", json());
  if (!refs.is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& r : refs) {
    if (!r.is_string()) return std::nullopt;
    list.push_back(r.get<std::string>());
  }
  // Permission is asked again here, since it may have changed between queuing and use.
  if (!context::proactive_refs_allowed(con, list, &clock)) return std::nullopt;
  const json signature = state.value("teaching_signature", json());
  if (!signature.is_string() || signature.get<std::string>() != agenda_teaching_signature(con)) return std::nullopt;
  return json{{"objective", state.value("objective", json())},
              {"why", state.value("why", json())},
              {"evidence_refs", refs}};
}

}  // namespace kavio::assistant::agenda
