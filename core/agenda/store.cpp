/*
 * Keeps each local day's plan as a row in agendas with its time slots in agenda_blocks: it lays a
 * draft from the calendar, accepts or declines it, fits intentions into open slots and reports how
 * the day is going. Composing reads the day's events and their roles, then writes anchors and the
 * free gaps around them under the write lock. Accepting supersedes the date's earlier accepted
 * agenda and schedules a follow-up check, and reading today's agenda may also move it to the
 * configured zone. Times are stored as UTC text that SQL compares as text, while a date means a
 * local day in some zone. The block inserts, the column table and StoredBlocks share one column
 * order and the same fixed status and revision, so they have to change together.
 */
#include "agenda/store.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "agenda/event_roles.hpp"
#include "agenda/plan_mirror.hpp"
#include "calendar/occurrences.hpp"
#include "calendar/travel.hpp"
#include "intake/admission.hpp"
#include "graph/knowledge.hpp"
#include "ledger/ledger.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::agenda {

using util::Instant;
using std::chrono::minutes;

namespace {

// Both branches give the same zero-padded shape: 7 March 2026 becomes "2026-03-07", its year
// digits coming from 2026/1000 = 2, 2026/100%10 = 0, 2026/10%10 = 2 and 2026%10 = 6. The dates are
// matched as text against agendas.local_date, so the padding is part of the key.
std::string agenda_date_text(std::chrono::year_month_day ymd) {
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  // Four-digit years written digit by digit: the format scan cost more than the rest of a date's reading.
  if (y >= 0 && y <= 9999 && m <= 99 && d <= 99)
    return {static_cast<char>('0' + y / 1000),     static_cast<char>('0' + y / 100 % 10), static_cast<char>('0' + y / 10 % 10),
            static_cast<char>('0' + y % 10),       '-',
            static_cast<char>('0' + m / 10),       static_cast<char>('0' + m % 10),       '-',
            static_cast<char>('0' + d / 10),       static_cast<char>('0' + d % 10)};
  // Reached for years outside 0 to 9999, where one character per digit would not hold; snprintf
  // writes the sign or the extra digits and stays within the buffer.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// The date and wall-clock hour combined in the zone (not midnight plus hours),
// so the daylight-saving days keep the same visible hours.
Instant agenda_wall_instant(std::chrono::year_month_day ymd, int hour, const std::string& zone) {
  // locate_zone throws for a name the time zone database does not have, so a bad zone ends the
  // call here and yields no wrong instant.
  const date::time_zone* tz = date::locate_zone(zone);
  const auto days = std::chrono::sys_days{ymd}.time_since_epoch();
  // The hour is added on the local time line, before any offset is known, so 24 is a valid hour
  // and means the next local midnight.
  const date::local_seconds wall{std::chrono::duration_cast<std::chrono::seconds>(days) + std::chrono::hours(hour)};
  // On a daylight-saving change a wall time can exist twice or not at all, and first holds the
  // offset in force before the change. A repeated hour therefore gives its earlier instant, and a
  // skipped one lands past the gap: 02:00 on New York's spring day takes -5 h, giving 07:00 UTC,
  // which the clocks there show as 03:00.
  const date::local_info info = tz->get_info(wall);
  const auto sys = std::chrono::sys_seconds{wall.time_since_epoch() - info.first.offset};
  return std::chrono::time_point_cast<std::chrono::microseconds>(sys);
}

// For times the agenda tables must hold correctly: unreadable text throws and stops the operation,
// unlike calendar rows, which agenda_day_events skips when their start cannot be read.
Instant agenda_instant(const std::string& text) {
  auto t = util::read_iso_instant(text);
  if (!t) throw util::ValueError("stored time is not an instant");
  return *t;
}

// Callers look up keys without checking the type first, so text that does not parse, and valid
// JSON such as a list or a number, both come back as an empty object.
Json agenda_payload(const std::string& text) {
  try {
    auto p = Json::parse(text);
    if (p.is_object()) return p;
  } catch (const std::exception&) {
  }
  return Json::object();
}

// One calendar row with its times already read. The ref is "event:" plus the row id and is the key
// under which roles are looked up and blocks name their source, so its form must match in those
// places.
struct DayEvent {
  calendar::occurrences::EventRow row;
  std::string ref;
  Instant start;
  std::optional<Instant> end;
  std::shared_ptr<const Json> payload;   // row.payload parsed once: an object
};

// Planning events overlapping [day_start, day_end); an event without an end
// counts by its start. roles_read, when given, receives the stored roles the
// calendar read for its rows.
std::vector<DayEvent> agenda_day_events(store::Db& con, Instant day_start, Instant day_end,
                                        event_roles::Judgements* roles_read = nullptr) {
  std::vector<DayEvent> out;
  calendar::occurrences::Hooks hooks;
  // The calendar asks for stored roles through this hook while it builds its list. The map is
  // filled from read before read is moved out to the caller; the other way round it would be
  // filled from a moved-from container.
  hooks.stored_roles = [roles_read](store::Db& c, const std::vector<std::string>& refs) {
    std::map<std::string, calendar::occurrences::StoredRole> m;
    auto read = event_roles::stored(c, refs);
    for (const auto& [ref, j] : read) m[ref] = {j.claim, j.subject.value_or(""), j.confidence, j.user_confirmed};
    if (roles_read) *roles_read = std::move(read);
    return m;
  };
  hooks.vetted_travel = [](store::Db& c) { return calendar::travel::vetted_events(c, intake::admission::booking_mail_admitted); };
  // One read of the vault for the whole list: the occurrences compare every
  // row's summary in the owner's words.
  privacy::DisplayBatch vault_once;
  for (const auto& occ : calendar::occurrences::planning_events_overlapping(con, hooks, day_start, day_end)) {
    auto s = util::read_iso_instant(occ.row.ts);
    // A row whose start cannot be read is left out, as it has no place in the day. An unreadable
    // end only makes the event count as one without an end.
    if (!s) continue;
    std::optional<Instant> e;
    if (occ.row.ts_end) e = util::read_iso_instant(*occ.row.ts_end);
    const Instant effective_end = e.value_or(*s);
    // Both ends are half-open: an event that ends exactly at day_start belongs to the day before,
    // and one that starts exactly at day_end to the day after. An event without an end that starts
    // at day_start is kept.
    if (*s < day_end && (e ? effective_end > day_start : *s >= day_start)) {
      // The payload the calendar already parsed is shared when there is one, and the text is
      // parsed only otherwise, so payload is set for each event in the list and can be
      // dereferenced without a check.
      auto payload = occ.payload ? occ.payload : std::make_shared<const Json>(agenda_payload(occ.row.payload));
      out.push_back({occ.row, "event:" + std::to_string(occ.row.id), *s, e, std::move(payload)});
    }
  }
  return out;
}

// Compares the lists position by position, so a changed order counts as a change too. Only row
// fields are compared; ref, times and parsed payload are derived from them and cannot differ on
// their own.
bool agenda_same_events(const std::vector<DayEvent>& a, const std::vector<DayEvent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i].row, &y = b[i].row;
    if (x.id != y.id || x.ts != y.ts || x.ts_end != y.ts_end || x.source != y.source || x.type != y.type ||
        x.payload != y.payload || x.tier != y.tier)
      return false;
  }
  return true;
}

// The newest accepted agenda of the date, or nothing. compose_day asks this before reading the
// calendar and again under the write lock, since an acceptance may land in between.
std::optional<std::int64_t> agenda_accepted_id(store::Db& con, const std::string& date) {
  return con.scalar_int("SELECT id FROM agendas WHERE local_date = ? AND status = 'accepted' ORDER BY id DESC LIMIT 1",
                        {date});
}

// Tells which events may stretch the day window in compose_day: they need an end, must not be
// marked all_day and must last under 24 hours. An all_day value that is not a boolean is ignored,
// and exactly 24 hours is already too long.
bool agenda_timed(const DayEvent& e, const Json& payload) {
  if (!e.end) return false;
  auto it = payload.find("all_day");
  if (it != payload.end() && it->is_boolean() && it->get<bool>()) return false;
  return *e.end - e.start < std::chrono::hours(24);
}

// The texts can be replaced so that the rest of a cut free block keeps its own wording; see
// free_remainder_text. Source, place and goal stay at the defaults of Block.
Block agenda_free_block(Instant s, Instant e, std::string reason = FREE_REASON,
                        std::string consequence = FREE_CONSEQUENCE) {
  Block b;
  b.start = util::iso_utc(s);
  b.end = util::iso_utc(e);
  b.title = FREE_TITLE;
  b.kind = "free";
  b.flexibility = "flexible";
  b.priority = 20;
  b.reason = std::move(reason);
  b.consequence = std::move(consequence);
  return b;
}

// Free blocks over every gap of [span_start, span_end) between live blocks.
int agenda_cover_gaps(store::Db& con, std::int64_t agenda_id, Instant span_start, Instant span_end) {
  int added = 0;
  // The cursor marks how far the span is covered so far. With a span of 00:00 to 24:00 and blocks
  // at 09:00-10:00, 09:30-11:00 and 13:00-14:00, the free blocks are 00:00-09:00, 11:00-13:00 and
  // 14:00-24:00, and the result is 3.
  Instant cursor = span_start;
  for (const auto& r : con.query(
           "SELECT start_at, end_at FROM agenda_blocks WHERE agenda_id = ? AND status IN ('planned', 'active', 'done') "
           "AND end_at > ? AND start_at < ? ORDER BY start_at, end_at",
           {agenda_id, util::iso_utc(span_start), util::iso_utc(span_end)})) {
    const Instant s = agenda_instant(r.get_text("start_at")), e = agenda_instant(r.get_text("end_at"));
    if (s > cursor) {
      insert_block(con, agenda_id, agenda_free_block(cursor, std::min(s, span_end)));
      ++added;
    }
    // Taking the later of the two keeps the cursor from moving back when a long block contains a
    // shorter one that starts after it; moving back would lay a free block over time already
    // taken.
    cursor = std::max(cursor, e);
  }
  if (cursor < span_end) {
    insert_block(con, agenda_id, agenda_free_block(cursor, span_end));
    ++added;
  }
  return added;
}

// Blocks of every status are included, ordered by start and then id. add_intention and
// execution_state_of take the first block that fits, so they rely on this order and filter the
// status themselves.
Json agenda_with_blocks(store::Db& con, const store::Row& row) {
  Json a = store::row_json(row);
  Json blocks = Json::array();
  for (const auto& b : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? ORDER BY start_at, id",
                                 {row.get_int("id")}))
    blocks.push_back(store::row_json(b));
  a["blocks"] = std::move(blocks);
  return a;
}

// The columns after source_ref that a block may leave at their table
// defaults ('' and NULL).
bool agenda_plain(const Block& b) {
  return b.expected_place.empty() && b.goal_ref.empty() && !b.atom_kind && !b.layer && !b.evidence_json &&
         !b.satisfies_json;
}

// The block insert prepared once for a writer that lays many blocks. A writer
// told that every block is plain leaves those six columns out, for their
// defaults to fill: the same row, with six fewer values to carry per insert.
class AgendaBlockWriter {
 public:
  // The plain flag picks the statement and so the number of placeholders: 10 for plain blocks, 16
  // for full ones. It cannot change later, so one block with a place, a goal or other extra field
  // calls for a full writer.
  AgendaBlockWriter(store::Db& con, std::int64_t agenda_id, bool plain = false)
      : con_(con),
        agenda_id_(agenda_id),
        plain_(plain),
        st_(con.prepare(plain ? "INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, "
                                "reason, consequence, source_ref, status, revision) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'planned', 0)"
                              : "INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, "
                                "reason, consequence, source_ref, expected_place, goal_ref, atom_kind, layer, evidence_json, "
                                "satisfies_json, status, revision) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'planned', 0)")) {}
  // A binding outlives the statement's reset, so only the values that differ
  // from the block before are bound again: most fields of a run of blocks
  // (the kind, the consequence, the empty ones) are the same from one to the next.
  std::int64_t insert(const Block& b) {
    st_.reset();
    // Until every value is bound again, the kept ones may not stand for the bindings.
    same_ok_ = bound_;
    // Cleared until the last value is bound. If a bind throws halfway, or a plain writer refuses a
    // block, the next insert sees bound_ as false and binds each value anew instead of trusting a
    // half-updated set.
    bound_ = false;
    set_integer(0, agenda_id_);
    // Index i follows the placeholders from 0: agenda id 0, start to flexibility 1-5, priority 6,
    // reason to source_ref 7-9, then in the full statement place and goal 10-11 and the four
    // optional texts 12-15. A column added to the SQL needs its value at the same position here
    // and room in values_.
    std::size_t i = 1;
    for (const std::string* t : {&b.start, &b.end, &b.title, &b.kind, &b.flexibility}) set_text(i++, *t);
    set_integer(i++, b.priority);
    for (const std::string* t : {&b.reason, &b.consequence, &b.source_ref}) set_text(i++, *t);
    if (plain_) {
      if (!agenda_plain(b)) throw std::logic_error("a plain block writer was given a block with more fields");
    } else {
      for (const std::string* t : {&b.expected_place, &b.goal_ref}) set_text(i++, *t);
      for (const std::optional<std::string>* t : {&b.atom_kind, &b.layer, &b.evidence_json, &b.satisfies_json}) {
        if (*t) set_text(i, **t);
        else set_null(i);
        ++i;
      }
    }
    bound_ = true;
    st_.run();
    return con_.last_insert_rowid();
  }

 private:
  void set_text(std::size_t i, const std::string& text) {
    // The kept value is both the comparison and the storage for the next binding. When the slot
    // already holds text, assign can reuse its buffer, which spares an allocation per changed
    // field. Placeholders count from 1 and values_ from 0, hence i + 1 in the bind.
    auto* kept = std::get_if<std::string>(&values_[i].v);
    if (same_ok_ && kept && *kept == text) return;
    if (kept) kept->assign(text);
    else values_[i].v = text;
    st_.bind(static_cast<int>(i + 1), values_[i]);
  }
  void set_integer(std::size_t i, std::int64_t n) {
    const auto* kept = std::get_if<std::int64_t>(&values_[i].v);
    if (same_ok_ && kept && *kept == n) return;
    values_[i].v = n;
    st_.bind(static_cast<int>(i + 1), values_[i]);
  }
  void set_null(std::size_t i) {
    // A freshly made Param may already hold null, but same_ok_ is false on the first insert, so
    // the null is still bound explicitly there.
    if (same_ok_ && std::holds_alternative<std::nullptr_t>(values_[i].v)) return;
    values_[i].v = nullptr;
    st_.bind(static_cast<int>(i + 1), values_[i]);
  }
  store::Db& con_;
  std::int64_t agenda_id_;
  bool plain_;
  store::Stmt st_;
  std::vector<store::Param> values_ = std::vector<store::Param>(16);   // as last bound
  bool bound_ = false;     // the statement holds values_ as its bindings
  bool same_ok_ = false;   // so a value equal to the kept one needs no binding
};

// Also prepared in stored_blocks to learn the table's columns. Reading by id gives insertion
// order, not order of time, and that is the order insert_blocks hands its ids back in.
constexpr const char* REVISION_BLOCKS_SQL = "SELECT * FROM agenda_blocks WHERE agenda_id = ? ORDER BY id";

// The columns of agenda_blocks in table order, each with where the writer
// above takes its stored value from: what a block written through it reads
// back as, without reading it.
enum class Held { Id, Agenda, Text, Integer, Optional, Planned, Zero, Null };
// One column and where its value comes from. text is set for Held::Text and optional for
// Held::Optional; for the other kinds both stay null and must not be followed, as append_json and
// take choose by held alone.
struct BlockColumn {
  const char* name;
  Held held;
  std::string Block::*text = nullptr;
  std::optional<std::string> Block::*optional = nullptr;
};
// The position in this array is the column number that take receives and the place of the key in
// the JSON. stored_blocks compares count and names with the live table, so a column added there
// without an entry here turns the shortcut off instead of giving wrong output.
const std::array<BlockColumn, 20> BLOCK_COLUMNS = {{
    {"id", Held::Id},
    {"agenda_id", Held::Agenda},
    {"start_at", Held::Text, &Block::start},
    {"end_at", Held::Text, &Block::end},
    {"title", Held::Text, &Block::title},
    {"kind", Held::Text, &Block::kind},
    {"flexibility", Held::Text, &Block::flexibility},
    {"priority", Held::Integer},
    {"reason", Held::Text, &Block::reason},
    {"consequence", Held::Text, &Block::consequence},
    {"source_ref", Held::Text, &Block::source_ref},
    {"expected_place", Held::Text, &Block::expected_place},
    {"goal_ref", Held::Text, &Block::goal_ref},
    {"atom_kind", Held::Optional, nullptr, &Block::atom_kind},
    {"layer", Held::Optional, nullptr, &Block::layer},
    {"evidence_json", Held::Optional, nullptr, &Block::evidence_json},
    {"satisfies_json", Held::Optional, nullptr, &Block::satisfies_json},
    {"status", Held::Planned},
    {"revision", Held::Zero},
    {"calendar_event_id", Held::Null},   // not written, and without a default
}};

// With lo above hi the result is lo; the callers pass fixed bounds in the right order.
int agenda_clamp(int v, int lo, int hi) { return std::max(lo, std::min(hi, v)); }

}  // namespace

std::string local_date_text(std::chrono::year_month_day date) { return agenda_date_text(date); }

std::chrono::year_month_day parse_local_date(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  // Every position checked: a scan alone would take "2026-03-1x" as the 1st.
  bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-';
  // The cast to unsigned char matters because isdigit is undefined for negative values, which a
  // plain char can have for non-ASCII bytes. Checking digits first also means the subtraction of
  // '0' below stays within 0 to 9.
  for (std::size_t i = 0; shaped && i < text.size(); ++i)
    if (i != 4 && i != 7 && !std::isdigit(static_cast<unsigned char>(text[i]))) shaped = false;
  if (!shaped) throw util::ValueError("local date must be YYYY-MM-DD");
  const auto at = [&text](std::size_t i) { return static_cast<unsigned>(text[i] - '0'); };
  y = static_cast<int>(at(0) * 1000 + at(1) * 100 + at(2) * 10 + at(3));
  m = at(5) * 10 + at(6);
  d = at(8) * 10 + at(9);
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // The shape alone lets impossible dates through: "2026-02-30" has ten well-placed characters but
  // is no day of the calendar, and is refused here with the same message.
  if (!ymd.ok()) throw util::ValueError("local date must be YYYY-MM-DD");
  return ymd;
}

// A missing, empty or non-string setting means UTC. The name itself is not checked here, so a
// wrong zone shows up at the first conversion that uses it.
std::string configured_zone(const Json& cfg) {
  auto it = cfg.find("timezone");
  if (it != cfg.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return "UTC";
}

std::string local_date_of(Instant t, const std::string& zone) {
  const auto lt = util::to_local(t, zone);
  // Rounds down to the day rather than toward zero; the two differ before 1970, where rounding
  // toward zero would name the following day.
  return agenda_date_text(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(lt.wall)});
}

// Accepts the count as an integer, a float or numeric text, and keeps WINDOW_DAYS for other types
// or unusable text. A float loses its fraction, so 3.9 gives 3, and the result is then held to 2
// to 8 days, with today first.
std::vector<std::string> window_dates(const Json& cfg, const util::Clock& clock) {
  int n = WINDOW_DAYS;
  auto p = cfg.find("planning");
  if (p != cfg.end() && p->is_object()) {
    auto w = p->find("window_days");
    if (w != p->end()) {
      if (w->is_number_integer()) n = w->get<int>();
      else if (w->is_number_float()) n = static_cast<int>(w->get<double>());
      else if (w->is_string()) {
        try {
          std::size_t used = 0;
          const std::string t = util::trim(w->get<std::string>(), " \t\r\n");
          const int v = std::stoi(t, &used);
          // stoi stops at the first character that is not part of the number, so the length it
          // used must cover the whole trimmed text: " 5 " gives 5, while "5 days" uses one
          // character of six and leaves the default.
          if (used == t.size()) n = v;
        } catch (const std::exception&) {
        }
      }
    }
  }
  n = agenda_clamp(n, 2, 8);
  const auto today = parse_local_date(local_date_of(clock.now(), configured_zone(cfg)));
  std::vector<std::string> out;
  // Days are added on the serial day count, which carries over month and year ends: from
  // 2026-02-27 three days give 27 and 28 February and 1 March.
  for (int i = 0; i < n; ++i)
    out.push_back(agenda_date_text(std::chrono::year_month_day{std::chrono::sys_days{today} + std::chrono::days{i}}));
  return out;
}

// Writes one block as planned with revision 0 and returns its id. It prepares nothing ahead, which
// suits the few blocks of a single change; for a long run insert_blocks is the cheaper way. The
// commit is left to the caller.
std::int64_t insert_block(store::Db& con, std::int64_t agenda_id, const Block& b) {
  con.exec(
      "INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, reason, consequence, "
      "source_ref, expected_place, goal_ref, atom_kind, layer, evidence_json, satisfies_json, status, revision) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'planned', 0)",
      {agenda_id, b.start, b.end, b.title, b.kind, b.flexibility, b.priority, b.reason, b.consequence, b.source_ref,
       b.expected_place, b.goal_ref, b.atom_kind, b.layer, b.evidence_json, b.satisfies_json});
  return con.last_insert_rowid();
}

// The ids come back in the order of the blocks, which stored_blocks depends on to pair them. An
// empty list returns before a statement is prepared, and a single block with extra fields makes
// the whole run use the full statement.
std::vector<std::int64_t> insert_blocks(store::Db& con, std::int64_t agenda_id, const std::vector<Block>& blocks) {
  std::vector<std::int64_t> ids;
  ids.reserve(blocks.size());
  if (blocks.empty()) return ids;
  AgendaBlockWriter writer(con, agenda_id, std::all_of(blocks.begin(), blocks.end(), agenda_plain));
  for (const auto& b : blocks) ids.push_back(writer.insert(b));
  return ids;
}

namespace {

// Each column's name, and its key as query_json_text writes it.
const std::vector<std::string>& block_column_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& c : BLOCK_COLUMNS) out.emplace_back(c.name);
    return out;
  }();
  return names;
}

// Built once on the first call. The comma belongs to the key, so the first text is "id": and the
// second ,"agenda_id": and the loop in append_json can join values without testing for the first
// column.
const std::array<std::string, BLOCK_COLUMNS.size()>& block_column_keys() {
  static const auto keys = [] {
    std::array<std::string, BLOCK_COLUMNS.size()> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i) out[i] += ',';
      util::append_json_string(out[i], BLOCK_COLUMNS[i].name, util::NonAscii::Escape);
      out[i] += ':';
    }
    return out;
  }();
  return keys;
}

void append_integer(std::string& out, std::int64_t n) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char digits[24];
  out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
}

}  // namespace

// Takes over the blocks and ids just written, so the rows can be handed on without reading them
// back. Equal length is checked once here, and the other methods then index ids_ by the block's
// position.
StoredBlocks::StoredBlocks(std::int64_t agenda_id, std::vector<Block>&& blocks, std::vector<std::int64_t> ids)
    : agenda_id_(agenda_id), blocks_(std::move(blocks)), ids_(std::move(ids)) {
  if (ids_.size() != blocks_.size()) throw std::logic_error("one id per block");
}

const std::vector<std::string>& StoredBlocks::columns() const { return block_column_names(); }

// Appends the objects separated by commas and without the surrounding brackets, which the caller
// has to add; no blocks append nothing. The blocks are only read, so this must come before take,
// which empties them.
void StoredBlocks::append_json(std::string& out) const {
  // Written from the blocks as query_json_text writes the rows read back:
  // the keys' texts are made once, the values escaped as they go out.
  const auto& keys = block_column_keys();
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const Block& block = blocks_[b];
    out += b ? ",{" : "{";
    for (std::size_t i = 0; i < BLOCK_COLUMNS.size(); ++i) {
      const auto& c = BLOCK_COLUMNS[i];
      out += keys[i];
      switch (c.held) {
        case Held::Id: append_integer(out, ids_[b]); break;
        case Held::Agenda: append_integer(out, agenda_id_); break;
        case Held::Text: util::append_json_string(out, block.*c.text, util::NonAscii::Escape); break;
        case Held::Integer: append_integer(out, block.priority); break;
        case Held::Optional: {
          const auto& v = block.*c.optional;
          if (v) util::append_json_string(out, *v, util::NonAscii::Escape);
          else out += "null";
          break;
        }
        case Held::Planned: out += "\"planned\""; break;
        case Held::Zero: out += '0'; break;
        case Held::Null: out += "null"; break;
      }
    }
    out += '}';
  }
}

// Moves the requested columns of one row into the caller's values. Texts are moved out of the
// block, not copied, so each text column can be taken once per row: a second request for it, or
// append_json afterwards, would find a moved-from string.
void StoredBlocks::take(std::size_t row, std::span<const int> columns, std::span<store::Value> into) {
  if (columns.size() != into.size()) throw std::logic_error("one value per column");
  Block& block = blocks_.at(row);
  for (std::size_t k = 0; k < columns.size(); ++k) {
    // A negative number stands for a column the table does not supply here; the value at that
    // place is left exactly as the caller set it.
    if (columns[k] < 0) continue;
    const auto& c = BLOCK_COLUMNS.at(static_cast<std::size_t>(columns[k]));
    store::Value& v = into[k];
    switch (c.held) {
      case Held::Id: v.emplace<std::int64_t>(ids_[row]); break;
      case Held::Agenda: v.emplace<std::int64_t>(agenda_id_); break;
      case Held::Text: v.emplace<std::string>(std::move(block.*c.text)); break;
      case Held::Integer: v.emplace<std::int64_t>(block.priority); break;
      case Held::Optional:
        if (auto& o = block.*c.optional) v.emplace<std::string>(std::move(*o));
        else v.emplace<std::nullptr_t>();
        break;
      case Held::Planned: v.emplace<std::string>("planned"); break;
      case Held::Zero: v.emplace<std::int64_t>(0); break;
      case Held::Null: v.emplace<std::nullptr_t>(); break;
    }
  }
}

std::optional<StoredBlocks> stored_blocks(store::Db& con, std::int64_t agenda_id, std::vector<Block>&& blocks,
                                          const std::vector<std::int64_t>& ids) {
  // Checked before the table is looked at, so a wrong pairing is reported as an error and not
  // mistaken for a changed table.
  if (ids.size() != blocks.size()) throw std::logic_error("one id per block");
  {
    // Prepared only to ask for its columns and not stepped, so no block is read. When count or
    // name differs, the function returns before the move below, and the caller still has its
    // blocks and can read the rows from the table instead.
    const store::Stmt st = con.prepare(REVISION_BLOCKS_SQL);
    const int n = st.column_count();
    if (n != static_cast<int>(BLOCK_COLUMNS.size())) return std::nullopt;
    for (int i = 0; i < n; ++i)
      if (st.column_name(i) != BLOCK_COLUMNS[static_cast<std::size_t>(i)].name) return std::nullopt;
  }
  return StoredBlocks(agenda_id, std::move(blocks), ids);
}

// Decides which blocks add_intention may cut up. Free time can be, and so can a baseline block
// unless its atom_kind is sleep or transition; anchors and earlier intentions are refused.
bool reclaimable(const Json& block) {
  const std::string kind = util::text_of(block, "kind");
  if (kind == "free") return true;
  if (kind != "baseline") return false;
  const std::string atom = util::text_of(block, "atom_kind");
  return atom != "sleep" && atom != "transition";
}

// Gives reason and consequence for what is left of a slot after an intention is cut out. A free
// slot passes on its own words; the rest of a baseline slot becomes ordinary free time, so it gets
// the standard ones.
std::pair<std::string, std::string> free_remainder_text(const Json& slot) {
  if (util::text_of(slot, "kind") == "free")
    return {util::text_of(slot, "reason"), util::text_of(slot, "consequence")};
  return {FREE_REASON, FREE_CONSEQUENCE};
}

namespace {

// The event type serves as title when the summary is missing or is not a string; an empty summary
// string is used as it is. Both event_title overloads end here, and the one taking text first
// parses it with agenda_payload, so a broken payload also falls back to the type.
std::string agenda_event_title(store::Db& con, const Json& payload, const std::string& type) {
  auto it = payload.find("summary");
  const std::string title = it != payload.end() && it->is_string() ? it->get<std::string>() : type;
  return privacy::rehydrate(con, title);
}

}  // namespace

std::string event_title(store::Db& con, const std::string& payload, const std::string& type) {
  return agenda_event_title(con, agenda_payload(payload), type);
}

std::string event_title(store::Db& con, const Json& payload, const std::string& type) {
  return agenda_event_title(con, payload, type);
}

// Turns two hours of the wall clock into a window and leaves the rest to compose_day. Without
// for_date the date is today in the configured zone, which near midnight can differ from the UTC
// date.
std::int64_t compose_today(store::Db& con, const Json& cfg, const util::Clock& clock, int day_start_hour,
                           int day_end_hour, const std::optional<std::string>& for_date, bool commit,
                           const event_roles::Ask& ask) {
  const std::string zone = configured_zone(cfg);
  const std::string date = for_date.value_or(local_date_of(clock.now(), zone));
  const auto ymd = parse_local_date(date);
  const DayWindow window{agenda_wall_instant(ymd, day_start_hour, zone), agenda_wall_instant(ymd, day_end_hour, zone)};
  return compose_day(con, cfg, clock, date, window, commit, ask);
}

// An accepted agenda is never replaced: its id is returned. Otherwise one of two routes leads to
// lay. The short one judges and writes under a single lock when no model is needed; the long one
// reads, judges without holding the write lock, then locks and checks that the calendar is still
// the same.
std::int64_t compose_day(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& date,
                         const DayWindow& window, bool commit, const event_roles::Ask& ask) {
  const std::string zone = configured_zone(cfg);
  const auto ymd = parse_local_date(date);
  if (auto id = agenda_accepted_id(con, date)) return *id;
  // These bounds are the outer limit for the window and the blocks. They come from the zone, so on
  // a daylight-saving day they lie 23 or 25 hours apart where the clock shifts by an hour.
  const auto [day_start, day_end] = util::local_day_bounds(ymd, zone);

  // Lays the day from events read under the write lock, which the caller
  // holds; the id of the new draft, or of an accepted agenda that appeared.
  auto lay = [&](const std::vector<DayEvent>& events, const event_roles::Judgements& roles) -> std::int64_t {
    // Asked again because the first look was made without the lock. The sign tells finish that
    // this id belongs to an existing agenda, which works because the table's ids are positive.
    if (auto id = agenda_accepted_id(con, date)) return -*id;
    Instant win_start = std::max(day_start, window.start);
    Instant win_end = std::min(day_end, window.end);
    std::optional<Instant> earliest, latest;
    for (const auto& e : events) {
      // Timed events widen the window whatever their role. With a window of 08:00-20:00, an event
      // at 07:00-07:30 and one at 21:00-22:00 give 07:00-22:00; the local day's bounds still cap
      // the result.
      if (agenda_timed(e, *e.payload)) {
        earliest = earliest ? std::min(*earliest, e.start) : e.start;
        latest = latest ? std::max(*latest, *e.end) : *e.end;
      }
    }
    if (earliest) win_start = std::max(day_start, std::min(win_start, *earliest));
    if (latest) win_end = std::min(day_end, std::max(win_end, *latest));
    const std::string now = util::iso_utc(clock.now());
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at, source_refs) "
             "VALUES (?, ?, 'draft', ?, ?, '[]')",
             {date, zone, now, now});
    const std::int64_t agenda_id = con.last_insert_rowid();
    // The full statement is used since an anchor can carry an expected place, and the same writer
    // lays the free blocks between the anchors.
    AgendaBlockWriter writer(con, agenda_id);
    privacy::DisplayBatch titles;   // one read of the vault for every anchor title
    Json source_refs = Json::array();
    Instant cursor = win_start;
    for (const auto& e : events) {
      const Json& payload = *e.payload;
      // Recorded before the checks that follow, so source_refs also names events that get no
      // block, such as all-day ones and those that occupy no time.
      source_refs.push_back(e.ref);
      if (!e.end) continue;
      const auto all_day = payload.find("all_day");
      if (all_day != payload.end() && all_day->is_boolean() && all_day->get<bool>()) continue;
      if (*e.end - e.start >= std::chrono::hours(24)) continue;
      if (!event_roles::occupies_time(roles, e.ref)) continue;
      const Instant s = std::max(e.start, win_start), en = std::min(*e.end, win_end);
      // Clipping can leave nothing of an event outside the window, and a zero-length event also
      // ends here, so no empty block is written.
      if (en <= s) continue;
      // Only real gaps are filled. With a window of 08:00-20:00 and events at 09:00-10:00 and
      // 09:30-11:00, this writes 08:00-09:00 once, both anchors keep their full length though they
      // overlap, and the last free block is 11:00-20:00.
      if (s > cursor) writer.insert(agenda_free_block(cursor, s));
      Block b;
      b.start = util::iso_utc(s);
      b.end = util::iso_utc(en);
      b.title = agenda_event_title(con, payload, e.row.type);
      b.kind = "anchor";
      b.flexibility = "fixed";
      b.priority = 90;
      b.reason = ANCHOR_REASON;
      b.consequence = "Moving this may affect " + b.title + ".";
      b.source_ref = e.ref;
      const std::string place = util::text_of(payload, "location");
      // The place is scrubbed before it is stored, and execution_state_of later compares it with
      // the observed place, so the two need to stay comparable as text.
      b.expected_place = place.empty() ? "" : privacy::scrub(con, place, false);
      writer.insert(b);
      // Keeps the later end, so a short event inside a long one does not open a free gap over the
      // long one's remainder.
      cursor = std::max(cursor, en);
    }
    if (cursor < win_end) writer.insert(agenda_free_block(cursor, win_end));
    // The replaced draft goes only now: its agenda and block ids stay the
    // highest until the new rows exist, so none of them is handed out again
    // with records (plan versions, removals) that were keyed by it.
    con.exec("DELETE FROM agendas WHERE local_date = ? AND status = 'draft' AND id <> ?", {date, agenda_id});
    plan_mirror::impose_owner_held(con, agenda_id);
    con.exec("UPDATE agendas SET source_refs = ? WHERE id = ?", {source_refs.dump(), agenda_id});
    return agenda_id;
  };
  auto rows_of = [](const std::vector<DayEvent>& events) {
    std::vector<calendar::occurrences::EventRow> rows;
    for (const auto& e : events) rows.push_back(e.row);
    return rows;
  };
  auto payloads_of = [](const std::vector<DayEvent>& events) {
    event_roles::Payloads p;
    for (const auto& e : events) p.push_back(e.payload.get());
    return p;
  };
  // Turns the result of lay into the final id. With commit false the new draft stays uncommitted,
  // for the caller to commit or roll back.
  auto finish = [&](std::int64_t laid, bool own_tx) {
    if (laid < 0) {   // an acceptance landed first: it wins, nothing is written
      if (own_tx) con.rollback();
      return -laid;
    }
    if (commit) con.commit();
    return laid;
  };

  // When judging would neither ask the model nor change a stored role, one
  // read of the calendar under the write lock serves both the roles and the
  // day: what the locked re-read below would compare is that same read.
  if (commit && !con.in_transaction()) {
    // The lock is taken before the calendar is read, so no other writer can change an event or
    // accept an agenda between this read and the blocks written from it.
    con.begin_immediate();
    try {
      event_roles::Judgements read;
      const auto events = agenda_day_events(con, day_start, day_end, &read);
      const auto payloads = payloads_of(events);
      if (auto roles = event_roles::settled_without_model(con, cfg, clock, rows_of(events), read, &payloads))
        return finish(lay(events, *roles), true);
      // Judging needs more than the stored roles give, so the lock is dropped and the day is read
      // again below; holding it would block other writers for as long as the model takes to
      // answer.
      con.rollback();
    } catch (...) {
      con.rollback();
      throw;
    }
  }

  // One read snapshot for the calendar and its stored roles, released before
  // any model is asked; the roles read there are the ones judging starts from.
  event_roles::Judgements roles_read;
  std::vector<DayEvent> events;
  // A caller's open transaction already gives one consistent view, so the read simply joins it;
  // only without one is a separate snapshot opened and rolled back.
  if (con.in_transaction()) {
    events = agenda_day_events(con, day_start, day_end, &roles_read);
  } else {
    store::Tx snapshot(con);
    events = agenda_day_events(con, day_start, day_end, &roles_read);
    snapshot.rollback();
  }

  // The model is asked only outside a caller's transaction.
  event_roles::Judgements roles;
  if (commit && !con.in_transaction()) {
    const auto payloads = payloads_of(events);
    roles = event_roles::judge(con, cfg, clock, rows_of(events), ask, {}, &roles_read, &payloads);
  } else {
    // In a preview or within a caller's transaction, only roles already stored are used. An event
    // without one is missing from the map, and occupies_time decides what that means for it.
    for (const auto& e : events)
      if (auto it = roles_read.find(e.ref); it != roles_read.end()) roles.emplace(e.ref, it->second);
  }

  const bool own_tx = !con.in_transaction();
  if (own_tx) con.begin_immediate();
  try {
    // The roles were judged for the first read. If an event has since been added, moved or edited,
    // they may no longer fit, so the call fails with calendar_sources_changed and writes no draft.
    if (!agenda_same_events(events, agenda_day_events(con, day_start, day_end)))
      throw util::DomainError("calendar_sources_changed", SOURCES_CHANGED, true);
    return finish(lay(events, roles), own_tx);
  } catch (...) {
    if (own_tx) con.rollback();
    throw;
  }
}

// Fills a draft's uncovered time across the whole local day, not just the window compose_day used,
// and in the zone stored with the agenda. True means the draft was handled, even when it had no
// gaps.
bool cover_draft_day(store::Db& con, const util::Clock& clock, std::int64_t agenda_id) {
  auto row = con.query_one("SELECT local_date, timezone, status FROM agendas WHERE id = ?", {agenda_id});
  if (!row || row->get_text("status") != "draft") return false;
  const auto [s, e] = util::local_day_bounds(parse_local_date(row->get_text("local_date")), row->get_text("timezone"));
  store::ImmediateTx tx(con);
  // The status was first read without the lock, and the draft may have been accepted or superseded
  // before the lock was granted, so it is read again before blocks are added.
  auto again = con.query_one("SELECT status FROM agendas WHERE id = ?", {agenda_id});
  if (!again || again->get_text("status") != "draft") return false;
  // updated_at moves only when a block was added, so repeating the call on a covered day leaves
  // the agenda untouched.
  if (agenda_cover_gaps(con, agenda_id, s, e) > 0)
    con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {util::iso_utc(clock.now()), agenda_id});
  tx.commit();
  return true;
}

// Moves a draft or accepted agenda to the configured zone while its existing blocks keep their
// instants. Returns true only if something changed; an agenda of another status, or one already in
// the zone, is left alone.
bool reconcile_timezone(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id) {
  const std::string zone = configured_zone(cfg);
  auto differs = [&](std::optional<store::Row>& r) {
    r = con.query_one("SELECT local_date, timezone, status FROM agendas WHERE id = ?", {agenda_id});
    if (!r) return false;
    const std::string st = r->get_text("status");
    return (st == "draft" || st == "accepted") && r->get_text("timezone") != zone;
  };
  std::optional<store::Row> row;
  if (!differs(row)) return false;
  // An invalid zone fails here, before anything is written.
  const auto [day_start, day_end] = util::local_day_bounds(parse_local_date(row->get_text("local_date")), zone);
  const bool own_tx = !con.in_transaction();
  if (own_tx) con.begin_immediate();
  else con.exec("SAVEPOINT agenda_timezone_reconcile");
  try {
    bool changed = false;
    // Runs the same test under the lock and reloads row, so a second process that already moved
    // the agenda leaves nothing to do here and no second revision is recorded.
    if (differs(row)) {
      const std::string from = row->get_text("timezone");
      // The same date covers other instants in the new zone. Going from Berlin to New York in
      // January, the day's end shifts from 23:00 to 05:00 UTC; if the blocks filled the Berlin
      // day, one free block is added for those six hours and neutral_blocks_added is 1.
      const int added = agenda_cover_gaps(con, agenda_id, day_start, day_end);
      const std::string now = util::iso_utc(clock.now());
      con.exec("UPDATE agendas SET timezone = ?, updated_at = ? WHERE id = ?", {zone, now, agenda_id});
      Json changes = Json::object();
      changes["from_timezone"] = from;
      changes["to_timezone"] = zone;
      changes["neutral_blocks_added"] = added;
      changes["existing_blocks_preserved"] = true;
      con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) "
               "VALUES (?, ?, 'timezone_reconciled', ?, ?)",
               {agenda_id, now, TIMEZONE_RATIONALE, changes.dump()});
      changed = true;
    }
    if (own_tx) con.commit();
    else con.exec("RELEASE SAVEPOINT agenda_timezone_reconcile");
    return changed;
  } catch (...) {
    if (own_tx) con.rollback();
    else {
      con.exec("ROLLBACK TO SAVEPOINT agenda_timezone_reconcile");
      // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so it still has to be
      // released before the error goes on to the caller.
      con.exec("RELEASE SAVEPOINT agenda_timezone_reconcile");
    }
    throw;
  }
}

// Puts an intention into the first open slot of today that is long enough, splits the slot around
// it, and creates a goal when none is named. Returns the id of the new block, and throws when
// there is no agenda or no slot.
std::int64_t add_intention(store::Db& con, const Json& cfg, const util::Clock& clock, const Intention& in) {
  const std::string zone = configured_zone(cfg);
  const std::string date = local_date_of(clock.now(), zone);
  auto agenda = agenda_for_date(con, date);
  auto usable = [](const std::optional<Json>& a) {
    return a && ((*a)["status"] == "draft" || (*a)["status"] == "accepted");
  };
  // agenda_for_date also returns a superseded agenda when the date has nothing better, so the
  // status is tested and a new day is composed if needed.
  if (!usable(agenda)) {
    compose_today(con, cfg, clock);
    agenda = agenda_for_date(con, date);
  }
  if (!usable(agenda)) throw util::DomainError("no_agenda", "no agenda available");
  const std::int64_t agenda_id = (*agenda)["id"].get<std::int64_t>();
  const auto duration = minutes(agenda_clamp(in.duration_minutes, 5, 480));
  const Instant now = clock.now();
  std::optional<Json> slot;
  for (const auto& b : (*agenda)["blocks"]) {
    if (!reclaimable(b) || b["status"] != "planned") continue;
    const Instant s = agenda_instant(b["start_at"].get<std::string>()), e = agenda_instant(b["end_at"].get<std::string>());
    // Only the time still ahead counts. At 10:20 a slot of 10:00-12:00 has 100 minutes left:
    // enough for an intention of 60, not for one of 120. Blocks come ordered by start, so the
    // first match is the earliest.
    if (e <= now || e - std::max(s, now) < duration) continue;
    slot = b;
    break;
  }
  if (!slot) throw util::DomainError("no_open_block", "no open block can hold that intention today");
  const Instant slot_start = agenda_instant((*slot)["start_at"].get<std::string>());
  const Instant slot_end = agenda_instant((*slot)["end_at"].get<std::string>());
  // For the 10:00-12:00 slot at 10:20 and 60 minutes, the intention runs 10:20-11:20, and the
  // writes below leave free blocks at 10:00-10:20 and 11:20-12:00.
  const Instant start = std::max(slot_start, now), end = start + duration;

  // Scrubbing may commit its own sightings, so it runs before the write lock.
  auto or_else = [&](const std::string& v, const std::string& fallback) {
    const std::string t = util::trim(v, " \t\r\n");
    return privacy::scrub(con, t.empty() ? fallback : t);
  };
  const std::string title = privacy::scrub(con, in.title);
  const std::string reason = privacy::scrub(con, in.reason);
  const std::string consequence = privacy::scrub(con, util::trim(in.consequence, " \t\r\n"));
  Json g = Json::object();
  // The goal's fields are prepared only when the caller named no goal; otherwise g stays empty and
  // is not inserted. Blank purpose, outcome and next action borrow the intention's reason or
  // title.
  if (in.goal_ref.empty()) {
    g["title"] = title;
    g["domain"] = "admin";
    // The goal table takes a word instead of a number: 70 and above is high, 30 and below is low,
    // 31 to 69 is medium.
    g["priority"] = in.priority >= 70 ? "high" : in.priority <= 30 ? "low" : "medium";
    g["status"] = "active";
    g["created_at"] = util::iso_utc(now);
    g["purpose"] = or_else(in.purpose, in.reason);
    g["desired_outcome"] = or_else(in.desired_outcome, in.title);
    g["next_action"] = or_else(in.next_action, in.title);
    g["obstacle"] = privacy::scrub(con, util::trim(in.obstacle, " \t\r\n"));
    g["confidence"] = 1.0;
    g["evidence"] = Json::array({"agenda:" + std::to_string(agenda_id), "direct_owner_input"});
    g["user_confirmed"] = 1;
  }
  const bool own_tx = !con.in_transaction();
  if (own_tx) con.begin_immediate();
  try {
    std::string goal_ref = in.goal_ref;
    if (goal_ref.empty()) {
      goal_ref = "goal:" + graph::key_text(graph::insert(con, "goals", g));
    }
    // The whole slot is removed and its remainders are written as new blocks, so the old block id
    // is gone afterwards, even when the intention uses only part of the slot.
    con.exec("DELETE FROM agenda_blocks WHERE id = ?", {(*slot)["id"].get<std::int64_t>()});
    const auto [free_reason, free_consequence] = free_remainder_text(*slot);
    if (start > slot_start) insert_block(con, agenda_id, agenda_free_block(slot_start, start, free_reason, free_consequence));
    Block b;
    b.start = util::iso_utc(start);
    b.end = util::iso_utc(end);
    b.title = title;
    b.kind = "intention";
    b.flexibility = "flexible";
    b.priority = agenda_clamp(in.priority, 1, 100);
    b.reason = reason;
    b.consequence = consequence;
    b.goal_ref = goal_ref;
    const std::int64_t id = insert_block(con, agenda_id, b);
    if (end < slot_end) insert_block(con, agenda_id, agenda_free_block(end, slot_end, free_reason, free_consequence));
    con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {util::iso_utc(now), agenda_id});
    // A draft gets its first check when accept() runs. An accepted agenda needs a new one now,
    // because the added block may be the next thing to ask about.
    if ((*agenda)["status"] == "accepted") schedule_evidence_check(con, clock, agenda_id);
    con.commit();
    return id;
  } catch (...) {
    if (own_tx) con.rollback();
    throw;
  }
}

// Only a draft can be accepted; false means it is unknown or has another status, and nothing was
// written. With commit false the caller ends the transaction.
bool accept(store::Db& con, const util::Clock& clock, std::int64_t agenda_id, bool commit) {
  auto row = con.query_one("SELECT local_date, status FROM agendas WHERE id = ?", {agenda_id});
  if (!row || row->get_text("status") != "draft") return false;
  const std::string now = util::iso_utc(clock.now());
  // Found first, then changed by id: an update through the (date, status)
  // index it changes would go through a temporary table of the rows.
  for (const auto& r : con.query("SELECT id FROM agendas WHERE local_date = ? AND status = 'accepted'",
                                 {row->get_text("local_date")}))
    con.exec("UPDATE agendas SET status = 'superseded', updated_at = ? WHERE id = ?", {now, r.get_int("id")});
  con.exec("UPDATE agendas SET status = 'accepted', accepted_at = ?, updated_at = ? WHERE id = ?",
           {now, now, agenda_id});
  schedule_evidence_check(con, clock, agenda_id);
  if (commit) con.commit();
  return true;
}

bool decline_draft(store::Db& con, const util::Clock& clock, std::int64_t agenda_id, bool commit) {
  auto row = con.query_one("SELECT local_date, status FROM agendas WHERE id = ?", {agenda_id});
  if (!row || row->get_text("status") != "draft") return false;
  const std::string date = row->get_text("local_date");
  // Earlier superseded agendas of the date go first, so that the draft superseded next remains as
  // the record of the declined plan; deleting afterwards would remove it as well.
  con.exec("DELETE FROM agendas WHERE local_date = ? AND status = 'superseded'", {date});
  con.exec("UPDATE agendas SET status = 'superseded', updated_at = ? WHERE id = ?",
           {util::iso_utc(clock.now()), agenda_id});
  ledger::OpenArgs args;
  args.kind = "tomorrow_unwritten";
  // The date in the key ties the entry to one day, so declined drafts of different days get
  // different keys.
  args.key = "tomorrow:" + date;
  args.title = "Tomorrow has no plan yet";
  args.severity = 0.7;
  ledger::open_entry(con, clock, args, false);
  if (commit) con.commit();
  return true;
}

// The comparison in ORDER BY is 1 for accepted and 0 otherwise, so an accepted agenda wins over
// newer drafts, and among the rest the highest id wins. That can be a superseded agenda, so
// callers that need a live one must test the status.
std::optional<Json> agenda_for_date(store::Db& con, const std::string& local_date) {
  auto row = con.query_one(
      "SELECT * FROM agendas WHERE local_date = ? ORDER BY (status = 'accepted') DESC, id DESC LIMIT 1", {local_date});
  if (!row) return std::nullopt;
  return agenda_with_blocks(con, *row);
}

std::optional<Json> current_agenda(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const std::string date = local_date_of(clock.now(), configured_zone(cfg));
  auto a = agenda_for_date(con, date);
  // Read again after a change, since the copy in hand lacks the new zone and the free blocks added
  // for it.
  if (a && reconcile_timezone(con, cfg, clock, (*a)["id"].get<std::int64_t>())) a = agenda_for_date(con, date);
  return a;
}

// Gives id and status without loading the blocks. Its ordering must stay the same as in
// agenda_for_date, or the two would name different agendas for one day.
std::optional<AgendaHead> current_agenda_head(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const std::string date = local_date_of(clock.now(), configured_zone(cfg));
  auto row = con.query_one(
      "SELECT id, status FROM agendas WHERE local_date = ? ORDER BY (status = 'accepted') DESC, id DESC LIMIT 1", {date});
  if (!row) return std::nullopt;
  AgendaHead head{row->get_int("id"), row->get_text("status")};
  // Reconciling changes neither the status nor the date, so the same row
  // stays first.
  reconcile_timezone(con, cfg, clock, head.id);
  return head;
}

Json revision_blocks(store::Db& con, std::int64_t agenda_id) {
  // Read straight from the statement: no row copies on the way.
  Json out = Json::array();
  // The fresh array's storage is filled directly through get_ref, which throws if the value is not
  // an array; that is why out is made as one first.
  out.get_ref<Json::array_t&>() = store::query_json(con, REVISION_BLOCKS_SQL, {agenda_id});
  return out;
}

// Uses the same statement as revision_blocks, so both give the blocks in id order, the order
// StoredBlocks reproduces from memory.
std::string revision_blocks_text(store::Db& con, std::int64_t agenda_id,
                                 const std::function<void(const store::Stmt&)>& each_row) {
  return store::query_json_text(con, REVISION_BLOCKS_SQL, {agenda_id}, each_row);
}

// Schedules the next check on an agenda and closes the ones still open. A missing due time or
// block is filled from the plan; if the plan offers no block for it, nothing is returned and the
// open checks stay as they were.
std::optional<std::int64_t> schedule_evidence_check(store::Db& con, const util::Clock& clock, std::int64_t agenda_id,
                                                    const std::string& kind, const std::optional<std::string>& due_at,
                                                    std::optional<std::int64_t> block_id, const std::string& rationale,
                                                    bool after_current, std::optional<std::int64_t> judgment_id,
                                                    std::optional<std::int64_t> revision_id,
                                                    std::optional<std::int64_t> after_observation_id) {
  const Instant now = clock.now();
  std::optional<Instant> due;
  if (due_at) due = agenda_instant(*due_at);
  // One missing value is enough to start the scan, and the value the caller did give is kept. If
  // the scan finds no block, the call ends without a check even though the other value was known.
  if (!due || !block_id) {
    std::optional<Instant> target_due;
    std::optional<std::int64_t> target_block;
    // Stepped, not read whole: the scan stops at the first block it picks.
    auto st = con.prepare("SELECT id, start_at, end_at FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' "
                          "AND kind NOT IN ('free', 'baseline') ORDER BY start_at, id");
    st.bind(1, agenda_id);
    while (st.step()) {
      const Instant s = agenda_instant(st.get_text(1)), e = agenda_instant(st.get_text(2));
      // A block running now is asked about in 15 minutes, or at its end if that comes sooner: at
      // 10:00, a block ending 10:10 gives 10:10 and one ending 11:00 gives 10:15. after_current
      // skips it in favour of the next one.
      if (!after_current && s <= now && e > now) {
        target_due = std::min(now + minutes(15), e);
        target_block = st.get_int(0);
        break;
      }
      if (s > now) {
        // An upcoming block is checked five minutes after it starts, so one at 11:00 is due at
        // 11:05. Blocks that are already over match neither test and are passed by.
        target_due = s + minutes(5);
        target_block = st.get_int(0);
        break;
      }
    }
    if (!target_due) return std::nullopt;
    if (!due) due = target_due;
    if (!block_id) block_id = target_block;
  }
  const std::string now_text = util::iso_utc(now);
  // The open checks found per status, then closed by id: the IN list and an
  // update through the status index it changes would each take a temporary table.
  std::vector<std::int64_t> open;
  for (const char* status : {"scheduled", "prompted"})
    for (const auto& r : con.query("SELECT id FROM agenda_followups WHERE status = ? AND agenda_id = ?",
                                   {std::string(status), agenda_id}))
      open.push_back(r.get_int("id"));
  // Closed before the new row is inserted, so the new check cannot be among those cancelled and
  // the agenda ends up with one open check.
  for (const std::int64_t id : open)
    con.exec("UPDATE agenda_followups SET status = 'cancelled', outcome = 'superseded', completed_at = ? WHERE id = ?",
             {now_text, id});
  con.exec("INSERT INTO agenda_followups(agenda_id, block_id, judgment_id, revision_id, after_observation_id, kind, "
           "due_at, created_at, rationale, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'scheduled')",
           {agenda_id, block_id, judgment_id, revision_id, after_observation_id, kind, util::iso_utc(*due), now_text,
            rationale.empty() ? "" : privacy::scrub(con, rationale, false)});
  return con.last_insert_rowid();
}

std::optional<Json> judgment_for(store::Db& con, std::int64_t agenda_id, std::optional<std::int64_t> observation_id) {
  // IS rather than = because an absent observation is bound as NULL: NULL = NULL is not true in
  // SQL, so a judgment stored without an observation would not be found again.
  auto r = con.query_one("SELECT * FROM agenda_judgments WHERE agenda_id = ? AND observation_id IS ? ORDER BY id LIMIT 1",
                         {agenda_id, observation_id});
  if (!r) return std::nullopt;
  return store::row_json(*r);
}

// One judgment is kept per agenda and observation. A repeated call returns the stored one and
// drops the new texts, so it can be retried without adding rows; invalid input throws even when a
// judgment already exists.
Json store_judgment(store::Db& con, const util::Clock& clock, std::int64_t agenda_id,
                     std::optional<std::int64_t> observation_id, const Judgment& j) {
  if (std::find(std::begin(JUDGMENT_CLASSES), std::end(JUDGMENT_CLASSES), j.classification) == std::end(JUDGMENT_CLASSES))
    throw util::ValueError("unknown judgment classification");
  // Written as a negated range so that NaN is refused too: its comparisons are false, while a test
  // for below 0 or above 1 would let it pass.
  if (!(j.confidence >= 0.0 && j.confidence <= 1.0)) throw util::ValueError("judgment confidence must lie in 0 to 1");
  if (j.brain != "local" && j.brain != "deterministic_fallback") throw util::ValueError("unknown judgment brain");
  if (auto existing = judgment_for(con, agenda_id, observation_id)) return *existing;
  // One vault read for the three texts: scrubbing without the recogniser
  // writes nothing, so the vault stays as it was between them.
  const auto scrub = privacy::local_pass_scrubber(con);
  const std::string rationale = scrub(j.rationale);
  const std::string consequence = scrub(j.consequence);
  const std::string recovery = scrub(j.recovery_action);
  con.exec("INSERT INTO agenda_judgments(agenda_id, observation_id, created_at, classification, rationale, consequence, "
           "recovery_action, confidence, evidence, brain) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {agenda_id, observation_id, util::iso_utc(clock.now()), j.classification, rationale, consequence, recovery,
            j.confidence, Json(j.evidence).dump(), j.brain});
  // Read back by its id so that the result has the same form as the one judgment_for gives for an
  // existing row, columns filled by the table included.
  auto r = con.query_one("SELECT * FROM agenda_judgments WHERE id = ?", {con.last_insert_rowid()});
  return store::row_json(*r);
}

std::optional<Json> latest_judgment(store::Db& con, std::int64_t agenda_id) {
  // The newest id from the agenda's index entries alone: ordering the rows
  // themselves would read and sort every judgement of the day.
  auto r = con.query_one(
      "SELECT * FROM agenda_judgments WHERE id = (SELECT max(id) FROM agenda_judgments WHERE agenda_id = ?)",
      {agenda_id});
  if (!r) return std::nullopt;
  return store::row_json(*r);
}

std::optional<Json> latest_followup(store::Db& con, std::int64_t agenda_id) {
  auto r = con.query_one("SELECT * FROM agenda_followups WHERE agenda_id = ? ORDER BY id DESC LIMIT 1", {agenda_id});
  if (!r) return std::nullopt;
  return store::row_json(*r);
}

// The scheduled check that has been due longest, with a due time equal to now included. Both sides
// of the comparison are UTC text in the form iso_utc writes.
std::optional<Json> due_followup(store::Db& con, std::int64_t agenda_id, const util::Clock& clock) {
  auto r = con.query_one("SELECT * FROM agenda_followups WHERE agenda_id = ? AND status = 'scheduled' AND due_at <= ? "
                         "ORDER BY due_at, id LIMIT 1",
                         {agenda_id, util::iso_utc(clock.now())});
  if (!r) return std::nullopt;
  return store::row_json(*r);
}

// Absent parts are written as null instead of being left out, so a reader finds the same keys in
// each state.
Json AgendaState::as_dict() const {
  Json d = Json::object();
  d["agenda_id"] = agenda_id;
  d["status"] = status;
  d["current"] = current ? *current : Json(nullptr);
  d["next"] = next ? *next : Json(nullptr);
  d["latest_observation"] = latest_observation ? *latest_observation : Json(nullptr);
  d["location_evidence"] = location_evidence ? *location_evidence : Json(nullptr);
  d["feasibility"] = feasibility;
  d["minutes_to_next"] = minutes_to_next ? Json(*minutes_to_next) : Json(nullptr);
  d["reason_codes"] = reason_codes;
  return d;
}

// Goes through current_agenda and may therefore write, when the day has to move to another zone.
// Callers that already hold the agenda use execution_state_of.
std::optional<AgendaState> execution_state(store::Db& con, const Json& cfg, const util::Clock& clock) {
  return execution_state_of(con, cfg, clock, current_agenda(con, cfg, clock));
}

std::optional<AgendaState> execution_state_of(store::Db& con, const Json& cfg, const util::Clock& clock,
                                              const std::optional<Json>& agenda) {
  if (!agenda) return std::nullopt;
  const Instant now = clock.now();
  AgendaState st;
  st.agenda_id = (*agenda)["id"].get<std::int64_t>();
  st.status = (*agenda)["status"].get<std::string>();
  // Only live blocks: a retired original or a removed block is not what the
  // owner should be doing.
  for (const auto& b : (*agenda)["blocks"]) {
    const std::string status = util::text_of(b, "status");
    if (status != "planned" && status != "active" && status != "done") continue;
    const Instant s = agenda_instant(b["start_at"].get<std::string>()), e = agenda_instant(b["end_at"].get<std::string>());
    // Blocks come ordered by start, so the first match wins: where blocks overlap, current is the
    // one that began first. A block counts from its start up to but not including its end.
    if (!st.current && s <= now && e > now) st.current = b;
    if (!st.next && s > now) st.next = b;
  }
  if (st.next) {
    // Rounded down, so 4 minutes 50 seconds gives 4 and the departure test below errs toward
    // leaving early.
    const auto m = std::chrono::floor<minutes>(agenda_instant((*st.next)["start_at"].get<std::string>()) - now).count();
    st.minutes_to_next = std::max<std::int64_t>(0, m);
  }
  if (auto o = con.query_one("SELECT * FROM agenda_observations WHERE agenda_id = ? ORDER BY observed_at DESC, id DESC LIMIT 1",
                             {st.agenda_id}))
    st.latest_observation = store::row_json(*o);
  st.location_evidence = latest_location_evidence(con, clock);
  st.feasibility = "on_track";
  // Adds a code once and keeps the order of finding. feasibility holds only the latest verdict, so
  // with no observation and a wrong place it reads possible_drift, while no_execution_observation
  // stays among the codes.
  auto code = [&](const char* c) {
    if (std::find(st.reason_codes.begin(), st.reason_codes.end(), c) == st.reason_codes.end()) st.reason_codes.push_back(c);
  };
  // Nothing runs now or starts later, so there is no block to compare with and the remaining tests
  // are skipped.
  if (!st.current && !st.next) {
    st.feasibility = "day_complete";
    code("agenda_window_complete");
    return st;
  }
  if (!st.latest_observation) {
    st.feasibility = "unknown";
    code("no_execution_observation");
  } else {
    const std::string activity = util::text_of(*st.latest_observation, "activity");
    if (!activity.empty() && st.current) {
      const std::string kind = util::text_of(*st.current, "kind");
      // These kinds do not name a task the owner set out to do, so another activity during them is
      // no sign of drift.
      if (kind != "free" && kind != "baseline" && kind != "guess") {
        const std::string title = privacy::casefold(privacy::rehydrate(con, util::text_of(*st.current, "title")));
        const std::string act = privacy::casefold(activity);
        // Either text may contain the other, whatever the case: the activity "report" fits the
        // title "Write report". Only when neither contains the other is it called a mismatch.
        if (title.find(act) == std::string::npos && act.find(title) == std::string::npos) {
          st.feasibility = "possible_drift";
          code("direct_activity_mismatch");
        }
      }
    }
  }
  const Json* loc = st.location_evidence ? &*st.location_evidence : nullptr;
  const bool fresh = loc && loc->value("fresh", false);
  const std::string here = loc ? util::text_of(*loc, "place") : std::string();
  // Places are compared only on fresh evidence with a named place. An old sighting says nothing
  // about now, and an empty name would be contained in any expected place.
  if (st.current && fresh && !here.empty()) {
    const std::string expected = util::text_of(*st.current, "expected_place");
    if (!expected.empty()) {
      const std::string a = privacy::casefold(expected), b = privacy::casefold(here);
      if (a.find(b) == std::string::npos && b.find(a) == std::string::npos) {
        st.feasibility = "possible_drift";
        code("location_mismatch");
      }
    }
  }
  if (st.next && fresh && !here.empty()) {
    const std::string expected = util::text_of(*st.next, "expected_place");
    auto tm = cfg.find("travel_minutes");
    if (!expected.empty() && tm != cfg.end() && tm->is_object()) {
      // The key is looked up exactly as written, "here->expected", with case and spelling intact,
      // unlike the comparison above. A route that is not configured, or is not an integer, gives
      // no verdict.
      auto route = tm->find(here + "->" + expected);
      // Five minutes are added to the travel time: with a route of 20 and 24 minutes left, 24 < 25
      // reports a missed departure, while 25 minutes left does not.
      if (route != tm->end() && route->is_number_integer() && st.minutes_to_next &&
          *st.minutes_to_next < route->get<std::int64_t>() + 5) {
        st.feasibility = "possible_drift";
        code("departure_window_missed");
      }
    }
  }
  return st;
}

}  // namespace kavio::agenda
