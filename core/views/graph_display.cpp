/*
 * Turns stored graph nodes into the JSON the owner's page shows. A title is chosen from a node's
 * properties and label while still in alias space, then turned into real names; contacts,
 * participants and threads first try the names found in message rows. The short form and the full
 * view of a node both put that label beside a fixed set of fields. The grouped page, the search
 * and the single-node read pick their nodes in their own ways and hand them to one of these two
 * forms.
 */
#include "views/graph_display.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "graph/nodes.hpp"
#include "graph/structure.hpp"
#include "graph/identity.hpp"
#include "intake/sources.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::views {

using nlohmann::ordered_json;
using store::Db;
using store::Row;
using store::Value;

namespace {

// Null and other kinds of cell give an empty text. An integer 1 gives "1", which is what
// _graph_node_view compares user_confirmed with.
std::string cell_text(const Value& v) {
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
  if (std::holds_alternative<double>(v)) return util::float_repr(std::get<double>(v));
  return "";
}

// Keeps a number a number in the reply, where cell_text would quote it; an unlisted kind becomes
// JSON null.
ordered_json cell_json(const Value& v) {
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::get<std::int64_t>(v);
  if (std::holds_alternative<double>(v)) return std::get<double>(v);
  return nullptr;
}

// Both branches are spelled as ordered_json to give the conditional one type; the
// default-constructed one is null, so the key stays in the reply.
ordered_json opt_cell(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); }

// Types without a word of their own are made readable from their name: "saved_item" becomes "Saved
// item".
std::string node_kind_word(const std::string& type) {
  if (type == "obligation") return "Commitment";
  if (type == "person") return "Person";
  if (type == "contact") return "Contact";
  if (type == "participant") return "Participant";
  std::string out = privacy::to_lower(type);
  std::replace(out.begin(), out.end(), '_', ' ');
  return privacy::upper_first(out);
}

// Words separated by single blanks; none when the text holds any other run.
std::optional<std::vector<std::string>> blank_separated_words(const std::string& text) {
  // An empty word marks a leading, trailing or doubled blank, so "a  person" and an empty text
  // both give none.
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ') {
      if (cur.empty()) return std::nullopt;
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (cur.empty()) return std::nullopt;
  out.push_back(cur);
  return out;
}

// Tells placeholder titles, which name nobody and nothing, from real ones; _graph_display_text
// replaces them with the node's kind. "Something promised by Ana" is generic, "something nice" is
// not.
bool is_generic_title(const std::string& title) {
  // Every generic title begins with an s, a or u: the rest are told at once
  // (a first letter beyond ASCII takes the whole check).
  if (!title.empty() && static_cast<unsigned char>(title[0]) < 0x80) {
    // A new placeholder with another first letter must be added to this test too, or the
    // comparisons below will not be reached for it.
    const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(title[0])));
    if (first != 's' && first != 'a' && first != 'u') return false;
  }
  const std::string t = privacy::to_lower(title);
  if (t == "someone" || t == "somebody" || t == "a group participant" || t == "unknown") return true;
  // Nine is the length of "something". The remainder must be empty or begin with a blank, so
  // "somethings" is refused.
  if (t.rfind("something", 0) == 0) {
    // "something" [promised|requested] [(by|to) <anything>]
    std::string rest = t.substr(9);
    if (rest.empty()) return true;
    if (rest[0] != ' ') return false;
    rest = rest.substr(1);
    // At most one verb is taken off: "something promised to Ana" leaves "to Ana" for the next
    // loop, while "something promised requested" leaves "requested" and fails there.
    for (const char* verb : {"promised", "requested"}) {
      const std::string v = verb;
      if (rest == v) return true;
      if (rest.rfind(v + " ", 0) == 0) {
        rest = rest.substr(v.size() + 1);
        break;
      }
    }
    for (const char* prep : {"by", "to"}) {
      const std::string p = prep;
      if (rest == p || rest.rfind(p + " ", 0) == 0) return true;
    }
    return false;
  }
  const auto w = blank_separated_words(t);
  if (!w || w->empty()) return false;
  const auto& v = *w;
  if (v[0] != "a" && v[0] != "an") return false;
  std::size_t i = 1;
  // With three words the middle one must be "unknown" or "unnamed" and the noun moves to index 2,
  // as in "an unknown person"; with two it stays at index 1, as in "a contact".
  if (v.size() == 3) {
    if (v[1] != "unknown" && v[1] != "unnamed") return false;
    i = 2;
  } else if (v.size() != 2) {
    return false;
  }
  return v[i] == "person" || v[i] == "contact";
}

// A value of another kind shows as its readable JSON text.
std::string prop_text(const ordered_json& obj, const char* key) {
  return util::text_or_json(obj, key, util::JsonForm::Readable);
}

// Gives an empty object for a missing key or a value of another kind, so calls can be chained
// without checks. The key is tested before the read because operator[] on a const object requires
// it to exist.
ordered_json prop_object(const ordered_json& props, const char* key) {
  if (props.is_object() && props.contains(key) && props[key].is_object()) return props[key];
  return ordered_json::object();
}

// Only a blank starts a new word: "my source" becomes "My Source", but "my_source" becomes
// "My_source". The cast to unsigned char matters, as toupper and tolower are undefined for
// negative values.
std::string source_title_case(const std::string& text) {
  std::string out;
  bool start = true;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += start ? static_cast<char>(std::toupper(u)) : static_cast<char>(std::tolower(u));
    start = c == ' ';
  }
  return out;
}

// The names of a conversation: up to three distinct ones not written by the
// owner, in the database's natural order.
std::vector<std::string> conversation_names(Db& con, const std::string& source, const std::string& chat_key) {
  std::vector<std::string> names;
  // A message without a chat_id is matched by its sender_raw, so the key of such a conversation is
  // the sender's handle.
  auto st = con.prepare(
      "SELECT sender_name, sender_alias FROM messages WHERE source = ?1 AND COALESCE(chat_id, sender_raw) = ?2 "
      "AND is_from_me = 0");
  st.bind_all({source, chat_key});
  while (names.size() < 3 && st.step()) {
    std::string name = st.is_null(0) ? "" : st.get_text(0);
    // The alias stands in for an empty name; a row with neither is passed over and takes none of
    // the three places.
    if (name.empty()) name = st.is_null(1) ? "" : st.get_text(1);
    if (name.empty()) continue;
    // Names are compared after rehydration, so two stored forms that show as the same name count
    // once.
    name = privacy::rehydrate(con, name);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Tries the name kept in the node, then the newest name in the messages, then the identity lookup.
// An empty result tells _graph_local_label to fall back to the node's title.
std::string contact_name_label(Db& con, const graph::Node& node) {
  const ordered_json props = node.props();
  const ordered_json raw = prop_object(props, "tier0");
  const std::string name = privacy::strip(prop_text(raw, "sender_name"));
  if (!name.empty()) return name;
  const std::string handle = prop_text(raw, "sender_raw");
  const std::string source = prop_text(props, "source");
  if (handle.empty() || source.empty()) return "";
  // Blank names are filtered out in the query, so a later message without a name does not hide an
  // earlier one that has it. The highest id counts as the newest.
  auto newest = con.scalar_text(
      "SELECT sender_name FROM messages WHERE source = ? AND sender_raw = ? AND trim(COALESCE(sender_name, '')) != '' "
      "ORDER BY id DESC LIMIT 1",
      {source, handle});
  if (newest) return privacy::rehydrate(con, privacy::strip(*newest));
  // A captured name, or one reached over an owner-confirmed identity link.
  return graph::identity::display_name(con, handle, source).value_or("");
}

// The state of the record behind a node when it is no longer current, as the
// command line names it ("superseded", "kept", "broke", ...); empty while the
// record is current or there is none. The graph learns of such changes later,
// so the page asks the record itself.
std::string node_record_state(Db& con, const graph::Node& node) {
  const std::string memory = "claim:memory:";
  // The rest of the key is the record's id: "claim:memory:42" looks up "42". Ids are compared as
  // text, so a rest that is no number finds no row instead of failing to parse.
  if (node.node_key.rfind(memory, 0) == 0) {
    const auto status = con.scalar_text("SELECT status FROM memory_items WHERE CAST(id AS TEXT) = ?",
                                        {node.node_key.substr(memory.size())});
    return status && *status != "active" ? *status : "";
  }
  const std::string obligation = "obligation:";
  if (node.type == "obligation" && node.node_key.rfind(obligation, 0) == 0) {
    const auto evidence = con.scalar_text("SELECT evidence FROM obligations WHERE CAST(id AS TEXT) = ?",
                                          {node.node_key.substr(obligation.size())});
    if (!evidence) return "";
    // Parsing with exceptions off turns malformed text into a discarded value, which the array
    // test then refuses.
    const ordered_json refs = ordered_json::parse(*evidence, nullptr, false);
    if (!refs.is_array()) return "";
    for (const auto& r : refs) {
      // Eight is the length of "promise:", so "promise:17" looks up "17". References of other
      // kinds are skipped, and the first promise found that is not open decides the state.
      if (!r.is_string() || r.get<std::string>().rfind("promise:", 0) != 0) continue;
      const auto status = con.scalar_text("SELECT status FROM promises WHERE CAST(id AS TEXT) = ?",
                                          {r.get<std::string>().substr(8)});
      if (status && *status != "open") return *status;
    }
  }
  return "";
}

// Refuses signs, blanks and an empty text, so std::stoll in graph_node gets nothing it cannot
// read; the length is bounded there.
bool is_all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Built on the first call and shared afterwards. The order here becomes the key order of the
// _graph_groups reply, and a cap covers the whole group: persons and contacts share the 40 of
// "people".
const std::vector<GraphGroup>& GRAPH_GROUP_TYPES() {
  static const std::vector<GraphGroup> groups = {
      {"people", {"person", "contact"}, 40}, {"places", {"place"}, 20},     {"threads", {"thread"}, 15},
      {"events", {"event"}, 25},             {"promises", {"promise"}, 25}, {"obligations", {"obligation"}, 25},
      {"claims", {"claim"}, 15},
  };
  return groups;
}

// Works without a database connection, so the result may still hold aliases and the caller has to
// rehydrate it. The map's overview relies on this to collect many titles and restore them
// together.
std::string _graph_display_text(const graph::Node& node) {
  // Read in place: a map overview asks this of every node, and most carry
  // no properties at all.
  static const ordered_json no_object = ordered_json::object();
  const bool bare = node.props_text.empty() || node.props_text == "{}";
  if (bare) {
    // No property can name it: the label is the title.
    if (const std::string trimmed = privacy::strip(node.label); trimmed.empty() || is_generic_title(trimmed))
      return node_kind_word(node.type) + ", details unknown";
    // The trimmed copy serves the test alone; the label goes out as stored.
    return node.label;
  }
  // Must stay alive to the end of the function: object_at returns references into it, or to the
  // static empty object, instead of copies.
  const ordered_json props = node.props();
  const auto object_at = [&](const char* key) -> const ordered_json& {
    if (auto it = props.find(key); it != props.end() && it->is_object()) return *it;
    return no_object;
  };
  const ordered_json& model = object_at("_model");
  std::string title;
  // Takes the first candidate that is not blank. If all are blank the title stays empty and the
  // label is used below.
  const auto first_of = [&title](std::initializer_list<std::pair<const ordered_json*, const char*>> candidates) {
    for (const auto& [obj, key] : candidates) {
      std::string c = privacy::strip(prop_text(*obj, key));
      if (!c.empty()) {
        title = std::move(c);
        return;
      }
    }
  };
  // For an obligation the _model wording wins over the tier0 one; the editable value in graph_node
  // prefers them the other way round.
  if (node.type == "obligation") first_of({{&model, "what"}, {&object_at("tier0"), "what"}});
  else if (node.type == "claim") first_of({{&model, "value"}, {&props, "value"}});
  else if (node.type == "goal") first_of({{&model, "title"}});
  else if (node.type == "intention") first_of({{&model, "desired_behavior"}});
  if (title.empty()) title = node.label;
  // Replaces whatever was chosen above, whatever the node's type: label "Birthday" with value "3
  // May" becomes "Birthday: 3 May". The _model key stands in for an empty label.
  if (prop_text(model, "collection") == "person_profile" && model.contains("value")) {
    const std::string head = node.label.empty() ? prop_text(model, "key") : node.label;
    title = head + ": " + prop_text(model, "value");
  }
  const std::string trimmed = privacy::strip(title);
  // An obligation titled "Something requested" comes out as "Commitment, details unknown".
  if (trimmed.empty() || is_generic_title(trimmed)) return node_kind_word(node.type) + ", details unknown";
  return title;
}

// A contact or participant without a found name, and a thread that lacks its source or chat_key,
// fall through to the rehydrated title at the end.
std::string _graph_local_label(Db& con, const graph::Node* node) {
  if (!node) return "unknown";
  if (node->type == "contact" || node->type == "participant") {
    std::string label = contact_name_label(con, *node);
    if (!label.empty()) return label;
  } else if (node->type == "thread") {
    const ordered_json props = node->props();
    const std::string source = prop_text(props, "source");
    const std::string chat_key = prop_text(props, "chat_key");
    if (!source.empty() && !chat_key.empty()) {
      const std::string source_label = intake::sources::label(source);
      const auto names = conversation_names(con, source, chat_key);
      if (names.empty()) return source_label + " conversation, names unknown";
      // The two escaped bytes are the UTF-8 middle dot between source and names. The names were
      // already rehydrated by conversation_names, so this text is returned without another pass.
      std::string out = source_label + " \xc2\xb7 ";
      for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
      return out;
    }
  }
  return privacy::rehydrate(con, _graph_display_text(*node));
}

ordered_json _graph_node_brief(Db& con, const graph::Node& node, std::optional<double> salience,
                               std::optional<std::int64_t> degree) {
  ordered_json b = ordered_json::object();
  b["id"] = node.id;
  b["type"] = node.type;
  // The cut comes after rehydration; cutting first could split an alias, which then would no
  // longer be recognised.
  b["label"] = privacy::cut_chars(_graph_local_label(con, &node), GRAPH_LABEL_MAX);
  b["confirmed"] = node.user_confirmed == 1;
  b["confidence"] = node.confidence;
  b["valid_from"] = opt_cell(node.valid_from);
  b["valid_until"] = opt_cell(node.valid_until);
  if (salience) b["salience"] = *salience;
  // Salience, degree and first_seen are left out rather than sent as null when the caller gives no
  // value.
  if (degree) {
    b["degree"] = *degree;
    b["first_seen"] = node.created_at;
  }
  return b;
}

ordered_json _graph_node_view(Db& con, const graph::Node& node, std::size_t edge_cap) {
  // Active edges whose other end is active; the owner's node can hold many,
  // so only the count and the first few are read.
  const std::string live =
      " FROM graph_edges e JOIN graph_nodes o ON o.id = CASE WHEN e.src_id = ?1 THEN e.dst_id ELSE e.src_id END "
      "WHERE (e.src_id = ?1 OR e.dst_id = ?1) AND e.status = 'active' AND o.status = 'active'";
  // Counts all live edges while the list below stops at edge_cap, so the two can differ. An edge
  // from the node to itself joins once and counts once.
  const std::int64_t edge_total = con.scalar_int("SELECT COUNT(*)" + live, {node.id}).value_or(0);
  const auto rows = con.query(
      "SELECT e.id, e.type, CASE WHEN e.src_id = ?1 THEN 'out' ELSE 'in' END AS direction, e.confidence, "
      "e.user_confirmed, e.props, o.id AS other_id" + live + " ORDER BY e.id LIMIT ?2",
      {node.id, static_cast<std::int64_t>(edge_cap)});
  ordered_json edges = ordered_json::array();
  for (const auto& r : rows) {
    const auto other = graph::get_node(con, r.get_int("other_id"));
    // An edge whose other node cannot be read is dropped, so the list may be shorter than the cap.
    if (!other) continue;
    // Null or malformed props parse to a discarded value, and the relationship is then sent as an
    // empty text.
    const ordered_json props = ordered_json::parse(cell_text(r["props"]), nullptr, false);
    edges.push_back({{"id", r.get_int("id")},
                     {"type", cell_text(r["type"])},
                     {"direction", cell_text(r["direction"])},
                     {"confidence", cell_json(r["confidence"])},
                     {"user_confirmed", cell_text(r["user_confirmed"]) == "1"},
                     {"other_id", other->id},
                     {"other_type", other->type},
                     {"other_label", _graph_local_label(con, &*other)},
                     {"relationship", props.is_object() ? prop_text(props, "relationship") : std::string()},
                     {"correctable", true}});
  }
  // Members come from live member_of edges pointing at the thread, in edge order and without the
  // edge cap. Members that share a label appear once.
  std::vector<std::string> members;
  if (node.type == "thread") {
    for (const auto& r : con.query("SELECT o.id" + live + " AND e.type = 'member_of' AND e.dst_id = ?1 ORDER BY e.id",
                                   {node.id})) {
      const auto member = graph::get_node(con, r.get_int("id"));
      if (!member) continue;
      const std::string member_label = _graph_local_label(con, &*member);
      if (std::find(members.begin(), members.end(), member_label) == members.end()) members.push_back(member_label);
    }
  }
  std::string label;
  // Source "chat" with members Ana and Ben gives "Chat with Ana, Ben"; without a source it is
  // "Message with Ana, Ben". With no members the label comes from the stored messages instead.
  if (!members.empty()) {
    std::string source = prop_text(node.props(), "source");
    if (source.empty()) source = "message";
    label = source_title_case(source) + " with ";
    for (std::size_t i = 0; i < members.size(); ++i) label += (i ? ", " : "") + members[i];
  } else {
    label = _graph_local_label(con, &node);
  }
  // A contact's undecided same-person proposals, for the owner's verdict.
  ordered_json suggestions = ordered_json::array();
  // The lookup needs both handle and source; if either is empty the list stays empty.
  if (node.type == "contact") {
    const ordered_json props = node.props();
    const std::string handle = prop_text(prop_object(props, "tier0"), "sender_raw");
    const std::string source = prop_text(props, "source");
    if (!handle.empty() && !source.empty()) suggestions = graph::identity::pending_links_for(con, source, handle);
  }
  return {{"id", node.id},
          {"type", node.type},
          {"label", label},
          {"confidence", node.confidence},
          {"user_confirmed", node.user_confirmed == 1},
          {"valid_from", opt_cell(node.valid_from)},
          {"valid_until", opt_cell(node.valid_until)},
          {"status", node.status},
          {"correctable", true},
          {"identity_suggestions", suggestions},
          {"edge_total", edge_total},
          {"edges", edges}};
}

ordered_json _graph_groups(Db& con) {
  const ordered_json stats = graph::stats(con);
  ordered_json groups = ordered_json::object();
  for (const auto& g : GRAPH_GROUP_TYPES()) {
    // Summed from the graph's statistics, not from the nodes read below, so it may exceed the
    // number shown. A type missing there adds nothing.
    std::int64_t total = 0;
    std::vector<graph::Node> pooled;
    for (const char* type : g.types) {
      if (stats.contains("nodes") && stats["nodes"].contains(type)) total += stats["nodes"][type].get<std::int64_t>();
      // Reads up to the group's full cap for each type, since one type may have to fill the group
      // alone. For "people" up to 80 nodes are pooled and then cut to 40.
      auto some = graph::recent_nodes(con, type, std::string("active"), static_cast<int>(g.cap));
      pooled.insert(pooled.end(), some.begin(), some.end());
    }
    // Latest update first, with the higher id breaking ties: std::sort keeps no order among
    // equals, so without the id the cut could vary.
    std::sort(pooled.begin(), pooled.end(), [](const graph::Node& a, const graph::Node& b) {
      return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.id > b.id;
    });
    if (pooled.size() > g.cap) pooled.resize(g.cap);
    ordered_json views = ordered_json::array();
    for (const auto& n : pooled) {
      ordered_json view = _graph_node_view(con, n, GRAPH_EDGE_CAP);
      // Added here and not in _graph_node_view, so the reply of graph_node does not carry it.
      view["record_state"] = node_record_state(con, n);
      views.push_back(std::move(view));
    }
    groups[g.name] = {{"total", total}, {"nodes", views}};
  }
  return {{"groups", groups}};
}

// Blanks are trimmed before the cut, so leading ones do not use up the allowed characters.
std::string graph_search_term(std::string_view q) {
  return privacy::cut_chars(privacy::strip(privacy::valid_utf8(q)), GRAPH_LABEL_MAX);
}

// The typed term and the aliases found are matched against label, what, value and title; the
// sender name is matched against the typed term alone. Props that are not valid JSON are read as
// an empty object so they cannot fail the query. Confirmed nodes come first, then persons,
// contacts, goals and the rest, higher ids first.
ordered_json graph_search(Db& con, const std::string& term) {
  // An empty term would be found inside every vault value and so match far too much.
  if (term.empty()) return {{"nodes", ordered_json::array()}};
  // The graph stores aliases: a real name the owner types reaches the
  // nodes through the aliases of the vault entities that hold it.
  std::vector<std::string> terms = {term};
  const std::string folded = privacy::casefold(term);
  for (const auto& e : privacy::list_entities(con)) {
    // The typed term counts toward the limit, so at most 39 aliases join it; entities after that
    // are not looked at.
    if (terms.size() >= GRAPH_SEARCH_TERMS_MAX) break;
    bool hit = privacy::casefold(e.real_value).find(folded) != std::string::npos;
    for (const auto& v : e.variants) hit = hit || privacy::casefold(v).find(folded) != std::string::npos;
    if (hit && std::find(terms.begin(), terms.end(), e.alias) == terms.end()) terms.push_back(e.alias);
  }
  const ordered_json term_list(terms);
  // instr() matches literally, so % _ and quotes in a term are plain text.
  const auto rows = con.query(
      "SELECT id FROM (SELECT id, type, user_confirmed, "
      "lower(COALESCE(label, '') || ' ' || COALESCE(json_extract(pj, '$._model.what'), '') || ' ' || "
      "COALESCE(json_extract(pj, '$.tier0.what'), '') || ' ' || COALESCE(json_extract(pj, '$._model.value'), '') || "
      "' ' || COALESCE(json_extract(pj, '$._model.title'), '')) AS st, "
      "lower(COALESCE(json_extract(pj, '$.tier0.sender_name'), '')) AS sn "
      "FROM (SELECT id, type, user_confirmed, label, CASE WHEN json_valid(props) THEN props ELSE '{}' END AS pj "
      "FROM graph_nodes WHERE status = 'active')) "
      "WHERE EXISTS (SELECT 1 FROM json_each(?1) t WHERE instr(st, lower(t.value)) > 0) OR instr(sn, lower(?2)) > 0 "
      "ORDER BY CASE WHEN user_confirmed = 1 THEN 0 ELSE 1 END, "
      "CASE type WHEN 'person' THEN 0 WHEN 'contact' THEN 1 WHEN 'goal' THEN 2 ELSE 3 END, id DESC LIMIT ?3",
      {util::compact_json(ordered_json(terms)), term, static_cast<std::int64_t>(GRAPH_SEARCH_RESULTS)});
  privacy::DisplayBatch display;
  ordered_json nodes = ordered_json::array();
  for (const auto& r : rows) {
    if (auto n = graph::get_node(con, r.get_int("id"))) nodes.push_back(_graph_node_brief(con, *n));
  }
  return {{"nodes", nodes}};
}

GraphReply graph_node(Db& con, std::string_view id_text) {
  // Eighteen digits fit in a signed 64-bit integer, whose largest value has nineteen, so the
  // conversion below cannot overflow.
  if (!is_all_digits(id_text) || id_text.size() > 18) return {400, {{"error", "id required"}}};
  const auto node = graph::get_node(con, std::stoll(std::string(id_text)));
  // Status is not tested here, unlike in graph_map: an inactive node that is found is shown, with
  // its status in the view.
  if (!node) return {404, {{"error", "unknown node"}}};
  privacy::DisplayBatch display;
  ordered_json view = _graph_node_view(con, *node, GRAPH_NODE_EDGE_CAP);
  const ordered_json props = node->props();
  const ordered_json model = prop_object(props, "_model");
  const ordered_json raw = prop_object(props, "tier0");
  std::optional<std::string> editable;
  if (node->type == "obligation" && raw.contains("what")) editable = prop_text(raw, "what");
  if (!editable) {
    // Presence decides, not content: the first of these keys that exists is taken even when its
    // text is empty. The label is used when none exists.
    for (const char* key : {"what", "title", "desired_behavior", "value", "statement"}) {
      if (model.contains(key)) {
        editable = prop_text(model, key);
        break;
      }
    }
  }
  view["editable_value"] = privacy::rehydrate(con, editable ? *editable : node->label);
  ordered_json evidence = ordered_json::array();
  for (const auto& e : node->evidence()) {
    if (evidence.size() >= GRAPH_NODE_EVIDENCE) break;
    evidence.push_back(e);
  }
  view["evidence"] = evidence;
  view["can_reject"] = node->node_key != "owner";
  return {200, view};
}

}  // namespace kavio::views
