/*
 * Keeps a plan calendar and the agenda's blocks in step in both directions, with the table
 * plan_calendar_events as the map of what each event last looked like. A pass takes a file lock,
 * resolves the target calendar, compares the remote entries with the map, and then writes what the
 * agenda still owes. A remote difference that the assistant's own outbox actions explain just
 * updates the map; other differences count as the owner's, are logged in plan_owner_edits and
 * shape the agenda instead of being overwritten. Reading has to come before writing, since a write
 * made first could wipe out an owner edit nobody had seen. Work is committed in small steps, so a
 * pass that stops midway keeps what it finished.
 */
#include "agenda/plan_calendar.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>


#include "accounts/google_auth.hpp"
#include "actions/executors/calendar_plan.hpp"
#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "agenda/plan_mirror.hpp"
#include "agenda/plan_removals.hpp"
#include "agenda/store.hpp"
#include "calendar/caldav_client.hpp"
#include "calendar/calendar_caldav.hpp"
#include "calendar/ical_expand.hpp"
#include "calendar/feed_status.hpp"
#include "calendar/google_reader.hpp"
#include "context/heartbeats.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::agenda::plan_mirror {

namespace cp = actions::executors::calendar_plan;
using util::Instant;

namespace {



// Backs up over UTF-8 continuation bytes (10xxxxxx) so that a character is not split. Cutting the
// three bytes of "aé" at 2 lands inside the é, so the end moves back to 1 and "a" is returned; the
// result can thus be shorter than n.
std::string cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Gives every readable timestamp one UTC spelling, because contents are compared, and rows sorted,
// as plain strings. Unreadable text gives nullopt.
std::optional<std::string> utc_text(const std::string& t) {
  const auto at = util::parse_iso_instant(util::trim(t), false);
  if (!at) return std::nullopt;
  return util::iso_utc(*at);
}

// Unreadable text becomes the zero instant, 1970, so checks of the form "end > now" treat such an
// entry as over.
Instant at_of(const std::string& utc) { return util::parse_iso_instant(utc, true).value_or(Instant{}); }

// Zero padding makes string order equal date order, which the local_date range in read_back and
// the comparison in publish_day depend on.
std::string date_text(std::chrono::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// The zone decides the day: 22:30 UTC is 00:30 on the next day in a zone two hours ahead.
std::string local_date_of(Instant t, const std::string& zone) {
  const auto local = util::to_local(t, zone);
  return date_text(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(local.wall)});
}

// The shape is checked before std::stoi runs, so stoi is handed digits alone and does not throw.
// ok() then turns down dates that do not exist, such as 2023-02-30.
std::optional<std::chrono::year_month_day> parse_date(const std::string& t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
  const std::chrono::year_month_day d{std::chrono::year{std::stoi(t.substr(0, 4))}, std::chrono::month{static_cast<unsigned>(std::stoi(t.substr(5, 2)))},
                               std::chrono::day{static_cast<unsigned>(std::stoi(t.substr(8, 2)))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

// Reads an integer from the "plan_calendar" section and holds it between 1 and 100000. A
// configured 0 therefore means 1, not off, while a missing value, a string or 7.5 gives the
// fallback.
int setting(const Json& cfg, const char* key, int fallback) {
  if (!cfg.is_object()) return fallback;
  auto s = cfg.find("plan_calendar");
  if (s == cfg.end() || !s->is_object()) return fallback;
  auto v = s->find(key);
  if (v == s->end() || !(v->is_number_integer() || v->is_number_unsigned())) return fallback;
  const auto n = v->get<std::int64_t>();
  return n < 1 ? 1 : static_cast<int>(std::min<std::int64_t>(n, 100000));
}

Json content_json(const Content& c) {
  return Json{{"summary", std::get<0>(c)}, {"start", std::get<1>(c)}, {"end", std::get<2>(c)}};
}

// Must keep the order summary, start, end that event_content uses, since the two results are
// compared with ==.
Content row_content(const store::Row& r) {
  return {r.get_text("summary"), r.get_text("start_at"), r.get_text("end_at")};
}

// A function-local static exists from its first use, so it does not depend on the order in which
// static objects are set up. block_allowed and set_block_allowed both reach it under
// allowed_mutex.
BlockAllowed& allowed_slot() {
  static BlockAllowed f;
  return f;
}
std::mutex& allowed_mutex() {
  static std::mutex m;
  return m;
}

// Copies the function under the lock and calls it after the lock is released, so a slow callback
// holds nobody up and one that calls set_block_allowed does not deadlock. With no function set,
// every block is allowed.
bool block_allowed(store::Db& con, const Json& block) {
  BlockAllowed f;
  {
    std::lock_guard<std::mutex> l(allowed_mutex());
    f = allowed_slot();
  }
  return !f || f(con, block);
}

// Needs a row selected with BLOCK_COLUMNS. Missing text becomes "", except atom_kind and
// evidence_json, which stay null so that a reader can tell unset from empty.
Json block_json(const store::Row& r) {
  Json b = Json::object();
  b["id"] = r.get_int("id");
  b["agenda_id"] = r.get_int("agenda_id");
  for (const char* k : {"start_at", "end_at", "title", "kind", "reason", "source_ref", "goal_ref", "status"})
    b[k] = r.opt_text(k).value_or("");
  b["atom_kind"] = r.opt_text("atom_kind") ? Json(*r.opt_text("atom_kind")) : Json();
  b["evidence_json"] = r.opt_text("evidence_json") ? Json(*r.opt_text("evidence_json")) : Json();
  b["calendar_event_id"] = r.opt_text("calendar_event_id").value_or("");
  b["revision"] = r.get_int("revision");
  return b;
}

// The shared select list for block_json, which reads every one of these columns; change the two
// together.
constexpr const char* BLOCK_COLUMNS =
    "id, agenda_id, start_at, end_at, title, kind, reason, source_ref, goal_ref, status, atom_kind, evidence_json, "
    "calendar_event_id, revision";

// Whether the difference is the assistant's own write, caught between the
// provider's answer and the map's update.
bool own_cancel(store::Db& con, const std::string& event_id) {
  // 'executing' and 'failed' count beside 'executed', because a cancel can reach the provider and
  // still be cut off before its success is recorded. The event may be named in the target column
  // or in the params, so both are matched.
  return con
      .scalar_int("SELECT count(*) FROM action_outbox WHERE action_type = 'calendar.cancel' AND status IN "
                  "('executing', 'executed', 'failed') AND (target = ?1 OR json_extract(params, '$.event_ref') = ?1)",
                  {std::string(cp::PLAN_REF_PREFIX) + event_id})
      .value_or(0) > 0;
}

// Compares the remote content with the newest update sent for this event, trimmed and put in UTC
// the same way as event_content does. If that update set 09:00 to 10:00 and the calendar shows
// 09:30, the answer is false and the change counts as the owner's.
bool own_update(store::Db& con, const std::string& event_id, const Content& content) {
  auto r = con.query_one("SELECT params FROM action_outbox WHERE action_type = 'calendar.update' AND status IN "
                         "('executing', 'executed', 'failed') AND (target = ?1 OR json_extract(params, '$.event_ref') = ?1) "
                         "ORDER BY id DESC LIMIT 1",
                         {std::string(cp::PLAN_REF_PREFIX) + event_id});
  if (!r) return false;
  const Json params = Json::parse(r->get_text("params"), nullptr, false);
  if (!params.is_object() || !params.contains("changes") || !params["changes"].is_object()) return false;
  const Json& ch = params["changes"];
  const auto s = utc_text(util::text_of(ch, "start")), e = utc_text(util::text_of(ch, "end"));
  // Updates from write_day carry summary, start and end together, so a change set lacking either
  // time is not claimed as a match.
  if (!s || !e) return false;
  return Content{util::trim(util::text_of(ch, "summary")), *s, *e} == content;
}

// Once owner_change has set owner_held this is false, and later differences on the event count as
// the owner's without a look at the outbox.
bool is_own_row(const store::Row& row) { return row.get_text("origin") == "kavio" && row.get_int("owner_held") == 0; }

// Closes the map row after the assistant's own cancel. No owner edit is logged, so the day is not
// queued for re-planning.
void heal_deleted(store::Db& con, std::int64_t id, const std::string& now) {
  con.exec("UPDATE plan_calendar_events SET status = 'deleted', block_id = NULL, seen_at = ?, updated_at = ? WHERE id = ?",
           {now, now, id});
  con.commit();
}

// Stores the content of the assistant's own update without logging an edit. The etag is left
// alone; the next read-back that finds the content equal stores the new one.
void heal_changed(store::Db& con, std::int64_t id, const Content& c, const std::string& now) {
  con.exec("UPDATE plan_calendar_events SET summary = ?, start_at = ?, end_at = ?, seen_at = ?, updated_at = ? WHERE id = ?",
           {std::get<0>(c), std::get<1>(c), std::get<2>(c), now, now, id});
  con.commit();
}

// Does not commit; the caller does, so that the log entry lands together with the map change. The
// insert leaves out replanned_at, the column pending_replans tests for null.
void append_edit(store::Db& con, const std::string& now, const std::string& date, const std::string& event_id,
                 std::optional<std::int64_t> block, const std::string& edit, const Json& before, const Json& after) {
  con.exec("INSERT INTO plan_owner_edits(observed_at, local_date, event_id, block_id, edit, before_json, after_json) "
           "VALUES (?, ?, ?, ?, ?, ?, ?)",
           {now, date, event_id, block ? store::Param(*block) : store::Param(nullptr), edit, util::compact_json(before),
            util::compact_json(after)});
}

// Takes the remote content as the new truth: the map row becomes owner-held, _hold_block is asked
// for a block to match, and the edit is logged. The origin stays as it was; owner_held alone is
// enough to keep the row out of write_day.
void owner_change(store::Db& con, const std::string& zone, const std::string& now, const store::Row& row,
                  const Content& c, const std::string& etag) {
  const Content before = row_content(row);
  const std::string old_date = row.get_text("local_date");
  const std::string new_date = local_date_of(at_of(std::get<1>(c)), zone);
  const std::string event_id = row.get_text("event_id");
  // local_date follows the event, so later queries by date window find the row under its new day.
  con.exec("UPDATE plan_calendar_events SET owner_held = 1, summary = ?, start_at = ?, end_at = ?, local_date = ?, "
           "etag = ?, seen_at = ?, updated_at = ? WHERE id = ?",
           {std::get<0>(c), std::get<1>(c), std::get<2>(c), new_date, etag, now, now, row.get_int("id")});
  const auto block = _hold_block(con, event_id, std::get<0>(c), std::get<1>(c), std::get<2>(c), new_date,
                                 row.get_text("atom_kind"));
  if (block) con.exec("UPDATE plan_calendar_events SET block_id = ? WHERE id = ?", {*block, row.get_int("id")});
  // A change of times outranks a change of title. From 09:00-10:00 to 11:00-12:00 the length is
  // the same, so it is "moved"; to 09:00-10:30 it is "resized", as is any change of length, even
  // if the start moved too.
  std::string edit = "renamed";
  if (std::get<1>(c) != std::get<1>(before) || std::get<2>(c) != std::get<2>(before)) {
    const auto old_len = at_of(std::get<2>(before)) - at_of(std::get<1>(before));
    const auto new_len = at_of(std::get<2>(c)) - at_of(std::get<1>(c));
    edit = old_len == new_len ? "moved" : "resized";
  }
  append_edit(con, now, old_date, event_id, block, edit, content_json(before), content_json(c));
  // An event dragged to another day frees time on one and takes it on the other, so both dates get
  // a log row and both show up in pending_replans.
  if (new_date != old_date) append_edit(con, now, new_date, event_id, block, edit, content_json(before), content_json(c));
  con.commit();
}

// Marks the map row deleted, skips the agenda block behind it if that block still lies ahead, and
// logs the deletion whether or not a block was found.
void owner_deletion(store::Db& con, const util::Clock& clock, const std::string& now, const store::Row& row) {
  const std::string event_id = row.get_text("event_id");
  con.exec("UPDATE plan_calendar_events SET status = 'deleted', seen_at = ?, updated_at = ? WHERE id = ?",
           {now, now, row.get_int("id")});
  std::optional<std::int64_t> block_id;
  if (auto found = _block_for_event(con, event_id)) {
    block_id = found->first;
    auto b = con.query_one(std::string("SELECT ") + BLOCK_COLUMNS + " FROM agenda_blocks WHERE id = ?", {found->first});
    if (b) {
      const std::string st = b->get_text("status");
      const Instant end = at_of(b->get_text("end_at"));
      // A block that is done, or whose end has passed, keeps its status, so the agenda's record of
      // it is not rewritten by a late tidy-up of the calendar.
      if ((st == "planned" || st == "active") && end > clock.now()) {
        // The block is handed over as it stood before the update below, with its earlier status
        // and revision.
        plan_removals::record_calendar_deletion(con, clock, block_json(*b), found->second);
        con.exec("UPDATE agenda_blocks SET status = 'skipped', revision = revision + 1 WHERE id = ?", {found->first});
        free_range(con, b->get_int("agenda_id"), at_of(b->get_text("start_at")), end);
      }
    }
  }
  // The row was read before the update above, so "before" is the content the map last held;
  // "after" is empty because nothing remains on the calendar.
  append_edit(con, now, row.get_text("local_date"), event_id, block_id, "deleted", content_json(row_content(*&row)),
              Json::object());
  con.commit();
}

// Handles an unmarked event with no map row. Origin 'owner' and owner_held 1 each keep it out of
// the rows that write_day may change or cancel.
void owner_addition(store::Db& con, const std::string& zone, const std::string& now, const std::string& calendar_id,
                    const std::string& event_id, const Content& c, const std::string& etag) {
  const std::string date = local_date_of(at_of(std::get<1>(c)), zone);
  con.exec("INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, origin, owner_held, summary, start_at, "
           "end_at, etag, created_at, updated_at, seen_at) VALUES (?, ?, ?, 'owner', 1, ?, ?, ?, ?, ?, ?, ?)",
           {event_id, calendar_id, date, std::get<0>(c), std::get<1>(c), std::get<2>(c), etag, now, now, now});
  // Read before _hold_block is called, because any further insert on this connection would change
  // the value.
  const std::int64_t id = con.last_insert_rowid();
  const auto block = _hold_block(con, event_id, std::get<0>(c), std::get<1>(c), std::get<2>(c), date, "");
  if (block) con.exec("UPDATE plan_calendar_events SET block_id = ? WHERE id = ?", {*block, id});
  append_edit(con, now, date, event_id, block, "added", Json::object(), content_json(c));
  con.commit();
}

// The date is copied out before the mark itself is tested, so kavio_date can be filled even when
// the answer is false. It is left untouched when there are no private properties.
bool marked(const Json& item, std::string* kavio_date = nullptr) {
  auto ext = item.find("extendedProperties");
  if (ext == item.end() || !ext->is_object()) return false;
  auto priv = ext->find("private");
  if (priv == ext->end() || !priv->is_object()) return false;
  if (kavio_date) *kavio_date = util::trim(util::text_of(*priv, "kavio_date"));
  return util::text_of(*priv, "kavio_plan") == "1";
}

// A CalDAV plan calendar read as the read-back reads a Google one: one item
// per entry, its UID the id (an entry that repeats: one per occurrence) and
// the plan UID prefix the assistant's mark; dates without a time stay dates.
Json caldav_listing(const Json& cfg, const std::string& name, Instant lo, Instant hi) {
  calendar::caldav::CaldavClient client(calendar::caldav_login(calendar::read_calendar_settings(cfg)));
  std::optional<calendar::caldav::CalendarInfo> found;
  // Matching is by display name, and the first calendar with that name wins.
  for (const auto& c : client.calendars())
    if (c.display_name == name) {
      found = c;
      break;
    }
  // Throwing matters here: an empty listing would look as if the owner had deleted every entry,
  // whereas an exception makes run end the pass as a failed read.
  if (!found) throw std::runtime_error("the CalDAV server lists no calendar named '" + name + "'");
  const std::string zone = calendar::read_calendar_settings(cfg).zone;
  calendar::ExpandOptions eo;
  eo.zone = zone;
  eo.calendar_name = name;
  std::vector<std::pair<calendar::RawOccurrence, std::string>> raws;   // (occurrence, etag)
  std::map<std::string, int> per_uid;
  for (const auto& res : client.resources(*found, lo, hi))
    for (auto& raw : calendar::expand_ics_all({res.data}, lo, hi, eo)) {
      // An occurrence's uid can end in its own start, and cutting that tail makes all occurrences
      // of a series count under one uid: "abc:2024-05-01" with start "2024-05-01" becomes "abc".
      // The strict size check keeps the uid from becoming empty.
      const std::string tail = ":" + raw.start;
      if (raw.uid.size() > tail.size() && raw.uid.compare(raw.uid.size() - tail.size(), tail.size(), tail) == 0)
        raw.uid.resize(raw.uid.size() - tail.size());
      // Has to come before the move on the next line, which empties raw.
      ++per_uid[raw.uid];
      raws.emplace_back(std::move(raw), res.etag);
    }
  Json items = Json::array();
  // A second loop is needed because the id depends on the finished counts. A uid seen once is used
  // as it is; one seen twice gives "uid:start" for each occurrence, so the ids stay distinct.
  for (const auto& [raw, etag] : raws) {
    Json item{{"id", per_uid[raw.uid] > 1 ? raw.uid + ":" + raw.start : raw.uid},
              {"status", "confirmed"},
              {"summary", raw.summary},
              {"etag", etag}};
    // A bare date such as 2024-05-01 has 10 characters, so anything longer carries a time. An
    // entry without an end takes the date branch too, and event_content then finds no dateTime and
    // gives no content for it.
    const bool timed = raw.start.size() > 10 && raw.end && raw.end->size() > 10;
    if (timed) {
      item["start"] = {{"dateTime", util::iso_utc(calendar::raw_instant(raw.start, zone))}};
      item["end"] = {{"dateTime", util::iso_utc(calendar::raw_instant(*raw.end, zone))}};
    } else {
      item["start"] = {{"date", raw.start}};
    }
    // rfind with position 0 is a prefix test. No kavio_date is supplied, so read_back works out
    // the day from the start time.
    if (raw.uid.rfind(cp::CALDAV_PLAN_UID_PREFIX, 0) == 0) item["extendedProperties"] = {{"private", {{"kavio_plan", "1"}}}};
    items.push_back(std::move(item));
  }
  // complete is true here, so read_back goes on to look for map rows the listing did not show.
  return Json{{"items", items}, {"complete", true}, {"scope_refused", false}};
}

// Fills in just the readers the caller left empty. The lambdas hold con, cfg and clock by
// reference, so the result must not outlive them.
Reads with_defaults(store::Db& con, const Json& cfg, const util::Clock& clock, const Reads& given) {
  Reads r = given;
  if (!r.list)
    r.list = [&con, &cfg, &clock](const std::string& account, const std::string& id, const std::string& lo,
                                  const std::string& hi) {
      if (account == cp::CALDAV_ACCOUNT) return caldav_listing(cfg, id, at_of(lo), at_of(hi));
      auto l = calendar::google_reader::list_events_read(con, cfg, clock, id, lo, hi, account);
      return Json{{"items", l.items}, {"complete", l.complete}, {"scope_refused", l.scope_refused}};
    };
  if (!r.get)
    r.get = [&con, &cfg, &clock](const std::string& account, const std::string& id, const std::string& event) {
      if (account == cp::CALDAV_ACCOUNT) {
        // Looked for a month either side of where the map last saw it.
        const Instant near = at_of(con.scalar_text("SELECT start_at FROM plan_calendar_events WHERE event_id = ?",
                                                   {event}).value_or(util::iso_utc(clock.now())));
        const auto month = std::chrono::hours(24 * 31);
        const Json listing = caldav_listing(cfg, id, near - month, near + month);
        for (const auto& item : listing["items"])
          if (util::text_of(item, "id") == event) return Json(item);
        // A null result tells read_back that the entry is gone, which it handles as a deletion.
        return Json();
      }
      auto e = calendar::google_reader::get_event(con, cfg, clock, id, event, account);
      return e ? *e : Json();
    };
  return r;
}

// The advisory lock held for a whole pass.
class PassLock {
 public:
  // Tries for the lock every 50 ms until the wait runs out, then returns without it, so the caller
  // has to check held(). A wait of zero still makes one attempt. The constructor throws just when
  // the file cannot be opened.
  PassLock(const std::string& file, std::chrono::milliseconds wait) {
    // O_CLOEXEC matters because a flock belongs to the open file description: a program started
    // during the pass would otherwise inherit the descriptor and could keep the lock alive. The
    // mode given here applies to a newly created file, hence the fchmod that follows for an
    // existing one.
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("plan calendar lock could not be opened");
    ::fchmod(fd_, 0600);
    // The steady clock keeps the wait the right length even if the system time is changed
    // meanwhile.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    held_ = true;
  }
  ~PassLock() {
    if (fd_ >= 0) {
      if (held_) ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  // A copy would unlock and close the same descriptor a second time.
  PassLock(const PassLock&) = delete;
  PassLock& operator=(const PassLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Prints a state when it differs from the last one printed, and repeats the same state after an
// hour: "read_failed" logged at 10:00 stays quiet until 11:00. If the clock has gone back behind
// the stored time, it prints again rather than staying silent.
void say(store::Db& con, const util::Clock& clock, const std::string& state, const std::string& detail) {
  const Instant now = clock.now();
  if (auto text = store::kv_get(con, LOGGED_KEY)) {
    const Json last = Json::parse(*text, nullptr, false);
    if (last.is_object() && util::text_of(last, "state") == state) {
      const auto at = util::parse_iso_instant(util::text_of(last, "at"), true);
      if (at && now - *at < std::chrono::hours(1) && now >= *at) return;
    }
  }
  std::cerr << "quendo: plan calendar: " << cut(detail, 300) << std::endl;
  store::kv_set(con, LOGGED_KEY, util::compact_json(Json{{"state", state}, {"at", util::iso_utc(now)}}));
  con.commit();
}

void store_state(store::Db& con, const Json& state) {
  store::kv_set(con, STATE_KEY, util::compact_json(state));
  con.commit();
}

// The fields every stored state shares. "calendar" is the configured text, not the id it resolves
// to.
Json base_state(const Json& cfg, const util::Clock& clock, const std::string& state, const std::string& detail) {
  return Json{{"state", state}, {"detail", detail}, {"at", util::iso_utc(clock.now())}, {"calendar", util::trim(cp::configured(cfg))}};
}

// Ends the whole write pass and starts the back-off; its text becomes the reported failure.
struct WriteStop : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Ends the pass because the write budget is used up, which is no failure and sets no back-off. It
// does not derive from std::exception, so handlers for that type let it through.
struct BudgetStop {};

}  // namespace

// Replaces the current check; passing an empty function lifts the restriction.
void set_block_allowed(BlockAllowed fn) {
  std::lock_guard<std::mutex> l(allowed_mutex());
  allowed_slot() = std::move(fn);
}
KAVIO_SEAM("agenda.plan_mirror.block_allowed", allowed_slot());

// Gives nullopt for cancelled, all-day and unreadable entries alike, so callers that care about a
// cancellation test the status themselves. The title is trimmed and the times are put in UTC so
// that the result can be compared with a map row.
std::optional<Content> event_content(const Json& item) {
  if (!item.is_object() || util::text_of(item, "status") == "cancelled") return std::nullopt;
  auto dt = [&](const char* key) -> std::optional<std::string> {
    auto w = item.find(key);
    if (w == item.end() || !w->is_object()) return std::nullopt;
    const std::string t = util::trim(util::text_of(*w, "dateTime"));
    // The shortest form accepted is one like 2024-05-01T09:00:00Z, with exactly 20 characters;
    // without the Z it has 19 and the instant would be ambiguous.
    if (t.size() < 20) return std::nullopt;   // no offset
    return utc_text(t);
  };
  const auto s = dt("start"), e = dt("end");
  if (!s || !e) return std::nullopt;
  return Content{util::trim(util::text_of(item, "summary")), *s, *e};
}

// "Today" is the date in the calendar's zone, not in UTC. Adding days through sys_days carries
// over month ends: three days from 2024-01-30 are the 30th, the 31st and 2024-02-01.
std::vector<std::string> window_dates(const Json& cfg, const util::Clock& clock) {
  const std::string zone = calendar::read_calendar_settings(cfg).zone;
  const auto today = parse_date(local_date_of(clock.now(), zone)).value();
  std::vector<std::string> out;
  const int days = setting(cfg, "days", 7);
  for (int i = 0; i < days; ++i) out.push_back(date_text(std::chrono::year_month_day{std::chrono::sys_days{today} + std::chrono::days{i}}));
  return out;
}

// Works in two sweeps. The first goes through the listing and settles each entry against its map
// row; the second takes live map rows the listing did not show and fetches them one by one.
// Failures are thrown, and run turns them into a failed read.
ReadBack read_back(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& account,
                   const std::string& calendar_id, const std::vector<std::string>& dates, const Reads& given) {
  ReadBack out;
  // front() and back() below need at least one date.
  if (dates.empty()) return out;
  const Reads reads = with_defaults(con, cfg, clock, given);
  const std::string zone = calendar::read_calendar_settings(cfg).zone;
  const auto lo = util::local_day_bounds(parse_date(dates.front()).value(), zone).first;
  const auto hi = util::local_day_bounds(parse_date(dates.back()).value(), zone).second;
  const Json listing = reads.list(account, calendar_id, util::iso_utc(lo), util::iso_utc(hi));
  if (!listing.is_object()) throw std::runtime_error("the plan calendar listing could not be read");
  // A refused scope listed nothing it may compare: no write may follow.
  if (listing.value("scope_refused", false) == true) throw std::runtime_error("scope_refused");
  const bool complete = listing.value("complete", false) == true;
  // On the main calendar an unmarked event is ordinary business of the owner's, so it is not taken
  // in as an addition to the plan.
  const bool main = cp::is_main(cfg, calendar_id);
  const std::string now = util::iso_utc(clock.now());
  std::set<std::string> seen;
  const Json items = listing.contains("items") && listing["items"].is_array() ? listing["items"] : Json::array();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const std::string id = util::trim(util::text_of(item, "id"));
    if (id.empty()) continue;
    ++out.seen;
    // Noted before any of the skips below, so that an entry that is listed but ignored, such as an
    // all-day one, is not taken for missing in the second sweep.
    seen.insert(id);
    const auto row = con.query_one("SELECT * FROM plan_calendar_events WHERE event_id = ?", {id});
    const bool cancelled = util::text_of(item, "status") == "cancelled";
    const auto content = cancelled ? std::nullopt : event_content(item);
    const std::string etag = util::text_of(item, "etag");
    if (!row) {
      if (cancelled || !content) continue;
      std::string kdate;
      // A marked event without a map row is the assistant's own, for instance one created just
      // before a pass broke off. It enters the map without a block, and _pair can then link it by
      // its content instead of a second event being created.
      if (marked(item, &kdate)) {
        // Without a readable kavio_date, the local day of the start is used.
        if (!parse_date(kdate)) kdate = local_date_of(at_of(std::get<1>(*content)), zone);
        con.exec("INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, origin, owner_held, summary, "
                 "start_at, end_at, etag, created_at, updated_at, seen_at) VALUES (?, ?, ?, 'kavio', 0, ?, ?, ?, ?, ?, ?, ?)",
                 {id, calendar_id, kdate, std::get<0>(*content), std::get<1>(*content), std::get<2>(*content), etag, now,
                  now, now});
        con.commit();
      } else if (!main) {
        owner_addition(con, zone, now, calendar_id, id, *content, etag);
        ++out.edits;
      }
      continue;
    }
    // A deleted row is final for the read-back: its event is not taken up again if it is still
    // listed.
    if (row->get_text("status") == "deleted") continue;
    if (cancelled) {
      // Both tests are needed: a cancel in the outbox explains the loss just for an entry the
      // owner has not taken over.
      if (is_own_row(*row) && own_cancel(con, id)) {
        heal_deleted(con, row->get_int("id"), now);
      } else {
        owner_deletion(con, clock, now, *row);
        ++out.edits;
      }
      continue;
    }
    // An entry whose start or end no longer has a time cannot be compared, so the map row is left
    // as it is.
    if (!content) continue;
    // Same content means no edit, even if the etag differs; a changed description alone ends up
    // here.
    if (*content == row_content(*row)) {
      con.exec("UPDATE plan_calendar_events SET etag = ?, seen_at = ? WHERE id = ?", {etag, now, row->get_int("id")});
      continue;
    }
    if (is_own_row(*row) && own_update(con, id, *content)) {
      heal_changed(con, row->get_int("id"), *content, now);
    } else {
      owner_change(con, zone, now, *row, *content, etag);
      ++out.edits;
    }
  }
  // The etag updates for unchanged entries do not commit by themselves, so this picks up any that
  // are still open.
  if (con.in_transaction()) con.commit();
  // A partial listing does not prove that an entry is gone, so the search for missing ones is left
  // out.
  if (!complete) return out;
  for (const auto& row : con.query("SELECT * FROM plan_calendar_events WHERE calendar_id = ? AND status = 'live' "
                                   "AND local_date >= ? AND local_date <= ? ORDER BY id",
                                   {calendar_id, dates.front(), dates.back()})) {
    const std::string id = row.get_text("event_id");
    if (seen.count(id)) continue;
    // Missing from the listing may also mean moved out of the window. With a window of 1 to 7 May,
    // an event dragged to 12 May is not listed, but the fetch finds it and it is recorded as
    // moved, not deleted.
    const Json fetched = reads.get(account, calendar_id, id);
    if (fetched.is_null() || !fetched.is_object() || util::text_of(fetched, "status") == "cancelled") {
      if (is_own_row(row) && own_cancel(con, id)) {
        heal_deleted(con, row.get_int("id"), now);
      } else {
        owner_deletion(con, clock, now, row);
        ++out.edits;
      }
      continue;
    }
    const auto content = event_content(fetched);
    if (!content || *content == row_content(row)) continue;
    if (is_own_row(row) && own_update(con, id, *content)) {
      heal_changed(con, row.get_int("id"), *content, now);
    } else {
      owner_change(con, zone, now, row, *content, util::text_of(fetched, "etag"));
      ++out.edits;
    }
  }
  return out;
}

// Records an owner edit the caller already knows of, without reading the calendar; no remote
// content means a deletion. Returns false if the event has no live map row or a time cannot be
// read, and in both cases nothing is changed.
bool apply_owner_edit(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& event_id,
                      const std::optional<Content>& remote) {
  const auto row = con.query_one("SELECT * FROM plan_calendar_events WHERE event_id = ? AND status = 'live'", {event_id});
  if (!row) return false;
  const std::string now = util::iso_utc(clock.now());
  if (!remote) {
    owner_deletion(con, clock, now, *row);
    return true;
  }
  const auto s = utc_text(std::get<1>(*remote)), e = utc_text(std::get<2>(*remote));
  if (!s || !e) return false;
  const Content c{util::trim(std::get<0>(*remote)), *s, *e};
  // Reporting the same edit twice succeeds without a second log entry. If the row is not held yet,
  // equal content still goes on, so that the entry becomes owner-held.
  if (c == row_content(*row) && row->get_int("owner_held") == 1) return true;
  // No etag is known here; the next read-back that finds the content unchanged stores one.
  owner_change(con, calendar::read_calendar_settings(cfg).zone, now, *row, c, "");
  return true;
}

// Returns the state the last finished pass stored; a missing or unreadable one reads as
// "never_run".
Json status(store::Db& con) {
  if (auto text = store::kv_get(con, STATE_KEY)) {
    Json v = Json::parse(*text, nullptr, false);
    if (v.is_object()) return v;
  }
  return Json{{"state", "never_run"}, {"detail", ""}};
}

// Gives each date once, earliest first, however many edits it has. A database without the table
// simply has nothing pending.
std::vector<std::string> pending_replans(store::Db& con) {
  std::vector<std::string> out;
  if (!con.has_table("plan_owner_edits")) return out;
  for (const auto& r : con.query("SELECT DISTINCT local_date FROM plan_owner_edits WHERE replanned_at IS NULL ORDER BY local_date"))
    out.push_back(r.get_text("local_date"));
  return out;
}

// Returns the number of edits marked, not days. With commit false, the update stays in the
// caller's transaction, to stand or fall with the rest of its work.
int mark_replanned(store::Db& con, const util::Clock& clock, const std::string& local_date, bool commit) {
  if (!con.has_table("plan_owner_edits")) return 0;
  con.exec("UPDATE plan_owner_edits SET replanned_at = ? WHERE local_date = ? AND replanned_at IS NULL",
           {util::iso_utc(clock.now()), local_date});
  const int n = static_cast<int>(con.changes());
  if (commit) con.commit();
  return n;
}

// Matches blocks to existing events so that an entry is updated in place where possible, not
// cancelled and created anew. Four rounds go from strong to weak evidence: recorded event id,
// equal content, same title with the nearest start, and finally whatever is left in time order.
// The results are indexes into the two vectors, not database ids.
Pairing _pair(const std::vector<Desired>& desired, const std::vector<MapRow>& rows) {
  Pairing out;
  std::vector<bool> row_used(rows.size(), false), block_done(desired.size(), false);
  auto take = [&](std::size_t d, std::size_t r) {
    out.pairs.emplace_back(d, r);
    row_used[r] = block_done[d] = true;
  };
  // Each round finishes for all blocks before the next one starts; otherwise a weaker match for
  // one block could take the row that another names by id.
  for (std::size_t d = 0; d < desired.size(); ++d) {
    if (desired[d].calendar_event_id.empty()) continue;
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (!row_used[r] && rows[r].event_id == desired[d].calendar_event_id) {
        take(d, r);
        break;
      }
  }
  for (std::size_t d = 0; d < desired.size(); ++d) {
    if (block_done[d]) continue;
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (!row_used[r] && rows[r].content == desired[d].content) {
        take(d, r);
        break;
      }
  }
  // Blocks choose in the order given. For a block at 10:00 and rows with the same title at 08:00
  // and 11:00, the gaps are 7200 and 3600 seconds, so the 11:00 row is taken. The strict
  // comparison keeps the earlier row on a tie.
  for (std::size_t d = 0; d < desired.size(); ++d) {
    if (block_done[d]) continue;
    std::optional<std::size_t> best;
    long long best_gap = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (row_used[r] || std::get<0>(rows[r].content) != std::get<0>(desired[d].content)) continue;
      const long long gap = std::llabs(std::chrono::duration_cast<std::chrono::seconds>(
                                           at_of(std::get<1>(rows[r].content)) - at_of(std::get<1>(desired[d].content)))
                                           .count());
      if (!best || gap < best_gap) {
        best = r;
        best_gap = gap;
      }
    }
    if (best) take(d, *best);
  }
  std::vector<std::size_t> rest_rows, rest_blocks;
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (!row_used[r]) rest_rows.push_back(r);
  for (std::size_t d = 0; d < desired.size(); ++d)
    if (!block_done[d]) rest_blocks.push_back(d);
  // The event id, and below it the block id, breaks ties between equal starts, so the same input
  // gives the same pairs on each pass.
  std::sort(rest_rows.begin(), rest_rows.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(std::get<1>(rows[a].content), rows[a].event_id) < std::tie(std::get<1>(rows[b].content), rows[b].event_id);
  });
  std::sort(rest_blocks.begin(), rest_blocks.end(), [&](std::size_t a, std::size_t b) {
    return std::make_pair(std::get<1>(desired[a].content), desired[a].block_id) <
           std::make_pair(std::get<1>(desired[b].content), desired[b].block_id);
  });
  // Three blocks and one row left over give one pair, two creates and no deletes. At most one of
  // the last two loops has anything to do.
  std::size_t i = 0;
  for (; i < rest_rows.size() && i < rest_blocks.size(); ++i) out.pairs.emplace_back(rest_blocks[i], rest_rows[i]);
  for (std::size_t j = i; j < rest_blocks.size(); ++j) out.creates.push_back(rest_blocks[j]);
  for (std::size_t j = i; j < rest_rows.size(); ++j) out.deletes.push_back(rest_rows[j]);
  return out;
}

namespace {

// Unreadable or non-array data counts as no published days, and entries that are not strings are
// passed over.
std::vector<std::string> published(store::Db& con) {
  std::vector<std::string> out;
  if (auto text = store::kv_get(con, PUBLISHED_KEY)) {
    const Json v = Json::parse(*text, nullptr, false);
    if (v.is_array())
      for (const auto& d : v)
        if (d.is_string()) out.push_back(d.get<std::string>());
  }
  return out;
}

// There is no filter on status, so the ids of owner events that have since been deleted are
// included as well.
std::set<std::string> owner_events(store::Db& con) {
  std::set<std::string> out;
  for (const auto& r : con.query("SELECT event_id FROM plan_calendar_events WHERE owner_held = 1 OR origin = 'owner'"))
    out.insert(r.get_text("event_id"));
  return out;
}

// Picks the blocks the calendar should carry: of a kind that is shown, not over yet, not tied to
// an owner-held event, and allowed by the block check. Blocks of kind "guess" join in just for
// days that publish_day has listed.
std::vector<store::Row> owed_blocks(store::Db& con, const util::Clock& clock, std::int64_t agenda_id,
                                    const std::string& date) {
  std::vector<std::string> kinds = {"baseline", "suggestion", "intention"};
  const auto pub = published(con);
  if (std::find(pub.begin(), pub.end(), date) != pub.end()) kinds.push_back("guess");
  const auto held = owner_events(con);
  const Instant now = clock.now();
  std::vector<store::Row> out;
  for (auto& r : con.query(std::string("SELECT ") + BLOCK_COLUMNS +
                               " FROM agenda_blocks WHERE agenda_id = ? AND status IN ('planned', 'active', 'done') "
                               "ORDER BY start_at, id",
                           {agenda_id})) {
    if (std::find(kinds.begin(), kinds.end(), r.get_text("kind")) == kinds.end()) continue;
    // A block that ends exactly now is already over, and one with an unreadable end counts as over
    // through at_of.
    if (!(at_of(r.get_text("end_at")) > now)) continue;
    const std::string ev = r.opt_text("calendar_event_id").value_or("");
    if (!ev.empty() && held.count(ev)) continue;
    if (!block_allowed(con, block_json(r))) continue;
    out.push_back(std::move(r));
  }
  return out;
}

// The description is sent along but is not part of Content, so a new description alone does not
// lead to an update.
struct Entry {
  std::string summary, description, start, end;
};

// Builds the text as the calendar will carry it. The summary is trimmed because event_content
// trims what comes back; a stray space would otherwise look like an owner's edit on the next read.
Entry desired_entry(store::Db& con, const store::Row& b) {
  const auto texts = privacy::rehydrate_many(con, {b.get_text("title"), b.get_text("reason")});
  Entry e;
  e.summary = util::trim(texts.at(0));
  // A block with a blank title is shown under its kind.
  if (e.summary.empty()) e.summary = b.get_text("kind");
  e.description = texts.at(1);
  if (b.get_text("kind") == "guess") e.description = std::string(TENTATIVE) + "\n" + e.description;
  e.description = util::trim(e.description);
  e.start = utc_text(b.get_text("start_at")).value_or(b.get_text("start_at"));
  e.end = utc_text(b.get_text("end_at")).value_or(b.get_text("end_at"));
  return e;
}

// Takes one calendar write through the ledger: propose, check that it is approved, execute, then
// return the recorded result. Failures on the way leave as WriteStop, after any open transaction
// has been rolled back, so callers should commit their own work first.
std::string act(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& type, const Json& params,
                const std::optional<store::Row>& block, std::int64_t agenda_id) {
  actions::ledger::Proposal p;
  p.action_type = type;
  p.params = params;
  p.reason_codes = {REASON_CODE};
  p.features_used = {"agenda_blocks", "plan_calendar_events"};
  if (block && !block->get_text("goal_ref").empty()) p.goal_refs = {block->get_text("goal_ref")};
  if (block) p.source_refs.push_back("agenda_block:" + std::to_string(block->get_int("id")));
  p.source_refs.push_back("agenda:" + std::to_string(agenda_id));
  p.proposed_by = "kavio";
  std::int64_t id = 0;
  try {
    id = actions::ledger::propose_action(con, clock, p);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    throw WriteStop(e.what());
  }
  const auto row = actions::ledger::get_action(con, id).value_or(Json::object());
  // Any status but "approved" stops the pass here, including a proposal that would wait for
  // someone's consent.
  if (util::text_of(row, "status") != "approved")
    throw WriteStop(type + " was not approved (" + util::text_of(row, "disposition") + ")");
  try {
    actions::ledger::execute_action(con, cfg, clock, id);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    throw WriteStop(type + " failed: " + e.what());
  }
  return util::text_of(actions::ledger::get_action(con, id).value_or(Json::object()), "result");
}

// Brings one day's entries in line with its blocks and returns the number of remote writes.
// Updates go first, then creates, then cancels, so if the budget runs out, new content is in place
// before old entries are taken away.
int write_day(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& calendar_id,
              const LiveAgenda& agenda, int budget) {
  const std::string began = util::iso_utc(clock.now());
  const Instant now = clock.now();
  const auto owed = owed_blocks(con, clock, agenda.id, agenda.local_date);
  std::vector<Desired> desired;
  std::vector<Entry> entries;
  for (const auto& b : owed) {
    // entries, desired and owed share one index, so the block indexes from _pair are valid for all
    // three.
    entries.push_back(desired_entry(con, b));
    desired.push_back({b.get_int("id"), b.opt_text("calendar_event_id").value_or(""),
                       Content{entries.back().summary, entries.back().start, entries.back().end}});
  }
  // Events of blocks that are now disallowed. Their blocks are missing from owed, so without this
  // set the events would look left over and be cancelled.
  std::set<std::string> withheld;
  for (const auto& r : con.query(std::string("SELECT ") + BLOCK_COLUMNS +
                                     " FROM agenda_blocks WHERE agenda_id = ? AND calendar_event_id IS NOT NULL "
                                     "AND calendar_event_id != ''",
                                 {agenda.id}))
    if (!block_allowed(con, block_json(r))) withheld.insert(r.get_text("calendar_event_id"));
  std::vector<MapRow> rows;
  for (const auto& r : con.query("SELECT id, event_id, summary, start_at, end_at FROM plan_calendar_events WHERE "
                                 "local_date = ? AND status = 'live' AND origin = 'kavio' AND owner_held = 0 AND "
                                 "calendar_id = ? ORDER BY id",
                                 {agenda.local_date, calendar_id})) {
    // Entries that are over are left out and so stay on the calendar instead of being cancelled.
    if (!(at_of(r.get_text("end_at")) > now) || withheld.count(r.get_text("event_id"))) continue;
    rows.push_back({r.get_int("id"), r.get_text("event_id"), row_content(r)});
  }
  const Pairing pairing = _pair(desired, rows);
  int spent = 0;
  // Called before each write, so running out throws with nothing sent. With a budget of 2, the
  // third call throws.
  auto spend = [&] {
    if (spent >= budget) throw BudgetStop{};
    ++spent;
  };
  std::vector<std::pair<std::size_t, std::size_t>> updates;
  for (const auto& [d, r] : pairing.pairs) {
    if (rows[r].content != desired[d].content) {
      updates.emplace_back(d, r);
      continue;
    }
    // Equal content needs no remote write, just the links between block and map row; the extra
    // conditions leave rows alone that are already linked.
    con.exec("UPDATE agenda_blocks SET calendar_event_id = ? WHERE id = ? AND COALESCE(calendar_event_id, '') != ?",
             {rows[r].event_id, desired[d].block_id, rows[r].event_id});
    con.exec("UPDATE plan_calendar_events SET block_id = ? WHERE id = ? AND COALESCE(block_id, 0) != ?",
             {desired[d].block_id, rows[r].id, desired[d].block_id});
  }
  // The links are committed before the first remote write, because act rolls back an open
  // transaction when it fails.
  if (con.in_transaction()) con.commit();
  for (const auto& [d, r] : updates) {
    // Asked again right before sending, since the answer may have changed while earlier writes
    // were under way. A block skipped here costs no budget.
    if (!block_allowed(con, block_json(owed[d]))) continue;
    spend();
    const Entry& e = entries[d];
    act(con, cfg, clock, "calendar.update",
        Json{{"event_ref", std::string(cp::PLAN_REF_PREFIX) + rows[r].event_id},
             {"changes", {{"summary", e.summary}, {"start", e.start}, {"end", e.end}, {"description", e.description}}},
             {"reason", "The plan changed."},
             {"plan_mirror", agenda.local_date}},
        owed[d], agenda.id);
    // If the pass dies between the remote write and this statement, the map still has the old
    // content, and own_update lets the next read-back recognise the difference as the assistant's.
    // The old etag no longer fits the event, so it is cleared.
    con.exec("UPDATE plan_calendar_events SET summary = ?, start_at = ?, end_at = ?, block_id = ?, atom_kind = ?, "
             "etag = '', updated_at = ? WHERE id = ?",
             {e.summary, e.start, e.end, desired[d].block_id, owed[d].opt_text("atom_kind").value_or(""), began, rows[r].id});
    con.exec("UPDATE agenda_blocks SET calendar_event_id = ? WHERE id = ?", {rows[r].event_id, desired[d].block_id});
    con.commit();
  }
  for (std::size_t d : pairing.creates) {
    if (!block_allowed(con, block_json(owed[d]))) continue;
    spend();
    const Entry& e = entries[d];
    const std::string result = act(con, cfg, clock, "calendar.create",
                                   Json{{"summary", e.summary},
                                        {"start", e.start},
                                        {"end", e.end},
                                        {"description", e.description},
                                        {"plan_mirror", agenda.local_date}},
                                   owed[d], agenda.id);
    // The event id is everything after the first colon of the result: "event:abc" gives "abc".
    // Without an id the entry could not be mapped, so the pass stops.
    const auto colon = result.find(':');
    const std::string event_id = colon == std::string::npos ? "" : result.substr(colon + 1);
    if (event_id.empty()) throw WriteStop("calendar.create failed: no event id in its receipt");
    const std::string kind = owed[d].opt_text("atom_kind").value_or("");
    // An event id that is already in the map has its row refreshed instead of failing the insert.
    con.exec("INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, block_id, origin, atom_kind, summary, "
             "start_at, end_at, created_at, updated_at) VALUES (?, ?, ?, ?, 'kavio', ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(event_id) DO UPDATE SET block_id = excluded.block_id, atom_kind = excluded.atom_kind, "
             "summary = excluded.summary, start_at = excluded.start_at, end_at = excluded.end_at, "
             "updated_at = excluded.updated_at",
             {event_id, calendar_id, agenda.local_date, desired[d].block_id, kind, e.summary, e.start, e.end, began, began});
    con.exec("UPDATE agenda_blocks SET calendar_event_id = ? WHERE id = ?", {event_id, desired[d].block_id});
    con.commit();
  }
  // These are rows that no block wanted, so the action has no block to refer to and names just the
  // agenda.
  for (std::size_t r : pairing.deletes) {
    spend();
    act(con, cfg, clock, "calendar.cancel",
        Json{{"event_ref", std::string(cp::PLAN_REF_PREFIX) + rows[r].event_id},
             {"summary", std::get<0>(rows[r].content)},
             {"reason", "This block left the plan."},
             {"plan_mirror", agenda.local_date}},
        std::nullopt, agenda.id);
    con.exec("UPDATE plan_calendar_events SET status = 'deleted', block_id = NULL, updated_at = ? WHERE id = ?",
             {began, rows[r].id});
    con.commit();
  }
  return spent;
}

// Checks up front that all three kinds of write would run without asking, so a pass does not
// create entries it could not later change or cancel. The first kind that is not "auto" gives the
// reason; an empty string means go ahead.
std::string policy_reason(store::Db& con, const util::Clock& clock) {
  const std::pair<const char*, Json> probes[] = {{"calendar.create", Json()},
                                                 {"calendar.update", Json()},
                                                 {"calendar.cancel", Json{{"event_ref", "plan_event:probe"}}}};
  for (const auto& [type, params] : probes) {
    actions::policy::DispositionInput in;
    in.action_type = type;
    in.clock = &clock;
    in.params = params;
    const auto [mode, reasons] = actions::policy::disposition(con, in);
    if (mode == "auto") continue;
    if (std::find(reasons.begin(), reasons.end(), "agency_off") != reasons.end())
      return "The plan calendar is not written because agency is off.";
    return std::string("The plan calendar is not written because ") + type + " is set to " + mode + ".";
  }
  return "";
}

}  // namespace

// Writes the days in the order given, with one budget for all of them. It reports through the
// result: skipped when nothing was tried, failure when a write went wrong, deferred when the
// budget ran out.
WriteResult write_pass(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& calendar_id,
                       const std::vector<std::string>& dates) {
  WriteResult out;
  const int budget = setting(cfg, "max_writes_per_pass", 40);
  const int pause = setting(cfg, "backoff_minutes", 15);
  // After a failure at 10:00 with a pause of 15 minutes, passes before 10:15 return here. A stored
  // time that cannot be read is ignored.
  if (auto until = store::kv_get(con, BACKOFF_KEY)) {
    const auto at = util::parse_iso_instant(*until, true);
    if (at && *at > clock.now()) {
      out.skipped = BACKOFF_SKIP + util::iso_utc(*at);
      return out;
    }
  }
  out.skipped = policy_reason(con, clock);
  if (!out.skipped.empty()) return out;
  for (const auto& date : dates) {
    const auto live = live_agenda(con, date);
    if (!live) continue;
    // Runs before write_day so that the blocks read there already reflect it.
    impose_owner_held(con, live->id);
    if (con.in_transaction()) con.commit();
    try {
      // Each day gets what the earlier ones left: after 38 of 40 writes, 2 remain. With 0 left, a
      // day that needs no write still gets through.
      out.writes += write_day(con, cfg, clock, calendar_id, *live, budget - out.writes);
    } catch (const BudgetStop&) {
      // The writes of a day cut short are committed; count them from the map.
      out.writes = budget;
      out.deferred = 1;
      break;
    } catch (const WriteStop& e) {
      if (con.in_transaction()) con.rollback();
      out.failure = cut(e.what(), 300);
      // The pause is stored in the database, so it holds for later passes and after a restart.
      store::kv_set(con, BACKOFF_KEY, util::iso_utc(clock.now() + std::chrono::minutes(pause)));
      con.commit();
      break;
    }
  }
  return out;
}

// Accepts the agenda and adds its day to the published list, which lets owed_blocks include that
// day's guesses. Earlier dates are dropped so the list does not keep growing: publishing
// 2024-05-02 onto 05-01 and 05-03 leaves 05-02 and 05-03.
void publish_day(store::Db& con, const util::Clock& clock, std::int64_t agenda_id) {
  const auto date = con.scalar_text("SELECT local_date FROM agendas WHERE id = ?", {agenda_id});
  if (!date) return;
  agenda::accept(con, clock, agenda_id, false);
  std::set<std::string> days;
  for (const auto& d : published(con))
    if (d >= *date) days.insert(d);
  days.insert(*date);
  Json list = Json::array();
  for (const auto& d : days) list.push_back(d);
  store::kv_set(con, PUBLISHED_KEY, util::compact_json(list));
  con.commit();
}

// Counts the blocks owed for a day that have no live entry on the current target. A block whose
// event sits on a former calendar counts as unwritten. If no target can be resolved, the exception
// from resolve_target goes through to the caller.
int unwritten(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id) {
  const auto target = cp::resolve_target(cfg);
  const auto date = con.scalar_text("SELECT local_date FROM agendas WHERE id = ?", {agenda_id});
  if (!date) return 0;
  int n = 0;
  for (const auto& b : owed_blocks(con, clock, agenda_id, *date)) {
    const std::string ev = b.opt_text("calendar_event_id").value_or("");
    const bool live = !ev.empty() && con.scalar_int("SELECT count(*) FROM plan_calendar_events WHERE event_id = ? AND "
                                                    "status = 'live' AND calendar_id = ?",
                                                    {ev, target.second})
                                             .value_or(0) > 0;
    if (!live) ++n;
  }
  return n;
}

// Counts the assistant's entries that are not over yet on calendars other than the current one.
// write_day selects by calendar id, so it does not move or cancel them after a switch.
int left_behind(store::Db& con, const util::Clock& clock, const std::string& calendar_id) {
  int n = 0;
  const Instant now = clock.now();
  for (const auto& r : con.query("SELECT end_at FROM plan_calendar_events WHERE status = 'live' AND origin = 'kavio' AND "
                                 "owner_held = 0 AND calendar_id != ?",
                                 {calendar_id}))
    if (at_of(r.get_text("end_at")) > now) ++n;
  return n;
}

// One full pass: lock, target, permission to collect, read-back, writes, stored state. Each early
// return names its state, and all of them but "busy" store it for status().
PassResult run(store::Db& con, const Json& cfg, const util::Clock& clock, const RunOptions& options) {
  std::string dir = options.lock_dir;
  // By default the lock file lies beside the database, so processes that share the database also
  // share the lock.
  if (dir.empty()) dir = std::filesystem::path(con.filename()).parent_path().string();
  PassLock lock((std::filesystem::path(dir) / LOCK_FILE).string(), options.lock_wait);
  // The pass that holds the lock will store its own state, so nothing is written here.
  if (!lock.held()) return {"busy", 0, 0};

  std::pair<std::string, std::string> target;
  try {
    target = cp::resolve_target(cfg);
  } catch (const cp::PlanCalendarUnavailable& e) {
    store_state(con, base_state(cfg, clock, e.state(), e.detail()));
    say(con, clock, e.state(), e.detail());
    return {e.state(), 0, 0};
  }
  if (!calendar::collect_allowed(con)) {
    const std::string detail = "Calendar collection is off; the plan calendar was not read or written.";
    store_state(con, base_state(cfg, clock, "collection_off", detail));
    say(con, clock, "collection_off", detail);
    return {"collection_off", 0, 0};
  }
  const auto dates = window_dates(cfg, clock);
  ReadBack rb;
  try {
    // Any failure to read ends the pass before writing, since owner edits might be waiting that
    // were not seen.
    rb = read_back(con, cfg, clock, target.first, target.second, dates, options.reads);
  } catch (const std::exception& e) {
    // Comes before the heartbeat is written; its commit would otherwise also keep a half-recorded
    // edit.
    if (con.in_transaction()) con.rollback();
    const std::string error = e.what();
    const std::string note = cut(error, 500);
    // An existing heartbeat keeps its last_ok and gets the error; a new one starts from EPOCH, as
    // no read has succeeded yet.
    if (context::heartbeats::get(con, HEARTBEAT)) {
      con.exec("UPDATE heartbeats SET last_error = ? WHERE connector = ?", {note, HEARTBEAT});
    } else {
      con.exec("INSERT INTO heartbeats(connector, last_ok, last_error) VALUES (?, ?, ?)",
               {HEARTBEAT, context::heartbeats::EPOCH, note});
    }
    con.commit();
    // Failed sign-ins get a state of their own, so they can be told apart from other read errors.
    const bool signin = dynamic_cast<const accounts::google_auth::GoogleAuthError*>(&e) != nullptr;
    const std::string state = signin ? "not_connected" : "read_failed";
    const std::string detail = READ_FAILED_PREFIX + error;
    store_state(con, base_state(cfg, clock, state, cut(detail, 500)));
    say(con, clock, state, detail);
    return {state, 0, 0};
  }
  // Placed before the writes, so a write failure can still put its error on the heartbeat further
  // down; that statement is a plain update and needs the row to exist.
  context::heartbeats::success(con, clock, HEARTBEAT);
  con.commit();
  const WriteResult w = write_pass(con, cfg, clock, target.second, dates);
  if (w.writes > 0) calendar::feed_status::request(con, clock);
  // A refused write, and the back-off after it, keep the calendar's heartbeat
  // at fault, so doctor and the status strip say so while the plan stays in
  // the window only.
  const bool backing_off = w.skipped.rfind(BACKOFF_SKIP, 0) == 0;
  if (!w.failure.empty() || backing_off) {
    const std::string note = w.failure.empty() ? w.skipped : WRITE_FAILED_PREFIX + w.failure;
    con.exec("UPDATE heartbeats SET last_error = ? WHERE connector = ?", {cut(note, 500), HEARTBEAT});
    con.commit();
  }
  std::string state = "ok", detail = "The plan calendar carries the plan.";
  // A failure outranks a skip reason; with neither, the state stays "ok", even if the budget put
  // off some of the work.
  if (!w.failure.empty()) {
    state = "write_failed";
    detail = w.failure;
  } else if (!w.skipped.empty()) {
    state = "not_writing";
    detail = w.skipped;
  }
  const int behind = left_behind(con, clock, target.second);
  if (behind > 0) detail += " " + std::to_string(behind) + " of Kavio's entries stay on the previous calendar.";
  Json st = base_state(cfg, clock, state, detail);
  st["edits"] = rb.edits;
  st["writes"] = w.writes;
  st["deferred_days"] = w.deferred;
  Json pend = Json::array();
  // Read after the read-back, so days the owner changed in this very pass are included.
  for (const auto& d : pending_replans(con)) pend.push_back(d);
  st["pending_replans"] = pend;
  st["left_behind"] = behind;
  store_state(con, st);
  if (state != "ok") say(con, clock, state, detail);
  return {state, rb.edits, w.writes};
}

// Prints the setting, the resolved target and the last pass, after storing a new calendar id if
// one is given. A target that cannot be resolved is reported as text, and the command still
// returns 0.
int plan_calendar_command(store::Db& con, const Json& cfg, const util::Clock& clock,
                          const std::optional<std::string>& argument,
                          const std::function<void(const std::string&)>& store_setting, std::ostream& out,
                          std::ostream& err) {
  // cfg does not have the new value yet, so a copy is patched to let the report below describe the
  // setting just stored.
  Json effective = cfg;
  if (argument) {
    const std::string& a = *argument;
    // The value has to fit on one line. On refusal nothing has been stored; a blank argument is
    // accepted and clears the setting.
    if (a.size() > 1024 || a.find_first_of("\r\n\t") != std::string::npos) {
      err << "quendo: expected a calendar id, or blank for not yet" << std::endl;
      return 1;
    }
    const std::string value = util::trim(a);
    store_setting(value);
    if (!effective.is_object()) effective = Json::object();
    if (!effective.contains("calendars") || !effective["calendars"].is_object()) effective["calendars"] = Json::object();
    effective["calendars"]["kavio_calendar"] = value;
  }
  const std::string configured = util::trim(cp::configured(effective));
  out << "plan calendar: " << (configured.empty() ? "(not set)" : configured) << "\n";
  try {
    const auto target = cp::resolve_target(effective);
    out << "  writes go to: " << target.second << "\n";
  } catch (const cp::PlanCalendarUnavailable& e) {
    out << "  not written: " << e.detail() << "\n";
  }
  // This is the state of the last pass, which may have run before the setting was changed just
  // now.
  const Json st = status(con);
  out << "  last pass: " << util::text_of(st, "state") << (util::text_of(st, "at").empty() ? "" : " " + util::text_of(st, "at")) << "\n";
  if (!util::text_of(st, "detail").empty()) out << "  " << util::text_of(st, "detail") << "\n";
  const auto days = pending_replans(con);
  if (!days.empty()) {
    std::string list;
    for (const auto& d : days) list += (list.empty() ? "" : ", ") + d;
    out << "  days waiting to be re-planned after your edits: " << list << "\n";
  }
  out.flush();
  (void)clock;
  return 0;
}

}  // namespace kavio::agenda::plan_mirror
