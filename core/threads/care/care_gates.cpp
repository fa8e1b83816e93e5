/*
 * Decides from stored rows whether a thread is over, whether a live commitment protects it, which
 * module it belongs to and whether work may run on it. can_work asks the gates in turn and reads
 * the stored assessment last, through read, which lays the present facts over that assessment.
 * Both paths share the terminal check, which collects time boundaries and completed commitments
 * and then lets owner activity, pending actions or protected commitments overrule them. Rows come
 * through the IndexReads of the MarkerContext when it has one and straight from the database
 * otherwise. With an IndexReads, results are also kept per node in its memo, so a write made
 * afterwards does not change an answer already given.
 */
#include "threads/care/care_gates.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/care/care_review.hpp"
#include "threads/care/care_schedule.hpp"
#include "threads/care/care_seams.hpp"
#include "threads/thread_cases.hpp"
#include "threads/threads.hpp"
#include "util/refs.hpp"
#include "util/json_values.hpp"

namespace kavio::threads::thread_care {

using nlohmann::ordered_json;
using store::Row;
using index_reads::IndexReads;
using index_reads::NodeRecord;

namespace {

// Each name is a slot in IndexReads::memo that holds one object keyed by node id. Two kinds of
// result under one name would be returned for each other.
constexpr const char* g_HOMES_MEMO = "thread_care.homes";
constexpr const char* g_TERMINAL_MEMO = "thread_care.terminal";
constexpr const char* g_PAST_MEMO = "thread_care.matter_past";
constexpr const char* g_READ_MEMO = "thread_care.read";
// This is added to the time of a point-like source (a whereabouts remark, a typed date, a dated
// message event) before the thread counts as expired. A written day range uses its own two days
// instead.
constexpr auto g_HORIZON = std::chrono::days(_POINT_SOURCE_HORIZON_DAYS);

// The order matters: the index plus one is the month number, so "mar" at index 2 gives 3. The
// spellings must match the month group of g_DAY_RANGE.
const char* const g_MONTHS[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

const privacy::Regex& g_WEEKEND() {
  static const privacy::Regex r(
      R"(\A(?:\s*(?:i\s+am|i'm|im)\s+(?:in|at)\s+.{2,100}?\s+this\s+weekend[.!?\s]*)\z)", privacy::Regex::Caseless);
  return r;
}

const privacy::Regex& g_MOVING() {
  static const privacy::Regex r(
      "\\A(?:\\s*(?:i\\s*am|i'm|i\u2019m|im)\\s+(?:motoring|driving|walking|cycling|travelling|traveling)\\s+now"
      "[.!?\\s]*)\\z",
      privacy::Regex::Caseless);
  return r;
}

// Groups 1 to 3 are the first day, the last day and the first three letters of the month, so
// "12-14 March" gives 12, 14 and "Mar". The lookbehind stops a match from starting inside a longer
// number, as in "112-14 March".
const privacy::Regex& g_DAY_RANGE() {
  static const privacy::Regex r(
      "(?<!\\d)(\\d{1,2})\\s*[-\u2013]\\s*(\\d{1,2})\\s+(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)(?:[a-z]*)\\b",
      privacy::Regex::Caseless);
  return r;
}

// An integer column comes back as decimal text; a missing column, a null or a real gives nothing.
// An empty string still counts as present, which matters where callers test a column such as
// closed_at for presence alone.
std::optional<std::string> g_text_of(const Row& r, const char* column) {
  const store::Value* v = r.find(column);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
  return std::nullopt;
}

// Not Row::find_count: a real is no id here.
std::optional<std::int64_t> g_int_of(const Row& r, const char* column) {
  const store::Value* v = r.find(column);
  if (!v) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
  if (const auto* s = std::get_if<std::string>(v)) {
    // Eighteen digits fit a 64-bit integer, so the cap keeps std::stoll from throwing. A sign, a
    // space or an empty text makes the value no id.
    if (s->empty() || s->size() > 18 || !std::all_of(s->begin(), s->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(*s);
  }
  return std::nullopt;
}

// Takes the same integers and digit strings as g_int_of, but from a JSON object, since commitments
// are handled as JSON once row_json has converted them.
std::optional<std::int64_t> g_jint(const ordered_json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    const auto s = it->get<std::string>();
    if (!s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::stoll(s);
  }
  return std::nullopt;
}

// Accepts a JSON boolean or a non-zero integer, because flags come both from policies and from
// integer columns. A missing key, a string such as "1" and a real all count as false.
bool g_truthy(const ordered_json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  return false;
}

// Guards the std::stoll calls on parts of refs and keys: whatever passes here converts without an
// exception.
bool g_digits(std::string_view s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number after a "<kind>:" prefix (either spelling given).
std::optional<std::int64_t> g_keyed_id(const std::string& text, std::initializer_list<const char*> prefixes) {
  // The prefix must open the text and digits must fill the rest: "obligations:42" gives 42, while
  // "obligation:42:x" gives nothing. The colon in each prefix keeps the singular from matching the
  // plural, so the order of the prefixes does not matter.
  for (const char* p : prefixes) {
    const std::string prefix = p;
    if (text.rfind(prefix, 0) == 0 && g_digits(std::string_view(text).substr(prefix.size())))
      return std::stoll(text.substr(prefix.size()));
  }
  return std::nullopt;
}

// Elements that are not strings are dropped, and a value that is no array gives an empty list.
// Order and duplicates are kept, so callers that need unique refs remove repeats themselves.
std::vector<std::string> g_text_list(const ordered_json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// For list columns stored as JSON text; the empty array is the fallback handed to parsed_or.
std::vector<std::string> g_text_list(const std::optional<std::string>& raw) {
  return g_text_list(parsed_or(raw, ordered_json::array()));
}

std::optional<util::Instant> g_time_of(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  return parse_time(ordered_json(*t));
}

// A JSON null, as in an event without an end, gives no time, so callers can pass the field
// unchecked.
std::optional<util::Instant> g_time_of(const ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  return parse_time(v);
}

// Decodes props and evidence of a row read directly, so that callers get the same record type as
// from IndexReads::node.
NodeRecord g_record_of(const Row& row) {
  NodeRecord n;
  n.row = row;
  n.props = parsed_or(g_text_of(row, "props"), ordered_json::object());
  n.evidence = parsed_or(g_text_of(row, "evidence"), ordered_json::array());
  return n;
}

std::optional<NodeRecord> g_node_of(store::Db& con, std::int64_t node, IndexReads* reads) {
  if (reads) return reads->node(node);
  auto r = con.query_one("SELECT * FROM graph_nodes WHERE id = ?", {node});
  if (!r) return std::nullopt;
  return g_record_of(*r);
}

// The table name is joined into the SQL because a placeholder cannot stand for one. Callers must
// pass a fixed name, as those here do, and never a value taken from data.
std::optional<Row> g_row_of(store::Db& con, const std::string& table, std::int64_t id, IndexReads* reads) {
  if (reads) return reads->row(table, id);
  return con.query_one("SELECT * FROM " + table + " WHERE id = ?", {id});
}

std::string g_node_type(const NodeRecord& n) { return g_text_of(n.row, "type").value_or(""); }
std::string g_node_key(const NodeRecord& n) { return g_text_of(n.row, "node_key").value_or(""); }

std::vector<Row> g_cases_of(store::Db& con, std::int64_t node, IndexReads* reads) {
  return reads ? reads->thread_cases(node) : thread_cases(con, node);
}

// A table that does not exist counts as having no rows for the node. On the direct path the rows
// come in id order.
std::vector<Row> g_by_source(store::Db& con, const char* table, std::int64_t node, IndexReads* reads) {
  if (reads) {
    const auto& by = reads->by_source(table);
    auto it = by.find(node);
    return it == by.end() ? std::vector<Row>{} : it->second;
  }
  if (!con.has_table(table)) return {};
  return con.query(std::string("SELECT * FROM ") + table + " WHERE source_node_id = ? ORDER BY id", {node});
}

// The actions the thread's cases name, in id order.
std::vector<Row> g_case_actions(store::Db& con, const std::vector<Row>& cases, IndexReads* reads) {
  // The set removes repeats and sorts, so an action named by two cases is returned once. Its ids
  // go to prime together, before the loop asks for them one at a time.
  std::set<std::int64_t> ids;
  for (const auto& c : cases)
    if (auto a = g_int_of(c, "action_id")) ids.insert(*a);
  std::vector<Row> out;
  if (reads) reads->prime("action_outbox", std::vector<std::int64_t>(ids.begin(), ids.end()));
  for (auto id : ids)
    if (auto r = g_row_of(con, "action_outbox", id, reads)) out.push_back(std::move(*r));
  return out;
}

// No state at all does not protect.
bool g_protecting_state(const std::optional<std::string>& state) {
  const auto& states = PROTECTED_ACTION_STATES();
  return state && std::find(states.begin(), states.end(), *state) != states.end();
}

// A later owner instruction, or a later input not removed, keeps the thread.
bool g_owner_touched_after(store::Db& con, std::int64_t node, const std::string& after, IndexReads* reads) {
  // Times are compared as text, which orders them correctly only while the stored columns have the
  // same ISO form as util::iso_utc writes. A time equal to `after` does not count as later.
  for (const auto& i : g_by_source(con, "thread_instructions", node, reads))
    if (auto at = g_text_of(i, "created_at"); at && *at > after) return true;
  for (const auto& i : g_by_source(con, "thread_inputs", node, reads))
    if (auto at = g_text_of(i, "added_at"); at && *at > after && !g_text_of(i, "removed_at")) return true;
  return false;
}

// The events a message recorded (source message, source_record_id message:<n>).
std::vector<Row> g_message_events(store::Db& con, std::int64_t message, IndexReads* reads) {
  if (reads) {
    reads->prime_message_events({message});
    return reads->message_events(message);
  }
  // The CASE tests json_valid first because json_extract raises an error on malformed JSON. For
  // such a payload the CASE has no branch and yields NULL, which equals nothing, so the row is
  // left out.
  return con.query(
      "SELECT * FROM events WHERE source = 'message' AND CASE WHEN json_valid(payload) THEN "
      "json_extract(payload, '$.source_record_id') END = ? ORDER BY id",
      {"message:" + std::to_string(message)});
}

// The body goes through valid_utf8 before the patterns search it. A message without a body becomes
// the empty string, which none of them matches.
std::string g_body_of(const Row& msg) { return privacy::valid_utf8(g_text_of(msg, "body").value_or("")); }

std::optional<util::Instant> g_message_time(const Row& msg) {
  const auto ts = g_text_of(msg, "ts");
  if (!ts) return std::nullopt;
  return util::parse_iso_instant(*ts, false);
}

// Reads a range such as "12-14 March" from the message and accepts it only if the message also
// recorded an all-day logistics_change event that starts on the first day. The text has no year,
// so the event supplies it. For an event on 12 March the boundary is 16 March at 00:00.
std::optional<Boundary> g_day_range_boundary(store::Db& con, const Row& msg, util::Instant msg_time, IndexReads* reads) {
  const std::string body = g_body_of(msg);
  privacy::Match m;
  if (!g_DAY_RANGE().search_valid(body, m)) return std::nullopt;
  const int first = std::stoi(std::string(m.str(1)));
  const int last = std::stoi(std::string(m.str(2)));
  // Both days belong to the one month named after them, so "30-2 March" is refused rather than
  // read as crossing a month.
  if (first > last) return std::nullopt;
  std::string mon(m.str(3));
  // The pattern ignores case but the group keeps the letters as written, so "Mar" must be lowered
  // before it is compared with the table.
  for (auto& c : mon) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (mon == g_MONTHS[i]) month = i + 1;
  if (!month) return std::nullopt;
  const auto id = g_int_of(msg, "id");
  if (!id) return std::nullopt;
  for (const auto& e : g_message_events(con, *id, reads)) {
    if (g_text_of(e, "type") != std::string("logistics_change")) continue;
    const auto at = g_time_of(g_text_of(e, "ts"));
    if (!at) continue;
    const auto payload = parsed_or(g_text_of(e, "payload"), ordered_json::object());
    if (util::optional_text(payload, "date_precision") != std::string("day")) continue;
    if (!(payload.contains("all_day") && payload["all_day"].is_boolean() && payload["all_day"].get<bool>())) continue;
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(*at)};
    // The event has to begin on the first written day; a different date in the same message must
    // not lend its year to this range.
    if (static_cast<unsigned>(ymd.month()) != month || static_cast<unsigned>(ymd.day()) != static_cast<unsigned>(first))
      continue;
    const std::chrono::year_month_day end{ymd.year(), std::chrono::month(month), std::chrono::day(static_cast<unsigned>(last))};
    // A last day the month does not have, as in "28-31 Feb", is dropped here, before the
    // conversion to sys_days.
    if (!end.ok()) continue;
    const util::Instant end_at = std::chrono::sys_days(end);
    // end_at is the start of the last day. A range whose last day had already begun when the
    // message was sent gives no boundary.
    if (end_at < msg_time) continue;
    // Two days after the start of the last day leave that day and one more: a range ending on the
    // 14th lapses when the 16th begins.
    return Boundary{end_at + std::chrono::days(2), "source_written_date_range"};
  }
  return std::nullopt;
}

// These names must stay equal to the kinds set by the boundary functions. They mark passing
// remarks, for which _terminal looks at far fewer refs; a valid_until, the end of an event and
// source_message_date are not among them.
bool g_transient(const std::optional<Boundary>& b) {
  return b && (b->kind == "source_moving_now" || b->kind == "source_typed_past_date" ||
               b->kind == "source_written_date_range" || b->kind == "source_weekend_whereabouts");
}

template <typename F>
ordered_json g_memoised(MarkerContext* context, const char* memo, std::int64_t node, F compute) {
  // Without an IndexReads nothing is kept and each call computes anew. With one, the key is the
  // node id alone: the clock and a passed-in record are not part of it, so one IndexReads should
  // serve one moment in time.
  IndexReads* reads = context ? context->reads() : nullptr;
  if (!reads) return compute();
  const auto key = std::to_string(node);
  if (!reads->memo[memo].is_object()) reads->memo[memo] = ordered_json::object();
  // The lookup tests for the key and not for a value, so a null result is remembered as well and
  // not worked out again.
  if (auto it = reads->memo[memo].find(key); it != reads->memo[memo].end()) return *it;
  ordered_json v = compute();
  // The slot is looked up afresh after compute() because compute() can fill the memo itself: the
  // projection behind read stores the terminal result on its way. A reference held across the call
  // could be left dangling.
  reads->memo[memo][key] = v;
  return v;
}

// The known module ids: every catalogued id, enabled or not.
std::set<std::string> g_known_modules(MarkerContext& context) {
  std::set<std::string> out;
  for (const auto& m : context.full_catalog()) out.insert(m.id);
  return out;
}

std::optional<Row> g_care_row_of(store::Db& con, std::int64_t node, IndexReads* reads) {
  if (reads) return reads->care_row(node);
  return con.query_one("SELECT * FROM thread_care WHERE node_id = ?", {node});
}

std::optional<Row> g_preference_of(store::Db& con, std::int64_t node, IndexReads* reads) {
  if (reads) return reads->preference(node);
  // A missing preferences table means that no thread has a preference, so nothing is closed,
  // trashed or paused.
  if (!con.has_table("thread_preferences")) return std::nullopt;
  return con.query_one("SELECT * FROM thread_preferences WHERE source_node_id = ?", {node});
}

// ---- born module ----

std::optional<std::string> g_named_module(const Row& r) {
  // Requires real text, unlike g_text_of, which would turn an integer into a module id. An empty
  // string names no module.
  const store::Value* v = r.find("module");
  const auto* m = v ? std::get_if<std::string>(v) : nullptr;
  if (!m || m->empty()) return std::nullopt;
  return *m;
}

bool g_watch_only(const Row& r) {
  const store::Value* v = r.find("watch_only");
  const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr;
  return i && *i != 0;
}

// A watch-only home yields no module even if it names one, which lets born_module go on to the
// thread's cases.
std::optional<std::string> g_home_module(const Row& home) {
  if (g_watch_only(home)) return std::nullopt;
  return g_named_module(home);
}

}  // namespace

// ---- terminal boundaries ----

std::optional<Boundary> _typed_past_date_boundary(store::Db& con, const Row& message, IndexReads* reads) {
  // Works from the message's "date" events and takes the latest of them. One event with an end,
  // with a coarser precision or without a readable time makes the whole message unusable instead
  // of being passed over, because the latest date would then be uncertain.
  const auto id = g_int_of(message, "id");
  const auto msg_time = g_message_time(message);
  if (!id || !msg_time) return std::nullopt;
  std::optional<util::Instant> latest;
  for (const auto& e : g_message_events(con, *id, reads)) {
    if (g_text_of(e, "type") != std::string("date")) continue;
    if (g_text_of(e, "ts_end")) return std::nullopt;
    const auto payload = parsed_or(g_text_of(e, "payload"), ordered_json::object());
    const auto precision = util::optional_text(payload, "date_precision");
    if (precision != std::string("day") && precision != std::string("datetime")) return std::nullopt;
    const auto at = g_time_of(g_text_of(e, "ts"));
    if (!at) return std::nullopt;
    if (!latest || *at > *latest) latest = *at;
  }
  if (!latest) return std::nullopt;
  // A date more than 366 days before the message gives no boundary: for a message of 10 June 2024,
  // a date of 1 June 2023 lies 375 days back and is refused.
  if (*latest < *msg_time - std::chrono::days(366)) return std::nullopt;
  // Nothing here requires the date to lie before the message, despite the name of the kind. A
  // later date gives a later boundary, which _terminal disregards until it has passed.
  return Boundary{*latest + g_HORIZON, "source_typed_past_date"};
}

// Finds the time implied by the source for two kinds of node: a claim drawn from a message, and an
// event that a message's date created. Other nodes get none. root_events must hold the rows for
// the node's own refs, as _terminal prepares them.
std::optional<Boundary> _source_period_boundary(store::Db& con, const NodeRecord& node, const ordered_json& root_events,
                                                IndexReads* reads) {
  const std::string type = g_node_type(node);
  const std::string key = g_node_key(node);
  if (type == "claim" && key.rfind("claim:reasoning:", 0) == 0) {
    const auto source = util::optional_text(node.props, "source_ref");
    const auto msg_id = source ? util::refs::id_of(*source, "messages") : std::nullopt;
    if (!msg_id) return std::nullopt;
    const auto msg = g_row_of(con, "messages", *msg_id, reads);
    if (!msg) return std::nullopt;
    const auto at = g_message_time(*msg);
    if (!at) return std::nullopt;
    const std::string body = g_body_of(*msg);
    const bool mine = g_int_of(*msg, "is_from_me").value_or(0) == 1;
    // The weekend remark counts only in the owner's own message, while the moving remark below
    // counts from either side. The tests run from the fixed phrases to the dated events, and the
    // first that fits decides the kind.
    if (mine && g_WEEKEND().search_valid(body)) return Boundary{*at + g_HORIZON, "source_weekend_whereabouts"};
    if (g_MOVING().search_valid(body)) return Boundary{*at + g_HORIZON, "source_moving_now"};
    if (auto typed = _typed_past_date_boundary(con, *msg, reads)) return typed;
    return g_day_range_boundary(con, *msg, *at, reads);
  }
  if (type == "event") {
    for (const auto& e : root_events) {
      const auto id = g_jint(e, "id");
      if (!id) continue;
      const std::string own = std::to_string(*id);
      // Evidence can bring in other events, so only the one that the node's own key names is used.
      // Both spellings of the key are accepted.
      if (key != "event:" + own && key != "events:" + own) continue;
      if (util::optional_text(e, "source") != std::string("message") ||
          util::optional_text(e, "type") != std::string("date"))
        continue;
      // An event with an end is left to _terminal, which adds that end as a boundary. Each row
      // must carry ts_end and ts, even if null, because operator[] on a const JSON object does not
      // create a missing key.
      if (!e["ts_end"].is_null()) continue;
      const auto at = g_time_of(e["ts"]);
      if (!at) continue;
      return Boundary{*at + g_HORIZON, "source_message_date"};
    }
  }
  return std::nullopt;
}

// Returns null while the thread is still live. It first looks for a reason to end the thread, a
// completed commitment or an elapsed boundary, and then for anything that overrules it: later
// owner activity, an action in a protecting state or a protected commitment.
ordered_json _terminal(store::Db& con, const util::Clock& clock, std::int64_t node, const NodeRecord* source,
                       MarkerContext& context) {
  IndexReads* reads = context.reads();
  std::optional<NodeRecord> own;
  if (!source) {
    // `own` holds the loaded record for the rest of the call, because `source` points into it.
    own = g_node_of(con, node, reads);
    if (!own) return nullptr;
    source = &*own;
  }
  const NodeRecord& n = *source;
  const util::Instant now = clock.now();
  const std::string type = g_node_type(n);
  const std::string key = g_node_key(n);
  std::vector<Boundary> boundaries;
  const auto valid_until = g_text_of(n.row, "valid_until");
  if (auto t = g_time_of(valid_until)) boundaries.push_back({*t, "source_valid_until"});

  std::vector<std::string> roots;
  for (const auto& r : g_text_list(n.evidence))
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  // An event node adds its own row to the roots, so that its times are read even if the evidence
  // does not mention it: the key "event:7" adds "events:7".
  if (type == "event")
    if (auto id = g_keyed_id(key, {"event:", "events:"})) {
      const auto ref = "events:" + std::to_string(*id);
      if (std::find(roots.begin(), roots.end(), ref) == roots.end()) roots.push_back(ref);
    }
  const ordered_json root_events = _event_rows(con, roots, reads);

  std::optional<Boundary> period;
  // A stated valid_until takes the place of a period derived from the source. This holds even when
  // its text does not parse, in which case neither gives a boundary.
  if (!valid_until || valid_until->empty()) period = _source_period_boundary(con, n, root_events, reads);
  if (period) boundaries.push_back(*period);
  for (const auto& e : root_events)
    if (auto t = g_time_of(e["ts_end"])) boundaries.push_back({*t, "root_event_end"});

  bool completed = false;
  std::optional<util::Instant> completed_at;
  if (type == "obligation") {
    if (auto id = g_keyed_id(key, {"obligation:", "obligations:"}))
      if (auto o = g_row_of(con, "obligations", *id, reads)) {
        const auto state = g_text_of(*o, "state");
        if (state == std::string("dead") || state == std::string("done")) {
          // Completion is kept apart from its time: an unreadable updated_at leaves completed_at
          // empty and the thread still counts as completed.
          completed = true;
          completed_at = g_time_of(g_text_of(*o, "updated_at"));
        }
      }
  } else if (type == "promise") {
    if (auto id = g_keyed_id(key, {"promise:", "promises:"}))
      if (auto p = g_row_of(con, "promises", *id, reads)) {
        const auto status = g_text_of(*p, "status");
        if (status == std::string("kept") || status == std::string("broken") || status == std::string("rejected")) {
          completed = true;
          // The completion is when the status changed; older rows never recorded it.
          completed_at = g_time_of(g_text_of(*p, "status_changed_at"));
        }
      }
  }

  // Picks the latest boundary that has passed. With boundaries on 1, 5 and 20 March and today the
  // 10th it is 5 March; the one on the 20th neither counts nor holds the others back.
  std::optional<Boundary> latest_elapsed;
  for (const auto& b : boundaries)
    if (b.at <= now && (!latest_elapsed || b.at > latest_elapsed->at)) latest_elapsed = b;
  if (!completed && !latest_elapsed) return nullptr;

  // A completion outranks a boundary as the moment after which owner activity keeps the thread
  // alive. When its time is unknown there is nothing to compare with, and that check is skipped.
  std::optional<util::Instant> latest = completed ? completed_at : std::optional<util::Instant>(latest_elapsed->at);
  if (latest && g_owner_touched_after(con, node, util::iso_utc(*latest), reads)) return nullptr;

  const auto cases = g_cases_of(con, node, reads);
  std::vector<std::string> refs;
  std::vector<std::string> message_refs;
  // A passing remark is tied only to its node and its reasoning refs. message_refs stays empty, so
  // a commitment that merely shares the source message does not keep the remark alive.
  if (g_transient(period)) {
    refs.push_back("graph_node:" + std::to_string(node));
    for (const auto& r : g_text_list(n.evidence))
      if (r.rfind("intake_reasoning:", 0) == 0 && std::find(refs.begin(), refs.end(), r) == refs.end()) refs.push_back(r);
  } else {
    std::set<std::string> seen;
    auto add = [&](const std::vector<std::string>& list) {
      for (const auto& r : list) {
        // The limit applies to roots and case evidence together. Roots go in first, so when there
        // are too many refs it is the case evidence that is cut.
        if (refs.size() >= MAX_COMMITMENT_REFS) return;
        if (seen.insert(r).second) refs.push_back(r);
      }
    };
    add(roots);
    for (const auto& c : cases) add(g_text_list(g_text_of(c, "evidence")));
    message_refs = context.message_refs(refs);
  }
  std::vector<std::string> linked = refs;
  linked.insert(linked.end(), message_refs.begin(), message_refs.end());
  auto [obligations, promises] = context.linked_commitments(linked, key);
  for (const auto& a : g_case_actions(con, cases, reads))
    if (g_protecting_state(g_text_of(a, "status"))) return nullptr;
  // These are passed as arrays even when empty, since _protected_refs takes an array as the known
  // commitments and would otherwise load every open one.
  ordered_json known_o = ordered_json::array(), known_p = ordered_json::array();
  for (const auto& r : obligations) known_o.push_back(store::row_json(r));
  for (const auto& r : promises) known_p.push_back(store::row_json(r));
  if (_protected_refs(con, n, refs, message_refs, known_o, known_p, reads)) return nullptr;

  ordered_json out = ordered_json::object();
  out["lifecycle"] = completed ? "completed" : "expired";
  // A completed thread still reports the elapsed boundary and its kind if it has one. The
  // completion time appears only without such a boundary, and is null when it was not recorded.
  if (latest_elapsed) {
    out["expires_at"] = util::iso_utc(latest_elapsed->at);
    out["boundary_kind"] = latest_elapsed->kind;
  } else {
    out["expires_at"] = completed_at ? ordered_json(util::iso_utc(*completed_at)) : ordered_json();
    out["boundary_kind"] = "typed_terminal";
  }
  return out;
}

ordered_json deterministic_terminal(store::Db& con, const util::Clock& clock, std::int64_t node, const NodeRecord* source,
                                    MarkerContext* context) {
  // _terminal needs a context, so a caller without one gets a context that lasts for this call.
  std::unique_ptr<MarkerContext> own;
  if (!context) {
    own = std::make_unique<MarkerContext>(con);
    context = own.get();
  }
  return g_memoised(context, g_TERMINAL_MEMO, node, [&] { return _terminal(con, clock, node, source, *context); });
}

// ---- protection ----

bool _protected_refs(store::Db& con, const NodeRecord& node, const std::vector<std::string>& refs,
                     const std::vector<std::string>& message_refs, const std::optional<ordered_json>& known_obligations,
                     const std::optional<ordered_json>& known_promises, IndexReads* reads) {
  // Answers whether an open commitment tied to these refs must keep the thread. Being tied is not
  // enough: the commitment must also be confirmed by the owner, rest on a message the owner wrote,
  // or be the node itself on the owner's side.
  std::vector<std::string> all = refs;
  all.insert(all.end(), message_refs.begin(), message_refs.end());
  std::set<std::string> keys;
  // Refs are compared by their ref_key and not by their text, so that the spelling of a ref does
  // not decide. The test on the opening message below relies on the form "messages:<n>".
  for (const auto& r : all)
    if (auto k = ref_key(r)) keys.insert(*k);
  const std::string type = g_node_type(node);
  const std::string key = g_node_key(node);
  std::set<std::int64_t> obligation_ids, promise_ids, message_ids;
  for (const auto& r : all) {
    if (auto id = g_keyed_id(r, {"obligation:", "obligations:"})) obligation_ids.insert(*id);
    if (auto id = g_keyed_id(r, {"promise:", "promises:"})) promise_ids.insert(*id);
    if (auto id = g_keyed_id(r, {"message:", "messages:"})) message_ids.insert(*id);
  }
  if (auto id = g_keyed_id(key, {"obligation:", "obligations:"})) obligation_ids.insert(*id);
  else if (type == "obligation")
    if (auto colon = key.rfind(':'); colon != std::string::npos && g_digits(std::string_view(key).substr(colon + 1)))
      obligation_ids.insert(std::stoll(key.substr(colon + 1)));
  if (auto id = g_keyed_id(key, {"promise:", "promises:"})) promise_ids.insert(*id);

  ordered_json obligations = ordered_json::array();
  if (known_obligations && known_obligations->is_array()) {
    obligations = *known_obligations;
    // A supplied list is topped up with obligations that the refs name but the list lacks, as long
    // as they are still requested or promised. Supplied promises, further down, are taken as they
    // are.
    std::set<std::int64_t> have;
    for (const auto& o : obligations)
      if (auto id = g_jint(o, "id")) have.insert(*id);
    for (auto id : obligation_ids) {
      if (have.count(id)) continue;
      if (auto o = con.query_one("SELECT * FROM obligations WHERE id = ? AND state IN ('requested', 'promised')", {id}))
        obligations.push_back(store::row_json(*o));
    }
  } else {
    for (const auto& o : con.query("SELECT * FROM obligations WHERE state IN ('requested', 'promised') ORDER BY id"))
      obligations.push_back(store::row_json(o));
  }
  ordered_json promises = ordered_json::array();
  if (known_promises && known_promises->is_array()) {
    promises = *known_promises;
  } else {
    for (const auto& p : con.query("SELECT * FROM promises WHERE status IN ('open', 'renegotiated') ORDER BY id"))
      promises.push_back(store::row_json(p));
  }

  // Provenance may be JSON text, as stored in the column, or an array already decoded; both give
  // the same list. evidence_of does this for obligations.
  auto provenance_of = [](const ordered_json& p) {
    const auto v = p.contains("provenance") ? p["provenance"] : ordered_json();
    return v.is_string() ? g_text_list(std::optional<std::string>(v.get<std::string>())) : g_text_list(v);
  };
  auto evidence_of = [](const ordered_json& o) {
    const auto v = o.contains("evidence") ? o["evidence"] : ordered_json();
    return v.is_string() ? g_text_list(std::optional<std::string>(v.get<std::string>())) : g_text_list(v);
  };
  auto opening_of = [](const ordered_json& o) -> std::optional<std::int64_t> {
    const auto t = util::optional_text(o, "opened_by");
    return t ? util::refs::id_of(*t, "messages") : std::nullopt;
  };

  // Gathers every message the commitments rest on before any is read, so that prime can be given
  // them all at once. `mine` then keeps those the owner sent, and owner_wrote needs no further
  // reads.
  std::set<std::int64_t> asked = message_ids;
  for (const auto& o : obligations) {
    if (auto m = opening_of(o)) asked.insert(*m);
    for (const auto& r : evidence_of(o))
      if (auto m = util::refs::id_of(r, "messages")) asked.insert(*m);
  }
  for (const auto& p : promises)
    for (const auto& r : provenance_of(p))
      if (auto m = util::refs::id_of(r, "messages")) asked.insert(*m);
  std::set<std::int64_t> mine;
  if (reads) reads->prime("messages", std::vector<std::int64_t>(asked.begin(), asked.end()));
  for (auto id : asked)
    if (auto m = g_row_of(con, "messages", id, reads); m && g_int_of(*m, "is_from_me").value_or(0) == 1) mine.insert(id);

  auto shares = [&](const std::vector<std::string>& list) {
    for (const auto& r : list)
      if (auto k = ref_key(r); k && keys.count(*k)) return true;
    return false;
  };
  auto owner_wrote = [&](const std::vector<std::string>& list) {
    for (const auto& r : list)
      if (auto m = util::refs::id_of(r, "messages"); m && mine.count(*m)) return true;
    return false;
  };

  for (const auto& o : obligations) {
    const auto id = g_jint(o, "id");
    if (!id) continue;
    const auto evidence = evidence_of(o);
    const auto opening = opening_of(o);
    bool linked = shares(evidence) || obligation_ids.count(*id);
    // Here an obligation is tied through a promise it cites as evidence. The text must be exactly
    // "promise:<n>", as the comparison does not go through ref_key.
    for (auto p : promise_ids)
      if (!linked && std::find(evidence.begin(), evidence.end(), "promise:" + std::to_string(p)) != evidence.end()) linked = true;
    if (!linked && opening && keys.count("messages:" + std::to_string(*opening))) linked = true;
    if (!linked) continue;
    const bool confirmed = g_truthy(o, "user_confirmed");
    const bool written = (opening && mine.count(*opening)) || owner_wrote(evidence);
    // The thread's own obligation protects itself without confirmation when the owner is the
    // debtor, and a missing debtor counts as the owner.
    const bool root = type == "obligation" && key == "obligation:" + std::to_string(*id) &&
                      util::optional_text(o, "debtor").value_or("owner") == "owner";
    if (confirmed || written || root) return true;
  }
  if (!promise_ids.empty() && !(known_promises && known_promises->is_array()))
    for (auto id : promise_ids)
      if (con.query_one("SELECT 1 FROM promises WHERE id = ? AND status IN ('open', 'renegotiated') AND user_confirmed = 1",
                        {id}))
        return true;
  for (const auto& p : promises) {
    const auto id = g_jint(p, "id");
    if (!id) continue;
    const auto provenance = provenance_of(p);
    if (!(promise_ids.count(*id) || shares(provenance))) continue;
    const bool confirmed = g_truthy(p, "user_confirmed");
    const bool written = owner_wrote(provenance);
    // As with obligations, but by direction: the thread's own promise protects itself unless it
    // runs from the other side to the owner. A missing direction therefore protects.
    const bool root = type == "promise" && key == "promise:" + std::to_string(*id) &&
                      util::optional_text(p, "direction").value_or("") != "other_to_owner";
    if (confirmed || written || root) return true;
  }
  return false;
}

// ---- lapsed matters ----

std::optional<util::Instant> commitment_due(store::Db& con, const NodeRecord& node, IndexReads* reads) {
  // Looks for the due time in the obligation's row, then in the node's props, then in the props'
  // _model. The first tau present decides, even if it does not parse, so a later source never
  // stands in for an unreadable one.
  if (g_node_type(node) != "obligation") return std::nullopt;
  if (auto id = g_keyed_id(g_node_key(node), {"obligation:", "obligations:"}))
    if (auto o = g_row_of(con, "obligations", *id, reads))
      if (auto tau = g_text_of(*o, "tau")) return g_time_of(std::optional<std::string>(*tau));
  if (auto tau = util::optional_text(node.props, "tau")) return g_time_of(std::optional<std::string>(*tau));
  if (node.props.is_object() && node.props.contains("_model"))
    if (auto tau = util::optional_text(node.props["_model"], "tau")) return g_time_of(std::optional<std::string>(*tau));
  return std::nullopt;
}

ordered_json matter_past(store::Db& con, const util::Clock& clock, std::int64_t node, const NodeRecord* source,
                         MarkerContext* context) {
  IndexReads* reads = context ? context->reads() : nullptr;
  // Judges an obligation lapsed when its due time has passed, the owner has not confirmed it and
  // nothing has happened on the thread since. The result names the due time and the reason; null
  // means that the matter still stands.
  return g_memoised(context, g_PAST_MEMO, node, [&]() -> ordered_json {
    std::optional<NodeRecord> own;
    if (!source) {
      own = g_node_of(con, node, reads);
      if (!own) return nullptr;
      // `source` points at a local of this lambda from here on, so it must not be used after the
      // lambda returns.
      source = &*own;
    }
    const NodeRecord& n = *source;
    if (g_node_type(n) != "obligation" || g_int_of(n.row, "user_confirmed").value_or(0) == 1) return nullptr;
    // The confirmation may stand on the obligation's row and not on the node, so both are checked.
    if (auto id = g_keyed_id(g_node_key(n), {"obligation:", "obligations:"}))
      if (auto o = g_row_of(con, "obligations", *id, reads); o && g_int_of(*o, "user_confirmed").value_or(0) == 1)
        return nullptr;
    const auto due = commitment_due(con, n, reads);
    // A due time equal to now has already passed.
    if (!due || *due > clock.now()) return nullptr;
    const std::string after = util::iso_utc(*due);
    const auto cases = g_cases_of(con, node, reads);
    // A case changed after the due time shows that the matter goes on, unless that case is
    // cancelled. A case without updated_at proves nothing either way.
    for (const auto& c : cases)
      if (g_text_of(c, "state") != std::string("cancelled"))
        if (auto at = g_text_of(c, "updated_at"); at && *at > after) return nullptr;
    for (const auto& a : g_case_actions(con, cases, reads)) {
      // The execution time is used if there is one, so an action created before the due time but
      // executed after it still keeps the matter open.
      auto at = g_text_of(a, "executed_at");
      if (!at) at = g_text_of(a, "created_at");
      if (at && *at > after) return nullptr;
    }
    if (g_owner_touched_after(con, node, after, reads)) return nullptr;
    for (const auto& d : g_by_source(con, "prepared_drafts", node, reads))
      if (auto at = g_text_of(d, "created_at"); at && *at > after) return nullptr;
    return ordered_json{{"due_at", after}, {"reason", "commitment_due_passed"}};
  });
}

// ---- placement and born module ----

ordered_json module_placement(store::Db& con, std::int64_t node, const NodeRecord* source, MarkerContext* context) {
  // Returns the stored module choice for the node only while it still fits: its evidence must
  // remain on the node, the source marker must be unchanged and the primary module must be in the
  // catalogue. Any failure gives null, so callers never see a partly valid placement.
  std::unique_ptr<MarkerContext> ownctx;
  if (!context) {
    ownctx = std::make_unique<MarkerContext>(con);
    context = ownctx.get();
  }
  IndexReads* reads = context->reads();
  const std::string key = MODULE_KEY + std::to_string(node);
  const auto raw = reads ? reads->kv(key) : store::kv_get(con, key);
  if (!raw) return nullptr;
  const ordered_json receipt = parsed_or(*raw, ordered_json::object());
  if (receipt.empty()) return nullptr;
  std::optional<NodeRecord> own;
  if (!source) {
    own = g_node_of(con, node, reads);
    if (!own) return nullptr;
    source = &*own;
  }
  const auto own_evidence = g_text_list(source->evidence);
  const auto& ev = receipt.contains("evidence") ? receipt["evidence"] : ordered_json();
  if (!ev.is_array() || ev.empty()) return nullptr;
  std::vector<std::string> refs;
  for (const auto& e : ev) {
    // Each ref the choice rested on must still be in the node's evidence. A receipt built on
    // message:4 and message:9 is dropped once the node lists only message:4, while refs added to
    // the node do no harm at this point.
    if (!e.is_string() || std::find(own_evidence.begin(), own_evidence.end(), e.get<std::string>()) == own_evidence.end())
      return nullptr;
    refs.push_back(e.get<std::string>());
  }
  // The marker computed from this snapshot is compared with the one in the receipt. Changing the
  // column list, its order or how values are typed can change the marker and so discard placements
  // already stored.
  ordered_json snapshot_node = ordered_json::object();
  for (const char* k : {"id", "type", "node_key", "label", "props", "evidence", "user_confirmed", "valid_from",
                        "valid_until", "status", "updated_at"}) {
    const store::Value* v = source->row.find(k);
    if (!v) snapshot_node[k] = nullptr;
    else if (const auto* i = std::get_if<std::int64_t>(v)) snapshot_node[k] = *i;
    else if (const auto* d = std::get_if<double>(v)) snapshot_node[k] = *d;
    else if (const auto* s = std::get_if<std::string>(v)) snapshot_node[k] = *s;
    else snapshot_node[k] = nullptr;
  }
  const auto marker = _module_source_marker(con, ordered_json{{"node", snapshot_node}}, refs);
  if (!marker || !receipt.contains("source_marker") || receipt["source_marker"] != *marker) return nullptr;
  const auto known = g_known_modules(*context);
  const auto primary = util::optional_text(receipt, "primary_module");
  if (!primary || !known.count(*primary)) return nullptr;
  ordered_json related = ordered_json::array();
  // An unknown primary module voids the placement, but an unknown related one is just left out, as
  // are repeats and the primary itself.
  for (const auto& m : g_text_list(receipt.contains("related_modules") ? receipt["related_modules"] : ordered_json()))
    if (m != *primary && known.count(m) && std::find(related.begin(), related.end(), m) == related.end())
      related.push_back(m);
  ordered_json out = ordered_json::object();
  out["primary_module"] = *primary;
  out["related_modules"] = related;
  out["evidence"] = refs;
  out["at"] = receipt.contains("at") ? receipt["at"] : ordered_json();
  out["source_revision"] = receipt.contains("source_revision") ? receipt["source_revision"] : ordered_json();
  // A changed catalogue is reported and does not void the placement, because the modules it names
  // were checked against the present catalogue above.
  out["catalog_stale"] = receipt.value("catalog_marker", ordered_json()) != ordered_json(_catalog_marker(*context));
  return out;
}

// The recorded home decides. Without one, or with a home that is watch-only or names no module,
// the cases are searched from the last to the first for a named module.
std::optional<std::string> born_module(store::Db& con, std::int64_t node, IndexReads* reads) {
  std::optional<std::string> home;
  if (reads) {
    auto& homes = reads->memo[g_HOMES_MEMO];
    // The first call loads the whole thread_homes table into the memo, and later calls for other
    // nodes only look it up. The object is created even if the table is missing, so the check is
    // not repeated.
    if (!homes.is_object()) {
      homes = ordered_json::object();
      if (con.has_table("thread_homes"))
        for (const auto& r : con.query("SELECT * FROM thread_homes ORDER BY rowid")) {
          const store::Value& id = r["node_id"];
          if (!std::holds_alternative<std::int64_t>(id)) continue;
          const auto key = std::to_string(std::get<std::int64_t>(id));
          // If a node has several rows, the one with the lowest rowid stands.
          if (homes.contains(key)) continue;
          auto m = g_home_module(r);
          // A home without a usable module is stored as null. It still blocks later rows for the
          // same node, and the lookup below passes over it because it is not a string.
          homes[key] = m ? ordered_json(*m) : ordered_json();
        }
    }
    if (auto it = homes.find(std::to_string(node)); it != homes.end() && it->is_string()) home = it->get<std::string>();
  } else if (con.has_table("thread_homes")) {
    if (auto r = con.query_one("SELECT * FROM thread_homes WHERE node_id = ?", {node})) home = g_home_module(*r);
  }
  if (home) return home;
  const auto cases = reads ? reads->thread_cases(node) : thread_cases(con, node);
  for (auto it = cases.rbegin(); it != cases.rend(); ++it)
    if (auto m = g_named_module(*it)) return m;
  return std::nullopt;
}

// ---- the projection ----

namespace {

// Combines the stored assessment with the present facts and writes nothing back. It gives null if
// the node has no care row or the node itself is gone.
ordered_json g_project(store::Db& con, const util::Clock& clock, std::int64_t node, MarkerContext& context) {
  IndexReads* reads = context.reads();
  const auto row = g_care_row_of(con, node, reads);
  if (!row) return nullptr;
  const auto n = g_node_of(con, node, reads);
  if (!n) return nullptr;
  const std::string now = util::iso_utc(clock.now());
  ordered_json details = ordered_json::object();
  // The marker call also fills `details` with the actions, refs and commitments that the
  // protection check below works on, so it has to come first.
  const std::string marker = _marker(con, node, n->row, {}, context, &details);

  ordered_json assessment = parsed_or(g_text_of(*row, "assessment"), ordered_json::object());
  // Taken before the routing marker is removed, so an assessment holding nothing else still counts
  // as one.
  const bool has_assessment = !assessment.empty();
  ordered_json stored_routing = nullptr;
  if (auto it = assessment.find("_routing_marker"); it != assessment.end()) {
    stored_routing = *it;
    assessment.erase("_routing_marker");
  }
  const bool routing_stale = has_assessment && stored_routing != ordered_json(_routing_marker(context));

  const auto known = g_known_modules(context);
  // Modules no longer in the catalogue are dropped from the assessment here, which can leave the
  // primary null while the rest of the assessment stays in use.
  ordered_json a_primary = nullptr;
  if (auto p = util::optional_text(assessment, "primary_module"); p && known.count(*p)) a_primary = *p;
  ordered_json a_related = ordered_json::array();
  for (const auto& m : g_text_list(assessment.contains("related_modules") ? assessment["related_modules"] : ordered_json()))
    if (known.count(m) && std::find(a_related.begin(), a_related.end(), m) == a_related.end()) a_related.push_back(m);

  const bool rejected = review_rejected(con, node, marker, &context);
  // The assessment is current only if the thread's marker is still the one it was made from. A
  // changed routing marker does not end this; it is reported separately and asks for a new review.
  const bool current = has_assessment && g_text_of(*row, "source_marker") == marker && !rejected;

  ordered_json placement = nullptr;
  if (!current) {
    ordered_json p = module_placement(con, node, &*n, &context);
    const auto reviewed = g_text_of(*row, "reviewed_at");
    // A placement replaces an outdated assessment only if it is newer than the last review. `at`
    // and reviewed_at are compared as text, so both must have the same ISO form, and equal times
    // leave the assessment in place.
    if (!p.is_null() && (!has_assessment || !reviewed || (p["at"].is_string() && p["at"].get<std::string>() > *reviewed)))
      placement = std::move(p);
  }

  bool prot = false;
  for (const auto& a : details.value("actions", ordered_json::array()))
    if (g_protecting_state(util::optional_text(a, "status"))) prot = true;
  // The ref check runs only if no action already protects the thread. The commitments from
  // `details` are passed as arrays so that not every open one is loaded.
  if (!prot)
    prot = _protected_refs(con, *n, g_text_list(details.value("commitment_refs", ordered_json::array())),
                           g_text_list(details.value("message_refs", ordered_json::array())),
                           details.value("obligations", ordered_json::array()),
                           details.value("promises", ordered_json::array()), reads);

  const ordered_json terminal = deterministic_terminal(con, clock, node, &*n, &context);

  std::string lifecycle = has_assessment ? util::optional_text(assessment, "lifecycle").value_or("watch") : "watch";
  ordered_json expires = has_assessment && assessment.contains("expires_at") ? assessment["expires_at"] : ordered_json();
  // A terminal result overrides the assessment. It also clears the protection, because _terminal
  // has already made its own protection checks and returns null when one of them holds.
  if (!terminal.is_null()) {
    lifecycle = terminal["lifecycle"].get<std::string>();
    expires = terminal["expires_at"];
    prot = false;
  } else if (current && expires.is_string() && expires.get<std::string>() <= now && !prot) {
    lifecycle = "expired";
  } else if (current && lifecycle == "archived" && prot) {
    lifecycle = "watch";
  }

  const auto retry_at = g_text_of(*row, "retry_at");
  const auto review_at = g_text_of(*row, "review_at");
  // A finished thread or a rejected review asks for nothing more. Otherwise any retry_at is
  // enough, whatever its time, while review_at counts only once it has been reached.
  const bool needs = terminal.is_null() && !rejected &&
                     (!current || routing_stale || retry_at.has_value() || (review_at && *review_at <= now));

  ordered_json primary, related;
  // The born module comes first, then a fresh placement, then the assessment. A born module that
  // has left the catalogue gives null and does not fall through to the others, so the thread is
  // not quietly moved elsewhere.
  if (const auto born = born_module(con, node, reads)) {
    primary = known.count(*born) ? ordered_json(*born) : ordered_json();
    related = ordered_json::array();
  } else if (!placement.is_null()) {
    primary = placement["primary_module"];
    related = placement["related_modules"];
  } else {
    primary = a_primary;
    related = a_related;
  }

  // The title falls back from the assessment to the node's label and then to a fixed word, so it
  // is not empty.
  std::string title = util::optional_text(assessment, "title").value_or("");
  if (title.empty()) title = g_text_of(n->row, "label").value_or("");
  if (title.empty()) title = "Thread";
  auto row_value = [&](const char* col) { return g_text_of(*row, col) ? ordered_json(*g_text_of(*row, col)) : ordered_json(); };

  ordered_json out = ordered_json::object();
  out["title"] = title;
  out["summary"] = util::optional_text(assessment, "summary").value_or("");
  out["primary_module"] = primary;
  out["related_modules"] = related;
  out["importance"] = util::optional_text(assessment, "importance").value_or("normal");
  out["importance_reason"] = util::optional_text(assessment, "importance_reason").value_or("");
  out["lifecycle"] = lifecycle;
  out["review_at"] = row_value("review_at");
  out["reviewed_at"] = row_value("reviewed_at");
  out["expires_at"] = expires;
  out["evidence"] = parsed_or(g_text_of(*row, "evidence_json"), ordered_json::array());
  out["current"] = current;
  out["routing_stale"] = routing_stale;
  out["module_attribution_stale"] = !placement.is_null() && placement["catalog_stale"] == true;
  out["review_rejected"] = rejected;
  out["protected"] = prot;
  out["needs_review"] = needs;
  return out;
}

}  // namespace

ordered_json read(store::Db& con, const util::Clock& clock, std::int64_t node, MarkerContext* context) {
  // One context serves the whole projection. Passing one with an IndexReads lets several calls
  // share their rows and results.
  std::unique_ptr<MarkerContext> own;
  if (!context) {
    own = std::make_unique<MarkerContext>(con);
    context = own.get();
  }
  return g_memoised(context, g_READ_MEMO, node, [&] { return g_project(con, clock, node, *context); });
}

std::map<std::int64_t, ordered_json> read_many(store::Db& con, const util::Clock& clock,
                                               const std::vector<std::int64_t>& nodes, MarkerContext* context) {
  std::unique_ptr<MarkerContext> own;
  if (!context) {
    own = std::make_unique<MarkerContext>(con);
    context = own.get();
  }
  std::map<std::int64_t, ordered_json> out;
  std::vector<std::int64_t> with_rows;
  // Sorts out the nodes with a care row first, because read gives null for the rest anyway. The
  // edges of those that remain are primed together before they are projected one by one.
  if (IndexReads* reads = context->reads()) {
    for (auto n : nodes)
      if (reads->care_row(n)) with_rows.push_back(n);
    _prime_edges(*reads, with_rows);
  } else {
    std::set<std::int64_t> cared;
    for (const auto& r : con.query("SELECT node_id FROM thread_care"))
      if (auto id = g_int_of(r, "node_id")) cared.insert(*id);
    for (auto n : nodes)
      if (cared.count(n)) with_rows.push_back(n);
  }
  // Each requested node gets an entry, so callers can tell "no care" by a null and need not handle
  // a missing key.
  for (auto n : nodes) out[n] = nullptr;
  for (auto n : with_rows) out[n] = read(con, clock, n, context);
  return out;
}

// ---- the work gate ----

bool can_work(store::Db& con, const util::Clock& clock, std::int64_t node, MarkerContext* context,
              bool reconsider_automatic) {
  // True means that nothing here forbids work. The owner's own settings are asked first, then the
  // facts about the thread, then the source policy, and the stored assessment last.
  std::unique_ptr<MarkerContext> own;
  if (!context) {
    own = std::make_unique<MarkerContext>(con);
    context = own.get();
  }
  IndexReads* reads = context->reads();
  const std::string now = util::iso_utc(clock.now());
  if (auto pref = g_preference_of(con, node, reads)) {
    // A timestamp in either column closes the thread to work, whatever its time. A pause ends by
    // itself: work is allowed again once now reaches paused_until.
    if (g_text_of(*pref, "closed_at") || g_text_of(*pref, "trashed_at")) return false;
    if (auto until = g_text_of(*pref, "paused_until"); until && *until > now) return false;
  }
  const auto n = g_node_of(con, node, reads);
  // A missing node is not refused, so a true answer does not prove that the node exists.
  if (!n) return true;
  if (!deterministic_terminal(con, clock, node, &*n, context).is_null()) return false;
  if (!matter_past(con, clock, node, &*n, context).is_null()) return false;
  if (review_rejected(con, node, std::nullopt, context)) return false;
  const ordered_json policy = engagement_seam().source_policy(con, clock, node, reads);
  // Only an explicit false refuses; a policy without work_admitted lets the work through.
  // reconsider_automatic sets such a refusal aside unless the owner made the correction himself.
  if (policy.contains("work_admitted") && policy["work_admitted"] == false &&
      !(reconsider_automatic && !g_truthy(policy, "owner_corrected")))
    return false;
  const ordered_json care = read(con, clock, node, context);
  // An assessment that is missing or outdated cannot hold work back, and neither can one on a
  // protected thread. Only a current one can refuse, by calling the thread expired or archived.
  if (care.is_null() || care["current"] != true || care["protected"] == true) return true;
  const auto lifecycle = util::optional_text(care, "lifecycle").value_or("");
  return lifecycle != "expired" && lifecycle != "archived";
}

}  // namespace kavio::threads::thread_care
