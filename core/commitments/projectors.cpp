/*
 * Turns ledger rows into graph nodes and edges: the confirmed profile becomes the owner's node,
 * obligations are tied to debtor, creditor and thread, and calendar actions to the obligations
 * they cite. A single obligation and the whole ledger share one path, which checks that the
 * evidence is readable, writes node, status and edges through project_record, and leaves the
 * commit to the caller. Edges are drawn between nodes that already exist, so the owner should be
 * projected before obligations, and obligations before transactions; a lookup that finds nothing
 * draws no edge. The tally counts writes and also tells when a batch is due and whether a node
 * changed.
 */
#include "commitments/projectors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "commitments/obligations.hpp"
#include "promises/promises.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "intake/admission.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::commitments::projectors {

using graph::project::apply_projected_status;
using graph::project::upsert_edge;
using graph::project::upsert_projected_node;
using nlohmann::ordered_json;
using store::Db;

namespace {

// Only a non-zero number confirms. An absent field, null, text and even a JSON true all read as
// unconfirmed.
bool confirmed_of(const ordered_json& r) {
  auto it = r.find("user_confirmed");
  return it != r.end() && it->is_number() && it->get<double>() != 0;
}

// Accepts plain digits alone: "42" gives 42, while "", "-5" and "12a" give nothing. The limit of
// 18 digits keeps the value below the 64-bit maximum, which has 19, so stoll cannot throw for
// range.
std::optional<std::int64_t> digits_id(const std::string& n) {
  if (n.empty() || n.size() > 18 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(n);
}

// Message ids behind the obligation: its opener and its promises' provenance.
std::vector<std::int64_t> source_messages(Db& con, const ordered_json& row, ordered_json* provenance) {
  std::vector<std::int64_t> ids;
  // Both branches produce a temporary whose life the reference extends, so an absent opener simply
  // reads as null and matches neither test below.
  const ordered_json& opened = row.contains("opened_by") ? row["opened_by"] : ordered_json();
  if (opened.is_number_integer()) ids.push_back(opened.get<std::int64_t>());
  else if (opened.is_string())
    if (auto id = digits_id(opened.get<std::string>())) ids.push_back(*id);
  for (const auto& ref : row.value("evidence", ordered_json::array())) {
    if (!ref.is_string()) continue;
    const std::string r = ref.get<std::string>();
    if (r.rfind("promise:", 0) != 0) continue;
    // "promise:" is 8 characters long, so "promise:12" leaves "12". References of other kinds,
    // malformed ids and promises that no longer exist are passed over.
    const auto pid = digits_id(r.substr(8));
    if (!pid) continue;
    auto prov = con.scalar_text("SELECT provenance FROM promises WHERE id = ?", {*pid});
    if (!prov) continue;
    const ordered_json list = promises::provenance_list(*prov);
    // The raw provenance entries go to the caller when asked for, while the returned ids hold just
    // the messages among them. An id can occur twice, when the opener is also cited by a promise.
    if (provenance)
      for (const auto& p : list) provenance->push_back(p);
    for (auto id : promises::message_refs(list)) ids.push_back(id);
  }
  return ids;
}

// Empty until project_owner has written the node; callers then leave out the owner's edge.
std::optional<std::int64_t> owner_node(Db& con) {
  return con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner'");
}

// Whether a stored evidence text is absent or a readable list.
bool readable_evidence(const std::optional<std::string>& text) {
  // Parsing runs without exceptions, so broken text comes back as discarded. An absent text, "",
  // "null" and "[]" pass; "[" and "{}" do not.
  if (!text || text->empty()) return true;
  const auto v = ordered_json::parse(*text, nullptr, false);
  return !v.is_discarded() && (v.is_array() || v.is_null());
}

// One obligation's node and edges; the writes join the caller's transaction.
std::optional<std::int64_t> project_record(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                           std::int64_t obligation_id, const ordered_json& r, Tally& tally);
// Whether every message found among the ids is source-only mail (none found: false).
bool from_bulk(Db& con, const std::vector<std::int64_t>& ids);

}  // namespace

std::optional<std::int64_t> _entity_node_id_by_alias(Db& con, const std::string& alias) {
  return graph::project::entity_node_id_by_alias(con, alias);
}

// Returns the owner's node id, which other projectors need for their edges. Only confirmed profile
// rows take part, hence the full confidence and the confirmed mark on the node.
std::int64_t project_owner(Db& con, const util::Clock& clock, Tally& tally) {
  ordered_json props = ordered_json::object();
  std::vector<std::string> evidence;
  std::string label = "owner";
  // The fixed key order matters because ordered_json keeps insertion order: without it the same
  // profile could yield differently ordered props and evidence from one pass to the next.
  for (const auto& r : con.query("SELECT key, value FROM person_profile WHERE user_confirmed = 1 ORDER BY key")) {
    const std::string key = r.opt_text("key").value_or("");
    if (key.empty()) continue;
    const auto& v = r["value"];
    if (std::holds_alternative<std::string>(v)) props[key] = std::get<std::string>(v);
    else if (std::holds_alternative<std::int64_t>(v)) props[key] = std::get<std::int64_t>(v);
    else if (std::holds_alternative<double>(v)) props[key] = std::get<double>(v);
    else props[key] = nullptr;
    evidence.push_back("person_profile:" + key);
    if (key == "preferred_name" && props[key].is_string()) {
      // The name is used as a label only after safe_label has passed it. If nothing is left of it,
      // the label stays "owner".
      const std::string safe = graph::project::safe_label(con, props[key].get<std::string>());
      if (!safe.empty()) label = safe;
    }
  }
  graph::Fields f;
  f.label = label;
  f.confidence = 1.0;
  f.evidence = evidence;
  f.user_confirmed = 1;
  return upsert_projected_node(con, clock, tally, "person", "owner", props, f);
}

// Needs the message ids alone, so no provenance list is collected.
bool opened_from_bulk(Db& con, const ordered_json& row) { return from_bulk(con, source_messages(con, row, nullptr)); }

namespace {

bool from_bulk(Db& con, const std::vector<std::int64_t>& ids) {
  bool found = false;
  for (auto id : ids) {
    auto msg = con.query_one("SELECT * FROM messages WHERE id = ?", {id});
    // Ids without a stored message neither help nor hurt. If 5 is gone and 6 is source-only, {5,
    // 6} gives true; adding an ordinary message 7 gives false at once; {5} alone gives false
    // because nothing was found.
    if (!msg) continue;
    found = true;
    if (!intake::admission::for_message(con, *msg).source_only) return false;
  }
  return found;
}

}  // namespace

// Projects one row and commits it. An unknown id or unreadable evidence returns nothing before any
// write or commit; a caller without a tally gets a scratch one, since project_record needs
// counters to detect a change.
std::optional<std::int64_t> project_obligation(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                               std::int64_t obligation_id, Tally* tally_out) {
  Tally scratch;
  auto row = con.query_one("SELECT * FROM obligations WHERE id = ?", {obligation_id});
  if (!row) return std::nullopt;
  if (!readable_evidence(row->opt_text("evidence"))) {
    graph::project::note_skipped("obligations:" + std::to_string(obligation_id), "unreadable evidence");
    return std::nullopt;
  }
  const auto node = project_record(con, cfg, clock, obligation_id, obligations::record_of(*row),
                                   tally_out ? *tally_out : scratch);
  con.commit();
  return node;
}

namespace {

// Writes the node first, then settles its status, then draws the edges. The writes here are made
// with commit off, so a caller that stops before committing leaves no half-projected obligation. A
// refused obligation keeps its node but gets no edges drawn.
std::optional<std::int64_t> project_record(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                           std::int64_t obligation_id, const ordered_json& r, Tally& tally) {
  const std::string key = "obligation:" + std::to_string(obligation_id);
  const std::string debtor = util::text_of(r, "debtor"), creditor = util::text_of(r, "creditor"), state = util::text_of(r, "state");
  std::vector<std::string> evidence;
  for (const auto& e : r.value("evidence", ordered_json::array()))
    if (e.is_string()) evidence.push_back(e.get<std::string>());
  // An obligation without usable evidence cites its own ledger row, so the evidence list is never
  // empty.
  if (evidence.empty()) evidence.push_back("obligations:" + std::to_string(obligation_id));
  const auto before = graph::get_node_by_key(con, "obligation", key);
  // A node merged into another by the tidy left the projection for good.
  if (before && before->status == "superseded") return before->id;
  const bool corrected = before && before->owner_corrected();
  const bool confirmed = confirmed_of(r);
  const bool incoming = debtor != obligations::OWNER && creditor == obligations::OWNER;
  // A debt of the owner to the owner counts as real only when it was confirmed or the owner
  // corrected the node; otherwise it is handled as an unknown creditor below.
  const bool confirmed_self = debtor == obligations::OWNER && creditor == obligations::OWNER && (confirmed || corrected);
  const std::string folded = privacy::casefold(creditor);
  // The owner owes somebody the record does not name. With creditor "Me", casefolding gives "me",
  // so the creditor is shown blank in label and props, and no owed_to edge is drawn further down.
  const bool legacy_unknown = debtor == obligations::OWNER &&
                              (folded.empty() || folded == "i" || folded == "me" || folded == "you" ||
                               folded == "owner") &&
                              !confirmed_self;
  const std::string display_creditor = incoming || !legacy_unknown ? creditor : "";

  // The blanked creditor goes into a copy used for the label. The record itself stays as it was,
  // because the repudiation check and the edges below still need the original name.
  ordered_json labelled = r;
  labelled["creditor"] = display_creditor;
  ordered_json props = ordered_json::object();
  props["state"] = state;
  props["debtor"] = debtor;
  props["creditor"] = display_creditor;
  props["tau"] = r.value("tau", ordered_json());
  props["tau_basis"] = r.value("tau_basis", ordered_json());
  props["source"] = r.value("source", ordered_json());
  props["opened_by"] = r.value("opened_by", ordered_json());
  props["closed_by"] = r.value("closed_by", ordered_json());
  props["tier0"] = ordered_json{{"what", r.value("what", ordered_json())}};
  const std::string role = obligations::temporal_role_of(r);
  // An unknown role is left out altogether, so readers see an absent key rather than the word
  // "unknown".
  if (role != "unknown") props["temporal_role"] = role;
  graph::Fields f;
  f.label = privacy::cut_chars(obligations::label_fold(labelled, util::configured_zone(cfg)), graph::project::LABEL_MAX);
  f.confidence = r.contains("confidence") && r["confidence"].is_number() ? r["confidence"].get<double>() : 0.5;
  f.evidence = evidence;
  f.user_confirmed = confirmed ? 1 : 0;
  f.commit = false;
  if (r.contains("created_at") && r["created_at"].is_string()) f.valid_from = r["created_at"].get<std::string>();
  // An obligation still requested or promised stays open-ended. In any other state the time of the
  // last update closes its validity window.
  if (state != "requested" && state != "promised" && r.contains("updated_at") && r["updated_at"].is_string())
    f.valid_until = r["updated_at"].get<std::string>();
  // Remembers the write count before the upsert. If the sum is the same afterwards, the node read
  // earlier is still current and a second read is saved; otherwise it must be fetched again, or
  // the status test below would use old values.
  const long long written = tally.created + tally.updated;
  const std::int64_t node_id = upsert_projected_node(con, clock, tally, before, "obligation", key, props, f);

  ordered_json provenance = ordered_json::array();
  const auto ids = source_messages(con, r, &provenance);
  const bool bulk = from_bulk(con, ids);
  // Adds the message ids to the promises' own provenance, so the repudiation check sees the opener
  // as well, even for an obligation with no promise behind it.
  for (auto id : ids) provenance.push_back("message:" + std::to_string(id));
  const std::string counterparty = incoming ? debtor : creditor;
  const bool repudiated = promises::repudiated(con, provenance, counterparty);
  // Any one reason is enough: a dead state, origin purely in source-only mail, or a repudiated
  // counterparty.
  const bool refused = state == "dead" || bulk || repudiated;
  const std::string wanted = refused ? "rejected" : "active";
  auto node = before && tally.created + tally.updated == written ? before : graph::get_node(con, node_id);
  const bool admission = node && node->props().contains("_admission");
  // A correction, an admission mark or the owner's confirmation locks the status. A locked active
  // node therefore stays active when its mail turns out to be source-only, but becomes rejected
  // once the counterparty is repudiated.
  const bool locked = corrected || admission || (node && node->user_confirmed == 1);
  // A repudiation reaches even owner truth; window expiry is final.
  if (node && node->status != wanted && (!locked || repudiated) &&
      !(wanted == "active" && graph::project::window_passed(*node, clock))) {
    graph::set_node_status(con, clock, node_id, wanted, false);
    ++tally.updated;
  }
  if (refused) return node_id;

  graph::Fields ef;
  ef.confidence = f.confidence;
  ef.evidence = evidence;
  ef.user_confirmed = f.user_confirmed;
  ef.commit = false;
  // A debtor other than the owner is found by alias. If no entity carries that name, the owes edge
  // is left out and none is invented.
  std::optional<std::int64_t> from =
      debtor == obligations::OWNER ? owner_node(con) : _entity_node_id_by_alias(con, debtor);
  if (from) upsert_edge(con, clock, tally, *from, node_id, "owes", ordered_json::object(), ef);
  std::optional<std::int64_t> to;
  // The owner is the target when someone else owes, or for a confirmed debt to self. A named
  // creditor is looked up by alias, and an unnamed one gets no edge.
  if (creditor == obligations::OWNER && (debtor != obligations::OWNER || confirmed_self)) to = owner_node(con);
  else if (!(debtor == obligations::OWNER && legacy_unknown)) to = _entity_node_id_by_alias(con, creditor);
  if (to) upsert_edge(con, clock, tally, node_id, *to, "owed_to", ordered_json::object(), ef);
  const ordered_json& opened = r.contains("opened_by") ? r["opened_by"] : ordered_json();
  if (opened.is_number_integer()) {
    auto m = con.query_one("SELECT source, chat_id, sender_raw FROM messages WHERE id = ?", {opened.get<std::int64_t>()});
    if (m) {
      std::string chat = m->opt_text("chat_id").value_or("");
      // The sender stands in for an empty chat id. Source "mail" with chat "c7" looks up
      // "thread:mail:c7"; a thread not yet projected is not created here.
      if (chat.empty()) chat = m->opt_text("sender_raw").value_or("");
      auto thread = graph::get_node_by_key(con, "thread", "thread:" + m->opt_text("source").value_or("") + ":" + chat);
      if (thread) upsert_edge(con, clock, tally, node_id, thread->id, "about", ordered_json::object(), ef);
    }
  }
  return node_id;
}

}  // namespace

void project_obligations(Db& con, const ordered_json& cfg, const util::Clock& clock, Tally& tally, std::int64_t) {
  // Runs first so that obligations derived from promises are in the ledger before it is read
  // below, and reach the graph in this same pass.
  obligations::sync_from_promises(con, clock);
  // A record's node and edges commit together, with others up to WRITE_BATCH
  // writes: a pass cut short leaves whole records, and the next compares
  // before it writes.
  long long committed = tally.created + tally.updated;
  // One read of the ledger: the view filters every node, so a read per row would scan it again.
  for (const auto& row : con.query("SELECT * FROM obligations WHERE id IS NOT NULL ORDER BY CAST(id AS INTEGER)")) {
    const auto id = row.opt_int("id");
    if (!id) continue;
    if (!readable_evidence(row.opt_text("evidence"))) {
      graph::project::note_skipped("obligations:" + std::to_string(*id), "unreadable evidence");
      continue;
    }
    project_record(con, cfg, clock, *id, obligations::record_of(row), tally);
    // The batch is measured in writes, not rows: unchanged records add nothing to the tally and
    // cause no commit. The test sits after project_record, so a batch cannot end in the middle of
    // a record.
    if (tally.created + tally.updated - committed < graph::project::WRITE_BATCH) continue;
    con.commit();
    committed = tally.created + tally.updated;
  }
  // The retired form of commitments: promise nodes and promised_to edges.
  for (const auto& n : graph::find_nodes(con, std::string("promise"))) {
    // Nodes and edges are marked superseded rather than deleted, so they stay in the store. The
    // commit after both loops also covers the last incomplete batch.
    graph::set_node_status(con, clock, n.id, "superseded", false);
    ++tally.updated;
  }
  for (const auto& e : graph::find_edges(con, std::string("promised_to"))) {
    graph::set_edge_status(con, clock, e.id, "superseded", false);
    ++tally.updated;
  }
  con.commit();
}

// Carries one promise through to the graph: owner, obligation row, then node and edges. The owner
// comes first so the edges find their node even in a store that has not seen a full pass.
Tally project_promise(Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t promise_id) {
  Tally tally;
  auto p = promises::get_promise(con, promise_id);
  if (!p) return tally;
  project_owner(con, clock, tally);
  obligations::SyncCounts counts;
  auto oid = obligations::sync_promise_row(con, clock, *p, counts);
  // The sync may name no obligation for this promise, so an existing one is looked up before
  // giving up. If there is none, the owner's projection is still committed.
  if (!oid) oid = obligations::obligation_for_promise(con, promise_id);
  if (!oid) {
    con.commit();
    return tally;
  }
  // Commits the synced obligation before projecting it, so the ledger row stays even if
  // project_obligation returns early over unreadable evidence.
  con.commit();
  project_obligation(con, cfg, clock, *oid, &tally);
  con.commit();
  return tally;
}

// Projects calendar actions from the outbox that cite at least one projected obligation. The nine
// characters compared in the query are the length of "calendar.".
void project_transactions(Db& con, const util::Clock& clock, Tally& tally) {
  for (const auto& r : con.query(
           "SELECT id, action_type, status, source_refs, result, created_at FROM action_outbox "
           "WHERE substr(action_type, 1, 9) = 'calendar.' ORDER BY id")) {
    const std::int64_t id = r.get_int("id");
    const std::string ref = "action_outbox:" + std::to_string(id);
    const std::string refs_text = r.opt_text("source_refs").value_or("");
    // Empty text and JSON null both mean no references. Broken JSON comes back discarded, fails
    // the array test and is noted as skipped, without stopping the other rows.
    ordered_json refs = refs_text.empty() ? ordered_json::array() : ordered_json::parse(refs_text, nullptr, false);
    if (refs.is_null()) refs = ordered_json::array();
    if (!refs.is_array()) {
      graph::project::note_skipped(ref, "unreadable source_refs");
      continue;
    }
    std::vector<std::int64_t> obligation_nodes;
    std::vector<std::string> evidence{ref};
    for (const auto& item : refs) {
      if (!item.is_string()) continue;
      const std::string s = item.get<std::string>();
      // Every text reference is kept as evidence, including those that do not point at an
      // obligation.
      evidence.push_back(s);
      std::optional<std::int64_t> n;
      // Both spellings occur as references: "obligation:42" and "obligations:42" lead to the same
      // node, and the search below keeps it from being listed, and linked, twice.
      if (s.rfind("obligation:", 0) == 0) n = digits_id(s.substr(11));
      else if (s.rfind("obligations:", 0) == 0) n = digits_id(s.substr(12));
      if (!n) continue;
      auto node = graph::get_node_by_key(con, "obligation", "obligation:" + std::to_string(*n));
      if (node && std::find(obligation_nodes.begin(), obligation_nodes.end(), node->id) == obligation_nodes.end())
        obligation_nodes.push_back(node->id);
    }
    // No obligation node found means no transaction node either, so obligations have to be
    // projected before this runs. A later pass picks the action up once its obligation has a node.
    if (obligation_nodes.empty()) continue;
    const std::string type = r.get_text("action_type");
    const std::string status = r.opt_text("status").value_or("");
    ordered_json props = ordered_json::object();
    props["action_id"] = id;
    props["action_type"] = type;
    props["status"] = status;
    // The result is stored as the text it arrived in, or null when there is none; it is not
    // parsed.
    props["tier0"] = ordered_json{{"provider_receipt", r.opt_text("result") ? ordered_json(*r.opt_text("result")) : ordered_json()}};
    graph::Fields f;
    // Takes what follows the first dot: "calendar.create" with status "done" becomes "Calendar
    // create: done".
    f.label = "Calendar " + type.substr(type.find('.') + 1) + ": " + status;
    f.confidence = 1.0;
    f.evidence = evidence;
    f.user_confirmed = 0;
    f.valid_from = r.opt_text("created_at");
    f.queue = false;
    const std::int64_t node_id = upsert_projected_node(con, clock, tally, "transaction", "action:" + std::to_string(id), props, f);
    graph::Fields ef;
    ef.confidence = 1.0;
    ef.evidence = {ref};
    ef.queue = false;
    for (auto target : obligation_nodes) upsert_edge(con, clock, tally, node_id, target, "concerns", ordered_json::object(), ef);
  }
  con.commit();
}

}  // namespace kavio::commitments::projectors
