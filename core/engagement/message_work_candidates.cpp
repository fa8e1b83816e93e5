/*
 * Turns stored message readings into graph nodes and later tells whether such a node still holds.
 * project filters readings through window, permission, admission, module and policy gates, then
 * writes a node whose props snapshot the revision, reading hash and module list it was judged on.
 * is_current trusts none of that snapshot: it reloads the message and reading, recomputes the
 * values and compares. Both paths share the mw_ helpers, so a changed default or ordering there
 * affects writing and checking together.
 */
#include "engagement/message_work_candidates.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "engagement/engagement.hpp"
#include "graph/nodes.hpp"
#include "intake/admission.hpp"
#include "intake/processing_window.hpp"
#include "modules/scope.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/seams.hpp"

namespace kavio::message_work_candidates {

using nlohmann::ordered_json;
using store::Db;
using store::Row;

namespace {

// The function-local static is built on first use, so a setter running during static
// initialisation still finds a constructed slot. The reference lets set_watch_repair and project
// share one object.
WatchRepair& mw_repair_slot() {
  static WatchRepair repair;
  return repair;
}

// An absent column and a NULL both become "", so callers test only for emptiness.
std::string mw_text(const Row& r, const char* name) { return r.has(name) ? r.opt_text(name).value_or("") : ""; }

// Accepts only the prefix followed by plain digits: "message:42" gives 42, while "message:",
// "message:-4" and "message:4x" give nullopt.
std::optional<std::int64_t> mw_message_id(const std::string& ref) {
  const std::string prefix = "message:";
  if (ref.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string digits = ref.substr(prefix.size());
  // Eighteen digits at most keeps the value below the 64-bit limit of about 9.22e18, so stoll
  // cannot overflow.
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(digits);
}

// A source without a permission row is allowed. Once a row exists, all three flags must be nonzero
// and NULL counts as 0, so 1, 1, 0 refuses.
bool mw_permitted(Db& con, const std::string& source) {
  const auto p = con.query_one("SELECT collect, derive, proactive FROM source_permissions WHERE source = ?", {source});
  return !p || (p->opt_int("collect").value_or(0) != 0 && p->opt_int("derive").value_or(0) != 0 &&
                p->opt_int("proactive").value_or(0) != 0);
}

std::vector<std::string> mw_modules(Db& con, const std::string& source) {
  std::vector<std::string> out = modules::scope::modules_reading(con, {source});
  // The list is stored as a JSON array and compared element by element later, so it needs a stable
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

// The comparisons are against JSON booleans, so a null in any of the three fields refuses the
// message.
bool mw_policy_admits(Db& con, const ordered_json& cfg, const Row& msg) {
  const ordered_json p = engagement::message_policy(con, msg, &cfg);
  return p["current"] == true && p["suppressed"] == false && p["work_admitted"] == true;
}

// Without a chat id the sender stands in: source "mail" and sender "ann" give "thread:mail:ann".
// The result must match the thread node's stored key exactly, or project skips the message.
std::string mw_thread_key(const Row& msg) {
  std::string chat = mw_text(msg, "chat_id");
  if (chat.empty()) chat = mw_text(msg, "sender_raw");
  return "thread:" + mw_text(msg, "source") + ":" + chat;
}

}  // namespace

void set_watch_repair(WatchRepair repair) { mw_repair_slot() = std::move(repair); }
KAVIO_SEAM("engagement.message_work_candidates.watch_repair", mw_repair_slot());

// Absent or NULL fields hash as JSON null, which keeps them distinct from empty text. Changing the
// field list or its order changes the hashes, and nodes holding old ones then fail is_current.
std::string reading_marker(const Row& reading) {
  ordered_json arr = ordered_json::array();
  for (const char* k : {"decision_hint", "summary", "interpretation", "missing_context", "suggested_questions",
                        "reason_codes"})
    arr.push_back(reading.has(k) && reading.opt_text(k) ? ordered_json(*reading.opt_text(k)) : ordered_json());
  return util::sha256_hex(util::json_text(arr));
}

void project(Db& con, const ordered_json& cfg, const util::Clock& clock, graph::project::Tally& tally) {
  namespace pw = intake::processing_window;
  // Computed once, so every reading in this pass is held to the same cutoff.
  const std::string floor = pw::cutoff(cfg, clock);
  const auto readings = con.query(
      "SELECT r.* FROM intake_reasoning r JOIN intake_decisions d ON d.source_ref = r.source_ref"
      " WHERE r.decision_hint IN ('act', 'ask') AND d.action_type IN ('no_actionable_content', 'review_message')"
      " ORDER BY r.id DESC");
  for (const Row& reading : readings) {
    const auto id = mw_message_id(mw_text(reading, "source_ref"));
    if (!id) continue;
    const auto msg = con.query_one("SELECT * FROM messages WHERE id = ?", {*id});
    if (!msg || msg->opt_int("processed").value_or(0) != 1) continue;
    if (!pw::admits(mw_text(*msg, "ts"), floor)) continue;
    const std::string source = mw_text(*msg, "source");
    if (!mw_permitted(con, source)) continue;
    if (intake::admission::for_message(con, *msg).source_only) continue;
    const std::vector<std::string> modules = mw_modules(con, source);
    if (modules.empty()) continue;
    if (!mw_policy_admits(con, cfg, *msg)) continue;
    // Looked up before anything is written, so a message without a thread node gets no candidate
    // at all.
    const auto thread = graph::get_node_by_key(con, "thread", mw_thread_key(*msg));
    if (!thread) continue;
    ordered_json props = ordered_json::object();
    props["source"] = source;
    props["source_ref"] = "message:" + std::to_string(*id);
    // A NULL revision is recorded as 1; is_current uses the same default, so the two must change
    // together.
    props["source_revision"] = msg->opt_int("source_revision").value_or(1);
    props["reading_marker"] = reading_marker(reading);
    props["decision_hint"] = mw_text(reading, "decision_hint");
    props["eligible_modules"] = modules;
    graph::Fields f;
    f.label = NODE_LABEL;
    f.confidence = reading.is_null("confidence") ? graph::DEFAULT_CONFIDENCE : reading.get_double("confidence");
    f.evidence = {"message:" + std::to_string(*id), "intake_reasoning:" + std::to_string(reading.get_int("id"))};
    f.valid_from = mw_text(*msg, "ts");
    const std::int64_t node_id =
        graph::project::upsert_projected_node(con, clock, tally, "source", "message_work:" + std::to_string(*id), props, f);
    // Without a positive id there is no node to attach the edge to.
    if (node_id <= 0) continue;
    graph::Fields ef;
    ef.evidence = {"message:" + std::to_string(*id)};
    graph::project::upsert_edge(con, clock, tally, node_id, thread->id, "observed_in", ordered_json::object(), ef);
  }
  // Runs once after the loop, even when no reading qualified. The test matters because calling an
  // empty std::function throws.
  if (mw_repair_slot()) mw_repair_slot()(con, cfg, clock);
}

// Currency is decided at call time: a node can lapse through the moving cutoff alone, with no
// write to it.
bool is_current(Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t node_id) {
  try {
    const auto node = graph::get_node(con, node_id);
    if (!node || node->type != "source" || node->status != "active") return false;
    const ordered_json props = node->props();
    if (!props.is_object() || !props.contains("source_ref") || !props["source_ref"].is_string()) return false;
    const std::string ref = props["source_ref"].get<std::string>();
    const auto id = mw_message_id(ref);
    // Ties the props to the node's own key: "message_work:41" carrying source_ref "message:42" is
    // rejected.
    if (!id || node->node_key != "message_work:" + std::to_string(*id)) return false;
    const ordered_json evidence = node->evidence();
    if (!evidence.is_array() || std::find(evidence.begin(), evidence.end(), ordered_json(ref)) == evidence.end())
      return false;
    const auto msg = con.query_one("SELECT * FROM messages WHERE id = ?", {*id});
    if (!msg) return false;
    // A node projected at revision 1 stops being current once the message reaches revision 2.
    if (!props.contains("source_revision") || props["source_revision"] != msg->opt_int("source_revision").value_or(1))
      return false;
    if (!intake::processing_window::admits(mw_text(*msg, "ts"), intake::processing_window::cutoff(cfg, clock)))
      return false;
    const auto reading = con.query_one("SELECT * FROM intake_reasoning WHERE source_ref = ?", {ref});
    if (!reading) return false;
    const std::string hint = mw_text(*reading, "decision_hint");
    if (hint != "act" && hint != "ask") return false;
    if (!props.contains("reading_marker") || props["reading_marker"] != reading_marker(*reading)) return false;
    const std::string source = mw_text(*msg, "source");
    if (!mw_permitted(con, source) || intake::admission::for_message(con, *msg).source_only) return false;
    const std::vector<std::string> modules = mw_modules(con, source);
    if (modules.empty()) return false;
    // Whole-array equality: gaining a module lapses the node just as losing one does.
    if (!props.contains("eligible_modules") || props["eligible_modules"] != ordered_json(modules)) return false;
    return mw_policy_admits(con, cfg, *msg);
  } catch (const nlohmann::json::exception&) {
    return false;   // malformed stored text reads as not current
  } catch (const std::logic_error&) {
    return false;
  }
}

}  // namespace kavio::message_work_candidates
