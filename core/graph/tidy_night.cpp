/*
 * Finds duplicate and unsupported nodes, merges or proposes them depending on type, and applies
 * proposals that have been accepted. candidates writes nothing and returns three JSON lists; run
 * splits the exact groups into direct merges and proposals, records the stale claims, sends near
 * pairs to a model when a local one is named, and applies accepted proposals last. merge_into does
 * the work for exact groups, accepted merges and repeated merges; it does not commit, so its
 * callers run inside all_or_nothing. What carries over between runs is the proposals' status and
 * the merged_into property of superseded nodes.
 */
#include "graph/tidy_night.hpp"

#include <algorithm>
#include <span>
#include <cmath>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/validity.hpp"
#include "graph/project.hpp"
#include "llm/json_call.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/normalise.hpp"

namespace kavio::graph::tidy_night {

using nlohmann::ordered_json;

namespace {

bool among(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// One eligible node as the search holds it; label and creation time are
// read again only for the few nodes that end up in a group or a pair.
struct Eligible {
  std::int64_t id = 0;
  std::string type, norm;
};

struct Shown {
  std::string label, created_at;
};

// Label and creation time of the nodes named, by id.
class ShownNodes {
 public:
  explicit ShownNodes(store::Db& con) : st_(con.prepare("SELECT label, created_at FROM graph_nodes WHERE id = ?")) {}
  // The returned reference stays valid while the object lives, because an unordered_map does not
  // move its elements on rehash. The sort in candidates depends on this, holding two results at
  // once. An id with no row is cached as two empty strings.
  const Shown& of(std::int64_t id) {
    auto it = cache_.find(id);
    if (it != cache_.end()) return it->second;
    st_.reset();
    st_.bind_all({id});
    Shown s;
    if (st_.step()) s = {st_.get_text(0), st_.get_text(1)};
    st_.reset();
    return cache_.emplace(id, std::move(s)).first->second;
  }

 private:
  store::Stmt st_;
  std::unordered_map<std::int64_t, Shown> cache_;
};

// A knowledge-view record keeps its own identity; properties that cannot be
// read count as empty.
bool knowledge_record(const std::string& props) {
  // Text without the quoted key is answered without a parse. An empty _model object does not make
  // a record, so {"_model":{}} gives false.
  if (props.find("\"_model\"") == std::string::npos) return false;
  const ordered_json p = ordered_json::parse(props, nullptr, false);
  if (!p.is_object()) return false;
  auto it = p.find("_model");
  return it != p.end() && it->is_object() && !it->empty();
}

// The distinct words of a normalised label, sorted; views into it.
std::vector<std::string_view> tokens_of(std::string_view norm) {
  // "green tea green" gives green and tea. Single spaces between words are expected, as a double
  // space would add an empty word. The views point into norm, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < norm.size()) {
    auto end = norm.find(' ', start);
    if (end == std::string_view::npos) end = norm.size();
    out.push_back(norm.substr(start, end - start));
    start = end + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

double jaccard(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  // Both spans must be sorted and free of repeats, since one merge walk counts the shared words.
  // {green, tea} against {green, shop, tea} shares 2 of 3 words and scores about 0.667; two empty
  // spans score 0.
  std::size_t shared = 0, i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++shared;
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  const std::size_t all = a.size() + b.size() - shared;
  return all ? static_cast<double>(shared) / static_cast<double>(all) : 0.0;
}

// The stale check of one evidence reference: whether its row exists. Only a
// name that is exactly a table of this database is looked up, quoted as an
// identifier; a check that fails counts as present.
class RowCheck {
 public:
  explicit RowCheck(store::Db& con) : con_(con) {
    for (const auto& r : con.query("SELECT name FROM sqlite_master WHERE type = 'table'"))
      tables_.insert(r.get_text("name"));
  }
  // none: not a checked reference.
  std::optional<bool> exists(const std::string& ref) {
    const auto colon = ref.find(':');
    // A reference needs text on both sides of its first colon, so ":5" and "note:" are not
    // checked.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= ref.size()) return std::nullopt;
    const std::string table = ref.substr(0, colon), id = ref.substr(colon + 1);
    // Any number of 18 digits fits in 64 bits, so the stoll below cannot overflow.
    if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) || id.size() > 18)
      return std::nullopt;
    if (!tables_.count(table)) return std::nullopt;
    auto cached = cache_.find(ref);
    if (cached != cache_.end()) return cached->second;
    bool present = true;
    try {
      std::string quoted = "\"";
      // A table name cannot be bound as a parameter, so it goes into the SQL text with inner
      // quotes doubled.
      for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      quoted += "\"";
      present = con_.scalar_int("SELECT 1 FROM " + quoted + " WHERE id = ? LIMIT 1", {std::stoll(id)}).has_value();
    } catch (const std::exception&) {
      // A table without an id column ends here, for instance. Counting it as present errs towards
      // keeping the claim, since one present reference is enough to keep it off the stale list.
      present = true;
    }
    cache_.emplace(ref, present);
    return present;
  }

 private:
  store::Db& con_;
  std::set<std::string> tables_;
  std::unordered_map<std::string, bool> cache_;
};

bool window_over(const std::optional<std::string>& until, util::Instant now) {
  try {
    const auto bound = parse_window_time(until);
    // A bound equal to now already counts as over.
    return bound && *bound <= now;
  } catch (const std::exception&) {
    return false;   // an unreadable bound counts as absent
  }
}

std::vector<std::string> refs_of(const std::string& text) {
  std::vector<std::string> out;
  const ordered_json v = ordered_json::parse(text, nullptr, false);
  // Text that is not an array gives an empty list and entries that are not strings are dropped, so
  // the evidence lists merged below hold strings alone.
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::optional<Node> active_node(store::Db& con, std::int64_t id) {
  auto n = get_node(con, id);
  if (!n || n->status != "active") return std::nullopt;
  return n;
}

// Moves the duplicate into the keeper; no commit. Whether the duplicate went
// from active to superseded.
bool merge_into(store::Db& con, const std::string& now, std::int64_t dup_id, std::int64_t keeper_id) {
  // Both nodes are read again here because an earlier merge in the same transaction may have
  // superseded one of them. Every false return happens before the first write, so a refused merge
  // leaves the graph as it was.
  if (dup_id == keeper_id) return false;
  const auto dup = active_node(con, dup_id);
  const auto keeper = active_node(con, keeper_id);
  if (!dup || !keeper) return false;
  for (const auto& r : con.query("SELECT id FROM graph_edges WHERE status = 'active' AND (src_id = ?1 OR dst_id = ?1) "
                                 "ORDER BY id",
                                 {dup_id})) {
    const auto edge = get_edge_by_id(con, r.get_int("id"));
    if (!edge) continue;
    // With duplicate 12 and keeper 5, an edge 12 to 30 becomes 5 to 30. An edge between 12 and 5
    // becomes 5 to 5, which the test below keeps from being written as a self-loop.
    const std::int64_t src = edge->src_id == dup_id ? keeper_id : edge->src_id;
    const std::int64_t dst = edge->dst_id == dup_id ? keeper_id : edge->dst_id;
    if (src != dst) {
      const auto existing = get_edge(con, src, dst, edge->type);
      if (!existing) {
        // The moved edge keeps its confidence, evidence, confirmation and window but gets a new id
        // and creation time. Plain SQL is used, so the row stays in the caller's transaction and
        // is undone with it.
        con.exec("INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, user_confirmed, "
                 "valid_from, valid_until, status, created_at, updated_at) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?)",
                 {src, dst, edge->type, edge->props_text, edge->confidence, edge->evidence_text, edge->user_confirmed,
                  edge->valid_from, edge->valid_until, now, now});
      } else {
        // The keeper already has this edge, so the two evidence lists are joined without repeats.
        // Its status, confidence and window stay as they are, and its update time moves only when
        // a reference was added.
        auto refs = refs_of(existing->evidence_text);
        bool added = false;
        for (const auto& e : refs_of(edge->evidence_text))
          if (std::find(refs.begin(), refs.end(), e) == refs.end()) {
            refs.push_back(e);
            added = true;
          }
        if (added)
          con.exec("UPDATE graph_edges SET evidence = ?, updated_at = ? WHERE id = ?",
                   {util::compact_json(ordered_json(refs)), now, existing->id});
      }
    }
    // Runs for moved, joined and self-loop edges alike, so the duplicate is left with no active
    // edge from this list. repoint_earlier_merges depends on that: a merged node that has an
    // active edge must have gained it later.
    con.exec("UPDATE graph_edges SET status = 'superseded', updated_at = ? WHERE id = ?", {now, edge->id});
  }
  // The keeper's references come first, then those only the duplicate has. A confirmation on
  // either node survives through the maximum. In a group of three the next call reads the keeper
  // again, so evidence from both duplicates adds up.
  auto evidence = refs_of(keeper->evidence_text);
  for (const auto& e : refs_of(dup->evidence_text))
    if (std::find(evidence.begin(), evidence.end(), e) == evidence.end()) evidence.push_back(e);
  con.exec("UPDATE graph_nodes SET evidence = ?, user_confirmed = ?, updated_at = ? WHERE id = ?",
           {util::compact_json(ordered_json(evidence)), std::max(keeper->user_confirmed, dup->user_confirmed), now,
            keeper_id});
  ordered_json props = dup->props();
  if (!props.is_object()) props = ordered_json::object();
  // Stored as an integer because repoint_earlier_merges selects on that JSON type to find the way
  // back to the keeper.
  props["merged_into"] = keeper_id;
  con.exec("UPDATE graph_nodes SET props = ?, status = 'superseded', updated_at = ? WHERE id = ?",
           {util::compact_json(props), now, dup_id});
  return true;
}

// A later pass may attach an edge to a node merged on an earlier night: the
// node wakes only to be merged into its keeper again.
void repoint_earlier_merges(store::Db& con, const std::string& now) {
  // json_valid keeps out rows whose properties are malformed, on which SQLite's JSON functions
  // raise an error. Nodes superseded for another reason have no merged_into and are passed over.
  for (const auto& r : con.query(
           "SELECT n.id, json_extract(n.props, '$.merged_into') AS keeper FROM graph_nodes n "
           "WHERE n.status = 'superseded' AND json_valid(n.props) AND json_type(n.props, '$.merged_into') = 'integer' "
           "AND EXISTS (SELECT 1 FROM graph_edges e WHERE e.status = 'active' AND (e.src_id = n.id OR e.dst_id = n.id)) "
           "ORDER BY n.id")) {
    const std::int64_t id = r.get_int("id"), keeper = r.get_int("keeper");
    // The keeper must be active before the node is woken; otherwise merge_into would refuse and
    // the node would stay active.
    if (id == keeper || !active_node(con, keeper)) continue;
    // merge_into refuses an inactive duplicate, so the status is lifted first and merge_into sets
    // it back to superseded. Both writes belong to the caller's transaction, so other connections
    // do not see the node awake.
    con.exec("UPDATE graph_nodes SET status = 'active' WHERE id = ?", {id});
    merge_into(con, now, id, keeper);
  }
}

// Inserts the proposal unless the same one exists in any status.
bool write_proposal(store::Db& con, const std::string& now, const char* kind, std::optional<std::int64_t> keep,
                    std::optional<std::int64_t> drop, std::optional<std::int64_t> node, const std::string& reason,
                    double confidence) {
  // A conflict inserts nothing and gives 0, so callers count new proposals alone, and a pair that
  // was rejected earlier is not proposed again.
  return con.exec("INSERT INTO graph_tidy_proposals(created_at, kind, keep_id, drop_id, node_id, reason, confidence, "
                  "status) VALUES (?, ?, ?, ?, ?, ?, ?, 'proposed') ON CONFLICT DO NOTHING",
                  {now, kind, keep, drop, node, privacy::cut_chars(reason, REASON_MAX), confidence}) == 1;
}

template <class F>
auto all_or_nothing(store::Db& con, F&& body) {
  // A transaction that is already open is joined and then ended here, so the caller's earlier
  // uncommitted writes are committed or rolled back together with the body's. A new one takes
  // SQLite's write lock at once, before the body reads anything.
  if (!con.in_transaction()) con.begin_immediate();
  try {
    auto out = body();
    con.commit();
    return out;
  } catch (...) {
    con.rollback();
    throw;
  }
}

// The reply form named here is repeated in answer_schema and in the checks of propose_with_model,
// so a renamed field has to change in all three.
const char* TASK =
    "You are doing a graph tidy. Each pair holds two entries of the same type from the owner's knowledge graph, "
    "given by type, label and created date. Decide whether the two labels name the same real thing. Answer "
    "same=true only when you are sure; a related but different thing is same=false. Give a short reason. Answer "
    "with JSON only, in the form {\"merges\":[{\"keep\":id,\"drop\":id,\"same\":bool,\"reason\":str}]}, one item per "
    "pair, using the ids given.";

ordered_json answer_schema() {
  return {{"type", "object"},
          {"required", {"merges"}},
          {"properties",
           {{"merges",
             {{"type", "array"},
              {"items",
               {{"type", "object"},
                {"required", {"keep", "drop", "same", "reason"}},
                {"properties",
                 {{"keep", {{"type", "integer"}}},
                  {"drop", {{"type", "integer"}}},
                  {"same", {{"type", "boolean"}}},
                  {"reason", {{"type", "string"}}}}}}}}}}}};
}

std::string created_of(const ordered_json& pair, std::int64_t id) {
  // The pair must have a created object, as the near entries from candidates do. An id without a
  // date gives empty text, which the callers can cut and compare.
  const ordered_json& c = pair["created"];
  auto it = c.find(std::to_string(id));
  return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const std::vector<std::string>& EXCLUDED_TYPES() {
  // The node query in candidates spells out the same two types in SQL, so a change here needs the
  // same change there.
  static const std::vector<std::string> v{"thread", "event"};
  return v;
}
const std::vector<std::string>& REVIEW_ONLY_TYPES() {
  // Equal labels of these types become proposals in run and wait for a decision, instead of being
  // merged at once.
  static const std::vector<std::string> v{"place", "person", "source", "contact", "participant"};
  return v;
}
const std::vector<std::string>& MERGE_TYPES() {
  // Exact groups of these types are merged by run without a decision. Types in neither this list
  // nor the review list are not grouped by label in candidates at all.
  static const std::vector<std::string> v{"topic"};
  return v;
}

std::string normalize_label(std::string_view label) {
  // Folds case, turns punctuation into spaces and collapses the gaps, so "Tea-Shop, (Oslo)" and
  // "tea shop oslo" both come out as "tea shop oslo". Words can then be split on single spaces by
  // tokens_of. A label that comes out empty is skipped by candidates.
  const std::string folded = privacy::casefold(label);
  std::string spaced;
  spaced.reserve(folded.size());
  std::size_t i = 0;
  while (i < folded.size()) {
    const unsigned char c = static_cast<unsigned char>(folded[i]);
    if (c < 0x80) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (c >= 'A' && c <= 'Z');
      spaced.push_back(word || privacy::is_space(c) ? static_cast<char>(c) : ' ');
      ++i;
      continue;
    }
    const std::size_t start = i;
    // next_cp moves i past the whole code point, so the bytes from start to i are copied unbroken
    // or replaced by one space.
    const char32_t cp = privacy::next_cp(folded, i);
    if (privacy::is_word_char(cp) || privacy::is_space(cp))
      spaced.append(folded, start, i - start);
    else
      spaced.push_back(' ');
  }
  return privacy::collapse_ws(spaced);
}

ordered_json candidates(store::Db& con, const util::Clock& clock) {
  // Filled completely before anything below points into it. The groups, representatives, pairs and
  // string_view keys all refer to these elements, and one more push_back could move them and leave
  // those references dangling.
  std::vector<Eligible> nodes;
  {
    auto st = con.prepare(
        // Only properties that may hold a knowledge record are read out.
        "SELECT id, type, label, CASE WHEN instr(props, '\"_model\"') > 0 THEN props END FROM graph_nodes "
        "WHERE status = 'active' "
        "AND type NOT IN ('thread', 'event') AND NOT (type = 'person' AND node_key = 'owner') ORDER BY id");
    while (st.step()) {
      const std::string label = st.get_text(2);
      if (project::neutral_label(label)) continue;
      std::string norm = normalize_label(label);
      if (norm.empty() || (!st.is_null(3) && knowledge_record(st.get_text(3)))) continue;
      nodes.push_back({st.get_int(0), st.get_text(1), std::move(norm)});
    }
  }
  // Per type, in order of first appearance: groups by normalised label.
  struct Rep {
    const Eligible* node;
  };
  struct TypeGroups {
    std::string type;
    bool grouped = false;
    std::unordered_map<std::string_view, std::size_t> index;
    std::vector<std::vector<const Eligible*>> groups;
    std::vector<Rep> reps;
  };
  std::vector<TypeGroups> types;
  std::unordered_map<std::string_view, std::size_t> type_index;
  for (const auto& n : nodes) {
    // types.size() is stored only when the type is new, and is then the index the push_back below
    // fills. The group index further down works the same way.
    auto [t, fresh] = type_index.try_emplace(n.type, types.size());
    if (fresh) {
      types.push_back({n.type, among(MERGE_TYPES(), n.type) || among(REVIEW_ONLY_TYPES(), n.type), {}, {}, {}});
    }
    TypeGroups& tg = types[t->second];
    // Other types have no certain identity in their label: each node stands
    // alone and equal labels meet in the near step.
    if (!tg.grouped) {
      tg.reps.push_back({&n});
      continue;
    }
    auto [it, added] = tg.index.try_emplace(std::string_view(n.norm), tg.groups.size());
    if (added) tg.groups.emplace_back();
    tg.groups[it->second].push_back(&n);
  }
  ShownNodes shown(con);
  auto brief = [&](const Eligible& n) {
    return ordered_json{{"id", n.id}, {"label", shown.of(n.id).label}, {"type", n.type}};
  };
  ordered_json exact = ordered_json::array();
  for (auto& tg : types) {
    if (!tg.grouped) continue;
    tg.reps.reserve(tg.groups.size());
    for (auto& g : tg.groups) {
      if (g.size() >= 2) {
        // Oldest first, with the id breaking ties. propose_same_name keeps the first member on the
        // strength of this order, and merge_exact sorts by the same rule.
        std::sort(g.begin(), g.end(), [&](const Eligible* a, const Eligible* b) {
          const std::string &ca = shown.of(a->id).created_at, &cb = shown.of(b->id).created_at;
          return ca != cb ? ca < cb : a->id < b->id;
        });
        ordered_json members = ordered_json::array();
        for (const auto* m : g) members.push_back(brief(*m));
        exact.push_back(std::move(members));
      }
      // One member stands for the group in the near step, so its duplicates do not pair with each
      // other at score 1. It is the oldest, the one merge_exact keeps, so a merge in the same run
      // does not retire a node that a near pair names.
      tg.reps.push_back({g.front()});
    }
  }
  struct Pair {
    const Eligible* a;
    const Eligible* b;
    double score;
  };
  std::vector<Pair> pairs;
  for (const auto& tg : types) {
    const auto& list = tg.reps;
    // (token hash, representative) sorted: each run is one token's holders
    // (a hash shared by two words only adds pairs that are then scored exactly).
    // Each representative's distinct words, split once: words[first[i]..first[i+1]).
    std::vector<std::string_view> words;
    std::vector<std::uint32_t> first;
    words.reserve(list.size() * 3);
    first.reserve(list.size() + 1);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> postings;
    postings.reserve(list.size() * 3);
    const std::hash<std::string_view> hash;
    for (std::uint32_t i = 0; i < list.size(); ++i) {
      // Offsets into words, one more than there are representatives. Two words followed by three
      // give 0, 2, 5, so representative 1 owns the three words from index 2.
      first.push_back(static_cast<std::uint32_t>(words.size()));
      for (const std::string_view w : tokens_of(list[i].node->norm)) {
        words.push_back(w);
        postings.emplace_back(hash(w), i);
      }
    }
    first.push_back(static_cast<std::uint32_t>(words.size()));
    auto words_of = [&](std::uint32_t i) {
      // Valid only once words is complete, because its growth can move the data this span points
      // to.
      return std::span<const std::string_view>(words.data() + first[i], first[i + 1] - first[i]);
    };
    std::sort(postings.begin(), postings.end());
    // Two words of one representative with the same hash leave the same entry twice, which would
    // pair that representative with itself.
    postings.erase(std::unique(postings.begin(), postings.end()), postings.end());
    std::vector<std::uint64_t> candidates_of_type;
    for (std::size_t start = 0; start < postings.size();) {
      std::size_t end = start;
      while (end < postings.size() && postings[end].first == postings[start].first) ++end;
      // A word held by n representatives gives n(n-1)/2 pairs, so very common words are passed
      // over to bound the work. Two labels can still meet through a rarer word they share.
      if (end - start <= MAX_TOKEN_SHARERS)
        for (std::size_t x = start; x < end; ++x)
          for (std::size_t y = x + 1; y < end; ++y)
            candidates_of_type.push_back((static_cast<std::uint64_t>(postings[x].second) << 32) | postings[y].second);
      start = end;
    }
    // Each pair sharing a token is scored once.
    std::sort(candidates_of_type.begin(), candidates_of_type.end());
    // The lower index sits in the upper 32 bits, as each run is sorted by index. Representatives 3
    // and 7 therefore give one key however many words they share, and the repeats fall away here.
    candidates_of_type.erase(std::unique(candidates_of_type.begin(), candidates_of_type.end()), candidates_of_type.end());
    for (const std::uint64_t key : candidates_of_type) {
      const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key & 0xffffffffu);
      const double s = jaccard(words_of(a), words_of(b));
      if (s >= NEAR_THRESHOLD) pairs.push_back({list[a].node, list[b].node, s});
    }
  }
  // Best scores first, with ids settling ties, so the cut to MAX_NEAR_PAIRS picks the same pairs
  // from the same data on every run.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
    if (x.score != y.score) return x.score > y.score;
    if (x.a->id != y.a->id) return x.a->id < y.a->id;
    return x.b->id < y.b->id;
  });
  if (pairs.size() > MAX_NEAR_PAIRS) pairs.resize(MAX_NEAR_PAIRS);
  ordered_json near = ordered_json::array();
  for (const auto& p : pairs) {
    const Eligible& a = *p.a;
    const Eligible& b = *p.b;
    // The score is rounded to three decimals, so 2/3 is given as 0.667, and later becomes the
    // proposal's confidence. The threshold was applied to the unrounded value. Creation times are
    // keyed by id as text, the form created_of looks up.
    near.push_back({{"a", brief(a)},
                    {"b", brief(b)},
                    {"score", std::nearbyint(p.score * 1000.0) / 1000.0},
                    {"created",
                     {{std::to_string(a.id), shown.of(a.id).created_at}, {std::to_string(b.id), shown.of(b.id).created_at}}}});
  }
  ordered_json stale = ordered_json::array();
  RowCheck check(con);
  const util::Instant now = clock.now();
  for (const auto& n : find_nodes(con, std::string("claim"))) {
    if (window_over(n.valid_until, now)) continue;
    // A claim is stale when at least one reference could be checked and none of those checked
    // exists. One surviving row keeps it, and so does evidence made up wholly of references that
    // cannot be checked, which proves nothing either way.
    bool checked = false, present = false;
    for (const auto& ref : refs_of(n.evidence_text)) {
      const auto e = check.exists(ref);
      if (!e) continue;
      checked = true;
      if (*e) {
        present = true;
        break;
      }
    }
    if (checked && !present) stale.push_back({{"id", n.id}, {"label", n.label}, {"type", n.type}});
  }
  return {{"exact", exact}, {"near", near}, {"stale", stale}};
}

namespace {

// The merges of a night rewrite edge and index pages all over the file in one
// transaction; in the default page cache its dirty pages spill to the log and
// are read back again and again, a cost that grows faster than the graph.
// The cache is widened for the transaction (within the jobs' memory bound)
// and given back after it.
// Each write statement there (triggers, foreign keys) keeps a statement
// journal of the pages it changes that the transaction already changed; once
// one outgrows its memory buffer it lives in a temp file for the rest of the
// transaction, a write call per page of every later statement. Temp storage in
// memory keeps it there; it is emptied after each statement.
class MergeCache {
 public:
  explicit MergeCache(store::Db& con)
      : con_(con),
        before_(con.scalar_int("PRAGMA cache_size").value_or(-2000)),
        temp_before_(con.scalar_int("PRAGMA temp_store").value_or(0)) {
    con_.exec("PRAGMA cache_size = " + std::to_string(MERGE_CACHE_SIZE));
    set_temp_store(MERGE_TEMP_STORE);
  }
  MergeCache(const MergeCache&) = delete;
  MergeCache& operator=(const MergeCache&) = delete;
  ~MergeCache() {
    // An exception leaving a destructor would end the program, so a failed reset is swallowed and
    // the temp setting is still restored after it.
    try {
      con_.exec("PRAGMA cache_size = " + std::to_string(before_));
    } catch (...) {
    }
    set_temp_store(temp_before_);
  }

 private:
  // Changing it drops the connection's temp tables, so it is left alone where any exist.
  void set_temp_store(std::int64_t mode) {
    try {
      // An unchanged mode is left alone, and a count that gives no value is treated as if temp
      // tables existed. A failure here costs speed, not correctness, so the merge goes on with the
      // old setting.
      if (con_.scalar_int("PRAGMA temp_store").value_or(-1) == mode) return;
      if (con_.scalar_int("SELECT COUNT(*) FROM temp.sqlite_master").value_or(1) != 0) return;
      con_.exec("PRAGMA temp_store = " + std::to_string(mode));
    } catch (...) {
    }
  }

  store::Db& con_;
  std::int64_t before_;
  std::int64_t temp_before_;
};

}  // namespace

long long merge_exact(store::Db& con, const util::Clock& clock, const ordered_json& groups) {
  const std::string now = util::iso_utc(clock.now());
  // Declared outside the body, so the settings change before all_or_nothing begins a transaction
  // and are restored after it commits or rolls back. SQLite refuses a change of temp_store inside
  // a transaction.
  const MergeCache cache(con);
  return all_or_nothing(con, [&] {
    long long merged = 0;
    for (const auto& g : groups) {
      std::vector<Node> live;
      // The groups are a list made earlier, so ids are made distinct and nodes that are no longer
      // active are dropped. A group left with fewer than two has nothing to merge.
      std::set<std::int64_t> ids;
      for (const auto& m : g)
        if (m.is_object() && m["id"].is_number_integer()) ids.insert(m["id"].get<std::int64_t>());
      for (auto id : ids)
        if (auto n = active_node(con, id)) live.push_back(std::move(*n));
      if (live.size() < 2) continue;
      // The set above yields id order, so the nodes are sorted again by age: live[0] is the keeper
      // and the others go into it one at a time.
      std::sort(live.begin(), live.end(), [](const Node& a, const Node& b) {
        return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
      });
      for (std::size_t i = 1; i < live.size(); ++i)
        if (merge_into(con, now, live[i].id, live[0].id)) ++merged;
    }
    // Runs even when there are no groups, in the same transaction as the merges. What it repeats
    // is not part of the returned count.
    repoint_earlier_merges(con, now);
    return merged;
  });
}

long long propose_same_name(store::Db& con, const util::Clock& clock, const ordered_json& groups) {
  const std::string now = util::iso_utc(clock.now());
  long long written = 0;
  for (const auto& g : groups) {
    if (!g.is_array() || g.size() < 2) continue;
    // The first member is the oldest, as candidates sorted the group. Three places with one name
    // give two proposals, both keeping the first, with the reason same_name_place.
    const auto& first = g[0];
    for (std::size_t i = 1; i < g.size(); ++i)
      if (write_proposal(con, now, "merge", first["id"].get<std::int64_t>(), g[i]["id"].get<std::int64_t>(),
                         std::nullopt, "same_name_" + g[i]["type"].get<std::string>(), 0.5))
        ++written;
  }
  if (written) con.commit();
  return written;
}

long long propose_stale(store::Db& con, const util::Clock& clock, const ordered_json& stale) {
  const std::string now = util::iso_utc(clock.now());
  long long written = 0;
  for (const auto& s : stale)
    if (write_proposal(con, now, "stale", std::nullopt, std::nullopt, s["id"].get<std::int64_t>(),
                       "every evidence row is gone", 1.0))
      ++written;
  con.commit();
  return written;
}

long long propose_with_model(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                             const ordered_json& near_pairs, const ordered_json& stale, const Model& model,
                             std::ostream& err) {
  // run passes an empty list here, having recorded the stale claims itself whether or not a model
  // is named.
  long long written = stale.empty() ? 0 : propose_stale(con, clock, stale);
  if (!near_pairs.is_array() || near_pairs.empty()) return written;
  const std::string stance = model.stance ? model.stance(cfg) : std::string();
  const std::string system = stance.empty() ? std::string(TASK) : stance + "\n\n" + TASK;
  const ordered_json schema = answer_schema();
  // A caller's own ask takes precedence over the local model call. The fallback holds cfg, con and
  // clock by reference, which is sound because ask does not outlive this function.
  const Ask ask = model.ask ? model.ask : Ask([&](const std::string& s, const std::string& u, const ordered_json& sc) {
    return llm::json_call::ollama_json(cfg, s, u, &con, "graph-tidy", sc, &clock, true);
  });
  // Batches stand alone: the proposals of one are committed before the next is asked for, and a
  // failed answer loses its own batch while the loop goes on.
  for (std::size_t start = 0; start < near_pairs.size(); start += MODEL_BATCH) {
    const std::size_t end = std::min(near_pairs.size(), start + MODEL_BATCH);
    ordered_json packet = ordered_json::array();
    std::vector<const ordered_json*> batch;
    for (std::size_t i = start; i < end; ++i) {
      const ordered_json& p = near_pairs[i];
      batch.push_back(&p);
      ordered_json item = ordered_json::object();
      for (const char* side : {"a", "b"}) {
        const auto id = p[side]["id"].get<std::int64_t>();
        item[side] = {{"id", id},
                      {"type", p[side]["type"]},
                      {"label", p[side]["label"]},
                      {"created", created_of(p, id).substr(0, 10)}};
      }
      packet.push_back(std::move(item));
    }
    // Agreed pairs are collected here and written after the whole answer has been checked, so one
    // malformed item discards the batch and no half-read answer reaches the table.
    std::vector<std::pair<const ordered_json*, std::string>> same;
    try {
      const ordered_json answer = ask(system, util::compact_json(ordered_json{{"pairs", packet}}), schema);
      if (!answer.is_object() || !answer.contains("merges") || !answer["merges"].is_array())
        throw util::PayloadError("tidy answer without merges");
      for (const auto& m : answer["merges"]) {
        if (!m.is_object() || !m.contains("keep") || !m.contains("drop") || !m["keep"].is_number_integer() ||
            !m["drop"].is_number_integer() || !m.contains("same") || !m["same"].is_boolean())
          throw util::PayloadError("tidy answer item malformed");
        const auto keep = m["keep"].get<std::int64_t>(), drop = m["drop"].get<std::int64_t>();
        const ordered_json* pair = nullptr;
        for (const auto* p : batch) {
          const auto a = (*p)["a"]["id"].get<std::int64_t>(), b = (*p)["b"]["id"].get<std::int64_t>();
          // The ids may come back in either order, since which node is kept is settled below.
          if ((keep == a && drop == b) || (keep == b && drop == a)) pair = p;
        }
        // With pairs 4, 9 and 6, 11 in the batch, an answer joining 4 and 11 is refused although
        // both ids were sent: the two must belong to one pair.
        if (keep == drop || !pair) throw util::PayloadError("tidy answer names ids outside its pairs");
        if (m["same"].get<bool>())
          same.emplace_back(pair, m.contains("reason") && m["reason"].is_string() ? m["reason"].get<std::string>() : "");
      }
    } catch (const std::exception& e) {
      // The log line holds the batch size and the exception's class, leaving out its message and
      // the labels.
      err << "quendo: graph tidy model failed for " << batch.size() << " pair(s): " << util::class_name(e) << std::endl;
      continue;
    }
    const std::string now = util::iso_utc(clock.now());
    for (const auto& [pair, reason] : same) {
      const auto a = (*pair)["a"]["id"].get<std::int64_t>(), b = (*pair)["b"]["id"].get<std::int64_t>();
      const std::string ca = created_of(*pair, a), cb = created_of(*pair, b);
      // The older node is kept, whatever the model said.
      const bool a_older = ca != cb ? ca < cb : a < b;
      if (write_proposal(con, now, "merge", a_older ? a : b, a_older ? b : a, std::nullopt,
                         privacy::collapse_ws(reason), (*pair)["score"].get<double>()))
        ++written;
    }
    con.commit();
  }
  return written;
}

long long apply_accepted(store::Db& con, const util::Clock& clock) {
  const std::string now = util::iso_utc(clock.now());
  return all_or_nothing(con, [&] {
    long long applied = 0;
    for (const auto& r : con.query("SELECT id, kind, keep_id, drop_id, node_id FROM graph_tidy_proposals "
                                   "WHERE status = 'accepted' ORDER BY id")) {
      const std::string kind = r.get_text("kind");
      if (kind == "merge" && r.opt_int("keep_id") && r.opt_int("drop_id")) {
        // The result is not looked at: when either node is no longer active nothing moves, yet the
        // proposal is still marked applied below and does not come back in the next run.
        merge_into(con, now, *r.opt_int("drop_id"), *r.opt_int("keep_id"));
      } else if (kind == "stale" && r.opt_int("node_id")) {
        // A stale claim is superseded with a tidy mark and is given no merged_into, as it has no
        // keeper to be led back to.
        if (auto n = active_node(con, *r.opt_int("node_id"))) {
          ordered_json props = n->props();
          if (!props.is_object()) props = ordered_json::object();
          props["tidy"] = "stale";
          con.exec("UPDATE graph_nodes SET props = ?, status = 'superseded', updated_at = ? WHERE id = ?",
                   {util::compact_json(props), now, n->id});
        }
      }
      // COALESCE keeps the time decide wrote when the proposal was accepted and fills in the
      // current time only where none is stored.
      applied += con.exec("UPDATE graph_tidy_proposals SET status = 'applied', decided_at = COALESCE(decided_at, ?) "
                          "WHERE id = ? AND status = 'accepted'",
                          {now, r.get_int("id")});
    }
    return applied;
  });
}

ordered_json run(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const Model& model,
                 std::ostream& err) {
  // All lists are taken before the first write, so the steps below work from one picture and check
  // again, where they merge, that the nodes are still active.
  const ordered_json c = candidates(con, clock);
  ordered_json merge_groups = ordered_json::array(), review_groups = ordered_json::array();
  for (const auto& g : c["exact"]) {
    // candidates groups within one type, so the first member's type holds for the whole group.
    const std::string type = g[0]["type"].get<std::string>();
    if (among(REVIEW_ONLY_TYPES(), type))
      review_groups.push_back(g);
    else if (among(MERGE_TYPES(), type))
      merge_groups.push_back(g);
  }
  const long long merged = merge_exact(con, clock, merge_groups);
  const long long same_name = propose_same_name(con, clock, review_groups);
  const long long stale = propose_stale(con, clock, c["stale"]);
  std::string local;
  if (cfg.is_object() && cfg.contains("local_model") && cfg["local_model"].is_object()) {
    const auto& lm = cfg["local_model"];
    // A name of blanks alone is stripped to nothing and counts as no model, which skips the near
    // pairs but none of the other steps.
    if (lm.contains("name") && lm["name"].is_string()) local = privacy::strip(lm["name"].get<std::string>());
  }
  const bool skipped = local.empty();
  const long long near =
      skipped ? 0 : propose_with_model(con, cfg, clock, c["near"], ordered_json::array(), model, err);
  // Last, and also when the model was skipped. Proposals written above have the status proposed,
  // so they wait for decide and are applied by a later call.
  const long long applied = apply_accepted(con, clock);
  return {{"exact_merged", merged}, {"near_proposed", near},  {"stale_proposed", stale},
          {"same_name_proposed", same_name}, {"model_skipped", skipped}, {"applied", applied}};
}

ordered_json pending_proposals(store::Db& con, int limit) {
  ordered_json out = ordered_json::array();
  for (const auto& r : con.query("SELECT id, kind, keep_id, drop_id, node_id, reason, confidence, created_at "
                                 "FROM graph_tidy_proposals WHERE status = 'proposed' ORDER BY created_at, id LIMIT ?",
                                 {limit})) {
    ordered_json row = {{"id", r.get_int("id")},
                        {"kind", r.get_text("kind")},
                        {"reason", r.get_text("reason")},
                        {"confidence", r.get_double("confidence")},
                        {"created_at", r.get_text("created_at")}};
    for (const char* side : {"keep", "drop", "node"}) {
      // A merge row fills keep and drop and a stale row fills node, so sides without an id are
      // left out of the result. An id whose node cannot be found is still listed, with empty type
      // and label.
      const auto id = r.opt_int(std::string(side) + "_id");
      if (!id) continue;
      const auto n = get_node(con, *id);
      row[side] = n ? ordered_json{{"id", n->id}, {"type", n->type}, {"label", n->label}}
                    : ordered_json{{"id", *id}, {"type", ""}, {"label", ""}};
    }
    out.push_back(std::move(row));
  }
  return out;
}

bool decide(store::Db& con, const util::Clock& clock, std::int64_t proposal_id, bool accept) {
  // The status test makes a decision final: a second call on the same proposal changes no row and
  // returns false, as does an unknown id. Accepting touches no node yet; apply_accepted carries it
  // out.
  const auto changed = con.exec("UPDATE graph_tidy_proposals SET status = ?, decided_at = ? "
                                "WHERE id = ? AND status = 'proposed'",
                                {accept ? "accepted" : "rejected", util::iso_utc(clock.now()), proposal_id});
  con.commit();
  return changed == 1;
}

}  // namespace kavio::graph::tidy_night
