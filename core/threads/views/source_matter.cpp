/*
 * Finds the graph node that judged work belongs to, and clears owner questions whose case has lost
 * such a node. The search first asks the anchors, using the placement's thread and the evidence.
 * Only when that gives nothing, and the source is a container, does it turn to the one message the
 * engagement cites. That message must pass its checks before a node is looked up or written, so a
 * thrown code leaves the graph as it was. The clean-up runs the same anchor lookup over stored
 * cases.
 */
#include "threads/views/source_matter.hpp"

#include <algorithm>
#include <set>

#include "gaps/gaps.hpp"
#include "graph/nodes.hpp"
#include "intake/admission.hpp"
#include "intake/processing_window.hpp"
#include "modules/scope.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "threads/views/anchors.hpp"
#include "threads/thread_rows.hpp"
#include "threads/threads.hpp"
#include "util/refs.hpp"

namespace kavio::threads::source_matter {

using nlohmann::ordered_json;
using store::Db;
using store::Row;

namespace {

std::optional<std::int64_t> message_id(const std::string& ref) { return util::refs::id_of(ref, "messages"); }

std::string sm_text(const Row& r, const char* column) { return rows::text_or(r, column); }

// A source with no row is permitted. Once it has a row all three flags must be nonzero, and a null
// flag counts as 0, so a row of 1, 1, 0 refuses the source.
bool permitted(Db& con, const std::string& source) {
  const auto p = con.query_one("SELECT collect, derive, proactive FROM source_permissions WHERE source = ?", {source});
  return !p || (p->opt_int("collect").value_or(0) != 0 && p->opt_int("derive").value_or(0) != 0 &&
                p->opt_int("proactive").value_or(0) != 0);
}

// Steps 3-5: the one message the verdict's engagement cites.
std::int64_t cited_message(const std::vector<std::string>& evidence, const ordered_json& engagement,
                           const std::vector<std::string>& context_refs) {
  // A citation is checked twice: its exact text must be among the offered refs, and its id must
  // belong to a context message. Being in the evidence alone does not supply a message.
  std::set<std::string> allowed(context_refs.begin(), context_refs.end());
  allowed.insert(evidence.begin(), evidence.end());
  std::set<std::int64_t> context_ids;
  for (const auto& ref : context_refs)
    if (auto id = message_id(ref)) context_ids.insert(*id);
  // Holding ids instead of refs makes message:5 and messages:5 one citation. Refs of other kinds
  // are skipped, so no message and two different messages both end as AMBIGUOUS.
  std::set<std::int64_t> cited;
  if (engagement.is_object() && engagement.contains("evidence_refs") && engagement["evidence_refs"].is_array())
    for (const auto& r : engagement["evidence_refs"]) {
      if (!r.is_string()) continue;
      const std::string ref = r.get<std::string>();
      const auto id = message_id(ref);
      if (!id) continue;
      if (!allowed.count(ref) || !context_ids.count(*id)) throw MissingMatter(UNSUPPLIED);
      cited.insert(*id);
    }
  if (cited.size() != 1) throw MissingMatter(AMBIGUOUS);
  return *cited.begin();
}

}  // namespace

std::string matter_key(std::int64_t message_id) { return "source_matter:message:" + std::to_string(message_id); }

std::int64_t resolve(Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t source_node_id,
                     const std::vector<std::string>& evidence, const ordered_json& engagement,
                     const std::vector<std::string>& context_refs, const std::optional<Placement>& placement,
                     const Reads& reads) {
  const auto source = rows::node(con, source_node_id, nullptr);
  // The canonical anchor of a case made of the placement's thread and the evidence.
  ordered_json pseudo = {{"thread_node_id", placement && placement->thread_node_id
                                                ? ordered_json(*placement->thread_node_id)
                                                : ordered_json()},
                         {"evidence", evidence},
                         {"action_id", nullptr}};
  // An anchor ends the search here, before citations, time window, permission or modules are
  // looked at.
  if (auto anchor = anchors::anchor_for_case(con, pseudo, source ? &*source : nullptr)) return *anchor;
  // Only a container holds matters of its own messages.
  if (!source || !is_container_type(rows::node_type(*source))) throw MissingMatter(MISSING_ANCHOR);
  // 3-5.
  const std::int64_t id = cited_message(evidence, engagement, context_refs);
  // The message may be worked, and the owning module reads its source.
  const auto msg = con.query_one("SELECT * FROM messages WHERE id = ?", {id});
  if (!msg) throw MissingMatter(UNAVAILABLE);
  const std::string src = sm_text(*msg, "source");
  namespace pw = intake::processing_window;
  // A placement with neither field set passes this test and goes on to the module check; an absent
  // placement stops here.
  if (!pw::admits(sm_text(*msg, "ts"), pw::cutoff(cfg, clock)) || !permitted(con, src) ||
      intake::admission::for_message(con, *msg).source_only || !placement)
    throw MissingMatter(UNAVAILABLE);
  const std::vector<std::string> modules = modules::scope::modules_for_source(con, src);
  // A named module must itself read the source; with none named, one reading module is enough.
  if (placement->module ? std::find(modules.begin(), modules.end(), *placement->module) == modules.end()
                        : modules.empty())
    throw MissingMatter(UNAVAILABLE);
  // A current message work candidate of that message is its matter already.
  if (const auto work = graph::get_node_by_key(con, "source", "message_work:" + std::to_string(id));
      work && reads.work_current && reads.work_current(con, cfg, clock, work->id))
    return work->id;
  // 8-9. The message matter node, refreshed only when its properties moved.
  ordered_json props = ordered_json::object();
  // ordered_json compares objects in key order as well. Setting these keys in another order would
  // make nodes already held compare unequal and be written again.
  props["source"] = src;
  props["source_ref"] = "message:" + std::to_string(id);
  props["source_revision"] = msg->opt_int("source_revision").value_or(1);
  props["source_fingerprint"] = reads.message_marker ? reads.message_marker(*msg) : std::string();
  const std::string key = matter_key(id);
  const auto held = graph::get_node_by_key(con, "source", key);
  if (held && held->props() == props) return held->id;
  graph::Fields f;
  f.label = MATTER_LABEL;
  f.user_confirmed = held ? held->user_confirmed : 0;   // a refresh never takes back the owner's word
  // The confidence is taken from the source node on each write, whether the column holds a real or
  // an integer; a null or a text gives 0.7.
  const auto conf = source->row.find("confidence");
  f.confidence = conf && std::holds_alternative<double>(*conf)          ? std::get<double>(*conf)
                 : conf && std::holds_alternative<std::int64_t>(*conf) ? static_cast<double>(std::get<std::int64_t>(*conf))
                                                                        : DEFAULT_CONFIDENCE;
  f.evidence = {"messages:" + std::to_string(id)};
  if (const auto ts = msg->opt_text("ts")) f.valid_from = *ts;
  f.queue = false;   // evidence, not a stimulus
  return graph::upsert_node(con, clock, "source", key, props, f);
}

void withdraw_invisible_questions(Db& con, const util::Clock& clock, std::int64_t source_node_id) {
  const auto source = rows::node(con, source_node_id, nullptr);
  // The rows are all read before the loop, so moving a case out of waiting_owner does not disturb
  // the iteration.
  const auto cases = con.query(
      "SELECT * FROM responsibilities WHERE source_node_id = ? AND action_id IS NULL AND state = 'waiting_owner'"
      " ORDER BY id",
      {source_node_id});
  for (const Row& c : cases) {
    if (anchors::anchor_for_case(con, c, source ? &*source : nullptr)) continue;
    const std::int64_t case_id = c.get_int("id");
    // One transaction per case, committed by the move.
    if (!con.in_transaction()) con.begin_immediate();
    // Question, gap and case change together or not at all. A failure undoes the case in hand and
    // ends the loop, while cases moved before it stay committed.
    try {
      con.exec("UPDATE inbox_questions SET stage = 'withdrawn', withdrawn_at = ?, withdraw_reason = ?"
               " WHERE gate_kind = 'responsibility' AND gate_id = ? AND stage = 'open'",
               {util::iso_utc(clock.now()), std::string(MISSING_ANCHOR), case_id});
      if (const auto gap = c.opt_int("gap_id")) gaps::resolve_ids(con, clock, {*gap}, "superseded");
      responsibility::Transition t;
      t.result = ordered_json{{"reason", MISSING_ANCHOR}};
      t.next_wakeup = std::nullopt;
      responsibility::transition(con, clock, case_id, "waiting_evidence", t);
    } catch (...) {
      // The move commits, so an exception raised after that finds no transaction to roll back.
      if (con.in_transaction()) con.rollback();
      throw;
    }
  }
}

}  // namespace kavio::threads::source_matter
