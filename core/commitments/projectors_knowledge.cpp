// The claim, context and knowledge projectors: what the assistant learnt or
// sensed about the owner, linked to the owner, thread, entity and contact
// nodes the earlier projectors drew. Much of it is context rather than news,
// so several of them write without queueing. Goals, states, behaviour
// changes and memory items are knowledge-view records: their nodes exist
// already, and these projectors keep the node's status in step, settle the
// feed and draw the owner edge.
#include "commitments/projectors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/validity.hpp"
#include "graph/knowledge.hpp"
#include "intake/admission.hpp"
#include "memory/memory.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::commitments::projectors {

using graph::project::apply_projected_edge_status;
using graph::project::apply_projected_status;
using graph::project::upsert_edge;
using graph::project::upsert_projected_node;
using nlohmann::ordered_json;
using store::Db;

namespace {

// The pass's scrubber, built on first use.
class LazyLabel {
 public:
  explicit LazyLabel(Db& con) : con_(con) {}
  // Builds the scrubber at the first label and keeps it for later ones, so a pass that labels no
  // rows skips that cost.
  std::string operator()(std::string_view text) {
    if (!scrub_) scrub_ = privacy::local_pass_scrubber(con_);
    return graph::project::safe_label_with(scrub_, text);
  }

 private:
  // Held by reference: the connection has to outlive this object, which the projectors ensure by
  // making it a local of the pass.
  Db& con_;
  std::function<std::string(std::string_view)> scrub_;
};

// Gives the fallback for a null column, for text that is not JSON, and for JSON of another type
// than the fallback. With an array fallback, the text {} yields the array, so callers can iterate
// or look up keys without testing the type again. Parsing runs with exceptions off, so bad text is
// reported as discarded rather than thrown.
ordered_json parse_or(const std::optional<std::string>& text, const ordered_json& fallback) {
  if (!text) return fallback;
  auto v = ordered_json::parse(*text, nullptr, false);
  if (v.is_discarded() || v.type() != fallback.type()) return fallback;
  return v;
}

// A column holding anything but a JSON array counts as an empty list, so callers loop over it
// without a check of their own.
std::vector<std::string> ref_list(const std::optional<std::string>& text) {
  return util::text_list(parse_or(text, ordered_json::array()));
}

double opt_double(const store::Row& r, std::string_view name, double fallback) {
  const auto& v = r[name];
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return fallback;
}

// True when the knowledge view owns the node. Callers then leave its fields alone and bring only
// its status and edges up to date; with no node at all the answer is false and they draw one.
bool is_record(const std::optional<graph::Node>& node) { return node && node->is_knowledge_record(); }

// Looks a node or edge up in a map read in bulk and returns a copy. An empty result is what the
// upserts take as "nothing stored yet", so the map must have been read for the same type as the
// row being written.
template <class Map, class Key>
std::optional<typename Map::mapped_type> stored_in(const Map& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// Rounds to one decimal: 3.14159 becomes 31.4159, then 31, then 3.1. In the default rounding mode
// ties go to the even digit, so 0.25 gives 0.2. Rounding before the comparison in project_states
// keeps tiny drifts in an estimate from counting as a change.
double round1(double v) { return std::nearbyint(v * 10.0) / 10.0; }

// An instant `days` after the given one, as stored text; none when unreadable.
std::optional<std::string> days_after(const std::string& ts, int days) {
  // The day count is taken as blocks of 24 hours on the instant, so local clock changes play no
  // part in the result.
  const auto t = util::read_iso_instant(ts);
  if (!t) return std::nullopt;
  return util::iso_utc(*t + std::chrono::hours(24 * days));
}

// The owner's edge to a record node, from the edges read in bulk; none
// without an owner.
void owner_edge(Db& con, const util::Clock& clock, Tally& tally,
                const std::map<std::pair<std::int64_t, std::int64_t>, graph::Edge>& existing, std::int64_t owner_id,
                std::int64_t node, std::string_view type, double confidence, const std::string& ref, bool queue,
                int confirmed = 0) {
  // An owner id of 0 means there is no owner node. The second test keeps the owner from being
  // linked to itself.
  if (!owner_id || owner_id == node) return;
  graph::Fields e;
  e.confidence = confidence;
  e.evidence = {ref};
  e.user_confirmed = confirmed;
  e.queue = queue;
  upsert_edge(con, clock, tally, stored_in(existing, std::pair{owner_id, node}), owner_id, node, type,
               ordered_json::object(), e);
}

}  // namespace

// The states that count as finished for an external item. The lookup in project_external_items
// lower-cases and trims the item's state first, so entries here must be lower case and without
// outer spaces or they will not match.
const std::vector<std::string>& CLOSED_STATES() {
  static const std::vector<std::string> v{"done",      "completed", "complete", "canceled", "cancelled",
                                          "closed",    "duplicate", "archived", "resolved"};
  return v;
}

// Rounds a count down to a power of two, with 2 as the floor: 0, 1 and 3 give 2, 5 and 7 give 4, 8
// gives 8. Storing the bucket rather than the count lets project_browser_insights queue an insight
// again when its count has about doubled, not at each new visit.
long long recurrence_bucket(long long count) {
  long long bucket = 2;
  while (bucket * 2 <= count) bucket *= 2;
  return bucket;
}

// Reads a goal id from a reference written as goal:12 or goals:12; other text gives none. The
// result is a positive id that fits 64 bits, so callers can build a node key from it directly.
std::optional<std::int64_t> goal_ref_id(std::string_view ref) {
  std::string_view digits;
  if (ref.rfind("goal:", 0) == 0) digits = ref.substr(5);
  else if (ref.rfind("goals:", 0) == 0) digits = ref.substr(6);
  else return std::nullopt;
  // The largest signed 64-bit number has 19 digits, so anything longer cannot be an id.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Two digit strings of equal length sort as text in the same order as their numbers, so this
  // rules out overflow before std::stoll, which would throw. It relies on the digit check above
  // having passed.
  if (digits.size() == 19 && digits > "9223372036854775807") return std::nullopt;
  const std::int64_t id = std::stoll(std::string(digits));
  // A minus sign has already failed the digit check; this turns away goal:0 and its zero-padded
  // forms.
  if (id <= 0) return std::nullopt;
  return id;
}

// ---------------------------------------------------------------- claims

void project_claims(Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id) {
  // The cursor is the highest reasoning id already passed. Missing or unreadable, it falls back to
  // 0 and the whole table is read again, which lands on the same nodes because their keys come
  // from the row ids.
  std::int64_t from = 0;
  if (auto c = graph::project::cursor(con, graph::project::CURSOR_INTAKE_REASONING)) {
    // std::stoll throws both on text that is no number and on one out of range; either way the
    // pass starts over instead of failing.
    try {
      from = std::stoll(*c);
    } catch (const std::exception&) {
      from = 0;
    }
  }
  const auto verdicts = graph::project::mail_verdicts(con);
  const auto& mail = verdicts->mail;
  for (const auto& r : con.query(
           "SELECT id, created_at, source_ref, summary, confidence FROM intake_reasoning "
           "WHERE id > ? AND decision_hint = 'remember' ORDER BY id",
           {from})) {
    const std::int64_t id = r.get_int("id");
    const std::string ref = r.opt_text("source_ref").value_or("");
    // A message whose verdict says it is not personal memory yields no claim. One without a
    // verdict goes through, as does a row whose reference names no message.
    const auto mid = intake::admission::message_id(ref);
    if (mid) {
      auto it = mail.find(*mid);
      if (it != mail.end() && !it->second.personal_memory) continue;
    }
    const double confidence = opt_double(r, "confidence", graph::DEFAULT_CONFIDENCE);
    std::vector<std::string> evidence{"intake_reasoning:" + std::to_string(id)};
    // The claim is about the owner unless the message below points to someone or something closer.
    std::int64_t target = owner_id;
    // The verdict check above applies to whatever reference yields a message id, but the search
    // for a closer target is made just for those that start with message:.
    if (mid && ref.rfind("message:", 0) == 0) {
      const auto m = con.query_one(
          "SELECT source, chat_id, sender_raw, sender_alias, is_from_me, conversation_kind FROM messages WHERE id = ?",
          {*mid});
      // A message the owner sent keeps the owner as the target and is not added to the evidence.
      if (m && m->opt_int("is_from_me").value_or(0) == 0) {
        evidence.push_back("messages:" + std::to_string(*mid));
        const std::string source = m->opt_text("source").value_or("");
        const std::string sender = m->opt_text("sender_raw").value_or("");
        const std::string kind = m->opt_text("conversation_kind").value_or("");
        // In a shared conversation the claim goes to the thread and not to the sender. If that
        // thread has no node, the target stays the owner; the sender's entity and contact are not
        // tried.
        if (kind == "group" || kind == "broadcast" || kind == "newsletter") {
          std::string chat = m->opt_text("chat_id").value_or("");
          // Without a chat id the sender stands in for it in the thread key. Manual messages have
          // no thread to look for.
          if (chat.empty()) chat = sender;
          const auto thread = source == "manual" ? std::nullopt
                                                 : graph::get_node_by_key(con, "thread", "thread:" + source + ":" + chat);
          if (thread) target = thread->id;
        } else if (auto entity = graph::project::entity_node_id_by_alias(con, m->opt_text("sender_alias").value_or(""))) {
          // The entity behind the alias is preferred over the bare contact, which is tried when
          // the alias leads to no entity node. If neither exists the owner stays the target.
          target = *entity;
        } else if (auto contact = graph::get_node_by_key(con, "contact", "contact:" + source + ":" + sender)) {
          target = contact->id;
        }
      }
    }
    graph::Fields f;
    f.label = privacy::cut_chars(privacy::strip(r.opt_text("summary").value_or("")), graph::project::LABEL_MAX);
    f.confidence = confidence;
    f.evidence = evidence;
    f.valid_from = r.opt_text("created_at");
    const std::int64_t node =
        upsert_projected_node(con, clock, tally, "claim", "claim:reasoning:" + std::to_string(id), ordered_json{{"source_ref", ref}}, f);
    // The target is 0 when there is no owner and nothing closer was found; the claim is then drawn
    // without an edge.
    if (target && target != node) {
      graph::Fields e;
      e.confidence = confidence;
      e.evidence = {"intake_reasoning:" + std::to_string(id)};
      upsert_edge(con, clock, tally, node, target, "about", ordered_json::object(), e);
    }
  }
  // The cursor moves to the highest id in the table, not to the last claim drawn, so rows with
  // another hint or turned away by a mail verdict are not read again. It does not move back, and
  // an empty table leaves it alone.
  const auto top = con.scalar_int("SELECT MAX(id) FROM intake_reasoning");
  if (top && *top > from) graph::project::set_cursor(con, graph::project::CURSOR_INTAKE_REASONING, std::to_string(*top));
  con.commit();
}

// ---------------------------------------------------------------- memory

namespace {

// The column names have to match those built in memory_row, since memory::row_from reads the
// result of both queries.
const char* MEMORY_COLUMNS =
    "SELECT id, created_at, updated_at, key, kind, value, confidence, user_confirmed, evidence, source_ref, "
    "valid_from, valid_until, status FROM memory_items ";

// One memory row by its node's key (the view's id is no indexed column).
std::optional<memory::MemoryRow> memory_row(Db& con, std::int64_t id) {
  // Rebuilds the view's columns from the record kept in the node's props, under the same names as
  // the view has. The text is put together once and reused, since this runs for each row and each
  // sibling.
  static const std::string sql = [] {
    std::string q = "SELECT ";
    const char* cols[] = {"id", "created_at", "updated_at", "key", "kind", "value", "confidence", "user_confirmed",
                          "evidence", "source_ref", "valid_from", "valid_until", "status"};
    for (std::size_t i = 0; i < std::size(cols); ++i)
      q += std::string(i ? ", " : "") + "json_extract(props, '$._model." + cols[i] + "') AS " + cols[i];
    // The key alone is not enough: a claim node that carries no memory record in its props must
    // not be read as one.
    return q + " FROM graph_nodes WHERE type = 'claim' AND node_key = ? AND "
               "json_extract(props, '$._model.collection') = 'memory_items'";
  }();
  // Matching on the node key keeps this a lookup of one node; callers use it to see a row as it
  // stands now, after earlier writes of the same pass.
  auto r = con.query_one(sql, {"claim:memory:" + std::to_string(id)});
  if (!r || r->is_null("id")) return std::nullopt;
  return memory::row_from(*r);
}

// The prefix matters: MemoryPass::project keeps just those evidence entries that start with
// memory_items: when it draws a node.
std::string memory_ref(std::int64_t id) { return "memory_items:" + std::to_string(id); }

// The incumbent of a succession gives way: the ledger first, then the graph follows.
void succeed(Db& con, const util::Clock& clock, const memory::MemoryRow& incumbent,
             const memory::MemoryRow& successor) {
  // Holds only the fields that change; the update is made through the knowledge layer so that the
  // record, and not just its drawn node, carries the new status.
  ordered_json values = ordered_json::object();
  values["status"] = "superseded";
  // An open window is closed where the successor's begins. With an incumbent from January without
  // an end and a successor from March, the incumbent now ends in March. An end already set is
  // kept, and without a start on the successor the window stays open.
  if (!incumbent.until()) {
    if (auto from = successor.from()) values["valid_until"] = *from;
  }
  // The successor's reference is added once. Evidence that is not a JSON array is replaced by a
  // new one holding just that reference.
  ordered_json evidence = parse_or(std::optional<std::string>(incumbent.evidence), ordered_json::array());
  const std::string ref = memory_ref(successor.id);
  if (std::find(evidence.begin(), evidence.end(), ordered_json(ref)) == evidence.end()) evidence.push_back(ref);
  values["evidence"] = util::compact_json(evidence);
  // The new time is also what MemoryPass::project sees when it takes the row up again, so the
  // pass's cursor can move past this write.
  values["updated_at"] = util::iso_utc(clock.now());
  graph::update(con, "memory_items", graph::RecordKey(incumbent.id), values);
}

// The state of one pass over memory rows. project draws a row and its owner edge, then
// relate_siblings weighs it against active rows with the same key. When one of the two has to give
// way, relate_siblings calls project again for that row with relate off, so the recursion goes one
// level deep.
struct MemoryPass {
  Db& con;
  const util::Clock& clock;
  Tally& tally;
  std::int64_t owner_id;
  // The highest updated_at seen, starting from the old cursor. It is compared as text, so it
  // depends on timestamps being written in one sortable form.
  std::string latest;
  // The active rows' ids by key, read once when a row first needs its siblings.
  std::optional<std::map<std::string, std::vector<std::int64_t>>> active_by_key{};

  std::optional<graph::Node> node_of(std::int64_t id) {
    return graph::get_node_by_key(con, "claim", "claim:memory:" + std::to_string(id));
  }

  // Brings the graph in line with one row: node, status, owner edge and, if relate is set, the
  // siblings. The caller commits, so the writes asked for here with commit off stay in its batch.
  void project(const memory::MemoryRow& row, bool relate) {
    if (row.updated_at > latest) latest = row.updated_at;
    // Read before any write, because the status test further down needs the node as it was.
    const auto before = node_of(row.id);
    std::int64_t node_id = 0;
    if (is_record(before)) {
      node_id = before->id;   // the view's own node: the frame leaves its fields alone
    } else {
      graph::Fields f;
      f.label = privacy::cut_chars(row.key + ": " + row.value, graph::project::LABEL_MAX);
      f.confidence = row.confidence_value();
      f.evidence = {memory_ref(row.id)};
      // The row's own reference comes first. Of its evidence just the references to other memory
      // rows are carried over, without repeats.
      for (const auto& e : ref_list(row.evidence))
        if (e.rfind("memory_items:", 0) == 0 && std::find(f.evidence.begin(), f.evidence.end(), e) == f.evidence.end())
          f.evidence.push_back(e);
      f.user_confirmed = row.confirmed() ? 1 : 0;
      f.valid_from = row.from();
      f.valid_until = row.until();
      f.commit = false;
      node_id = upsert_projected_node(con, clock, tally, before, "claim", "claim:memory:" + std::to_string(row.id),
                             ordered_json{{"key", row.key}, {"kind", row.kind}, {"value", row.value}}, f);
    }
    if (before && before->status != row.status) apply_projected_status(con, clock, tally, node_id, row.status, false, false);
    if (row.status != "active") {
      // The owner edge stands only while the row is active.
      if (owner_id) {
        // The edge is looked up first, so a row that never had one, or whose edge is no longer
        // active, causes no write.
        auto about = graph::get_edge(con, node_id, owner_id, "about");
        if (about && about->status == "active")
          apply_projected_edge_status(con, clock, tally, about, "superseded", false);
      }
      return;
    }
    if (owner_id && owner_id != node_id) {
      graph::Fields e;
      e.confidence = row.confidence_value();
      e.evidence = {memory_ref(row.id)};
      e.commit = false;
      upsert_edge(con, clock, tally, node_id, owner_id, "about", ordered_json::object(), e);
    }
    // Off for a row that has just given way, which keeps it from being compared with its siblings
    // again.
    if (relate) relate_siblings(row, node_id);
  }

  // Compares the row with the other active rows of its key. Windows that contradict get one edge
  // between the two nodes, windows that follow each other end the earlier row, and with any other
  // relation both rows stand and an old contradiction is withdrawn.
  void relate_siblings(const memory::MemoryRow& row, std::int64_t node_id) {
    const std::string trust = memory::trust(row);
    const bool local = memory::local_only(row);
    const std::string category = memory::category(row.kind);
    if (!active_by_key) {
      active_by_key.emplace();
      for (const auto& r : con.query("SELECT id, key FROM memory_items WHERE status = 'active' ORDER BY id"))
        if (auto id = r.opt_int("id")) (*active_by_key)[r.opt_text("key").value_or("")].push_back(*id);
    }
    std::vector<memory::MemoryRow> siblings;
    auto ids = active_by_key->find(row.key);
    if (ids == active_by_key->end()) return;
    // The ids were gathered once, so a succession earlier in the pass may have ended some of them.
    // Each sibling is therefore read afresh and dropped unless it is still active.
    for (const auto id : ids->second)
      if (id != row.id)
        if (auto sib = memory_row(con, id); sib && sib->status == "active") siblings.push_back(std::move(*sib));
    for (const auto& sib : siblings) {
      // Rows are weighed against each other only within the same trust, the same local-only
      // setting and the same category. A row that differs in one of them neither contradicts this
      // one nor replaces it.
      if (memory::trust(sib) != trust || memory::local_only(sib) != local || memory::category(sib.kind) != category)
        continue;
      const auto sib_node = node_of(sib.id);
      const auto relation = graph::claims_relation({row.from(), row.until()}, {sib.from(), sib.until()});
      if (sib_node) {
        // Ordering the ends by node id gives the pair one edge whichever row is handled first:
        // nodes 40 and 17 are joined as 17 to 40 from both sides. Without it each side would draw
        // its own edge.
        const std::int64_t lo = std::min(node_id, sib_node->id), hi = std::max(node_id, sib_node->id);
        if (relation == graph::WindowRelation::Contradiction) {
          // The evidence follows the order of the nodes, not the order of processing, so handling
          // the pair from the other side produces the same list and no needless change.
          const std::int64_t lo_row = lo == node_id ? row.id : sib.id, hi_row = lo == node_id ? sib.id : row.id;
          graph::Fields e;
          // A contradiction is no more certain than its weaker side: 0.9 against 0.6 gives 0.6.
          e.confidence = std::min(row.confidence_value(), sib.confidence_value());
          e.evidence = {memory_ref(lo_row), memory_ref(hi_row)};
          e.commit = false;
          upsert_edge(con, clock, tally, lo, hi, "contradicts", ordered_json::object(), e);
        } else {
          // Contradictions are written from the lower to the higher node id, but both directions
          // are checked, so an active edge running the other way is withdrawn as well.
          for (const auto& [a, b] : {std::pair{lo, hi}, std::pair{hi, lo}}) {
            auto edge = graph::get_edge(con, a, b, "contradicts");
            if (edge && edge->status == "active")
              apply_projected_edge_status(con, clock, tally, edge, "superseded", false);
          }
        }
      }
      if (relation != graph::WindowRelation::Succession) continue;
      // The earlier start gives way; a missing start is the earliest; on equal text the sibling does.
      const auto mine = row.from(), theirs = sib.from();
      // Traced: starts of March here and January there make the sibling the incumbent. No start
      // here and January there makes this row the incumbent. With no start on either side the
      // sibling gives way.
      const bool sibling_first = !theirs || (mine && *theirs <= *mine);
      const memory::MemoryRow& incumbent = sibling_first ? sib : row;
      const memory::MemoryRow& successor = sibling_first ? row : sib;
      // Changes the stored record only, not the two rows in hand, which still show the old status.
      succeed(con, clock, incumbent, successor);
      // The incumbent is read again so that project sees its new status, ends its owner edge and
      // takes its new updated_at into the cursor.
      if (auto fresh = memory_row(con, incumbent.id)) project(*fresh, false);
      if (!sibling_first) return;   // this row gave way: it relates to nothing more
    }
  }
};

}  // namespace

// Projects the memory rows changed since the last pass. It reads them oldest change first, hands
// each to MemoryPass and commits in batches.
void project_memory(Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id) {
  // With no cursor the empty string is used, and non-empty text sorts after it, so a first pass
  // takes all rows that have an updated_at. Rows without one compare as empty and are left out.
  const std::string from = graph::project::cursor(con, graph::project::CURSOR_MEMORY_ITEMS).value_or("");
  // The list is filled before anything is written, because a succession updates rows of the same
  // view while the pass runs.
  std::vector<memory::MemoryRow> rows;
  for (const auto& r : con.query(std::string(MEMORY_COLUMNS) +
                                     "WHERE COALESCE(updated_at, '') > ? ORDER BY updated_at, id",
                                 {from}))
    rows.push_back(memory::row_from(r));
  MemoryPass pass{con, clock, tally, owner_id, from};
  // A row's writes (its succession included) commit together, with others up
  // to WRITE_BATCH writes; the cursor commits with the last batch, so a pass
  // cut short is done again from the old cursor, comparing before it writes.
  long long committed = tally.created + tally.updated;
  for (const auto& read : rows) {
    // A row an earlier succession of this pass moved is taken as it now stands.
    const auto row = memory_row(con, read.id);
    // A row whose node key leads to no memory record is passed over, and its time does not count
    // towards the cursor.
    if (!row) continue;
    pass.project(*row, true);
    // Created and updated items in the tally stand for writes. Counting from the last commit lets
    // the batch end between two rows, not in the middle of one row's succession.
    if (tally.created + tally.updated - committed < graph::project::WRITE_BATCH) continue;
    con.commit();
    committed = tally.created + tally.updated;
  }
  // Writes the cursor just when a later change was seen, in the same transaction as the rows of
  // the last batch.
  if (pass.latest > from) graph::project::set_cursor(con, graph::project::CURSOR_MEMORY_ITEMS, pass.latest);
  con.commit();
}

// ---------------------------------------------------------------- places

void project_places(Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id) {
  // The table may not exist in this database; then there is nothing to draw.
  if (!con.has_table("places")) return;
  LazyLabel label(con);
  // Nodes and edges are read in bulk once, so the loop compares in memory instead of querying for
  // each place.
  const auto place_nodes = graph::project::nodes_by_key(con, "place");
  const auto frequents = graph::project::edges_by_ends(con, "frequents");
  for (const auto& r : con.query(
           "SELECT id, label, entity_id, user_confirmed, visit_count FROM places "
           "WHERE label IS NOT NULL AND TRIM(label) != '' ORDER BY id")) {
    const std::int64_t id = r.get_int("id");
    const std::string ref = "places:" + std::to_string(id);
    // A place tied to an entity uses that entity's node and gets none of its own, which keeps one
    // real place from showing up twice. Obligation nodes are left out of the key search, and if
    // several others share the key the lowest id is taken.
    std::optional<std::int64_t> node;
    if (auto entity = r.opt_int("entity_id"))
      node = con.scalar_int("SELECT id FROM graph_nodes WHERE node_key = ? AND type != 'obligation' ORDER BY id LIMIT 1",
                            {"entity:" + std::to_string(*entity)});
    // Reached for a place without an entity and for one whose entity has no node yet.
    if (!node) {
      const std::string key = "place:" + std::to_string(id);
      graph::Fields f;
      f.label = label(r.get_text("label"));
      f.confidence = 0.9;
      f.evidence = {ref};
      node = upsert_projected_node(con, clock, tally, stored_in(place_nodes, key), "place", key, ordered_json{{"place_id", id}}, f);
    }
    if (!owner_id || *node == owner_id) continue;
    graph::Fields e;
    e.confidence = 0.9;
    e.evidence = {ref};
    e.user_confirmed = r.opt_int("user_confirmed").value_or(0) ? 1 : 0;
    // The visit count sits on the edge, since it tells how the owner relates to the place. A new
    // count changes the edge and leaves the node alone.
    upsert_edge(con, clock, tally, stored_in(frequents, std::pair{owner_id, *node}), owner_id, *node, "frequents",
                 ordered_json{{"visit_count", r.opt_int("visit_count").value_or(0)}}, e);
  }
  con.commit();
}

// ---------------------------------------------------------------- browser insights

void project_browser_insights(Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id,
                              const ordered_json& cfg) {
  if (!con.has_table("browser_insights")) return;
  LazyLabel label(con);
  const auto interests = graph::project::edges_by_ends(con, "interested_in");
  for (const auto& r : con.query(
           "SELECT id, insight_key, kind, label, status, source_count, confidence, evidence, first_seen, last_seen, "
           "valid_until FROM browser_insights ORDER BY last_seen, id")) {
    const std::int64_t id = r.get_int("id");
    const std::string kind = r.opt_text("kind").value_or("");
    // The node is keyed by the insight's own key, while its evidence names the row id. The kind
    // column supplies the node type, which is why a row without a kind cannot be placed and is
    // noted as skipped.
    const std::string key = "browser_insight:" + r.opt_text("insight_key").value_or("");
    if (kind.empty()) {
      graph::project::note_skipped("browser_insights:" + std::to_string(id), "no kind");
      continue;
    }
    const long long count = r.opt_int("source_count").value_or(0);
    const long long recurrence = recurrence_bucket(count);
    const std::string status = r.opt_text("status").value_or("active");
    const auto before = graph::get_node_by_key(con, kind, key);
    // Queues an active, recent insight when its bucket is high enough and differs from the stored
    // one. If the node holds 4, a count of 7 still falls in bucket 4 and stays quiet; a count of 8
    // moves it to 8 and can queue. This has to be worked out before the upsert overwrites the
    // stored recurrence.
    const bool queue = status == "active" && recurrence >= BROWSER_MIN_RECURRENCE &&
                       graph::project::fresh_source_row(clock, cfg, {r.opt_text("last_seen")}) &&
                       (!before || before->props().value("recurrence", ordered_json()) != ordered_json(recurrence));
    graph::Fields f;
    f.label = label(r.opt_text("label").value_or(""));
    f.confidence = opt_double(r, "confidence", graph::DEFAULT_CONFIDENCE);
    f.evidence = {"browser_insights:" + std::to_string(id)};
    // The row's own reference is already in the list, so a repeat of it in the evidence column is
    // dropped. The list is a temporary of this loop, so its strings can be moved out.
    for (auto& e : ref_list(r.opt_text("evidence")))
      if (std::find(f.evidence.begin(), f.evidence.end(), e) == f.evidence.end()) f.evidence.push_back(std::move(e));
    f.valid_from = r.opt_text("first_seen");
    f.valid_until = r.opt_text("valid_until");
    f.queue = queue;
    // The exact count is stored next to the bucket, so it stays current even when the change is
    // too small to queue.
    const std::int64_t node = upsert_projected_node(con, clock, tally, before, kind, key,
                                           ordered_json{{"source", "browser"},
                                                        {"basis", "repeated_research"},
                                                        {"source_count", count},
                                                        {"recurrence", recurrence},
                                                        {"local_only", true}},
                                           f);
    // Follows the upsert because it needs the node id. A status change here does not queue.
    apply_projected_status(con, clock, tally, node, status, false);
    if (!owner_id || owner_id == node) continue;
    // The edge takes over the node's confidence, evidence and window. Label and queue are reset,
    // so an insight asks for attention through its node alone.
    graph::Fields e = f;
    e.label.clear();
    e.queue = false;
    upsert_edge(con, clock, tally, stored_in(interests, std::pair{owner_id, node}), owner_id, node, "interested_in",
                 ordered_json{{"basis", "repeated_research"}}, e);
  }
  con.commit();
}

// ---------------------------------------------------------------- day readings

namespace {

// Draws one day's reading and the owner's edge to it, for both health and routine days.
// notable_field names the part of the props whose change makes a notable day worth queueing again.
void project_day(Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id, const std::string& key,
                 const std::string& label, const ordered_json& props, const std::vector<std::string>& evidence,
                 const SenseDay& day, const char* notable_field, bool notable, const ordered_json& cfg) {
  const auto before = graph::get_node_by_key(con, "reading", key);
  // Health days nest their details under tier0 and routine days keep them at the top. Both the new
  // and the stored side are taken from the same level, so like is compared with like.
  const ordered_json& wanted = props.contains("tier0") ? props["tier0"] : props;
  const ordered_json stored =
      before ? (props.contains("tier0") ? before->props().value("tier0", ordered_json::object()) : before->props())
             : ordered_json::object();
  graph::Fields f;
  f.label = label;
  f.confidence = 0.9;
  f.evidence = evidence;
  f.valid_from = day.start;
  // If the day's end cannot be read, no end is set and the reading's window stays open.
  f.valid_until = days_after(day.end, READING_VALID_DAYS_AFTER);
  // A day read again with the same bands or flags is not queued twice. With no stored node the
  // left side is null, which differs from the new object, so a first reading can queue. wanted is
  // const, so notable_field must be a key that the caller has put into the props.
  f.queue = notable && stored.value(notable_field, ordered_json()) != wanted[notable_field] &&
            graph::project::fresh_source_row(clock, cfg, {day.end});
  const std::int64_t node = upsert_projected_node(con, clock, tally, before, "reading", key, props, f);
  if (!owner_id || owner_id == node) return;
  graph::Fields e = f;
  e.label.clear();
  e.queue = false;
  upsert_edge(con, clock, tally, owner_id, node, "in_state", ordered_json::object(), e);
}

}  // namespace

// The readings come from callbacks in senses, so this projector does no reading of samples itself.
// Without the callback for body days it does nothing.
void project_health_days(Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& tally,
                         std::int64_t owner_id, const SenseDays& senses) {
  if (!senses.body_days) return;
  for (const auto& day : senses.body_days(con, cfg, clock)) {
    // A null is turned into an empty object, so the notable check and the comparison in
    // project_day get the type they expect.
    const ordered_json bands = day.bands.is_null() ? ordered_json::object() : day.bands;
    ordered_json props{{"source", "health"},
                       {"kind", "body_day"},
                       {"local_only", true},
                       {"tier0", {{"bands", bands}, {"reading", day.summary}}}};
    // The label carries just the day, while the bands and the summary stay under tier0. Without a
    // notable callback the day is still drawn but does not queue.
    project_day(con, clock, tally, owner_id, "health_day:" + day.day, "Body reading for " + day.day, props,
                {"health_samples:day:" + day.day}, day, "bands", senses.notable && senses.notable(bands), cfg);
  }
  con.commit();
}

// Works like project_health_days with another callback, but the evidence comes with the day and
// the label is the summary itself, cut to length.
void project_routine_days(Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& tally,
                          std::int64_t owner_id, const SenseDays& senses) {
  if (!senses.routine_days) return;
  for (const auto& day : senses.routine_days(con, cfg, clock)) {
    const ordered_json flags = day.flags.is_null() ? ordered_json::object() : day.flags;
    // The flags sit at the top level here, without tier0, so project_day compares the props
    // directly.
    ordered_json props{{"source", "location"}, {"kind", "routine_day"}, {"flags", flags}, {"reading", day.summary}};
    project_day(con, clock, tally, owner_id, "routine_day:" + day.day,
                privacy::cut_chars(day.summary, graph::project::LABEL_MAX), props, day.evidence, day, "flags",
                senses.routine_notable && senses.routine_notable(flags), cfg);
  }
  con.commit();
}

// ---------------------------------------------------------------- external items

void project_external_items(Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id) {
  // There is no cursor: each pass goes through the whole table and relies on the comparison with
  // stored nodes to find what changed.
  if (!con.has_table("external_items")) return;
  LazyLabel label(con);
  const auto tasks = graph::project::nodes_by_key(con, "task");
  const auto notes = graph::project::nodes_by_key(con, "note");
  const auto& closed = CLOSED_STATES();
  for (const auto& r : con.query(
           "SELECT source, item_id, kind, title, excerpt, url, state, due, payload, updated_at FROM external_items "
           "ORDER BY kind, item_id")) {
    const std::string source = r.opt_text("source").value_or("");
    const std::string item = r.opt_text("item_id").value_or("");
    const std::string kind = r.opt_text("kind").value_or("");
    const bool task = kind == "tasks";
    const std::string type = task ? "task" : "note";
    // The source is part of the key, so equal item ids from two sources do not share a node.
    const std::string key = "external:" + source + ":" + item;
    const ordered_json payload = parse_or(r.opt_text("payload"), ordered_json::object());
    const auto identifier = util::optional_text(payload, "identifier");
    std::string title = label(r.opt_text("title").value_or(""));
    // The title falls back to the identifier and then to a fixed word. The emptiness test comes
    // after scrubbing, so a title that scrubs away to nothing is replaced too.
    if (title.empty() && identifier) title = label(*identifier);
    if (title.empty()) title = "Untitled";
    ordered_json tier0{{"excerpt", r.opt_text("excerpt").value_or("")},
                       {"url", r.opt_text("url").value_or("")},
                       {"parent", payload.value("parent", ordered_json())}};
    ordered_json props{{"source", source}, {"kind", kind}, {"tier0", tier0}};
    // The contains test has to come first, because payload is const and reading a missing key from
    // it is not allowed. Without the field the task counts as not assigned to the owner.
    const bool owner_assigned = payload.contains("assignee_is_owner") && util::truthy(payload["assignee_is_owner"]);
    const std::string state = r.opt_text("state").value_or("");
    // These props are added for tasks alone; notes are stored without them.
    if (task) {
      props["state"] = state;
      props["due"] = r.opt_text("due").value_or("");
      props["assignee_is_owner"] = owner_assigned;
      props["identifier"] = identifier.value_or("");
    }
    graph::Fields f;
    f.label = title;
    f.confidence = 0.9;
    f.evidence = {"external_items:" + source + ":" + item};
    f.valid_from = r.opt_text("updated_at");
    f.queue = false;
    const std::int64_t node = upsert_projected_node(con, clock, tally, stored_in(task ? tasks : notes, key), type, key, props, f);
    // Trimming and lower-casing let a state such as " Done " match the entry done.
    const std::string folded = privacy::to_lower(privacy::strip(state));
    const bool is_closed = std::find(closed.begin(), closed.end(), folded) != closed.end();
    // Set on each pass in both directions, so an item that is opened again returns from expired to
    // active.
    apply_projected_status(con, clock, tally, node, is_closed ? "expired" : "active", false);
    // Notes are linked to the owner as they are; a task is linked only if it is assigned to the
    // owner, though its node is drawn either way.
    if (!owner_id || owner_id == node || (task && !owner_assigned)) continue;
    graph::Fields e;
    e.confidence = 0.9;
    e.evidence = f.evidence;
    e.valid_from = f.valid_from;
    e.queue = false;
    upsert_edge(con, clock, tally, owner_id, node, task ? "assigned" : "keeps", ordered_json::object(), e);
  }
  con.commit();
}

// ---------------------------------------------------------------- goals

void project_goals(Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& tally, std::int64_t owner_id) {
  // Comes before the bulk read below, so the nodes and edges in the maps already reflect what it
  // settles.
  graph::project::settle_historical_knowledge(con, cfg, clock, "goals", "created_at");
  LazyLabel label(con);
  const auto nodes = graph::project::nodes_by_key(con, "goal");
  const auto pursues = graph::project::edges_by_ends(con, "pursues");
  for (const auto& r : con.query(
           "SELECT id, title, domain, priority, status, created_at, confidence, evidence, user_confirmed FROM goals "
           "WHERE id IS NOT NULL ORDER BY id")) {
    const std::int64_t id = r.get_int("id");
    const std::string key = "goal:" + std::to_string(id);
    const auto before = stored_in(nodes, key);
    // A goal that already has a node may queue its changes whatever its age. A goal new to the
    // graph may queue only if its row is fresh, so a first pass over old goals stays quiet.
    const bool queue = before || graph::project::fresh_source_row(clock, cfg, {r.opt_text("created_at")});
    const double confidence = opt_double(r, "confidence", graph::DEFAULT_CONFIDENCE);
    const int confirmed = r.opt_int("user_confirmed").value_or(0) ? 1 : 0;
    std::int64_t node = 0;
    if (is_record(before)) {
      node = before->id;
    } else {
      graph::Fields f;
      f.label = label(r.opt_text("title").value_or(""));
      f.confidence = confidence;
      f.evidence = {"goals:" + std::to_string(id)};
      f.user_confirmed = confirmed;
      f.queue = queue;
      node = upsert_projected_node(con, clock, tally, before, "goal", key,
                          ordered_json{{"domain", store::value_json(r["domain"])}, {"priority", store::value_json(r["priority"])}}, f);
    }
    // Two outcomes only: active or no status gives active, and any other word, such as done or
    // paused, gives superseded.
    const std::string want = r.opt_text("status").value_or("active") == "active" ? "active" : "superseded";
    // Known nodes that already have the wanted status are skipped, so a repeated pass writes
    // nothing here.
    if (!before || before->status != want) apply_projected_status(con, clock, tally, node, want, queue);
    owner_edge(con, clock, tally, pursues, owner_id, node, "pursues", confidence, "goals:" + std::to_string(id), queue,
               confirmed);
  }
  con.commit();
}

// ---------------------------------------------------------------- recommendations

void project_recommendations(Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& tally,
                             std::int64_t owner_id) {
  // The configured number replaces the default only if it is numeric; a fraction is cut off, so
  // 14.9 gives 14 days.
  int days = DEFAULT_RECOMMENDATION_DAYS;
  if (cfg.is_object() && cfg.contains("graph") && cfg["graph"].is_object()) {
    const auto& v = cfg["graph"].value("recommendation_days", ordered_json(DEFAULT_RECOMMENDATION_DAYS));
    if (v.is_number()) days = static_cast<int>(v.get<double>());
  }
  const auto since = clock.now() - std::chrono::hours(24 * days);
  LazyLabel label(con);
  const auto nodes = graph::project::nodes_by_key(con, "recommendation");
  const auto told = graph::project::edges_by_ends(con, "told_to");
  const auto serves = graph::project::edges_by_ends(con, "serves");
  std::map<std::int64_t, std::vector<const graph::Edge*>> serves_from;
  // The edges grouped by the recommendation they start from. The pointers lead into serves, which
  // therefore must stay unchanged while the loop runs.
  for (const auto& [ends, edge] : serves) serves_from[ends.first].push_back(&edge);
  // Marks a serves edge as drawn from the row's goal list. The ownership test below recognises its
  // own edges by it, so changing this object would leave those already stored unrecognised.
  const ordered_json basis_props{{"basis", "recommendation.goal_refs"}};
  std::optional<std::map<std::string, graph::Node>> goal_nodes;   // read when a row names a goal
  for (const auto& r : con.query(
           "SELECT id, ts, domain, type, intervention_level, message, goal_refs FROM recommendations ORDER BY id")) {
    const std::int64_t id = r.get_int("id");
    const std::string key = "recommendation:" + std::to_string(id);
    const auto before = stored_in(nodes, key);
    const auto ts = r.opt_text("ts");
    const auto at = ts ? util::read_iso_instant(*ts) : std::nullopt;
    // An old recommendation, or one without a readable time, is not drawn anew. Once it has a node
    // it is kept in step however old it gets.
    if (!before && !(at && *at >= since)) continue;
    const std::string ref = "recommendations:" + std::to_string(id);
    graph::Fields f;
    f.label = label(r.opt_text("message").value_or(""));
    f.confidence = 0.7;
    f.evidence = {ref};
    f.valid_from = ts;
    f.queue = false;
    const std::int64_t node = upsert_projected_node(con, clock, tally, before, "recommendation", key,
                                           ordered_json{{"domain", r.opt_text("domain").value_or("")},
                                                        {"type", r.opt_text("type").value_or("")},
                                                        {"intervention_level", store::value_json(r["intervention_level"])}},
                                           f);
    if (owner_id && owner_id != node) {
      graph::Fields e;
      e.confidence = 0.7;
      e.evidence = {ref};
      e.queue = false;
      upsert_edge(con, clock, tally, stored_in(told, std::pair{node, owner_id}), node, owner_id, "told_to",
                   ordered_json::object(), e);
    }
    // The goals it serves, by node id.
    std::set<std::int64_t> goals;
    // References that are not goals, or that name a goal without a node, are dropped. The set
    // works on node ids, so goal:7 and goals:7 in one row count once.
    for (const auto& g : ref_list(r.opt_text("goal_refs")))
      if (auto gid = goal_ref_id(g)) {
        if (!goal_nodes) goal_nodes = graph::project::nodes_by_key(con, "goal");
        auto it = goal_nodes->find("goal:" + std::to_string(*gid));
        if (it != goal_nodes->end()) goals.insert(it->second.id);
      }
    for (const graph::Edge* edge : serves_from[node]) {
      const ordered_json props = edge->props();
      // An edge belongs to this projector if the row is its sole evidence and its props are the
      // basis mark, or are empty with a confidence of 0.5. Edges that do not fit are left alone.
      const bool owned = edge->evidence() == ordered_json::array({ref}) &&
                         (props == basis_props || (props.empty() && edge->confidence == 0.5));
      // What the user has confirmed or rejected outranks the goal list, so such an edge keeps its
      // status even when the goal is no longer named.
      if (!owned || edge->user_confirmed == 1 || edge->status == "rejected") continue;
      // If the edges lead to goal nodes 11 and 12 and the row now names 12 and 15, the edge to 11
      // is superseded, the one to 12 is active, and the loop below draws the one to 15.
      apply_projected_edge_status(con, clock, tally, std::optional<graph::Edge>(*edge), goals.count(edge->dst_id) ? "active" : "superseded");
    }
    for (const std::int64_t goal : goals) {
      graph::Fields e;
      e.confidence = 1.0;
      e.evidence = {ref};
      e.queue = false;
      upsert_edge(con, clock, tally, stored_in(serves, std::pair{node, goal}), node, goal, "serves", basis_props, e);
    }
  }
  con.commit();
}

// ---------------------------------------------------------------- states

void project_states(Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& tally, std::int64_t owner_id) {
  graph::project::settle_historical_knowledge(con, cfg, clock, "state_estimates", "updated_at");
  const auto nodes = graph::project::nodes_by_key(con, "state");
  const auto in_state = graph::project::edges_by_ends(con, "in_state");
  for (const auto& r : con.query(
           "SELECT state_key, value, confidence, evidence_refs, user_confirmed, updated_at FROM state_estimates "
           "WHERE state_key IS NOT NULL ORDER BY state_key")) {
    const std::string state_key = r.get_text("state_key");
    const std::string key = "state:" + state_key;
    const auto before = stored_in(nodes, key);
    const double value = round1(opt_double(r, "value", 0));
    const double confidence = opt_double(r, "confidence", graph::DEFAULT_CONFIDENCE);
    const int confirmed = r.opt_int("user_confirmed").value_or(0) ? 1 : 0;
    // Serves both as the props of a newly drawn node and as the yardstick for whether the stored
    // reading has changed.
    const ordered_json wanted{{"value", value}, {"confidence", confidence}};
    bool same = false, record = false;
    if (before) {
      const ordered_json p = before->props();   // parsed once: the largest cost of a re-run
      // A missing prop reads as null, which equals no number, so a node that has not yet received
      // a reading counts as changed.
      same = p.value("value", ordered_json()) == wanted["value"] &&
             p.value("confidence", ordered_json()) == wanted["confidence"] && before->user_confirmed == confirmed;
      const auto model = p.find("_model");
      // Whether the view owns the node is tested on the props already parsed, which saves parsing
      // them a second time.
      record = model != p.end() && model->is_object() && !model->empty();
    }
    // A new state has nothing to equal, so its freshness alone decides. For a known one, an
    // unchanged reading does not queue even if the row was just written again.
    const bool queue = !same && graph::project::fresh_source_row(clock, cfg, {r.opt_text("updated_at")});
    const std::string ref = "state_estimates:" + state_key;
    std::int64_t node = 0;
    if (record) {
      // The record keeps its own fields; the projected reading rides beside them.
      node = before->id;
      if (!same) {
        // json_set touches these two paths and leaves the rest of the props, the _model record
        // included, as they are. Wrapping the values in json() stores them as numbers; bound as
        // plain text they would become strings and fail the comparison on the next pass.
        con.exec("UPDATE graph_nodes SET props = json_set(props, '$.value', json(?), '$.confidence', json(?)) WHERE id = ?",
                 {ordered_json(value).dump(), ordered_json(confidence).dump(), node});
        // This write goes past the upsert, so it commits and counts itself.
        con.commit();
        ++tally.updated;
      }
    } else {
      // Turns the key into words for the label: a key sleep_debt with the value 3.1 reads "sleep
      // debt 3.1".
      std::string words = state_key;
      std::replace(words.begin(), words.end(), '_', ' ');
      graph::Fields f;
      f.label = privacy::cut_chars(words + " " + ordered_json(value).dump(), graph::project::LABEL_MAX);
      f.confidence = confidence;
      f.evidence = {ref};
      f.user_confirmed = confirmed;
      f.valid_from = r.opt_text("updated_at");
      f.queue = queue;
      node = upsert_projected_node(con, clock, tally, before, "state", key, wanted, f);
    }
    // The user's confirmation is not passed on, so the edge is written as unconfirmed even when
    // the state itself is confirmed.
    owner_edge(con, clock, tally, in_state, owner_id, node, "in_state", confidence, ref, queue);
  }
  con.commit();
}

// ---------------------------------------------------------------- behaviour changes

void project_behavior_changes(Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& tally,
                              std::int64_t owner_id) {
  // As with goals, this precedes the bulk reads so that they show the settled state.
  graph::project::settle_historical_knowledge(con, cfg, clock, "behavior_changes", "updated_at");
  LazyLabel label(con);
  const auto nodes = graph::project::nodes_by_key(con, "intention");
  const auto working = graph::project::edges_by_ends(con, "working_on");
  for (const auto& r : con.query(
           "SELECT id, desired_behavior, status, confidence, created_at, updated_at FROM behavior_changes "
           "WHERE id IS NOT NULL ORDER BY id")) {
    const std::int64_t id = r.get_int("id");
    const std::string key = "behavior_change:" + std::to_string(id);
    const auto before = stored_in(nodes, key);
    const bool fresh =
        graph::project::fresh_source_row(clock, cfg, {r.opt_text("updated_at"), r.opt_text("created_at")});
    const double confidence = opt_double(r, "confidence", graph::DEFAULT_CONFIDENCE);
    const std::string ref = "behavior_changes:" + std::to_string(id);
    std::int64_t node = 0;
    // The node of a view record is used as it stands; the label, confidence and evidence below are
    // for nodes this projector draws itself.
    if (is_record(before)) {
      node = before->id;
    } else {
      graph::Fields f;
      f.label = label(r.opt_text("desired_behavior").value_or(""));
      f.confidence = confidence;
      f.evidence = {ref};
      f.queue = fresh;
      node = upsert_projected_node(con, clock, tally, before, "intention", key, ordered_json{{"kind", "behavior_change"}}, f);
    }
    // The same reading as for goals: a missing status counts as active, and every word other than
    // active as superseded.
    const std::string want = r.opt_text("status").value_or("active") == "active" ? "active" : "superseded";
    // A status change on a known node queues even when the row is old, while a node drawn just now
    // queues only if the row is fresh.
    if (!before || before->status != want)
      apply_projected_status(con, clock, tally, node, want, fresh || before.has_value());
    // Unlike in project_goals, an existing node is not enough to queue the edge; the row has to be
    // fresh.
    owner_edge(con, clock, tally, working, owner_id, node, "working_on", confidence, ref, fresh);
  }
  con.commit();
}

}  // namespace kavio::commitments::projectors
