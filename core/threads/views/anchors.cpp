/*
 * Works out which graph node a case belongs to, and builds the view data that tells how that
 * thread began and what has happened in it since. Anchoring turns case fields, action results and
 * evidence references into a node id, trying the most direct link first. The view half walks
 * references from a source node back to messages, names the conversation, and words a beginning
 * and a time-ordered list of developments as JSON. Most helpers take an optional IndexReads, which
 * serves rows and memos shared across one index request; with a null pointer they query the
 * database directly. The watch line ties the two view parts together, since it takes its person
 * from the beginning.
 */
#include "threads/views/anchors.hpp"

#include "threads/read_statements.hpp"
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "graph/project.hpp"
#include "intake/sources.hpp"
#include "privacy/scrub.hpp"
#include "responsibility/local_message_context.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "threads/thread_inputs.hpp"
#include "threads/thread_rows.hpp"
#include "threads/threads.hpp"
#include "threads/views/wording.hpp"
#include "util/text.hpp"

namespace kavio::threads::anchors {

using nlohmann::ordered_json;
using store::Row;
using rows::int_of;
using rows::is_kind;
using rows::Pair;
using rows::text_of;
using rows::text_or;

namespace {

// Keeps the column's own type, so an integer stays a JSON number. A missing column, or a value
// that is neither string, integer nor double, becomes null, which lets callers test is_string()
// before they use a timestamp.
ordered_json value_json(const Row& r, std::string_view column) {
  const store::Value* v = r.find(column);
  if (!v) return nullptr;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* d = std::get_if<double>(v)) return *d;
  return nullptr;
}

using rows::NodeFacts;

bool superseded(const NodeFacts& n) { return n.status == "superseded"; }

std::string message_ref(std::int64_t id) { return "messages:" + std::to_string(id); }

// Linear search instead of a set, because callers rely on the first-seen order: the earliest
// reference in the list is the one a beginning tries first.
void add_once(std::vector<std::string>& out, const std::string& ref) {
  if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(ref);
}

// Unparsable or absent payload falls back to an empty object, so a later find() simply reports the
// key as missing.
ordered_json payload_of(const Row& r) { return parsed_or(text_of(r, "payload"), ordered_json::object()); }

std::optional<NodeFacts> obligation_node(store::Db& con, std::int64_t id, IndexReads* reads) {
  return rows::node_facts_by_key(con, "obligation", "obligation:" + std::to_string(id), reads);
}

// An event's node can sit under either of two keys. The key derived from the row's source,
// payload, id and ts is tried first, then the plain "event:<id>" form. The second lookup also runs
// when the events row itself can't be found.
std::optional<NodeFacts> event_node_facts(store::Db& con, std::int64_t event_id, IndexReads* reads) {
  if (auto ev = rows::row(con, "events", event_id, reads)) {
    const std::string key = graph::project::event_node_key_text(text_or(*ev, "source"), text_or(*ev, "payload"),
                                                                event_id, text_or(*ev, "ts"));
    if (auto n = rows::node_facts_by_key(con, "event", key, reads)) return n;
  }
  return rows::node_facts_by_key(con, "event", "event:" + std::to_string(event_id), reads);
}

// Follows an action to the node it produced by reading the reference in its result text. Only
// executed actions count, and only the calendar.create and memory.note types lead anywhere; other
// actions give nullopt and leave anchoring to the evidence.
std::optional<NodeFacts> action_matter_facts(store::Db& con, const Row& action, IndexReads* reads) {
  if (text_or(action, "status") != "executed") return std::nullopt;
  const std::string type = text_or(action, "action_type");
  const std::string result = text_or(action, "result");
  if (type == "calendar.create") {
    std::string id;
    // Strips the prefix to leave the bare record id: "caldav_event:abc" gives "abc". A result with
    // neither prefix leaves id empty and ends the search.
    for (const char* prefix : {"caldav_event:", "google_event:"})
      if (result.rfind(prefix, 0) == 0) id = result.substr(std::string_view(prefix).size());
    if (id.empty()) return std::nullopt;
    // Matches by prefix, so id "abc" finds a source_record_id of "abc" as well as one that
    // continues after it; comparing with substr keeps % and _ in an id literal, which LIKE would
    // not. The json_valid guard is needed because json_extract raises an error on malformed JSON.
    // With several matches the highest events id wins.
    auto ev = con.query_one(
        "SELECT id FROM events WHERE source = 'calendar' AND substr(json_extract(CASE WHEN json_valid(payload) "
        "THEN payload ELSE '{}' END, '$.source_record_id'), 1, length(?1)) = ?1 ORDER BY id DESC LIMIT 1",
        {id});
    if (!ev) return std::nullopt;
    return event_node_facts(con, ev->get_int("id"), reads);
  }
  if (type == "memory.note" && result.rfind("memory:", 0) == 0) {
    const std::string digits = result.substr(7);
    // The rest must be digits alone, since it becomes part of a node key: "memory:42" looks up
    // "claim:memory:42", while "memory:42 saved" or a bare "memory:" gives nothing.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return std::nullopt;
    return rows::node_facts_by_key(con, "claim", "claim:memory:" + digits, reads);
  }
  return std::nullopt;
}

// The typed pass: obligations by id, promises through the obligation whose
// evidence is exactly that one promise.
std::optional<std::int64_t> typed_pass(store::Db& con, const std::vector<Pair>& pairs, IndexReads* reads) {
  // Pairs are tried in evidence order and the first one with a live node wins. A superseded node
  // doesn't end the search, it only passes the turn to the next pair.
  for (const auto& p : pairs) {
    std::optional<NodeFacts> n;
    if (is_kind(p, "obligation", "obligations")) {
      n = obligation_node(con, p.id, reads);
    } else if (is_kind(p, "promise", "promises")) {
      // Promise 5 becomes the text ["promise:5"], which is compared with the whole evidence value.
      // An obligation citing that promise together with something else has different text and
      // isn't taken.
      const std::string text = "[\"promise:" + std::to_string(p.id) + "\"]";
      std::optional<std::int64_t> oid;
      if (reads) {
        if (const Row* ob = reads->peek_obligation_by_evidence(text)) oid = int_of(*ob, "id");
      } else if (auto ob = rows::obligation_by_evidence(con, text, nullptr)) {
        oid = int_of(*ob, "id");
      }
      if (oid) n = obligation_node(con, *oid, reads);
    }
    if (n && !superseded(*n)) return n->id;
  }
  return std::nullopt;
}

// Looks for the first live node of one wanted type. References to graph nodes are checked against
// that type, while references to events rows count only when the wanted type is "event".
std::optional<std::int64_t> graph_pass(store::Db& con, const std::vector<Pair>& pairs, const std::string& wanted,
                                       IndexReads* reads) {
  for (const auto& p : pairs) {
    std::optional<NodeFacts> n;
    if (p.kind == "graph_nodes") {
      n = rows::node_facts(con, p.id, reads);
      // A node of another type is dropped here, so that the check below moves on to the next pair
      // instead of returning it.
      if (n && n->type != wanted) n.reset();
    } else if (wanted == "event" && p.kind == "events") {
      n = event_node_facts(con, p.id, reads);
    }
    if (n && !superseded(*n)) return n->id;
  }
  return std::nullopt;
}

// The rules after the attached thread and the own source.
std::optional<std::int64_t> matter_of(store::Db& con, const std::vector<Pair>& pairs, std::optional<std::int64_t> action,
                                      IndexReads* reads) {
  // The action is asked first because its result names the very record it made, which is closer
  // than anything the evidence cites. When reads is given, the outbox row comes from peek and no
  // separate query is made here.
  if (action) {
    std::optional<NodeFacts> n;
    if (reads) {
      if (const Row* a = reads->peek("action_outbox", *action)) n = action_matter_facts(con, *a, reads);
    } else if (auto a = rows::row(con, "action_outbox", *action, nullptr)) {
      n = action_matter_facts(con, *a, nullptr);
    }
    if (n) return n->id;
  }
  // Each pass covers the whole evidence list before the next begins, so kind outranks position:
  // for evidence citing an event first and an obligation second, the obligation still becomes the
  // anchor.
  if (auto n = typed_pass(con, pairs, reads)) return n;
  if (auto n = graph_pass(con, pairs, "obligation", reads)) return n;
  return graph_pass(con, pairs, "event", reads);
}

// Only JSON integers are accepted. A missing key, null, a number in quotes or a fraction gives
// nullopt, so the caller treats the field as not set.
std::optional<std::int64_t> json_int(const ordered_json& c, const char* key) {
  auto it = c.find(key);
  if (it == c.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// Order of preference: the attached thread node if it still resolves, then the case's own source
// unless that is a container type, then whatever matter_of finds. The overload for a Row below
// applies the same order, so a change to one rule has to be made in both or the same case may
// anchor differently.
std::optional<std::int64_t> anchor_for_case(store::Db& con, const ordered_json& c, const NodeRecord* source,
                                            IndexReads* reads) {
  if (auto t = json_int(c, "thread_node_id"); t && rows::node_facts(con, *t, reads)) return t;
  // A source passed by the caller replaces the lookup of source_node_id altogether. If that record
  // is a container, the field isn't consulted either and the search goes on to the action and
  // evidence.
  if (source) {
    if (!is_container_type(rows::node_type(*source))) return rows::node_id(*source);
  } else if (auto s = json_int(c, "source_node_id")) {
    if (auto own = rows::node_facts(con, *s, reads); own && !is_container_type(own->type)) return s;
  }
  // The contains() test must come first: operator[] on a const JSON object requires the key to
  // exist.
  return matter_of(con, rows::pairs_of(c.contains("evidence") ? c["evidence"] : ordered_json()), json_int(c, "action_id"),
                   reads);
}

namespace {

// The positions of the columns anchoring reads, per statement's names: an
// index request anchors thousands of rows of one statement.
struct CaseColumns {
  const std::vector<std::string>* names = nullptr;
  // An empty position means the statement didn't select that column, which int_at then reads as no
  // value.
  std::optional<std::size_t> thread, source, action, evidence;
};

// Caches the column positions of the last statement seen on this thread, so names are compared
// once per statement and not once per row. The returned reference points at that cache and changes
// when a row of a different statement is passed on the same thread.
const CaseColumns& case_columns(const Row& c) {
  thread_local CaseColumns cols;
  thread_local std::shared_ptr<const std::vector<std::string>> held;
  // Identity of the shared name list decides whether the cache fits. Holding the shared_ptr keeps
  // the old list alive, so a new list can't appear at the same address and be mistaken for it.
  if (held != c.shared_names()) {
    held = c.shared_names();
    cols = CaseColumns{};
    const auto& names = c.names();
    cols.names = &names;
    // If a statement yields the same name twice, the later column wins, because each match
    // overwrites the position.
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "thread_node_id") cols.thread = i;
      else if (names[i] == "source_node_id") cols.source = i;
      else if (names[i] == "action_id") cols.action = i;
      else if (names[i] == "evidence") cols.evidence = i;
    }
  }
  return cols;
}

// SQL NULL and non-integer values give nullopt, just as a column that wasn't selected does.
std::optional<std::int64_t> int_at(const Row& c, std::optional<std::size_t> at) {
  if (!at) return std::nullopt;
  const auto* i = std::get_if<std::int64_t>(&c[*at]);
  return i ? std::optional<std::int64_t>(*i) : std::nullopt;
}

}  // namespace

std::optional<std::int64_t> anchor_for_case(store::Db& con, const Row& c, const NodeRecord* source, IndexReads* reads) {
  const auto& cols = case_columns(c);
  if (auto t = int_at(c, cols.thread); t && rows::node_facts(con, *t, reads)) return t;
  if (source) {
    if (!is_container_type(rows::node_type(*source))) return rows::node_id(*source);
  } else if (auto s = int_at(c, cols.source)) {
    if (auto own = rows::node_facts(con, *s, reads); own && !is_container_type(own->type)) return s;
  }
  // Evidence that is absent or not text counts as an empty list; the action can still supply an
  // anchor.
  const auto* text = cols.evidence ? std::get_if<std::string>(&c[*cols.evidence]) : nullptr;
  return matter_of(con, text ? rows::pairs_of_text(*text) : std::vector<Pair>{}, int_at(c, cols.action), reads);
}

std::optional<NodeRecord> _event_node(store::Db& con, std::int64_t event_id, IndexReads* reads) {
  auto n = event_node_facts(con, event_id, reads);
  if (!n) return std::nullopt;
  return rows::node(con, n->id, reads);
}

std::optional<NodeRecord> _action_matter(store::Db& con, const Row& action, IndexReads* reads) {
  auto n = action_matter_facts(con, action, reads);
  if (!n) return std::nullopt;
  return rows::node(con, n->id, reads);
}

// Maps an event back to the message it was made from. The event's source must be "message" and its
// payload's source_record_id must parse as a messages reference, so "messages:12" gives 12 and a
// reference of another kind gives nullopt.
std::optional<std::int64_t> _message_event_id(store::Db& con, std::int64_t event_id, IndexReads* reads) {
  auto ev = rows::row(con, "events", event_id, reads);
  if (!ev || text_or(*ev, "source") != "message") return std::nullopt;
  const auto payload = payload_of(*ev);
  auto it = payload.find("source_record_id");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  auto p = rows::pair_of(it->get<std::string>());
  if (!p || p->kind != "messages") return std::nullopt;
  return p->id;
}

// Breadth-first walk from a node's evidence and source_ref to messages. Messages and events end a
// branch; graph nodes, obligations and promises are opened and their own references queued.
// Because the queue is first in, first out, messages close to the source come before distant ones,
// and that order decides which message is shown as the beginning.
std::vector<std::string> _direct_message_refs(store::Db& con, const NodeRecord& source, IndexReads* reads) {
  std::deque<std::string> queue;
  auto queue_list = [&queue](const ordered_json& list) {
    for (const auto& t : rows::text_list(list)) queue.push_back(t);
  };
  queue_list(source.evidence);
  if (auto s = source.props.find("source_ref"); s != source.props.end() && s->is_string())
    queue.push_back(s->get<std::string>());
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The bound counts distinct references taken from the queue, including those that don't parse or
  // have no row. Once it is reached the walk stops with what it has found so far.
  while (!queue.empty() && seen.size() < MAX_CHAIN_REFS) {
    const std::string ref = queue.front();
    queue.pop_front();
    // Records may cite each other in a circle; skipping references already seen stops the walk
    // from going round.
    if (!seen.insert(ref).second) continue;
    auto p = rows::pair_of(ref);
    if (!p) continue;
    if (p->kind == "messages") {
      add_once(out, message_ref(p->id));
      continue;
    }
    if (p->kind == "events") {
      if (auto m = _message_event_id(con, p->id, reads)) add_once(out, message_ref(*m));
      continue;
    }
    std::optional<Row> r;
    if (p->kind == "graph_nodes") r = rows::row(con, "graph_nodes", p->id, reads);
    else if (is_kind(*p, "obligation", "obligations")) r = rows::row(con, "obligations", p->id, reads);
    else if (is_kind(*p, "promise", "promises")) r = rows::row(con, "promises", p->id, reads);
    if (!r) continue;
    if (auto s = text_of(*r, "source_ref")) queue.push_back(*s);
    // opened_by holds a bare message id, so it needs the table prefix before it can join the
    // queue: "41" becomes "messages:41".
    if (is_kind(*p, "obligation", "obligations"))
      if (auto opened = text_of(*r, "opened_by"); opened && !opened->empty()) queue.push_back("messages:" + *opened);
    for (const char* column : {"evidence", "provenance"})
      if (auto raw = text_of(*r, column)) queue_list(ordered_json(*raw));
  }
  return out;
}

// Fallback for sources that lead to no message themselves: collects messages through the cases
// attached to the source. Findings are sorted into three levels of closeness, and only the first
// non-empty level is returned, so weaker evidence is never mixed with stronger.
std::vector<std::string> _case_observations(store::Db& con, const NodeRecord& source, const std::vector<Row>& cases,
                                            IndexReads* reads) {
  std::vector<const Row*> ordered;
  for (const auto& c : cases) ordered.push_back(&c);
  // Oldest case first, with the id breaking ties between equal created_at texts, so the result
  // doesn't depend on the order in which the caller loaded the cases.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Row* a, const Row* b) {
    const auto ka = std::make_pair(text_or(*a, "created_at"), int_of(*a, "id").value_or(0));
    const auto kb = std::make_pair(text_or(*b, "created_at"), int_of(*b, "id").value_or(0));
    return ka < kb;
  });
  const std::int64_t matter = rows::node_id(source);
  std::vector<std::string> levels[3];
  for (const Row* c : ordered) {
    const auto own = int_of(*c, "source_node_id");
    // A case counts as rehomed when its source is not this node. That includes a case with no
    // source at all, because an empty optional differs from any id; such a case skips level 0 but
    // may still contribute events to level 2.
    const bool rehomed = own != matter;
    if (rehomed && own) {
      auto n = rows::node(con, *own, reads);
      if (n && !is_container_type(rows::node_type(*n)))
        for (const auto& r : _direct_message_refs(con, *n, reads)) add_once(levels[0], r);
    }
    for (const auto& p : rows::pairs_of(ordered_json(text_or(*c, "evidence", "[]")))) {
      // Messages cited directly go to level 1 for any case. Events are followed to their message
      // only for rehomed cases and rank last.
      if (p.kind == "messages") add_once(levels[1], message_ref(p.id));
      else if (rehomed && p.kind == "events")
        if (auto m = _message_event_id(con, p.id, reads)) add_once(levels[2], message_ref(*m));
    }
  }
  for (auto& level : levels)
    if (!level.empty()) return level;
  return {};
}

// Describes the message that set the thread off, or, when none can be shown, the source record
// itself. Both forms carry the same message keys, null in the second, and trigger tells them
// apart. A null source gives JSON null.
ordered_json _thread_origin(store::Db& con, const NodeRecord* source, const std::vector<Row>& cases,
                           const util::Clock& clock, const std::string& zone) {
  (void)cases;
  if (!source) return nullptr;
  const auto refs = _direct_message_refs(con, *source, nullptr);
  local_message_context::Options opt;
  opt.limit = 8;
  opt.clock = &clock;
  opt.time_zone = zone;
  const auto items = refs.empty() ? std::vector<ordered_json>{} : local_message_context::for_message_refs(con, refs, opt);
  const std::string type = rows::node_type(*source);
  // The outer loop runs over refs, so the walk's order picks the message and not the order in
  // which the items came back. A ref without an item is passed over.
  for (const auto& ref : refs)
    for (const auto& it : items) {
      if (!it.is_object() || it.value("ref", "") != ref) continue;
      const bool own = it.value("is_from_me", false);
      std::string body = privacy::strip(privacy::rehydrate(con, it.value("body", "")));
      // Length is measured after rehydrate and strip, so the limit applies to the text as shown.
      // The ellipsis comes on top of EXCERPT_CHARS here, unlike in situation_text.
      if (privacy::char_count(body) > EXCERPT_CHARS) body = privacy::cut_chars(body, EXCERPT_CHARS) + "…";
      return {{"kind", "message"},
              {"source_kind", type},
              {"ref", ref},
              {"sender", own ? std::string("owner") : privacy::rehydrate(con, it.value("speaker", ""))},
              {"sent_at", it.value("sent_at", ordered_json())},
              {"excerpt", body},
              {"trigger", true}};
    }
  return {{"kind", type == "person" ? "person_reference" : "source_reference"},
          {"source_kind", type},
          {"ref", source_ref(rows::node_id(*source))},
          {"label", wording::_source_title(con, source, zone)},
          {"sender", nullptr},
          {"sent_at", nullptr},
          {"excerpt", nullptr},
          {"trigger", false}};
}

// Gives a channel name that fits into sentences such as "Anna wrote on ...". A source without a
// label falls back to "a message", so the result is not empty.
std::string channel_of(const Row& message) {
  const std::string source = text_or(message, "source");
  if (source == "mail") return "mail";
  const std::string label = intake::sources::label(source);
  return label.empty() ? "a message" : label;
}

// The alias is preferred to the name the message arrived with. An empty result means unknown
// sender, and callers choose their own substitute.
std::string _message_name(store::Db& con, const Row& message) {
  for (const char* column : {"sender_alias", "sender_name"}) {
    const std::string name = display_text(con, ordered_json(text_or(message, column)), 60);
    if (!name.empty()) return name;
  }
  return "";
}

namespace {

// Deduplicates by displayed name, so rows that display the same count as one person. The size of
// this list later helps decide between direct and group.
std::vector<std::string> chat_others(store::Db& con, const std::string& source, const std::string& chat) {
  std::vector<std::string> names;
  for (const auto& r : con.query(read_statements::CHAT_OTHERS, {source, chat})) {
    const std::string name = _message_name(con, r);
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// Names at most three people and needs at least one; _conversation returns before this call when
// the list is empty. Any further people are counted by the caller.
std::string joined_names(const std::vector<std::string>& names) {
  const std::size_t n = std::min<std::size_t>(names.size(), 3);
  if (n == 1) return names[0];
  if (n == 2) return names[0] + " and " + names[1];
  return names[0] + ", " + names[1] + " and " + names[2];
}

}  // namespace

// Decides what to call a conversation, its kind, and who is in it besides the owner. The kind
// steers the wording in _observed_beginning, and the name is later read back by
// _conversation_person.
Conversation _conversation(store::Db& con, const Row& message, IndexReads* reads) {
  const std::string channel = channel_of(message);
  const std::string source = text_or(message, "source");
  const auto chat = text_of(message, "chat_id");
  // Mail, and messages without a chat id, have no chat to look up, so the sender alone stands for
  // the conversation, or the channel if the sender is unknown.
  if (source == "mail" || !chat || chat->empty()) {
    const std::string name = _message_name(con, message);
    return {name.empty() ? channel : name, source == "mail" ? "mail" : "chat",
            name.empty() ? std::vector<std::string>{} : std::vector<std::string>{name}};
  }
  std::vector<std::string> others;
  if (reads) {
    auto& memo = reads->view_memo.conversation;
    // The separator keeps pairs apart that would otherwise run together, such as "a" with "bc" and
    // "ab" with "c". Only the list of people is memoized, since the conversation kind is read from
    // each message.
    const std::string key = source + "\x1f" + *chat;
    if (auto it = memo.find(key); it != memo.end()) {
      others = it->second;
    } else {
      others = chat_others(con, source, *chat);
      memo[key] = others;
    }
  } else {
    others = chat_others(con, source, *chat);
  }
  // Two or more other people make a group even if the message isn't marked as one. With five
  // others the name reads "the group with A, B and C and 2 more".
  if (text_or(message, "conversation_kind") == "group" || others.size() > 1) {
    if (others.empty()) return {"a group on " + channel, "group", others};
    std::string name = "the group with " + joined_names(others);
    if (others.size() > 3) name += " and " + std::to_string(others.size() - 3) + " more";
    return {name, "group", others};
  }
  if (others.size() == 1) return {others[0], "direct", others};
  return {channel, "chat", {}};
}

namespace {

// Cuts to one character below the limit so that the ellipsis fits inside SITUATION_TEXT.
// Whitespace is collapsed first and so doesn't use up the allowance.
std::string situation_text(store::Db& con, const Row& m) {
  std::string t = privacy::collapse_ws(privacy::rehydrate(con, text_or(m, "body")));
  if (privacy::char_count(t) > SITUATION_TEXT) t = privacy::cut_chars(t, SITUATION_TEXT - 1) + "…";
  return t;
}

}  // namespace

// Shows a message among its neighbours in the chat. Mail and messages without a chat id stand
// alone. The caller may pass a conversation it has already worked out, which saves naming it a
// second time.
ordered_json _situation(store::Db& con, const Row& message, const std::string& zone, std::optional<std::int64_t> cited,
                        const Conversation* known) {
  (void)zone;
  const auto conv = known ? *known : _conversation(con, message, nullptr);
  const std::string source = text_or(message, "source");
  const auto chat = text_of(message, "chat_id");
  const std::int64_t id = int_of(message, "id").value_or(0);
  const std::string ts = text_or(message, "ts");
  std::vector<Row> around;
  if (source != "mail" && chat && !chat->empty()) {
    // The earlier rows are reversed before the message and the later rows are appended, so that
    // the list reads through in one direction.
    auto before = con.query(read_statements::MESSAGES_BEFORE, {source, *chat, ts, id});
    std::reverse(before.begin(), before.end());
    around = std::move(before);
    around.push_back(message);
    for (auto& r : con.query(read_statements::MESSAGES_AFTER, {source, *chat, ts, id}))
      around.push_back(std::move(r));
  } else {
    around.push_back(message);
  }
  ordered_json messages = ordered_json::array();
  for (const auto& m : around) {
    // The cap cuts from the end of the list, so later messages are the first to be left out.
    if (messages.size() >= MAX_SITUATION_MESSAGES) break;
    const bool own = int_of(m, "is_from_me").value_or(0) != 0;
    std::string sender = own ? "You" : _message_name(con, m);
    if (sender.empty()) sender = "Someone";
    const std::int64_t mid = int_of(m, "id").value_or(0);
    // The highlighted message is the one cited, or the message itself when no citation is given.
    messages.push_back({{"id", mid}, {"at", text_or(m, "ts")}, {"own", own}, {"sender", sender},
                        {"text", situation_text(con, m)}, {"cited", mid == cited.value_or(id)}});
  }
  ordered_json participants = ordered_json::array({"You"});
  for (const auto& p : conv.participants) participants.push_back(p);
  return {{"kind", source == "mail" ? "mail" : "chat"},
          {"conversation", conv.name},
          {"conversation_kind", conv.kind},
          {"subject", display_text(con, ordered_json(text_or(message, "subject")), 160)},
          {"date", ts},
          {"participants", participants},
          {"messages", messages}};
}

// Gives an event the same shape as a chat situation, with an empty message list and the linked
// people as participants.
ordered_json _event_situation(store::Db& con, const NodeRecord& node) {
  const std::int64_t id = rows::node_id(node);
  ordered_json people = ordered_json::array();
  // An edge may point either way, so the CASE picks whichever end isn't this event. COALESCE
  // matters because a NULL node_key compared with 'owner' yields NULL, and the person would be
  // filtered out. The limit applies before empty and repeated names are dropped, so fewer than six
  // people may remain.
  for (const auto& r : con.query(
           "SELECT n.label FROM graph_edges e JOIN graph_nodes n ON n.id = CASE WHEN e.src_id = ?1 THEN e.dst_id "
           "ELSE e.src_id END WHERE (e.src_id = ?1 OR e.dst_id = ?1) AND e.status = 'active' AND n.status = 'active' "
           "AND n.type IN ('person', 'contact') AND COALESCE(n.node_key, '') <> 'owner' ORDER BY e.id LIMIT 6",
           {id})) {
    const std::string name = display_text(con, ordered_json(text_or(r, "label")), 60);
    if (!name.empty() && std::find(people.begin(), people.end(), ordered_json(name)) == people.end())
      people.push_back(name);
  }
  return {{"kind", "calendar"},
          {"conversation", display_text(con, ordered_json(text_or(node.row, "label")), 160)},
          {"date", value_json(node.row, "valid_from")},
          {"until", value_json(node.row, "valid_until")},
          {"participants", people},
          {"subject", ""},
          {"messages", ordered_json::array()}};
}

// Memoizes the plain form of the beginning within one index request. Calls with an excerpt,
// without a source or without reads go straight through.
ordered_json _beginning(store::Db& con, const NodeRecord* source, const std::vector<Row>& cases,
                        const util::Clock* clock, const std::string& zone, bool excerpt, IndexReads* reads) {
  if (!reads || !source || excerpt) return _observed_beginning(con, source, cases, clock, zone, excerpt, reads);
  // The key joins source, zone and case ids in the given order, for example
  // "7|Europe/Berlin|3,5,". The clock can be left out because it is used only when an excerpt is
  // wanted, and the memo holds only beginnings without one.
  std::string key = std::to_string(rows::node_id(*source)) + "|" + zone + "|";
  for (const auto& c : cases) key += std::to_string(int_of(c, "id").value_or(0)) + ",";
  auto& memo = reads->view_memo.beginning;
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  auto b = _observed_beginning(con, source, cases, clock, zone, false, reads);
  memo[key] = b;
  return b;
}

// Tells how the matter began: from the first candidate message that still has a row, otherwise
// from the source record. Messages reached from the source itself are preferred; those found
// through cases are consulted only when the source yields no references.
ordered_json _observed_beginning(store::Db& con, const NodeRecord* source, const std::vector<Row>& cases,
                                 const util::Clock* clock, const std::string& zone, bool excerpt, IndexReads* reads) {
  if (!source) return nullptr;
  auto candidates = _direct_message_refs(con, *source, reads);
  if (candidates.empty()) candidates = _case_observations(con, *source, cases, reads);
  for (const auto& ref : candidates) {
    auto p = rows::pair_of(ref);
    if (!p) continue;
    auto m = rows::row(con, "messages", p->id, reads);
    if (!m) continue;
    const bool own = int_of(*m, "is_from_me").value_or(0) != 0;
    const std::string sender = own ? "You" : _message_name(con, *m);
    const std::string channel = channel_of(*m);
    const auto conv = _conversation(con, *m, reads);
    const std::string subject = display_text(con, ordered_json(text_or(*m, "subject")), 120);
    const bool mail = text_or(*m, "source") == "mail";
    std::string text;
    // The branches run from most to least specific. A group message names the group, an own
    // message in a direct chat names the recipient, and mail with a subject quotes it. Mail
    // without a subject falls through to "Anna wrote on mail", and an unknown sender ends at "A
    // message on ...".
    if (conv.kind == "group") text = (sender.empty() ? std::string("Someone") : sender) + " wrote in " + conv.name;
    else if (conv.kind == "direct" && own) text = "You wrote to " + conv.name + " on " + channel;
    else if (mail && !subject.empty())
      text = sender.empty() ? "A mail: " + subject : sender + " wrote on mail: " + subject;
    else if (!sender.empty()) text = sender + " wrote on " + channel;
    else text = "A message on " + channel;
    ordered_json b = {{"id", "beginning"}, {"kind", "message"}, {"at", value_json(*m, "ts")}, {"text", text},
                      {"sender", sender},  {"ref", message_ref(p->id)}, {"excerpt", nullptr},
                      {"conversation", conv.name}};
    // The costly parts, body, surrounding messages and reading, are added only on request. The
    // conversation found above is passed on so that the chat isn't looked up again.
    if (excerpt && clock) {
      std::string body = privacy::strip(privacy::rehydrate(con, text_or(*m, "body")));
      if (privacy::char_count(body) > EXCERPT_CHARS) body = privacy::cut_chars(body, EXCERPT_CHARS) + "…";
      b["excerpt"] = body;
      b["situation"] = _situation(con, *m, zone, p->id, &conv);
      auto readings = wording::_reading_rows(con, p->id, reads);
      if (!readings.empty()) b["reading"] = wording::_reading_view(con, readings.front());
    }
    return b;
  }
  const std::string type = rows::node_type(*source);
  // An absent or empty valid_from falls back to created_at. The same rule is used for claims in
  // _developments, which keeps the two dates in step.
  ordered_json at = value_json(source->row, "valid_from");
  if (!at.is_string() || at.get<std::string>().empty()) at = value_json(source->row, "created_at");
  const std::string ref = source_ref(rows::node_id(*source));
  ordered_json b = {{"id", "beginning"}, {"kind", "record"}, {"at", at}, {"text", ""},
                    {"sender", nullptr}, {"ref", ref},       {"excerpt", nullptr}};
  if (type == "event") {
    b["kind"] = "event";
    b["text"] = wording::_named_label(con, *source);
    if (excerpt) b["situation"] = _event_situation(con, *source);
  } else if (type == "task" && source->props.contains("owner_instruction")) {
    b["kind"] = "instruction";
    b["text"] = "You asked for this";
    b["sender"] = "You";
  } else if (type == "claim") {
    // The text stays empty on purpose of the data flow: _developments carries the claim's content
    // as its "Remembered: ..." entry.
    b["kind"] = "memory";
  } else {
    b["text"] = wording::_named_label(con, *source);
  }
  return b;
}

namespace {

ordered_json item(const std::string& id, const ordered_json& at, const std::string& kind, const std::string& text) {
  return {{"id", id}, {"at", at}, {"kind", kind}, {"text", text}};
}

// Counts characters, not bytes, and keeps the result within the limit: at 140, longer text is cut
// to 139 and loses trailing blanks before the ellipsis is added.
std::string cut_plain(const std::string& text, std::size_t limit) {
  if (privacy::char_count(text) <= limit) return text;
  std::string t = privacy::cut_chars(text, limit - 1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return t + "…";
}

}  // namespace

// Gathers entries from each kind of record, drops those without text, and sorts the rest by time.
// An empty text is therefore the way a section marks an entry as not worth showing. The source and
// the optional lists in the inputs may be null, which skips their sections.
ordered_json _developments(store::Db& con, const util::Clock& clock, std::int64_t node, const NodeRecord* source,
                           const std::vector<Row>& cases, const DevelopmentInputs& in, IndexReads* reads) {
  std::vector<ordered_json> items;
  if (source && rows::node_type(*source) == "claim") {
    const std::string fact = wording::_claim_fact(con, *source);
    ordered_json at = value_json(source->row, "valid_from");
    if (!at.is_string() || at.get<std::string>().empty()) at = value_json(source->row, "created_at");
    auto d = item("memory", at, "memory", fact.empty() ? "" : "Remembered: " + fact);
    d["ref"] = source_ref(node);
    items.push_back(std::move(d));
  }
  std::set<std::int64_t> actions;
  for (const auto& c : cases) {
    auto aid = int_of(c, "action_id");
    // Several cases can share one action; the set lets it appear once, at the first case that
    // names it.
    if (!aid || !actions.insert(*aid).second) continue;
    auto a = rows::row(con, "action_outbox", *aid, reads);
    if (!a) continue;
    const std::string type = text_or(*a, "action_type");
    const std::string status = text_or(*a, "status");
    const auto params = parsed_or(text_of(*a, "params"), ordered_json::object());
    std::string text = display_text(con, ordered_json(wording::_action_presentation(
                                        con, type, params, status, wording::_proposal_title(con, type, params))),
                              140);
    // Without this fallback an action that has no wording would be removed by the empty-text
    // filter below.
    if (text.empty()) text = "Took an action";
    ordered_json at = value_json(*a, "executed_at");
    if (!at.is_string() || at.get<std::string>().empty()) at = value_json(*a, "created_at");
    auto d = item("action:" + std::to_string(*aid), at, "action", text);
    d["state"] = status;
    d["action_id"] = *aid;
    d["action_type"] = type;
    d["ref"] = "action_outbox:" + std::to_string(*aid);
    items.push_back(std::move(d));
  }
  for (const auto& c : cases) {
    const auto cid = int_of(c, "id").value_or(0);
    if (auto observed = text_of(c, "observed_at"); observed && !observed->empty()) {
      // Unlike actions, an outcome without words gets no substitute and is left out.
      const std::string words = display_text(con, ordered_json(wording::_outcome_words(con, c)), 140);
      if (!words.empty()) {
        auto d = item("outcome:" + std::to_string(cid), *observed, "outcome", words);
        d["ref"] = "responsibility:" + std::to_string(cid);
        items.push_back(std::move(d));
      }
    }
  }
  for (const auto& c : cases) {
    const auto cid = int_of(c, "id").value_or(0);
    // Both branches fetch the questions gated on this case; the first goes through the request's
    // shared reads instead of a query per case.
    const auto questions = reads ? reads->responsibility_questions(cid)
                                 : con.query("SELECT * FROM inbox_questions WHERE gate_kind = 'responsibility' "
                                             "AND gate_id = ? ORDER BY id",
                                             {cid});
    for (const auto& q : questions) {
      const std::string asked = display_text(con, ordered_json(text_or(q, "question")), 140);
      const auto qid = int_of(q, "id").value_or(0);
      auto d = item("question:" + std::to_string(qid), value_json(q, "created_at"), "question",
                    asked.empty() ? "Asked you a question" : "Asked: " + asked);
      d["state"] = text_or(q, "stage");
      d["question_id"] = qid;
      d["ref"] = "responsibility:" + std::to_string(cid);
      items.push_back(std::move(d));
    }
  }
  if (in.instructions)
    for (const auto& r : *in.instructions) {
      const std::string body =
          cut_plain(privacy::collapse_ws(privacy::rehydrate(con, text_or(r, "body"))), 140);
      auto d = item("instruction:" + text_or(r, "id"), value_json(r, "created_at"), "instruction",
                    body.empty() ? "" : "You asked: " + body);
      // Any consumed_at value, whatever its content, marks the instruction as considered; NULL
      // means it is still queued.
      d["state"] = text_of(r, "consumed_at") ? "considered" : "queued";
      items.push_back(std::move(d));
    }
  if (in.inputs)
    for (const auto& r : *in.inputs) items.push_back(inputs::development(con, r, clock, in.zone));
  if (in.drafts)
    for (const auto& r : *in.drafts) {
      const std::string title = display_text(con, ordered_json(text_or(r, "title")), 120);
      auto d = item("draft:" + text_or(r, "id"), value_json(r, "created_at"), "draft",
                    title.empty() ? "Prepared a draft" : "Prepared a draft: " + title);
      d["draft_id"] = int_of(r, "id").value_or(0);
      d["state"] = text_or(r, "disposition");
      items.push_back(std::move(d));
    }
  // Only a current engagement with a usable time adds an entry. A watch disposition takes
  // precedence over background mode, so at most one of the two appears.
  if (in.engagement && in.engagement->is_object() && in.engagement->value("current", false) == true) {
    const auto& e = *in.engagement;
    const ordered_json at = e.contains("at") ? e["at"] : ordered_json();
    if (at.is_string() && !at.get<std::string>().empty()) {
      if (e.value("disposition", "") == "watch") {
        std::optional<std::string> who;
        if (source) {
          // Asks for no excerpt, which allows the memoized beginning to be used; only its kind and
          // conversation name are needed here.
          auto b = _beginning(con, source, cases, nullptr, in.zone, false, reads);
          who = _conversation_person(b);
        }
        items.push_back(item("watch", at, "watch", _watch_text(e, &con, who)));
      } else if (e.value("mode", "") == "background") {
        items.push_back(item("quiet", at, "quiet", display_text(con, e.contains("status") ? e["status"] : ordered_json(), 140)));
      }
    }
  }
  if (in.links) {
    int n = 0;
    for (const auto& r : con.query(read_statements::NODE_LINKS, {node})) {
      // The counter advances before the filter, so the id reflects the row's place in the query:
      // if row 0 is skipped, the first link shown is "link:1".
      const int place = n++;
      const std::string type = text_or(r, "type");
      if (type == "thread" || type == "participant" || text_or(r, "node_key") == "owner") continue;
      const std::string label = display_text(con, ordered_json(text_or(r, "label")), 80);
      auto d = item("link:" + std::to_string(place), value_json(r, "created_at"), "link",
                    label.empty() ? "" : "Linked to " + label);
      d["ref"] = source_ref(int_of(r, "id").value_or(0));
      items.push_back(std::move(d));
    }
  }
  std::vector<ordered_json> kept;
  for (auto& d : items)
    if (d["text"].is_string() && !d["text"].get<std::string>().empty()) kept.push_back(std::move(d));
  std::stable_sort(kept.begin(), kept.end(), [](const ordered_json& a, const ordered_json& b) {
    const bool ha = a["at"].is_string(), hb = b["at"].is_string();
    // Entries without a time come first, and two of them count as equal, which keeps the ordering
    // consistent as std::stable_sort requires. Equal times keep the order in which the sections
    // above added them. Times are compared as text.
    if (!ha || !hb) return !ha && hb;
    return a["at"].get<std::string>() < b["at"].get<std::string>();
  });
  ordered_json out = ordered_json::array();
  for (auto& d : kept) out.push_back(std::move(d));
  return out;
}

// Takes the latest time among the beginning and the developments, comparing the texts directly.
// Only if none has a time does it use the earliest created_at of the cases, and with no cases
// dated either the result is null.
ordered_json _last_development_at(const ordered_json& beginning, const ordered_json& developments,
                                  const std::vector<Row>& cases) {
  std::optional<std::string> latest;
  auto consider = [&latest](const ordered_json& v) {
    if (v.is_string() && !v.get<std::string>().empty() && (!latest || v.get<std::string>() > *latest))
      latest = v.get<std::string>();
  };
  if (beginning.is_object() && beginning.contains("at")) consider(beginning["at"]);
  if (developments.is_array())
    for (const auto& d : developments)
      if (d.contains("at")) consider(d["at"]);
  if (latest) return *latest;
  std::optional<std::string> earliest;
  for (const auto& c : cases)
    if (auto t = text_of(c, "created_at"); t && !t->empty() && (!earliest || *t < *earliest)) earliest = *t;
  if (earliest) return *earliest;
  return nullptr;
}

// Words what is being waited for. A phrase that opens like a noun phrase can follow "Watching
// for"; any other is dropped in favour of the person, or of a general line if there is none. So
// "news from the bank." becomes "Watching for news from the bank", while "Anna replies" with
// person Anna becomes "Waiting to hear from Anna".
std::string _watch_text(const ordered_json& engagement, store::Db* con, const std::optional<std::string>& person) {
  static const std::set<std::string> NOUN_STARTS{"a",       "an",           "the",     "any",     "some",
                                                 "his",     "her",          "their",   "your",    "news",
                                                 "word",    "confirmation", "replies", "answers", "change",
                                                 "changes", "update",       "updates"};
  std::string phrase;
  if (engagement.is_object() && engagement.contains("watch_for") && engagement["watch_for"].is_string()) {
    // The database handle is needed only for display_text; without it the phrase is merely
    // stripped and isn't shortened to 120.
    phrase = con ? display_text(*con, engagement["watch_for"], 120) : privacy::strip(engagement["watch_for"].get<std::string>());
    while (!phrase.empty() && phrase.back() == '.') phrase.pop_back();
  }
  std::string first;
  for (char ch : phrase) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) break;
    first += ch;
  }
  const std::size_t after = first.size();
  // The leading letters must form a whole word. In "update2" they give "update", but the digit
  // that follows rules the match out. The size test comes first so that phrase[after] isn't read
  // past the last character.
  const bool whole = after == phrase.size() ||
                     !((phrase[after] >= 'a' && phrase[after] <= 'z') || (phrase[after] >= 'A' && phrase[after] <= 'Z') ||
                       (phrase[after] >= '0' && phrase[after] <= '9') || phrase[after] == '_');
  if (!first.empty() && whole && NOUN_STARTS.count(util::ascii_lower(first))) return "Watching for " + phrase;
  if (person && !person->empty()) return "Waiting to hear from " + *person;
  return "Waiting to hear back";
}

// Reads the person back out of a beginning. Only beginnings of kind "message" are considered, as
// those made from a record have no conversation.
std::optional<std::string> _conversation_person(const ordered_json& beginning) {
  if (!beginning.is_object() || beginning.value("kind", "") != "message") return std::nullopt;
  auto it = beginning.find("conversation");
  if (it == beginning.end() || !it->is_string()) return std::nullopt;
  const std::string name = it->get<std::string>();
  // Depends on the wording in _conversation: "the group with A and B" is not a person, so the
  // watch line falls back to "Waiting to hear back". Changing that prefix there means changing it
  // here too.
  if (name.rfind("the group", 0) == 0) return std::nullopt;
  return name;
}

}  // namespace kavio::threads::anchors
