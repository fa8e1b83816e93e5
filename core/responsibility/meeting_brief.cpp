/*
 * Finds calendar meetings about to start, opens a case asking for a short brief where the graph
 * holds something worth reading, and retires cases whose meeting has changed or passed. check
 * drives this: it reads the meetings, settles the open cases against them, and then gathers facts
 * and opens cases for those that are due. The link between runs is the "meeting_brief" guard in a
 * case's payload, which open_brief writes and check, situation and case_current later compare with
 * the live calendar or use to rebuild context. What may be read at all is decided by the callback
 * given to init; until it is set, no meeting is listed.
 */
#include "responsibility/meeting_brief.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "graph/event_guests.hpp"
#include "graph/project.hpp"
#include "graph/utility.hpp"
#include "privacy/text.hpp"
#include "responsibility/deadline_watch.hpp"
#include "responsibility/duty_checks.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/responsibility_work.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::meeting_brief {

using nlohmann::ordered_json;
using store::Db;

namespace {

// Copied into the payload of each case, so a new wording reaches only cases opened after the
// change.
const char* const REQUEST =
    "Write a short brief the owner reads before this meeting: its purpose, the decisions it needs, the relevant "
    "evidence and the questions still open. Use only the supplied records and cite them in source_refs. Answer with "
    "the status no_useful_output when the records establish nothing beyond the booking itself.";

// A static inside a function is built on first use, so other static initialisers can reach the
// slot whatever order they run in.
RefsAllowed& refs_slot() {
  static RefsAllowed fn;
  return fn;
}

ActionEcho& echo_slot() {
  static ActionEcho fn;
  return fn;
}

// An unset callback counts as a refusal. meetings then returns nothing, facts_of keeps no facts,
// and case_current rejects each case that has a guard.
bool allowed(Db& con, const std::vector<std::string>& refs, const util::Clock& clock) {
  return refs_slot() && refs_slot()(con, refs, clock);
}

// Broken or empty text becomes JSON null instead of an exception, so callers check for an object
// before they use the result.
ordered_json decode(const std::string& text) {
  ordered_json v = ordered_json::parse(text, nullptr, false);
  return v.is_discarded() ? ordered_json() : v;
}

// Node 7 reached over edges 3 and 9 gives graph_node:7, graph_edge:3, graph_edge:9. The same list
// is put to the permission check and later stored as evidence, so the evidence names no graph
// record that was not asked about.
std::vector<std::string> fact_refs(const graph::utility::GraphFact& f) {
  std::vector<std::string> refs = {"graph_node:" + std::to_string(f.node_id)};
  for (const auto& step : f.path) refs.push_back("graph_edge:" + std::to_string(step.edge_id));
  return refs;
}

// Whether any node a fact touches echoes our own action; `known` keeps each
// node's answer for the rest of the read.
bool echoes(Db& con, const graph::utility::GraphFact& f, std::map<std::int64_t, bool>& known) {
  if (!echo_slot()) return false;
  // Steps of a path share end points, and the set keeps a node from being looked at twice for one
  // fact.
  std::set<std::int64_t> nodes = {f.anchor_id, f.node_id};
  for (const auto& step : f.path) {
    nodes.insert(step.src_id);
    nodes.insert(step.dst_id);
  }
  for (std::int64_t n : nodes) {
    auto it = known.find(n);
    // The callback runs only when the node has no stored answer; neighbouring facts often pass
    // through the same nodes.
    if (it == known.end()) it = known.emplace(n, echo_slot()(con, n)).first;
    if (it->second) return true;
  }
  return false;
}

// The anchors are where the graph read starts. `all` holds the facts that passed the filters and
// supplies the evidence; `held` repeats those of a material type and decides whether a brief is
// worth opening.
struct Facts {
  std::vector<std::int64_t> anchors;
  std::vector<graph::utility::GraphFact> all, held;
};

Facts facts_of(Db& con, const util::Clock& clock, std::int64_t node_id, const std::string& label,
               std::int64_t event_id) {
  Facts out;
  std::set<std::int64_t> seen;
  // Keeps the order of first appearance and drops repeats, so a guest who is also named in the
  // title is one anchor. The order matters because the anchors go on to the bounded read whose
  // result is hashed.
  auto anchor = [&](std::int64_t id) {
    if (seen.insert(id).second) out.anchors.push_back(id);
  };
  anchor(node_id);
  for (std::int64_t p : named_people(con, label)) anchor(p);
  for (std::int64_t p : graph::event_guests::people(con, event_id)) anchor(p);
  const auto& spec = graph::utility::query_spec("consequence.neighbourhood");
  std::map<std::int64_t, bool> known;
  for (auto& f : graph::utility::execute_query(con, spec, out.anchors, clock.now())) {
    // A fact is dropped as a whole if one node on its path echoes an action or if its references
    // are refused. Nothing of it then reaches the evidence.
    if (echoes(con, f, known) || !allowed(con, fact_refs(f), clock)) continue;
    // The copy into held must come before the move into all, which leaves f without its contents.
    if (std::find(MATERIAL_TYPES().begin(), MATERIAL_TYPES().end(), f.node_type) != MATERIAL_TYPES().end())
      out.held.push_back(f);
    out.all.push_back(std::move(f));
  }
  return out;
}

// A meeting is due from its preparation time up to, but not including, its start: with a lead of
// 60 minutes and a start at 10:00, from 09:00 until just before 10:00.
std::vector<ordered_json> due_meetings(const std::vector<ordered_json>& all, int minutes, const util::Clock& clock) {
  const util::Instant now = clock.now();
  std::vector<ordered_json> out;
  for (const auto& m : all) {
    // Meetings without a readable start are left out here, which is what allows the sort below to
    // dereference both stamps unchecked.
    const auto start = duty_checks::_stamp(m["start"]);
    if (!start || prepare_at(*start, minutes) > now || now >= *start || !eligible(m)) continue;
    out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(), [](const ordered_json& a, const ordered_json& b) {
    const auto sa = *duty_checks::_stamp(a["start"]), sb = *duty_checks::_stamp(b["start"]);
    // The node key settles equal starts, so the order does not depend on the calendar read.
    // source_version hashes this list and would otherwise change without cause.
    if (sa != sb) return sa < sb;
    return a["node_key"].get<std::string>() < b["node_key"].get<std::string>();
  });
  return out;
}

// Returns the node whatever its status; a caller that needs an active one has to check.
std::optional<store::Row> event_node(Db& con, const std::string& key) {
  return con.query_one("SELECT id, label, status, props FROM graph_nodes WHERE type = 'event' AND node_key = ?", {key});
}

// Adds the reason to the stored result and keeps its other fields, such as the receipt. A result
// that is empty or no object starts as a new one.
ordered_json with_reason(const std::string& stored, const std::string& reason) {
  ordered_json result = decode(stored);
  if (!result.is_object()) result = ordered_json::object();
  result["reason"] = reason;
  return result;
}

// Returns the new case's id, or nothing when the node has no recorded change, when an earlier case
// already covers the meeting, or when the revision limit is reached.
std::optional<std::int64_t> open_brief(Db& con, const ordered_json& cfg, const util::Clock& clock,
                                       const ordered_json& meeting, std::int64_t node_id, const std::string& label,
                                       const Facts& facts) {
  const auto change = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node_id});
  if (!change) return std::nullopt;
  const std::string at = change->get_text("at");
  const std::int64_t revision = change->get_int("revision");
  std::vector<std::string> evidence;
  std::set<std::string> seen;
  auto add = [&](const std::string& r) {
    if (seen.insert(r).second) evidence.push_back(r);
  };
  // Material nodes come first, then the event, then the remaining nodes and edges. A node already
  // listed keeps its early place when the full facts repeat it.
  for (const auto& f : facts.held) add("graph_node:" + std::to_string(f.node_id));
  add("event:" + std::to_string(meeting["id"].get<std::int64_t>()));
  for (const auto& f : facts.all)
    for (const auto& r : fact_refs(f)) add(r);
  const ordered_json read =
      responsibility_work::bounded_read(con, "consequence.neighbourhood", facts.anchors, clock.now());
  // Hashes the result of the graph read along with the references, so a change in what the read
  // returns counts as new material even when the reference list stays the same.
  const std::string material = duty_checks::digest(ordered_json::array({node_id, evidence, read}));
  const std::string print = meeting["fingerprint"].get<std::string>();
  // Finds the newest case on this node that either belongs to the same graph change, in whatever
  // state, or is still live. A finished brief therefore also prevents a second one for unchanged
  // records.
  const auto prior = con.query_one(
      "SELECT id, state, source_changed_at, source_revision, operation_payload, attempt_count FROM responsibilities"
      " WHERE source_node_id = ? AND ((source_changed_at = ? AND source_revision = ?)"
      " OR state IN ('pending', 'working', 'waiting_owner', 'waiting_evidence', 'blocked')) ORDER BY id DESC LIMIT 1",
      {node_id, at, revision});
  if (prior) {
    const ordered_json guard = util::object_field(decode(prior->get_text("operation_payload")), "meeting_brief");
    // A case without the guard was opened for another purpose; it takes precedence and no brief is
    // added beside it.
    if (guard.empty()) return std::nullopt;
    const bool same_pair = prior->get_text("source_changed_at") == at && prior->get_int("source_revision") == revision;
    // All three must match: the graph change, the meeting's own fields and the material. If one
    // differs, a new case may be opened.
    if (same_pair && util::text_of(guard, "fingerprint") == print && util::text_of(guard, "material") == material)
      return std::nullopt;
    // Limits how often shifting records can cause another brief for the same meeting.
    if (prior->get_int("attempt_count") >= MAX_REVISIONS) return std::nullopt;
  }
  // The stored copy of the meeting as it was when the case was opened. Start and end serve the
  // time checks once the meeting itself is gone from the calendar, and `when` is ready-made
  // display text.
  const ordered_json guard = {{"node_key", meeting["node_key"]}, {"fingerprint", print},
                              {"material", material},            {"start", meeting["start"]},
                              {"end", meeting["end"]},           {"location", meeting["location"]},
                              {"when", duty_checks::_when(meeting["start"], cfg)}};
  responsibility::OpenCase oc;
  oc.source_node_id = node_id;
  oc.source_changed_at = at;
  oc.source_revision = revision;
  oc.source_reason = REASON;
  oc.judgment = "Meeting brief: " + privacy::cut_chars(label, 120);
  oc.rationale = "A meeting is near and records exist about its people or matters.";
  oc.operation = "prepare";
  oc.evidence = evidence;
  oc.operation_payload = ordered_json{
      {"deliverable", true}, {"prepared", REQUEST}, {"tier0_local_only", true}, {"meeting_brief", guard}};
  const std::int64_t case_id = responsibility::open_case(con, clock, oc);
  duty_checks::_place_by_code(con, clock, case_id, node_id, revision, {"work"}, oc.evidence);
  return case_id;
}

bool ascii_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Bytes of 0x80 and above fail on either signedness of char: they are negative or greater than
// '~'. The range matches the GLOB pattern in people_named, so a label belongs to just one of the
// two queries there.
bool printable_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// Every ASCII span of a folded text that may be a whole-word match: it
// starts at the text's start or after a byte that is no ASCII word
// character, and ends likewise. A superset: names_word decides.
void word_spans(const std::string& folded, std::size_t longest, std::set<std::string>& out) {
  // For "meet ann lee" and a large enough limit this yields "meet", "meet ann", "meet ann lee",
  // "ann", "ann lee" and "lee". Inner spaces may be part of a span because names can have several
  // words.
  const std::size_t n = folded.size();
  for (std::size_t s = 0; s < n; ++s) {
    if (static_cast<unsigned char>(folded[s]) >= 0x80) continue;
    // Only an ASCII word byte before the start rules it out. After a non-ASCII byte the span is
    // kept, since a single byte cannot tell whether that character is a letter.
    if (s > 0 && ascii_word_byte(folded[s - 1])) continue;
    for (std::size_t e = s + 1; e <= n && e - s <= longest; ++e) {
      if (static_cast<unsigned char>(folded[e - 1]) >= 0x80) break;
      // Spans under three characters are not collected, the same minimum that people_named sets
      // for names with other characters.
      if (e - s >= 3 && (e == n || !ascii_word_byte(folded[e]))) out.insert(folded.substr(s, e - s));
    }
  }
}

}  // namespace

// The node types that justify a brief. Facts of other types still become evidence, but a meeting
// with only those gets no case.
const std::vector<std::string>& MATERIAL_TYPES() {
  static const std::vector<std::string> types = {"goal", "claim", "thread", "promise", "intention", "obligation"};
  return types;
}

// The queries in open_brief and check spell out the same states in their SQL, so a new state has
// to be added there too.
const std::vector<std::string>& LIVE_STATES() {
  static const std::vector<std::string> states = {"pending", "working", "waiting_owner", "waiting_evidence",
                                                  "blocked"};
  return states;
}

// Must run before the first read. Both slots are replaced together, so leaving a field empty
// clears an earlier callback.
void init(Needs needs) {
  refs_slot() = std::move(needs.refs_allowed);
  echo_slot() = std::move(needs.action_echo);
}
KAVIO_SEAM("responsibility.meeting_brief.refs_allowed", refs_slot());
KAVIO_SEAM("responsibility.meeting_brief.action_echo", echo_slot());

util::Instant prepare_at(util::Instant start, int lead_minutes) { return start - std::chrono::minutes(lead_minutes); }

// Gives each permitted event its node key and fingerprint. A caller that has already read the
// events can pass them in; null makes the function read them itself.
std::vector<ordered_json> meetings(Db& con, const util::Clock& clock, const std::vector<ordered_json>* events) {
  std::vector<ordered_json> out;
  std::vector<ordered_json> read;
  if (!events) {
    read = duty_checks::_events(con, clock);
    events = &read;
  }
  for (const auto& read_event : *events) {
    const std::int64_t id = read_event["id"].get<std::int64_t>();
    // A refused event is absent from the result, so for check and case_current it looks the same
    // as one deleted from the calendar.
    if (!allowed(con, {"event:" + std::to_string(id)}, clock)) continue;
    ordered_json e = read_event;
    const auto row = con.query_one("SELECT payload FROM events WHERE id = ?", {id});
    // If the event row is gone, the key is formed from an empty payload together with the id and
    // start passed beside it.
    e["node_key"] = graph::project::event_node_key_text("calendar", row ? row->get_text("payload") : "", id,
                                                        e["start"].get<std::string>());
    // Only these fields make a meeting count as changed. The all-day mark, claim and subject are
    // not among them, which is why callers test eligible separately.
    e["fingerprint"] =
        duty_checks::digest(ordered_json::array({e["node_key"], e["title"], e["start"], e["end"], e["location"]}));
    out.push_back(std::move(e));
  }
  return out;
}

// Leaves out all-day entries, events claimed as "notice" or "do", and those whose subject is
// someone other than the owner. The subject key must exist, even if null, because reading a
// missing key from a const JSON object is undefined.
bool eligible(const ordered_json& m) {
  if (m.value("all_day", false)) return false;
  const std::string claim = util::text_of(m, "claim");
  if (claim == "notice" || claim == "do") return false;
  return m["subject"].is_null() || util::text_of(m, "subject") == "owner";
}

// Both texts must already be case-folded, as the comparison is by bytes. In "joanna ann" the first
// hit for "ann" fails because of the "o" before it, and the search goes on to the second, which
// stands alone.
bool names_word(const std::string& folded, const std::string& needle) {
  for (std::size_t at = folded.find(needle); at != std::string::npos; at = folded.find(needle, at + 1)) {
    bool left = true, right = true;
    if (at > 0) {
      // Steps back over UTF-8 continuation bytes to the start of the preceding character, so that
      // a letter such as é is judged whole and not by its last byte.
      std::size_t i = at - 1;
      while (i > 0 && (static_cast<unsigned char>(folded[i]) & 0xC0) == 0x80) --i;
      std::size_t j = i;
      left = !privacy::is_word_char(privacy::next_cp(folded, j));
    }
    std::size_t k = at + needle.size();
    if (k < folded.size()) right = !privacy::is_word_char(privacy::next_cp(folded, k));
    if (left && right) return true;
  }
  return false;
}

// Looks up people in two ways: names in plain ASCII by probing word spans against an index, and
// names with other characters by reading them all. names_word then makes the final decision for
// both.
std::map<std::string, std::vector<std::int64_t>> people_named(Db& con, const std::vector<std::string>& labels) {
  std::map<std::string, std::vector<std::int64_t>> out;
  if (labels.empty()) return out;
  std::map<std::string, std::string> folded;   // label -> folded
  std::size_t widest = 0;
  for (const auto& l : labels) {
    auto& f = folded[l];
    if (f.empty() && !l.empty()) f = privacy::casefold(l);
    widest = std::max(widest, f.size());
  }
  // No name probed is longer than the longest active person's label.
  const std::size_t longest = static_cast<std::size_t>(std::max<std::int64_t>(
      0, con.scalar_int("SELECT MAX(length(label)) FROM graph_nodes INDEXED BY idx_graph_nodes_person_lower "
                        "WHERE type = 'person' AND status = 'active'")
             .value_or(0)));
  std::set<std::string> spans;
  for (const auto& [_, f] : folded) word_spans(f, std::min(longest, widest), spans);
  std::map<std::int64_t, std::string> people;   // id -> folded name
  if (!spans.empty()) {
    ordered_json list = ordered_json::array();
    // The spans travel as one JSON array in a single parameter, so the SQL text stays the same
    // however many there are.
    for (const auto& sp : spans) list.push_back(sp);
    for (const auto& r : con.query("SELECT id, node_key, label FROM graph_nodes INDEXED BY idx_graph_nodes_person_lower "
                                   "WHERE type = 'person' AND status = 'active' AND lower(label) IN "
                                   "(SELECT value FROM json_each(?))",
                                   {util::compact_json(list)})) {
      const std::string name = r.opt_text("label").value_or("");
      // SQLite's built-in lower() folds only ASCII letters, so names with other characters are
      // left to the next query. The owner's own node never counts as a person named in a title.
      if (r.opt_text("node_key").value_or("") == "owner" || !printable_ascii(name)) continue;
      people.emplace(r.get_int("id"), privacy::casefold(name));
    }
  }
  // Selects labels with at least one character outside printable ASCII. They are folded here in
  // code, since the index on lower(label) cannot match them reliably.
  for (const auto& r : con.query("SELECT id, node_key, label FROM graph_nodes INDEXED BY idx_graph_nodes_person_wide "
                                 "WHERE type = 'person' AND status = 'active' AND label GLOB '*[^ -~]*'")) {
    const std::string name = r.opt_text("label").value_or("");
    if (r.opt_text("node_key").value_or("") == "owner" || privacy::char_count(name) < 3) continue;
    people.emplace(r.get_int("id"), privacy::casefold(name));
  }
  for (const auto& [label, f] : folded) {
    // Creates the entry even if nobody matches, so each requested label is in the result;
    // named_people depends on this for its at().
    auto& ids = out[label];
    for (const auto& [id, name] : people)
      if (names_word(f, name)) ids.push_back(id);
  }
  return out;
}

std::vector<std::int64_t> named_people(Db& con, const std::string& label) {
  return people_named(con, {label}).at(label);
}

// The digest changes when a meeting enters or leaves its lead time, when its fields change, and
// when its graph node first appears. Time alone can thus change it, with no edit to the calendar.
std::string source_version(Db& con, const ordered_json& cfg, const util::Clock& clock,
                           const std::vector<ordered_json>* events) {
  ordered_json parts = ordered_json::array();
  const int lead = responsibility::read_meeting_brief_settings(cfg).lead_minutes;
  for (const auto& m : due_meetings(meetings(con, clock, events), lead, clock))
    if (event_node(con, m["node_key"].get<std::string>()))
      parts.push_back(ordered_json::array({m["node_key"], m["fingerprint"]}));
  return duty_checks::digest(parts);
}

// Settles existing cases before it opens new ones, so a case cancelled for a changed meeting no
// longer counts as live when open_brief looks for an earlier one.
ordered_json check(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  const auto all = meetings(con, clock);
  std::map<std::string, const ordered_json*> by_key;
  // The map points into `all`, which must stay unmodified until the loop over the cases has ended.
  for (const auto& m : all) by_key.emplace(m["node_key"].get<std::string>(), &m);
  const util::Instant now = clock.now();
  ordered_json retired = ordered_json::array();
  for (const auto& c : con.query("SELECT id, operation_payload, result FROM responsibilities WHERE source_reason = ?"
                                 " AND action_id IS NULL AND state IN ('pending', 'working', 'waiting_owner',"
                                 " 'waiting_evidence', 'blocked') ORDER BY id",
                                 {REASON})) {
    const std::int64_t case_id = c.get_int("id");
    const ordered_json guard = util::object_field(decode(c.get_text("operation_payload")), "meeting_brief");
    auto found = by_key.find(util::text_of(guard, "node_key"));
    const ordered_json* m = found == by_key.end() ? nullptr : found->second;
    // The case stands only while its meeting is listed, still eligible, and has the fingerprint it
    // was opened with.
    if (m && eligible(*m) && util::text_of(*m, "fingerprint") == util::text_of(guard, "fingerprint")) continue;
    const std::string result = c.opt_text("result").value_or("");
    const auto end = duty_checks::_stamp(guard.value("end", ordered_json()));
    // Separates a meeting that is over from one that was withdrawn. With a stored end of 11:00 and
    // no listed meeting, a run at 11:05 closes the case as passed, while a run at 10:30 cancels it
    // as changed. A missing or unreadable end also takes the second path.
    if (!m && end && *end <= now) {
      // If the brief was saved before the meeting ended, the work counts as done; otherwise the
      // case is cancelled.
      const bool saved = util::text_of(decode(result), "receipt") == "artifact_saved";
      responsibility::Transition t;
      t.result = with_reason(result, "meeting_passed");
      responsibility::transition(con, clock, case_id, saved ? "done" : "cancelled", t);
      continue;
    }
    // The drafts and the case change in one commit: a crash leaves either both or neither.
    if (!con.in_transaction()) con.begin_immediate();
    // Only undecided drafts are superseded; a draft with another disposition keeps it, along with
    // its decision time.
    con.exec("UPDATE prepared_drafts SET disposition = 'superseded', decided_at = ? WHERE responsibility_id = ?"
             " AND disposition = 'draft'",
             {util::iso_utc(now), case_id});
    responsibility::Transition t;
    t.result = with_reason(result, "meeting_changed");
    responsibility::transition(con, clock, case_id, "cancelled", t);
    // Only changed meetings are reported as retired; those that simply passed are not.
    retired.push_back("responsibility:" + std::to_string(case_id));
  }
  const auto due = due_meetings(all, responsibility::read_meeting_brief_settings(cfg).lead_minutes, clock);
  ordered_json facts = ordered_json::array(), findings = ordered_json::array(), missing = ordered_json::array();
  std::vector<std::string> lines;
  bool queued = false;
  for (const auto& m : due) {
    facts.push_back(m);
    const std::int64_t event_id = m["id"].get<std::int64_t>();
    const std::string ref = "event:" + std::to_string(event_id);
    const auto node = event_node(con, m["node_key"].get<std::string>());
    // The calendar can be ahead of the graph. The meeting is reported as missing for now, and a
    // later run can pick it up once its node is active.
    if (!node || node->get_text("status") != "active") {
      missing.push_back(ordered_json{{"source_ref", ref}, {"reason", "meeting_not_in_graph_yet"}});
      continue;
    }
    const std::int64_t node_id = node->get_int("id");
    const ordered_json props = decode(node->opt_text("props").value_or(""));
    // Every event carries the mark; only a custody event (true) is left out.
    if (props.is_object() && props.value("custody", ordered_json()) == true) continue;
    if (!deadline_watch::work_admitted(con, cfg, clock, node_id)) continue;
    // Ends a transaction left open by the steps above, so that reading the facts and opening the
    // case do not start inside it.
    if (con.in_transaction()) con.commit();
    const std::string label = node->get_text("label");
    const Facts f = facts_of(con, clock, node_id, label, event_id);
    // Without a goal, promise or other material record there is nothing to tell beyond the
    // booking.
    if (f.held.empty()) continue;
    const auto case_id = open_brief(con, cfg, clock, m, node_id, label, f);
    // No id means that an earlier case stands or the limit is reached, so the meeting stays in the
    // facts without a finding.
    if (!case_id) continue;
    queued = true;
    findings.push_back(ordered_json{{"kind", "brief_queued"},
                                    {"title", m["title"]},
                                    {"source_refs", {ref, "responsibility:" + std::to_string(*case_id)}}});
    lines.push_back(m["title"].get<std::string>());
  }
  const ordered_json extra = {{"retired", retired},
                              {"next_step", queued ? "responsibility_lane_writes_the_brief" : "wait_for_calendar_change"}};
  return duty_checks::_receipt("Meeting briefs", facts, findings, lines, previous, missing, extra);
}

// Rebuilds the context for writing the brief from the graph as it is now, while the time, place
// and evidence come from the case. Returns nothing for a case without the guard.
std::optional<ordered_json> situation(Db& con, const ordered_json&, const util::Clock& clock, const ordered_json& c) {
  const ordered_json guard = util::object_field(util::object_field(c, "operation_payload"), "meeting_brief");
  if (guard.empty()) return std::nullopt;
  const std::string key = util::text_of(guard, "node_key");
  const auto node = event_node(con, key);
  std::optional<std::int64_t> event_id;
  for (const auto& m : meetings(con, clock))
    if (m["node_key"] == key) event_id = m["id"].get<std::int64_t>();
  std::vector<std::int64_t> anchors;
  std::string label;
  // If the node is gone, the label stays empty and only the guests, if the event is still listed,
  // serve as anchors.
  if (node) {
    label = node->get_text("label");
    anchors.push_back(node->get_int("id"));
    for (std::int64_t p : named_people(con, label)) anchors.push_back(p);
  }
  std::vector<std::int64_t> guests;
  if (event_id)
    for (std::int64_t p : graph::event_guests::people(con, *event_id)) {
      // Each guest goes on the list for the "With" line, even when the title already made that
      // person an anchor.
      guests.push_back(p);
      if (std::find(anchors.begin(), anchors.end(), p) == anchors.end()) anchors.push_back(p);
    }
  const ordered_json read = responsibility_work::bounded_read(con, "consequence.neighbourhood", anchors, clock.now());
  ordered_json lines = ordered_json::array({"Meeting: " + label, "When: " + util::text_of(guard, "when")});
  if (!util::text_of(guard, "location").empty()) lines.push_back("Location: " + util::text_of(guard, "location"));
  std::string with;
  for (std::int64_t g : guests) {
    const auto name = con.scalar_text("SELECT label FROM graph_nodes WHERE id = ?", {g});
    if (!name) continue;
    with += (with.empty() ? "" : ", ") + *name;
  }
  if (!with.empty()) lines.push_back("With: " + with);
  const ordered_json evidence = c.value("evidence", ordered_json::array());
  return ordered_json{{"preparation_context", ordered_json::array({read})},
                      {"evidence", evidence.is_array() ? evidence : ordered_json::array()},
                      {"lines", lines}};
}

// Tells whether a case still fits its meeting. A case without the guard is not judged here and
// counts as current.
bool case_current(Db& con, const util::Clock& clock, const ordered_json& c) {
  const ordered_json guard = util::object_field(util::object_field(c, "operation_payload"), "meeting_brief");
  if (guard.empty()) return true;
  const std::string key = util::text_of(guard, "node_key");
  const ordered_json* found = nullptr;
  const auto all = meetings(con, clock);
  for (const auto& m : all)
    if (m["node_key"] == key) found = &m;
  if (!found || !eligible(*found) || util::text_of(*found, "fingerprint") != util::text_of(guard, "fingerprint")) return false;
  // The fingerprint includes the start, so after the match above the stored start equals the live
  // one. A brief is no longer current from the moment the meeting begins.
  const auto start = duty_checks::_stamp(guard.value("start", ordered_json()));
  if (!start || *start <= clock.now()) return false;
  // Permission is asked again for the whole evidence list, so a reference that has since been
  // refused makes the case outdated.
  return allowed(con, util::text_list(c.value("evidence", ordered_json::array())), clock);
}

}  // namespace kavio::meeting_brief
