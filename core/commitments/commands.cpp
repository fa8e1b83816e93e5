/*
 * Records, lists, confirms and closes promises and writes journal entries, reporting to the
 * caller's streams and returning 0 or 1. A due day is typed as a local date, checked before
 * anything is written, stored as the UTC instant at which that day ends, and turned back into a
 * date for listing. Typed and confirmed promises are projected right after the store call; a
 * promise made through log is only stored.
 */
#include "commitments/commands.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ostream>

#include "commitments/projectors.hpp"
#include "promises/promises.hpp"
#include "privacy/scrub.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"

namespace kavio::commitments::commands {

using nlohmann::ordered_json;
using store::Db;

namespace {

// Lays 32 random hex digits out as a version 4 UUID of 36 characters, with digit 12 fixed to the
// version.
std::string uuid4() {
  std::string h = util::random_hex(32);
  h[12] = '4';
  // The low two bits of the random digit pick the variant digit: f is 15, 15 & 3 is 3, which gives
  // b.
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The stored status word of each verb.
std::optional<std::string> status_of(const std::string& verb) {
  if (verb == "done") return "kept";
  if (verb == "broke") return "broken";
  if (verb == "renegotiate") return "renegotiated";
  if (verb == "reject") return "rejected";
  return std::nullopt;
}

}  // namespace

// For example, 2026-03-29 in Europe/London gives 2026-03-29T23:00:00Z, because summer time has
// begun by the next midnight.
std::optional<std::string> due_local_to_utc(const std::optional<std::string>& value, const std::string& zone) {
  if (!value) return std::nullopt;
  const std::string& v = *value;
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (v[i] < '0' || v[i] > '9') return false;
    return true;
  };
  // The length test has to stay first: it short-circuits, so the index reads and the digits lambda
  // stay within ten characters. With digits guaranteed, the std::stoi calls below cannot throw.
  if (v.size() != 10 || v[4] != '-' || v[7] != '-' || !digits(0, 4) || !digits(5, 2) || !digits(8, 2))
    throw util::ValueError("invalid date");
  const std::chrono::year_month_day ymd{std::chrono::year(std::stoi(v.substr(0, 4))),
                                        std::chrono::month(static_cast<unsigned>(std::stoi(v.substr(5, 2)))),
                                        std::chrono::day(static_cast<unsigned>(std::stoi(v.substr(8, 2))))};
  // Catches text of the right shape that names no real day, such as 2026-02-30.
  if (!ymd.ok()) throw util::ValueError("invalid date");
  // Going through sys_days carries over month and year ends: 2026-12-31 becomes 2027-01-01. Taking
  // the start of the next day, not this day's start plus 24 hours, stays right when the clocks
  // change.
  const auto next = std::chrono::year_month_day{std::chrono::sys_days(ymd) + std::chrono::days(1)};
  return util::iso_utc(util::local_day_bounds(next, zone).first);
}

std::string due_local_date(const std::string& due_by, const std::string& zone) {
  auto t = util::parse_iso_instant(due_by, true);
  // A stored value that does not parse is shown by its first ten characters, so one odd row does
  // not stop the list.
  if (!t) return due_by.substr(0, 10);
  // The stored instant is the first moment after the due day, so without the second taken off each
  // date would list one day late. 2026-10-26T00:00:00Z in London becomes 23:59:59 on the 25th.
  const auto local = util::to_local(*t - std::chrono::seconds(1), zone);
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(local.wall)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

int promise_add(Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& what,
                const std::string& to, const std::optional<std::string>& due, std::ostream& out, std::ostream& err) {
  std::optional<std::string> due_by;
  try {
    due_by = due_local_to_utc(due, util::configured_zone(cfg));
  } catch (const util::ValueError&) {
    err << "quendo: invalid --due '" << *due << "' (expected YYYY-MM-DD)" << std::endl;
    return 1;
  }
  promises::NewPromise p;
  p.made_to = to;
  p.what = what;
  p.made_on_utc = util::iso_utc(clock.now());
  p.due_by_utc = due_by;
  const auto id = promises::add_promise(con, p);
  // Builds the promise's obligation in the graph at once; the row must exist first, since only its
  // id is passed.
  projectors::project_promise(con, cfg, clock, id);
  out << "promise #" << id << " recorded" << std::endl;
  return 0;
}

int promise_list(Db& con, const ordered_json& cfg, std::ostream& out) {
  const auto rows = promises::open_promises(con);
  if (rows.empty()) {
    out << "no open promises." << std::endl;
    return 0;
  }
  const std::string zone = util::configured_zone(cfg);
  privacy::DisplayBatch display;
  for (const auto& r : rows) {
    const bool owed_to_owner = promises::direction_of(r) == promises::OTHER_TO_OWNER;
    // Names may be stored as placeholders such as [[Contact1]], so both fields are rehydrated
    // before display.
    out << "#" << r["id"].get<std::int64_t>() << (owed_to_owner ? " from " : " to ")
        << privacy::rehydrate(con, r.value("made_to", std::string()))
        << ": " << privacy::rehydrate(con, r.value("what", std::string()));
    // A promise without a due day has null here and gets no due part.
    if (r.contains("due_by") && r["due_by"].is_string()) out << "  due " << due_local_date(r["due_by"], zone);
    out << "\n";
  }
  out.flush();
  return 0;
}

int promise_confirm(Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t id, std::ostream& out) {
  if (!promises::confirm_promise(con, id)) {
    out << "no pending promise #" << id << std::endl;
    return 1;
  }
  projectors::project_promise(con, cfg, clock, id);
  out << "promise #" << id << " confirmed" << std::endl;
  return 0;
}

int promise_mark(Db& con, const std::string& verb, std::int64_t id, std::ostream& out) {
  const auto status = status_of(verb);
  // An unknown verb throws before the database is touched, unlike an unknown id, which is reported
  // with 1.
  if (!status) throw util::ValueError("unknown promise verb");
  // An id that names no promise is reported, not passed off as a change.
  if (!con.scalar_int("SELECT 1 FROM promises WHERE id = ?", {id})) {
    out << "no promise #" << id << std::endl;
    return 1;
  }
  promises::set_status(con, id, *status);
  out << "promise #" << id << ": " << *status << std::endl;
  return 0;
}

int log(Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& text, bool promise,
        const std::optional<std::string>& to, const std::optional<std::string>& due, std::ostream& out,
        std::ostream& err) {
  // Only a warning: the text is still logged, and the date is not even checked.
  if (due && !promise) err << "quendo: --due ignored without --promise" << std::endl;
  std::optional<std::string> due_by;
  // Converting before the insert means a bad date leaves neither a message nor a promise behind.
  if (promise) {
    try {
      due_by = due_local_to_utc(due, util::configured_zone(cfg));
    } catch (const util::ValueError&) {
      err << "quendo: invalid --due '" << *due << "' (expected YYYY-MM-DD)" << std::endl;
      return 1;
    }
  }
  // One reading of the clock serves both the message and the promise, so their times agree.
  const std::string now = util::iso_utc(clock.now());
  con.exec(
      "INSERT INTO messages(source, source_record_id, sender_raw, ts, body, is_from_me) "
      "VALUES ('manual', ?, 'me', ?, ?, 1)",
      {uuid4(), now, text});
  // The message is committed on its own, so it stays even if adding the promise then throws.
  con.commit();
  if (promise) {
    promises::NewPromise p;
    p.made_to = to.value_or("me");
    p.what = text;
    p.made_on_utc = now;
    p.due_by_utc = due_by;
    p.source = "journal";
    const auto id = promises::add_promise(con, p);
    out << "logged + promise #" << id << std::endl;
    return 0;
  }
  out << "logged." << std::endl;
  return 0;
}

}  // namespace kavio::commitments::commands
