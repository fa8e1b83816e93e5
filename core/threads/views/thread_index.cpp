/*
 * Builds the paged list of threads for a request and keeps recent pages in a process-wide cache. A
 * request first meets the cache, where a page is reused while the database stamp and a time window
 * both hold. On a miss, the context of cases, drafts, instructions and changes is loaded once,
 * bulk reads are primed, and each candidate node goes through four filtering stages before it
 * becomes a row. The rows are then counted, narrowed by module and search, sorted by time and
 * group, and cut to a page. Stages share their state through references to objects that live for
 * one build, so the order of loading, priming and reading matters.
 */
#include "threads/views/thread_index.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "agenda/planner/priorities.hpp"
#include "modules/catalog.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/log_stamp.hpp"
#include "threads/views/anchors.hpp"
#include "threads/care/care_gates.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/views/engagement_view.hpp"
#include "threads/views/resolution.hpp"
#include "threads/views/revision.hpp"
#include "threads/thread_cases.hpp"
#include "threads/thread_inputs.hpp"
#include "threads/thread_rows.hpp"
#include "threads/threads.hpp"
#include "threads/views/timeline.hpp"
#include "threads/views/wording.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::threads {

using nlohmann::ordered_json;
using rows::int_of;
using rows::text_of;
using rows::text_or;
using store::Row;
namespace an = anchors;
namespace ev = engagement_view;
namespace rs = resolution;
namespace sd = standing;
namespace tc = thread_care;
namespace wd = wording;

namespace {

// One shared empty vector lets the lookups below return a reference for a node without rows, and
// it outlives any context.
const std::vector<Row>& ti_no_rows() {
  static const std::vector<Row> empty;
  return empty;
}

// Searching backwards from position 0 can match at the start alone, so this is a prefix test that
// does not scan the rest of the string.
bool ti_starts(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// An absent value and an empty string both count as no value, so a preference column holding ""
// does not close or trash a thread.
bool ti_has_text_value(const std::optional<std::string>& v) { return v && !v->empty(); }

// An absent value becomes JSON null, while an empty string stays "".
ordered_json ti_opt_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); }

// An empty input is refused so that callers can hand the text to std::stoll without an exception
// for missing digits. The length is not checked here; callers bound it themselves.
bool ti_all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Case states that row() copies into active_states; a case in another state adds nothing there.
const std::set<std::string>& ti_OPEN_STATES() {
  static const std::set<std::string> s{"pending", "working", "waiting_owner", "waiting_action", "waiting_evidence"};
  return s;
}

// Used twice: to mark a node as having a live action in the context, and to pick the time of a
// thread's live action in _thread_facts.
bool ti_live_action_status(const std::string& s) { return s == "proposed" || s == "approved" || s == "executing"; }

// What anchoring every case reads, in one statement per table and chunk: the
// cases' actions, their own and attached nodes, and the nodes, events and
// obligation nodes their evidence names.
void ti_prime_anchors(index_reads::IndexReads& reads, const std::vector<Row>& cases) {
  std::vector<std::int64_t> actions, nodes, events;
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& c : cases) {
    // _index_context skips the same prefix before it looks for an anchor, so reads for these cases
    // would go unused. Keep the two tests alike.
    if (ti_starts(text_or(c, "work_key"), "standing-duty:")) continue;
    if (auto a = int_of(c, "action_id")) actions.push_back(*a);
    if (auto t = int_of(c, "thread_node_id")) nodes.push_back(*t);
    if (auto s = int_of(c, "source_node_id")) nodes.push_back(*s);
    for (const auto& p : rows::pairs_of_text(text_or(c, "evidence"))) {
      if (rows::is_kind(p, "graph_node", "graph_nodes")) nodes.push_back(p.id);
      else if (rows::is_kind(p, "event", "events")) events.push_back(p.id);
      else if (rows::is_kind(p, "obligation", "obligations")) keys.emplace_back("obligation", "obligation:" + std::to_string(p.id));
    }
  }
  // The loop above only gathers ids; priming after it is what turns many single reads into bulk
  // ones.
  reads.prime("action_outbox", actions);
  reads.prime("graph_nodes", nodes);
  reads.prime("events", events);
  reads.prime_node_keys(keys);
}

}  // namespace

// The reference points into this context's map or at the static empty vector, so it must not be
// used after the context is gone.
const std::vector<Row>& IndexContext::cases_of(std::int64_t node) const {
  auto it = cases.find(node);
  return it == cases.end() ? ti_no_rows() : it->second;
}
const std::vector<Row>& IndexContext::instructions_of(std::int64_t node) const {
  auto it = instructions.find(node);
  return it == instructions.end() ? ti_no_rows() : it->second;
}
const std::vector<Row>& IndexContext::inputs_of(std::int64_t node) const {
  auto it = inputs.find(node);
  return it == inputs.end() ? ti_no_rows() : it->second;
}
const std::vector<Row>& IndexContext::drafts_of(std::int64_t node) const {
  auto it = drafts.find(node);
  return it == drafts.end() ? ti_no_rows() : it->second;
}
// Unlike the lookups above, this hands back a copy of the row, so absence can be told from an
// empty row.
std::optional<Row> IndexContext::preference(std::int64_t node) const {
  auto it = preferences.find(node);
  if (it == preferences.end()) return std::nullopt;
  return it->second;
}

// Loads what the index knows about each node, in an order that matters: cases fill the anchors
// that drafts and comparisons look up, and changes must be in place before comparisons are matched
// against the current revision. Each row list keeps the order of its query.
IndexContext _index_context(store::Db& con, const util::Clock& clock, index_reads::IndexReads* reads) {
  IndexContext ctx;
  ctx.reads = reads;
  // The newest update comes first and the higher id wins a tie. Each node's case list inherits
  // this order, and _thread_facts relies on it when it takes the first matching case as the
  // latest. The left join keeps cases that have no action.
  const auto all_cases = con.query(
      "SELECT r.*, a.status AS action_status, a.failure AS action_failure FROM responsibilities r "
      "LEFT JOIN action_outbox a ON a.id = r.action_id ORDER BY r.updated_at DESC, r.id DESC");
  if (reads) ti_prime_anchors(*reads, all_cases);
  for (const auto& c : all_cases) {
    const std::string key = text_or(c, "work_key");
    if (ti_starts(key, "standing-duty:")) continue;
    const auto anchor = an::anchor_for_case(con, c, nullptr, reads);
    const std::int64_t id = c.get_int("id");
    // The anchor is recorded before the next test, so even a case without one, or a tomorrow-plan
    // case, has an entry here. home_of depends on that entry to tell a known case from an unknown
    // one.
    ctx.anchors[id] = anchor;
    // A tomorrow-plan case keeps its anchor for home_of but joins no node's case list, so it
    // cannot make a node a candidate by itself.
    if (!anchor || ti_starts(key, "tomorrow-plan:")) continue;
    ctx.cases[*anchor].push_back(c);
    if (ti_live_action_status(text_or(c, "action_status"))) ctx.live_actions.insert(*anchor);
  }
  for (const auto& r : con.query("SELECT * FROM thread_instructions ORDER BY id"))
    if (auto n = int_of(r, "source_node_id")) ctx.instructions[*n].push_back(r);
  for (const auto& r : con.query("SELECT * FROM thread_inputs WHERE removed_at IS NULL ORDER BY id"))
    if (auto n = int_of(r, "source_node_id")) ctx.inputs[*n].push_back(r);
  // Finds the node that a draft or comparison belongs to. A case seen above decides the answer,
  // even when its anchor is empty, and the row is then left out. The row's own source node is used
  // when it names no case, or one that was skipped, such as a standing-duty case.
  const auto home_of = [&ctx](const Row& r) -> std::optional<std::int64_t> {
    if (auto cid = int_of(r, "responsibility_id")) {
      auto it = ctx.anchors.find(*cid);
      if (it != ctx.anchors.end()) return it->second;
    }
    return int_of(r, "source_node_id");
  };
  for (const auto& r : con.query("SELECT * FROM prepared_drafts WHERE disposition = 'draft' ORDER BY id"))
    if (auto home = home_of(r)) ctx.drafts[*home].push_back(r);
  for (const auto& r : con.query("SELECT * FROM graph_changes")) {
    auto n = int_of(r, "node_id");
    if (!n) continue;
    ctx.changes.emplace(*n, r);
    // A change that was already considered still supplies the node's revision, but no longer marks
    // the node as reopened or as having owner input.
    if (text_of(r, "considered_at")) continue;
    const std::string reason = text_or(r, "reason");
    if (reason == "owner_reopened_thread") ctx.reopened.insert(*n);
    if (reason == "owner_input") ctx.owner_inputs.insert(*n);
  }
  // Keeps, for each home, the newest comparison made against the source's current revision. A
  // newer one at another revision does not block an older match: with current revision 4,
  // comparison 9 at revision 3 is passed over and comparison 8 at revision 4 is kept.
  for (const auto& r : con.query("SELECT * FROM thread_comparisons ORDER BY id DESC")) {
    auto home = home_of(r);
    if (!home || ctx.comparisons.count(*home)) continue;
    auto src = int_of(r, "source_node_id");
    std::int64_t current = -1;
    if (src)
      if (auto ch = ctx.changes.find(*src); ch != ctx.changes.end()) current = int_of(ch->second, "revision").value_or(-1);
    // The two defaults differ on purpose of the test: a missing source revision reads as -2 and a
    // missing current one as -1, so two missing values do not count as a match.
    if (int_of(r, "source_revision").value_or(-2) != current) continue;
    ctx.comparisons.emplace(*home, r);
  }
  for (const auto& r : con.query("SELECT * FROM thread_preferences"))
    if (auto n = int_of(r, "source_node_id")) ctx.preferences.emplace(*n, r);
  // The table may be absent from a profile, and querying it then would fail, so it is asked for
  // first.
  if (con.has_table("thread_homes"))
    for (const auto& r : con.query("SELECT * FROM thread_homes ORDER BY rowid"))
      if (auto n = int_of(r, "node_id")) ctx.homes.emplace(*n, r);
  // Comparing a substring, and not using LIKE, keeps an underscore or percent sign in the prefix
  // from acting as a wildcard.
  for (const auto& r : con.query("SELECT key, value FROM sys_kv WHERE substr(key, 1, ?) = ?",
                                 {static_cast<std::int64_t>(std::string(STALL_RECEIPT).size()), STALL_RECEIPT})) {
    const std::string tail = text_or(r, "key").substr(std::string(STALL_RECEIPT).size());
    // The rest of the key must be a plain node id. Any number of 18 digits fits in a signed 64-bit
    // integer, while one of 19 digits may not, so the limit keeps std::stoll from throwing.
    if (!ti_all_digits(tail) || tail.size() > 18) continue;
    ctx.stalls[std::stoll(tail)] = parsed_or(text_of(r, "value"), ordered_json::object());
  }
  ctx.questions = sd::open_questions(con, clock);
  return ctx;
}

// Copies the sets and maps on the first call and returns that same object afterwards. Call it once
// the context is fully loaded, because later additions to the context do not reach the copy.
const rs::AdmissionContext& IndexContext::admission() const {
  if (!admission_) {
    auto a = std::make_shared<rs::AdmissionContext>();
    a->reopened = reopened;
    a->owner_inputs = owner_inputs;
    a->live_actions = live_actions;
    a->changes = changes;
    a->comparisons = comparisons;
    a->reads = reads;
    admission_ = std::move(a);
  }
  return *admission_;
}

// Derives what one thread's row is judged by. Each step feeds later ones: current drafts and the
// care verdicts, then beginning and developments, then the last development time, then the stall,
// and finally resolution and admission. The result points at instruction and draft rows inside the
// context, so the context must outlive it.
ThreadFacts _thread_facts(store::Db& con, const util::Clock& clock, std::int64_t node,
                          const index_reads::NodeRecord* source, const std::vector<Row>& cases,
                          const IndexContext& context, tc::MarkerContext* care_context, const ordered_json& care,
                          const ordered_json& engagement, const std::string& zone, bool links) {
  ThreadFacts f;
  auto* reads = context.reads;
  f.pref = context.preference(node);
  f.instructions = &context.instructions_of(node);
  f.draft_rows = &context.drafts_of(node);
  f.terminal = tc::deterministic_terminal(con, clock, node, source, care_context);
  f.past = tc::matter_past(con, clock, node, source, care_context);
  // A row can have the draft disposition and still fail draft_is_current. Only those that pass are
  // counted in f.drafts, while f.draft_rows goes on holding them all.
  for (const auto& d : *f.draft_rows)
    if (draft_is_current(con, clock, d)) f.current_drafts.push_back(d.get_int("id"));
  f.drafts = static_cast<int>(f.current_drafts.size());
  // An instruction without consumed_at is still waiting; one such row is enough.
  f.pending_instruction = std::any_of(f.instructions->begin(), f.instructions->end(),
                                      [](const Row& r) { return !text_of(r, "consumed_at"); });

  const auto& inputs = context.inputs_of(node);
  an::DevelopmentInputs din;
  din.instructions = f.instructions;
  din.drafts = f.draft_rows;
  // A null engagement is passed as no pointer, so the receiver need not tell JSON null from an
  // object.
  din.engagement = engagement.is_null() ? nullptr : &engagement;
  din.care = &care;
  din.inputs = &inputs;
  din.zone = zone;
  din.links = links;
  f.beginning = an::_beginning(con, source, cases, &clock, zone, links, links ? nullptr : reads);
  f.developments = an::_developments(con, clock, node, source, cases, din, reads);
  // Needs both the beginning and the developments, and gives the time that the stall test and the
  // row's sort order are based on.
  f.since = an::_last_development_at(f.beginning, f.developments, cases);
  ordered_json stall;
  if (auto it = context.stalls.find(node); it != context.stalls.end()) stall = it->second;
  // A receipt alone does not make a thread stalled: it is weighed against the last development.
  // When the test fails, f.stalled stays null, and callers read null as not stalled.
  if (rs::_stalled(stall, f.since)) f.stalled = stall;

  // Both times stay JSON null when no case matches. With cases in the order _index_context loads
  // them, the first match is the most recently updated one, so each loop stops there.
  ordered_json live_at, question_at;
  for (const auto& c : cases)
    if (ti_live_action_status(text_or(c, "action_status"))) {
      live_at = text_or(c, "updated_at");
      break;
    }
  for (const auto& c : cases)
    if (text_or(c, "state") == "waiting_owner") {
      question_at = text_or(c, "updated_at");
      break;
    }
  rs::ResolutionInputs rin;
  rin.preference = f.pref;
  rin.terminal = f.terminal;
  rin.passed_due = f.past;
  rin.instructions = f.instructions;
  rin.current_drafts = f.drafts;
  rin.engagement = engagement;
  rin.zone = zone;
  rin.live_action_at = live_at;
  rin.question_at = question_at;
  rin.last_development_at = f.since;
  // The receipt goes in as it was stored, even when it no longer counts and f.stalled is null.
  rin.stall_receipt = stall;
  rin.person = an::_conversation_person(f.beginning);
  f.resolution = rs::_resolution(con, clock, source, cases, rin, reads);

  const auto& actx = context.admission();
  rs::AdmissionInputs ain;
  ain.current_drafts = f.drafts;
  ain.pending_instruction = f.pending_instruction;
  ain.passed_due = f.past.is_object();
  f.admission = rs::_open_admission(con, node, source, cases, care, engagement, actx, ain);
  // A stall revises the admission reasons after they are worked out; an empty result then marks
  // the row as historical only.
  if (!f.stalled.is_null()) f.admission = rs::after_stall(f.admission);
  return f;
}

// Reads processing.stall_days from the configuration as an integer or as numeric text, then brings
// it into 1 to 36500. " +14 " gives 14, "-3" gives 1 and 99999 gives 36500. A missing section, a
// fraction such as 2.5 or text such as "14d" leaves the default.
int stall_days(const ordered_json& cfg) {
  ordered_json v;
  if (cfg.is_object())
    if (auto p = cfg.find("processing"); p != cfg.end() && p->is_object())
      if (auto s = p->find("stall_days"); s != p->end()) v = *s;
  long long days = DEFAULT_STALL_DAYS;
  if (v.is_number_integer()) days = v.get<long long>();
  else if (v.is_string()) {
    std::string t = v.get<std::string>();
    const auto b = t.find_first_not_of(" \t\n\r");
    const auto e = t.find_last_not_of(" \t\n\r");
    // Text made only of white space becomes empty here, fails the digit test below and so keeps
    // the default.
    t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
    std::string_view digits = t;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // Nine digits cannot overflow, so std::stoll does not throw. Longer text keeps the default and
    // is not clamped: "1000000000" yields the default, while the same number given as an integer
    // yields 36500.
    if (ti_all_digits(digits) && digits.size() <= 9) days = (negative ? -1 : 1) * std::stoll(std::string(digits));
  }
  if (days < 1) days = 1;
  if (days > 36500) days = 36500;
  return static_cast<int>(days);
}

// ---- the index ----

namespace {

// A row together with what later steps need but the caller should not receive: the sort time, the
// folded search text, and the care and engagement values from which ti_page_items works out the
// revision.
struct ti_Built {
  ordered_json row;
  std::string sort_time;
  std::string search;
  ordered_json care;
  ordered_json engagement;
  bool watch_only = false;
};

// Accepts JSON integers alone: 5 passes, while 5.0, true and "5" do not.
bool ti_whole(const ordered_json& v) { return v.is_number_integer(); }

// Throws ValueError on the first bad field. It must run before _index converts the fields, since
// the conversions there take the types for granted.
void ti_check_request(const IndexRequest& r, const std::vector<std::string>& catalogue) {
  static const std::set<std::string> STATES{"all", "iced", "open", "trash", "closed", "recent"};
  if (!r.state.is_string() || !STATES.count(r.state.get<std::string>())) throw util::ValueError(STATE_REFUSAL);
  // An empty module means no module filter; any other must match a catalogue id exactly.
  if (!r.module.empty() && std::find(catalogue.begin(), catalogue.end(), r.module) == catalogue.end())
    throw util::ValueError(MODULE_REFUSAL);
  if (!ti_whole(r.offset) || r.offset.get<long long>() < 0) throw util::ValueError("Thread offset must be non-negative");
  if (!ti_whole(r.group_limit) || r.group_limit.get<long long>() < 0 || r.group_limit.get<long long>() > 8)
    throw util::ValueError("Invalid module summary limit");
  // A page size of 0 is accepted when module summaries are asked for, so a caller can fetch
  // summaries and counts without items. With a group limit of 0 the page size must be at least 1.
  const long long floor = r.group_limit.get<long long>() > 0 ? 0 : 1;
  if (!ti_whole(r.limit) || r.limit.get<long long>() < floor) throw util::ValueError("Thread page size must be positive");
}

ordered_json ti_json_list(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// One statement of bulk reads per table the per-row pass asks of every candidate.
void ti_prime(index_reads::IndexReads& reads, const IndexContext& ctx, const std::vector<std::int64_t>& candidates) {
  // Works in two rounds, because the ids to prime in the second are found in the evidence of the
  // nodes primed in the first.
  std::vector<std::int64_t> actions, sources;
  for (const auto& [node, cases] : ctx.cases)
    for (const auto& c : cases) {
      if (auto a = int_of(c, "action_id")) actions.push_back(*a);
      if (auto s = int_of(c, "source_node_id")) sources.push_back(*s);
    }
  reads.prime("action_outbox", actions);
  // Candidates join the cases' source nodes here so that the reads.node calls below are covered by
  // the bulk read.
  sources.insert(sources.end(), candidates.begin(), candidates.end());
  reads.prime("graph_nodes", sources);
  reads.prime_kv("engagement.");
  reads.prime_kv("thread_care.");
  reads.prime_kv(STALL_RECEIPT);
  std::vector<std::int64_t> messages, events, promises, obligations, claims;
  for (auto id : candidates) {
    const auto n = reads.node(id);
    // A case or instruction may name a node that no longer exists; it is passed over here and
    // again by read_behaviour.
    if (!n) continue;
    if (rows::node_type(*n) == "claim") claims.push_back(id);
    for (const auto& p : rows::pairs_of(n->evidence)) {
      if (rows::is_kind(p, "message", "messages")) messages.push_back(p.id);
      else if (rows::is_kind(p, "event", "events")) events.push_back(p.id);
      else if (rows::is_kind(p, "promise", "promises")) promises.push_back(p.id);
      else if (rows::is_kind(p, "obligation", "obligations")) obligations.push_back(p.id);
    }
  }
  reads.prime("messages", messages);
  reads.prime("events", events);
  reads.prime("promises", promises);
  reads.prime("obligations", obligations);
  reads.prime_about_people(claims);
  reads.prime_readings(messages);
  reads.prime_message_events(messages);
  reads.prime_replies(messages);
}

}  // namespace

std::vector<ordered_json> _watch_only_rows(store::Db& con, const IndexContext& context,
                                           index_reads::IndexReads* reads, const std::string& zone) {
  // Lists nodes whose home is flagged as watch only and that have neither cases nor instructions.
  // The keys repeat those that row() sets, in the same order, so that both kinds of row look alike
  // to a reader; a key added in one place belongs in the other too.
  std::vector<ordered_json> out;
  for (const auto& [node, home] : context.homes) {
    const store::Value* w = home.find("watch_only");
    // Only a non-zero integer sets the flag; NULL or text in the column counts as not set.
    const auto* flag = w ? std::get_if<std::int64_t>(w) : nullptr;
    if (!flag || *flag == 0) continue;
    // Nodes with cases or instructions are candidates for an ordinary row, so this test also keeps
    // a node from being listed twice.
    if (context.cases.count(node) || context.instructions.count(node)) continue;
    const auto n = rows::node(con, node, reads);
    if (!n) continue;
    if (rows::node_type(*n) == "claim" && wd::_claim_fact(con, *n).empty()) continue;
    const std::string title = wd::_source_title(con, &*n, zone, reads);
    if (title.empty()) continue;
    ordered_json r = ordered_json::object();
    r["id"] = thread_id(node);
    r["node_id"] = node;
    r["title"] = title;
    r["display_title"] = title;
    r["source_title"] = title;
    r["summary"] = "";
    // The group puts the row among the closed ones when sorting, yet closed is false and state is
    // "open" below. Code that needs to know whether the owner closed a thread must not go by the
    // group.
    r["group"] = "closed";
    r["lead"] = NOTHING_TO_DO;
    r["ask"] = nullptr;
    r["last_development_at"] = nullptr;
    r["tied_to"] = nullptr;
    r["watch_only"] = true;
    r["modules"] = ordered_json::array();
    // With a null primary module the row is passed over by the summaries, and no module filter can
    // select it.
    r["primary_module"] = nullptr;
    r["related_modules"] = ordered_json::array();
    r["needs_review"] = false;
    r["importance"] = "quiet";
    r["reader_current"] = false;
    r["importance_reason"] = "";
    r["lifecycle"] = "watch";
    r["review_at"] = nullptr;
    r["expires_at"] = nullptr;
    r["protected"] = false;
    r["status"] = NOTHING_TO_DO;
    r["current_state"] = NOTHING_TO_DO;
    r["closed"] = false;
    r["stalled"] = false;
    r["state"] = "open";
    r["work_eligible"] = false;
    r["historical_only"] = true;
    r["behaviour"] = ordered_json::array();
    r["admission"] = ordered_json::array();
    r["trashed"] = false;
    r["trashed_at"] = nullptr;
    r["ice"] = nullptr;
    r["ice_level"] = nullptr;
    r["paused_until"] = nullptr;
    // Must remain a string, because ti_count_rows takes it as the row's sort time.
    r["updated_at"] = text_or(home, "updated_at");
    r["prepared"] = 0;
    r["responsibility_ids"] = ordered_json::array();
    r["source_ref"] = source_ref(node);
    r["resolution"] = {{"text", NOTHING_TO_DO}, {"state", "watch_only"}};
    r["beginning"] = nullptr;
    r["timeline"] = ordered_json::array();
    r["developments_count"] = 0;
    r["active_states"] = ordered_json::array();
    r["engagement"] = nullptr;
    r["engagement_status"] = nullptr;
    r["source_type"] = rows::node_type(*n);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// What the index reads once for every thread it lists.
struct ti_IndexPass {
  // Holds references only, so each object named here must live until the last row and page item
  // are built. _index fills it by position, which means the order of these members and of its
  // initialiser must change together.
  store::Db& con;
  const util::Clock& clock;
  const IndexRequest& req;
  const std::vector<std::string>& catalogue;
  const std::string& state;
  const std::string& zone;
  const ordered_json& goal;
  tc::IndexContext& care_ctx;
  index_reads::IndexReads& reads;
  const IndexContext& ctx;
  const std::map<std::int64_t, ordered_json>& cares;
  const std::set<std::int64_t>& engaged_nodes;
  const std::set<std::string>& engaged_messages;
  const std::string& now;
  const resolution::AdmissionContext& actx;
};

// One candidate thread on its way to an index row. Each stage returns false
// when the thread is not listed under the request's state.
struct ti_ThreadRow {
  const ti_IndexPass& p;
  const std::int64_t id;
  // These members are initialised in the order they are declared, each from p, id or a member
  // above it. Moving ctx below instructions, for example, would make the lookup go through a
  // reference that is not yet bound.
  store::Db& con = p.con;
  const util::Clock& clock = p.clock;
  const std::string& state = p.state;
  const std::string& zone = p.zone;
  index_reads::IndexReads& reads = p.reads;
  const IndexContext& ctx = p.ctx;
  tc::IndexContext& care_ctx = p.care_ctx;
  const std::vector<Row>& instructions = ctx.instructions_of(id);
  const std::vector<Row>& cases = ctx.cases_of(id);
  const std::vector<Row>& drafts = ctx.drafts_of(id);
  const std::optional<Row> pref = ctx.preference(id);

  std::optional<index_reads::NodeRecord> node{};
  std::string type{};
  ordered_json engagement{};
  std::vector<std::string> behaviour{};
  bool closed = false, trashed = false, iced = false;
  std::optional<std::string> paused{};
  ordered_json care{};
  bool current = false;
  ThreadFacts f{};
  bool stalled = false;
  wd::Presentation presentation{};
  std::string lifecycle{};
  bool care_protected = false;
  std::vector<std::string> mods{};
  bool terminal = false, needs_review = false;
  sd::Standing standing{};
  std::string status{};

  // The stages run from left to right and stop at the first that returns false. Each needs what
  // the earlier ones stored: passes_state uses the node and engagement, read_presentation uses the
  // facts and care, and read_standing uses the terminal flag and the title.
  std::optional<ti_Built> build() {
    if (!read_behaviour() || !passes_state() || !read_presentation() || !read_standing()) return std::nullopt;
    return row();
  }

  bool read_behaviour() {
    node = rows::node(con, id, &reads);
    if (!node) return false;
    type = rows::node_type(*node);
    // A container node is listed only when the owner has given it an instruction.
    if (is_container_type(type) && instructions.empty()) return false;

    // The engagement projection is worked out just for nodes that are engaged themselves or whose
    // evidence names an engaged message. For the others engagement stays null, which later steps
    // read as having none.
    bool candidate = p.engaged_nodes.count(id) > 0;
    if (!candidate)
      for (const auto& pr : rows::pairs_of(node->evidence))
        if (rows::is_kind(pr, "message", "messages") && p.engaged_messages.count(std::to_string(pr.id))) candidate = true;
    engagement = candidate ? ev::_engagement_projection(con, nullptr, clock, id, &*node, true, &care_ctx)
                           : ordered_json();

    ordered_json stall;
    if (auto it = ctx.stalls.find(id); it != ctx.stalls.end()) stall = it->second;
    rs::BehaviourInputs bin;
    bin.instructions = &instructions;
    bin.drafts = &drafts;
    bin.engagement = engagement;
    bin.preference = pref;
    bin.reopened = ctx.reopened.count(id) > 0;
    // Unlike in _thread_facts, the receipt's stored outcome is used here without weighing it
    // against later developments, which are not known yet at this stage.
    bin.stalled = util::text_of(stall, "outcome") == "closed";
    behaviour = rs::_behaviour(&*node, cases, bin);
    // Without any behaviour the node is not a thread to list, whatever state was asked for.
    if (behaviour.empty()) return false;
    // Background engagement hides a thread from the open and recent lists alone; the other states
    // can still show it.
    return !((state == "open" || state == "recent") && util::text_of(engagement, "mode") == "background");
  }

  bool passes_state() {
    closed = pref && ti_has_text_value(text_of(*pref, "closed_at"));
    trashed = pref && ti_has_text_value(text_of(*pref, "trashed_at"));
    paused = pref ? text_of(*pref, "paused_until") : std::nullopt;
    // The comparison is on text, so it orders by time only while both values have the same ISO UTC
    // form. A pause that ends exactly now has already ended.
    iced = ti_has_text_value(paused) && *paused > p.now;

    care = p.cares.count(id) ? p.cares.at(id) : ordered_json();
    current = rs::_care_is_current(care);
    f = _thread_facts(con, clock, id, &*node, cases, ctx, &care_ctx, care, engagement, zone);
    stalled = !f.stalled.is_null();
    // A stalled thread counts as closed although no closed_at is set. This has to come before the
    // filters below, or the thread would be listed as open and missed under closed.
    if (stalled && !trashed) closed = true;

    // The filters rank trash over closed and closed over iced, the same order in which row() names
    // the state. A thread both closed and paused is therefore found under "closed" and not under
    // "iced". "all" is not tested and lets each of them through.
    if (state == "closed" && !(closed && !trashed)) return false;
    if ((state == "open" || state == "recent") && (closed || trashed || iced)) return false;
    if (state == "iced" && !(iced && !closed && !trashed)) return false;
    if (state == "trash" && !trashed) return false;
    return true;
  }

  bool read_presentation() {
    const auto pin = wd::presentation_inputs(instructions, drafts, f.current_drafts, clock, zone, type);
    presentation = wd::_presentation(con, &*node, cases, care, pin, &reads);
    // The first source that applies wins: a terminal verdict, then a matter whose time has passed,
    // then care that is still current. Care that is out of date is not trusted for a lifecycle, so
    // the thread is marked for review.
    if (f.terminal.is_object()) lifecycle = util::text_of(f.terminal, "lifecycle");
    else if (f.past.is_object()) lifecycle = "lapsed";
    else if (current) lifecycle = util::text_of(care, "lifecycle");
    else lifecycle = "needs_review";
    // The current test comes first for a reason: care is JSON null when the node has no entry, and
    // value() throws on anything but an object.
    care_protected = current && care.value("protected", false) == true;
    if (state == "open") {
      if (f.terminal.is_object() || f.past.is_object()) return false;
      // Protection keeps an expired or archived thread in the open list, but it does not outweigh
      // the terminal and past verdicts tested just before.
      if (current && !care_protected && (lifecycle == "expired" || lifecycle == "archived")) return false;
    }
    mods = rs::_modules(con, id, p.goal, care, p.catalogue, &p.actx);
    terminal = f.terminal.is_object();
    // An engagement without a "current" key is taken as current, so only an explicit other value
    // makes the view stale.
    const bool view_stale = engagement.is_object() && engagement.value("current", true) != true;
    // A terminal thread never needs review. Otherwise one reason is enough: care that is out of
    // date, no module, care that asks for review, or a stale engagement view.
    needs_review =
        !terminal && (!current || mods.empty() || (current && care.value("needs_review", false) == true) || view_stale);
    // The open list requires at least one admission reason. Elsewhere a thread without one is
    // still shown, with historical_only set.
    if (state == "open" && f.admission.empty()) return false;
    const bool pending = f.pending_instruction;
    if (type == "claim") {
      // A claim with no fact behind it is left out in each state, just as _watch_only_rows leaves
      // it out.
      if (wd::_claim_fact(con, *node).empty()) return false;
      // While an instruction is waiting, the title from the presentation stays; otherwise the
      // claim's own title replaces it, unless that is empty.
      if (!pending) {
        const std::string t = wd::_claim_title(con, *node, f.beginning, zone, &reads);
        if (!t.empty()) presentation.title = t;
      }
    }
    return true;
  }

  bool read_standing() {
    sd::RowFacts rf;
    rf.drafts = f.drafts;
    rf.draft_rows = drafts;
    rf.beginning = f.beginning;
    rf.developments = f.developments;
    rf.resolution = f.resolution;
    // Tells _standing that the thread is over or set aside, for whichever of the five reasons.
    const bool ended = closed || trashed || iced || terminal || f.past.is_object();
    standing = sd::_standing(con, clock, &*node, cases, rf, engagement, ctx.questions, ended, zone, &reads);
    // A row without a title is not listed under any state.
    if (presentation.title.empty()) return false;
    const std::string rstate = util::text_of(f.resolution, "state");
    bool stale = false;
    // A quiet thread with no recent development moves to the closed group and loses its ask,
    // unless its resolution says it is overdue or tracking. The closed flag is left alone, so the
    // choice passes_state made still stands and row() can report such a thread as open.
    if (standing.group == "quiet" && rstate != "overdue" && rstate != "tracking" &&
        sd::_stale(rf, clock, p.req.stall_days)) {
      standing.group = "closed";
      standing.ask = nullptr;
      stale = true;
    }
    if ((state == "open" || state == "recent") && stale) return false;
    // The recent list drops the closed group altogether, whereas the open list drops just the rows
    // that became closed by going stale.
    if (state == "recent" && standing.group == "closed") return false;
    status = util::text_of(f.resolution, "text");
    if (standing.group != "closed") {
      const std::string act = wd::_act_status(cases, zone);
      // What the thread's actions are doing takes the place of the resolution text, but only
      // outside the closed group and only when there is something to say.
      if (!act.empty()) status = act;
    }
    return true;
  }

  ti_Built row() {
    // The latest of the case updates and instruction times, compared as text. It stays empty when
    // neither supplies a time.
    std::string updated;
    for (const auto& c : cases) updated = std::max(updated, text_or(c, "updated_at"));
    for (const auto& i : instructions) updated = std::max(updated, text_or(i, "created_at"));
    ordered_json ids = ordered_json::array();
    ordered_json active = ordered_json::array();
    for (const auto& c : cases) {
      ids.push_back(c.get_int("id"));
      // One entry is added per open case, so two cases that are both working give "working" twice.
      if (ti_OPEN_STATES().count(text_or(c, "state"))) active.push_back(text_or(c, "state"));
    }
    const auto tied = an::_conversation_person(f.beginning);
    const std::string source_title = wd::_source_title(con, &*node, zone, &reads);

    // ordered_json writes keys in the order they are set, so this sequence is also the order a
    // reader of the JSON sees.
    ordered_json r = ordered_json::object();
    r["id"] = thread_id(id);
    r["node_id"] = id;
    r["title"] = presentation.title;
    r["display_title"] = presentation.title;
    r["source_title"] = source_title;
    r["summary"] = presentation.summary;
    r["group"] = standing.group;
    r["lead"] = standing.lead;
    r["ask"] = standing.ask;
    r["last_development_at"] = f.since;
    r["tied_to"] = tied ? ordered_json(*tied) : ordered_json();
    r["watch_only"] = false;
    r["modules"] = ti_json_list(mods);
    // The first module is the primary one and the rest are related: a, b and c give a primary of a
    // and related b and c. Counts, filter and summaries go by the primary alone.
    r["primary_module"] = mods.empty() ? ordered_json() : ordered_json(mods.front());
    r["related_modules"] = mods.size() > 1 ? ti_json_list({mods.begin() + 1, mods.end()}) : ordered_json::array();
    r["needs_review"] = needs_review;
    // Importance falls back to "normal" when care is out of date, so an old reading does not go on
    // ranking the thread.
    r["importance"] = current ? ordered_json(care.value("importance", "normal")) : ordered_json("normal");
    r["reader_current"] = current;
    r["importance_reason"] = current ? privacy::display_short_value(con, care.value("importance_reason", ordered_json("")))
                                     : std::string();
    r["lifecycle"] = lifecycle;
    r["review_at"] = current && care.contains("review_at") ? care["review_at"] : ordered_json();
    // A terminal verdict decides the expiry by itself, even if it gives none; care is consulted
    // only for other threads, and only while current.
    r["expires_at"] = terminal ? f.terminal.value("expires_at", ordered_json())
                               : current && care.contains("expires_at") ? care["expires_at"] : ordered_json();
    r["protected"] = !terminal && care_protected;
    r["status"] = status;
    r["current_state"] = status;
    r["closed"] = closed;
    r["stalled"] = stalled;
    // Trash outranks closed and closed outranks iced, matching the filters in passes_state.
    r["state"] = trashed ? "trash" : closed ? "closed" : iced ? "iced" : "open";
    r["work_eligible"] = !f.admission.empty();
    r["historical_only"] = f.admission.empty();
    r["behaviour"] = ti_json_list(behaviour);
    r["admission"] = ti_json_list(f.admission);
    r["trashed"] = trashed;
    r["trashed_at"] = pref ? ti_opt_json(text_of(*pref, "trashed_at")) : ordered_json();
    r["ice"] = iced ? ordered_json("iced") : ordered_json();
    r["ice_level"] = pref && int_of(*pref, "ice_level") ? ordered_json(*int_of(*pref, "ice_level")) : ordered_json();
    r["paused_until"] = ti_opt_json(paused);
    r["updated_at"] = updated;
    r["prepared"] = f.drafts;
    r["responsibility_ids"] = ids;
    r["source_ref"] = source_ref(id);
    r["resolution"] = f.resolution;
    r["beginning"] = f.beginning;
    r["timeline"] = timeline::_timeline(f.beginning, f.developments, f.resolution, false);
    r["developments_count"] = f.developments.is_array() ? f.developments.size() : 0;
    r["active_states"] = active;
    r["engagement"] = engagement;
    r["engagement_status"] = engagement.is_object() && engagement.contains("status") ? engagement["status"] : ordered_json();
    r["source_type"] = type;

    ti_Built b;
    // Sorting goes by the last development, and the latest case or instruction time stands in when
    // there is none.
    b.sort_time = f.since.is_string() ? f.since.get<std::string>() : updated;
    // The stored label is restored to its readable form first, so that a search can match the
    // words the owner sees.
    std::string label = privacy::rehydrate(con, text_or(node->row, "label"));
    // Folded with the same function as the query in ti_sorted_kept; folding one side differently
    // would make matches fail. The source title is not part of the searchable text.
    b.search = privacy::casefold(presentation.title + " " + presentation.summary + " " + status + " " + label);
    b.care = care;
    b.engagement = engagement;
    b.row = std::move(r);
    return b;
  }
};

// Counts over the rows passing the state filter, before module and search;
// the watch-only rows join the listed ones after counting.
void ti_count_rows(const ti_IndexPass& p, std::vector<ti_Built>& built, ordered_json& module_counts,
                   ordered_json& group_counts) {
  // Taken before the watch-only rows join. With 5 ordinary and 2 watch-only rows and no search,
  // "all" is 5, "nothing_to_do" is 2 and the page total is 7.
  module_counts["all"] = built.size();
  std::size_t review = 0;
  for (const auto& b : built) review += b.row["needs_review"] == true;
  module_counts["needs_review"] = review;
  std::vector<ti_Built> watch;
  // Watch-only rows appear under "all" without a module filter; in any other request their count
  // is 0.
  if (p.state == "all" && p.req.module.empty())
    for (auto& w : _watch_only_rows(p.con, p.ctx, &p.reads, p.zone)) {
      ti_Built b;
      b.sort_time = w["updated_at"].get<std::string>();
      b.search = privacy::casefold(w["title"].get<std::string>() + " " + NOTHING_TO_DO);
      b.watch_only = true;
      b.row = std::move(w);
      watch.push_back(std::move(b));
    }
  module_counts["nothing_to_do"] = watch.size();
  // Each catalogue module starts at 0 so that it is present even without rows, and the keys follow
  // the catalogue's order.
  for (const auto& id : p.catalogue) module_counts[id] = 0;
  group_counts["all"] = {{"ready", 0}, {"question", 0}};
  for (const auto& id : p.catalogue) group_counts[id] = {{"ready", 0}, {"question", 0}};
  for (const auto& b : built) {
    const std::string g = b.row["group"].get<std::string>();
    if (g == "ready" || g == "question") group_counts["all"][g] = group_counts["all"][g].get<long long>() + 1;
    // A row without a primary module has already been counted in the totals and adds to no module.
    if (!b.row["primary_module"].is_string()) continue;
    const std::string m = b.row["primary_module"].get<std::string>();
    module_counts[m] = module_counts.value(m, 0LL) + 1;
    // A primary module outside the catalogue has no starting entry, so one is made when it is
    // first met; the count above does the same through its default of 0.
    if (!group_counts.contains(m)) group_counts[m] = {{"ready", 0}, {"question", 0}};
    if (g == "ready" || g == "question") group_counts[m][g] = group_counts[m][g].get<long long>() + 1;
  }
  // Appending after the counting loops is what keeps these rows out of the review, module and
  // group counts.
  for (auto& w : watch) built.push_back(std::move(w));
}

// The rows the module and the search keep, newest first within each group.
std::vector<ti_Built> ti_sorted_kept(const IndexRequest& req, std::vector<ti_Built>& built) {
  const std::string needle = privacy::casefold(req.query);
  std::vector<ti_Built> kept;
  for (auto& b : built) {
    // Only the primary module is compared, so a thread that has the module as a related one is not
    // kept.
    if (!req.module.empty() && b.row["primary_module"] != req.module) continue;
    if (!needle.empty() && b.search.find(needle) == std::string::npos) continue;
    // The row is moved out, so the caller's list must not be read after this function returns.
    kept.push_back(std::move(b));
  }
  // Equal times fall back to the higher node id, which gives a fixed order; without it, rows with
  // the same time could change places between pages.
  std::stable_sort(kept.begin(), kept.end(), [](const ti_Built& a, const ti_Built& b) {
    if (a.sort_time != b.sort_time) return a.sort_time > b.sort_time;
    return a.row["node_id"].get<std::int64_t>() > b.row["node_id"].get<std::int64_t>();
  });
  // The position in sd::GROUPS is the rank; a group not named there ranks after all the others.
  const auto group_rank = [](const ordered_json& row) {
    const std::string g = row["group"].get<std::string>();
    for (std::size_t i = 0; i < sd::GROUPS.size(); ++i)
      if (g == sd::GROUPS[i]) return i;
    return sd::GROUPS.size();
  };
  // The second sort has to be stable, since that is what preserves the time order within a group.
  // If ready ranks before quiet, times 9 quiet, 7 ready and 5 ready end as 7, 5, 9.
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const ti_Built& a, const ti_Built& b) { return group_rank(a.row) < group_rank(b.row); });
  return kept;
}

ordered_json ti_summary_groups(const std::vector<ti_Built>& kept, long long group_limit) {
  ordered_json summary_groups = ordered_json::object();
  // Walks all kept rows and not just the page, in sorted order, so each module gets its first rows
  // whatever the offset. With a limit of 2, the third row of a module is passed over.
  for (const auto& b : kept) {
    if (!b.row["primary_module"].is_string()) continue;
    auto& list = summary_groups[b.row["primary_module"].get<std::string>()];
    // The lookup above creates a null entry for a module met for the first time, which is turned
    // into an array here.
    if (!list.is_array()) list = ordered_json::array();
    if (static_cast<long long>(list.size()) >= group_limit) continue;
    ordered_json s = ordered_json::object();
    // The rows are const here, and reading a missing key of a const JSON object is undefined. Each
    // of these keys must therefore be set by row().
    for (const char* k : {"id", "node_id", "display_title", "summary", "status", "needs_review", "prepared",
                          "current_state", "source_title", "group", "lead", "ask"})
      s[k] = b.row[k];
    list.push_back(std::move(s));
  }
  return summary_groups;
}

// The page's rows, each with its revision and whether the owner has seen it.
ordered_json ti_page_items(const ti_IndexPass& p, std::vector<ti_Built>& kept, long long begin, long long end) {
  // Revision rows are fetched in one call for the page's ordinary threads. Working out revisions
  // just for the page spares the cost for rows that are not shown. The caller must pass a range
  // that lies within kept.
  std::vector<std::int64_t> page_nodes;
  for (long long i = begin; i < end; ++i)
    if (!kept[i].watch_only) page_nodes.push_back(kept[i].row["node_id"].get<std::int64_t>());
  const auto pieces = revision::_revision_rows(p.con, page_nodes);
  ordered_json items = ordered_json::array();
  for (long long i = begin; i < end; ++i) {
    ti_Built& b = kept[i];
    const std::int64_t id = b.row["node_id"].get<std::int64_t>();
    if (!b.watch_only) {
      const auto it = pieces.find(id);
      const ordered_json* eng = b.engagement.is_null() ? nullptr : &b.engagement;
      b.row["revision"] = revision::_revision(p.con, p.clock, id, b.care, eng, it == pieces.end() ? nullptr : &it->second,
                                              &p.care_ctx);
    } else {
      // A watch-only row was built without care or engagement, so its revision is worked out from
      // the node without them.
      b.row["revision"] = revision::_revision(p.con, p.clock, id, ordered_json(), nullptr, nullptr, &p.care_ctx);
    }
    const auto pref = p.ctx.preference(id);
    // A thread counts as changed when there is no preference row, when no seen revision is stored,
    // or when the stored one differs from the revision just made.
    b.row["changed"] = !pref || text_of(*pref, "seen_revision") != std::optional<std::string>(b.row["revision"].get<std::string>());
    // This empties the row in kept, so whatever else reads those rows, such as the summaries, has
    // to run earlier.
    items.push_back(std::move(b.row));
  }
  return items;
}

}  // namespace

// Builds one page without the cache. The request is checked first, so a bad field throws before
// any thread is read.
ordered_json _index(store::Db& con, const util::Clock& clock, const IndexRequest& req) {
  const auto catalogue_modules = modules::catalog(con);
  std::vector<std::string> catalogue;
  for (const auto& m : catalogue_modules) catalogue.push_back(m.id);
  ti_check_request(req, catalogue);
  const std::string state = req.state.get<std::string>();
  const long long offset = req.offset.get<long long>();
  const long long limit = req.limit.get<long long>();
  const long long group_limit = req.group_limit.get<long long>();
  const std::string& zone = req.timezone;

  // Every row's texts restored through the maps as the build began.
  return privacy::display_batch(con, [&] {
    const ordered_json goal = agenda::pile_view::metadata(con);
    tc::IndexContext care_ctx(con);
    index_reads::IndexReads& reads = *care_ctx.reads();
    // Sorting a copy leaves the catalogue in its own order, which the counts follow.
    std::vector<std::string> sorted_ids = catalogue;
    std::sort(sorted_ids.begin(), sorted_ids.end());
    reads.memo["allowed_module_ids"] = ti_json_list(sorted_ids);

    IndexContext ctx = _index_context(con, clock, &reads);
    // The set removes duplicates and orders the ids. Cases and instructions make a node a
    // candidate; a node that has only drafts, inputs or a home is not one.
    std::set<std::int64_t> cand_set;
    for (const auto& [n, _] : ctx.cases) cand_set.insert(n);
    for (const auto& [n, _] : ctx.instructions) cand_set.insert(n);
    const std::vector<std::int64_t> candidates(cand_set.begin(), cand_set.end());
    // Comes before the care reads and the row pass, which then find their rows in the primed
    // reads.
    ti_prime(reads, ctx, candidates);
    const auto cares = tc::read_many(con, clock, candidates, &care_ctx);
    const auto [engaged_nodes, engaged_messages] = ev::_engagement_candidate_ids(con);
    const std::string now = util::iso_utc(clock.now());
    // The pass refers to the locals above, including the two engagement sets, so they must stay in
    // scope until the page items are done.
    const ti_IndexPass pass{con,      clock, req,  catalogue,     state,         zone,           goal, care_ctx,
                            reads,    ctx,   cares, engaged_nodes, engaged_messages, now, ctx.admission()};

    std::vector<ti_Built> built;
    for (const std::int64_t id : candidates)
      if (auto b = ti_ThreadRow{pass, id}.build()) built.push_back(std::move(*b));

    ordered_json module_counts = ordered_json::object();
    ordered_json group_counts = ordered_json::object();
    ti_count_rows(pass, built, module_counts, group_counts);
    std::vector<ti_Built> kept = ti_sorted_kept(req, built);

    ordered_json page = ordered_json::object();
    ordered_json summary_groups = ordered_json::object();
    // Has to precede ti_page_items, which moves the rows out of kept.
    if (group_limit > 0) summary_groups = ti_summary_groups(kept, group_limit);

    const long long total = static_cast<long long>(kept.size());
    // An offset past the end gives an empty page and no error. With a total of 25, offset 20 and
    // limit 10 give rows 20 to 24 and has_more false, while offset 40 gives begin and end both 25.
    const long long begin = std::min(offset, total);
    const long long end = std::min(total, begin + limit);
    page["items"] = ti_page_items(pass, kept, begin, end);
    page["total"] = total;
    page["module_counts"] = std::move(module_counts);
    page["group_counts"] = std::move(group_counts);
    page["offset"] = offset;
    page["has_more"] = offset + limit < total;
    if (group_limit > 0) page["summary_groups"] = std::move(summary_groups);
    return page;
  });
}

// ---- the stamp and the cache ----

namespace {

// One column of the stamp: an aggregate expression and the table it is taken from.
struct ti_StampPiece {
  const char* table;
  const char* expr;
};
// The values whose change tells the cache that a page is out of date. The maxima catch new ids and
// later times; the count of graph_changes also moves when a row is removed and the latest time
// stays. A change that moves none of these values is picked up once the cache window has passed.
constexpr ti_StampPiece TI_STAMP_PIECES[] = {
    {"graph_changes", "MAX(at)"},          {"graph_changes", "COUNT(*)"},
    {"responsibilities", "MAX(updated_at)"}, {"responsibilities", "MAX(id)"},
    {"thread_homes", "MAX(updated_at)"},   {"module_receipts", "MAX(id)"},
    {"module_receipts", "MAX(updated_at)"}, {"prepared_drafts", "MAX(id)"},
    {"prepared_drafts", "MAX(decided_at)"}, {"inbox_questions", "MAX(id)"},
    {"inbox_questions", "MAX(answered_at)"}, {"inbox_questions", "MAX(withdrawn_at)"},
    {"action_outbox", "MAX(updated_at)"},  {"thread_preferences", "MAX(updated_at)"},
    {"thread_instructions", "MAX(id)"},    {"thread_instructions", "MAX(consumed_at)"},
    {"thread_care", "MAX(updated_at)"},    {"thread_inputs", "MAX(id)"},
    {"thread_inputs", "MAX(removed_at)"},
};

// The stamp's statement over the tables `present` keeps; a table it drops
// reads as NULL.
template <class Present>
std::string ti_stamp_sql(Present present) {
  // A dropped table keeps its place as a NULL column, so positions agree from one stamp to the
  // next. Without thread_homes, for example, the fifth column is NULL and the sixth is still the
  // first of module_receipts.
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < std::size(TI_STAMP_PIECES); ++i) {
    if (i) sql += ", ";
    if (present(TI_STAMP_PIECES[i].table))
      sql += std::string("(SELECT ") + TI_STAMP_PIECES[i].expr + " FROM " + TI_STAMP_PIECES[i].table + ")";
    else
      sql += "NULL";
  }
  return sql;
}

}  // namespace

// Returns the pieces as one JSON array, which ti_index compares as a whole.
ordered_json index_stamp(store::Db& con) {
  // A profile with every table prepares the whole statement, which its
  // connection keeps; only one that lacks a table asks for each of them.
  static const std::string EVERY_TABLE = ti_stamp_sql([](const char*) { return true; });
  std::optional<store::Stmt> st;
  try {
    // Any error while preparing leads to the second form. If the cause was something other than an
    // absent table and it persists, the second prepare throws and the error reaches the caller.
    st.emplace(con.prepare(EVERY_TABLE));
  } catch (const store::SqliteError&) {
    // The table names are the code's own; a table this profile lacks reads as NULL.
    st.emplace(con.prepare(ti_stamp_sql([&con](const char* table) { return con.has_table(table); })));
  }
  ordered_json out = ordered_json::array();
  if (st->step())
    for (int i = 0; i < st->column_count(); ++i) {
      // Integers and text are kept as they are; a value of any other type, NULL included, becomes
      // null.
      const store::Value v = st->value(i);
      if (auto* n = std::get_if<std::int64_t>(&v)) out.push_back(*n);
      else if (auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
      else out.push_back(nullptr);
    }
  return out;
}

namespace {

// A built page with what is needed to judge whether it still holds. Both times are taken before
// the build starts, so a slow build uses up part of its own window.
struct ti_CacheEntry {
  ordered_json stamp;
  std::optional<store::LogStamp> log;   // the log's index header read before the stamp
  std::chrono::steady_clock::time_point mono;
  util::Instant wall;
  ordered_json page;
  std::shared_ptr<const std::string> text;   // the page's readable JSON
};

struct ti_IndexCache {
  // Guards both members below. They change together: each key in entries stands exactly once in
  // order.
  std::mutex lock;
  std::map<std::string, ti_CacheEntry> entries;
  std::deque<std::string> order;   // insertion order of the keys held
};

ti_IndexCache& ti_cache() {
  static ti_IndexCache c;
  return c;
}

// Counts the builds that ti_index makes on a cache miss. Builds for a database without a file name
// bypass the cache and are not counted.
std::atomic<std::uint64_t>& ti_builds() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

// An empty name could not tell one database from another in the cache key, so such a database is
// treated as having none and is never cached.
std::optional<std::string> ti_main_file(store::Db& con) {
  std::string file = con.filename();
  if (file.empty()) return std::nullopt;
  return file;
}

}  // namespace

std::uint64_t index_builds_made() { return ti_builds().load(); }

// Clears both containers under one lock, so that order cannot name a key that is gone. A build
// already running in another thread can still store its page afterwards.
void clear_index_cache() {
  auto& c = ti_cache();
  std::lock_guard<std::mutex> g(c.lock);
  c.entries.clear();
  c.order.clear();
}

namespace {

// The page for the request, from the cache while its stamp and window hold,
// else built and kept; `as_text` answers the page's readable JSON instead of
// a copy of the page.
struct ti_Answer {
  // One of the two is filled: the page when JSON was asked for, with text null, or the text, with
  // page null.
  ordered_json page;
  std::shared_ptr<const std::string> text;
};
ti_Answer ti_index(store::Db& con, const util::Clock& clock, const IndexRequest& req, bool as_text) {
  // Text is rendered here only when the caller has none ready, which is the case on the uncached
  // path.
  const auto answer = [as_text](ordered_json page, std::shared_ptr<const std::string> text) {
    if (!as_text) return ti_Answer{std::move(page), nullptr};
    return ti_Answer{nullptr, text ? std::move(text) : std::make_shared<const std::string>(util::readable_json(page))};
  };
  const auto file = ti_main_file(con);
  if (!file) return answer(_index(con, clock, req), nullptr);
  // Whatever can alter the page must be part of the key, or two different requests would share an
  // entry. Dumping a JSON array keeps the fields apart: module "a" with query "bc" and module "ab"
  // with query "c" give different keys.
  const ordered_json key_parts = {*file,      req.module,      req.query,    req.state,      req.offset,
                                  req.limit,  req.group_limit, req.timezone, req.stall_days};
  const std::string key = key_parts.dump();
  // Nothing committed anywhere since an entry's stamp was read: the stamp is
  // the same without its statement (never inside the caller's transaction).
  const auto log = store::log_stamp(con.handle());
  const auto mono = std::chrono::steady_clock::now();
  const util::Instant wall = clock.now();
  auto& c = ti_cache();
  const auto window = std::chrono::seconds(INDEX_CACHE_SECONDS);
  // The steady clock limits the real age, and the two wall tests catch a clock that was moved
  // either way. If the window were 30 seconds, setting the wall clock back by 45 would end the
  // entry even one second after it was made.
  const auto fresh = [&](const ti_CacheEntry& e) {
    return mono - e.mono < window && wall - e.wall < window && e.wall - wall < window;
  };
  const auto hit = [as_text](const ti_CacheEntry& e) {
    // A text hit shares the stored string, while a page hit copies the JSON, so a caller may alter
    // its page without touching the cache.
    return as_text ? ti_Answer{nullptr, e.text} : ti_Answer{e.page, nullptr};   // the page a copy
  };
  // The test is needed because two empty optionals compare equal: without it, an entry stored with
  // no log value would match whenever none could be read.
  if (log) {
    std::lock_guard<std::mutex> g(c.lock);
    if (auto it = c.entries.find(key); it != c.entries.end() && it->second.log == log && fresh(it->second))
      return hit(it->second);
  }
  // Queried outside the lock, so a slow database does not hold up requests for other keys.
  const ordered_json stamp = index_stamp(con);
  {
    std::lock_guard<std::mutex> g(c.lock);
    // Reached when something was committed but possibly not to the stamped tables. A hit refreshes
    // the log value so the next request can take the quick path; the entry's times stay as they
    // were, so its window is not extended.
    if (auto it = c.entries.find(key); it != c.entries.end() && it->second.stamp == stamp && fresh(it->second)) {
      it->second.log = log;   // read before this stamp, which is the entry's
      return hit(it->second);
    }
  }
  // Runs without the lock, so two threads that miss the same key may both build, and the later
  // one's entry replaces the other. The stamp was read before the build, so a stamped change made
  // meanwhile shows as a mismatch next time. A refused request throws here and nothing is stored.
  ordered_json page = _index(con, clock, req);
  ti_builds().fetch_add(1);
  // Rendered even when the page itself was asked for, so that a later text request can be answered
  // from the entry.
  auto text = std::make_shared<const std::string>(util::readable_json(page));
  {
    std::lock_guard<std::mutex> g(c.lock);
    // A key already held keeps its place in order and is not added twice. For a new key, the
    // entries inserted longest ago go first, however recently they were used, until there is room
    // for one more.
    if (!c.entries.count(key)) {
      while (c.entries.size() >= INDEX_CACHE_ENTRIES && !c.order.empty()) {
        c.entries.erase(c.order.front());
        c.order.pop_front();
      }
      c.order.push_back(key);
    }
    // The page is copied into the entry, which leaves the local one free to be moved into the
    // answer.
    c.entries[key] = ti_CacheEntry{stamp, log, mono, wall, page, text};
  }
  return answer(std::move(page), std::move(text));
}

}  // namespace

ordered_json index(store::Db& con, const util::Clock& clock, const IndexRequest& req) {
  return ti_index(con, clock, req, false).page;
}

std::string index_text(store::Db& con, const util::Clock& clock, const IndexRequest& req) {
  // The pointer is never null here: a hit gives the entry's text, and the answer helper renders
  // the text when none was passed in.
  return *ti_index(con, clock, req, true).text;
}

}  // namespace kavio::threads
