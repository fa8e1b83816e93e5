/*
 * Turns slash commands and plain sentences about the calendar and today's agenda into stored
 * actions and a reply text. Event commands and event phrases both become a `CalendarDraft` through
 * `read_time` and `build_draft`, then pass through the action ledger in `cc_submit`, where a
 * command is approved and run while a phrase normally waits for an OK. Agenda verbs call the
 * `agenda` functions and mostly answer with a fresh `agenda_text`, a short confirmation or the
 * refusal's own words. State lives in the database behind `con`, and days and clocks are read in
 * the configured zone. An accepted agenda must exist before `now_command` records anything.
 */
#include "chat/talk/calendar_commands.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "agenda/day/replan.hpp"
#include "agenda/store.hpp"
#include "chat/talk/local_answers.hpp"
#include "chat/talk/talk_pattern.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::chat::calendar_commands {

using nlohmann::ordered_json;
using privacy::Match;
using privacy::Regex;

namespace {

// A clock after "at" or "for"; a length ("for 2 hours") is no clock.
constexpr const char* CLOCK_AFTER_CUE =
    R"(\b(?:at|for)\s+(\d{1,2}(?:[:.]\d{2})?(?:\s?(?:am|a\.m\.|pm|p\.m\.))?)(?!\d)(?!\s*(?:hours?|hrs?|minutes?|mins?)\b))";

// The Unicode strip over repaired UTF-8, as owner lines arrive from any keyboard.
std::string cc_trim(const std::string& s) { return privacy::strip(privacy::valid_utf8(s)); }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty string matches at every position and
// the loop would not end.
std::string cc_replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string cc_hm(int h, int m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", h, m);
  return buf;
}

std::string cc_zone(const ordered_json& cfg) { return agenda::configured_zone(cfg); }

// The date is that of the configured zone, not of UTC, so around midnight it can differ from the
// UTC date by a day.
std::string cc_today(const ordered_json& cfg, const util::Clock& clock) {
  return agenda::local_date_of(clock.now(), cc_zone(cfg));
}

std::string cc_ymd(std::chrono::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// Going through `sys_days` makes the addition carry over month and year ends: 31 January plus 1
// gives 1 February.
std::string cc_add_days(const std::string& day, int n) {
  const auto ymd = agenda::parse_local_date(day);
  return cc_ymd(std::chrono::year_month_day(std::chrono::sys_days(ymd) + std::chrono::days(n)));
}

// "YYYY-MM-DD HH:MM" of an instant in the zone.
std::string cc_local_text(util::Instant t, const std::string& zone) {
  const auto wall = std::chrono::floor<std::chrono::minutes>(util::to_local(t, zone).wall);
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  // Minutes since local midnight, split again below: 815 becomes 13 and 35, so "13:35". The date
  // part is ten characters and a space follows, which is why callers take the clock with
  // `substr(11)`.
  const long long mins = (wall - day).count();
  return cc_ymd(std::chrono::year_month_day(day)) + " " + cc_hm(static_cast<int>(mins / 60), static_cast<int>(mins % 60));
}

// Accepts one optional sign and then digits only; an empty string or a lone sign fails. The limit
// of 18 characters keeps an accepted value within the range of `std::stoll`. Negative numbers
// pass, so a caller that needs a positive one must check for itself.
bool cc_whole_number(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i >= s.size() || s.size() > 18) return false;
  return std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

ordered_json cc_action(store::Db& con, std::int64_t id) {
  auto row = actions::ledger::get_action(con, id);
  return row ? *row : ordered_json();
}

// Joins the reason codes with commas for a rejection text, and falls back to the disposition when
// the row lists none.
std::string cc_codes(const ordered_json& row) {
  const auto codes = actions::ledger::json_list(row.value("reason_codes", std::string("[]")));
  std::string out;
  for (const auto& c : codes) out += (out.empty() ? "" : ", ") + c;
  return out.empty() ? row.value("disposition", std::string()) : out;
}

// Proposes the draft and, for the owner's explicit command, approves and runs
// it; a phrase draft is left waiting for his OK.
std::string cc_submit(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const CalendarDraft& d,
                      bool explicit_command) {
  namespace ledger = actions::ledger;
  ledger::Proposal p;
  p.action_type = "calendar.create";
  p.params = d.params();
  p.reason_codes = {"user_calendar_create"};
  p.source_refs = {"chat"};
  p.proposed_by = "user";
  // Only a phrase consults the policy here. Unless the answer is "forbidden", the proposal is
  // marked for confirmation in the conversation; a forbidden one keeps the disposition the
  // `Proposal` started with instead of being softened to a confirmation.
  if (!explicit_command) {
    actions::policy::DispositionInput in;
    in.action_type = "calendar.create";
    in.proposed_by = "user";
    in.clock = &clock;
    in.params = p.params;
    if (actions::policy::disposition(con, in).first != "forbidden") p.disposition = "conversation_confirm";
  }
  const std::int64_t id = ledger::propose_action(con, clock, p);
  ordered_json row = cc_action(con, id);
  const std::string tag = "#" + std::to_string(id);
  // Both texts start with the date, so the end is cut to its clock: a start at 14:00 with 60
  // minutes reads "<date> 14:00-15:00". An event that ends on a later day shows the end clock
  // without that day.
  const std::string span = d.summary + " " + d.start_local + "-" + d.end_local.substr(11);
  if (row.is_null()) return "quendo: calendar action vanished before execution";
  std::string status = row.value("status", std::string());
  if (status == "rejected") return "calendar action " + tag + " rejected: " + cc_codes(row);
  // A phrase stops here while its row is still "proposed". With any other status except "rejected"
  // it goes on to execution like a command, so this branch is what keeps an unconfirmed phrase
  // from running.
  if (!explicit_command) {
    if (status == "proposed") return "calendar action " + tag + " waits for your OK: " + span;
  } else {
    // Approval is given only to a row that is still "proposed", so a status the ledger has already
    // moved on is left alone.
    if (status == "proposed") ledger::approve_action(con, clock, id);
  }
  // Just the execution is guarded: its exceptions are rolled back and reported as text, while
  // those from proposing or approving reach the caller.
  try {
    ledger::execute_action(con, cfg, clock, id);
  } catch (const std::exception& e) {
    con.rollback();
    return "calendar action " + tag + " failed: " + e.what();
  }
  // The outcome is taken from the stored row, not from the call. Returning without an exception is
  // not enough; the status must be "executed" before the event is reported as created.
  row = cc_action(con, id);
  if (row.is_null()) return "quendo: calendar action vanished before execution";
  status = row.value("status", std::string());
  if (status != "executed") {
    std::string failure = row.value("failure", std::string());
    if (failure.empty()) failure = status;
    return "calendar action " + tag + " failed: " + failure;
  }
  return "calendar event " + tag + " created: " + span;
}

// The title of a calendar phrase.
std::string cc_phrase_title(const std::string& line) {
  Match m;
  // The name runs from the cue word to the first full stop, question mark or exclamation mark.
  // Surrounding quotes and spaces are then peeled off, so "called 'Dentist'." gives Dentist.
  if (talk_pattern(R"(\b(?:called|named|titled|call it)\s+([^.?!]*))").search(line, m)) {
    std::string t = cc_trim(std::string(m.str(1)));
    while (!t.empty() && (t.front() == '"' || t.front() == '\'' || t.front() == ' ')) t.erase(0, 1);
    while (!t.empty() && (t.back() == '"' || t.back() == '\'' || t.back() == ' ')) t.pop_back();
    t = cc_trim(t);
    // The folded copy serves only the comparison with the vague answers; the title itself is
    // returned with its own case and spacing. "Call it whatever" is matched there and falls
    // through to the default titles below.
    const std::string folded = privacy::casefold(talk_pattern(R"(\s+)", Regex::None).replace(t, " "));
    static const std::vector<std::string> vague = {"anything", "whatever", "anything it doesnt matter",
                                                   "whatever it doesnt matter", "anything it doesn't matter",
                                                   "whatever it doesn't matter"};
    if (!t.empty() && std::find(vague.begin(), vague.end(), folded) == vague.end()) return t;
  }
  if (talk_pattern(R"(\btest\b)").search(line)) return "Test event";
  return "Calendar event";
}

std::string cc_block_line(store::Db& con, const ordered_json& b) {
  auto hm = [](const std::string& utc_text, const std::string& zone) {
    const auto t = util::parse_iso_instant(utc_text, true);
    if (!t) return std::string("??:??");
    return cc_local_text(*t, zone).substr(11);
  };
  // `_zone` is a key that `agenda_text` adds to its copy of the block; a block without it is shown
  // in UTC.
  const std::string zone = b.value("_zone", std::string("UTC"));
  const std::string kind = b.value("kind", std::string());
  // `layer` may be null but the key must be present, since `operator[]` on a const json object
  // requires it.
  const std::string layer = b["layer"].is_string() ? b["layer"].get<std::string>() : "";
  // A guess, whether marked by kind or by layer, is labelled as such and hides the block's
  // flexibility.
  const std::string mark = (kind == "guess" || layer == "guess") ? "my guess" : b.value("flexibility", std::string());
  // The title goes through `rehydrate` only here, when the line is built for display.
  return "- " + hm(b.value("start_at", std::string()), zone) + "-" + hm(b.value("end_at", std::string()), zone) + " " +
         privacy::rehydrate(con, b.value("title", std::string())) + " (" + mark + ")";
}

// Several drafts can exist for one day; the one with the highest id wins.
std::optional<std::int64_t> cc_draft_today(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  return con.scalar_int("SELECT id FROM agendas WHERE local_date = ? AND status = 'draft' ORDER BY id DESC LIMIT 1",
                        {cc_today(cfg, clock)});
}

bool cc_accepted_today(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  return con.scalar_int("SELECT id FROM agendas WHERE local_date = ? AND status = 'accepted' LIMIT 1",
                        {cc_today(cfg, clock)})
      .has_value();
}

// Words that are not known flags form the title in their order, wherever they stand: `Read
// --minutes 45 chapter two` gives the title "Read chapter two" and 45 minutes. Without flags the
// intention gets 30 minutes and priority 60.
std::string cc_agenda_add(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                          const std::vector<std::string>& words) {
  agenda::Intention in;
  in.duration_minutes = 30;
  in.priority = 60;
  std::vector<std::string> title;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    static const std::vector<std::string> flags = {"--minutes", "--duration", "--priority", "--purpose",
                                                   "--outcome", "--next",     "--obstacle", "--consequence"};
    if (std::find(flags.begin(), flags.end(), w) == flags.end()) {
      title.push_back(w);
      continue;
    }
    if (i + 1 >= words.size()) return "quendo: " + w + " requires a value";
    // The word after a flag is consumed as its value whatever it looks like, even if it is another
    // flag; `++i` keeps it out of the title.
    const std::string v = words[++i];
    if (w == "--minutes" || w == "--duration" || w == "--priority") {
      if (!cc_whole_number(v)) return "quendo: " + w + " requires a whole number";
      (w == "--priority" ? in.priority : in.duration_minutes) = std::stoi(v);
    } else if (w == "--purpose") {
      in.purpose = v;
    } else if (w == "--outcome") {
      in.desired_outcome = v;
    } else if (w == "--next") {
      in.next_action = v;
    } else if (w == "--obstacle") {
      in.obstacle = v;
    } else {
      in.consequence = v;
    }
  }
  std::string t;
  for (const auto& w : title) t += (t.empty() ? "" : " ") + w;
  t = cc_trim(t);
  // Flags alone are not enough: a title that is empty after trimming answers the usage text, and
  // nothing is stored.
  if (t.empty()) return std::string("quendo: ") + AGENDA_ADD_USAGE;
  in.title = t;
  try {
    agenda::add_intention(con, cfg, clock, in);
  } catch (const util::DomainError& e) {
    con.rollback();
    return std::string("quendo: ") + e.user_message();
  } catch (const util::ValueError& e) {
    con.rollback();
    return std::string("quendo: ") + e.what();
  }
  return "I placed '" + t + "' into today and linked the context I need to manage it.";
}

// A refusal of the day-in-use functions answers its own text.
std::string cc_refusal(const std::exception& e) {
  if (const auto* d = dynamic_cast<const util::DomainError*>(&e)) return d->user_message();
  return e.what();
}

// Empty when there is no execution state, no observation in it, or no integer id on the
// observation; callers pass that emptiness on instead of treating it as an error.
std::optional<std::int64_t> cc_latest_observation(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const auto st = agenda::execution_state(con, cfg, clock);
  if (st && st->latest_observation && (*st->latest_observation)["id"].is_number_integer())
    return (*st->latest_observation)["id"].get<std::int64_t>();
  return std::nullopt;
}

// A `DomainError` becomes the reply; any other exception passes through to the caller.
std::string cc_recover(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  ordered_json r;
  try {
    r = agenda::commit_recovery(con, cfg, clock);
  } catch (const util::DomainError& e) {
    return cc_refusal(e);
  }
  return "Agreed: " + r.value("recovery_action", std::string()) + " I have scheduled a check to see whether it worked.";
}

std::string cc_replan(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  // Read once, before the replan, so that the revision and the evidence check scheduled after it
  // are given the same observation.
  const auto obs = cc_latest_observation(con, cfg, clock);
  ordered_json r;
  try {
    r = agenda::replan_remaining(con, cfg, clock, "owner chose adapt in conversation", obs);
  } catch (const util::DomainError& e) {
    return cc_refusal(e);
  } catch (const util::ValueError& e) {
    return cc_refusal(e);
  }
  const std::string rationale = r.value("rationale", std::string());
  // Scheduling the check comes second because it needs the agenda and revision ids the replan
  // returned. A failure here is rolled back and rethrown, not turned into a refusal text, so the
  // success message is never shown without a scheduled check.
  try {
    agenda::schedule_evidence_check(con, clock, r["agenda_id"].get<std::int64_t>(), "replan", std::nullopt, std::nullopt,
                                    rationale, false, std::nullopt, r["revision_id"].get<std::int64_t>(), obs);
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
  return "I moved today's remaining flexible slots around. " + privacy::rehydrate(con, rationale) +
         " I will check the revision, and you can undo it.";
}

// Works in two steps like `cc_replan`: a refused undo answers its own text, while a failure in
// scheduling the following check is rolled back and rethrown.
std::string cc_undo(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  ordered_json r;
  try {
    r = agenda::undo_last_revision(con, cfg, clock);
  } catch (const util::DomainError& e) {
    return cc_refusal(e);
  } catch (const util::ValueError& e) {
    return cc_refusal(e);
  }
  try {
    agenda::schedule_evidence_check(con, clock, r["agenda_id"].get<std::int64_t>());
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
  return "I undid the last adaptation and restored " + std::to_string(r.value("restored_blocks", std::int64_t{0})) +
         " blocks.";
}

}  // namespace

// Optional fields are left out when unset, not written as null. `start_local` and `end_local` are
// for reply texts and do not enter the action; it gets the UTC instants.
ordered_json CalendarDraft::params() const {
  ordered_json p = {{"summary", summary}, {"start", start}, {"end", end}};
  if (calendar) p["calendar"] = *calendar;
  if (location) p["location"] = *location;
  if (description) p["description"] = *description;
  return p;
}

// Returns hour and minute on the 24-hour clock, or throws `ValueError` quoting the raw text.
// Spaces and tabs are dropped first, so "2.30 p.m." becomes "2.30pm" and then 14:30. Without am or
// pm the hour is taken as it stands: "5" is 05:00.
std::pair<int, int> read_time(const std::string& raw) {
  std::string t;
  for (char c : raw)
    if (c != ' ' && c != '\t') t += c;
  t = util::ascii_lower(t);
  // The forms with a final dot must be replaced before the ones without it. In the other order
  // "a.m." would turn into "am." and the leftover dot would fail the anchored pattern.
  t = cc_replace_all(t, "a.m.", "am");
  t = cc_replace_all(t, "p.m.", "pm");
  t = cc_replace_all(t, "a.m", "am");
  t = cc_replace_all(t, "p.m", "pm");
  Match m;
  const auto bad = [&] { return util::ValueError("invalid time '" + raw + "'"); };
  if (!talk_pattern(R"(^(\d{1,2})(?:[:.](\d{2}))?(am|pm)?$)", Regex::None).search(t, m)) throw bad();
  int h = std::stoi(std::string(m.str(1)));
  const int mi = m.has(2) ? std::stoi(std::string(m.str(2))) : 0;
  if (mi > 59) throw bad();
  if (m.has(3)) {
    if (h < 1 || h > 12) throw bad();
    // Twelve wraps to zero before pm adds its half day: 12am is 0, 12pm is 12 and 3pm is 15.
    h %= 12;
    if (m.str(3) == "pm") h += 12;
  } else if (h > 23) {
    throw bad();
  }
  return {h, mi};
}

std::string read_day(const std::string& text, const ordered_json& cfg, const util::Clock& clock) {
  const std::string t = privacy::casefold(cc_trim(text));
  const std::string today = cc_today(cfg, clock);
  // An empty text means today, which is what `event_command` relies on when no `--date` was given.
  if (t.empty() || t == "today" || t == "this morning") return today;
  if (t == "tomorrow") return cc_add_days(today, 1);
  Match m;
  if (talk_pattern(R"(^\d{4}-\d{2}-\d{2}$)", Regex::None).search(t, m)) {
    const date::year_month_day ymd{date::year(std::stoi(t.substr(0, 4))),
                                   date::month(static_cast<unsigned>(std::stoi(t.substr(5, 2)))),
                                   date::day(static_cast<unsigned>(std::stoi(t.substr(8, 2))))};
    // The pattern checks only the shape; this rejects days that do not exist, such as 30 February,
    // which then fall to the error below.
    if (ymd.ok()) return t;
  }
  throw util::ValueError("invalid --date (expected YYYY-MM-DD, today, or tomorrow)");
}

// Takes a day and wall time in the configured zone and fills the title and times only; calendar,
// location and description stay unset for the caller to add. `hour` and `minute` are not checked
// here, so they should come from `read_time` or from a real clock.
CalendarDraft build_draft(const ordered_json& cfg, const std::string& day, int hour, int minute, long long minutes,
                          const std::string& title) {
  if (minutes <= 0) throw util::ValueError("--duration must be positive minutes");
  // The upper bound is 52,704,000 minutes, a hundred years of 366 days. It keeps absurd lengths
  // out of the time arithmetic below and is refused with the same text as zero or less.
  if (minutes > 100LL * 366 * 24 * 60) throw util::ValueError("--duration must be positive minutes");
  const std::string zone = cc_zone(cfg);
  const auto ymd = agenda::parse_local_date(day);
  const auto local = std::chrono::local_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute);
  const date::local_time<std::chrono::minutes> wall{std::chrono::duration_cast<std::chrono::minutes>(local.time_since_epoch())};
  // A wall time the clocks skip or repeat is placed on its earlier reading.
  const date::zoned_time<std::chrono::minutes> z(zone, wall, date::choose::earliest);
  const util::Instant start{std::chrono::duration_cast<std::chrono::microseconds>(z.get_sys_time().time_since_epoch())};
  // The length is added to the instant, not to the wall clock, so it stays true across a clock
  // change: 60 minutes from 01:30, on a night that jumps from 02:00 to 03:00, end at 03:30 local
  // time.
  const util::Instant end = start + std::chrono::minutes(minutes);
  CalendarDraft d;
  d.summary = cc_trim(title).empty() ? "Calendar event" : cc_trim(title);
  d.start = util::iso_utc(start);
  d.end = util::iso_utc(end);
  // Derived back from the instant, so the owner sees where the event really landed. A request for
  // 02:30 on a night that skips 02:00 to 03:00 is shown as 03:00.
  d.start_local = cc_local_text(start, zone);
  d.end_local = cc_local_text(end, zone);
  return d;
}

std::string event_command(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& rest) {
  std::vector<std::string> words;
  try {
    words = local_answers::shell_split(rest);
  } catch (const util::ValueError& e) {
    return std::string("quendo: ") + e.what();
  }
  std::optional<std::string> at, day, duration, calendar, location, description;
  std::vector<std::string> title;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Stores the next word in the slot and moves `i` past it, as the lambda holds the index by
    // reference. It returns the refusal text when no word is left, and nothing on success. A
    // repeated flag overwrites the earlier value.
    auto value = [&](std::optional<std::string>& slot, const char* refusal) -> std::optional<std::string> {
      if (i + 1 >= words.size()) return std::string("quendo: ") + refusal;
      slot = words[++i];
      return std::nullopt;
    };
    std::optional<std::string> refused;
    if (w == "--at" || w == "--time") refused = value(at, "--at requires a value");
    else if (w == "--date") refused = value(day, "--date requires a value");
    else if (w == "--duration") refused = value(duration, "--duration requires minutes");
    else if (w == "--calendar") refused = value(calendar, "--calendar requires a value");
    else if (w == "--location") refused = value(location, "--location requires a value");
    else if (w == "--description") refused = value(description, "--description requires a value");
    else title.push_back(w);
    if (refused) return *refused;
  }
  long long minutes = DEFAULT_EVENT_MINUTES;
  if (duration) {
    // The check must precede `std::stoll`, which would throw on text that is no number. "-5"
    // passes it and is refused later by `build_draft`.
    if (!cc_whole_number(*duration)) return "quendo: --duration requires whole minutes";
    minutes = std::stoll(*duration);
  }
  if (!at) return std::string("quendo: ") + EVENT_USAGE;
  std::string t;
  for (const auto& w : title) t += (t.empty() ? "" : " ") + w;
  CalendarDraft d;
  try {
    const auto [h, m] = read_time(*at);
    d = build_draft(cfg, read_day(day.value_or(""), cfg, clock), h, m, minutes, t);
  } catch (const util::ValueError& e) {
    return std::string("quendo: ") + e.what();
  }
  // Set after `build_draft`, since that returns a new draft and would overwrite them.
  d.calendar = calendar;
  d.location = location;
  d.description = description;
  return cc_submit(con, cfg, clock, d, true);
}

// True only if the line holds an instruction to add something and also a time, either relative or
// after "at" or "for". "Book a table at 7pm" passes; "book a table" lacks the time and does not.
bool is_calendar_phrase(const std::string& raw) {
  const std::string line = cc_trim(raw);
  // Two ways to qualify: an adding verb with a calendar noun later in the line, or "schedule" or
  // "book" alone. The lookbehinds drop those two words after "my", "the", "your" or "a", where
  // they are nouns.
  if (!talk_pattern(R"(\b(?:add|create|put|make|set up|slot)\b.*\b(?:event|calendar|appointment|diary|meeting)\b)",
             Regex::Caseless | Regex::DotAll)
           .search(line) &&
      !talk_pattern(R"((?<!my )(?<!the )(?<!your )(?<!a )\b(?:schedule|book)\b)").search(line))
    return false;
  // A negated, cancelling or asking line is no instruction to add anything.
  if (!line.empty() && line.back() == '?') return false;
  // The class in `n['\x{2019}]t` covers both the straight and the curly apostrophe, so "don't" is
  // caught however it was typed.
  if (talk_pattern(R"(\b(?:not|never|no|cancel|cancelled|canceled|remove|delete)\b|n['\x{2019}]t\b)").search(line))
    return false;
  Match rel, clk;
  return talk_pattern(R"(\bin\s+(\d{1,3})\s+(minutes|minute|mins|min|hours|hour|hrs|hr)\b)").search(line, rel) ||
         talk_pattern(CLOCK_AFTER_CUE).search(line, clk);
}

std::optional<CalendarDraft> calendar_phrase_draft(const ordered_json& cfg, const util::Clock& clock,
                                                   const std::string& raw) {
  const std::string line = cc_trim(raw);
  if (!is_calendar_phrase(line)) return std::nullopt;
  Match rel, clk;
  const bool has_rel =
      talk_pattern(R"(\bin\s+(\d{1,3})\s+(minutes|minute|mins|min|hours|hour|hrs|hr)\b)").search(line, rel);
  // The `(?!\d)` in this pattern matters for lengths: in "for 12 hours" the match on 12 is
  // refused, and without it the pattern would back off to 1 and read a clock.
  const bool has_clock =
      talk_pattern(CLOCK_AFTER_CUE).search(line, clk);
  if (!has_rel && !has_clock) return std::nullopt;
  const std::string title = cc_phrase_title(line);
  // A relative time wins when the line holds both kinds; the clock is then ignored.
  if (has_rel) {
    const long long n = std::stoll(std::string(rel.str(1)));
    if (n == 0) throw util::ValueError("relative event time must be in the future");
    const std::string unit = privacy::casefold(std::string(rel.str(2)));
    // The prefixes cover hour, hours, hr and hrs; the remaining units the pattern admits are
    // minutes. "In 3 hours" adds 180 minutes.
    const bool hours = unit.rfind("hour", 0) == 0 || unit.rfind("hr", 0) == 0;
    const std::string zone = cc_zone(cfg);
    // The offset is added to the instant before the wall time is taken, so the day moves along: 20
    // minutes from 23:50 give 00:10 on the next day. Seconds are floored away.
    const auto start_wall = std::chrono::floor<std::chrono::minutes>(
        util::to_local(clock.now() + (hours ? std::chrono::minutes(n * 60) : std::chrono::minutes(n)), zone).wall);
    const auto day_wall = std::chrono::floor<std::chrono::days>(start_wall);
    const long long mins = (start_wall - day_wall).count();
    return build_draft(cfg, cc_ymd(std::chrono::year_month_day(day_wall)), static_cast<int>(mins / 60),
                       static_cast<int>(mins % 60), DEFAULT_EVENT_MINUTES, title);
  }
  const auto [h, m] = read_time(std::string(clk.str(1)));
  const bool today = talk_pattern(R"(\b(?:today|this morning)\b)").search(line);
  const bool tomorrow = talk_pattern(R"(\btomorrow\b)").search(line);
  const std::string base = cc_today(cfg, clock);
  // "Tomorrow" counts only when the line does not also say "today" or "this morning"; with neither
  // word the day is today.
  return build_draft(cfg, (tomorrow && !today) ? cc_add_days(base, 1) : base, h, m, DEFAULT_EVENT_MINUTES, title);
}

// An empty result means the line is no calendar phrase and nothing was done. A text means it was
// handled, including the refusal of an unreadable time such as "at 25".
std::optional<std::string> calendar_phrase(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                           const std::string& raw) {
  std::optional<CalendarDraft> d;
  try {
    d = calendar_phrase_draft(cfg, clock, raw);
  } catch (const util::ValueError& e) {
    return std::string("quendo: ") + e.what();
  }
  if (!d) return std::nullopt;
  return cc_submit(con, cfg, clock, *d, false);
}

std::string agenda_text(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const auto a = agenda::current_agenda(con, cfg, clock);
  if (!a) return "I have not built today's agenda yet. Say \xe2\x80\x98" "build my day\xe2\x80\x99 or use `/agenda build`.";
  std::vector<std::string> lines = {"Today's plan is " + a->value("status", std::string()) + "."};
  const std::string zone = cc_zone(cfg);
  bool any = false;
  // Each block is taken by value, so adding `_zone` below changes the copy and not the agenda.
  for (auto b : (*a)["blocks"]) {
    if (b.value("status", std::string()) != "planned" || b.value("kind", std::string()) == "free") continue;
    b["_zone"] = zone;
    lines.push_back(cc_block_line(con, b));
    any = true;
  }
  if (!any) lines.push_back("- The day is intentionally unassigned until you add something to protect.");
  if (const auto st = agenda::execution_state(con, cfg, clock)) {
    const std::string f = st->feasibility;
    if (f == "unknown") lines.push_back("I still need evidence about what you are doing.");
    else if (f == "on_track") lines.push_back("The latest evidence is compatible with the plan.");
    else if (f == "possible_drift") lines.push_back("The latest evidence may conflict with the plan.");
    else if (f == "day_complete") lines.push_back("The supervised window is complete.");
    else lines.push_back(f);
  }
  if (const auto fu = agenda::latest_followup(con, (*a)["id"].get<std::int64_t>())) {
    const std::string status = fu->value("status", std::string());
    // Follow-ups in any other status are left unmentioned.
    if (status == "prompted" || status == "scheduled") {
      std::string kind = fu->value("kind", std::string());
      std::replace(kind.begin(), kind.end(), '_', ' ');
      const auto due = util::parse_iso_instant(fu->value("due_at", std::string()), true);
      lines.push_back("My next " + kind + " is " + status + " for " +
                      (due ? cc_local_text(*due, zone).substr(11) : std::string("??:??")) + ".");
    }
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

std::string agenda_command(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& rest) {
  const std::string trimmed = cc_trim(rest);
  const auto sp = trimmed.find_first_of(" \t");
  // With no blank in the text `sp` is `npos` and `substr` takes everything, so a bare verb works.
  // Only the verb is casefolded; the tail keeps its case because it may hold a title.
  const std::string verb = privacy::casefold(trimmed.substr(0, sp));
  const std::string tail = sp == std::string::npos ? "" : cc_trim(trimmed.substr(sp));
  if (verb.empty() || verb == "show" || verb == "status" || verb == "inspect") return agenda_text(con, cfg, clock);
  if (verb == "build" || verb == "draft" || verb == "create") {
    // Nothing is caught here, so an exception from composing the day reaches the caller.
    agenda::compose_today(con, cfg, clock);
    return "I built a draft from today's real anchors.\n" + agenda_text(con, cfg, clock);
  }
  if (verb == "accept") {
    const auto draft = cc_draft_today(con, cfg, clock);
    if (!draft || !agenda::accept(con, clock, *draft)) return "There is no available draft to accept.";
    // Read after the accept, so the reply reflects any follow-up that exists by then and promises
    // an evidence check only if one is scheduled.
    const auto fu = agenda::latest_followup(con, *draft);
    const bool scheduled = fu && fu->value("status", std::string()) == "scheduled";
    return std::string("Accepted. I am holding the plan. ") +
           (scheduled ? "I have scheduled my first evidence check."
                      : "There is nothing assigned to monitor yet; add an intention when ready.") +
           "\n" + agenda_text(con, cfg, clock);
  }
  if (verb == "add") {
    std::vector<std::string> words;
    try {
      words = local_answers::shell_split(tail);
    } catch (const util::ValueError& e) {
      return std::string("quendo: ") + e.what();
    }
    return cc_agenda_add(con, cfg, clock, words);
  }
  if (verb == "recover" || verb == "recovery") return cc_recover(con, cfg, clock);
  if (verb == "adapt" || verb == "replan") return cc_replan(con, cfg, clock);
  if (verb == "undo") return cc_undo(con, cfg, clock);
  return std::string(AGENDA_USAGE);
}

// Maps a sentence to a verb that `agenda_command` knows, or to "now:" plus an activity; it changes
// nothing itself. The patterns are anchored at both ends, so a longer sentence that merely
// contains one does not match.
std::optional<std::string> agenda_phrase(const std::string& line) {
  const std::string n = local_answers::normalised(line);
  struct Phrase {
    const char* pattern;
    const char* verb;
  };
  static const Phrase phrases[] = {
      {R"(^(?:(?:please )?(?:could you |can you )?(?:build|draft|make|plan)(?: out)?(?: me)? (?:my |the |a )?(?:day|today|schedule)(?: for me| for today)?|plan my day)$)",
       "build"},
      {R"(^(?:please )?accept (?:this |the |todays |today's )?plan$)", "accept"},
      {R"(^(?:what's |what is |show me )(?:my |the |todays |today's )?plan$)", "show"},
      {R"(^(?:use the smallest recovery|take the smallest recovery|i'll use the smallest recovery|i will use the smallest recovery)$)",
       "recover"},
      {R"(^(?:please )?(?:adapt|replan) (?:the )?(?:rest of )?(?:my |the )?(?:day|today)$)", "replan"},
      {R"(^(?:undo the replan|restore the old plan|undo the last adaptation)$)", "undo"},
  };
  for (const auto& p : phrases)
    if (talk_pattern(p.pattern, Regex::None).search(n)) return std::string(p.verb);
  Match m;
  const std::string t = cc_trim(line);
  if (talk_pattern(R"(^(?:right now[,\s]+)?i(?:'m| am) (?:currently |doing |working on )?(.*)$)", Regex::Caseless | Regex::DotAll)
          .search(t, m)) {
    std::string act(m.str(1));
    auto edge = [](char c) { return c == ' ' || c == '.' || c == '?' || c == '!'; };
    while (!act.empty() && edge(act.front())) act.erase(0, 1);
    while (!act.empty() && edge(act.back())) act.pop_back();
    if (!act.empty()) return "now:" + act;
  }
  return std::nullopt;
}

// `/now` and the activity phrase: observe and judge.
std::string now_command(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& activity) {
  const std::string what = cc_trim(activity);
  if (what.empty()) return "quendo: usage: /now ACTIVITY";
  // Checked before `observe`, so without an accepted plan the activity is not recorded.
  if (!cc_accepted_today(con, cfg, clock)) return "I need an accepted plan before I can judge whether that is on track.";
  agenda::observe(con, cfg, clock, what, "direct");
  const auto judgment = agenda::judge_execution(con, cfg, clock);
  // The order is fixed: the judgment is made after the new observation and is then handed to the
  // loop. The loop is advanced even when there is no judgment, which is why the early return comes
  // after it.
  const ordered_json advanced = agenda::advance_managerial_loop(con, cfg, clock, judgment);
  if (!judgment) return "I recorded what you are doing, but I do not have enough evidence to judge it yet.";
  const auto real = [&](const char* key) {
    const auto it = judgment->find(key);
    // A missing or non-string field yields an empty text, which the reply below uses to leave out
    // the consequence and recovery lines.
    return it != judgment->end() && it->is_string() ? privacy::rehydrate(con, it->get<std::string>()) : std::string();
  };
  const std::string cls = judgment->value("classification", std::string());
  const std::string rationale = real("rationale"), consequence = real("consequence"), recovery = real("recovery_action");
  if (cls == "on_track") return "I recorded it. " + rationale + " I will keep watching the next transition.";
  // The reply claims that slots were moved only if the loop returned a revision. A "replan"
  // verdict without one falls through to the general answer, which merely offers to adapt the day.
  const bool revised = advanced.contains("revision") && !advanced["revision"].is_null();
  if (cls == "replan" && revised)
    return rationale + "\nIf this continues: " + consequence +
           "\nThe original plan is no longer feasible, so I moved today's flexible slots around fixed commitments and "
           "scheduled a follow-up. You can undo it.";
  std::string out = rationale;
  if (!consequence.empty()) out += "\nIf this continues: " + consequence;
  if (!recovery.empty()) out += "\nSmallest recovery: " + recovery;
  out += cls == "recoverable" ? "\nSay \xE2\x80\x98use the smallest recovery\xE2\x80\x99 and I will check back, or ask me to adapt."
                              : "\nTell me what I have wrong, or ask me to adapt the remaining day.";
  return out;
}

}  // namespace kavio::chat::calendar_commands
