#include "graph/links.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "graph/feed.hpp"
#include "graph/nodes.hpp"
#include "graph/structure.hpp"
#include "intake/admission.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/iso_time.hpp"
#include "util/json_values.hpp"

namespace kavio::graph::links {

using nlohmann::ordered_json;
using store::Db;

namespace {

bool trimmed_cp(char32_t cp) {
  switch (cp) {
    case U' ': case U'\t': case U'\n': case U'.': case U',': case U';': case U':': case U'!': case U'?':
    case U'"': case U'\'': case U'(': case U')': case U'[': case U']': case U'{': case U'}': case U'<':
    case U'>': case U'-': case U'\u2013': case U'\u2014': case U'/': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

// The code point that ends right before byte offset `at` (0 when none).
char32_t cp_before(std::string_view text, std::size_t at) {
  if (at == 0) return 0;
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t i = start;
  return privacy::next_cp(text, i);
}

char32_t cp_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  return privacy::next_cp(text, at);
}

// The word runs (letters, digits, underscore) of a normalised text, as byte spans.
std::vector<std::pair<std::size_t, std::size_t>> word_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t cp = privacy::next_cp(text, i);
    if (privacy::is_word_char(cp)) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      out.emplace_back(start, at);
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.emplace_back(start, text.size());
  return out;
}

std::vector<std::int64_t> message_ids_of(const ordered_json& payload) {
  std::vector<std::int64_t> out;
  auto take = [&](const ordered_json& v) {
    if (out.size() >= MESSAGE_REFS_MAX || !v.is_string()) return;
    if (auto id = intake::admission::message_id(v.get<std::string>()))
      if (std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  };
  if (!payload.is_object()) return out;
  if (payload.contains("source_record_id")) take(payload["source_record_id"]);
  if (payload.contains("provenance")) {
    ordered_json p = payload["provenance"];
    if (p.is_string()) {
      auto parsed = ordered_json::parse(p.get<std::string>(), nullptr, false);
      if (parsed.is_array()) p = parsed;
    }
    if (p.is_array())
      for (const auto& v : p) take(v);
    else take(p);
  }
  return out;
}

ordered_json parse_object(const std::optional<std::string>& text) {
  if (!text) return ordered_json::object();
  auto v = ordered_json::parse(*text, nullptr, false);
  return v.is_object() ? v : ordered_json::object();
}

std::vector<std::string> text_refs(const std::optional<std::string>& text) {
  if (!text) return {};
  auto v = ordered_json::parse(*text, nullptr, false);
  return v.is_array() ? util::text_list(v) : std::vector<std::string>{};
}

struct Message {
  std::string source, chat_id, sender_raw, sender_alias;
  bool from_me = false;
};

struct ThreadRefs {
  std::int64_t thread = 0;
  std::vector<std::string> refs;
};

void add_thread_ref(std::vector<ThreadRefs>& threads, std::int64_t thread, const std::vector<std::string>& refs) {
  auto it = std::find_if(threads.begin(), threads.end(), [&](const ThreadRefs& t) { return t.thread == thread; });
  if (it == threads.end()) it = threads.insert(threads.end(), ThreadRefs{thread, {}});
  it->refs.insert(it->refs.end(), refs.begin(), refs.end());
}

// The edge types the pass writes, as small codes.
int type_code(std::string_view type) {
  static const std::string_view types[] = {"about", "mentioned_in", "located_at", "topic_of", "interested_in"};
  for (int i = 0; i < static_cast<int>(std::size(types)); ++i)
    if (types[i] == type) return i;
  return -1;
}

constexpr int TOPIC_OF = 3, INTERESTED_IN = 4;

struct EdgeKey {
  std::int64_t src = 0, dst = 0;
  int type = 0;
  bool operator==(const EdgeKey&) const = default;
};
struct EdgeKeyHash {
  std::size_t operator()(const EdgeKey& k) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(k.src) * 0x9e3779b97f4a7c15ULL;
    h ^= static_cast<std::uint64_t>(k.dst) + 0x7f4a7c159e3779b9ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h ^ static_cast<std::uint64_t>(k.type + 1) * 0xbf58476d1ce4e5b9ULL);
  }
};

// Edge keys in one open-addressed table: a pass holds tens of thousands and
// looks a pair up for every offer, so no node per key.
class EdgeSet {
 public:
  // True when the key was not held yet.
  bool insert(const EdgeKey& k) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t i = probe(k);
    if (slots_[i].type != EMPTY) return false;
    slots_[i] = k;
    ++size_;
    return true;
  }
  bool contains(const EdgeKey& k) const { return !slots_.empty() && slots_[probe(k)].type != EMPTY; }

 private:
  static constexpr int EMPTY = -1000;   // no type code
  // Where the key is, else the free slot it would take.
  std::size_t probe(const EdgeKey& k) const {
    std::uint64_t h = EdgeKeyHash{}(k);
    h = (h ^ (h >> 31)) * 0x94d049bb133111ebULL;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(h ^ (h >> 29)) & mask;; i = (i + 1) & mask)
      if (slots_[i].type == EMPTY || slots_[i] == k) return i;
  }
  void grow() {
    std::vector<EdgeKey> old(std::max<std::size_t>(64, slots_.size() * 2), EdgeKey{0, 0, EMPTY});
    old.swap(slots_);
    for (const auto& k : old)
      if (k.type != EMPTY) slots_[probe(k)] = k;
  }
  std::vector<EdgeKey> slots_;   // a power of two long, at most half full
  std::size_t size_ = 0;
};

// Values by text key in one open-addressed table, for lookups made once per
// word or message. Keys are views: their text outlives the table.
template <class V>
class TextTable {
 public:
  explicit TextTable(std::size_t expected) {
    std::size_t n = 64;
    while (n < expected * 2) n *= 2;
    slots_.resize(n);
  }
  // The key's value, made when absent.
  V& at(std::string_view key) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t h = std::hash<std::string_view>{}(key);
    Slot& s = slots_[probe(key, h)];
    if (!s.used) {
      s = {h, key, V{}, true};
      ++size_;
    }
    return s.value;
  }
  const V* find(std::string_view key) const {
    const Slot& s = slots_[probe(key, std::hash<std::string_view>{}(key))];
    return s.used ? &s.value : nullptr;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::string_view key;
    V value{};
    bool used = false;
  };
  std::size_t probe(std::string_view key, std::size_t h) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.used || (s.hash == h && s.key == key)) return i;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (auto& s : old)
      if (s.used) slots_[probe(s.key, s.hash)] = std::move(s);
  }
  std::vector<Slot> slots_;   // a power of two long, at most half full
  std::size_t size_ = 0;
};

struct PlaceEntry {
  std::int64_t id = 0;
  std::string norm;
};

// The topic rule's material: the active topics, the newest messages of each
// active thread, and the index of the keys the topics look up.
struct Topic {
  std::int64_t id;
  std::string norm;
};
struct TopicBody {
  std::int64_t id;
  std::string norm;
  Message message;   // what its author is found from
  // The author's node, looked up once for every topic that hits this body.
  std::optional<std::int64_t> author;
  bool author_known = false;
  std::string ref;   // its evidence text, made at its first hit for every topic that hits it
};
struct TopicBucket {
  std::int64_t thread;
  std::vector<TopicBody> messages;
};
struct TopicLookup {
  std::vector<std::uint32_t> keys;
  bool single = false;
};
using TopicPos = std::pair<std::uint32_t, std::uint32_t>;   // (bucket, message)
struct TopicIndex {
  std::vector<TopicLookup> lookups;   // per topic
  // The messages of each wanted key as positions, in bucket order.
  std::vector<std::vector<TopicPos>> postings;
};
TopicIndex index_topics(const std::vector<Topic>& topics, const std::vector<TopicBucket>& buckets);

// What one pass reads once and the pair writer.
class Pass {
 public:
  Pass(Db& con, const util::Clock& clock, project::Tally& tally, std::int64_t owner_id)
      : con_(con), clock_(clock), tally_(tally), owner_(owner_id) {
    // Every edge of the types the pass writes, any status, read once.
    auto st = con_.prepare("SELECT src_id, dst_id, type FROM graph_edges WHERE type IN "
                           "('about', 'mentioned_in', 'located_at', 'topic_of', 'interested_in')");
    while (st.step()) {
      const EdgeKey key{st.get_int(0), st.get_int(1), type_code(st.text_view(2))};
      if (known_.insert(key) && (key.type == TOPIC_OF || key.type == INTERESTED_IN)) ++fanout_[bounded(key)];
    }
  }

  // Linking one pair: insert only, never to the owner, never queued.
  bool link(std::int64_t src, std::int64_t dst, std::string_view type, double confidence,
            std::vector<std::string> evidence) {
    if (src == dst || src == owner_ || dst == owner_ || evidence.empty()) return false;
    if (!known_.insert(EdgeKey{src, dst, type_code(type)})) return false;   // any status: left alone
    std::sort(evidence.begin(), evidence.end());
    evidence.erase(std::unique(evidence.begin(), evidence.end()), evidence.end());
    Fields f;
    f.confidence = std::min(confidence, CONFIDENCE_CAP);
    f.evidence = std::move(evidence);
    f.queue = false;
    f.commit = false;   // the pass commits in bounded batches, not once per edge
    project::upsert_edge(con_, clock_, tally_, std::nullopt, src, dst, type, ordered_json::object(), f);
    if (++unsaved_ >= LINK_BATCH) {
      con_.commit();
      unsaved_ = 0;
    }
    return true;
  }

  const std::optional<Message>& message(std::int64_t id) {
    auto it = messages_.find(id);
    if (it != messages_.end()) return it->second;
    std::optional<Message> m;
    if (auto r = con_.query_one(
            "SELECT source, chat_id, sender_raw, sender_alias, is_from_me FROM messages WHERE id = ?", {id})) {
      m = Message{r->opt_text("source").value_or(""), r->opt_text("chat_id").value_or(""),
                  r->opt_text("sender_raw").value_or(""), r->opt_text("sender_alias").value_or(""),
                  r->opt_int("is_from_me").value_or(0) != 0};
    }
    return messages_.emplace(id, std::move(m)).first->second;
  }

  // Every thread node, read once: the active ones by key, with their conversation kinds.
  const std::unordered_map<std::string, std::int64_t>& thread_nodes() {
    if (!threads_) {
      threads_.emplace();
      auto st = con_.prepare(
          "SELECT id, node_key, json_extract(props, '$.conversation_kind') FROM graph_nodes "
          "WHERE type = 'thread' AND status = 'active' ORDER BY id");
      while (st.step()) {
        const std::int64_t id = st.get_int(0);
        if (threads_->emplace(st.get_text(1), id).second)
          kinds_.emplace(id, st.is_null(2) ? std::string("unknown") : st.get_text(2));
      }
    }
    return *threads_;
  }

  std::optional<std::int64_t> thread_key_node(const std::string& key) {
    thread_nodes();
    auto it = threads_->find(key);
    if (it == threads_->end()) return std::nullopt;
    return it->second;
  }

  const std::string& kind_of(std::int64_t thread) {
    static const std::string unknown = "unknown";
    auto it = kinds_.find(thread);
    return it == kinds_.end() ? unknown : it->second;
  }

  static std::string thread_key(const Message& m) {
    return "thread:" + m.source + ":" + (m.chat_id.empty() ? m.sender_raw : m.chat_id);
  }

  // The active thread node of a message; none for a missing or manual one.
  std::optional<std::int64_t> thread_of(std::int64_t message_id) {
    const auto& m = message(message_id);
    if (!m || m->source == "manual") return std::nullopt;
    return thread_key_node(thread_key(*m));
  }

  void claim_rule();
  void event_rule();
  void topic_rule();

 private:
  class TopicOffers;
  std::vector<Topic> active_topics();
  std::vector<TopicBucket> topic_buckets();
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> members_open_to_interest();
  void match_topics(const std::vector<Topic>& topics, const TopicIndex& index, std::vector<TopicBucket>& buckets,
                    const std::unordered_map<std::int64_t, std::vector<std::int64_t>>& members, TopicOffers& offers);
  std::optional<std::int64_t> resolve_place(const std::string& text, std::int64_t row_id);
  std::optional<std::int64_t> author_of(const Message& m);

  Db& con_;
  const util::Clock& clock_;
  project::Tally& tally_;
  std::int64_t owner_;
  EdgeSet known_;
  // The node a topic link is bounded at: the thread of a `topic_of` (its
  // topics), the person of an `interested_in` (their interests).
  static EdgeKey bounded(const EdgeKey& k) { return {k.type == TOPIC_OF ? k.dst : k.src, 0, k.type}; }
  // Topic links per bounded node and type (any status), for the fan-out bound.
  struct FanoutHash {
    std::size_t operator()(const EdgeKey& k) const noexcept { return EdgeKeyHash{}({k.src, 0, k.type}); }
  };
  struct SameFanout {
    bool operator()(const EdgeKey& a, const EdgeKey& b) const noexcept { return a.src == b.src && a.type == b.type; }
  };
  std::unordered_map<EdgeKey, std::size_t, FanoutHash, SameFanout> fanout_;
  std::size_t unsaved_ = 0;   // edges written since the last commit
  std::unordered_map<std::int64_t, std::optional<Message>> messages_;
  std::optional<std::unordered_map<std::string, std::int64_t>> threads_;
  std::unordered_map<std::int64_t, std::string> kinds_;
  std::optional<std::unordered_map<std::string, std::int64_t>> entity_nodes_, contact_nodes_;
  std::optional<std::vector<PlaceEntry>> places_;
  std::function<std::string(std::string_view)> scrub_;
};

// ---------------------------------------------------------------- claims

void Pass::claim_rule() {
  // Message id -> (events row, event node) over the newest message events.
  std::unordered_map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> index;
  {
    std::unordered_map<std::string, std::optional<std::int64_t>> event_nodes;
    for (const auto& r : con_.query("SELECT id, ts, source, payload FROM events WHERE source = 'message' ORDER BY id DESC LIMIT ?",
                                    {std::int64_t{EVENT_INDEX_LIMIT}})) {
      const std::int64_t row = r.get_int("id");
      const auto payload = parse_object(r.opt_text("payload"));
      const auto ids = message_ids_of(payload);
      if (ids.empty()) continue;
      const std::string key = project::event_node_key("message", payload, row, r.opt_text("ts").value_or(""));
      auto it = event_nodes.find(key);
      if (it == event_nodes.end()) {
        std::optional<std::int64_t> id;
        if (auto n = get_node_by_key(con_, "event", key); n && n->status == "active") id = n->id;
        it = event_nodes.emplace(key, id).first;
      }
      if (!it->second) continue;
      for (auto mid : ids) index[mid].emplace_back(row, *it->second);
    }
  }
  const bool has_support = con_.has_table("memory_support");
  for (const auto& r : con_.query("SELECT id, node_key, props, evidence FROM graph_nodes WHERE type = 'claim' AND "
                                  "status = 'active' ORDER BY id DESC LIMIT ?",
                                  {std::int64_t{SCAN_LIMIT}})) {
    const std::int64_t claim = r.get_int("id");
    const std::string key = r.opt_text("node_key").value_or("");
    const ordered_json props = parse_object(r.opt_text("props"));
    std::vector<std::string> refs;
    if (auto s = util::optional_text(props, "source_ref")) refs.push_back(*s);
    for (auto& e : text_refs(r.opt_text("evidence"))) refs.push_back(std::move(e));
    if (key.rfind("claim:memory:", 0) == 0) {
      const ordered_json model = props.value("_model", ordered_json::object());
      if (auto s = util::optional_text(model, "source_ref")) refs.push_back(*s);
      if (auto ev = util::optional_text(model, "evidence"))
        for (auto& e : text_refs(ev)) refs.push_back(std::move(e));
      if (has_support && model.contains("id") && model["id"].is_number_integer())
        for (const auto& s : con_.query("SELECT message_id FROM memory_support WHERE memory_id = ? ORDER BY message_id",
                                        {model["id"].get<std::int64_t>()}))
          if (auto mid = s.opt_int("message_id")) refs.push_back("message:" + std::to_string(*mid));
    }
    std::vector<std::int64_t> ids;
    for (const auto& ref : refs) {
      if (ids.size() >= MESSAGE_REFS_MAX) break;
      if (auto mid = intake::admission::message_id(ref))
        if (std::find(ids.begin(), ids.end(), *mid) == ids.end()) ids.push_back(*mid);
    }
    std::vector<ThreadRefs> threads;
    for (const auto mid : ids) {
      const std::string ref = "message:" + std::to_string(mid);
      if (auto thread = thread_of(mid)) add_thread_ref(threads, *thread, {ref});
      auto it = index.find(mid);
      if (it == index.end()) continue;
      for (const auto& [row, event] : it->second) {
        if (event == claim || con_.scalar_int("SELECT 1 FROM graph_edges WHERE (src_id = ?1 AND dst_id = ?2) OR "
                                              "(src_id = ?2 AND dst_id = ?1) LIMIT 1",
                                              {claim, event}))
          continue;
        link(claim, event, "about", LINK_CONFIDENCE, {ref, "events:" + std::to_string(row)});
      }
    }
    for (auto& t : threads) link(claim, t.thread, "mentioned_in", LINK_CONFIDENCE, std::move(t.refs));
  }
}

// ---------------------------------------------------------------- events

std::optional<std::int64_t> Pass::resolve_place(const std::string& text, std::int64_t row_id) {
  if (privacy::char_count(privacy::collapse_ws(text)) > PLACE_TEXT_MAX) return std::nullopt;
  if (!scrub_) scrub_ = privacy::local_pass_scrubber(con_);
  // The key comes from the alias-safe label: a vaulted name never reaches it.
  const std::string label = project::safe_label_with(scrub_, text);
  const std::string norm = normalise(label);
  const std::size_t n = privacy::char_count(norm);
  if (n < PLACE_TEXT_MIN || n > PLACE_TEXT_MAX || norm.find("://") != std::string::npos || norm.rfind("www.", 0) == 0)
    return std::nullopt;
  if (!places_) {
    places_.emplace();
    for (const auto& r : con_.query("SELECT id, label FROM graph_nodes WHERE type = 'place' AND status = 'active' ORDER BY id"))
      places_->push_back({r.get_int("id"), normalise(r.opt_text("label").value_or(""))});
  }
  for (const auto& p : *places_)
    if (p.norm == norm) return p.id;
  const PlaceEntry* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& p : *places_) {
    const std::size_t len = privacy::char_count(p.norm);
    if (len < CONTAINED_PLACE_MIN || len <= best_len || !whole_word(norm, p.norm)) continue;
    best = &p;
    best_len = len;
  }
  if (best) return best->id;
  const std::string key = "place:text:" + norm;
  if (auto existing = get_node_by_key(con_, "place", key)) {
    if (existing->status != "active") return std::nullopt;
    return existing->id;
  }
  Fields f;
  f.label = label;
  f.confidence = PLACE_TEXT_CONFIDENCE;
  f.evidence = {"events:" + std::to_string(row_id)};
  f.queue = false;
  const std::int64_t id = project::upsert_projected_node(con_, clock_, tally_, std::nullopt, "place", key,
                                                ordered_json{{"source", "event_location"}, {"basis", "location_text"}}, f);
  places_->push_back({id, normalise(label)});
  return id;
}

void Pass::event_rule() {
  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> events;
  for (const auto& r : con_.query("SELECT id, evidence FROM graph_nodes WHERE type = 'event' AND status = 'active' "
                                  "ORDER BY id DESC LIMIT ?",
                                  {std::int64_t{SCAN_LIMIT}})) {
    std::vector<std::int64_t> rows;
    for (const auto& ref : text_refs(r.opt_text("evidence"))) {
      if (ref.rfind("events:", 0) != 0 || ref.size() == 7 || ref.size() > 7 + 19) continue;
      const std::string digits = ref.substr(7);
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      if (digits.size() == 19 && digits > "9223372036854775807") continue;
      const std::int64_t id = std::stoll(digits);
      if (std::find(rows.begin(), rows.end(), id) == rows.end()) rows.push_back(id);
    }
    if (!rows.empty()) events.emplace_back(r.get_int("id"), std::move(rows));
  }
  std::reverse(events.begin(), events.end());   // oldest first
  for (auto& [event, rows] : events) {
    std::sort(rows.rbegin(), rows.rend());   // newest row first
    std::vector<ThreadRefs> threads;
    std::optional<std::pair<std::string, std::int64_t>> location;
    for (const auto row : rows) {
      const auto r = con_.query_one("SELECT source, payload FROM events WHERE id = ?", {row});
      if (!r) continue;
      const auto payload = parse_object(r->opt_text("payload"));
      if (r->opt_text("source").value_or("") == "message") {
        for (const auto mid : message_ids_of(payload))
          if (auto thread = thread_of(mid))
            add_thread_ref(threads, *thread, {"message:" + std::to_string(mid), "events:" + std::to_string(row)});
      }
      if (!location) {
        const auto text = util::optional_text(payload, "location");
        if (text && !privacy::strip(*text).empty()) location.emplace(*text, row);
      }
    }
    for (auto& t : threads) link(event, t.thread, "mentioned_in", LINK_CONFIDENCE, std::move(t.refs));
    if (location)
      if (auto place = resolve_place(location->first, location->second))
        link(event, *place, "located_at", LINK_CONFIDENCE, {"events:" + std::to_string(location->second)});
  }
}

// ---------------------------------------------------------------- topics

std::optional<std::int64_t> Pass::author_of(const Message& m) {
  if (m.from_me) return std::nullopt;
  if (!entity_nodes_) {
    // The vault entities' nodes by alias and the contact nodes by key, read once.
    entity_nodes_.emplace();
    std::unordered_map<std::string, std::int64_t> by_key;   // entity:<id> -> its lowest node id
    {
      // The keys that begin `entity:`, as a range of the key index rather than a scan of every node.
      auto st = con_.prepare(
          "SELECT id, node_key FROM graph_nodes WHERE node_key >= 'entity:' AND node_key < 'entity;' "
          "AND type != 'obligation' ORDER BY id");
      while (st.step()) by_key.emplace(st.get_text(1), st.get_int(0));
    }
    auto st = con_.prepare("SELECT id, alias FROM entities WHERE alias IS NOT NULL AND alias != '' ORDER BY id");
    while (st.step()) {
      auto it = by_key.find("entity:" + std::to_string(st.get_int(0)));
      if (it != by_key.end()) entity_nodes_->emplace(st.get_text(1), it->second);
    }
    contact_nodes_.emplace();
    auto contacts = con_.prepare("SELECT id, node_key FROM graph_nodes WHERE type = 'contact' ORDER BY id");
    while (contacts.step()) contact_nodes_->emplace(contacts.get_text(1), contacts.get_int(0));
  }
  if (!m.sender_alias.empty()) {
    auto it = entity_nodes_->find(m.sender_alias);
    if (it != entity_nodes_->end()) return it->second;
  }
  auto it = contact_nodes_->find("contact:" + m.source + ":" + m.sender_raw);
  if (it == contact_nodes_->end()) return std::nullopt;
  return it->second;
}

// The active topics whose label is long enough to look for.
std::vector<Topic> Pass::active_topics() {
  std::vector<Topic> topics;
  auto st = con_.prepare("SELECT id, label FROM graph_nodes WHERE type = 'topic' AND status = 'active' "
                         "ORDER BY id LIMIT ?");
  st.bind(1, std::int64_t{SCAN_LIMIT});
  while (st.step()) {
    const std::string label = privacy::strip(st.is_null(1) ? std::string_view() : st.text_view(1));
    if (privacy::char_count(label) < TOPIC_LABEL_MIN) continue;
    topics.push_back({st.get_int(0), normalise(label)});
  }
  return topics;
}

// Buckets of the newest messages per active thread, in order of each thread's newest message.
std::vector<TopicBucket> Pass::topic_buckets() {
  std::vector<TopicBucket> buckets;
  std::unordered_map<std::int64_t, std::size_t> bucket_of;
  const auto now = clock_.now();
  const auto cutoff = now - std::chrono::hours(24 * TOPIC_WINDOW_DAYS);
  auto st = con_.prepare(
      "SELECT id, ts, source, chat_id, sender_raw, sender_alias, is_from_me, body FROM messages "
      "WHERE source != 'manual' AND ts >= ? ORDER BY ts DESC, id DESC LIMIT ?");
  st.bind(1, util::iso_utc(cutoff).substr(0, 10));
  st.bind(2, std::int64_t{TOPIC_MESSAGES_MAX});
  const auto& nodes = thread_nodes();
  TextTable<std::int64_t> thread_of_key(nodes.size());
  for (const auto& [key, id] : nodes) thread_of_key.at(key) = id;
  std::string key;   // the thread key, built in place for every row
  auto text_or_blank = [&](int i) { return st.is_null(i) ? std::string_view() : st.text_view(i); };
  while (st.step()) {
    const auto ts = util::read_iso_instant(text_or_blank(1));
    if (!ts || *ts < cutoff) continue;
    const std::int64_t id = st.get_int(0);
    const std::string_view source = st.text_view(2), chat = text_or_blank(3), sender = text_or_blank(4),
                           alias = text_or_blank(5);
    const bool from_me = !st.is_null(6) && st.get_int(6) != 0;
    key.assign("thread:").append(source).append(":").append(chat.empty() ? sender : chat);
    const std::int64_t* thread = thread_of_key.find(key);
    if (!thread) continue;
    auto [it, fresh] = bucket_of.emplace(*thread, buckets.size());
    if (fresh) buckets.push_back({*thread, {}});
    auto& bucket = buckets[it->second];
    if (bucket.messages.size() >= THREAD_MESSAGES_MAX) continue;
    bucket.messages.push_back({id, normalise(text_or_blank(7)),
                               Message{std::string(source), std::string(chat), std::string(sender),
                                       std::string(alias), from_me},
                               std::nullopt, false, {}});
  }
  return buckets;
}

// What each topic looks up: a plain phrase of one or two words whole;
// longer or punctuated labels each of their keys, the rarest key's
// messages then checked against the body. Keys are words, or pairs of
// words one blank joins (a pair holds a blank, so no word equals one).
TopicIndex index_topics(const std::vector<Topic>& topics, const std::vector<TopicBucket>& buckets) {
  constexpr std::uint32_t NO_KEY = ~std::uint32_t{0};
  struct Wanted {
    std::uint32_t key = NO_KEY;
    bool pair_head = false;   // the first word of a wanted pair
  };
  TopicIndex index;
  index.lookups.resize(topics.size());
  // Views into the topics' labels, which stay put from here on.
  TextTable<Wanted> wanted(topics.size() * 2);
  std::uint32_t key_count = 0;
  for (std::size_t t = 0; t < topics.size(); ++t) {
    const std::string_view norm = topics[t].norm;
    const auto spans = word_spans(norm);
    if (spans.empty()) continue;
    bool plain = spans.front().first == 0 && spans.back().second == norm.size();
    for (std::size_t k = 1; k < spans.size(); ++k)
      if (!(spans[k].first == spans[k - 1].second + 1 && norm[spans[k - 1].second] == ' ')) plain = false;
    auto want = [&](std::string_view key) {
      auto& w = wanted.at(key);
      if (w.key == NO_KEY) w.key = key_count++;
      index.lookups[t].keys.push_back(w.key);
    };
    if (plain && spans.size() > 1) {
      for (std::size_t k = 0; k + 1 < spans.size(); ++k) {
        want(norm.substr(spans[k].first, spans[k + 1].second - spans[k].first));
        wanted.at(norm.substr(spans[k].first, spans[k].second - spans[k].first)).pair_head = true;
      }
    } else {
      for (const auto& [a, z] : spans) want(norm.substr(a, z - a));
    }
    index.lookups[t].single = plain && spans.size() <= 2;
  }

  index.postings.resize(key_count);
  for (std::uint32_t b = 0; b < buckets.size(); ++b)
    for (std::uint32_t m = 0; m < buckets[b].messages.size(); ++m) {
      const std::string_view text = buckets[b].messages[m].norm;
      auto note = [&](std::uint32_t key) {
        auto& list = index.postings[key];
        if (list.empty() || list.back() != TopicPos{b, m}) list.emplace_back(b, m);
      };
      // The previous word run, and whether it begins a wanted pair.
      std::size_t last_start = 0, last_end = 0;
      bool last_heads = false;
      auto word = [&](std::size_t start, std::size_t end) {
        if (last_heads && start == last_end + 1 && text[last_end] == ' ') {
          const Wanted* pair = wanted.find(text.substr(last_start, end - last_start));
          if (pair && pair->key != NO_KEY) note(pair->key);
        }
        last_heads = false;
        if (const Wanted* w = wanted.find(text.substr(start, end - start))) {
          if (w->key != NO_KEY) note(w->key);
          last_heads = w->pair_head;
        }
        last_start = start;
        last_end = end;
      };
      std::size_t i = 0, start = std::string_view::npos;
      while (i < text.size()) {
        const std::size_t at = i;
        const auto c = static_cast<unsigned char>(text[i]);
        bool in_word;
        if (c < 0x80) {
          ++i;
          in_word = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        } else {
          in_word = privacy::is_word_char(privacy::next_cp(text, i));
        }
        if (in_word) {
          if (start == std::string_view::npos) start = at;
        } else if (start != std::string_view::npos) {
          word(start, at);
          start = std::string_view::npos;
        }
      }
      if (start != std::string_view::npos) word(start, text.size());
    }
  return index;
}

// Members of every thread who may still take an interest: sources of
// active member_of edges from active people and contacts whose interests
// are not full, each thread's in ascending id. A full member refuses every
// offer, so only the others' memberships are read, by one statement that
// searches the edges of each in turn: people in many chats soon hold all
// the interests they keep.
std::unordered_map<std::int64_t, std::vector<std::int64_t>> Pass::members_open_to_interest() {
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> members;
  std::string open = "[";   // the ids, as a JSON list
  auto nodes = con_.prepare("SELECT id FROM graph_nodes WHERE type IN ('person', 'contact') AND status = 'active'");
  while (nodes.step()) {
    const std::int64_t id = nodes.get_int(0);
    if (id == owner_) continue;
    auto had = fanout_.find(EdgeKey{id, 0, INTERESTED_IN});
    if (had != fanout_.end() && had->second >= INTEREST_FANOUT) continue;
    if (open.size() > 1) open += ',';
    open += std::to_string(id);
  }
  open += ']';
  if (open.size() > 2) {
    auto st = con_.prepare(
        "SELECT e.dst_id, e.src_id FROM json_each(?) AS j CROSS JOIN graph_edges AS e "
        "ON e.src_id = j.value AND e.type = 'member_of' AND e.status = 'active'");
    st.bind(1, open);
    while (st.step()) members[st.get_int(0)].push_back(st.get_int(1));
    for (auto& [thread, list] : members) std::sort(list.begin(), list.end());
  }
  return members;
}

// Each thread keeps its strongest TOPIC_FANOUT topics and each person their
// strongest INTEREST_FANOUT interests (most hits, the first found on a
// tie), less the links they have already; the first thread found gives the
// evidence. Held per node, not per pair.
class Pass::TopicOffers {
 public:
  struct Offer {
    std::int64_t other;   // the end that is not the bounded node
    std::size_t hits, seq;
    std::vector<std::string> refs;
  };
  struct Strongest {
    std::size_t room = 0;    // links the node may still take
    std::size_t floor = 0;   // at most the fewest hits kept, once full
    std::uint64_t kept = 0;  // a bit per kept end: a clear bit spares the scan of the list
    std::vector<Offer> list;
    // list[i].other, held beside the slot's counts so a scan stays in its few cache lines.
    std::array<std::int64_t, std::max(TOPIC_FANOUT, INTEREST_FANOUT)> ends{};
  };

  explicit TopicOffers(Pass& pass) : pass_(pass) {}

  // The bounded node's slot; its room is what the links it has leave.
  Strongest& slot(int type, std::int64_t src, std::int64_t dst) {
    const EdgeKey node = bounded({src, dst, type});
    auto [at, fresh] = strongest_.try_emplace(node);
    Strongest& s = at->second;
    if (fresh) {
      const std::size_t most = type == TOPIC_OF ? TOPIC_FANOUT : INTEREST_FANOUT;
      auto had = pass_.fanout_.find(node);
      s.room = most - std::min(most, had == pass_.fanout_.end() ? 0 : had->second);
    }
    return s;
  }

  // Called for every pair a hit names: the cheap refusals come first.
  void offer_to(Strongest& s, int type, std::int64_t src, std::int64_t dst, std::size_t hits,
                const std::vector<std::string>& refs) {
    if (s.room == 0) return;
    const std::int64_t other = type == TOPIC_OF ? src : dst;
    const std::uint64_t bit = bit_of(other);
    const bool full = s.list.size() >= s.room;
    if (full && hits <= s.floor && !(s.kept & bit)) return;
    if (s.kept & bit) {
      const auto ends_end = s.ends.begin() + static_cast<std::ptrdiff_t>(s.list.size());
      const auto same = std::find(s.ends.begin(), ends_end, other);
      if (same != ends_end) {   // kept ones are never known
        s.list[static_cast<std::size_t>(same - s.ends.begin())].hits += hits;
        return;
      }
      if (full && hits <= s.floor) return;
    }
    if (pass_.known_.contains(EdgeKey{src, dst, type})) return;
    if (!full) {
      s.ends[s.list.size()] = other;
      s.list.push_back({other, hits, seq_++, refs});
      s.kept |= bit;
      if (s.list.size() >= s.room) s.floor = weakest_hits(s.list);
      return;
    }
    auto weakest = std::min_element(s.list.begin(), s.list.end(), [](const Offer& a, const Offer& b) {
      return a.hits != b.hits ? a.hits < b.hits : a.seq > b.seq;
    });
    if (hits > weakest->hits) {
      *weakest = {other, hits, seq_++, refs};
      s.ends[static_cast<std::size_t>(weakest - s.list.begin())] = other;
      s.kept = 0;
      for (const auto& o : s.list) s.kept |= bit_of(o.other);
    }
    s.floor = weakest_hits(s.list);
  }

  void offer(int type, std::int64_t src, std::int64_t dst, std::size_t hits, const std::vector<std::string>& refs) {
    if (src == dst || src == pass_.owner_ || dst == pass_.owner_ || refs.empty()) return;
    offer_to(slot(type, src, dst), type, src, dst, hits, refs);
  }

  // The kept links, by bounded node, strongest first.
  void write() {
    std::vector<std::pair<EdgeKey, std::vector<Offer>*>> order;
    for (auto& [key, kept] : strongest_) order.emplace_back(key, &kept.list);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first.type, a.first.src) < std::tie(b.first.type, b.first.src);
    });
    for (auto& [key, list] : order) {
      std::sort(list->begin(), list->end(), [](const Offer& a, const Offer& b) {
        return a.hits != b.hits ? a.hits > b.hits : a.seq < b.seq;
      });
      for (auto& c : *list) {
        if (key.type == TOPIC_OF) pass_.link(c.other, key.src, "topic_of", TOPIC_CONFIDENCE, std::move(c.refs));
        else pass_.link(key.src, c.other, "interested_in", TOPIC_CONFIDENCE, std::move(c.refs));
      }
    }
  }

 private:
  static std::uint64_t bit_of(std::int64_t other) {
    return std::uint64_t{1} << ((static_cast<std::uint64_t>(other) * 0x9e3779b97f4a7c15ULL) >> 58);
  }
  static std::size_t weakest_hits(const std::vector<Offer>& list) {
    return std::min_element(list.begin(), list.end(), [](const Offer& a, const Offer& b) { return a.hits < b.hits; })
        ->hits;
  }

  Pass& pass_;
  std::unordered_map<EdgeKey, Strongest, FanoutHash, SameFanout> strongest_;
  std::size_t seq_ = 0;
};

// Every topic against the messages its keys found: links to the threads it
// is talked of in and the interests of the people who talk of it.
void Pass::match_topics(const std::vector<Topic>& topics, const TopicIndex& index, std::vector<TopicBucket>& buckets,
                        const std::unordered_map<std::int64_t, std::vector<std::int64_t>>& members,
                        TopicOffers& offers) {
  const std::vector<std::int64_t> nobody;
  auto members_of = [&](std::int64_t thread) -> const std::vector<std::int64_t>& {
    auto it = members.find(thread);
    return it == members.end() ? nobody : it->second;
  };
  auto ref_of = [](TopicBody& body) -> const std::string& {
    if (body.ref.empty()) body.ref = "message:" + std::to_string(body.id);
    return body.ref;
  };

  std::vector<std::vector<std::pair<std::int64_t, TopicOffers::Strongest*>>> member_slots(buckets.size());
  for (std::size_t t = 0; t < topics.size(); ++t) {
    const auto& topic = topics[t];
    const auto& lookup = index.lookups[t];
    const std::vector<TopicPos>* candidates = nullptr;
    bool missing = false;
    for (const auto key : lookup.keys) {
      const auto& list = index.postings[key];
      if (list.empty()) {
        missing = true;
        break;
      }
      if (!candidates || list.size() < candidates->size()) candidates = &list;
    }
    if (missing || !candidates) continue;
    const bool single = lookup.single;
    std::size_t i = 0;
    while (i < candidates->size()) {
      const std::uint32_t b = (*candidates)[i].first;
      std::vector<std::uint32_t> hits;
      for (; i < candidates->size() && (*candidates)[i].first == b; ++i) {
        const std::uint32_t m = (*candidates)[i].second;
        if (single || whole_word(buckets[b].messages[m].norm, topic.norm)) hits.push_back(m);
      }
      if (hits.empty()) continue;
      auto& bucket = buckets[b];
      std::vector<std::string> first;
      for (std::size_t h = 0; h < hits.size() && h < TOPIC_EVIDENCE; ++h)
        first.push_back(ref_of(bucket.messages[hits[h]]));
      offers.offer(TOPIC_OF, topic.id, bucket.thread, hits.size(), first);
      const auto& people = members_of(bucket.thread);
      if (people.empty()) continue;
      const std::string thread_ref = "graph_node:" + std::to_string(bucket.thread);
      const std::string& kind = kind_of(bucket.thread);
      if (kind == "group" || kind == "broadcast" || kind == "newsletter" || kind == "unknown") {
        std::vector<std::pair<std::int64_t, std::vector<std::string>>> authors;
        for (const auto h : hits) {
          auto& body = bucket.messages[h];
          if (!body.author_known) {
            body.author = author_of(body.message);
            body.author_known = true;
          }
          const auto& author = body.author;
          if (!author || std::find(people.begin(), people.end(), *author) == people.end()) continue;
          auto it = std::find_if(authors.begin(), authors.end(), [&](const auto& a) { return a.first == *author; });
          if (it == authors.end()) it = authors.insert(authors.end(), {*author, {}});
          if (it->second.size() < TOPIC_EVIDENCE) it->second.push_back(ref_of(body));
        }
        for (auto& [author, refs] : authors) {
          const std::size_t strength = refs.size();
          refs.push_back(thread_ref);
          offers.offer(INTERESTED_IN, author, topic.id, strength, refs);
        }
      } else {
        auto refs = first;
        refs.push_back(thread_ref);
        // The members' slots, found once per thread for every topic it hits.
        auto& slots = member_slots[b];
        if (slots.empty())
          for (const auto person : people) slots.emplace_back(person, &offers.slot(INTERESTED_IN, person, topic.id));
        for (const auto& [person, s] : slots)
          if (person != topic.id) offers.offer_to(*s, INTERESTED_IN, person, topic.id, hits.size(), refs);
      }
    }
  }
}

void Pass::topic_rule() {
  const auto topics = active_topics();
  if (topics.empty()) return;
  auto buckets = topic_buckets();
  if (buckets.empty()) return;
  const TopicIndex index = index_topics(topics, buckets);
  const auto members = members_open_to_interest();
  TopicOffers offers(*this);
  match_topics(topics, index, buckets, members, offers);
  offers.write();
}

}  // namespace

std::string normalise(std::string_view text) {
  const std::string lowered = privacy::collapse_ws(privacy::to_lower(text));
  const auto cps = privacy::decode(lowered);
  std::size_t lo = 0, hi = cps.size();
  while (lo < hi && trimmed_cp(cps[lo])) ++lo;
  while (hi > lo && trimmed_cp(cps[hi - 1])) --hi;
  return privacy::encode(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(lo),
                                               cps.begin() + static_cast<std::ptrdiff_t>(hi)));
}

bool whole_word(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    const char32_t before = cp_before(text, at), after = cp_at(text, at + needle.size());
    if ((before == 0 || !privacy::is_word_char(before)) && (after == 0 || !privacy::is_word_char(after))) return true;
  }
  return false;
}

namespace {

std::string inputs_mark(Db& con, const util::Clock& clock, std::int64_t owner_id) {
  // The graph's revision, which every write of a node or edge moves, and the
  // rows and highest ids of the tables the rules read beside it. The topic
  // window's first day is part of it, since the window moves with the clock.
  std::string mark = "owner " + std::to_string(owner_id) + "; from " +
                     util::iso_utc(clock.now() - std::chrono::hours(24 * TOPIC_WINDOW_DAYS)).substr(0, 10);
  mark += "; " + revision(con);
  for (const char* table : {"messages", "events", "entities", "memory_support"})
    if (con.has_table(table))
      mark += "; " + con.scalar_text(std::string("SELECT printf('%d %d', COUNT(*), IFNULL(MAX(rowid), 0)) FROM ") + table)
                         .value_or("-");
  return mark;
}

}  // namespace

void project(Db& con, const util::Clock& clock, project::Tally& tally, std::int64_t owner_id) {
  // A pass over the inputs the last finished pass saw would write nothing:
  // their mark, committed with a pass's last batch, skips it. A pass cut
  // short leaves the old mark, so the next one runs whole.
  const std::string before = inputs_mark(con, clock, owner_id);
  if (store::kv_get(con, PASS_MARK_KEY) == before) return;
  Pass pass(con, clock, tally, owner_id);
  pass.claim_rule();
  pass.event_rule();
  pass.topic_rule();
  // With the last batch: a pass cut short leaves the old mark.
  store::kv_set(con, PASS_MARK_KEY, inputs_mark(con, clock, owner_id));
  con.commit();
}

void link_topics(Db& con, const util::Clock& clock, project::Tally& tally, std::int64_t owner_id) {
  Pass pass(con, clock, tally, owner_id);
  pass.topic_rule();
  con.commit();
}

long long prune_topic_links(Db& con) {
  const std::int64_t owner =
      con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner'").value_or(0);
  // The ids first, then the deletes in bounded transactions: a ranking over
  // millions of rows is read once, and the write lock is held briefly.
  std::vector<std::int64_t> doomed;
  {
    auto st = con.prepare(
        "SELECT id FROM (SELECT id, user_confirmed, status, ROW_NUMBER() OVER ("
        "PARTITION BY CASE type WHEN 'topic_of' THEN dst_id ELSE src_id END, type "
        "ORDER BY user_confirmed DESC, status = 'rejected' DESC, status = 'active' DESC, id) AS rank, "
        "CASE type WHEN 'topic_of' THEN ?1 ELSE ?2 END AS bound "
        "FROM graph_edges WHERE type = 'topic_of' OR (type = 'interested_in' AND src_id != ?3)) "
        "WHERE rank > bound AND user_confirmed = 0 AND status = 'active' ORDER BY id");
    st.bind(1, static_cast<std::int64_t>(TOPIC_FANOUT));
    st.bind(2, static_cast<std::int64_t>(INTEREST_FANOUT));
    st.bind(3, owner);
    while (st.step()) doomed.push_back(st.get_int(0));
  }
  auto del = con.prepare("DELETE FROM graph_edges WHERE id = ? AND user_confirmed = 0 AND status = 'active'");
  long long deleted = 0;
  std::size_t unsaved = 0;
  for (const auto id : doomed) {
    del.reset();
    del.bind(1, id);
    deleted += del.run();
    if (++unsaved >= LINK_BATCH * 10) {
      con.commit();
      unsaved = 0;
    }
  }
  con.commit();
  return deleted;
}

double drawing_salience(const ordered_json& node, const ordered_json& incident_edges, util::Instant now,
                        const std::map<std::string, int>& type_order, const std::optional<std::string>& verdict) {
  auto number = [](const ordered_json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return 0.0;
    const auto& v = obj[key];
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return v.is_number() ? v.get<double>() : 0.0;
  };
  auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
  double score = 0;
  if (number(node, "user_confirmed") == 1) score += 2.0;
  score += clamp01(number(node, "confidence")) * 0.8;
  int rank = 8;
  if (auto type = util::optional_text(node, "type")) {
    auto it = type_order.find(*type);
    if (it != type_order.end()) rank = it->second;
  }
  score += (8 - rank) * 0.12;
  double best = 0;
  if (incident_edges.is_array())
    for (const auto& e : incident_edges) {
      if (number(e, "user_confirmed") == 1) score += 0.08;
      best = std::max(best, clamp01(number(e, "confidence")));
    }
  score += best * 1.2;
  if (auto updated = util::optional_text(node, "updated_at")) {
    if (auto at = util::read_iso_instant(*updated)) {
      const double age_days = std::chrono::duration<double>(now - *at).count() / 86400.0;
      score += 0.5 * std::max(0.0, 1.0 - age_days / 30.0);
    }
  }
  if (verdict == "remind") score += 0.6;
  else if (verdict == "changed") score += 0.3;
  return std::nearbyint(score * 10000.0) / 10000.0;
}

}  // namespace kavio::graph::links
