// kavio-threads-harness: one call of the thread rooms per run, for tests and
// by-hand checks. Reads one JSON object on standard input, opens the profile
// of QUENDO_DB / QUENDO_CONFIG and prints the answer as one JSON line. Exit 0
// with an answer, 2 for a malformed request (not one JSON object, an unknown
// `call`, a missing or mistyped field), 1 when the profile cannot be opened.
// An optional "now" (UTC text) fixes the clock.
//
//   index_reads {steps: [{op, ...}]}: the steps run in order on one
//     IndexReads over the harness connection; {results: [{value | error,
//     statements}]}, statements counted by the connection's statement trace.
//     Parameters: table, ids / id, prefix, key, text, kind, limit,
//     targets / target, messages / message, node; prime_node_keys takes
//     keys ([[type, key], ...]) and node_by_key a key pair [type, key];
//     event_roles takes its references as targets.
//   marker {node_id, context "marker" | "index"}: {marker, routing_marker,
//     message_refs} through a MarkerContext or an IndexContext.
//   snapshot {node_id}: {revision, marker, source_refs, message_refs,
//     phone_source, evidence_refs, boundary_candidates, next_boundary}.
//   review {node_id}: {outcome}, one care review through the configured
//     model call.
//   terminal / matter_past {node_id}: {result: <object or null>}.
//   care_read {node_id}: {care: <projection or null>}.
//   can_work {node_id, reconsider_automatic?}: {allowed}.
//   engagement_view {node_id}: {view: <EngagementView or null>}.
//   pending_action {case_id}: {pending_action: <PendingAction or null>}.
//   action_fields {fields}: {fields: [...], effect}.
//   anchor {case_id}: {node_id: <id or null>}.
//   direct_message_refs {node_id}: {refs}.
//   wording {op, text | node_id}: {text}; op second_person or short_fact
//     with text, claim_title, source_title or commitment_heading with node_id.
//   facts {node_id}: {title, summary, beginning, developments, resolution,
//     behaviour, admission, modules, group, lead, ask} over the cases that
//     anchor to the node.
//   timeline {node_id, full}: {timeline, processes}.
//   revision {node_ids, form "many" | "single"}: {revisions: {"<id>": hex}}.
//   settle_stalls {}: {node_ids}: the stall sweep over the profile, as the
//     consequence engine runs it.
//   social_attention {previous?}: {result: <the duty result>}: one check of
//     the social-attention duty, with the core program's duty seams.
//
// Thread care's seams are installed from the rooms above, as the core
// program installs them.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agenda/planner/commitment_triage.hpp"
#include "assistant/handoff.hpp"
#include "config/config.hpp"
#include "app/app.hpp"
#include "engagement/engagement.hpp"
#include "responsibility/deadline_watch.hpp"
#include "responsibility/social_attention.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "threads/care/care_gates.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/care/care_review.hpp"
#include "threads/views/engagement_view.hpp"
#include "threads/views/anchors.hpp"
#include "threads/index_reads.hpp"
#include "threads/views/resolution.hpp"
#include "threads/views/revision.hpp"
#include "threads/views/standing.hpp"
#include "threads/thread_cases.hpp"
#include "threads/thread_inputs.hpp"
#include "threads/threads.hpp"
#include "threads/views/timeline.hpp"
#include "threads/thread_rows.hpp"
#include "threads/views/wording.hpp"
#include "util/clock.hpp"
#include "threads/views/operations.hpp"
#include "views/agency_view.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace {

using nlohmann::ordered_json;
namespace ir = kavio::threads::index_reads;
namespace tc = kavio::threads::thread_care;
using kavio::store::Row;

// Thrown for a bad request and turned into exit status 2 by main. It does not derive from
// std::exception, so handlers for that type on the way up leave it alone.
struct Malformed {
  std::string why;
};

// The profile could not be opened.
struct NoProfile {
  // The text of the exception that stopped the opening; main prints it and exits with 1.
  std::string why;
};

// Gives a reference into the request, valid only as long as the request lives. A key that is
// present with null is returned as null; only an absent key is refused here, and the typed readers
// below refuse the rest.
const ordered_json& field(const ordered_json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end()) throw Malformed{std::string("field ") + key};
  return *it;
}

// Accepts JSON strings only; a number or null is refused, not converted.
std::string text_field(const ordered_json& req, const char* key) {
  const auto& v = field(req, key);
  if (!v.is_string()) throw Malformed{std::string("field ") + key};
  return v.get<std::string>();
}

// Accepts whole JSON numbers only: 3 passes, while 3.5, "3" and true are refused.
std::int64_t int_field(const ordered_json& req, const char* key) {
  const auto& v = field(req, key);
  if (!v.is_number_integer()) throw Malformed{std::string("field ") + key};
  return v.get<std::int64_t>();
}

// Keeps the order and any duplicates, so [7, null, 7] gives {7, 7}. One entry of another type
// refuses the whole request.
std::vector<std::int64_t> ids_field(const ordered_json& req, const char* key) {
  const auto& v = field(req, key);
  if (!v.is_array()) throw Malformed{std::string("field ") + key};
  std::vector<std::int64_t> out;
  for (const auto& e : v) {
    if (e.is_null()) continue;   // null ids are ignored, as the reads ignore them
    if (!e.is_number_integer()) throw Malformed{std::string("field ") + key};
    out.push_back(e.get<std::int64_t>());
  }
  return out;
}

// Unlike ids_field, a null entry is an error here.
std::vector<std::string> texts_field(const ordered_json& req, const char* key) {
  const auto& v = field(req, key);
  if (!v.is_array()) throw Malformed{std::string("field ") + key};
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw Malformed{std::string("field ") + key};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Takes exactly two strings, such as ["person", "a"]. The size is tested before the elements are
// read, and `key` serves only to name the field in the error.
std::pair<std::string, std::string> key_pair(const ordered_json& v, const char* key) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string())
    throw Malformed{std::string("field ") + key};
  return {v[0].get<std::string>(), v[1].get<std::string>()};
}

// Starts from an explicit array, so no rows print as [] and not as null.
ordered_json rows_json(const std::vector<Row>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(kavio::store::row_json(r));
  return out;
}

// A default-made JSON value is null, which is how an absent row is shown.
ordered_json row_json(const std::optional<Row>& r) { return r ? kavio::store::row_json(*r) : ordered_json(); }

// Prints only the database row of the record.
ordered_json node_json(const std::optional<ir::NodeRecord>& n) {
  return n ? kavio::store::row_json(n->row) : ordered_json();
}

using Step = std::function<ordered_json(ir::IndexReads&, const ordered_json&)>;

// Maps each `op` to the read it runs. index_reads_call checks names against this same table, so an
// entry added here is accepted at once. Each step reads its own parameters when it runs; a bad one
// therefore shows up only after the earlier steps have run, and then it refuses the whole request.
const std::map<std::string, Step>& steps() {
  static const std::map<std::string, Step> table{
      {"prime", [](ir::IndexReads& r, const ordered_json& s) {
         // The priming steps have no answer of their own. They give null, and what they did shows
         // in the statement count of this step and of those after it.
         r.prime(text_field(s, "table"), ids_field(s, "ids"));
         return ordered_json();
       }},
      {"row", [](ir::IndexReads& r, const ordered_json& s) {
         return row_json(r.row(text_field(s, "table"), int_field(s, "id")));
       }},
      {"node", [](ir::IndexReads& r, const ordered_json& s) { return node_json(r.node(int_field(s, "id"))); }},
      {"lookup", [](ir::IndexReads& r, const ordered_json& s) {
         return row_json(r.lookup(text_field(s, "table"), int_field(s, "id")));
       }},
      {"prime_node_keys", [](ir::IndexReads& r, const ordered_json& s) {
         const auto& keys = field(s, "keys");
         // Checked first because a range loop over a JSON object would quietly walk its values.
         if (!keys.is_array()) throw Malformed{"field keys"};
         std::vector<std::pair<std::string, std::string>> pairs;
         for (const auto& k : keys) pairs.push_back(key_pair(k, "keys"));
         r.prime_node_keys(pairs);
         return ordered_json();
       }},
      {"node_by_key", [](ir::IndexReads& r, const ordered_json& s) {
         const auto [type, key] = key_pair(field(s, "key"), "key");
         return node_json(r.node_by_key(type, key));
       }},
      {"prime_kv", [](ir::IndexReads& r, const ordered_json& s) {
         r.prime_kv(text_field(s, "prefix"));
         return ordered_json();
       }},
      {"kv", [](ir::IndexReads& r, const ordered_json& s) {
         auto v = r.kv(text_field(s, "key"));
         // Tells an absent key, null, from a stored text, which is printed as a string even when
         // it is empty.
         return v ? ordered_json(*v) : ordered_json();
       }},
      {"by_source", [](ir::IndexReads& r, const ordered_json& s) {
         ordered_json out = ordered_json::object();
         // JSON object keys are text, so the numeric source id is written in decimal: 12 becomes
         // "12", with its rows as an array.
         for (const auto& [src, rows] : r.by_source(text_field(s, "table"))) out[std::to_string(src)] = rows_json(rows);
         return out;
       }},
      {"change", [](ir::IndexReads& r, const ordered_json& s) { return row_json(r.change(int_field(s, "node"))); }},
      {"preference",
       [](ir::IndexReads& r, const ordered_json& s) { return row_json(r.preference(int_field(s, "node"))); }},
      {"care_row", [](ir::IndexReads& r, const ordered_json& s) { return row_json(r.care_row(int_field(s, "node"))); }},
      {"sender_class",
       [](ir::IndexReads& r, const ordered_json& s) { return row_json(r.sender_class(text_field(s, "text"))); }},
      {"permission",
       [](ir::IndexReads& r, const ordered_json& s) { return row_json(r.permission(text_field(s, "text"))); }},
      {"event_roles", [](ir::IndexReads& r, const ordered_json& s) {
         // The references are texts here, while prime_windows reads the same `targets` name as
         // ids.
         return rows_json(r.event_role_rows(texts_field(s, "targets")));
       }},
      {"responsibility_questions", [](ir::IndexReads& r, const ordered_json& s) {
         return rows_json(r.responsibility_questions(int_field(s, "id")));
       }},
      {"obligation_rows",
       [](ir::IndexReads& r, const ordered_json& s) { return rows_json(r.obligation_rows(int_field(s, "id"))); }},
      {"obligation", [](ir::IndexReads& r, const ordered_json& s) { return row_json(r.obligation(int_field(s, "id"))); }},
      {"obligation_by_evidence", [](ir::IndexReads& r, const ordered_json& s) {
         return row_json(r.obligation_by_evidence(text_field(s, "text")));
       }},
      {"live_obligations_citing", [](ir::IndexReads& r, const ordered_json& s) {
         return rows_json(r.live_obligations_citing(int_field(s, "message")));
       }},
      {"open_promises_citing", [](ir::IndexReads& r, const ordered_json& s) {
         return rows_json(r.open_promises_citing(int_field(s, "message")));
       }},
      {"prime_about_people", [](ir::IndexReads& r, const ordered_json& s) {
         r.prime_about_people(ids_field(s, "ids"));
         return ordered_json();
       }},
      {"about_people",
       [](ir::IndexReads& r, const ordered_json& s) { return ordered_json(r.about_people(int_field(s, "node"))); }},
      {"prime_readings", [](ir::IndexReads& r, const ordered_json& s) {
         r.prime_readings(ids_field(s, "messages"));
         return ordered_json();
       }},
      {"readings",
       [](ir::IndexReads& r, const ordered_json& s) { return rows_json(r.readings(int_field(s, "message"))); }},
      {"prime_message_events", [](ir::IndexReads& r, const ordered_json& s) {
         r.prime_message_events(ids_field(s, "messages"));
         return ordered_json();
       }},
      {"message_events",
       [](ir::IndexReads& r, const ordered_json& s) { return rows_json(r.message_events(int_field(s, "message"))); }},
      {"prime_windows", [](ir::IndexReads& r, const ordered_json& s) {
         // Kind and limit are given again in the `window` step, which asks for one target where
         // this one takes a list.
         r.prime_windows(text_field(s, "kind"), static_cast<int>(int_field(s, "limit")), ids_field(s, "targets"));
         return ordered_json();
       }},
      {"window", [](ir::IndexReads& r, const ordered_json& s) {
         return rows_json(r.window(text_field(s, "kind"), static_cast<int>(int_field(s, "limit")), int_field(s, "target")));
       }},
      {"prime_replies", [](ir::IndexReads& r, const ordered_json& s) {
         r.prime_replies(ids_field(s, "messages"));
         return ordered_json();
       }},
      {"reply", [](ir::IndexReads& r, const ordered_json& s) { return row_json(r.reply(int_field(s, "message"))); }},
  };
  return table;
}

// Loads the configuration and opens the database as one step, turning a failure of either into
// NoProfile. The configuration is loaded even when the caller passes no `cfg`, so an unreadable
// one fails those calls too. Callers check most of their fields before coming here, so that a
// malformed request ends with 2 even when the profile is unusable.
kavio::store::Db open_profile(ordered_json* cfg = nullptr) {
  try {
    auto c = kavio::config::load_config();   // an unreadable configuration is an unopenable profile
    if (cfg) *cfg = std::move(c);
    return kavio::store::open_db();
  } catch (const std::exception& e) {
    throw NoProfile{e.what()};
  }
}

// The request's clock: its "now", else the system's.
std::unique_ptr<kavio::util::Clock> clock_of(const ordered_json& req) {
  // The parsed value is used without a test because main has already refused a `now` that is not a
  // string or does not parse. A new way in has to make the same check first.
  if (auto now = req.find("now"); now != req.end())
    return std::make_unique<kavio::util::FixedClock>(*kavio::util::parse_iso_utc(now->get<std::string>()));
  return std::make_unique<kavio::util::SystemClock>();
}

// Computes the marker of one node through either kind of context, so a test can ask for both and
// compare the answers.
ordered_json marker_call(const ordered_json& req) {
  const auto node = int_field(req, "node_id");
  const auto kind = text_field(req, "context");
  if (kind != "marker" && kind != "index") throw Malformed{"field context"};
  ordered_json cfg;
  auto con = open_profile(&cfg);
  // Held through the base type: IndexContext is a MarkerContext, so the calls below are the same
  // for both kinds.
  std::unique_ptr<tc::MarkerContext> ctx;
  if (kind == "index") ctx = std::make_unique<tc::IndexContext>(con, cfg);
  else ctx = std::make_unique<tc::MarkerContext>(con, cfg);
  ordered_json details = ordered_json::object();
  // `details` is filled by the call as a side result; the message references are taken from it, or
  // an empty array when it has none.
  const auto marker = tc::_marker(con, node, std::nullopt, {}, *ctx, &details);
  ordered_json out = ordered_json::object();
  out["marker"] = marker;
  out["routing_marker"] = tc::_routing_marker(*ctx);
  out["message_refs"] = details.contains("message_refs") ? details["message_refs"] : ordered_json::array();
  return out;
}

ordered_json snapshot_call(const ordered_json& req) {
  const auto node = int_field(req, "node_id");
  ordered_json cfg;
  auto con = open_profile(&cfg);
  const auto clock = clock_of(req);
  // One context serves the whole call, so the snapshot is built over the same connection and
  // configuration as the rest.
  tc::MarkerContext ctx(con, cfg);
  const std::string zone = cfg.is_object() && cfg.contains("timezone") && cfg["timezone"].is_string()
                               ? cfg["timezone"].get<std::string>()
                               : "UTC";
  const auto snap = tc::source_snapshot(con, node, clock.get(), zone, &ctx);
  // Has to come before the copies below, which read the snapshot by name. It is const, and reading
  // a missing key of a const JSON object is undefined, so the five names must be there.
  if (snap.is_null()) return ordered_json{{"snapshot", nullptr}};
  ordered_json out = ordered_json::object();
  for (const char* k : {"revision", "marker", "source_refs", "message_refs", "phone_source"}) out[k] = snap[k];
  out["evidence_refs"] = tc::_evidence_refs(snap);
  out["boundary_candidates"] = tc::_boundary_candidates(snap);
  // The boundary is sought from the request's clock, so a fixed `now` makes it repeatable; null
  // means there is none.
  const auto next = tc::_next_boundary(snap, clock->now());
  out["next_boundary"] = next ? ordered_json(*next) : ordered_json();
  return out;
}

ordered_json review_call(const ordered_json& req) {
  const auto node = int_field(req, "node_id");
  ordered_json cfg;
  auto con = open_profile(&cfg);
  const auto clock = clock_of(req);
  tc::MarkerContext ctx(con, cfg);
  const std::string zone = cfg.is_object() && cfg.contains("timezone") && cfg["timezone"].is_string()
                               ? cfg["timezone"].get<std::string>()
                               : "UTC";
  const auto snap = tc::source_snapshot(con, node, clock.get(), zone, &ctx);
  // The review gets the snapshot just taken, with the same clock and context, so both steps see
  // the node at one moment when `now` is fixed.
  return ordered_json{{"outcome", tc::_review_due_impl(con, *clock, node, snap, cfg, {}, &ctx)}};
}

// The gates and views read the profile without configuration, as the
// thread index does.
ordered_json gate_call(const std::string& call, const ordered_json& req) {
  // Needs only the request, so it is answered before any profile is opened and works without one.
  if (call == "action_fields") {
    const auto& fields = field(req, "fields");
    return ordered_json{{"fields", kavio::threads::engagement_view::_action_fields(fields)},
                        {"effect", kavio::threads::engagement_view::_action_effect(fields)}};
  }
  if (call == "pending_action") {
    const auto id = int_field(req, "case_id");
    auto con = open_profile();
    // Only these three columns reach the projection. An unknown case gives null, not an error.
    const auto row = con.query_one("SELECT id, state, action_id FROM responsibilities WHERE id = ?", {id});
    if (!row) return ordered_json{{"pending_action", nullptr}};
    return ordered_json{{"pending_action", kavio::threads::engagement_view::_pending_action(con, kavio::store::row_json(*row))}};
  }
  const auto node = int_field(req, "node_id");
  // Used by can_work alone, but a value that is not a boolean is refused for every call that gets
  // this far. Left out, it counts as false.
  bool reconsider = false;
  if (auto r = req.find("reconsider_automatic"); r != req.end()) {
    if (!r->is_boolean()) throw Malformed{"field reconsider_automatic"};
    reconsider = r->get<bool>();
  }
  auto con = open_profile();
  const auto clock = clock_of(req);
  if (call == "terminal") return ordered_json{{"result", tc::deterministic_terminal(con, *clock, node)}};
  if (call == "matter_past") return ordered_json{{"result", tc::matter_past(con, *clock, node)}};
  if (call == "care_read") return ordered_json{{"care", tc::read(con, *clock, node)}};
  if (call == "can_work") return ordered_json{{"allowed", tc::can_work(con, *clock, node, nullptr, reconsider)}};
  // What remains is engagement_view: main sends only seven names here, and the other six have
  // returned by now. A new name added in main needs its own branch above, or it would be answered
  // as this one.
  return ordered_json{{"view", kavio::threads::engagement_view::_engagement_projection(con, nullptr, *clock, node)}};
}

// Tests for an object first, then for the key, then for its type, so an empty or odd configuration
// falls back to UTC without throwing.
std::string zone_of(const ordered_json& cfg) {
  return cfg.is_object() && cfg.contains("timezone") && cfg["timezone"].is_string() ? cfg["timezone"].get<std::string>()
                                                                                    : "UTC";
}

// The thread facts of one node or case, through one request's bulk reads.
ordered_json facts_call(const std::string& call, const ordered_json& req) {
  namespace an = kavio::threads::anchors;
  namespace wd = kavio::threads::wording;
  namespace rows = kavio::threads::rows;
  // The two text operations need no profile and return at once. The other names are checked here,
  // before the profile is opened, so a wrong `op` is reported as malformed.
  if (call == "wording") {
    const auto op = text_field(req, "op");
    if (op == "second_person") return ordered_json{{"text", wd::_owner_in_second_person(text_field(req, "text"))}};
    if (op == "short_fact") return ordered_json{{"text", wd::_short_fact(text_field(req, "text"))}};
    if (op != "claim_title" && op != "source_title" && op != "commitment_heading") throw Malformed{"field op"};
  }
  // Only `anchor` starts from a case; the other calls start from a node.
  const bool by_case = call == "anchor";
  const auto id = int_field(req, by_case ? "case_id" : "node_id");
  ordered_json cfg;
  auto con = open_profile(&cfg);
  const std::string zone = zone_of(cfg);
  // Shared by all the lookups of this request, including those made inside the anchor and wording
  // functions.
  ir::IndexReads reads(con);
  if (by_case) {
    const auto row = con.query_one("SELECT * FROM responsibilities WHERE id = ?", {id});
    // Stays empty both when the case does not exist and when it has no anchor, so both print as
    // null.
    std::optional<std::int64_t> node;
    if (row) node = an::anchor_for_case(con, *row, nullptr, &reads);
    return ordered_json{{"node_id", node ? ordered_json(*node) : ordered_json()}};
  }
  const auto node = rows::node(con, id, &reads);
  if (call == "direct_message_refs")
    return ordered_json{{"refs", node ? ordered_json(an::_direct_message_refs(con, *node, &reads)) : ordered_json::array()}};
  const auto op = text_field(req, "op");
  // An unknown node gives a null text, but only after `op` has been required above.
  if (!node) return ordered_json{{"text", nullptr}};
  if (op == "claim_title") return ordered_json{{"text", wd::_claim_title(con, *node, nullptr, zone, &reads)}};
  if (op == "source_title") return ordered_json{{"text", wd::_source_title(con, &*node, zone, &reads)}};
  // The only operation left, since the names were checked before the profile was opened. A heading
  // may be absent, and null then says so.
  const auto heading = wd::_commitment_heading(con, *node, zone, &reads);
  return ordered_json{{"text", heading ? ordered_json(*heading) : ordered_json()}};
}

// The facts of one thread as the index and the detail assemble them, from
// the cases that anchor to its node.
struct ThreadFacts {
  // `out` is the whole answer of the `facts` call. The other fields are kept beside it because the
  // `timeline` call builds its own answer from them.
  std::vector<Row> cases;
  ordered_json out = ordered_json::object();
  ordered_json beginning, developments, resolution;
};

// Assembles one thread in dependent steps. The cases come first, then beginning and developments,
// from which the time of the last development is taken. Resolution and the stall test need that
// time; admission needs the stall; standing needs the resolution and whether the thread has ended.
// Moving a step up would feed it an unset value without any error. `detail` chooses the fuller
// form, which the full timeline uses.
ThreadFacts thread_facts(kavio::store::Db& con, const kavio::util::Clock& clock, std::int64_t node_id,
                         const std::string& zone, bool detail) {
  namespace an = kavio::threads::anchors;
  namespace wd = kavio::threads::wording;
  namespace rs = kavio::threads::resolution;
  namespace sd = kavio::threads::standing;
  namespace rows = kavio::threads::rows;
  ir::IndexReads reads(con);
  ThreadFacts f;
  const auto node = rows::node(con, node_id, &reads);
  // Points into the local `node`, and is null when the node does not exist; the steps below must
  // accept that or test for it.
  const auto* source = node ? &*node : nullptr;
  // Reads every case of the profile and keeps those whose anchor is this node. A case with no
  // anchor compares unequal to any id and drops out. The order, by creation and then id, carries
  // over into `f.cases`.
  for (const auto& c : con.query("SELECT * FROM responsibilities ORDER BY created_at, id"))
    if (!kavio::threads::internal_case(c) && an::anchor_for_case(con, c, nullptr, &reads) == node_id) f.cases.push_back(c);
  const auto instructions = con.query("SELECT * FROM thread_instructions WHERE source_node_id = ? ORDER BY id", {node_id});
  const auto drafts = con.query(
      "SELECT * FROM prepared_drafts WHERE source_node_id = ? AND disposition = 'draft' ORDER BY id", {node_id});
  const auto inputs = kavio::threads::inputs::rows_for(con, node_id);
  const auto preference = con.query_one("SELECT * FROM thread_preferences WHERE source_node_id = ?", {node_id});
  const auto care = tc::read(con, clock, node_id);
  const auto engagement = kavio::threads::engagement_view::_engagement_projection(con, nullptr, clock, node_id);
  // The ids of the drafts that are still current, a subset of `drafts`. Its size is what
  // resolution, admission and standing receive, while the full rows go to the developments, the
  // presentation, the behaviour and the standing.
  std::vector<std::int64_t> current;
  for (const auto& d : drafts)
    if (kavio::threads::draft_is_current(con, clock, d)) current.push_back(d.get_int("id"));

  an::DevelopmentInputs din;
  // Holds pointers to the locals above and not copies, so it must not outlive this function and
  // the rows must not be replaced while it is in use.
  din.instructions = &instructions;
  din.drafts = &drafts;
  din.engagement = &engagement;
  din.care = &care;
  din.inputs = &inputs;
  din.zone = zone;
  din.links = detail;
  // The shared reads are passed only in the short form; the detail form gets none here.
  f.beginning = an::_beginning(con, source, f.cases, &clock, zone, detail, detail ? nullptr : &reads);
  f.developments = an::_developments(con, clock, node_id, source, f.cases, din, &reads);
  const auto last = an::_last_development_at(f.beginning, f.developments, f.cases);
  const auto stall = rs::_stall_receipt(con, node_id);

  // Both stay null until something is found and then hold the earliest time, so null later means
  // "no live action" or "no open question".
  ordered_json live_at, question_at;
  for (const auto& c : f.cases) {
    auto aid = rows::int_of(c, "action_id");
    // A case without an action is passed over. An action id whose row is missing gets an empty
    // status, which matches none of the three live ones.
    if (!aid) continue;
    auto a = rows::row(con, "action_outbox", *aid, &reads);
    const std::string status = a ? rows::text_or(*a, "status") : "";
    if (status == "proposed" || status == "approved" || status == "executing") {
      const std::string at = rows::text_or(*a, "created_at");
      // Times are compared as text, which orders them correctly only while they share one sortable
      // form: "2024-01-02" comes before "2024-01-10". With two live actions the earlier one is
      // kept.
      if (live_at.is_null() || at < live_at.get<std::string>()) live_at = at;
    }
  }
  // Fetched once for the whole profile, narrowed to this thread's cases in the loop, and passed
  // whole to the standing step further down.
  const auto questions = sd::open_questions(con, clock);
  for (const auto& q : sd::_questions_for(questions, f.cases)) {
    const std::string at = rows::text_or(q, "created_at");
    if (question_at.is_null() || at < question_at.get<std::string>()) question_at = at;
  }
  // Gathers what has been found so far; every value set here must be computed before the
  // resolution call below.
  rs::ResolutionInputs rin;
  rin.preference = preference;
  rin.terminal = tc::deterministic_terminal(con, clock, node_id);
  rin.passed_due = tc::matter_past(con, clock, node_id);
  rin.instructions = &instructions;
  rin.current_drafts = static_cast<int>(current.size());
  rin.engagement = engagement;
  rin.zone = zone;
  rin.live_action_at = live_at;
  rin.question_at = question_at;
  rin.last_development_at = last;
  rin.stall_receipt = stall;
  rin.person = an::_conversation_person(f.beginning);
  f.resolution = rs::_resolution(con, clock, source, f.cases, rin, &reads);

  wd::PresentationInputs pin;
  pin.instructions = &instructions;
  pin.drafts = &drafts;
  pin.current_drafts = &current;
  pin.clock = &clock;
  pin.zone = zone;
  pin.container = source && kavio::threads::is_container_type(rows::node_type(*source));
  auto presentation = wd::_presentation(con, source, f.cases, care, pin, &reads);
  // True when at least one instruction has no `consumed_at`, that is, it still waits to be taken
  // up. No instructions at all gives false.
  const bool pending = std::any_of(instructions.begin(), instructions.end(),
                                   [](const Row& r) { return !rows::text_of(r, "consumed_at"); });
  // A claim takes its title from the claim itself, but not while an instruction is waiting, and an
  // empty result leaves the presentation's title in place.
  if (source && rows::node_type(*source) == "claim" && !pending) {
    const std::string t = wd::_claim_title(con, *source, f.beginning, zone, &reads);
    if (!t.empty()) presentation.title = t;
  }
  // Weighs the stall receipt against the last development, so it needs `last` from above. It feeds
  // both the behaviour and the admission.
  const bool stalled = rs::_stalled(stall, last);
  rs::AdmissionContext ctx;
  ctx.reads = &reads;
  // A node with no change row leaves the context's sets empty. With one, its reason counts only
  // while `considered_at` is unset: a reopening marks the node as reopened, an owner's input marks
  // it as such, and any other reason adds neither mark.
  if (auto change = con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {node_id})) {
    const bool open = !rows::text_of(*change, "considered_at");
    if (open && rows::text_or(*change, "reason") == "owner_reopened_thread") ctx.reopened.insert(node_id);
    if (open && rows::text_or(*change, "reason") == "owner_input") ctx.owner_inputs.insert(node_id);
    // Matches the exact revision of the change, so a comparison made for an earlier revision is
    // not used; among several for the same one, the highest id wins.
    if (auto cmp = con.query_one("SELECT * FROM thread_comparisons WHERE source_node_id = ? AND source_revision = ? "
                                 "ORDER BY id DESC LIMIT 1",
                                 {node_id, rows::int_of(*change, "revision")}))
      ctx.comparisons.emplace(node_id, *cmp);
    // Recorded whether or not the change has been considered, unlike the two marks above.
    ctx.changes.emplace(node_id, *change);
  }
  // Any live time found above is enough; the context needs only the fact, not the time.
  if (!live_at.is_null()) ctx.live_actions.insert(node_id);
  rs::BehaviourInputs bin;
  bin.instructions = &instructions;
  bin.drafts = &drafts;
  bin.engagement = engagement;
  bin.preference = preference;
  bin.reopened = ctx.reopened.count(node_id) > 0;
  bin.stalled = stalled;
  rs::AdmissionInputs ain;
  ain.current_drafts = static_cast<int>(current.size());
  ain.pending_instruction = pending;
  // The earlier answer is an object when the matter has passed and null when not, so its type
  // serves as the yes or no.
  ain.passed_due = rin.passed_due.is_object();
  auto admission = rs::_open_admission(con, node_id, source, f.cases, care, engagement, ctx, ain);
  // Applied last, on top of the ordinary admission, and only for a stalled thread.
  if (stalled) admission = rs::after_stall(admission);

  sd::RowFacts rf;
  rf.drafts = static_cast<int>(current.size());
  rf.draft_rows = drafts;
  rf.beginning = f.beginning;
  rf.developments = f.developments;
  rf.resolution = f.resolution;
  // The resolution states that count as ended for the standing. A new final state has to be added
  // here, or its threads would be treated as still running unless the terminal check also finds
  // them ended.
  static const std::set<std::string> ENDED{"binned", "adjudicated", "closed", "iced", "stalled", "ended", "lapsed"};
  // Either sign is enough: a state in the set or a terminal result. A resolution without a `state`
  // yields an empty text, which is not in the set.
  const bool ended = ENDED.count(f.resolution.value("state", "")) > 0 || rin.terminal.is_object();
  const auto standing = sd::_standing(con, clock, source, f.cases, rf, engagement, questions, ended, zone, &reads);

  // The JSON type keeps insertion order, so the order of these assignments is the order of the
  // printed keys.
  f.out["title"] = presentation.title;
  f.out["summary"] = presentation.summary;
  f.out["beginning"] = f.beginning;
  f.out["developments"] = f.developments;
  f.out["resolution"] = f.resolution;
  f.out["behaviour"] = rs::_behaviour(source, f.cases, bin);
  f.out["admission"] = admission;
  f.out["modules"] = rs::_modules(con, node_id, ordered_json::object(), care, std::nullopt, &ctx);
  f.out["group"] = standing.group;
  f.out["lead"] = standing.lead;
  f.out["ask"] = standing.ask;
  return f;
}

ordered_json thread_call(const std::string& call, const ordered_json& req) {
  ordered_json cfg;
  // Works on a list of ids and returns before `node_id` is asked for, so that field is not needed
  // for it.
  if (call == "revision") {
    const auto ids = ids_field(req, "node_ids");
    const auto form = text_field(req, "form");
    if (form != "many" && form != "single") throw Malformed{"field form"};
    auto con = open_profile(&cfg);
    const auto clock = clock_of(req);
    namespace rv = kavio::threads::revision;
    const auto care = tc::read_many(con, *clock, ids);
    // The "many" form reads the pieces of all ids up front; "single" leaves this empty and lets
    // each revision do its own reading. The same ids can thus be asked in both forms and the
    // results compared.
    const auto pieces = form == "many" ? rv::_revision_rows(con, ids) : rv::Pieces{};
    ordered_json out = ordered_json::object();
    for (auto id : ids) {
      // An id without care gets null. The choice yields a temporary, which the const reference
      // keeps alive to the end of the loop body.
      const ordered_json& c = care.count(id) ? care.at(id) : ordered_json();
      // `at` throws if an id has no pieces, which ends the run with 1; in the single form it is
      // not evaluated. A repeated id writes the same key again, so it appears once in the answer.
      out[std::to_string(id)] = form == "many" ? rv::_revision(con, *clock, id, c, nullptr, &pieces.at(id))
                                               : rv::_revision(con, *clock, id, c);
    }
    return ordered_json{{"revisions", out}};
  }
  const auto node = int_field(req, "node_id");
  bool full = false;
  // Required for `timeline` only; `facts` always takes the short form.
  if (call == "timeline") {
    const auto& v = field(req, "full");
    if (!v.is_boolean()) throw Malformed{"field full"};
    full = v.get<bool>();
  }
  auto con = open_profile(&cfg);
  const auto clock = clock_of(req);
  const std::string zone = zone_of(cfg);
  // `full` becomes the `detail` argument, so a full timeline rests on the detailed beginning and
  // developments.
  auto f = thread_facts(con, *clock, node, zone, full);
  if (call == "facts") return f.out;
  namespace tl = kavio::threads::timeline;
  ordered_json processes = ordered_json::array();
  if (full) {
    // The node is read again, without shared reads, because those of thread_facts ended with it.
    // Without `full`, processes stay an empty array.
    const auto n = kavio::threads::rows::node(con, node, nullptr);
    processes = tl::_processes(con, node, n ? &*n : nullptr, f.cases, f.beginning, zone);
  }
  return ordered_json{{"timeline", tl::_timeline(f.beginning, f.developments, f.resolution, full, processes)},
                      {"processes", processes}};
}

ordered_json settle_stalls_call(const ordered_json& req) {
  ordered_json cfg;
  auto con = open_profile(&cfg);
  const auto clock = clock_of(req);
  ordered_json ids = ordered_json::array();
  // The ids keep the order in which the sweep gives them; when it settles nothing the answer is an
  // empty array.
  for (auto id : kavio::threads::settle_stalls(con, cfg, *clock)) ids.push_back(id);
  return ordered_json{{"node_ids", ids}};
}

ordered_json social_attention_call(const ordered_json& req) {
  // Missing and null mean the same, no earlier result. Any other type that is not an object is
  // refused before the profile is opened.
  const auto prev = req.find("previous");
  if (prev != req.end() && !prev->is_object() && !prev->is_null()) throw Malformed{"field previous"};
  ordered_json cfg;
  auto con = open_profile(&cfg);
  const auto clock = clock_of(req);
  // Both functions are set before the check below runs, so that it asks the engagement and
  // commitment rooms for its decisions.
  kavio::deadline_watch::set_work_admitted(
      [](kavio::store::Db& c, const ordered_json& cf, const kavio::util::Clock& cl, std::int64_t node) {
        return kavio::engagement::can_work(c, cf, cl, node);
      });
  kavio::social_attention::set_promise_settled([](kavio::store::Db& c, std::int64_t id, const std::string& what) {
    const auto v = kavio::agenda::commitment_triage::verdict_for(c, id, what);
    // No verdict means not settled. The test on `v` comes first because the verdict may be absent.
    return v && kavio::agenda::commitment_triage::is_not_work(v->verdict);
  });
  // Points into the request, which outlives the check.
  const ordered_json* previous = prev != req.end() && prev->is_object() ? &*prev : nullptr;
  return ordered_json{{"result", kavio::social_attention::check(con, cfg, *clock, previous)}};
}

ordered_json index_reads_call(const ordered_json& req) {
  // All step names are checked before the profile is opened, so an unknown `op` at the end of the
  // list stops the request before the first step runs.
  const auto& list = field(req, "steps");
  if (!list.is_array()) throw Malformed{"field steps"};
  for (const auto& s : list) {
    // The order matters: the text is taken only once the step is known to be an object with a
    // string `op`.
    if (!s.is_object() || !s.contains("op") || !s["op"].is_string() || !steps().count(s["op"].get<std::string>()))
      throw Malformed{"step op"};
  }
  auto con = open_profile();
  // Counted by reference through the connection's trace, so statements from inside the reads are
  // included.
  std::size_t statements = 0;
  con.set_trace([&statements](std::string_view) { ++statements; });
  // One object for all steps, so a later step can be answered from what an earlier one loaded.
  // After `prime` with ids [4], the count of `row` with id 4 tells whether it went back to the
  // database.
  ir::IndexReads reads(con);
  ordered_json results = ordered_json::array();
  for (const auto& s : list) {
    ordered_json one = ordered_json::object();
    // Reset for each step, so each result holds its own count and not a running total.
    statements = 0;
    try {
      one["value"] = steps().at(s["op"].get<std::string>())(reads, s);
    } catch (const Malformed&) {
      // A bad parameter refuses the whole request, while an error from a read belongs to its step
      // only, and the steps after it still run.
      throw;
    } catch (const std::exception& e) {
      // Makes sure that a result holds either `value` or `error`, not both; erasing a key that is
      // not there does nothing.
      one.erase("value");
      one["error"] = e.what();
    }
    // Set after the try block, so a step that failed also shows the statements it ran before
    // failing.
    one["statements"] = statements;
    results.push_back(std::move(one));
  }
  ordered_json out = ordered_json::object();
  out["results"] = std::move(results);
  return out;
}

}  // namespace

// Sets up the program, reads all of standard input, sends the request to its call and prints the
// answer. Both setup steps may return a status, and then the program ends with it before reading
// any input.
int main(int argc, char** argv) {
  // Thread care's seams come from the rooms above, as in the core program.
  if (auto status = kavio::app::build(kavio::app::Road{"threads-harness", ""})) return *status;
  // Passes the arguments without the program name; the test on `argc` keeps the range valid when
  // there is not even a name.
  if (auto status = kavio::app::own_action_server(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)))
    return *status;
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  ordered_json answer;
  try {
    // Empty when the input is not strict JSON; that and any value other than an object are refused
    // alike.
    const auto req = kavio::util::try_parse_strict_json(input);
    if (!req || !req->is_object()) throw Malformed{"request must be one JSON object"};
    auto call = req->find("call");
    if (call == req->end() || !call->is_string()) throw Malformed{"field call"};
    // Checked for every call, even those that use no clock, because clock_of relies on it and does
    // not test again.
    if (auto now = req->find("now"); now != req->end() && !(now->is_string() && kavio::util::parse_iso_utc(now->get<std::string>())))
      throw Malformed{"field now"};
    // Each group of names goes to one function that tells them apart again by name, so a new call
    // has to be added in both places.
    if (*call == "index_reads") answer = index_reads_call(*req);
    else if (*call == "marker") answer = marker_call(*req);
    else if (*call == "snapshot") answer = snapshot_call(*req);
    else if (*call == "review") answer = review_call(*req);
    else if (*call == "terminal" || *call == "matter_past" || *call == "care_read" || *call == "can_work" ||
             *call == "engagement_view" || *call == "pending_action" || *call == "action_fields")
      answer = gate_call(call->get<std::string>(), *req);
    else if (*call == "anchor" || *call == "direct_message_refs" || *call == "wording")
      answer = facts_call(call->get<std::string>(), *req);
    else if (*call == "facts" || *call == "timeline" || *call == "revision")
      answer = thread_call(call->get<std::string>(), *req);
    else if (*call == "settle_stalls") answer = settle_stalls_call(*req);
    else if (*call == "social_attention") answer = social_attention_call(*req);
    else throw Malformed{"unknown call"};
  } catch (const Malformed& m) {
    // Diagnostics go to standard error, so standard output carries either one answer or nothing.
    std::fprintf(stderr, "kavio-threads-harness: malformed request: %s\n", m.why.c_str());
    return 2;
  } catch (const NoProfile& e) {
    std::fprintf(stderr, "kavio-threads-harness: cannot open the profile: %s\n", e.why.c_str());
    return 1;
  } catch (const std::exception& e) {
    // Whatever else goes wrong inside a call, such as a failing query, ends here with 1, the same
    // status as an unusable profile but with a different message.
    std::fprintf(stderr, "kavio-threads-harness: %s\n", e.what());
    return 1;
  }
  // Reached only after the call has finished, so a failure cannot leave half an answer. Compact
  // form keeps it on one line, and characters outside ASCII are written as they are.
  std::cout << kavio::util::json_text(answer, kavio::util::JsonForm::Compact, kavio::util::NonAscii::Keep) << "\n";
  return 0;
}
