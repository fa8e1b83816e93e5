/*
 * Applies an owner's corrections, confirmations and rejections to profile rows, graph nodes and
 * edges, and answers with JSON text. correction_route picks a handler by path and parses the body;
 * the handler checks its fields, looks up its target and then does its writes inside
 * in_one_transaction. Graph handlers pass the touched node ids to retire before the commit, so
 * dependent work changes together with the fact. Profile handlers refresh the prompt in the same
 * transaction, then answer with the whole belief list read back after the commit.
 */
#include "graph/routes.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/knowledge.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::graph {

using nlohmann::ordered_json;
using store::Db;

namespace {

// Evidence entry that marks a profile row as settled by the owner; mind_correct writes it as the
// sole entry, mind_confirm appends it to what is kept.
constexpr const char* PROFILE_CONFIRMATION = "owner:profile-confirmation";

RouteAnswer answer(int status, const ordered_json& body) { return {status, util::readable_json(body)}; }
RouteAnswer deny(int status, const std::string& message) { return answer(status, {{"error", message}}); }
RouteAnswer ok_graph() { return answer(200, {{"ok", true}, {"applied_to", "graph"}}); }

// A non-empty string after trimming, else none.
std::optional<std::string> text_field(const ordered_json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string t = util::trim(it->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

// A JSON integer (booleans are not ids).
std::optional<std::int64_t> id_field(const ordered_json& body) {
  auto it = body.find("id");
  // The number 5 passes, while 5.0 and "5" give none, which the handlers answer with 400.
  if (it == body.end() || it->is_boolean() || !(it->is_number_integer() || it->is_number_unsigned()))
    return std::nullopt;
  return it->get<std::int64_t>();
}

// A missing or null kind takes the caller's fallback, but a kind of another JSON type becomes an
// empty string, which no handler accepts. So {"kind": 3} is refused rather than treated as the
// default.
std::string kind_field(const ordered_json& body, const char* fallback) {
  auto it = body.find("kind");
  if (it == body.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : std::string();
}

// Retires the work that relied on the nodes: the cases are marked, and for a
// correction or rejection their actions are rejected and their gaps closed.
void retire(Db& con, const util::Clock& clock, const CorrectionHooks& hooks, const std::vector<std::int64_t>& ids,
            const std::string& change, const std::string& detail) {
  // The action and gap ids come only from this hook, so without it the other two hooks have
  // nothing to work on.
  if (!hooks.record_premise_change) return;   // no responsibility cases yet
  // The detail is cut to 500 bytes before it is handed over.
  const PremiseChange pc = hooks.record_premise_change(con, clock, ids, change, detail.substr(0, 500));
  // A confirmation leaves the premise standing, so the actions and gaps built on it stay as they
  // are.
  if (change == "confirmed") return;
  if (hooks.reject_action)
    for (auto a : pc.action_ids) hooks.reject_action(con, clock, a);
  if (hooks.resolve_gaps && !pc.gap_ids.empty()) hooks.resolve_gaps(con, clock, pc.gap_ids, "superseded");
}

// Runs the writes of one request as one transaction: committed when fn
// returns, rolled back (and the error passed on) when it throws.
template <class F>
RouteAnswer in_one_transaction(Db& con, F&& fn) {
  // A transaction that is already open is joined, and the commit below then ends it too. Otherwise
  // the write lock is taken up front, so a busy database fails before fn has written anything.
  if (!con.in_transaction()) con.begin_immediate();
  try {
    // Any normal return from fn leads to the commit, whatever status it carries; only an exception
    // takes the rollback path.
    RouteAnswer a = fn();
    con.commit();
    return a;
  } catch (...) {
    con.rollback();
    throw;
  }
}

const char* const CORRECTABLE_SOURCE_TABLES[] = {"memory_items", "promises"};

// The first evidence reference naming a row of a correctable source table.
std::optional<std::pair<std::string, std::int64_t>> _graph_evidence_source(const Node& node) {
  // The first usable reference wins, so list order matters. With ["mind:correction", "promises:7"]
  // the first entry is skipped because its id is not made of digits, and the result is
  // {"promises", 7}. Had "memory_items:4" stood first, graph_correct would leave the promise row
  // alone.
  for (const auto& ref : node.evidence()) {
    if (!ref.is_string()) continue;
    const std::string r = ref.get<std::string>();
    const auto colon = r.find(':');
    if (colon == std::string::npos) continue;
    const std::string table = r.substr(0, colon), id = r.substr(colon + 1);
    // Up to 18 digits always fit a signed 64-bit integer, so std::stoll below cannot overflow; an
    // empty id or a sign is refused as well.
    if (id.empty() || id.size() > 18 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    for (const char* t : CORRECTABLE_SOURCE_TABLES)
      if (table == t) return std::make_pair(table, std::stoll(id));
  }
  return std::nullopt;
}

// The promise row takes the owner's text and confirmation; no commit.
bool _correct_promise(Db& con, std::int64_t promise_id, const std::string& text) {
  // True only when exactly one row was changed, so the caller does not record a correction for a
  // promise id that has no row.
  return con.exec("UPDATE promises SET what = ?, user_confirmed = 1 WHERE id = ?", {text, promise_id}) == 1;
}

// Cuts to n UTF-8 characters, not bytes, so that a multi-byte character is not split. For "añb"
// and n = 2, i goes 0, 1, 3 and the result is the three bytes of "añ".
std::string cut_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence; a sequence broken off at the end can carry i
    // past the string, hence the min below.
    i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    ++chars;
  }
  return s.substr(0, std::min(i, s.size()));
}

// Entries that are not strings are dropped, so they do not survive when the list is written back.
std::vector<std::string> evidence_strings(const ordered_json& list) {
  std::vector<std::string> out;
  for (const auto& e : list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Starts an upsert from the node's present values, so a handler changes just the fields it means
// to and the others are written back as they were.
Fields fields_of(const Node& n) {
  Fields f;
  f.label = n.label;
  f.confidence = n.confidence;
  f.evidence = evidence_strings(n.evidence());
  f.user_confirmed = n.user_confirmed;
  f.valid_from = n.valid_from;
  f.valid_until = n.valid_until;
  return f;
}

// Makes a readable label from a dotted key when no interview question supplies one:
// "work.job_title" becomes "work · job title".
std::string default_label(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '.') out += " \xc2\xb7 ";
    else if (c == '_') out += ' ';
    else out += c;
  }
  return out;
}

// Null and any other kind of value become an empty string, so callers can read a column without
// checking its type first.
std::string route_text(const store::Value& v) {
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
  if (std::holds_alternative<double>(v)) return util::float_repr(std::get<double>(v));
  return "";
}

RouteAnswer beliefs(Db& con, const CorrectionHooks& hooks) {
  return answer(200, {{"beliefs", mind_beliefs(con, hooks)}});
}

// json_set changes this one property and keeps the others. It does not commit, so it belongs
// inside the caller's transaction.
void mark_owner_corrected(Db& con, const util::Clock& clock, std::int64_t node_id) {
  con.exec("UPDATE graph_nodes SET props = json_set(props, '$.owner_corrected', 1), updated_at = ? WHERE id = ?",
           {util::iso_utc(clock.now()), node_id});
}

}  // namespace

ordered_json mind_beliefs(Db& con, const CorrectionHooks& hooks) {
  // A null user_confirmed counts as unconfirmed, both in this ordering and in the flag computed
  // below.
  auto rows = select(con, "person_profile",
                     "SELECT key, value, user_confirmed FROM person_profile "
                     "ORDER BY CASE WHEN COALESCE(user_confirmed, 0) = 1 THEN 0 ELSE 1 END, key")
                  .fetchall();
  ordered_json list = ordered_json::array();
  for (const auto& r : rows) {
    const std::string key = route_text(r["key"]);
    std::optional<std::string> label;
    if (hooks.interview_label) label = hooks.interview_label(key);
    const bool confirmed = !r.is_null("user_confirmed") && route_text(r["user_confirmed"]) == "1";
    list.push_back({{"key", key},
                    {"label", label ? *label : default_label(key)},
                    {"value", privacy::rehydrate(con, route_text(r["value"]))},
                    {"confirmed", confirmed}});
  }
  return list;
}

RouteAnswer mind_correct(Db& con, const util::Clock& clock, const ordered_json& body, const CorrectionHooks& hooks) {
  const auto key = text_field(body, "key");
  if (!key) return deny(400, "key required");
  const auto value = text_field(body, "value");
  if (!value) return deny(400, "value must be a non-empty string");
  // Stored text is the scrubbed form; mind_beliefs turns it back with rehydrate when it builds the
  // answer.
  const std::string scrubbed = privacy::scrub(con, *value, false);
  in_one_transaction(con, [&] {
    bool done = false;
    // A claim node for the key is corrected through correct first. When there is no such node, or
    // correct reports false, the profile row is written directly instead, and retire is not called
    // on that path.
    if (auto node = get_node_by_key(con, "claim", "profile:" + *key)) {
      if (correct(con, clock, *node, scrubbed)) {
        retire(con, clock, hooks, {node->id}, "corrected", "owner corrected profile");
        done = true;
      }
    }
    if (!done) {
      ordered_json values = {{"key", *key},
                             {"value", scrubbed},
                             {"confidence", 1.0},
                             {"user_confirmed", 1},
                             {"evidence", util::compact_json(ordered_json::array({PROFILE_CONFIRMATION}))}};
      put(con, "person_profile", values);
      // The lookup is repeated after the put, so that a claim node which exists by now is marked,
      // even if the first lookup found none.
      if (auto node = get_node_by_key(con, "claim", "profile:" + *key)) mark_owner_corrected(con, clock, node->id);
    }
    if (hooks.finalise_prompt) hooks.finalise_prompt(con, clock);
    // in_one_transaction needs an answer to return; this empty one is discarded and the belief
    // list is sent instead.
    return RouteAnswer{};
  });
  return beliefs(con, hooks);
}

RouteAnswer mind_confirm(Db& con, const util::Clock& clock, const ordered_json& body, const CorrectionHooks& hooks) {
  const auto key = text_field(body, "key");
  if (!key) return deny(400, "key required");
  in_one_transaction(con, [&] {
    auto row = select(con, "person_profile", "SELECT key, evidence FROM person_profile WHERE key = ?", {*key})
                   .fetchone();
    // An unknown key changes no row and is not an error: the prompt is still refreshed and the
    // current beliefs are returned with 200.
    if (row) {
      ordered_json values = {{"user_confirmed", 1}};
      // Parsing with exceptions off yields a discarded value for bad text. Evidence that is not a
      // JSON array is then left untouched and only the confirmed flag is set.
      auto ev = ordered_json::parse(route_text((*row)["evidence"]), nullptr, false);
      if (!ev.is_discarded() && ev.is_array()) {
        ordered_json kept = ordered_json::array();
        for (const auto& e : ev) {
          // The rfind call with position 0 is a prefix test. For example ["window:12", "note:3"]
          // ends up as ["note:3", "owner:profile-confirmation"].
          if (e.is_string() && (e.get<std::string>() == "window" || e.get<std::string>().rfind("window:", 0) == 0))
            continue;
          // Dropping an earlier marker before the new one is appended keeps it single, so
          // confirming twice gives the same list.
          if (e.is_string() && e.get<std::string>() == PROFILE_CONFIRMATION) continue;
          kept.push_back(e);
        }
        kept.push_back(PROFILE_CONFIRMATION);
        values["evidence"] = util::compact_json(kept);
      }
      update(con, "person_profile", RecordKey(*key), values);
    }
    if (hooks.finalise_prompt) hooks.finalise_prompt(con, clock);
    return RouteAnswer{};
  });
  return beliefs(con, hooks);
}

RouteAnswer graph_correct(Db& con, const util::Clock& clock, const ordered_json& body, const CorrectionHooks& hooks) {
  if (kind_field(body, "node") != "node") return deny(400, "only nodes can be corrected \xe2\x80\x94 edges: confirm or reject");
  const auto id = id_field(body);
  if (!id) return deny(400, "id required");
  const auto value = text_field(body, "value");
  if (!value) return deny(400, "value must be a non-empty string");
  auto node = get_node(con, *id);
  if (!node) return deny(404, "unknown node");
  const std::string scrubbed = util::trim(privacy::scrub(con, *value, false));
  // Set inside the transaction but read after it, because project_promise may run only once the
  // promise row is committed.
  std::optional<std::int64_t> corrected_promise;
  RouteAnswer a = in_one_transaction(con, [&] {
    bool applied = false;
    try {
      applied = correct(con, clock, *node, scrubbed);
    } catch (const util::ValueError&) {
      con.rollback();   // the check comes before the record's write
      return deny(400, "state must be a number between 0 and 1");
    }
    // False from correct means it did not take the value, so the node is rewritten here, together
    // with the promise row it came from if there is one.
    if (!applied) {
      if (node->type == "promise") {
        const auto source = _graph_evidence_source(*node);
        if (source && source->first == "promises" && _correct_promise(con, source->second, scrubbed))
          corrected_promise = source->second;
      }
      // Not a knowledge record: the node itself takes the owner's value.
      ordered_json props = node->props();
      props["owner_corrected"] = true;
      Fields f = fields_of(*node);
      f.confidence = 1.0;
      f.user_confirmed = 1;
      // The upsert must not commit by itself, or a failure in retire could no longer undo it.
      f.commit = false;
      if (std::find(f.evidence.begin(), f.evidence.end(), "mind:correction") == f.evidence.end())
        f.evidence.push_back("mind:correction");
      // An obligation carries its text in props under tier0.what and keeps its label; other node
      // types take the text as their label, cut to 120 characters.
      if (node->type == "obligation") {
        // Indexing a JSON string or number by key would throw, so anything but an object is
        // replaced by an empty one first.
        if (!props.contains("tier0") || !props["tier0"].is_object()) props["tier0"] = ordered_json::object();
        props["tier0"]["what"] = scrubbed;
      } else {
        f.label = cut_chars(scrubbed, 120);
      }
      upsert_node(con, clock, node->type, node->node_key, props, f);
    }
    retire(con, clock, hooks, {node->id}, "corrected", "owner corrected graph node");
    return answer(200, {{"ok", true}, {"applied_to", "graph"}, {"note", "Updated in the graph."}});
  });
  // The source row holds the owner's text now, so the projection cannot
  // revert it; it refreshes what was derived from the promise.
  if (a.status == 200 && corrected_promise && hooks.project_promise)
    hooks.project_promise(con, clock, *corrected_promise);
  return a;
}

RouteAnswer graph_confirm(Db& con, const util::Clock& clock, const ordered_json& body, const CorrectionHooks& hooks) {
  // There is no default here: the empty fallback fails the next check, so a confirmation must name
  // its kind.
  const std::string kind = kind_field(body, "");
  if (kind != "node" && kind != "edge") return deny(400, "kind must be 'node' or 'edge'");
  const auto id = id_field(body);
  if (!id) return deny(400, "id required");
  if (kind == "node") {
    auto node = get_node(con, *id);
    if (!node) return deny(404, "unknown node");
    return in_one_transaction(con, [&] {
      Fields f = fields_of(*node);
      f.user_confirmed = 1;
      f.commit = false;
      upsert_node(con, clock, node->type, node->node_key, node->props(), f);
      retire(con, clock, hooks, {node->id}, "confirmed", "owner confirmed graph node");
      return ok_graph();
    });
  }
  auto edge = get_edge_by_id(con, *id);
  if (!edge) return deny(404, "unknown edge");
  return in_one_transaction(con, [&] {
    // A confirmed connection holds without a validity window.
    Fields f;
    f.confidence = edge->confidence;
    f.evidence = evidence_strings(edge->evidence());
    f.user_confirmed = 1;
    f.commit = false;
    // The edge is written again by its two ends and its type, not by its id, with its props,
    // confidence and string evidence carried over.
    add_edge(con, clock, edge->src_id, edge->dst_id, edge->type, edge->props(), f);
    // Both end nodes are reported, since work may rest on either side of the connection.
    retire(con, clock, hooks, {edge->src_id, edge->dst_id}, "confirmed", "owner confirmed graph connection");
    return ok_graph();
  });
}

RouteAnswer graph_reject(Db& con, const util::Clock& clock, const ordered_json& body, const CorrectionHooks& hooks) {
  // A body without a kind rejects an edge, whereas graph_correct assumes a node. The same id can
  // therefore mean different things on the two routes.
  const std::string kind = kind_field(body, "edge");
  const auto id = id_field(body);
  if (!id) return deny(400, "id required");
  if (kind == "node") {
    auto node = get_node(con, *id);
    if (!node) return deny(404, "unknown node");
    if (node->node_key == "owner")
      return deny(400, "the owner is the graph's root; reject a fact or connection instead");
    return in_one_transaction(con, [&] {
      // The owner's mark and the rejected status go into one transaction, so neither is stored
      // without the other.
      mark_owner_corrected(con, clock, node->id);
      set_node_status(con, clock, node->id, "rejected", false);
      retire(con, clock, hooks, {node->id}, "rejected", "owner rejected graph node");
      return ok_graph();
    });
  }
  if (kind != "edge") return deny(400, "kind must be 'node' or 'edge'");
  auto edge = get_edge_by_id(con, *id);
  if (!edge) return deny(404, "unknown edge");
  return in_one_transaction(con, [&] {
    // Only the edge changes status; its end nodes keep theirs, though both are named as premises
    // to retire.
    set_edge_status(con, clock, edge->id, "rejected", false);
    retire(con, clock, hooks, {edge->src_id, edge->dst_id}, "rejected", "owner rejected graph connection");
    return ok_graph();
  });
}

std::optional<RouteAnswer> correction_route(std::string_view path, std::string_view body_text, Db& con,
                                            const util::Clock& clock, const CorrectionHooks& hooks) {
  using Fn = RouteAnswer (*)(Db&, const util::Clock&, const ordered_json&, const CorrectionHooks&);
  Fn fn = nullptr;
  if (path == "/api/mind/correct") fn = mind_correct;
  else if (path == "/api/mind/confirm") fn = mind_confirm;
  else if (path == "/api/graph/correct" || path == "/api/mind/graph/correct") fn = graph_correct;
  else if (path == "/api/graph/confirm" || path == "/api/mind/graph/confirm") fn = graph_confirm;
  else if (path == "/api/graph/reject" || path == "/api/mind/graph/reject") fn = graph_reject;
  // The path is tested before the body is parsed, so another route's request yields none even when
  // its body is not JSON. The HTTP method is not seen here.
  if (!fn) return std::nullopt;
  auto body = ordered_json::parse(body_text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return deny(400, "expected JSON");
  return fn(con, clock, body, hooks);
}

}  // namespace kavio::graph
