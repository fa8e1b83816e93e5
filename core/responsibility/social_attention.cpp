/*
 * Gathers reasons why a person deserves the owner's attention, from open obligations and calendar
 * entries, and turns them into responsibility cases that ask for a short note. `reasons` reads
 * both sources, then `group` drops closed references and people without a fitting relation edge,
 * and sorts what is left per person. `check` first retires open cases whose reasons no longer
 * match, then opens new ones through `open_for` while there is room. The link between runs is the
 * `social_attention` guard in a case's payload: its fingerprint is compared with freshly computed
 * reasons by `check`, `open_for` and `case_current`, so a change to how reasons are worded or
 * ordered changes which cases count as current.
 */
#include "responsibility/social_attention.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "graph/project.hpp"
#include "privacy/text.hpp"
#include "responsibility/deadline_watch.hpp"
#include "responsibility/duty_checks.hpp"
#include "responsibility/meeting_brief.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/responsibility_work.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/json_walk.hpp"
#include "util/seams.hpp"

namespace kavio::social_attention {

using nlohmann::ordered_json;
using store::Db;

const std::vector<std::string>& DEFAULT_DATE_WORDS() {
  static const std::vector<std::string> v{"birthday", "geburtstag"};
  return v;
}
// The queries below spell these five states out in their SQL, so a state added here must be added
// there as well.
const std::vector<std::string>& OPEN_STATES() {
  static const std::vector<std::string> v{"pending", "working", "waiting_owner", "waiting_evidence", "blocked"};
  return v;
}
const std::vector<std::string>& TENDING_PURPOSES() {
  static const std::vector<std::string> v{"care_support", "emotional_support", "relationship_tending"};
  return v;
}
const std::vector<std::string>& TENDING_KINDS() {
  static const std::vector<std::string> v{"family", "friend", "partner", "close_friend"};
  return v;
}
// `group` names the same four edge types in its SQL; keep both in step.
const std::vector<std::string>& RELATION_EDGES() {
  static const std::vector<std::string> v{"knows", "partner_of", "parent_of", "child_of"};
  return v;
}
const std::vector<std::string>& MATERIAL_TYPES() {
  static const std::vector<std::string> v{"goal", "claim", "promise", "intention", "obligation"};
  return v;
}
// A finished case with an unchanged fingerprint blocks a new one unless its result carries one of
// these reasons; see `open_for`.
const std::vector<std::string>& REOPENABLE() {
  static const std::vector<std::string> v{"reasons_changed", "superseded_by_new_evidence"};
  return v;
}

namespace {

// Stored in the case payload under `prepared`. The status named in the last sentence is the way
// out when the records carry no reason.
const char* const REQUEST =
    "Write a short note for the owner on why this person is worth attention now. State each supplied reason and "
    "what would settle it; keep what the owner owes apart from what is only an opportunity. Suggest one next step "
    "that suits this relationship; do not write or send a message to the person. Use only the supplied records and "
    "cite them in source_refs. Do not rate the relationship or judge the person. If the records establish no "
    "reason, answer with the status no_useful_output.";

// The function-local static is built on first use, so the slot is ready even when something
// touches it during static initialization.
PromiseSettled& settled_slot() {
  static PromiseSettled fn;
  return fn;
}

bool among(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Parses without exceptions: absent text and malformed text both come back as JSON null, so
// callers must check the type or use helpers that accept a null.
ordered_json decode(const std::optional<std::string>& text) {
  if (!text) return ordered_json();
  ordered_json v = ordered_json::parse(*text, nullptr, false);
  return v.is_discarded() ? ordered_json() : v;
}

// Whether a top-level member of an object's text is `true`, as `decode`
// would read it (the last of repeated keys wins).
class TopTrue : public util::JsonWalk {
 public:
  // The key is held as a view, so the text behind it must outlive the walk.
  explicit TopTrue(std::string_view key) : key_(key) {}
  bool is_true = false;
  // Keys of nested objects leave `mine_` alone; only a key of the outermost object can arm it for
  // the value that follows.
  bool key(string_t& k) override {
    if (in_top_object()) mine_ = k == key_;
    return true;
  }
  bool boolean(bool b) override { return value(b); }
  bool null() override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t&) override { return value(false); }
  // `value` runs before the base class enters the object, while the position still counts as the
  // top object. So for {"custody": {"custody": true}} the outer key is settled as false and
  // disarmed, and the inner true is ignored. `value` returns true, so the base call is always
  // reached.
  bool start_object(std::size_t n) override { return value(false) && util::JsonWalk::start_object(n); }
  bool start_array(std::size_t n) override { return value(false) && util::JsonWalk::start_array(n); }

 private:
  // Overwrites `is_true` rather than latching it, so {"custody": true, "custody": false} ends as
  // false. Clearing `mine_` keeps later values from being credited to the same key.
  bool value(bool b) {
    if (in_top_object() && mine_) {
      is_true = b;
      mine_ = false;
    }
    return true;
  }
  std::string_view key_;
  bool mine_ = false;
};

bool top_is_true(std::string_view text, std::string_view key) {
  // Without the key's text or an escape that could spell it, no key is it.
  if (text.find(key) == std::string_view::npos && text.find('\\') == std::string_view::npos) return false;
  TopTrue walk(key);
  return walk.walk(text) && walk.is_true;
}

std::vector<std::string> texts(const ordered_json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& e : list)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// "Mon 05 Jan" in the configured zone; no year. The words of the last day
// named are kept, as instants come in order of time.
class DayWords {
 public:
  explicit DayWords(std::string zone) : zone_(std::move(zone)) {}

  std::string of(const std::optional<util::Instant>& t) {
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!t) return "date unresolved";
    try {
      // The day is taken from local wall time, so 23:30 UTC on 4 January reads as "Mon 05 Jan" in
      // a zone one hour ahead if the 5th is a Monday.
      const auto day = std::chrono::floor<std::chrono::days>(zone_.local(*t).wall);
      if (day_ && *day_ == day) return words_;
      const std::chrono::year_month_day ymd{day};
      const std::chrono::weekday wd{day};
      char buf[32];
      // `c_encoding` counts from Sunday as 0, which matches the order of DAYS; months count from
      // 1, hence the minus one. Changing the order of either table would give wrong words.
      std::snprintf(buf, sizeof buf, "%s %02u %s", DAYS[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                    MONTHS[static_cast<unsigned>(ymd.month()) - 1]);
      day_ = day;
      words_ = buf;
      return words_;
    } catch (const std::exception&) {
      // A zone or instant that cannot be converted costs only the wording; the reason itself is
      // still produced.
      return "date unresolved";
    }
  }

 private:
  util::ZoneReader zone_;
  std::optional<std::chrono::local_days> day_;
  std::string words_;
};

void add_missing(ordered_json& missing, const std::string& ref, const std::string& reason) {
  missing.push_back(ordered_json{{"source_ref", ref}, {"reason", reason}});
}

// A text of a list's text beginning "unanswered:", as `decode` would read it.
class UnansweredMark : public util::JsonWalk {
 public:
  bool seen = false;
  // `rfind` with position 0 tests the beginning only, so "still unanswered: x" does not count.
  // Strings nested deeper than the outer list are passed over.
  bool string(string_t& s) override {
    if (in_top_array() && s.rfind("unanswered:", 0) == 0) seen = true;
    return true;
  }
};

bool marks_unanswered(std::string_view evidence) {
  // Without the words or an escape that could spell them, no text holds them.
  if (evidence.find("unanswered:") == std::string_view::npos && evidence.find('\\') == std::string_view::npos)
    return false;
  UnansweredMark walk;
  return walk.walk(evidence) && walk.seen;
}

// Creditor alias -> person node, for each alias (its first entity's node).
std::map<std::string, std::optional<std::int64_t>> people_of(Db& con, const std::set<std::string>& creditors) {
  std::map<std::string, std::optional<std::int64_t>> out;
  ordered_json list = ordered_json::array();
  for (const auto& c : creditors)
    if (!c.empty()) list.push_back(c);
  // Filling in each creditor first, the empty one too, lets the caller use `at` without a missing
  // key; the query then overwrites just those it resolves.
  for (const auto& c : creditors) out[c] = std::nullopt;
  if (list.empty()) return out;
  auto st = con.prepare(
      "SELECT j.value, (SELECT g.id FROM graph_nodes g WHERE g.type = 'person' AND g.node_key = 'entity:' || "
      "(SELECT e.id FROM entities e WHERE e.alias = j.value ORDER BY e.id LIMIT 1)) FROM json_each(?) j");
  st.bind(1, util::compact_json(list));
  while (st.step())
    if (!st.is_null(1)) out[st.get_text(0)] = st.get_int(1);
  return out;
}

using Pending = std::vector<std::pair<std::int64_t, Reason>>;

// Turns what the owner owes into reasons of kind "promise" or "unanswered". Both are owed and both
// are triggers, so either can open a case alone. Rows that lack a confirmation or a known person
// are reported in `missing` instead of being dropped.
void obligation_reasons(Db& con, const responsibility::SocialAttentionSettings& settings, const util::Clock& clock,
                        Pending& out, ordered_json& missing) {
  DayWords days(settings.zone);
  // Kept as text because it is compared with message timestamps as text further down; that gives
  // time order only while both use the same layout.
  const std::string floor = util::iso_utc(clock.now() - std::chrono::hours(24 * settings.horizon_days));
  // Each obligation read gives a reason waiting for its person, or a missing
  // entry; the people are then read at once and both kept in this order.
  struct Item {
    std::string ref;
    const char* missing;   // none: a reason for the creditor's person
    Reason reason;
    std::string creditor;
  };
  std::vector<Item> items;
  items.reserve(OBLIGATION_LIMIT);
  std::set<std::string> creditors;
  auto message = con.prepare("SELECT id, ts FROM messages WHERE id = ?");
  // Newest obligations come first, and the limit applies before the checks in the loop, so rows
  // skipped there still use up part of it.
  auto read = con.prepare(
      "SELECT id, creditor, what, state, tau, evidence, user_confirmed, CAST(opened_by AS INTEGER) AS opened_by, "
      "created_at FROM obligations "
      "WHERE debtor = 'owner' AND state IN ('requested', 'promised') ORDER BY id DESC LIMIT ?");
  read.bind(1, OBLIGATION_LIMIT);
  // Copies the column, because SQLite keeps column text only until the statement steps again. Null
  // becomes an empty string.
  const auto text = [&read](int i) { return read.is_null(i) ? std::string() : std::string(read.text_view(i)); };
  while (read.step()) {
    if (read.is_null(0)) continue;
    const std::int64_t id = read.get_int(0);
    const std::string ref = "obligation:" + std::to_string(id);
    const bool unanswered = !read.is_null(5) && marks_unanswered(read.text_view(5));
    const std::string state = text(3);
    // A request without the mark is not yet something the owner has left open, so it yields
    // neither a reason nor a missing entry.
    if (state == "requested" && !unanswered) continue;
    const std::string what = text(2);
    Reason r;
    r.ref = ref;
    r.refs = {ref};
    r.owed = true;
    r.trigger = true;
    // The mark is looked at before the state: a promised row that carries it is handled as
    // unanswered, and its confirmation is not asked for.
    if (!unanswered) {
      if (read.is_null(6) || read.get_int(6) != 1) {
        items.push_back({ref, "commitment_unconfirmed", {}, {}});
        continue;
      }
      // With no function installed in the slot, no promise is taken as settled here.
      if (settled_slot() && settled_slot()(con, id, what)) continue;
      r.kind = "promise";
      // Sorting uses the time the promise was recorded, not its due date. The due date appears
      // only in the line, as in "Promised (due Mon 05 Jan): return the book", and through the line
      // it still affects the fingerprint.
      r.at = text(8);
      const auto due = read.is_null(4) ? std::nullopt : util::parse_iso_instant(read.text_view(4), false);
      r.line = std::string("Promised") + (due ? " (due " + days.of(due) + ")" : "") + ": " + what;
    } else {
      if (read.is_null(7)) continue;
      const std::int64_t asked = read.get_int(7);
      // One prepared statement is reused for each row, so it must be reset before the next id is
      // bound.
      message.reset();
      message.bind(1, asked);
      if (!message.step()) continue;
      const std::string ts = message.get_text(1);
      // Messages older than the horizon no longer count as waiting. With a horizon of 30 days the
      // floor is 720 hours before now.
      if (ts < floor) continue;
      const std::string mref = "message:" + std::to_string(asked);
      // An open reply case that cites this message already covers it, so a second prompt is
      // avoided. The `json_valid` test matters because `json_each` raises an error on malformed
      // text, which would stop the whole read.
      if (con.scalar_int("SELECT 1 FROM responsibilities r WHERE r.operation = 'reply' AND r.state IN ('pending', "
                         "'working', 'waiting_owner', 'waiting_evidence', 'blocked') AND EXISTS (SELECT 1 FROM "
                         "json_each(CASE WHEN json_valid(r.evidence) THEN r.evidence ELSE '[]' END) e WHERE e.value = ?) "
                         "LIMIT 1",
                         {mref}))
        continue;
      r.kind = "unanswered";
      r.at = ts;
      r.refs.push_back(mref);
      r.line = "Unanswered since " + days.of(util::parse_iso_instant(ts, false)) + ": " + what;
    }
    std::string creditor = text(1);
    // The alias must be inserted before the next line moves the string away.
    creditors.insert(creditor);
    items.push_back({ref, nullptr, std::move(r), std::move(creditor)});
  }
  const auto people = people_of(con, creditors);
  out.reserve(out.size() + items.size());
  // Missing entries and reasons come out in the order the rows were read. That order matters for
  // `missing`, which `source_version` digests as a list.
  for (auto& item : items) {
    if (item.missing) {
      add_missing(missing, item.ref, item.missing);
      continue;
    }
    const auto& person = people.at(item.creditor);
    if (!person) {
      add_missing(missing, item.ref, "person_unresolved");
      continue;
    }
    out.emplace_back(*person, std::move(item.reason));
  }
}

// Turns calendar entries into reasons that are never owed. An entry whose title holds a date word
// is a trigger; an ordinary plan only adds context for a person who has a trigger from elsewhere.
void calendar_reasons(Db& con, const responsibility::SocialAttentionSettings& settings, const util::Clock& clock,
                      Pending& out, ordered_json& missing) {
  DayWords days(settings.zone);
  std::vector<std::string> words;
  // Folded here as the titles are below, so "Geburtstag" in a title matches "geburtstag" in the
  // settings. The match is a substring test, so a longer word containing it matches too.
  for (const auto& w : settings.date_words) words.push_back(privacy::casefold(w));
  const util::Instant now = clock.now();
  const auto events = duty_checks::_calendar_entries(con, clock, settings.lookahead_days * 24, EVENT_LIMIT);
  // Runs parallel to `events`: `keys[i]` belongs to `events[i]`, and the loop over candidates
  // relies on that.
  std::vector<std::string> keys;   // by event
  ordered_json key_list = ordered_json::array();
  for (const auto& e : events) {
    keys.push_back(graph::project::event_node_key_of("calendar", e.record_id, e.calendar, e.id, e.start));
    key_list.push_back(keys.back());
  }
  struct EventNode {
    std::string status;
    std::string label;
    bool custody;   // its props mark it a custody event
  };
  std::unordered_map<std::string, EventNode> nodes;
  nodes.reserve(events.size());
  {
    // Stepped through: only what the checks below read is kept.
    auto st = con.prepare("SELECT node_key, status, label, props FROM graph_nodes WHERE type = 'event' AND "
                          "node_key IN (SELECT value FROM json_each(?))");
    st.bind(1, util::compact_json(key_list));
    while (st.step()) {
      std::string key(st.text_view(0));
      // The first row for a node key wins; later ones are ignored.
      if (nodes.count(key)) continue;
      nodes.emplace(std::move(key),
                    EventNode{std::string(st.text_view(1)), st.is_null(2) ? std::string() : std::string(st.text_view(2)),
                              !st.is_null(3) && top_is_true(st.text_view(3), "custody")});
    }
  }
  // Which events reach the naming step is known before anyone is named, so
  // the people are looked up once, for those labels only.
  struct Candidate {
    std::string ref;
    bool dated;
    util::Instant start;
    bool in_graph;
    std::string label;
  };
  std::vector<Candidate> candidates;
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    const std::string ref = "event:" + std::to_string(e.id);
    const std::string title = privacy::casefold(e.title);
    const bool dated = std::any_of(words.begin(), words.end(),
                                   [&](const std::string& w) { return title.find(w) != std::string::npos; });
    // A plan must be a timed entry that the owner attends: no date word, not all day, a claim that
    // is absent or "attend", and a subject that is absent or "owner".
    const bool plan = !dated && !e.all_day && (e.claim.is_null() || (e.claim.is_string() && e.claim == "attend")) &&
                      (e.subject.is_null() || (e.subject.is_string() && e.subject == "owner"));
    const auto start = util::parse_iso_instant(e.start, false);
    // A dated entry needs just a readable start, so a birthday that began at midnight still counts
    // at noon. A plan must start later than now, so one that began an hour ago is left out.
    if (dated ? !start : !(plan && start && *start > now)) continue;
    const auto found = nodes.find(keys[i]);
    const EventNode* node = found == nodes.end() ? nullptr : &found->second;
    if (!node || node->status != "active") {
      // Only dated entries are worth reporting when the graph lacks an active node for them; an
      // ordinary plan is dropped silently. The label stays empty and is not looked up.
      if (dated) candidates.push_back({ref, dated, *start, false, {}});   // reported in order below
      continue;
    }
    // Custody events are excluded for both kinds, including those with a date word in the title.
    if (node->custody) continue;
    candidates.push_back({ref, dated, *start, true, node->label});
    // Candidates outside the graph add no label, so this list is not parallel to `candidates`;
    // people are found by label, not by position.
    labels.push_back(candidates.back().label);
  }
  const auto named = meeting_brief::people_named(con, labels);
  out.reserve(out.size() + candidates.size());
  for (const auto& c : candidates) {
    const std::string& ref = c.ref;
    const bool dated = c.dated;
    const auto* start = &c.start;
    const std::string& label = c.label;
    if (!c.in_graph) {
      add_missing(missing, ref, "date_not_in_graph_yet");
      continue;
    }
    // `at` throws on an unknown key, so this relies on `people_named` returning an entry for each
    // label passed in, with an empty list when nobody is named.
    const auto& people = named.at(label);
    if (people.empty()) {
      if (dated) add_missing(missing, ref, "person_unresolved");
      continue;
    }
    const std::string day = days.of(c.start);
    const std::string at = util::iso_utc(*start);
    // An event that names two people gives each of them a reason with the same reference.
    for (const auto p : people) {
      Reason r;
      r.kind = dated ? "birthday" : "shared_plan";
      r.owed = false;
      r.trigger = dated;
      r.at = at;
      r.ref = ref;
      r.refs = {ref};
      r.line = dated ? "Birthday: " + day : "Plan already in the calendar: " + label + ", " + day;
      out.emplace_back(p, std::move(r));
    }
  }
}

// The references the owner already closed, per person, from this duty's cases.
std::map<std::int64_t, std::set<std::string>> closed_refs(Db& con) {
  std::map<std::int64_t, std::set<std::string>> out;
  for (const auto& c : con.query(
           "SELECT r.id, r.source_node_id, r.state, r.operation_payload, r.evidence, r.result, EXISTS (SELECT 1 FROM "
           "prepared_drafts d WHERE d.responsibility_id = r.id AND d.disposition NOT IN ('draft', 'superseded')) AS "
           "decided FROM responsibilities r WHERE r.source_reason = ?",
           {REASON})) {
    auto& set = out[c.get_int("source_node_id")];
    const ordered_json guard = util::object_field(decode(c.opt_text("operation_payload")), "social_attention");
    // `open_for` writes this list into each new guard, which carries earlier dismissals forward
    // from case to case.
    for (const auto& r : texts(guard.value("dismissed", ordered_json::array()))) set.insert(r);
    const std::string state = c.get_text("state");
    const ordered_json result = decode(c.opt_text("result"));
    const std::string reason = util::text_of(result, "reason");
    const std::string change = util::text_of(result, "premise_change");
    // Two ways to be closed: the owner has acted on a draft while the case still waits, or the
    // case has ended with a result that settles the matter. A case that ended for some other
    // reason leaves its references free to come up again.
    const bool closed =
        (state == "waiting_owner" && c.get_int("decided") != 0) ||
        ((state == "done" || state == "cancelled") &&
         (reason == "owner_dismissed" || reason == DECIDED || util::text_of(result, "outcome") == "resolved" ||
          change == "corrected" || change == "rejected"));
    if (closed)
      for (const auto& r : texts(decode(c.opt_text("evidence")))) set.insert(r);
  }
  return out;
}

// `edges` reads one person's relation edges from the owner.
bool tending(store::Stmt& edges, std::int64_t owner, std::int64_t person) {
  edges.reset();
  edges.bind(1, owner).bind(2, person);
  while (edges.step()) {
    if (edges.text_view(0) != "knows") return true;
    const ordered_json props =
        decode(edges.is_null(1) ? std::nullopt : std::optional<std::string>(edges.get_text(1)));
    if (!props.is_object() || props.contains("needs_review")) continue;
    for (const auto& p : texts(props.value("purposes", ordered_json::array())))
      if (among(TENDING_PURPOSES(), p)) return true;
    if (among(TENDING_KINDS(), util::text_of(props, "relationship"))) return true;
  }
  return false;
}

// Takes `pending` by value because the reasons are moved out of it at the end; the positions held
// in `by_person` stay valid since the vector is not resized.
Found group(Db& con, Pending pending, ordered_json missing) {
  Found found;
  const auto closed = closed_refs(con);
  // Each person's reasons as positions in `pending`, in the order read: the
  // reasons themselves are moved once, into the answer.
  std::map<std::int64_t, std::vector<std::size_t>> by_person;
  std::vector<std::int64_t> people;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto& [person, r] = pending[i];
    // Only triggers are held back by a closed reference. Shared plans stay, but cannot carry a
    // person through the trigger test below.
    if (r.trigger) {
      const auto it = closed.find(person);
      if (it != closed.end() && it->second.count(r.ref)) continue;
    }
    const auto [at, fresh] = by_person.try_emplace(person);
    // `people` keeps the order of first appearance, which the map would lose, so missing entries
    // follow the order of reading.
    if (fresh) people.push_back(person);
    at->second.push_back(i);
  }
  const auto reason = [&pending](std::size_t i) -> Reason& { return pending[i].second; };
  const auto owner = con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner'");
  auto edges = con.prepare("SELECT type, props FROM graph_edges WHERE src_id = ? AND dst_id = ? AND status = 'active' "
                           "AND type IN ('knows', 'partner_of', 'parent_of', 'child_of')");
  for (const auto person : people) {
    auto& list = by_person[person];
    // Someone with nothing but shared plans is left out without a missing entry.
    if (std::none_of(list.begin(), list.end(), [&](std::size_t i) { return reason(i).trigger; })) continue;
    // Without an owner node no relation can be read, so the triggers are reported as missing
    // rather than accepted.
    if (!owner || !tending(edges, *owner, person)) {
      for (const auto i : list)
        if (reason(i).trigger) add_missing(missing, reason(i).ref, "no_relationship_record");
      continue;
    }
    // A fixed order makes the fingerprint independent of the order of reading. Ties on time go by
    // reference as text, so "obligation:10" comes before "obligation:9".
    std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      const int at = reason(a).at.compare(reason(b).at);
      return at != 0 ? at < 0 : reason(a).ref < reason(b).ref;
    });
    // A person is entered only with at least one trigger, so no list here is empty; `check`
    // depends on that when it calls `front`.
    auto& sorted = found.people[person];
    sorted.reserve(list.size());
    for (const auto i : list) sorted.push_back(std::move(reason(i)));
  }
  found.missing = std::move(missing);
  return found;
}

ordered_json reason_json(const Reason& r) {
  return {{"kind", r.kind}, {"owed", r.owed}, {"trigger", r.trigger}, {"at", r.at}, {"ref", r.ref}, {"line", r.line}};
}

// Keeps just the settings that shape the reasons, so that `case_current` can later recompute them
// as they were configured when the case was opened.
ordered_json settings_of(const ordered_json& cfg) {
  ordered_json s = ordered_json::object();
  if (!cfg.is_object()) return s;
  for (const char* key : {"timezone", "social_attention", "unanswered"})
    if (cfg.contains(key)) s[key] = cfg[key];
  return s;
}

// Expects a record whose payload is already parsed; the queries in this namespace decode the
// stored text themselves.
ordered_json guard_of(const ordered_json& case_record) {
  return util::object_field(util::object_field(case_record, "operation_payload"), "social_attention");
}

// Other fields of the stored result are kept. A result that is absent, malformed or not an object
// is replaced by a new one.
ordered_json with_reason(const std::optional<std::string>& stored, const std::string& reason) {
  ordered_json result = decode(stored);
  if (!result.is_object()) result = ordered_json::object();
  result["reason"] = reason;
  return result;
}

// Whether the case's newest draft still stands (no draft: none does).
bool draft_current(Db& con, const util::Clock& clock, std::int64_t case_id) {
  const auto row = con.query_one("SELECT * FROM prepared_drafts WHERE responsibility_id = ? AND disposition = 'draft' "
                                 "ORDER BY version DESC, id DESC LIMIT 1",
                                 {case_id});
  if (!row) return false;
  const auto hooks = responsibility_work::installed_hooks();
  // With no hook installed, the existence of a draft is enough to treat it as current.
  if (!hooks.draft_basis_current) return true;
  ordered_json draft = ordered_json::object();
  for (std::size_t i = 0; i < row->size(); ++i) {
    const auto& v = (*row)[i];
    const auto& name = row->names()[i];
    if (std::holds_alternative<std::int64_t>(v)) draft[name] = std::get<std::int64_t>(v);
    else if (std::holds_alternative<double>(v)) draft[name] = std::get<double>(v);
    else if (std::holds_alternative<std::string>(v)) draft[name] = std::get<std::string>(v);
    else draft[name] = nullptr;
  }
  // The basis is stored as text, but the hook is handed the parsed value; text that does not parse
  // reaches it as null.
  if (draft.contains("basis") && draft["basis"].is_string()) draft["basis"] = decode(draft["basis"].get<std::string>());
  return hooks.draft_basis_current(con, clock, draft);
}

// Returns the case id when a case is opened and nothing when one is not needed or not allowed. The
// checks run from finished cases to the newest open one, and nothing is written before all have
// passed.
std::optional<std::int64_t> open_for(Db& con, const util::Clock& clock, const ordered_json& cfg, std::int64_t person,
                                     const std::string& label, const std::vector<Reason>& reasons,
                                     const std::set<std::string>& dismissed) {
  const auto change = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {person});
  // The case records the change time and revision of the person's node, so a person without a
  // change row cannot get one.
  if (!change) return std::nullopt;
  const std::string at = change->get_text("at");
  const std::int64_t revision = change->get_int("revision");
  const std::string print = fingerprint(reasons);
  for (const auto& c : con.query("SELECT operation_payload, result FROM responsibilities WHERE source_reason = ? AND "
                                 "source_node_id = ? AND state IN ('done', 'cancelled')",
                                 {REASON, person})) {
    const ordered_json guard = util::object_field(decode(c.opt_text("operation_payload")), "social_attention");
    // A finished case counts only when its reasons were exactly these. One such case that ended
    // for a reason outside REOPENABLE is enough to refuse.
    if (util::text_of(guard, "fingerprint") != print) continue;
    if (!among(REOPENABLE(), util::text_of(decode(c.opt_text("result")), "reason"))) return std::nullopt;
  }
  // Looks at open cases from all duties, not only this one: if the newest belongs to another
  // source reason, this person is already being handled.
  const auto newest = con.query_one(
      "SELECT id, state, source_reason, source_changed_at, source_revision, operation_payload, attempt_count FROM "
      "responsibilities WHERE source_node_id = ? AND state IN ('pending', 'working', 'waiting_owner', "
      "'waiting_evidence', 'blocked') ORDER BY id DESC LIMIT 1",
      {person});
  if (newest) {
    if (newest->get_text("source_reason") != REASON) return std::nullopt;
    const ordered_json guard = util::object_field(decode(newest->opt_text("operation_payload")), "social_attention");
    const std::string state = newest->get_text("state");
    // Same reasons with a standing draft need nothing new. Without one, an unchanged node means
    // the case is still in hand, unless it waits on the owner, where a draft that no longer stands
    // has to be written again.
    if (util::text_of(guard, "fingerprint") == print) {
      if (draft_current(con, clock, newest->get_int("id"))) return std::nullopt;
      const bool same_pair =
          newest->get_text("source_changed_at") == at && newest->opt_int("source_revision").value_or(1) == revision;
      if (same_pair && state != "waiting_owner") return std::nullopt;
    }
    // Stops endless rewriting: a case waiting or blocked after MAX_REVISIONS attempts is left as
    // it is, even if the reasons have changed.
    if ((state == "waiting_owner" || state == "blocked") && newest->get_int("attempt_count") >= MAX_REVISIONS)
      return std::nullopt;
  }
  // References keep the order of the sorted reasons, and a message or event cited twice is listed
  // once.
  std::vector<std::string> evidence;
  std::set<std::string> seen;
  ordered_json listed = ordered_json::array();
  for (const auto& r : reasons) {
    for (const auto& ref : r.refs)
      if (seen.insert(ref).second) evidence.push_back(ref);
    listed.push_back(reason_json(r));
  }
  // Later steps read this back: the fingerprint decides whether the case is current, the reasons
  // supply the lines for the note, the settings allow the same recomputation, and the dismissed
  // list feeds `closed_refs`.
  const ordered_json guard = {{"fingerprint", print},
                              {"reasons", listed},
                              {"settings", settings_of(cfg)},
                              {"dismissed", ordered_json(std::vector<std::string>(dismissed.begin(), dismissed.end()))}};
  responsibility::OpenCase oc;
  oc.source_node_id = person;
  oc.source_changed_at = at;
  oc.source_revision = revision;
  oc.source_reason = REASON;
  oc.judgment = "Worth your attention: " + privacy::cut_chars(label, 120);
  oc.rationale = "A promise, an unanswered message or a coming date concerns this person.";
  oc.operation = "prepare";
  oc.evidence = evidence;
  oc.operation_payload = ordered_json{
      {"deliverable", true}, {"tier0_local_only", true}, {"prepared", REQUEST}, {"social_attention", guard}};
  const std::int64_t case_id = responsibility::open_case(con, clock, oc);
  duty_checks::_place_by_code(con, clock, case_id, person, revision, {"social", "family"}, oc.evidence);
  return case_id;
}

}  // namespace

// A new function replaces the one before it; an empty one switches the check off.
void set_promise_settled(PromiseSettled fn) { settled_slot() = std::move(fn); }
KAVIO_SEAM("responsibility.social_attention.promise_settled", settled_slot());

Found reasons(Db& con, const responsibility::SocialAttentionSettings& settings, const util::Clock& clock) {
  Pending pending;
  ordered_json missing = ordered_json::array();
  obligation_reasons(con, settings, clock, pending, missing);
  calendar_reasons(con, settings, clock, pending, missing);
  return group(con, std::move(pending), std::move(missing));
}

// Covers kind, reference, time and line in list order, so the list must be sorted as `group`
// leaves it. Because day and title are part of the line, a renamed plan or a zone change that
// shifts the day gives a new fingerprint.
std::string fingerprint(const std::vector<Reason>& reasons) {
  ordered_json list = ordered_json::array();
  for (const auto& r : reasons) list.push_back(ordered_json::array({r.kind, r.ref, r.at, r.line}));
  return duty_checks::digest(list);
}

// The missing entries are digested too, so resolving a person or adding a relation changes the
// version even before a new reason appears.
std::string source_version(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const auto found = reasons(con, responsibility::read_social_attention_settings(cfg), clock);
  ordered_json pairs = ordered_json::array();
  for (const auto& [person, list] : found.people) pairs.push_back(ordered_json::array({person, fingerprint(list)}));
  return duty_checks::digest(ordered_json::array({pairs, found.missing}));
}

// Builds the material for the note from the stored guard, not from a fresh read, so the lines are
// those the case was opened with. A case without a guard gets no situation.
std::optional<ordered_json> situation(Db& con, const ordered_json&, const util::Clock& clock, const ordered_json& c) {
  const ordered_json guard = guard_of(c);
  if (guard.empty()) return std::nullopt;
  // The unchecked `[]` on a const object is reached only when the key exists and holds an integer;
  // otherwise the id falls back to 0.
  const std::int64_t person = c.value("source_node_id", ordered_json(0)).is_number_integer()
                                  ? c["source_node_id"].get<std::int64_t>()
                                  : 0;
  ordered_json read = responsibility_work::bounded_read(con, "consequence.neighbourhood", {person}, clock.now());
  // Facts of other node types are removed, which keeps the context to goals, claims and
  // commitments. A read without a facts list is passed on unchanged.
  if (read.is_object() && read.contains("facts") && read["facts"].is_array()) {
    ordered_json kept = ordered_json::array();
    for (const auto& f : read["facts"])
      if (among(MATERIAL_TYPES(), util::text_of(f, "node_type"))) kept.push_back(f);
    read["facts"] = kept;
  }
  const auto label = con.scalar_text("SELECT label FROM graph_nodes WHERE id = ?", {person}).value_or("");
  ordered_json lines = ordered_json::array({"Person: " + label});
  for (const auto& r : guard.value("reasons", ordered_json::array())) lines.push_back(util::text_of(r, "line"));
  const ordered_json evidence = c.value("evidence", ordered_json::array());
  return ordered_json{{"preparation_context", ordered_json::array({read})},
                      {"evidence", evidence.is_array() ? evidence : ordered_json::array()},
                      {"lines", lines}};
}

bool case_current(Db& con, const util::Clock& clock, const ordered_json& c) {
  const ordered_json guard = guard_of(c);
  // There is no fingerprint to compare for such a case, so it is not declared stale here.
  if (guard.empty()) return true;
  const ordered_json settings = guard.value("settings", ordered_json::object());
  const auto found = reasons(
      con, responsibility::read_social_attention_settings(settings.is_object() ? settings : ordered_json::object()),
      clock);
  if (!c.contains("source_node_id") || !c["source_node_id"].is_number_integer()) return false;
  const auto it = found.people.find(c["source_node_id"].get<std::int64_t>());
  return it != found.people.end() && fingerprint(it->second) == util::text_of(guard, "fingerprint");
}

// Retiring comes before counting and opening, so that withdrawn cases free their room in the same
// run.
ordered_json check(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  const Found found = reasons(con, responsibility::read_social_attention_settings(cfg), clock);
  ordered_json missing = found.missing;
  const std::string now = util::iso_utc(clock.now());
  ordered_json retired = ordered_json::array();
  for (const auto& c : con.query(
           "SELECT r.id, r.source_node_id, r.operation_payload, r.result, EXISTS (SELECT 1 FROM prepared_drafts d "
           "WHERE d.responsibility_id = r.id AND d.disposition NOT IN ('draft', 'superseded')) AS decided FROM "
           "responsibilities r WHERE r.source_reason = ? AND r.action_id IS NULL AND r.state IN ('pending', "
           "'working', 'waiting_owner', 'waiting_evidence', 'blocked') ORDER BY r.id",
           {REASON})) {
    const ordered_json guard = util::object_field(decode(c.opt_text("operation_payload")), "social_attention");
    if (guard.empty()) continue;
    const auto it = found.people.find(c.get_int("source_node_id"));
    if (it != found.people.end() && fingerprint(it->second) == util::text_of(guard, "fingerprint")) continue;
    const std::int64_t case_id = c.get_int("id");
    // "Decided" means some draft has a disposition other than draft or superseded. Such a case
    // ends as done; without one it ends as cancelled.
    const bool decided = c.get_int("decided") != 0;
    // The drafts and the case change in one commit.
    if (!con.in_transaction()) con.begin_immediate();
    con.exec("UPDATE prepared_drafts SET disposition = 'superseded', decided_at = ? WHERE responsibility_id = ? AND "
             "disposition = 'draft'",
             {now, case_id});
    responsibility::Transition t;
    t.result = with_reason(c.opt_text("result"), decided ? DECIDED : RETIRED);
    responsibility::transition(con, clock, case_id, decided ? "done" : "cancelled", t);
    retired.push_back("responsibility:" + std::to_string(case_id));
  }
  if (con.in_transaction()) con.commit();
  // Cases waiting on the owner or on evidence take no room. With one pending and one blocked case,
  // MAX_OPEN minus two may still be opened.
  long long room = MAX_OPEN - con.scalar_int("SELECT COUNT(*) FROM responsibilities WHERE source_reason = ? AND "
                                             "state IN ('pending', 'working', 'blocked')",
                                             {REASON})
                                  .value_or(0);
  std::vector<std::int64_t> order;
  for (const auto& [person, _] : found.people) order.push_back(person);
  // The lists are sorted, so `front` holds a person's earliest reason. Someone with an old promise
  // goes ahead of someone with a birthday next week; equal times go by node id.
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    const auto& ra = found.people.at(a).front().at;
    const auto& rb = found.people.at(b).front().at;
    return ra != rb ? ra < rb : a < b;
  });
  const auto closed = closed_refs(con);
  ordered_json findings = ordered_json::array();
  std::vector<std::string> lines;
  bool opened = false;
  for (const auto person : order) {
    // Once the room is used up, the people left in the order are reported as waiting, without
    // checking whether they would have needed a case.
    if (room <= 0) {
      add_missing(missing, "graph_node:" + std::to_string(person), "waiting_for_open_work");
      continue;
    }
    const auto node = con.query_one("SELECT label, status FROM graph_nodes WHERE id = ?", {person});
    if (!node || node->get_text("status") != "active") continue;
    if (!deadline_watch::work_admitted(con, cfg, clock, person)) continue;
    // Ends a transaction still open at this point, so it does not extend into the opening of the
    // case.
    if (con.in_transaction()) con.commit();
    const std::string label = node->opt_text("label").value_or("");
    const auto c = closed.find(person);
    const auto& list = found.people.at(person);
    const auto case_id =
        open_for(con, clock, cfg, person, label, list, c == closed.end() ? std::set<std::string>{} : c->second);
    if (!case_id) continue;
    --room;
    opened = true;
    ordered_json refs = ordered_json::array();
    std::set<std::string> seen;
    for (const auto& r : list)
      for (const auto& ref : r.refs)
        if (seen.insert(ref).second) refs.push_back(ref);
    refs.push_back("responsibility:" + std::to_string(*case_id));
    findings.push_back(ordered_json{{"kind", "attention_queued"}, {"title", label}, {"source_refs", refs}});
    lines.push_back(label);
  }
  // The receipt lists the ids of all people with reasons, in ascending order, whether or not a
  // case was opened for them; the findings cover only the opened ones.
  std::vector<std::int64_t> ids = order;
  std::sort(ids.begin(), ids.end());
  const ordered_json extra = {{"retired", retired},
                              {"next_step", opened ? "responsibility_lane_writes_the_note" : "wait_for_source_change"},
                              {"scope", "Nothing was sent; no relationship was rated."}};
  return duty_checks::_receipt("People worth attention", ordered_json(ids), findings, lines, previous, missing, extra);
}

}  // namespace kavio::social_attention
