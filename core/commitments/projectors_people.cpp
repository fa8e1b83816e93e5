// The people and conversation projectors: vault entities, message threads
// and their senders, reviewed in-person conversations and the owner's
// relationships. Threads and senders are aggregates over `messages`; there
// are no per-message nodes.
#include "commitments/projectors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "accounts/source_permissions.hpp"
#include "promises/promises.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "intake/admission.hpp"
#include "intake/bulk.hpp"
#include "intake/conversation.hpp"
#include "privacy/text.hpp"
#include "relationships/social.hpp"
#include "store/db.hpp"

namespace kavio::commitments::projectors {

using graph::project::apply_projected_edge_status;
using graph::project::apply_projected_status;
using graph::project::upsert_edge;
using graph::project::upsert_projected_node;
using nlohmann::ordered_json;
using store::Db;

namespace {

using Handle = std::pair<std::string, std::string>;

// Mail senders classed broadcast, by their class key.
std::unordered_set<std::string> broadcast_senders(Db& con) {
  // An owner_class that is neither null nor empty wins over class. With owner_class '' and class
  // 'broadcast' a sender is in the set, while any other non-empty owner_class keeps it out
  // whatever class says.
  std::unordered_set<std::string> out;
  for (const auto& r : con.query(
           "SELECT sender FROM mail_sender_class WHERE COALESCE(NULLIF(owner_class, ''), NULLIF(class, '')) = 'broadcast'"))
    out.insert(r.get_text("sender"));
  return out;
}

// Tests against a set read beforehand, so a scan over many rows needs no query per row. The set
// holds class keys, so the raw sender must go through sender_key first. Handles from any other
// source give false.
bool broadcast_handle(const std::unordered_set<std::string>& broadcast, const std::string& source,
                      const std::string& sender) {
  return source == "mail" && broadcast.count(intake::bulk::sender_key(sender));
}

// Aliases whose every message comes from a broadcast mail sender.
std::unordered_set<std::string> broadcast_only_aliases(Db& con, const std::unordered_set<std::string>& broadcast) {
  // Holds, per alias, whether every handle seen so far is broadcast.
  std::unordered_map<std::string, bool> all;
  for (const auto& r : con.query(
           "SELECT DISTINCT sender_alias, source, sender_raw FROM messages WHERE sender_alias IS NOT NULL AND sender_alias != ''")) {
    const bool b = broadcast_handle(broadcast, r.get_text("source"), r.get_text("sender_raw"));
    auto [it, fresh] = all.emplace(r.get_text("sender_alias"), b);
    // The values are joined with AND, so one ordinary handle settles the alias as false. An alias
    // with a broadcast mail address and also a WhatsApp handle is therefore not in the result.
    if (!fresh) it->second = it->second && b;
  }
  std::unordered_set<std::string> out;
  for (const auto& [alias, b] : all)
    if (b) out.insert(alias);
  return out;
}

// Only an active node is changed. A missing node or one in any other status is left alone, so
// callers may pass a lookup result unchecked and repeat the call on later runs.
bool supersede_if_active(Db& con, const util::Clock& clock, Tally& tally, const std::optional<graph::Node>& node) {
  if (!node || node->status != "active") return false;
  return apply_projected_status(con, clock, tally, node->id, "superseded", false, false);
}

// Returns a copy of the mapped value, or nullopt when the key is absent, which is the form the
// upsert calls below take for what is already projected.
template <class Map, class Key>
auto found(const Map& map, const Key& key) -> std::optional<typename Map::mapped_type> {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// The address of a sender text such as "Name <a@b>", else the text.
std::string address_of(const std::string& raw) {
  const auto lt = raw.rfind('<'), gt = raw.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt + 1) return raw.substr(lt + 1, gt - lt - 1);
  return raw;
}

}  // namespace

// The two general edge types. project_relationships picks one of them per person and tries to
// retire the other, so a type added here is also retired there whenever it is not the one picked.
const std::vector<std::string>& RELATION_EDGE_TYPES() {
  static const std::vector<std::string> v{"knows", "related_to"};
  return v;
}

// An active edge of one of these types between owner and person, in either direction, makes
// project_relationships withdraw the general edge.
const std::vector<std::string>& SPECIFIC_RELATION_EDGE_TYPES() {
  static const std::vector<std::string> v{"coparent_with", "partner_of", "parent_of", "child_of", "member_of"};
  return v;
}

// Looks the class up in the database on each call, so it suits single checks. The projectors below
// use the preloaded set instead.
bool is_broadcast_handle(Db& con, const std::string& source, const std::string& sender_raw) {
  return source == "mail" && intake::bulk::class_of(con, sender_raw) == "broadcast";
}

// The single-entity counterpart of broadcast_only_aliases. It stops at the first handle that is
// not broadcast, and an entity without an alias gives false.
bool is_broadcast_only(Db& con, std::int64_t entity_id) {
  const auto alias = con.scalar_text("SELECT alias FROM entities WHERE id = ?", {entity_id});
  if (!alias || alias->empty()) return false;
  // Stays false when the alias has no messages at all, so an entity nobody has heard from does not
  // count as broadcast.
  bool any = false;
  for (const auto& r : con.query("SELECT DISTINCT source, sender_raw FROM messages WHERE sender_alias = ?", {*alias})) {
    any = true;
    if (!is_broadcast_handle(con, r.get_text("source"), r.get_text("sender_raw"))) return false;
  }
  return any;
}

std::string contact_label(const std::string& sender_raw) {
  const std::string address = privacy::strip(address_of(sender_raw));
  const auto at = address.find('@');
  const std::string local = at == std::string::npos ? address : address.substr(0, at);
  // This test comes before the domain branch, so an id made of digits, '@' and a server name is
  // labelled by its number and not by its server. For digits 447700900123 the label ends in 0123.
  if (promises::phone_shape(local)) {
    std::string digits;
    for (char c : local)
      if (c >= '0' && c <= '9') digits += c;
    // Guards the substr below, whose start would wrap around for fewer than four digits.
    if (digits.size() < 4) return "an unsaved number";
    return "a number ending " + digits.substr(digits.size() - 4);
  }
  if (at != std::string::npos) {
    const std::string domain = privacy::strip(address.substr(at + 1));
    if (!domain.empty()) return "a sender at " + domain;
  }
  return "an unknown sender";
}

// ---------------------------------------------------------------- entities

void project_entities(Db& con, const util::Clock& clock, Tally& tally, const PeopleNeighbours& people) {
  // The verdicts object is held for the whole function because machine below is a reference into
  // it.
  const auto verdicts = graph::project::mail_verdicts(con);
  const auto& machine = verdicts->machine;
  const auto broadcast = broadcast_senders(con);
  const auto broadcast_only = broadcast_only_aliases(con, broadcast);
  // Writes join one transaction, committed every WRITE_BATCH of them between entities.
  long long committed = tally.created + tally.updated;
  for (const auto& r : con.query("SELECT id, alias, kind, role FROM entities ORDER BY id")) {
    if (tally.created + tally.updated - committed >= graph::project::WRITE_BATCH) {
      con.commit();
      committed = tally.created + tally.updated;
    }
    const std::int64_t id = r.get_int("id");
    const std::string alias = r.opt_text("alias").value_or("");
    if (machine.aliases.count(alias)) continue;   // source admission looks after its node
    const std::string kind = r.opt_text("kind").value_or("");
    // Vault contacts become person nodes, and other kinds keep their own name as node type. The
    // key uses the row id and not the alias, so renaming an entity changes the label of the same
    // node.
    const std::string type = kind == "contact" ? "person" : kind;
    const std::string key = "entity:" + std::to_string(id);
    const auto existing = graph::get_node_by_key(con, type, key);
    // Either reason takes the node out of use without deleting it. The not_a_person callback may
    // be unset, so it is tested before the call.
    if (broadcast_only.count(alias) || (people.not_a_person && people.not_a_person(con, id))) {
      supersede_if_active(con, clock, tally, existing);
      continue;
    }
    // Brings back a node that was superseded earlier, for instance when its sender was still
    // classed broadcast. A node with an _admission property is not revived here.
    if (existing && existing->status == "superseded" && !existing->props().contains("_admission"))
      apply_projected_status(con, clock, tally, existing->id, "active", false, false);
    graph::Fields f;
    f.label = alias;
    f.confidence = 1.0;
    f.evidence = {"entities:" + std::to_string(id)};
    f.user_confirmed = 1;
    // Leaves the commit to the batch check at the top of the loop and to the final commit after
    // it.
    f.commit = false;
    upsert_projected_node(con, clock, tally, type, key,
                 ordered_json{{"vault_id", id}, {"kind", kind}, {"role", r.opt_text("role").value_or("")}}, f);
  }
  con.commit();
}

// ---------------------------------------------------------------- messages

void project_messages(Db& con, const util::Clock& clock, Tally& tally) {
  // Threads are written first, then senders, then the member_of edges that need the ids of both.
  const auto verdicts = graph::project::mail_verdicts(con);
  const auto& machine = verdicts->machine;
  const auto broadcast = broadcast_senders(con);

  // What is projected already, read once: the per-row lookups would dominate a re-run.
  const auto thread_nodes = graph::project::nodes_by_key(con, "thread");
  // These maps are snapshots and do not see nodes written further down. That is enough because
  // each thread and each sender handle is visited once.
  const auto contact_nodes = graph::project::nodes_by_key(con, "contact");
  const auto participant_nodes = graph::project::nodes_by_key(con, "participant");
  const auto member_edges = graph::project::edges_by_ends(con, "member_of");
  // Entity nodes are only looked up here, not created, so project_entities has to have run before
  // for aliased senders to find theirs.
  const auto entity_nodes = graph::project::entity_nodes_by_alias(con);
  // Writes join one transaction, committed every WRITE_BATCH of them.
  long long committed = tally.created + tally.updated;
  // Called after writes; it commits once WRITE_BATCH changes have gathered since the last commit,
  // and otherwise does nothing.
  auto wrote = [&] {
    if (tally.created + tally.updated - committed < graph::project::WRITE_BATCH) return;
    con.commit();
    committed = tally.created + tally.updated;
  };

  // Threads (read to the end before anything is written).
  struct Thread {
    // Here the second half of the pair is the chat key, not a sender as in the senders map below.
    Handle handle;
    std::int64_t count = 0, first_id = 0;
    const char* kind = "unknown";
  };
  std::vector<Thread> rows;
  {
    // Messages without a chat id fall back to the sender, so each such sender gets a thread of its
    // own. Each MAX over a comparison is 1 if at least one row of the thread matches.
    auto st = con.prepare(
        "SELECT source, COALESCE(NULLIF(chat_id, ''), sender_raw) AS chat_key, COUNT(*), MIN(id), "
        "MAX(conversation_kind = 'group'), MAX(conversation_kind = 'broadcast'), "
        "MAX(conversation_kind = 'newsletter'), MAX(conversation_kind = 'direct') "
        "FROM messages WHERE source != 'manual' GROUP BY source, chat_key ORDER BY source, chat_key");
    while (st.step()) {
      Thread t{{st.get_text(0), st.is_null(1) ? "" : st.get_text(1)}, st.get_int(2), st.get_int(3)};
      // The order of the tests decides mixed threads: one group row among forty direct ones makes
      // the thread a group.
      t.kind = st.get_int(4) ? "group" : st.get_int(5) ? "broadcast" : st.get_int(6) ? "newsletter" : st.get_int(7) ? "direct" : "unknown";
      rows.push_back(std::move(t));
    }
  }
  std::map<Handle, std::int64_t> threads;
  for (const auto& t : rows) {
    // A thread skipped here has no entry in threads, which is also what keeps membership edges to
    // it from being written later.
    if (machine.threads.count(t.handle)) continue;
    ordered_json props = ordered_json::object();
    props["source"] = t.handle.first;
    props["chat_key"] = t.handle.second;
    props["message_count"] = t.count;
    props["conversation_kind"] = t.kind;
    graph::Fields f;
    f.label = t.handle.first + " thread";
    f.confidence = 0.9;
    // The oldest message alone stands as evidence, so the text stays the same while the thread
    // grows.
    f.evidence = {"messages:" + std::to_string(t.first_id)};
    f.queue = false;
    f.commit = false;
    const std::string key = "thread:" + t.handle.first + ":" + t.handle.second;
    // Keeps the node id under the same source and chat key that the sender scan produces, so that
    // memberships can be joined to it.
    threads[t.handle] = upsert_projected_node(con, clock, tally, found(thread_nodes, key), "thread", key, props, f);
    wrote();
  }

  // Senders of incoming messages and the threads they write in, from one
  // scan: a sender's first message, alias and directness are those of its
  // threads taken together.
  struct Sender {
    std::string alias, name;
    std::int64_t first_id = 0;
    bool direct = false;
  };
  std::map<Handle, Sender> senders;
  std::map<Handle, std::vector<std::pair<std::string, std::int64_t>>> memberships;
  {
    // Grouping by chat key gives one row per sender and thread, and the loop folds these rows into
    // one Sender. Any source but WhatsApp counts as direct at once.
    auto st = con.prepare(
        "SELECT source, sender_raw, COALESCE(NULLIF(chat_id, ''), sender_raw) AS chat_key, MIN(id), "
        "MAX(sender_alias), MAX(source != 'whatsapp' OR conversation_kind = 'direct'), "
        "MAX(source = 'whatsapp' AND conversation_kind = 'unknown') "
        "FROM messages WHERE is_from_me = 0 AND source != 'manual' GROUP BY source, sender_raw, chat_key "
        "ORDER BY source, sender_raw, chat_key");
    while (st.step()) {
      Handle handle{st.get_text(0), st.get_text(1)};
      const std::string chat_key = st.is_null(2) ? "" : st.get_text(2);
      const std::int64_t first_id = st.get_int(3);
      auto [it, fresh] = senders.try_emplace(handle);
      Sender& sender = it->second;
      // The fresh test is needed because first_id starts at 0, which would otherwise beat real
      // ids. Rows with first ids 90 and then 12 leave 12.
      if (fresh || first_id < sender.first_id) sender.first_id = first_id;
      // Keeps the greatest alias in text order, which matches the MAX within each row and does not
      // depend on the order of rows.
      if (!st.is_null(4) && st.get_text(4) > sender.alias) sender.alias = st.get_text(4);
      // A WhatsApp chat of unknown kind is direct unless its id names a group, list or channel server.
      bool direct = st.get_int(5) != 0;
      // Classification by id is the fallback for threads that have no row marked direct but at
      // least one marked unknown.
      if (!direct && st.get_int(6) != 0) {
        const std::string kind = intake::conversation::classify(handle.first, chat_key);
        direct = kind != intake::conversation::GROUP && kind != intake::conversation::BROADCAST &&
                 kind != intake::conversation::NEWSLETTER;
      }
      // One direct thread is enough to make the sender direct in all their threads, including
      // groups.
      sender.direct = sender.direct || direct;
      // The handle may be moved from here because this is its last use; senders holds its own
      // copy, so the sender reference stays valid.
      memberships[std::move(handle)].emplace_back(chat_key, first_id);
    }
  }
  {
    // SQLite takes a bare column from the row that supplies MAX, so sender_name is the latest
    // name. The id breaks ties in ts, and its zero padding makes text order agree with number
    // order, as plain "9" would sort after "10".
    auto st = con.prepare(
        "SELECT source, sender_raw, sender_name, MAX(ts || char(31) || printf('%019d', id)) "
        "FROM messages WHERE is_from_me = 0 AND source != 'manual' AND sender_name IS NOT NULL AND sender_name != '' "
        "GROUP BY source, sender_raw");
    while (st.step()) {
      auto it = senders.find({st.get_text(0), st.get_text(1)});
      if (it != senders.end()) it->second.name = st.get_text(2);
    }
  }
  // A profile the owner confirmed makes the sender direct even if they have written only in
  // groups. The table may not exist.
  if (con.has_table("relationship_profiles"))
    for (const auto& r : con.query("SELECT source, sender_raw FROM relationship_profiles WHERE user_confirmed = 1")) {
      auto it = senders.find({r.opt_text("source").value_or(""), r.opt_text("sender_raw").value_or("")});
      if (it != senders.end()) it->second.direct = true;
    }

  for (const auto& [handle, s] : senders) {
    const auto& [source, raw] = handle;
    if (machine.handles.count(handle)) continue;
    const std::string contact_key = "contact:" + source + ":" + raw;
    const auto contact = found(contact_nodes, contact_key);
    // Broadcast senders lose their contact node and get no membership edges, though their thread
    // node above remains.
    if (broadcast_handle(broadcast, source, raw)) {
      supersede_if_active(con, clock, tally, contact);
      continue;
    }
    std::optional<std::int64_t> node;
    const std::string first = "messages:" + std::to_string(s.first_id);
    // From here a sender is tied to one of three nodes: the entity when aliased and direct, a
    // contact when direct without an alias, and a participant otherwise. An alias alone is not
    // enough, so an aliased person seen only in groups becomes a participant.
    if (!s.alias.empty() && s.direct) {
      node = found(entity_nodes, s.alias);
      // Once the entity stands for this sender, an older contact node for the same handle would be
      // a duplicate.
      supersede_if_active(con, clock, tally, contact);
    } else if (s.direct) {
      // The raw handle and name go under tier0, while the label has only the reduced form from
      // contact_label.
      ordered_json tier0{{"sender_raw", raw}};
      if (!s.name.empty()) tier0["sender_name"] = s.name;
      graph::Fields f;
      f.label = contact_label(raw);
      f.confidence = 0.6;
      f.evidence = {first};
      f.commit = false;
      node = upsert_projected_node(con, clock, tally, contact, "contact", contact_key,
                          ordered_json{{"source", source}, {"tier0", tier0}}, f);
    } else {
      supersede_if_active(con, clock, tally, contact);
      graph::Fields f;
      f.label = "a group participant";
      f.confidence = 0.9;
      f.evidence = {first};
      f.commit = false;
      const std::string key = "participant:" + source + ":" + raw;
      node = upsert_projected_node(con, clock, tally, found(participant_nodes, key), "participant", key,
                          ordered_json{{"source", source}, {"tier0", ordered_json{{"sender_raw", raw}}}}, f);
    }
    wrote();
    // Happens when an alias has no entity node; the sender then gets no edges.
    if (!node) continue;
    auto m = memberships.find(handle);
    if (m == memberships.end()) continue;
    for (const auto& [chat_key, first_id] : m->second) {
      auto t = threads.find({source, chat_key});
      if (t == threads.end()) continue;
      graph::Fields ef;
      ef.confidence = 0.9;
      // Cites the sender's first message in this thread, not their first message overall.
      ef.evidence = {"messages:" + std::to_string(first_id)};
      ef.queue = false;
      ef.commit = false;
      upsert_edge(con, clock, tally, found(member_edges, std::make_pair(*node, t->second)), *node, t->second, "member_of",
                   ordered_json::object(), ef);
      wrote();
    }
  }
  // Writes out what is left of the last, incomplete batch.
  con.commit();
}

// ---------------------------------------------------------------- in-person conversations

void project_phone_conversations(Db& con, const util::Clock& clock, Tally& tally) {
  if (!con.has_table("phone_conversations")) return;
  const auto perm = accounts::read(con, "phone_conversation");
  // Without a permission row, or with collect or derive off, nothing is projected and nodes from
  // earlier runs keep their status.
  if (!perm || !perm->collect || !perm->derive) return;
  for (const auto& r : con.query(
           "SELECT rowid AS row_id, pair_id, recording_id, state, revision, started_at FROM phone_conversations ORDER BY rowid")) {
    // The pair and recording ids identify the node across runs, while the rowid serves only as
    // evidence.
    const std::string key = "phone_conversation:" + r.opt_text("pair_id").value_or("") + ":" +
                            r.opt_text("recording_id").value_or("");
    const auto existing = graph::get_node_by_key(con, "source", key);
    // A null state does not equal "deleted", so such a row is projected like a live one.
    if (r.opt_text("state") == std::string("deleted")) {
      if (existing && existing->status == "active") apply_projected_status(con, clock, tally, existing->id, "expired", false);
      continue;
    }
    // A conversation that is no longer marked deleted gets its expired node back instead of a
    // second one.
    if (existing && existing->status != "active") apply_projected_status(con, clock, tally, existing->id, "active", false);
    ordered_json props = ordered_json::object();
    props["source"] = "phone_conversation";
    props["speaker"] = "unknown";
    // Keeps the stored type, integer or text, and writes null for anything else.
    const auto& rev = r["revision"];
    if (std::holds_alternative<std::int64_t>(rev)) props["revision"] = std::get<std::int64_t>(rev);
    else if (std::holds_alternative<std::string>(rev)) props["revision"] = std::get<std::string>(rev);
    else props["revision"] = nullptr;
    props["local_only"] = true;
    graph::Fields f;
    f.label = "Reviewed in-person conversation";
    f.confidence = 1.0;
    f.evidence = {"phone_conversations:" + std::to_string(r.get_int("row_id"))};
    f.valid_from = r.opt_text("started_at");
    upsert_projected_node(con, clock, tally, "source", key, props, f);
  }
  con.commit();
}

// ---------------------------------------------------------------- relationships

namespace {

// Equality covers all four fields, so the same code with another direction or other purposes stays
// a separate role.
struct Role {
  std::string code, direction;
  std::vector<std::string> purposes;
  bool confirmed = false;
  bool operator==(const Role&) const = default;
};

// The owner's word on a profile: 1 confirms it, a negative value refuses it and 0 means not
// stated.
struct Profile {
  std::int64_t id = 0;
  int user_confirmed = 0;
  double confidence = 0;
  std::string scope, kind;
  ordered_json evidence;
};

// Parsing with exceptions off turns malformed text into a discarded value, which is not an array,
// so bad input ends as an empty list like null does.
ordered_json list_or_empty(const std::optional<std::string>& text) {
  if (!text) return ordered_json::array();
  auto v = ordered_json::parse(*text, nullptr, false);
  return v.is_array() ? v : ordered_json::array();
}

// SQLite may hand back a whole number as an integer, so 1 is read as 1.0; null and text give the
// fallback.
double number_of(const store::Value& v, double fallback) {
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  if (std::holds_alternative<std::int64_t>(v)) return static_cast<double>(std::get<std::int64_t>(v));
  return fallback;
}

// Deletes this projector's relation edge of the type, unless it is owner truth.
void retire_relation(Db& con, Tally& tally, std::int64_t owner_id, std::int64_t person, const std::string& type) {
  const auto edge = graph::get_edge(con, owner_id, person, type);
  // A rejected edge stays in place as the record of that refusal.
  if (!edge || edge->status == "rejected") return;
  // The opening quote ties the match to the start of a JSON string in the evidence list. A
  // confirmed edge is kept only if it cites no profile; an unconfirmed one is deleted either way.
  const bool ours = edge->evidence_text.find("\"relationship_profiles:") != std::string::npos;
  if (!ours && edge->user_confirmed == 1) return;
  con.exec("DELETE FROM graph_edges WHERE id = ?", {edge->id});
  // Also commits whatever else is pending on this connection at that moment.
  con.commit();
  ++tally.updated;
}

}  // namespace

void project_relationships(Db& con, const util::Clock& clock, Tally& tally, std::int64_t owner_id,
                           const ordered_json& cfg, const RelationshipNeighbours& lib) {
  if (!owner_id || !con.has_table("relationship_profiles")) return;
  double min_tie = 0.2;
  // The checks come first because value() throws on anything but an object. A threshold that is
  // not a number leaves 0.2 in force.
  if (cfg.is_object() && cfg.contains("relationships") && cfg["relationships"].is_object()) {
    const auto v = cfg["relationships"].value("min_tie_strength", ordered_json(0.2));
    if (v.is_number()) min_tie = v.get<double>();
  }
  const bool has_roles = con.has_table("relationship_roles");

  // Remembers the order in which people first appear, by lowest profile id, since the maps sort by
  // person id.
  std::vector<std::int64_t> order;
  std::map<std::int64_t, std::vector<Profile>> profiles;
  std::map<std::int64_t, std::vector<Handle>> handles;
  for (const auto& r : con.query(
           "SELECT id, source, sender_raw, user_confirmed, confidence, conversation_scope, evidence, relationship_kind "
           "FROM relationship_profiles ORDER BY id")) {
    // Several profiles can resolve to one person through linked handles; they are gathered here
    // and give a single edge.
    const auto linked = graph::project::linked_handles(con, r.opt_text("source").value_or(""),
                                                        r.opt_text("sender_raw").value_or(""));
    const auto person = graph::project::resolve_contact_id(con, linked);
    if (!person || *person == owner_id) continue;
    // Must run before profiles[*person] is used below, as that access creates the entry.
    if (!profiles.count(*person)) order.push_back(*person);
    Profile p;
    p.id = r.get_int("id");
    p.user_confirmed = static_cast<int>(r.opt_int("user_confirmed").value_or(0));
    p.confidence = number_of(r["confidence"], 0);
    p.scope = r.opt_text("conversation_scope").value_or("");
    p.kind = r.opt_text("relationship_kind").value_or("unknown");
    p.evidence = list_or_empty(r.opt_text("evidence"));
    profiles[*person].push_back(std::move(p));
    // Collects each handle once, so two profiles sharing one do not pass it to the metrics twice.
    auto& hs = handles[*person];
    for (const auto& h : linked)
      if (std::find(hs.begin(), hs.end(), h) == hs.end()) hs.push_back(h);
  }

  const auto& labels = relationships::social::PURPOSE_CODES();
  for (auto person : order) {
    auto& list = profiles[person];
    // Confirmed profiles come first, then higher confidence, then lower id. A confirmed profile at
    // 0.4 thus goes ahead of an unstated one at 0.9, and the first known kind and the first worded
    // role are taken in this order.
    std::sort(list.begin(), list.end(), [](const Profile& a, const Profile& b) {
      if (a.user_confirmed != b.user_confirmed) return a.user_confirmed > b.user_confirmed;
      if (a.confidence != b.confidence) return a.confidence > b.confidence;
      return a.id < b.id;
    });
    bool group_evidence = false, rejected = false, spoke = false, confirmed = false;
    std::vector<std::string> evidence;
    std::vector<Role> roles;
    std::set<std::string> purposes;
    std::string kind = "unknown";
    for (const auto& p : list) {
      if (p.scope == "group" || p.scope == "mixed") group_evidence = true;
      if (p.user_confirmed < 0) rejected = true;
      if (p.user_confirmed == 1) confirmed = true;
      if (kind == "unknown" && !p.kind.empty() && p.kind != "unknown") kind = p.kind;
      evidence.push_back("relationship_profiles:" + std::to_string(p.id));
      for (const auto& e : p.evidence)
        if (e.is_string()) evidence.push_back(e.get<std::string>());
      if (!has_roles) continue;
      for (const auto& r : con.query(
               "SELECT role_code, direction, purposes, user_confirmed FROM relationship_roles "
               "WHERE profile_id = ? AND status = 'active' ORDER BY user_confirmed = 1 DESC, id",
               {p.id})) {
        const std::string code = r.opt_text("role_code").value_or("");
        const int uc = static_cast<int>(r.opt_int("user_confirmed").value_or(0));
        // A refused role still counts as the owner having spoken, but not as a confirmation.
        if (uc != 0) spoke = true;
        if (uc == 1) confirmed = true;
        Role role;
        // Codes without known words are folded into owner_defined, so two such roles that agree in
        // the other fields merge into one below.
        role.code = lib.role_words && lib.role_words(code) ? code : "owner_defined";
        role.direction = r.opt_text("direction").value_or("");
        // Keeps known purpose codes only, each once per role, in their stored order.
        for (const auto& pur : list_or_empty(r.opt_text("purposes")))
          if (pur.is_string() && std::find(labels.begin(), labels.end(), pur.get<std::string>()) != labels.end() &&
              std::find(role.purposes.begin(), role.purposes.end(), pur.get<std::string>()) == role.purposes.end())
            role.purposes.push_back(pur.get<std::string>());
        role.confirmed = uc == 1;
        purposes.insert(role.purposes.begin(), role.purposes.end());
        if (std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(std::move(role));
      }
    }
    if (rejected) continue;   // the owner's refusal leaves the edges as they are
    const bool vouched = confirmed || spoke;
    const bool known_kind = kind != "unknown";
    const auto metrics = lib.metrics ? lib.metrics(con, handles[person]) : std::nullopt;

    bool specific = false;
    for (const auto& t : SPECIFIC_RELATION_EDGE_TYPES()) {
      const auto a = graph::get_edge(con, owner_id, person, t), b = graph::get_edge(con, person, owner_id, t);
      if ((a && a->status == "active") || (b && b->status == "active")) specific = true;
    }
    // A measured tie needs at least one message from the owner: strength 0.25 against a minimum of
    // 0.2 still fails if the owner has not written.
    const bool measured_tie = metrics && metrics->tie_strength >= min_tie && metrics->msgs_from_owner >= 1;
    // The general edge goes when there is nothing to say about the person, when a specific edge
    // already says more, or when neither the owner nor the measured contact supports it.
    if ((roles.empty() && !group_evidence && !(vouched && known_kind)) || specific || (!vouched && !measured_tie)) {
      for (const auto& t : RELATION_EDGE_TYPES()) retire_relation(con, tally, owner_id, person, t);
      continue;
    }

    ordered_json props = ordered_json::object();
    ordered_json role_list = ordered_json::array();
    std::optional<std::string> relation;
    for (const auto& role : roles) {
      role_list.push_back(ordered_json{{"code", role.code},
                                       {"direction", role.direction},
                                       {"purposes", role.purposes},
                                       {"confirmed", role.confirmed}});
      // Takes the words of the first role that has a real code; owner_defined roles are listed but
      // do not name the relation.
      if (!relation && role.code != "owner_defined" && lib.role_words)
        if (auto words = lib.role_words(role.code)) relation = *words;
    }
    // Falls back to the profile kind with underscores turned to spaces, so "close_friend" reads
    // "close friend".
    if (!relation && known_kind) {
      std::string words = kind;
      std::replace(words.begin(), words.end(), '_', ' ');
      relation = words;
    }
    const std::vector<std::string> sorted(purposes.begin(), purposes.end());
    props["roles"] = role_list;
    props["purposes"] = sorted;
    props["use_value"] = sorted;
    if (known_kind) props["relationship"] = kind;
    if (relation) props["relation"] = *relation;
    if (group_evidence) props["needs_review"] = "group_evidence";
    if (metrics) {
      props["tie_strength"] = metrics->tie_strength;
      props["msg_count"] = metrics->msg_count;
      props["last_contact_at"] = metrics->last_contact_at ? ordered_json(*metrics->last_contact_at) : ordered_json();
      props["night_share"] = metrics->night_share ? ordered_json(*metrics->night_share) : ordered_json();
    }
    // By this point related_to is left for people known from group evidence alone, with no roles
    // and no known kind.
    const std::string type = !roles.empty() || known_kind ? "knows" : "related_to";
    double confidence = 0;
    for (const auto& p : list) confidence = std::max(confidence, p.confidence);
    // Without the owner's word the tie strength caps the confidence: 0.8 with a tie of 0.43219
    // gives 0.4322 after rounding to four decimals.
    if (!vouched && metrics) confidence = std::round(std::min(confidence, metrics->tie_strength) * 10000) / 10000;
    // Clears the other general type first, so a change from related_to to knows does not leave
    // both.
    for (const auto& t : RELATION_EDGE_TYPES())
      if (t != type) retire_relation(con, tally, owner_id, person, t);
    graph::Fields f;
    f.confidence = confidence;
    f.evidence = evidence;
    // An edge supported only by a refused role or by measured contact is written as unconfirmed.
    f.user_confirmed = confirmed ? 1 : 0;
    upsert_edge(con, clock, tally, owner_id, person, type, props, f);
  }
  con.commit();
}

}  // namespace kavio::commitments::projectors
