/*
 * Keeps the rows meant for paired phones and decides which of them a phone still has to be sent.
 * enqueue inserts or revises a row, cancel and the expiry step in pending finish it, and each such
 * change raises the revision. Receipts are stored per phone and revision, so a raised revision
 * makes the row unreceipted again and it is offered once more. pending reads live and finished
 * rows through tiered queries and shares its bound between the two. The last part turns a row into
 * the object a phone receives, either as JSON or directly as text.
 */
#include "deliver/companion_queue.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "deliver/push.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::deliver::companion_queue {

using nlohmann::ordered_json;
using store::Db;

namespace {

// Each query using this list must alias delivery_queue as q. The prefix is needed because the
// receipts table joined as r has state, revision and updated_at columns too.
const char* const QUEUE_COLUMNS =
    "q.id, q.kind, q.title, q.body, q.actions_json, q.payload_json, q.fire_at, q.expires_at, q.priority, "
    "q.dedupe_key, q.state, q.revision, q.created_at, q.updated_at";

// Looks columns up by name, so the order of QUEUE_COLUMNS is free, but each name read here has to
// be in that list. Only dedupe_key may be NULL.
DeliveryRow queue_row_from(const store::Row& r) {
  DeliveryRow d;
  d.id = r.get_text("id");
  d.kind = r.get_text("kind");
  d.title = r.get_text("title");
  d.body = r.get_text("body");
  d.actions_json = r.get_text("actions_json");
  d.payload_json = r.get_text("payload_json");
  d.fire_at = r.get_text("fire_at");
  d.expires_at = r.get_text("expires_at");
  d.priority = r.get_int("priority");
  d.dedupe_key = r.opt_text("dedupe_key");
  d.state = r.get_text("state");
  d.revision = r.get_int("revision");
  d.created_at = r.get_text("created_at");
  d.updated_at = r.get_text("updated_at");
  return d;
}

// Tests the half-open range [from, to). An empty range is false, so a lone unit such as "m" does
// not pass as a duration without a number.
bool queue_all_digits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Expects text already checked by queue_all_digits; a sign or a letter is not looked for here.
std::int64_t queue_number(const std::string& digits) {
  // More digits than any sensible instant: refused rather than overflowed.
  if (digits.size() > 15) throw util::ValueError(BAD_DELAY);
  return std::stoll(digits);
}

// Stored JSON with non-ASCII text kept as UTF-8.
std::string queue_json(const ordered_json& v) { return util::json_text(v, util::JsonForm::Compact, util::NonAscii::Keep); }

// The accepted-action test as SQL over the row `q` (or the named
// delivery and revision) for the phone bound as :pair.
const char* const ACCEPTED_SQL =
    "EXISTS (SELECT 1 FROM companion_action_claims c JOIN companion_inbox i ON i.id = c.message_id "
    "WHERE c.delivery_id = q.id AND c.revision = q.revision AND i.kind = 'action' AND i.pair_id = :pair "
    "AND i.state = 'done' AND json_valid(i.result_json) AND json_type(i.result_json, '$.ok') = 'true')";

// The general lane over rows of one kind (`extra` names it): every receipt
// case in the lane's full order. Used for the few snapshot and page rows,
// found through the kind index (the state index would walk every row).
std::string lane_sql(bool live, const std::string& extra) {
  // The join includes the revision, so a receipt for an earlier revision counts as none. A
  // "responded" receipt without an accepted action is turned into NULL and treated the same way.
  // "installed" and a backed "responded" fail the outer filter, which is how a delivered row
  // leaves the lane.
  std::string sql =
      "WITH cand AS (SELECT " + std::string(QUEUE_COLUMNS) +
      ", CASE WHEN r.state = 'responded' AND NOT " + ACCEPTED_SQL + " THEN NULL ELSE r.state END AS rstate"
      ", CASE WHEN r.state = 'responded' AND NOT " + ACCEPTED_SQL + " THEN NULL ELSE r.updated_at END AS rat "
      "FROM delivery_queue q INDEXED BY idx_delivery_queue_kind LEFT JOIN companion_delivery_receipts r "
      "ON r.pair_id = :pair AND r.delivery_id = q.id AND r.revision = q.revision WHERE " +
      std::string(live ? "q.state = 'queued'" : "q.state IN ('cancelled', 'expired')") + " AND " + extra + ") "
      "SELECT * FROM cand WHERE rstate IS NULL OR rstate = 'failed' OR "
      "(rstate = 'uploaded' AND kind IN ('notification', 'reply')) ORDER BY ";
  // Rows never receipted come first, then failed ones, then uploaded ones that are offered again.
  const std::string rrank = "CASE WHEN rstate IS NULL THEN 0 WHEN rstate = 'failed' THEN 1 ELSE 2 END";
  if (live) {
    // Without a receipt rat is NULL and the row sorts by fire_at; with one it sorts by the
    // receipt's time, so the row tried longest ago is retried first.
    sql += rrank + ", priority DESC, COALESCE(rat, fire_at), id";
  } else {
    sql += rrank + ", COALESCE(rat, updated_at), CASE state WHEN 'cancelled' THEN 0 ELSE 1 END, priority DESC, id";
  }
  sql += " LIMIT :n";
  return sql;
}

// This phone has no receipt for the row's revision that counts (an
// unbacked "responded" does not).
const std::string NO_RECEIPT_SQL = std::string(
    "NOT EXISTS (SELECT 1 FROM companion_delivery_receipts r WHERE r.pair_id = :pair AND r.delivery_id = q.id "
    "AND r.revision = q.revision AND NOT (r.state = 'responded' AND NOT ") + ACCEPTED_SQL + "))";

// Snapshots and workspace pages have live tiers of their own ahead of the rest. The later live
// tiers must exclude them, or a row would come out twice.
const char* const OTHER_KINDS = "q.kind NOT IN ('snapshot', 'workspace_page')";
// Rows of other kinds pass for every phone. A page passes only for the phone named in its payload,
// and one whose payload is not valid JSON goes to nobody.
const char* const PAGE_FOR_PAIR =
    "(q.kind <> 'workspace_page' OR (json_valid(q.payload_json) AND json_extract(q.payload_json, '$.pair_id') = :pair))";

// The lanes in their full order, as tiers that each read only what they
// return: the rows without a receipt walk the partial indexes in lane order
// and stop at the bound; rows with a receipt are found from this phone's
// receipts. The indexes are named: without statistics the planner would
// take the state index and sort every queued row.
const std::vector<std::string>& lane_tiers(bool live) {
  // Tier order is the sort order: snapshots, pages for this phone, other rows without a counting
  // receipt, then failed or uploaded ones. The last two cannot overlap, because a "failed" or
  // "uploaded" receipt is one that NO_RECEIPT_SQL counts. So a priority 1 row never sent comes
  // before a priority 5 row that failed.
  static const std::vector<std::string> live_tiers = {
      lane_sql(true, "q.kind = 'snapshot'"),
      lane_sql(true, "q.kind = 'workspace_page' AND " + std::string(PAGE_FOR_PAIR)),
      "SELECT " + std::string(QUEUE_COLUMNS) +
          " FROM delivery_queue q INDEXED BY idx_delivery_queue_live WHERE q.state = 'queued' AND " + OTHER_KINDS +
          " AND " + NO_RECEIPT_SQL + " ORDER BY q.priority DESC, q.fire_at, q.id LIMIT :n",
      "SELECT " + std::string(QUEUE_COLUMNS) +
          " FROM companion_delivery_receipts r JOIN delivery_queue q ON q.id = r.delivery_id AND q.revision = "
          "r.revision WHERE r.pair_id = :pair AND r.state IN ('failed', 'uploaded') AND q.state = 'queued' AND " +
          OTHER_KINDS +
          " AND (r.state = 'failed' OR q.kind IN ('notification', 'reply')) ORDER BY CASE r.state WHEN 'failed' THEN 0 "
          "ELSE 1 END, q.priority DESC, r.updated_at, q.id LIMIT :n",
  };
  // Finished rows have no tiers by kind, so the page condition is repeated in both queries. The
  // order is oldest change first, and cancelled goes before expired only when the times are equal.
  static const std::vector<std::string> terminal_tiers = {
      "SELECT " + std::string(QUEUE_COLUMNS) +
          " FROM delivery_queue q INDEXED BY idx_delivery_queue_finished WHERE q.state IN ('cancelled', 'expired') AND " +
          PAGE_FOR_PAIR + " AND " + NO_RECEIPT_SQL +
          " ORDER BY q.updated_at, CASE q.state WHEN 'cancelled' THEN 0 ELSE 1 END, q.priority DESC, q.id LIMIT :n",
      "SELECT " + std::string(QUEUE_COLUMNS) +
          " FROM companion_delivery_receipts r JOIN delivery_queue q ON q.id = r.delivery_id AND q.revision = "
          "r.revision WHERE r.pair_id = :pair AND r.state IN ('failed', 'uploaded') AND q.state IN ('cancelled', "
          "'expired') AND " + PAGE_FOR_PAIR +
          " AND (r.state = 'failed' OR q.kind IN ('notification', 'reply')) ORDER BY CASE r.state WHEN 'failed' THEN 0 "
          "ELSE 1 END, r.updated_at, CASE q.state WHEN 'cancelled' THEN 0 ELSE 1 END, q.priority DESC, q.id LIMIT :n",
  };
  return live ? live_tiers : terminal_tiers;
}

// Fills the result tier by tier and returns at most n rows. Both :pair and :n occur in each tier's
// SQL, so the same two binds serve them all.
std::vector<DeliveryRow> queue_lane(Db& con, const std::string& pair_id, bool live, std::int64_t n) {
  std::vector<DeliveryRow> out;
  for (const auto& sql : lane_tiers(live)) {
    // Each tier is limited to what is still missing. With n = 10 and 4 rows from the snapshot and
    // page tiers, the next query gets :n = 6; once nothing is missing, the remaining tiers are not
    // run.
    const std::int64_t left = n - static_cast<std::int64_t>(out.size());
    if (left <= 0) break;
    store::Stmt st = con.prepare(sql);
    st.bind("pair", pair_id).bind("n", left);
    while (st.step()) out.push_back(queue_row_from(st.row()));
  }
  return out;
}

// Keeps one receipt per phone, row and revision, the newer state replacing the older. The conflict
// clause relies on a unique key over exactly those three columns. Ranks are not compared and
// nothing is committed here; queue_record does both.
void queue_stamp_receipt(Db& con, const std::string& pair_id, const std::string& delivery_id, std::int64_t revision,
                         const std::string& state, const std::string& now) {
  con.exec(
      "INSERT INTO companion_delivery_receipts(pair_id, delivery_id, revision, state, updated_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(pair_id, delivery_id, revision) "
      "DO UPDATE SET state = excluded.state, updated_at = excluded.updated_at",
      {pair_id, delivery_id, revision, state, now});
}

// The one path by which receipts are written. True means the receipt is accepted, which includes
// the case where a higher one is already held and nothing changes; false means it was refused and
// nothing was written.
bool queue_record(Db& con, const util::Clock& clock, const std::string& pair_id, const std::string& delivery_id,
                  std::int64_t revision, const std::string& state) {
  const auto rank = receipt_rank(state);
  if (!rank) return false;
  auto row = con.query_one("SELECT state, revision FROM delivery_queue WHERE id = ?", {delivery_id});
  // A late receipt for a revision that has since been replaced says nothing about the present
  // text, so it is refused.
  if (!row || row->get_int("revision") != revision) return false;
  const std::string row_state = row->get_text("state");
  // A finished row takes only transport results or its own end state. A cancelled row accepts
  // "uploaded", "failed" and "cancelled", but not "installed", "responded" or "expired".
  if (row_state != "queued" && state != "uploaded" && state != "failed" && state != row_state) return false;
  auto pair = con.scalar_text("SELECT state FROM companion_pairs WHERE id = ?", {pair_id});
  if (!pair || *pair != "paired") return false;
  auto held = con.scalar_text(
      "SELECT state FROM companion_delivery_receipts WHERE pair_id = ? AND delivery_id = ? AND revision = ?",
      {pair_id, delivery_id, revision});
  // Receipts may arrive out of order, so a lower rank never replaces a higher one: after
  // "installed" (1), a late "uploaded" (0) leaves the receipt as it is. Equal ranks do overwrite,
  // which lets "uploaded" follow "failed". A held "responded" without an accepted action gives way
  // to whatever comes next.
  if (held) {
    const int held_rank = receipt_rank(*held).value_or(0);
    const bool unbacked = *held == "responded" && !has_accepted_action(con, pair_id, delivery_id, revision);
    if (held_rank > *rank && !unbacked) return true;
  }
  queue_stamp_receipt(con, pair_id, delivery_id, revision, state, util::iso_utc(clock.now()));
  con.commit();
  // The recommendation's response lifecycle learns of phone receipts once
  // that lifecycle takes them; until then the receipt row is the record.
  return true;
}

}  // namespace

// Overwrites the two digits that the UUID layout fixes: index 12 is the version, and index 16
// keeps its two low random bits and takes the variant bits above them. A random '7' there gives 7
// & 3 = 3, hence 'b'.
std::string new_uuid() {
  std::string h = util::random_hex(32);
  h[12] = '4';
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Ranks how far a delivery got: sent or failed, then on the phone, then finished. No value means
// an unknown state, which queue_record refuses.
std::optional<int> receipt_rank(const std::string& state) {
  if (state == "uploaded" || state == "failed") return 0;
  if (state == "installed") return 1;
  if (state == "responded" || state == "cancelled" || state == "expired") return 2;
  return std::nullopt;
}

// Tries the forms from narrow to wide, and text that fits neither digit form is left to the ISO
// parser. That is how "5x" and "-5m" end as BAD_DELAY: the first has no known unit, and the second
// has a sign where only digits may stand.
util::Instant fire_time(const std::optional<std::string>& delay, const util::Clock& clock) {
  const util::Instant now = clock.now();
  if (!delay || delay->empty()) return now;
  const std::string& d = *delay;
  const char unit = d.back();
  // An ISO time can end in a digit or 'Z' but not in one of these lowercase units, so the two
  // forms do not collide.
  if ((unit == 's' || unit == 'm' || unit == 'h' || unit == 'd') && queue_all_digits(d, 0, d.size() - 1)) {
    const std::int64_t n = queue_number(d.substr(0, d.size() - 1));
    const std::int64_t mult = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400;
    return now + std::chrono::seconds(n * mult);
  }
  if (queue_all_digits(d, 0, d.size())) {
    return util::Instant(std::chrono::seconds(queue_number(d)));
  }
  auto at = util::parse_iso_instant(d, false);
  if (!at) throw util::ValueError(BAD_DELAY);
  return *at;
}

// Validates everything first, then either revises the row that holds the dedupe key or inserts a
// new one. Without a key each call adds a row.
std::string enqueue(Db& con, const util::Clock& clock, const Enqueue& e) {
  if (!e.title.is_string() || !e.body.is_string()) throw util::ValueError(NEEDS_TEXT);
  const std::string title = e.title.get<std::string>(), body = e.body.get<std::string>();
  // Lengths are counted in characters, so text outside ASCII is not penalised for its longer
  // encoding. Empty texts are allowed.
  if (privacy::char_count(title) > MAX_TITLE_CHARS || privacy::char_count(body) > MAX_BODY_CHARS ||
      e.priority < 1 || e.priority > 5)
    throw util::ValueError(OUT_OF_BOUNDS);
  const util::Instant now = clock.now();
  const util::Instant fire = fire_time(e.delay, clock);
  // The time to live runs from the later of the fire time and now, so a row with a past fire time
  // does not start out expired. With a delay of "2h" and a ttl of 86400 the row expires 26 hours
  // from now.
  const util::Instant expiry = std::max(fire, now) + std::chrono::seconds(e.ttl_seconds);
  const std::string now_s = util::iso_utc(now), fire_s = util::iso_utc(fire), expiry_s = util::iso_utc(expiry);
  // Null becomes an empty list here and an empty object below, so the stored columns hold JSON
  // even when the caller gave nothing. The written text is also what the comparison further down
  // uses, which makes key order count as a difference.
  const std::string actions = queue_json(e.actions.is_null() ? ordered_json::array() : e.actions);
  const std::string payload = queue_json(e.payload.is_null() ? ordered_json::object() : e.payload);

  std::optional<store::Row> existing;
  if (e.dedupe_key)
    existing = con.query_one(std::string("SELECT ") + QUEUE_COLUMNS + " FROM delivery_queue q WHERE q.dedupe_key = ?",
                             {*e.dedupe_key});
  std::string id;
  if (existing) {
    const DeliveryRow old = queue_row_from(*existing);
    id = old.id;
    // A repeated identical ack or reply that is still queued keeps its revision; raising it would
    // void the receipts and send the same message again. Fire time, expiry and priority are not
    // compared and stay as they were. Other kinds are revised even when nothing changed.
    if ((e.kind == "ack" || e.kind == "reply") && old.state == "queued" && old.kind == e.kind &&
        old.title == title && old.body == body && old.actions_json == actions && old.payload_json == payload)
      return id;
    // Brings a cancelled or expired row back to queued under the same id. The raised revision
    // detaches the receipts held so far, so each phone is offered the new content. created_at is
    // left alone.
    con.exec(
        "UPDATE delivery_queue SET kind = ?, title = ?, body = ?, actions_json = ?, payload_json = ?, fire_at = ?, "
        "expires_at = ?, priority = ?, revision = revision + 1, state = 'queued', updated_at = ? WHERE id = ?",
        {e.kind, title, body, actions, payload, fire_s, expiry_s, e.priority, now_s, id});
  } else {
    id = new_uuid();
    // The revision is not listed, so a new row starts at the column's default.
    con.exec(
        "INSERT INTO delivery_queue(id, kind, title, body, actions_json, payload_json, fire_at, expires_at, "
        "priority, dedupe_key, state, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?)",
        {id, e.kind, title, body, actions, payload, fire_s, expiry_s, e.priority, e.dedupe_key, now_s, now_s});
  }
  // With commit off, the row belongs to the caller's open transaction and takes effect only when
  // the caller commits.
  if (e.commit) con.commit();
  return id;
}

// The state condition makes a repeat harmless: a row already cancelled or expired matches nothing,
// its revision stays put and the result is false.
bool cancel(Db& con, const util::Clock& clock, const std::string& id) {
  const auto n = con.exec(
      "UPDATE delivery_queue SET state = 'cancelled', revision = revision + 1, updated_at = ? "
      "WHERE id = ? AND state = 'queued'",
      {util::iso_utc(clock.now()), id});
  con.commit();
  return n > 0;
}

std::vector<DeliveryRow> pending(Db& con, const util::Clock& clock, const std::string& pair_id,
                                 const ordered_json& limit) {
  // Booleans and floating-point values, even whole ones like 2.0, are not integers to the JSON
  // library and are refused along with negatives.
  if (!limit.is_number_integer() || limit.get<std::int64_t>() < 0) throw util::ValueError(BAD_LIMIT);
  const std::int64_t bound = std::min<std::int64_t>(limit.get<std::int64_t>(), PENDING_CAP);
  const std::string now = util::iso_utc(clock.now());
  // Times are compared as text, which works because both sides are written by iso_utc. A row
  // expires at the very second of expires_at, not after it. The raised revision gives phones that
  // already received the row a new one to fetch, now marked expired.
  con.exec(
      "UPDATE delivery_queue SET state = 'expired', revision = revision + 1, updated_at = ? "
      "WHERE state = 'queued' AND expires_at <= ?",
      {now, now});
  con.commit();
  // Comes after the commit on purpose: a limit of 0 still carries out the expiry.
  if (bound == 0) return {};

  // Each lane is read up to the whole bound, since either may have to fill the places the other
  // leaves empty.
  std::vector<DeliveryRow> live = queue_lane(con, pair_id, true, bound);
  std::vector<DeliveryRow> terminal = queue_lane(con, pair_id, false, bound);
  // One place cannot be divided: the quotas below would give it to the finished lane each time and
  // starve live rows. So the lanes take turns, with the lane served last remembered per phone.
  if (bound == 1) {
    if (live.empty() || terminal.empty()) {
      if (!live.empty()) return {live.front()};
      if (!terminal.empty()) return {terminal.front()};
      return {};
    }
    const std::string key = "companion.delivery_turn:" + pair_id;
    // With no turn stored yet, the live lane goes first. The next call finds "live" and serves the
    // finished lane.
    const bool serve_terminal = store::kv_get(con, key).value_or("") == "live";
    store::kv_set(con, key, serve_terminal ? "terminal" : "live");
    con.commit();
    return {serve_terminal ? terminal.front() : live.front()};
  }
  // A quarter of the bound, but at least one place, is held for finished rows. Bound 8 gives 2
  // finished and 6 live; with 10 live rows and 1 finished, one place is left over, the live lane
  // takes it, and the result is 7 and 1.
  const std::int64_t terminal_quota = std::max<std::int64_t>(1, bound / 4);
  const std::int64_t live_quota = bound - terminal_quota;
  std::size_t take_live = std::min<std::size_t>(live.size(), live_quota);
  std::size_t take_terminal = std::min<std::size_t>(terminal.size(), terminal_quota);
  std::size_t left = bound - take_live - take_terminal;
  const std::size_t more_live = std::min(left, live.size() - take_live);
  take_live += more_live;
  left -= more_live;
  take_terminal += std::min(left, terminal.size() - take_terminal);
  std::vector<DeliveryRow> out(live.begin(), live.begin() + take_live);
  out.insert(out.end(), terminal.begin(), terminal.begin() + take_terminal);
  return out;
}

// Turns away "responded" because that state claims a handled tap, which a plain delivery report
// cannot vouch for. It is recorded through action_response.
bool receipt(Db& con, const util::Clock& clock, const std::string& pair_id, const std::string& delivery_id,
             std::int64_t revision, const std::string& state) {
  if (state == "responded") return false;
  return queue_record(con, clock, pair_id, delivery_id, revision, state);
}

bool action_response(Db& con, const util::Clock& clock, const std::string& pair_id, const std::string& delivery_id,
                     std::int64_t revision) {
  return queue_record(con, clock, pair_id, delivery_id, revision, "responded");
}

// Makes the same test as ACCEPTED_SQL, for one given row. The two must change together, or pending
// and queue_record would disagree about which "responded" receipts count. Only a JSON true under
// ok is accepted; a number such as 1 has another json_type.
bool has_accepted_action(Db& con, const std::string& pair_id, const std::string& delivery_id, std::int64_t revision) {
  store::Stmt st = con.prepare(
      "SELECT 1 FROM companion_action_claims c JOIN companion_inbox i ON i.id = c.message_id "
      "WHERE c.delivery_id = :id AND c.revision = :rev AND i.kind = 'action' AND i.pair_id = :pair "
      "AND i.state = 'done' AND json_valid(i.result_json) AND json_type(i.result_json, '$.ok') = 'true'");
  st.bind("id", delivery_id).bind("rev", revision).bind("pair", pair_id);
  return st.step();
}

namespace {

// The numeric fields are in UTC, while display is in the phone's zone, so the two may differ in
// hour and even in day.
struct FireParts {
  int year = 1970;
  unsigned month = 1, day = 1;
  long hour = 0, minute = 0, second = 0;
  std::string display;   // "HH:MM" in the zone
};

FireParts queue_fire_parts(const std::string& fire_at, const std::string& zone) {
  FireParts p;
  // A fire time that cannot be parsed falls back to the Unix epoch instead of failing the whole
  // message.
  const util::Instant fire = util::parse_iso_utc(fire_at).value_or(util::Instant{});
  // floor rounds towards the earlier day, so the time of day stays non-negative even for instants
  // before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(fire);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(fire - day)};
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<unsigned>(ymd.month());
  p.day = static_cast<unsigned>(ymd.day());
  p.hour = hms.hours().count();
  p.minute = hms.minutes().count();
  p.second = hms.seconds().count();
  util::LocalTime local;
  // A zone that cannot be resolved must not stop the delivery, so the time is shown in UTC
  // instead.
  try {
    local = util::to_local(fire, zone.empty() ? std::string("UTC") : zone);
  } catch (...) {
    local = util::to_local(fire, "UTC");
  }
  const auto lday = std::chrono::floor<std::chrono::days>(local.wall);
  const std::chrono::hh_mm_ss lhms{std::chrono::floor<std::chrono::minutes>(local.wall - lday)};
  char hhmm[8];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", static_cast<int>(lhms.hours().count()),
                static_cast<int>(lhms.minutes().count()));
  p.display = hhmm;
  return p;
}

// Whether stored JSON text is already in the plaintext's form: no blank
// outside strings and no \u escape (non-ASCII is written as itself).
bool queue_stored_is_compact(const std::string& text) {
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        if (c == 'u') return false;
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      return false;
    }
  }
  return true;
}

// A stored JSON column as it goes out: its own text when that is already a
// compact value of the wanted kind, else written again, else `fallback`.
void queue_append_stored(std::string& out, const std::string& text, char open, const char* fallback) {
  // The scan only looks at form, so accept still has to confirm that the text is valid JSON before
  // it is copied verbatim. Empty text fails the first test, then fails to parse and ends as the
  // fallback.
  if (!text.empty() && text.front() == open && queue_stored_is_compact(text) && ordered_json::accept(text)) {
    out += text;
    return;
  }
  const ordered_json parsed = ordered_json::parse(text, nullptr, false);
  if (!parsed.is_discarded() && (open == '[' ? parsed.is_array() : parsed.is_object()))
    util::append_json_text(out, parsed, util::JsonForm::Compact, util::NonAscii::Keep);
  else
    out += fallback;
}

}  // namespace

// Must yield the same bytes as notification_payload written compactly, so a key added, renamed or
// moved in one has to change in the other too.
std::string notification_plaintext(const DeliveryRow& row, const std::string& zone) {
  const FireParts f = queue_fire_parts(row.fire_at, zone);
  std::string out;
  out.reserve(row.title.size() + row.body.size() + row.actions_json.size() + row.payload_json.size() + 320);
  // Opens the object at the first key and puts a comma before each later one, going by whether
  // anything has been written yet. Keys are not escaped, so they have to be plain literals.
  const auto key = [&out](const char* k) {
    out += out.empty() ? "{\"" : ",\"";
    out += k;
    out += "\":";
  };
  const auto text = [&out](const std::string& v) { util::append_json_string(out, v, util::NonAscii::Keep); };
  key("kind"), text(row.kind);
  key("title"), text(row.title);
  key("body"), text(row.body);
  key("actions"), queue_append_stored(out, row.actions_json, '[', "[]");
  key("fire_at"), text(row.fire_at);
  key("fire_components");
  // Written in one piece, because key() would put a comma before the first inner name.
  out += "{\"year\":" + std::to_string(f.year) + ",\"month\":" + std::to_string(f.month) +
         ",\"day\":" + std::to_string(f.day) + ",\"hour\":" + std::to_string(f.hour) +
         ",\"minute\":" + std::to_string(f.minute) + ",\"second\":" + std::to_string(f.second) + "}";
  key("display_time"), text(f.display);
  key("expires_at"), text(row.expires_at);
  key("state"), text(row.state);
  key("priority"), out += std::to_string(row.priority);
  key("data"), queue_append_stored(out, row.payload_json, '{', "{}");
  out += "}";
  return out;
}

// Builds the object as a JSON value; the order of the assignments is the order of the keys in the
// output.
ordered_json notification_payload(const DeliveryRow& row, const std::string& zone) {
  ordered_json out = ordered_json::object();
  out["kind"] = row.kind;
  out["title"] = row.title;
  out["body"] = row.body;
  // Parsing without exceptions gives a discarded value for broken text. That is no array, so an
  // empty list goes out; the data column is treated alike with an empty object.
  ordered_json actions = ordered_json::parse(row.actions_json, nullptr, false);
  out["actions"] = actions.is_array() ? actions : ordered_json::array();
  out["fire_at"] = row.fire_at;
  const util::Instant fire = util::parse_iso_utc(row.fire_at).value_or(util::Instant{});
  const auto day = std::chrono::floor<std::chrono::days>(fire);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(fire - day)};
  out["fire_components"] = {{"year", static_cast<int>(ymd.year())},
                            {"month", static_cast<unsigned>(ymd.month())},
                            {"day", static_cast<unsigned>(ymd.day())},
                            {"hour", hms.hours().count()},
                            {"minute", hms.minutes().count()},
                            {"second", hms.seconds().count()}};
  util::LocalTime local;
  try {
    local = util::to_local(fire, zone.empty() ? std::string("UTC") : zone);
  } catch (...) {
    local = util::to_local(fire, "UTC");
  }
  const auto lday = std::chrono::floor<std::chrono::days>(local.wall);
  const std::chrono::hh_mm_ss lhms{std::chrono::floor<std::chrono::minutes>(local.wall - lday)};
  char hhmm[8];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", static_cast<int>(lhms.hours().count()),
                static_cast<int>(lhms.minutes().count()));
  out["display_time"] = hhmm;
  out["expires_at"] = row.expires_at;
  out["state"] = row.state;
  out["priority"] = row.priority;
  ordered_json data = ordered_json::parse(row.payload_json, nullptr, false);
  out["data"] = data.is_object() ? data : ordered_json::object();
  return out;
}

void push(const ordered_json& cfg, const deliver::PushNotice& notice) {
  std::optional<std::string> path;
  if (cfg.is_object() && cfg.contains("companion") && cfg["companion"].is_object()) {
    const auto& c = cfg["companion"];
    if (c.contains("db_path") && c["db_path"].is_string() && !c["db_path"].get<std::string>().empty())
      path = c["db_path"].get<std::string>();
  }
  // Opened for this one call. enqueue commits by default, so the row is stored before the
  // connection goes out of scope.
  Db con = store::open_db(path);
  const util::SystemClock clock;
  Enqueue e;
  e.title = notice.title;
  e.body = notice.body;
  e.delay = notice.delay;
  e.priority = notice.priority;
  e.actions = notice.actions;
  // The key ties a recommendation to one row: a second notice for recommendation 7 finds
  // "recommendation:7" and revises that row. A notice without an id gets no key and adds a row
  // each time.
  if (notice.recommendation_id) {
    e.payload = ordered_json{{"recommendation_id", *notice.recommendation_id}};
    e.dedupe_key = "recommendation:" + std::to_string(*notice.recommendation_id);
  }
  enqueue(con, clock, e);
}

}  // namespace kavio::deliver::companion_queue
