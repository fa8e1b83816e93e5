/*
 * Turns stored calendar rows into occurrences, folding rows that describe the same event into one,
 * and ties plan blocks and executed create actions back to them. A planning read selects rows,
 * drops echoes of the plan's own events, adds the rows of the travel hook, then groups them, picks
 * one row to stand for each group and sorts the result. shown_blocks matches anchor blocks against
 * such occurrences, and visible_blocks applies its answer to JSON blocks. Payload parses are
 * shared through a cache per display scope and, behind it, a mutex-guarded one for the whole
 * process.
 */
#include "calendar/occurrences.hpp"

#include <algorithm>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "calendar/calendar_caldav.hpp"
#include "privacy/checked_slot.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/hash_mix.hpp"
#include "util/iso_time.hpp"
#include "util/json_values.hpp"

namespace kavio::calendar::occurrences {

using nlohmann::ordered_json;

namespace {

// The statement overload of row_of reads these by position, so a change in order or number must be
// made there too.
constexpr const char* ROW_COLUMNS = "id, ts, ts_end, source, type, payload, tier, ingested_at";

// Reads by column name. Each column but id has a fallback for NULL: an absent payload reads as an
// empty object and an absent tier as 1.
EventRow row_of(const store::Row& r) {
  EventRow e;
  e.id = r.get_int("id");
  e.ts = r.opt_text("ts").value_or("");
  e.ts_end = r.opt_text("ts_end");
  e.source = r.opt_text("source").value_or("");
  e.type = r.opt_text("type").value_or("");
  e.payload = r.opt_text("payload").value_or("{}");
  e.tier = r.opt_int("tier").value_or(1);
  e.ingested_at = r.opt_text("ingested_at").value_or("");
  return e;
}

// The same of the statement's current row, whose columns are ROW_COLUMNS,
// read at once (a year's mirror is thousands of rows): NULL gives the
// fallback, another storage class than the one read throws as get_text and
// get_int do.
EventRow row_of(const store::Stmt& st) {
  // The text is copied out of these views into the row's own strings, so the row can outlive the
  // next step of the statement.
  store::Stmt::ColumnView v[8];
  st.columns(0, 8, v);
  const auto text_or = [&v](int i, const char* fallback) {
    if (v[i].kind == 0) return std::string(fallback);
    if (v[i].kind != 3) throw std::bad_variant_access();
    return std::string(v[i].bytes);
  };
  const auto integer = [&v](int i) {
    if (v[i].kind != 1) throw std::bad_variant_access();
    return v[i].i;
  };
  EventRow e;
  e.id = integer(0);
  e.ts = text_or(1, "");
  if (v[2].kind != 0) e.ts_end = text_or(2, "");
  e.source = text_or(3, "");
  e.type = text_or(4, "");
  e.payload = text_or(5, "{}");
  e.tier = v[6].kind == 0 ? 1 : integer(6);
  e.ingested_at = text_or(7, "");
  return e;
}

// Parsing runs without exceptions: malformed text gives a discarded value, which is not an object,
// so it ends up as {} just like an array or a number. Callers can look up keys without further
// tests.
ordered_json payload_of(const EventRow& r) {
  ordered_json p = ordered_json::parse(r.payload, nullptr, false);
  return p.is_object() ? p : ordered_json::object();
}

// An absent time and an unreadable one both come back empty, so later comparisons cannot tell them
// apart.
std::optional<util::Instant> instant(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  return util::read_iso_instant(*t);
}

// Cuts the suffix once, at the end only. A string that is nothing but the suffix becomes empty,
// which is why is_plan_echo tests for empty after this call.
std::string strip_google(const std::string& s) {
  const std::string suf = GOOGLE_UID_SUFFIX;
  if (s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0) return s.substr(0, s.size() - suf.size());
  return s;
}

// Id 42 gives "event:42". Stored roles are looked up by this form, anchors cite it and source_refs
// carry it, so all three depend on the same spelling.
std::string ref(std::int64_t id) { return "event:" + std::to_string(id); }

// Payloads parsed once per display scope: the planning reads of one job meet
// the same rows again and again. A parse is reused only for the same text.
struct ParsedPayloads {
  std::unordered_map<std::int64_t, std::pair<std::string, std::shared_ptr<const ordered_json>>> by_id;
};

// Null when no slot is available, and parsed_payload then goes straight to the process-wide cache.
// The cast is sound because the object was created non-const by make_shared; only the slot's
// pointer type adds the const.
ParsedPayloads* parsed_payloads(store::Db& con) {
  std::shared_ptr<const void>* slot = privacy::display_batch_checked_slot(con, "calendar.parsed_payloads");
  if (!slot) return nullptr;
  if (!*slot) *slot = std::make_shared<ParsedPayloads>();
  return const_cast<ParsedPayloads*>(static_cast<const ParsedPayloads*>(slot->get()));
}

// Parses kept across reads: a mirror's payload texts come back unchanged on
// every read of the field (a year's view parses thousands), and a text's
// parse is always the same tree, never changed once made. Keyed by the text
// itself; emptied whole when it reaches its bounds.
constexpr std::size_t KEPT_PARSES = 8192, KEPT_PARSE_BYTES = std::size_t{4} << 20;

// mu guards both members. bytes adds up the lengths of the key texts, not the memory of the parsed
// trees, and must be reset whenever the map is cleared.
struct KeptParses {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const ordered_json>> by_text;
  std::size_t bytes = 0;
};

KeptParses& kept_parses() {
  static KeptParses k;
  return k;
}

std::shared_ptr<const ordered_json> parse_kept(const EventRow& r) {
  KeptParses& k = kept_parses();
  {
    std::lock_guard lock(k.mu);
    if (const auto it = k.by_text.find(r.payload); it != k.by_text.end()) return it->second;
  }
  // Parsed outside the lock, so a long payload does not hold up other readers. Two threads may
  // parse the same text at once; the emplace below keeps the first tree, and each caller still
  // gets a valid one.
  auto parsed = std::make_shared<const ordered_json>(payload_of(r));
  // 4 MiB / 64 is 65536 bytes: a longer text is parsed for this caller but not kept, so a few big
  // payloads cannot push out thousands of small ones.
  if (r.payload.size() > KEPT_PARSE_BYTES / 64) return parsed;
  std::lock_guard lock(k.mu);
  if (k.by_text.size() >= KEPT_PARSES || k.bytes + r.payload.size() > KEPT_PARSE_BYTES) {
    // Clearing is harmless to readers that still use a tree, because they hold their own
    // shared_ptr to it.
    k.by_text.clear();
    k.bytes = 0;
  }
  // Counted only when the text was really inserted; otherwise a race between two threads would add
  // the same bytes twice.
  if (k.by_text.emplace(r.payload, parsed).second) k.bytes += r.payload.size();
  return parsed;
}

std::shared_ptr<const ordered_json> parsed_payload(ParsedPayloads* kept, const EventRow& r) {
  if (!kept) return parse_kept(r);
  auto& entry = kept->by_id[r.id];
  // A null pointer marks an entry that operator[] has just made. A differing text means the row
  // changed within the scope, so the entry is replaced.
  if (!entry.second || entry.first != r.payload) entry = {r.payload, parse_kept(r)};
  return entry.second;
}

}  // namespace

// An id with an underscore is stored whole and cut at the first one: "abc_20250101" also adds
// "abc", so a row that carries only the shorter id is recognised too. Without the table the set is
// empty and nothing counts as an echo.
std::set<std::string> plan_event_ids(store::Db& con) {
  std::set<std::string> out;
  if (!con.has_table("plan_calendar_events")) return out;
  for (const auto& r : con.query("SELECT event_id FROM plan_calendar_events")) {
    const std::string id = r.get_text("event_id");
    out.insert(id);
    if (auto u = id.find('_'); u != std::string::npos) out.insert(id.substr(0, u));
  }
  return out;
}

bool is_plan_echo(const EventRow& row, const std::set<std::string>& echo_ids) {
  std::string sid = util::text_of(payload_of(row), "source_record_id");
  // Only the part before the first colon is compared, without the Google suffix. An id with no
  // colon is used whole, since substr accepts npos as a length.
  sid = strip_google(sid.substr(0, sid.find(':')));
  return !sid.empty() && echo_ids.count(sid);
}

// A rejected status is not enough by itself: the node must also be confirmed by the user or carry
// an owner_corrected mark. A rejected node with neither leaves the row in place.
bool owner_rejected(store::Db& con, const EventRow& row, const ordered_json& payload, const Hooks& hooks) {
  if (!hooks.event_node_key) return false;
  (void)payload;
  const auto key = hooks.event_node_key(row.source, row.payload, row.id, row.ts);
  if (!key) return false;
  const auto node = con.query_one(
      "SELECT status, user_confirmed, props FROM graph_nodes WHERE type = 'event' AND node_key = ?", {*key});
  if (!node || node->opt_text("status").value_or("") != "rejected") return false;
  if (node->opt_int("user_confirmed").value_or(0) != 0) return true;
  const ordered_json props = ordered_json::parse(node->opt_text("props").value_or("{}"), nullptr, false);
  // Any value other than null and false counts as a mark. Props that do not parse are no object
  // and count as no mark.
  return props.is_object() && props.contains("owner_corrected") && !props["owner_corrected"].is_null() &&
         props["owner_corrected"] != false;
}

namespace {

// The occurrences of `rows`: const rows are copied into the occurrences they
// stand for, others moved (every row is a member of one group only).
template <class Rows>
std::vector<Occurrence> occurrences_of(store::Db& con, Rows& rows, const Hooks& hooks) {
  // For non-const rows this empties the element, so an index may be taken only once.
  const auto take = [&rows](std::size_t i) -> EventRow {
    if constexpr (std::is_const_v<Rows>) return rows[i];
    else return std::move(rows[i]);
  };
  if (rows.empty()) return {};   // nothing to group: no roles or vault to read
  std::vector<std::string> refs;
  refs.reserve(rows.size());
  for (const auto& r : rows) refs.push_back(ref(r.id));
  // Without the hook there are no roles: all members rank equal below and the first one stands for
  // its group.
  const auto roles = hooks.stored_roles ? hooks.stored_roles(con, refs) : std::map<std::string, StoredRole>{};
  using Key = std::tuple<std::string, std::string, std::string, bool, std::optional<util::Instant>,
                         std::optional<util::Instant>, std::string>;
  // Groups in the order their first member comes; a year's mirror has
  // thousands of rows, found by a hash of their key.
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      using util::hash_mix;
      const auto when = [](const std::optional<util::Instant>& t) {
        // A missing time hashes to a fixed number. A clash with a real time costs only an extra
        // comparison, as the map still compares whole keys.
        return t ? std::hash<long long>{}(static_cast<long long>(t->time_since_epoch().count())) : std::size_t{7};
      };
      std::size_t h = std::hash<std::string>{}(std::get<0>(k));
      h = hash_mix(h, std::hash<std::string>{}(std::get<1>(k)));
      h = hash_mix(h, std::hash<std::string>{}(std::get<2>(k)));
      h = hash_mix(h, std::get<3>(k) ? 1 : 2);
      h = hash_mix(h, when(std::get<4>(k)));
      h = hash_mix(h, when(std::get<5>(k)));
      return hash_mix(h, std::hash<std::string>{}(std::get<6>(k)));
    }
  };
  std::vector<std::vector<std::size_t>> order;
  std::unordered_map<Key, std::size_t, KeyHash> groups;
  groups.reserve(rows.size());
  privacy::DisplayBatch vault_once;   // one read of the vault for every row's grouping key
  const auto maps = privacy::rehydrate_maps_now(con);
  std::vector<std::shared_ptr<const ordered_json>> parsed(rows.size());
  ParsedPayloads* const kept = parsed_payloads(con);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    parsed[i] = parsed_payload(kept, rows[i]);
    const ordered_json& p = *parsed[i];
    if (owner_rejected(con, rows[i], p, hooks)) continue;
    // Without a calendar or a summary there is too little to call two rows the same event. Such a
    // row gets its own ref as the last key part and so stays alone; for the others that part is
    // empty.
    const bool lone = !p.contains("calendar") || !p.contains("summary");
    // Rows fold together when all these parts agree. Times are compared as instants, so
    // 10:00+02:00 and 08:00Z are the same start, and two unreadable ends also count as equal. The
    // summary is rehydrated so that the real titles are compared, not their stored forms.
    Key k{util::text_of(p, "calendar"),
          privacy::rehydrate_text(*maps, util::text_of(p, "summary")),
          util::text_of(p, "location"),
          p.contains("all_day") && p["all_day"].is_boolean() && p["all_day"].get<bool>(),
          instant(rows[i].ts),
          instant(rows[i].ts_end),
          lone ? refs[i] : std::string()};
    // A new group's number is the size of order before the vector grows, so the emplace_back must
    // follow at once to keep number and position in step.
    auto [it, fresh] = groups.try_emplace(std::move(k), order.size());
    if (fresh) order.emplace_back();
    order[it->second].push_back(i);
  }
  std::vector<Occurrence> out;
  out.reserve(order.size());
  for (const auto& members : order) {
    // Collects the distinct subject and claim pairs the user has confirmed. Two copies confirmed
    // alike give one pair and still fold; two different pairs mean that no single row can speak
    // for both, so each member becomes its own occurrence.
    std::set<std::pair<std::string, std::string>> confirmed;
    for (auto i : members)
      if (auto r = roles.find(refs[i]); r != roles.end() && r->second.user_confirmed)
        confirmed.emplace(r->second.subject, r->second.claim);
    if (confirmed.size() > 1) {
      for (auto i : members) out.push_back({take(i), {std::move(refs[i])}, parsed[i]});
      continue;
    }
    // Compared from left to right: confirmed, then having a role at all, then the claim "attend",
    // then confidence. An unconfirmed "attend" at 0.4 therefore beats another unconfirmed claim at
    // 0.9.
    auto authority = [&](std::size_t i) {
      auto r = roles.find(refs[i]);
      if (r == roles.end()) return std::make_tuple(false, false, false, 0.0);
      return std::make_tuple(r->second.user_confirmed, true, r->second.claim == "attend", r->second.confidence);
    };
    std::size_t best = members.front();
    // The strict comparison keeps the earlier member on a tie, so the choice follows the order of
    // the input rows.
    for (auto i : members)
      if (authority(i) > authority(best)) best = i;
    Occurrence o{take(best), {}, parsed[best]};
    o.source_refs.reserve(members.size());
    // The refs are moved only now, because authority looks roles up by them while the best member
    // is being chosen.
    for (auto i : members) o.source_refs.push_back(std::move(refs[i]));
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

std::vector<Occurrence> occurrences(store::Db& con, const std::vector<EventRow>& rows, const Hooks& hooks) {
  return occurrences_of(con, rows, hooks);
}

namespace {

// starting selects by the start time alone; overlapping also finds entries that began before the
// window and reach into it.
enum class Window { starting, overlapping };

// Stored times are compared as text: a readable time's first ten characters
// are its wall date, at most a day off its UTC date, so bounds three days
// wide of the window keep every row that meets it (and one a caller's
// window misses by hours).
constexpr auto TEXT_SLACK = std::chrono::days{3};
// Up to this span (by SQLite's reading of both times) an entry is found by its start.
constexpr auto SHORT_SPAN = std::chrono::days{2};

// UNION ALL removes no duplicates, so the two conditions must stay exact opposites in span and
// end, or a row would come twice or be lost. INDEXED BY makes SQLite refuse the statement when the
// named index cannot serve it, so the schema and this text have to change together.
std::string overlapping_sql() {
  const std::string cols = ROW_COLUMNS;
  // Length in days. An entry without an end has length 0 and is short; a time that SQLite cannot
  // read gives NULL, hence 1e9, and is treated as long.
  const std::string span = "COALESCE(julianday(COALESCE(ts_end, ts)) - julianday(ts), 1e9)";
  // ?1: earliest start of a short entry, ?2: latest start, ?3: earliest end.
  // Long entries that end in time come through the index over their end;
  // the rest by their start (a row whose end does not read counts by it).
  // The two branches are disjoint.
  return "SELECT " + cols + " FROM (SELECT " + cols + " FROM events INDEXED BY idx_events_source_ts" +
         " WHERE source = 'calendar' AND ts >= ?1 AND ts < ?2 AND (" + span + " <= 2 OR COALESCE(ts_end, ts) < ?3)" +
         " UNION ALL SELECT " + cols + " FROM events INDEXED BY idx_events_calendar_long WHERE source = 'calendar' AND " +
         span + " > 2 AND COALESCE(ts_end, ts) >= ?3 AND ts < ?2) ORDER BY ts, id";
}

std::vector<Occurrence> planning_events_of(store::Db& con, const Hooks& hooks,
                                           std::optional<std::pair<util::Instant, util::Instant>> window,
                                           Window kind = Window::starting) {
  const auto echoes = plan_event_ids(con);
  std::vector<EventRow> rows;
  std::string sql;
  std::vector<store::Param> params;
  if (window && kind == Window::overlapping) {
    sql = overlapping_sql();
    // For a window from 10 to 11 March the bounds are 5 March, 14 March and 7 March. A short entry
    // ending on 7 March or later cannot have started before the 5th, so the first bound loses none
    // of them.
    params = {util::iso_utc(window->first - TEXT_SLACK - SHORT_SPAN), util::iso_utc(window->second + TEXT_SLACK),
              util::iso_utc(window->first - TEXT_SLACK)};
  } else {
    // The window is half open: a start equal to its first bound is in, one equal to its second is
    // out. Without a window the whole calendar source is read.
    sql = std::string("SELECT ") + ROW_COLUMNS + " FROM events WHERE source = 'calendar'" +
          (window ? " AND ts >= ? AND ts < ?" : "") + " ORDER BY ts, id";
    if (window) params = {util::iso_utc(window->first), util::iso_utc(window->second)};
  }
  // Read by position, row by row (a year's mirror holds thousands).
  auto st = con.prepare(sql);
  st.bind_all(params);
  while (st.step()) {
    EventRow e = row_of(st);
    // The echo test parses the payload, so it is skipped altogether when there are no ids to
    // compare with.
    if (!echoes.empty() && is_plan_echo(e, echoes)) continue;
    rows.push_back(std::move(e));
  }
  // The hook's rows join after the query, so neither the window nor the echo test applies to them.
  // They are grouped with the stored rows like any others.
  if (hooks.vetted_travel)
    for (auto& t : hooks.vetted_travel(con)) rows.push_back(std::move(t));
  auto out = occurrences_of(con, rows, hooks);
  // Sorted by start instant, then id: each start read once, not per comparison.
  std::vector<std::tuple<std::optional<util::Instant>, std::int64_t, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(instant(out[i].row.ts), out[i].row.id, i);
  // The SQL order is not enough, since it compares times as text and the hook's rows were appended
  // at the end. Occurrences without a readable start come first, as an empty optional sorts below
  // any value.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<Occurrence> sorted;
  sorted.reserve(out.size());
  // Each index occurs once in keys, so no occurrence is moved from twice.
  for (const auto& k : keys) sorted.push_back(std::move(out[std::get<2>(k)]));
  out = std::move(sorted);
  return out;
}

}  // namespace

std::vector<Occurrence> planning_events(store::Db& con, const Hooks& hooks) {
  return planning_events_of(con, hooks, std::nullopt);
}

std::vector<Occurrence> planning_events(store::Db& con, const Hooks& hooks, util::Instant from, util::Instant to) {
  return planning_events_of(con, hooks, std::make_pair(from, to));
}

// The result can include entries up to some days outside the window, so a caller that needs exact
// bounds must compare the times itself, as shown_blocks does.
std::vector<Occurrence> planning_events_overlapping(store::Db& con, const Hooks& hooks, util::Instant from,
                                                    util::Instant to) {
  return planning_events_of(con, hooks, std::make_pair(from, to), Window::overlapping);
}

// Decides which blocks are displayed and keeps their order. Moved and skipped ones are dropped,
// and blocks that cite no event pass unchanged. An anchor citing an event needs an occurrence that
// holds its span and has the same title. A null `given` makes the function read its own
// occurrences, while an empty list is used as it stands.
std::vector<ShownBlock> shown_blocks(store::Db& con, const std::vector<BlockFacts>& blocks,
                                     const std::vector<Occurrence>* given, const Hooks& hooks) {
  // Titles are compared rehydrated, pair by pair: one read of the vault for them all.
  privacy::DisplayBatch vault_once;
  const auto cites_event = [](const BlockFacts& b) { return b.kind == "anchor" && b.source_ref.rfind("event:", 0) == 0; };
  std::vector<Occurrence> own;
  if (!given) {
    // An anchor shows through an occurrence holding its whole span, so only
    // occurrences meeting the anchors' span can show one.
    std::optional<std::pair<util::Instant, util::Instant>> span;
    for (const auto& b : blocks) {
      if (!cites_event(b)) continue;
      const auto bs = util::read_iso_instant(std::string(b.start_at)), be = util::read_iso_instant(std::string(b.end_at));
      // An anchor without readable times can match nothing later on, so leaving it out of the span
      // loses nothing. If no anchor has any, no occurrences are read.
      if (!bs || !be) continue;
      span = span ? std::make_pair(std::min(span->first, *bs), std::max(span->second, *be)) : std::make_pair(*bs, *be);
    }
    if (span) own = planning_events_overlapping(con, hooks, span->first, span->second);
  }
  const std::vector<Occurrence>& occ = given ? *given : own;
  std::vector<ShownBlock> out;
  out.reserve(blocks.size());
  // Only anchors citing an event need the occurrences' times and summaries:
  // each is read once, when the first such anchor comes.
  struct Times {
    std::optional<util::Instant> start, end;
    std::optional<std::string> summary;  // rehydrated, on first comparison
  };
  std::vector<Times> times;
  // The transparent comparator allows a lookup by the block's source_ref without building a string
  // for it.
  std::map<std::string, std::size_t, std::less<>> by_ref;
  bool prepared = false;
  const auto prepare = [&] {
    if (prepared) return;
    prepared = true;
    // Sized once and not changed again, since summary_of hands out references into this vector.
    times.resize(occ.size());
    for (std::size_t i = 0; i < occ.size(); ++i) {
      times[i].start = instant(occ[i].row.ts);
      times[i].end = instant(occ[i].row.ts_end);
      for (const auto& r : occ[i].source_refs) by_ref.emplace(r, i);
    }
  };
  const auto summary_of = [&](std::size_t i) -> const std::string& {
    if (!times[i].summary) {
      const Occurrence& o = occ[i];
      // An occurrence passed in by a caller may come without a parsed payload; its row is then
      // parsed here.
      times[i].summary = privacy::rehydrate(con, util::text_of(o.payload ? *o.payload : payload_of(o.row), "summary"));
    }
    return *times[i].summary;
  };
  std::set<std::pair<std::string, std::int64_t>> shown;
  for (std::size_t at = 0; at < blocks.size(); ++at) {
    const BlockFacts& b = blocks[at];
    if (b.status == "moved" || b.status == "skipped") continue;
    if (!cites_event(b)) {
      out.push_back(ShownBlock{at, false, 0, {}});
      continue;
    }
    prepare();
    const auto bs = util::read_iso_instant(std::string(b.start_at)), be = util::read_iso_instant(std::string(b.end_at));
    std::optional<std::string> title;  // rehydrated on first comparison
    // The edges count as inside: an event from 09:00 to 10:00 holds an anchor from 09:15 to 10:00,
    // but not one from 09:45 to 10:15. Times are tested before titles, so only blocks and
    // occurrences with fitting times are rehydrated.
    const auto matches = [&](std::size_t i) {
      const Times& t = times[i];
      if (!t.start || !t.end || !bs || !be) return false;
      if (!(*t.start <= *bs && *be <= *t.end)) return false;
      if (!title) title = privacy::rehydrate(con, std::string(b.title));
      return summary_of(i) == *title;
    };
    std::optional<std::size_t> pick;
    // The cited event wins if it still matches. Otherwise the citation is out of date, and another
    // occurrence is accepted only when it is the sole match; the search stops at the second, as
    // the choice is then ambiguous.
    if (auto hit = by_ref.find(b.source_ref); hit != by_ref.end() && matches(hit->second)) {
      pick = hit->second;
    } else {
      std::optional<std::size_t> only;
      int found = 0;
      for (std::size_t i = 0; i < occ.size() && found < 2; ++i)
        if (matches(i)) ++found, only = i;
      if (found == 1) pick = only;
    }
    if (!pick) continue;
    const Occurrence& o = occ[*pick];
    // The key is the id of the row standing for the group, so two anchors citing different copies
    // of one event count as the same and only the first is shown. Another agenda may still show
    // that event.
    if (!shown.emplace(std::string(b.agenda), o.row.id).second) continue;
    out.push_back(ShownBlock{at, true, o.row.id, o.source_refs});
  }
  return out;
}

namespace {

// Blocks: a vector of blocks, const (the shown ones copied) or not (moved).
template <class Blocks>
std::vector<ordered_json> visible_of(store::Db& con, Blocks& blocks, const std::vector<Occurrence>* given,
                                     const Hooks& hooks) {
  // Returns a view into the block's own string, so the blocks must not be moved or changed until
  // shown_blocks has returned.
  auto text = [](const ordered_json& b, const char* k) -> std::string_view {
    auto it = b.find(k);
    return it != b.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                            : std::string_view();
  };
  std::vector<BlockFacts> facts;
  // Given its full size up front because the facts hold views into these strings, and a growing
  // vector could move them.
  std::vector<std::string> agendas(blocks.size());
  facts.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const ordered_json& b = blocks[i];
    BlockFacts f{text(b, "kind"), text(b, "status"), text(b, "title"), text(b, "start_at"), text(b, "end_at"),
                 text(b, "source_ref"), {}};
    // dump keeps JSON types apart: the number 3 and the string "3" give different keys. Only
    // anchors need one, as only they are checked for repeats.
    if (f.kind == "anchor" && b.contains("agenda_id")) agendas[i] = b["agenda_id"].dump();
    f.agenda = agendas[i];
    facts.push_back(f);
  }
  std::vector<ordered_json> out;
  const auto shown = shown_blocks(con, facts, given, hooks);
  out.reserve(shown.size());
  for (const auto& s : shown) {
    auto& b = blocks[s.index];
    if (!s.attached) {
      // Each index comes back from shown_blocks at most once, so moving the block out is sound.
      if constexpr (std::is_const_v<Blocks>) out.push_back(b);
      else out.push_back(std::move(b));
      continue;
    }
    ordered_json nb = b;
    // The citation is rewritten to the row that stands for the group: an anchor citing event:12
    // that was folded under row 7 now says event:7, and source_refs lists both.
    nb["source_ref"] = ref(s.event_id);
    nb["source_refs"] = s.source_refs;
    out.push_back(std::move(nb));
  }
  return out;
}

}  // namespace

std::vector<ordered_json> visible_blocks(store::Db& con, const std::vector<ordered_json>& blocks,
                                         const std::vector<Occurrence>* given, const Hooks& hooks) {
  return visible_of(con, blocks, given, hooks);
}

std::vector<ordered_json> visible_blocks(store::Db& con, std::vector<ordered_json>&& blocks,
                                         const std::vector<Occurrence>* given, const Hooks& hooks) {
  // A named rvalue reference is an lvalue, so the template sees a non-const vector and moves
  // blocks out of it; the caller's vector is spent afterwards.
  return visible_of(con, blocks, given, hooks);
}

// Returns the first row that the node's evidence names and the table still holds. The evidence may
// be an array or a string containing one; entries that are no event reference are passed over, as
// are ids whose row is gone.
std::optional<EventRow> source_event(store::Db& con, const ordered_json& node) {
  if (!node.is_object() || !node.contains("evidence")) return std::nullopt;
  ordered_json ev = node["evidence"];
  if (ev.is_string()) ev = ordered_json::parse(ev.get<std::string>(), nullptr, false);
  if (!ev.is_array()) return std::nullopt;
  for (const auto& r : ev) {
    if (!r.is_string()) continue;
    const std::string s = r.get<std::string>();
    const auto colon = s.find(':');
    if (colon == std::string::npos) continue;
    const std::string kind = s.substr(0, colon), id = s.substr(colon + 1);
    // Digits only and at most 18 of them, so std::stoll can neither throw nor overflow: the
    // largest 64-bit value has 19.
    if ((kind != "event" && kind != "events") || id.empty() || id.size() > 18 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (auto row = con.query_one(std::string("SELECT ") + ROW_COLUMNS + " FROM events WHERE id = ?", {std::stoll(id)}))
      return row_of(*row);
  }
  return std::nullopt;
}

// Finds the executed create action behind a calendar row. The uid before the first colon of the
// record id selects candidates, newest first, and the content must then agree as well, so an event
// whose title, place or time has changed since no longer counts as generated.
std::optional<std::int64_t> generated_action(store::Db& con, const EventRow& row) {
  if (row.source != "calendar") return std::nullopt;
  const ordered_json p = payload_of(row);
  const std::string sid = util::text_of(p, "source_record_id");
  const auto colon = sid.find(':');
  if (sid.empty() || colon == std::string::npos) return std::nullopt;
  const std::string uid = sid.substr(0, colon);
  if (uid.empty()) return std::nullopt;
  const std::string gid = strip_google(uid);
  const std::string summary = privacy::rehydrate(con, util::text_of(p, "summary"));
  const std::string location = util::text_of(p, "location");
  const auto ts = instant(row.ts), te = instant(row.ts_end);
  for (const auto& a : con.query(
           "SELECT id, params FROM action_outbox WHERE action_type = 'calendar.create' AND status = 'executed' "
           "AND (result = ? OR result = ?) ORDER BY id DESC",
           {"google_event:" + gid, "caldav_event:" + uid})) {
    const ordered_json params = ordered_json::parse(a.opt_text("params").value_or(""), nullptr, false);
    if (!params.is_object()) continue;
    if (privacy::rehydrate(con, util::text_of(params, "summary")) != summary) continue;
    if (util::text_of(params, "location") != location) continue;
    const auto ps = instant(util::text_of(params, "start"));
    const auto pe = params.contains("end") && params["end"].is_string() ? instant(util::text_of(params, "end")) : std::nullopt;
    // The action's start must be readable and equal to the row's. Ends are compared as optionals,
    // so an action without an end matches only a row whose end is absent or unreadable.
    if (!ps || ps != ts || pe != te) continue;
    return a.get_int("id");
  }
  return std::nullopt;
}

}  // namespace kavio::calendar::occurrences
