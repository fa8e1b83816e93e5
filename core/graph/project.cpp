/*
 * Projects rows from the store into the knowledge graph's nodes and edges, and runs the ordered
 * pass that keeps the two in step. The upsert and status functions compare the wanted values with
 * the stored row, write only on a difference, and leave alone what an owner has corrected,
 * confirmed or rejected. sync_all opens a per-thread pass state, reconciles admissions, runs the
 * steps in order with a shared owner id, reconciles again, commits and then refreshes the path
 * index. nightly and hourly wrap sync_all with optional extra work, and the report functions turn
 * the resulting tallies into text. A projector that is not supplied yields an empty tally, which
 * the reports print as "not built".
 */
#include "graph/edge_types.hpp"
#include "graph/edges.hpp"
#include "graph/feed.hpp"
#include "graph/nodes.hpp"
#include "graph/structure.hpp"
#include "graph/validity.hpp"
#include "graph/project.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>

#include "graph/admission.hpp"
#include "graph/fold.hpp"
#include "graph/path_index.hpp"
#include "graph/tidy.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::graph::project {

using nlohmann::ordered_json;
using store::Db;

namespace {

// What the pass running on this thread has already read or said.
struct PassState {
  // References already reported in this pass, so note_skipped prints one line for each.
  std::set<std::string> skipped;
  // Null until mail_verdicts is first called in the pass, then shared by later callers.
  std::shared_ptr<const MailVerdicts> verdicts;
};
// Null outside a pass. It points into the PassScope on this thread's stack, so passes on different
// threads never share state and need no lock.
thread_local PassState* t_pass = nullptr;

// Installs a fresh PassState for its lifetime. A nested scope hides the outer state and puts it
// back on exit, also when an exception unwinds the stack.
class PassScope {
 public:
  PassScope() : previous_(t_pass) { t_pass = &mine_; }
  ~PassScope() { t_pass = previous_; }
  // A copy would carry its own state while t_pass still pointed at the first object, and its
  // destructor would reset t_pass a second time.
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;

 private:
  PassState* previous_;
  PassState mine_;
};

// The mail snapshot is taken first because the search for nonhuman sources is given that same
// snapshot to work from.
std::shared_ptr<const MailVerdicts> read_verdicts(Db& con) {
  auto v = std::make_shared<MailVerdicts>();
  v->mail = intake::admission::mail_snapshot(con);
  v->machine = intake::admission::nonhuman_sources(con, &v->mail);
  return v;
}

ordered_json parse_object(const std::string& text) {
  // The false argument turns parse exceptions off. Malformed text gives a discarded value, which
  // is not an object, so bad text, arrays and scalars all become an empty object.
  auto v = ordered_json::parse(text, nullptr, false);
  return v.is_object() ? v : ordered_json::object();
}

// True only for boolean true or a nonzero number. A missing key, null or a string such as "true"
// counts as not set.
bool flag_set(const ordered_json& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return false;
}

// An empty "_model" object does not count, so such a record stays open to ordinary projection.
bool has_model(const ordered_json& props) {
  auto it = props.find("_model");
  return it != props.end() && it->is_object() && !it->empty();
}

// The same JSON value, whatever the key order or number spelling of the
// stored text; the text comparison settles nearly every call.
bool same_json(const std::string& stored, const std::string& wanted) {
  if (stored == wanted) return true;
  // Plain json keeps object keys sorted, whereas ordered_json would treat {"a":1,"b":2} and
  // {"b":2,"a":1} as different. Numbers compare by value, so 1 equals 1.0.
  auto a = nlohmann::json::parse(stored, nullptr, false);
  auto b = nlohmann::json::parse(wanted, nullptr, false);
  // Differing text that cannot be parsed counts as changed, which leads the upserts to write the
  // row again.
  if (a.is_discarded() || b.is_discarded()) return false;
  return a == b;
}

// The compact text of a reference list, as the store writes it.
std::string evidence_text(const std::vector<std::string>& refs) {
  std::string out = "[";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i) out += ',';
    util::append_json_string(out, refs[i]);
  }
  out += ']';
  return out;
}

// Keeps SQL NULL apart from an empty string, a difference the validity comparisons in the upserts
// depend on.
std::optional<std::string> opt_text(store::Stmt& st, int i) {
  if (st.is_null(i)) return std::nullopt;
  return st.get_text(i);
}

// Anything but an object is written as {}, the same text the bulk readers use for a NULL props
// column, so the two compare equal.
std::string props_text(const ordered_json& props) {
  return util::compact_json(props.is_object() ? props : ordered_json::object());
}

}  // namespace

// ---------------------------------------------------------------- keys

std::string event_node_key_of(std::string_view source, const std::optional<std::string>& record_id,
                              std::string_view calendar, std::int64_t row_id, std::string_view ts) {
  // A calendar row with a record id gets a key free of the row id, so reading the same occurrence
  // into a new row finds the same node. Calendar "work", record "r1" and time T give
  // "event:calendar:work:r1:T". The time keeps occurrences of one record apart; other rows fall
  // back to a key like "event:42".
  if (source == "calendar" && record_id && !record_id->empty())
    return "event:calendar:" + std::string(calendar) + ":" + *record_id + ":" + std::string(ts);
  return "event:" + std::to_string(row_id);
}

std::string event_node_key(std::string_view source, const ordered_json& payload, std::int64_t row_id,
                           std::string_view ts) {
  // Without an object there are no fields to read, so the key rests on the row id, even for a
  // calendar source.
  if (!payload.is_object()) return "event:" + std::to_string(row_id);
  return event_node_key_of(source, util::optional_text(payload, "source_record_id"),
                           util::optional_text(payload, "calendar").value_or(""), row_id, ts);
}

std::string event_node_key_text(std::string_view source, std::string_view payload_text, std::int64_t row_id,
                                std::string_view ts) {
  // Unreadable payload text is passed on as JSON null and so takes the row id fallback instead of
  // throwing.
  const auto payload = ordered_json::parse(payload_text, nullptr, false);
  return event_node_key(source, payload.is_discarded() ? ordered_json() : payload, row_id, ts);
}

// ---------------------------------------------------------------- frame

bool window_passed(const Node& node, const util::Clock& clock) {
  // The comparison is strict, so a node whose bound equals the current time has not passed yet,
  // and a missing bound never passes.
  try {
    const auto until = parse_window_time(node.valid_until);
    return until && *until < clock.now();
  } catch (const std::exception&) {
    return false;   // an unreadable bound is not past
  }
}

std::int64_t upsert_projected_node(Db& con, const util::Clock& clock, Tally& tally, std::string_view type,
                          std::string_view node_key, const ordered_json& props, const Fields& f) {
  return upsert_projected_node(con, clock, tally, get_node_by_key(con, type, node_key), type, node_key, props, f);
}

// Takes the stored row from the caller, so a step can load many rows at once with nodes_by_key.
// The row must be current for this type and key: it decides whether the write is skipped and
// whether it counts as new or updated. The returned id is valid on every path.
std::int64_t upsert_projected_node(Db& con, const util::Clock& clock, Tally& tally, const std::optional<Node>& before,
                          std::string_view type, std::string_view node_key, const ordered_json& props,
                          const Fields& f) {
  const std::string wanted_props = props_text(props);
  if (before) {
    const ordered_json stored = parse_object(before->props_text);
    // A node carrying an "_admission" property is left entirely as it is, ahead of the other
    // checks, so this path cannot overwrite it.
    if (stored.contains("_admission")) return before->id;
    // The owner's correction outranks everything below: it also blocks the obligation label update
    // that a record with only "_model" still receives.
    const bool corrected = flag_set(stored, "owner_corrected");
    if (corrected || has_model(stored)) {
      // A knowledge record keeps its values; only an obligation's label follows the ledger.
      if (type == "obligation" && !corrected && before->label != f.label) {
        con.exec("UPDATE graph_nodes SET label = ?, updated_at = ? WHERE id = ?",
                 {f.label, util::iso_utc(clock.now()), before->id});
        if (f.commit) con.commit();
        ++tally.updated;
      }
      return before->id;
    }
    // An unconfirmed projection may not replace a confirmed node; a projection that is itself
    // confirmed goes on to the comparison.
    if (before->user_confirmed == 1 && f.user_confirmed != 1) return before->id;
    // An identical row is neither written nor counted, so a repeated run over unchanged data
    // reports nothing and leaves updated_at alone. Status is not compared here;
    // apply_projected_status handles it.
    if (before->label == f.label && before->confidence == f.confidence &&
        before->user_confirmed == f.user_confirmed && before->valid_from == f.valid_from &&
        before->valid_until == f.valid_until && same_json(before->evidence_text, evidence_text(f.evidence)) &&
        same_json(before->props_text, wanted_props))
      return before->id;
  }
  const std::int64_t id = upsert_node(con, clock, type, node_key, props, f);
  // The count follows the row seen before the write: present means updated, absent means created.
  ++(before ? tally.updated : tally.created);
  return id;
}

std::int64_t upsert_edge(Db& con, const util::Clock& clock, Tally& tally, std::int64_t src_id, std::int64_t dst_id,
                          std::string_view type, const ordered_json& props, const Fields& f) {
  return upsert_edge(con, clock, tally, get_edge(con, src_id, dst_id, type), src_id, dst_id, type, props, f);
}

std::int64_t upsert_edge(Db& con, const util::Clock& clock, Tally& tally, const std::optional<Edge>& before,
                          std::int64_t src_id, std::int64_t dst_id, std::string_view type, const ordered_json& props,
                          const Fields& f) {
  if (before) {
    // A rejected edge stays rejected however often its source rows are projected again. This comes
    // before the confirmation check, so even a confirmed projection does not revive it.
    if (before->status == "rejected") return before->id;
    if (before->user_confirmed == 1 && f.user_confirmed != 1) return before->id;
    // As with nodes, an edge equal in all these fields is left unwritten and uncounted. Text is
    // compared as JSON, so different spacing or key order alone causes no write.
    if (before->confidence == f.confidence && before->user_confirmed == f.user_confirmed &&
        before->valid_from == f.valid_from && before->valid_until == f.valid_until &&
        same_json(before->evidence_text, evidence_text(f.evidence)) &&
        same_json(before->props_text, props_text(props)))
      return before->id;
  }
  const std::int64_t id = add_edge(con, clock, src_id, dst_id, type, props, f);
  ++(before ? tally.updated : tally.created);
  return id;
}

// Read by statement rather than materialised rows: these are the largest reads of a re-run.
std::map<std::string, Node> nodes_by_key(Db& con, std::string_view type) {
  // A snapshot for use as the before argument of upsert_projected_node. It does not follow later
  // writes, so a key that is written twice in one step needs its entry refreshed in between.
  std::map<std::string, Node> out;
  auto st = con.prepare(
      "SELECT id, type, node_key, label, props, confidence, evidence, user_confirmed, valid_from, valid_until, status, "
      "created_at, updated_at FROM graph_nodes WHERE type = ?");
  // Bind positions start at 1 while the column reads below start at 0. Those reads depend on the
  // order of the SELECT list, so the two must change together.
  st.bind(1, std::string(type));
  while (st.step()) {
    Node n;
    n.id = st.get_int(0);
    n.type = st.get_text(1);
    n.node_key = st.get_text(2);
    n.label = opt_text(st, 3).value_or("");
    n.props_text = opt_text(st, 4).value_or("{}");
    n.confidence = st.is_null(5) ? DEFAULT_CONFIDENCE : st.get_double(5);
    // NULL evidence reads as "[]", exactly what evidence_text gives for no references, so such a
    // row is not taken for changed.
    n.evidence_text = opt_text(st, 6).value_or("[]");
    n.user_confirmed = st.is_null(7) ? 0 : static_cast<int>(st.get_int(7));
    n.valid_from = opt_text(st, 8);
    n.valid_until = opt_text(st, 9);
    n.status = opt_text(st, 10).value_or("");
    n.created_at = opt_text(st, 11).value_or("");
    n.updated_at = opt_text(st, 12).value_or("");
    // The key is copied out first, because the node holding it is moved into the map in the next
    // statement. Should a key repeat, emplace keeps the first row read.
    std::string key = n.node_key;
    out.emplace(std::move(key), std::move(n));
  }
  return out;
}

// The edge counterpart of nodes_by_key. The key is the directed pair (source, destination), so 3
// to 8 and 8 to 3 are separate entries, and the type is fixed by the query.
std::map<std::pair<std::int64_t, std::int64_t>, Edge> edges_by_ends(Db& con, std::string_view type) {
  std::map<std::pair<std::int64_t, std::int64_t>, Edge> out;
  auto st = con.prepare(
      "SELECT id, src_id, dst_id, type, props, confidence, evidence, user_confirmed, valid_from, valid_until, status, "
      "created_at, updated_at FROM graph_edges WHERE type = ?");
  st.bind(1, std::string(type));
  while (st.step()) {
    Edge e;
    e.id = st.get_int(0);
    e.src_id = st.get_int(1);
    e.dst_id = st.get_int(2);
    e.type = st.get_text(3);
    e.props_text = opt_text(st, 4).value_or("{}");
    e.confidence = st.is_null(5) ? DEFAULT_CONFIDENCE : st.get_double(5);
    e.evidence_text = opt_text(st, 6).value_or("[]");
    e.user_confirmed = st.is_null(7) ? 0 : static_cast<int>(st.get_int(7));
    e.valid_from = opt_text(st, 8);
    e.valid_until = opt_text(st, 9);
    e.status = opt_text(st, 10).value_or("");
    e.created_at = opt_text(st, 11).value_or("");
    e.updated_at = opt_text(st, 12).value_or("");
    const std::pair<std::int64_t, std::int64_t> ends{e.src_id, e.dst_id};
    out.emplace(ends, std::move(e));
  }
  return out;
}

// Returns true only when the row was changed. A missing node, an equal status or an owner's
// correction leaves everything untouched, and no change is queued.
bool apply_projected_status(Db& con, const util::Clock& clock, Tally& tally, std::int64_t node_id,
                            std::string_view status, bool queue, bool commit) {
  const auto node = get_node(con, node_id);
  if (!node || node->status == status || node->owner_corrected()) return false;
  // Without this check a step could switch a node back to active although its validity window has
  // ended, and it would flip again each time it was expired.
  if (status == "active" && window_passed(*node, clock)) return false;
  const std::string now = util::iso_utc(clock.now());
  con.exec("UPDATE graph_nodes SET status = ?, updated_at = ? WHERE id = ?", {std::string(status), now, node_id});
  // Queued with the same timestamp as the update and before the optional commit, so the status and
  // its change entry are committed together.
  if (queue) note_change(con, now, node_id, "node_changed");
  if (commit) con.commit();
  ++tally.updated;
  return true;
}

bool apply_projected_edge_status(Db& con, const util::Clock& clock, Tally& tally, const std::optional<Edge>& edge,
                                 std::string_view status, bool commit) {
  // Edges have two owner decisions to respect: a rejection and a confirmation both outrank
  // whatever status the projection wants.
  if (!edge || edge->status == status || edge->status == "rejected" || edge->user_confirmed == 1) return false;
  set_edge_status(con, clock, edge->id, status, commit);
  ++tally.updated;
  return true;
}

std::string safe_label_with(const std::function<std::string(std::string_view)>& scrub, std::string_view text) {
  // The order matters. Scrubbing sees the full text, since a cut made first could leave half of an
  // identifier that no longer matches. Whitespace is collapsed before the cut so that runs of
  // blanks do not use up the length limit.
  return privacy::cut_chars(privacy::collapse_ws(scrub(text)), LABEL_MAX);
}

std::string safe_label(Db& con, std::string_view text) {
  return safe_label_with([&](std::string_view t) { return privacy::scrub(con, t, false); }, text);
}

// True if at least one timestamp lies within the window; missing, empty and unreadable ones are
// passed over. With none left the answer is false, so a row without a usable time is not fresh.
bool fresh_source_row(const util::Clock& clock, const ordered_json& cfg,
                       std::initializer_list<std::optional<std::string>> timestamps) {
  // Two days applies when the setting is absent or not a number. Fractions work: 0.5 gives a
  // window of 43200 seconds.
  double days = 2;
  if (cfg.is_object() && cfg.contains("consequence") && cfg["consequence"].is_object()) {
    const auto& v = cfg["consequence"].value("fresh_days", ordered_json(2));
    if (v.is_number()) days = v.get<double>();
  }
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(days * 86400));
  const auto now = clock.now();
  for (const auto& ts : timestamps) {
    if (!ts || ts->empty()) continue;
    const auto t = util::read_iso_instant(*ts);
    if (!t) continue;
    // The distance is taken in both directions, so a near future time counts too. With a window of
    // 2 days, 47 hours ahead or behind is fresh, 49 hours is not, and exactly 48 still is.
    const auto gap = *t > now ? *t - now : now - *t;
    if (gap <= window) return true;
  }
  return false;
}

// Drops pending "node_new" changes for old records of one collection, so a first import of history
// does not queue as news. The nodes stay, and so do changes that were already considered.
int settle_historical_knowledge(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                 std::string_view collection, std::string_view timestamp_field) {
  const std::string path = "$._model." + std::string(timestamp_field);
  std::vector<std::int64_t> stale;
  for (const auto& r : con.query(
           "SELECT n.id, json_extract(n.props, ?) AS stamp FROM graph_changes c JOIN graph_nodes n ON n.id = c.node_id "
           "WHERE c.reason = 'node_new' AND c.considered_at IS NULL "
           "AND json_extract(n.props, '$._model.collection') = ? ORDER BY n.id",
           {path, std::string(collection)})) {
    // A record without the stamp field yields no value, which fresh_source_row reports as not
    // fresh, so its pending change is removed as well.
    const auto stamp = r.opt_text("stamp");
    if (!fresh_source_row(clock, cfg, {stamp})) stale.push_back(r.get_int("id"));
  }
  // The ids are collected first and deleted afterwards, so the query never reads graph_changes
  // while rows are being taken out of it.
  for (auto id : stale)
    con.exec("DELETE FROM graph_changes WHERE node_id = ? AND reason = 'node_new' AND considered_at IS NULL", {id});
  con.commit();
  return static_cast<int>(stale.size());
}

// ---------------------------------------------------------------- lookups

std::optional<std::int64_t> entity_node_id_by_alias(Db& con, const std::string& alias) {
  if (alias.empty()) return std::nullopt;
  auto id = con.scalar_int("SELECT id FROM entities WHERE alias = ?", {alias});
  if (!id) return std::nullopt;
  // An obligation node may share the "entity:" key, so it is excluded here; among the rest the
  // lowest id wins, which keeps the answer stable.
  return con.scalar_int(
      "SELECT id FROM graph_nodes WHERE node_key = ? AND type != 'obligation' ORDER BY id LIMIT 1",
      {"entity:" + std::to_string(*id)});
}

std::map<std::string, std::int64_t> entity_nodes_by_alias(Db& con) {
  // Rows arrive by ascending id and emplace ignores later duplicates, which gives the same lowest
  // id choice as the single lookup. In ASCII ';' directly follows ':', so the range below covers
  // exactly the keys with the prefix "entity:".
  std::map<std::string, std::int64_t> node_of_key;   // entity:<id> -> its lowest node id
  {
    // Every key that starts with "entity:", as a range of the node-key index.
    auto st = con.prepare(
        "SELECT id, node_key FROM graph_nodes WHERE node_key >= 'entity:' AND node_key < 'entity;' "
        "AND type != 'obligation' ORDER BY id");
    while (st.step()) node_of_key.emplace(st.get_text(1), st.get_int(0));
  }
  // An alias answers for its first entity only, as the single lookup does.
  std::map<std::string, std::int64_t> out;
  // An alias is marked as seen before its node is looked up. If entities 3 and 7 share an alias
  // and only 7 has a node, the alias gets no entry at all rather than answering for 7.
  std::set<std::string> seen;
  auto st = con.prepare("SELECT id, alias FROM entities WHERE alias IS NOT NULL AND alias != '' ORDER BY id");
  while (st.step()) {
    std::string alias = st.get_text(1);
    if (!seen.insert(alias).second) continue;
    auto it = node_of_key.find("entity:" + std::to_string(st.get_int(0)));
    if (it != node_of_key.end()) out.emplace(std::move(alias), it->second);
  }
  return out;
}

// The given handle always comes first, followed by handles joined to it by a confirmed link. It
// goes one link deep: with A-B and B-C linked, asking for A yields A and B but not C.
std::vector<std::pair<std::string, std::string>> linked_handles(Db& con, const std::string& source,
                                                                 const std::string& sender_raw) {
  std::vector<std::pair<std::string, std::string>> out{{source, sender_raw}};
  if (!con.has_table("identity_links")) return out;
  for (const auto& r : con.query(
           "SELECT source_a, sender_raw_a, source_b, sender_raw_b FROM identity_links WHERE user_confirmed = 1 "
           "AND ((source_a = ?1 AND sender_raw_a = ?2) OR (source_b = ?1 AND sender_raw_b = ?2)) ORDER BY id",
           {source, sender_raw})) {
    // A link can be stored either way round, so this finds which side matched the query and takes
    // the opposite one.
    const bool a_is_me = r.opt_text("source_a") == source && r.opt_text("sender_raw_a") == sender_raw;
    std::pair<std::string, std::string> other{r.opt_text(a_is_me ? "source_b" : "source_a").value_or(""),
                                              r.opt_text(a_is_me ? "sender_raw_b" : "sender_raw_a").value_or("")};
    // Prevents repeats when several links name the same pair, or when a link joins the handle to
    // itself.
    if (std::find(out.begin(), out.end(), other) == out.end()) out.push_back(std::move(other));
  }
  return out;
}

std::optional<std::int64_t> resolve_contact_id(Db& con,
                                                const std::vector<std::pair<std::string, std::string>>& handles) {
  // Handles are tried in the caller's order, and within each the alias with the newest message
  // goes first. An alias without an entity node is passed over, so an older alias can still
  // resolve.
  for (const auto& [source, sender] : handles) {
    for (const auto& r : con.query(
             "SELECT sender_alias FROM messages WHERE source = ? AND sender_raw = ? AND sender_alias IS NOT NULL "
             "AND sender_alias != '' GROUP BY sender_alias ORDER BY MAX(ts) DESC, MAX(id) DESC",
             {source, sender})) {
      if (auto node = entity_node_id_by_alias(con, r.get_text("sender_alias"))) return node;
    }
  }
  // Guards the handles[0] access below. The contact fallback uses the first handle alone, which is
  // the person's own when the list comes from linked_handles.
  if (handles.empty()) return std::nullopt;
  auto contact = get_node_by_key(con, "contact", "contact:" + handles[0].first + ":" + handles[0].second);
  if (contact && contact->status == "active") return contact->id;
  return std::nullopt;
}

// ---------------------------------------------------------------- cursors, types

std::optional<std::string> cursor(Db& con, std::string_view key) { return store::kv_get(con, key); }

void set_cursor(Db& con, std::string_view key, std::string_view value) {
  // An unchanged cursor returns before the commit, so callers cannot count on this function to
  // commit their own pending rows.
  if (store::kv_get(con, key) == std::optional<std::string>(std::string(value))) return;
  store::kv_set(con, key, value);
  con.commit();
}

// Built once, on first use. The fields are type, label, inverse type, symmetric flag, description
// and source. "frequents" and "frequented_by" name each other as inverse, so renaming one means
// changing both; "contradicts" is its own inverse.
const std::vector<EdgeType>& CORE_EDGE_TYPES() {
  static const std::vector<EdgeType> v = {
      {"observed_in", "observed in", std::nullopt, false,
       "a source reading was observed in this actual conversation", "core"},
      {"concerns", "concerns", std::nullopt, false, "an operational transaction concerns this obligation", "core"},
      {"frequents", "frequents", "frequented_by", false, "x regularly visits place y", "core"},
      {"frequented_by", "frequented by", "frequents", false, "place y is regularly visited by x", "core"},
      {"owes", "owes", std::nullopt, false, "debtor x carries obligation y", "core"},
      {"owed_to", "owed to", std::nullopt, false, "obligation x is owed to person y", "core"},
      {"contradicts", "contradicts", "contradicts", false,
       "claims x and y share a key and their validity windows overlap", "core"},
      {"pursues", "pursues", std::nullopt, false, "owner x pursues goal y", "core"},
      {"serves", "serves", std::nullopt, false, "x serves goal y", "core"},
      {"in_state", "in state", std::nullopt, false, "owner x is in state y", "core"},
      {"working_on", "working on", std::nullopt, false, "owner x is working on intention y", "core"},
      {"told_to", "told to", std::nullopt, false, "recommendation x was told to person y", "core"},
      {"interested_in", "interested in", std::nullopt, false,
       "owner x has a current evidenced interest in topic or place y", "core"},
      {"assigned", "assigned", std::nullopt, false, "owner x is assigned task y in a connected task tracker", "core"},
      {"keeps", "keeps", std::nullopt, false, "owner x keeps note y in a connected notes app", "core"},
  };
  return v;
}

// Every field is compared and only new or differing types are registered, so a normal pass writes
// nothing here, while a changed description reaches existing databases.
void register_core_edge_types(Db& con) {
  std::map<std::string, EdgeType> stored;
  for (auto& t : edge_types(con)) stored.emplace(t.type, std::move(t));
  for (const auto& t : CORE_EDGE_TYPES()) {
    auto it = stored.find(t.type);
    if (it != stored.end() && it->second.label == t.label && it->second.inverse_type == t.inverse_type &&
        it->second.symmetric == t.symmetric && it->second.description == t.description && it->second.source == t.source)
      continue;
    register_edge_type(con, t);
  }
}

std::shared_ptr<const MailVerdicts> mail_verdicts(Db& con) {
  // Outside a pass each call reads afresh. Within one, the first answer is kept to the end, so
  // mail that changes midway is not seen until the next pass.
  if (!t_pass) return read_verdicts(con);
  if (!t_pass->verdicts) t_pass->verdicts = read_verdicts(con);
  return t_pass->verdicts;
}

bool neutral_label(std::string_view label) {
  static const std::set<std::string, std::less<>> texts{
      "Untitled", "a group participant", "an unsaved number", "an unknown sender", "Reviewed in-person conversation",
      "something Kavio noted"};
  static const char* const prefixes[] = {"a sender at ", "a number ending "};
  // Most labels start with none of the texts' first letters: no copy for them.
  std::size_t first = 0;
  while (first < label.size() && (label[first] == ' ' || (label[first] >= '\t' && label[first] <= '\r'))) ++first;
  // The letters cover the first characters of every fixed text and prefix here, including
  // "Calendar "; a new text with another initial must be added to them or it will never match. A
  // label starting with a non-ASCII byte, or a blank one, goes on to the full check.
  if (first < label.size() && static_cast<unsigned char>(label[first]) < 0x80 &&
      std::string_view("UaRsC").find(label[first]) == std::string_view::npos)
    return false;
  const std::string text = privacy::strip(label);
  if (texts.count(text)) return true;
  for (const char* p : prefixes)
    if (text.rfind(p, 0) == 0) return true;
  // The transactions' "Calendar <kind>: <status>".
  return text.rfind("Calendar ", 0) == 0 && text.find(": ") != std::string::npos;
}

void note_skipped(const std::string& ref, const std::string& why) {
  // Only the reference is remembered, so a second reason for the same one is not printed in that
  // pass. Outside a pass every call prints.
  if (t_pass && !t_pass->skipped.insert(ref).second) return;
  std::fprintf(stderr, "quendo: graph projection skipped %s: %s\n", ref.c_str(), why.c_str());
}

// ---------------------------------------------------------------- the pass

const std::vector<std::string>& STEPS() {
  // Execution order as well as report order. "entities" runs before "owner" and so receives owner
  // id 0, while later steps get the real one. Folding, expiry and linking of shared evidence come
  // last because they work on what the earlier steps projected.
  static const std::vector<std::string> v = {
      "entities",  "owner",         "messages",       "phone_conversations", "relationships", "events",
      "obligations", "transactions", "message_work",  "claims",              "memory",        "places",
      "browser_insights", "health_days", "routine_days", "external_items",   "goals",         "recommendations",
      "states",    "behavior_changes", "fold_events", "expire",              "sideways_links", "shared_evidence"};
  return v;
}

namespace {

// Returns 0 when there is no owner node, so steps must be ready for an id that matches no row.
std::int64_t owner_node_id(Db& con) {
  return con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner'").value_or(0);
}

}  // namespace

Tallies sync_all(Db& con, const ordered_json& cfg, const util::Clock& clock, const Pack* pack,
                 const Projectors& projectors) {
  // Must outlive all the steps below, since they share its verdicts and its list of reported
  // skips.
  PassScope scope;
  Tallies out;
  const auto first = admission::reconcile(con, clock, projectors.retire);

  // Edge types are registered ahead of the steps, the core ones first and then those of the pack's
  // ontology.
  register_core_edge_types(con);
  if (pack) register_persona_ontology(con, pack->ontology);

  std::int64_t owner_id = 0;
  for (const auto& step : STEPS()) {
    Tally t;
    if (step == "owner") {
      // Without an owner projector the step is reported as not built, but a node left by an
      // earlier run still supplies the id for later steps.
      if (!projectors.owner) {
        owner_id = owner_node_id(con);
        out.push_back({step, std::nullopt});
        continue;
      }
      owner_id = projectors.owner(con, clock, t);
    } else if (step == "fold_events") {
      fold::fold_repeating_events(con, cfg, clock, t, owner_id);
    } else if (step == "expire") {
      t.updated = tidy::expire_past(con, clock);
    } else if (step == "shared_evidence") {
      t.created = tidy::link_shared_evidence(con, clock);
    } else {
      auto it = projectors.steps.find(step);
      // An entry holding an empty function is treated like a missing one, as calling it would
      // throw.
      if (it == projectors.steps.end() || !it->second) {
        out.push_back({step, std::nullopt});
        continue;
      }
      it->second(con, cfg, clock, t, owner_id);
    }
    out.push_back({step, t});
  }

  // This line is reported even without a pack, as zero counts rather than as not built.
  Tally persona;
  if (pack && pack->graph_projection) persona.created = pack->graph_projection(con, clock);
  out.push_back({"persona", persona});

  // The steps may have written rows since the first reconcile, so it runs again; the counts of
  // both runs are added together in one line.
  const auto second = admission::reconcile(con, clock, projectors.retire);
  out.push_back({"source_admission", Tally{0, first.retired + first.restored + second.retired + second.restored}});
  // Has to come before the refresh, which must not run inside an open transaction and would miss
  // uncommitted rows.
  con.commit();
  // The path index copies committed rows only; it answers for itself when it cannot.
  path_index::refresh(con, cfg);
  return out;
}

NightlyReport nightly(Db& con, const ordered_json& cfg, const util::Clock& clock, const Pack* pack,
                      const Projectors& projectors) {
  NightlyReport report;
  // Social learning runs ahead of the projection and identity links after it, with the curiosity
  // rules last, when the graph is up to date. The report keeps that order.
  if (projectors.social_learning) {
    report.tallies.push_back({"social_learning", Tally{0, projectors.social_learning(con, cfg, clock)}});
  } else {
    report.tallies.push_back({"social_learning", std::nullopt});
  }
  for (auto& t : sync_all(con, cfg, clock, pack, projectors)) report.tallies.push_back(std::move(t));
  if (projectors.identity_links) {
    report.tallies.push_back({"identity_links", Tally{projectors.identity_links(con, clock), 0}});
  } else {
    report.tallies.push_back({"identity_links", std::nullopt});
  }
  if (projectors.curiosity) report.gaps = projectors.curiosity(con, cfg, clock);
  return report;
}

Tallies hourly(Db& con, const ordered_json& cfg, const util::Clock& clock, const Pack* pack,
               const Projectors& projectors) {
  // Plans are reconciled first so that the pass projects their settled state. The result is not
  // part of the returned tallies.
  if (projectors.plan_reconcile) projectors.plan_reconcile(con, cfg, clock);
  return sync_all(con, cfg, clock, pack, projectors);
}

void write_sync_report(Db& con, const NightlyReport& report, std::ostream& out) {
  for (const auto& t : report.tallies) {
    if (t.tally) {
      out << t.step << ": " << t.tally->created << " new, " << t.tally->updated << " updated\n";
    } else {
      out << t.step << ": skipped: not built\n";
    }
  }
  const ordered_json s = stats(con);
  // Totals are summed from the counts per type, so the headline always agrees with the lines
  // listed below it.
  long long nodes = 0, edges = 0;
  for (const auto& [type, n] : s["nodes"].items()) nodes += n.get<long long>();
  for (const auto& [type, n] : s["edges"].items()) edges += n.get<long long>();
  out << "graph: " << nodes << " node(s), " << edges << " edge(s)\n";
  for (const auto& [type, n] : s["nodes"].items()) out << "  nodes/" << type << ": " << n.get<long long>() << "\n";
  for (const auto& [type, n] : s["edges"].items()) out << "  edges/" << type << ": " << n.get<long long>() << "\n";
  if (report.gaps) {
    out << "gaps: " << report.gaps->minted << " question(s) minted, " << report.gaps->resolved << " resolved, "
        << report.gaps->open << " open\n";
    for (const auto& [rule, n] : report.gaps->rules) out << "  gap rule " << rule << ": " << n << " found\n";
  } else {
    out << "gaps: skipped: not built\n";
  }
  // Pushes the report out at once, even when the stream is buffered.
  out.flush();
}

std::string job_summary(const NightlyReport& report) {
  long long created = 0, updated = 0;
  std::string missing;
  for (const auto& t : report.tallies) {
    if (t.tally) {
      created += t.tally->created;
      updated += t.tally->updated;
    } else {
      // The separator goes in front of every name but the first, and "gaps" joins the same list
      // below. Two missing parts can read "graph-sync: 5 new, 3 updated; skipped: not built:
      // owner, gaps".
      missing += (missing.empty() ? "" : ", ") + t.step;
    }
  }
  std::string line = "graph-sync: " + std::to_string(created) + " new, " + std::to_string(updated) + " updated";
  if (!report.gaps) missing += (missing.empty() ? "" : ", ") + std::string("gaps");
  if (!missing.empty()) line += "; skipped: not built: " + missing;
  // The second line appears only when the gap rules ran, so the summary is one or two lines long
  // and has no trailing newline.
  if (report.gaps)
    line += "\ngraph-sync: " + std::to_string(report.gaps->minted) + " question(s) minted, " +
            std::to_string(report.gaps->resolved) + " resolved, " + std::to_string(report.gaps->open) + " open";
  return line;
}

}  // namespace kavio::graph::project
