/*
 * Fills a fresh database with a fictional owner's messages, promises, relationship profiles,
 * calendar events, agenda and chat turns, then returns a summary of the row counts. The entry
 * point sets a marker, fixes a reference day and runs the stages in sequence, handing one shared
 * context from stage to stage. Their order matters: vault aliases go into message rows, message
 * ids become the evidence for promises and profiles, and today's event ids feed the agenda. Dates
 * are day offsets from the reference day, converted to UTC text, while message minutes come from a
 * seeded generator. The command wrapper turns a refusal into a return value of 1.
 */
#include "demo/demo.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <ostream>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "agenda/store.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "promises/promises.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::demo {

using nlohmann::ordered_json;

namespace {

constexpr const char* OWNER = "Noor";
constexpr const char* CITY = "Leipzig";

// O marks a line sent by OWNER and C one sent by the contact whose script holds it. demo_messages
// derives the sender, the alias and the is_from_me flag from this choice.
enum Who { O, C };

// One scripted message. days_ago counts back from the reference day, so it is negated before it
// reaches Day::at, and hour is local wall time; the minute is drawn at insertion.
struct Line {
  int days_ago, hour;
  Who who;
  const char* body;
};

// The chat value is both the chat_id of the message rows and the key into DemoSeeding::alias, so
// it must differ between contacts. The word value becomes part of the facts text by which a rerun
// finds an already vaulted contact.
struct Contact {
  const char* full_name;
  const char* first_name;
  const char* word;
  const char* chat;
  std::vector<Line> script;
};

// Each anchor's marker phrase occurs in its one message only.
const std::array<std::pair<const char*, const char*>, 5> ANCHORS = {{
    {"kita_pickup", "from kita at 4 on Thursday"},
    {"swap_weekend", "take the kids next weekend instead"},
    {"cake", "bring the cake on Saturday"},
    {"deck", "send you the Q3 deck by Friday"},
    {"client_email", "sent the client email about the timeline"},
}};

// The order is part of the contract: demo_promises and demo_profiles pick the co-parent, friend
// and colleague by positions 0, 1 and 2. The order of contacts and lines also fixes which
// generated minute each message gets, so inserting a line shifts the minutes of those after it for
// the same seed. The static vector lets callers keep references to its elements.
const std::vector<Contact>& contacts() {
  static const std::vector<Contact> c = {
      {"Jonas Brandt", "Jonas", "co-parent", "wa-coparent",
       {{5, 8, C, "Morning! Mila left her school folder on the hall shelf."},
        {5, 8, O, "Got it, I'll hand it in at drop-off."},
        {4, 18, C, "Heads up: the kita is closed on Monday for staff training."},
        {4, 19, O, "Thanks, I'll plan Monday around that."},
        {3, 12, C, "Could you do Thursday's kita pickup? I'm stuck at work until six."},
        {3, 12, O, "Yes, I'll collect Theo from kita at 4 on Thursday."},
        {2, 9, C, "Mila's swimming kit needs a wash before Friday."},
        {2, 20, O, "Done, it's washed and back in her bag."},
        {2, 8, O, "Both of them slept through last night, by the way."},
        {1, 17, C, "Could we swap weekends? My parents are visiting the weekend after next."},
        {1, 17, O, "Sure, I'll take the kids next weekend instead."},
        {1, 18, C, "Thank you, that really helps."},
        {0, 7, C, "Theo was coughing a lot in the night."},
        {0, 7, O, "Warm honey and lemon worked last time; I'll keep an eye on him."}}},
      {"Ayla Demir", "Ayla", "best friend", "wa-bestie",
       {{5, 21, C, "What a week. How are you holding up?"},
        {5, 21, O, "Busy but fine, work is a lot right now."},
        {4, 13, C, "Still coming on Saturday? We're at home from three."},
        {4, 13, O, "Wouldn't miss it."},
        {3, 19, C, "Could you take care of the cake for Lena's birthday? I'm drowning in prep."},
        {3, 19, O, "Of course, I'll bring the cake on Saturday."},
        {3, 19, C, "You're a star."},
        {2, 22, C, "Which one were you thinking of?"},
        {2, 22, O, "The lemon one, she loved it last year."},
        {1, 12, C, "Perfect. Coffee before, if your morning allows?"},
        {1, 12, O, "I'd love that, let's see how the morning goes."},
        {0, 8, O, "The lemon cake is ordered for Saturday morning."}}},
      {"Priya Raman", "Priya", "colleague", "wa-work",
       {{5, 9, C, "The board wants the Q3 deck by Friday."},
        {5, 9, O, "Understood, I'll send you the Q3 deck by Friday."},
        {4, 16, C, "Did the email to the client about the timeline go out?"},
        {4, 16, O, "Yes, I sent the client email about the timeline and they acknowledged it."},
        {4, 16, C, "Great, keep me copied on any replies."},
        {3, 10, C, "The numbers on slide 6 look stale."},
        {3, 11, O, "Rechecked them, slide 6 is fixed now."},
        {3, 15, C, "Can you loop in finance on the revenue figures?"},
        {3, 15, O, "Done, finance is on the thread."},
        {2, 14, C, "I booked a 30-minute walk-through for 2pm tomorrow."},
        {2, 14, O, "Works for me."},
        {1, 9, C, "Any blockers on the deck?"},
        {1, 9, O, "No blockers so far."},
        {0, 7, O, "Heads-down on the deck this morning."}}},
  };
  return c;
}

// The seeded generator's raw output (fixed by the standard for mt19937)
// mapped to 0..55 by rejection: no library distribution, whose results
// differ between toolchains.
class MinuteDraw {
 public:
  explicit MinuteDraw(std::uint32_t seed) : gen_(seed) {}
  int next() {
    // limit is the largest multiple of 56 that fits in 2^32, namely 4294967264. The 32 raw values
    // from there upwards are drawn again, since keeping them would make some remainders slightly
    // more likely than others. The 64-bit type is needed because 2^32 itself does not fit in 32
    // bits.
    constexpr std::uint64_t span = 56, limit = (std::uint64_t{1} << 32) / span * span;
    for (;;) {
      const std::uint64_t raw = gen_();
      if (raw < limit) return static_cast<int>(raw % span);
    }
  }

 private:
  std::mt19937 gen_;
};

// The reference date with its time zone. Offsets passed to its methods are calendar days, negative
// for the past, so callers need no knowledge of month ends or clock changes.
struct Day {
  std::chrono::year_month_day date;
  std::string zone;

  // The local wall time on this date plus `days` as a UTC instant.
  util::Instant at(int days, int hour, int minute = 0) const {
    const std::chrono::year_month_day d{std::chrono::sys_days{date} + std::chrono::days{days}};
    // The calendar date is moved first and its own midnight looked up, rather than adding
    // multiples of 24 hours to today's midnight, because a local day can last 23 or 25 hours.
    const auto start = util::local_day_bounds(d, zone).first;
    const util::Instant t = start + std::chrono::hours(hour) + std::chrono::minutes(minute);
    // Adding hours to midnight gives elapsed time, which differs from wall time once the UTC
    // offset changes during the day. If clocks go forward from +60 to +120 minutes before 08:00,
    // midnight plus 8 hours reads 09:00; the shift is 60, and subtracting it gives 08:00 again. On
    // a day without a change the shift is 0.
    const int shift = util::to_local(t, zone).offset_minutes - util::to_local(start, zone).offset_minutes;
    return t - std::chrono::minutes(shift);
  }
  std::string text(int days, int hour, int minute = 0) const { return util::iso_utc(at(days, hour, minute)); }
  // The end of the local day `days` away: the midnight that starts the next.
  std::string end_of(int days) const { return util::iso_utc(at(days + 1, 0)); }
  unsigned weekday(int days) const {
    return std::chrono::weekday{std::chrono::sys_days{date} + std::chrono::days{days}}.c_encoding();
  }
};

// These match the numbering of c_encoding(), where Sunday is 0.
constexpr unsigned THURSDAY = 4, FRIDAY = 5, SATURDAY = 6;

// The search starts at tomorrow, so the result is 1 to 7 and today does not count: on a Friday,
// the next Friday is 7 days away. The loop ends only for a wd from 0 to 6.
int days_to_next(const Day& day, unsigned wd) {
  for (int d = 1;; ++d)
    if (day.weekday(d) == wd) return d;
}
// The mirror of days_to_next, giving -1 to -7: on a Thursday, the last Thursday is -7. It has the
// same requirement that wd lies in 0 to 6.
int days_to_last(const Day& day, unsigned wd) {
  for (int d = -1;; --d)
    if (day.weekday(d) == wd) return d;
}

std::int64_t count(store::Db& con, const char* sql) { return con.scalar_int(sql).value_or(0); }

}  // namespace

// Only the numbers, the owner, the place and the time come from the summary. The contact kinds,
// "today and tomorrow" and "1 accepted agenda" are literal text, so a change to the seeded content
// may need a matching change here.
std::string DemoSummary::describe() const {
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  return "Seeded a fictional demo profile (\"" + owner + "\", " + place + ").\n  " + n(messages) +
         " WhatsApp-style messages across " + n(chats) + " chats (co-parent, best friend, colleague)\n  " +
         n(promises) + " promises (" + n(promises_open) + " open, " + n(promises_kept) + " kept, " +
         n(promises_renegotiated) + " renegotiated) sourced from those messages\n  " + n(relationship_profiles) +
         " relationship profiles with confidence + evidence\n  " + n(calendar_events) +
         " calendar anchors across today and tomorrow\n  1 accepted agenda for today with " + n(agenda_blocks) +
         " blocks (" + n(protected_intentions) + " protected intention)\n  " + n(chat_turns) +
         " chat turns of history\nDemo mode marked at " + seeded_at +
         ". This database now contains only fictional data.";
}

namespace {

// What every stage of the seed reads: the reference day, its clock, and the
// rows written so far that later rows cite.
struct DemoSeeding {
  // The reference members point at objects owned by seed() or its caller, which must outlive this
  // struct.
  store::Db& con;
  const ordered_json& cfg;
  const Day& day;
  const util::FixedClock& ref;
  const std::string& ref_text;
  // No message or chat turn is dated after the moment of seeding: one the
  // script places later in the morning is dated the minute before it instead.
  const util::Instant latest;
  const std::uint32_t draw_seed;
  // Filled by demo_vault_contacts and read by demo_messages through operator[], which would
  // quietly yield an empty alias for a chat that had not been vaulted.
  std::map<std::string, std::string> alias{};        // chat -> alias
  // Filled by demo_messages. Later stages read it with at(), so an anchor whose marker phrase
  // matched no message throws std::out_of_range instead of citing a wrong row.
  std::map<std::string, std::int64_t> anchor{};      // anchor name -> its message
};

// The contacts into the vault.
void demo_vault_contacts(DemoSeeding& seed) {
  store::Db& con = seed.con;
  // A seed that failed before its messages left the contacts vaulted: they are reused, not doubled.
  for (const auto& c : contacts()) {
    const std::string facts = std::string("fictional demo ") + c.word;
    // Both the name and the demo facts must match, so an entity with the same real name but other
    // facts is not taken for the demo contact.
    const auto known = con.scalar_text("SELECT alias FROM entities WHERE real_value = ? AND safe_facts = ? ORDER BY id",
                                       {c.full_name, facts});
    seed.alias[c.chat] = known ? *known : privacy::add_entity(con, c.full_name, "person", c.word, {c.first_name}, facts);
  }
}

// The messages, remembering each anchor's message.
void demo_messages(DemoSeeding& seed) {
  store::Db& con = seed.con;
  MinuteDraw minutes(seed.draw_seed);
  {
    // One prepared statement serves all lines, and the enclosing block ends its lifetime before
    // the commit below.
    auto ins = con.prepare(
        "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, sender_alias, ts, body,"
        " is_from_me, ingested_at) VALUES ('whatsapp', ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const auto& c : contacts()) {
      for (std::size_t i = 0; i < c.script.size(); ++i) {
        const Line& l = c.script[i];
        const std::string sender = l.who == O ? OWNER : c.full_name;
        // A minute is drawn for each line even when the cap then replaces the time, so the
        // sequence for later lines does not depend on when the seed runs. Seeded at 07:20:30,
        // latest is 07:19, and a line drawn as 07:41 today is stored as 07:19.
        const std::string ts = util::iso_utc(std::min(seed.day.at(-l.days_ago, l.hour, minutes.next()), seed.latest));
        ins.reset();
        // The record id joins the chat and the line's position, for example "demo-wa-work-0",
        // which keeps it unique across the scripts. The owner's lines get a null alias, and ts
        // also serves as the ingestion time.
        ins.bind_all({std::string("demo-") + c.chat + "-" + std::to_string(i), c.chat, sender, sender,
                      l.who == O ? store::Param(nullptr) : store::Param(seed.alias[c.chat]), ts, l.body, l.who == O, ts});
        ins.run();
        // The id must be read straight after the insert, before another insert replaces it.
        // Anchors are found by their text, so rewording a scripted message must keep its marker
        // phrase intact.
        const std::int64_t id = con.last_insert_rowid();
        for (const auto& [name, marker] : ANCHORS)
          if (std::string_view(l.body).find(marker) != std::string_view::npos) seed.anchor[name] = id;
      }
    }
  }
  con.commit();
}

// The promises through the ledger, committed as one step.
void demo_promises(DemoSeeding& seed) {
  store::Db& con = seed.con;
  const auto& co = contacts()[0];
  const auto& friend_ = contacts()[1];
  const auto& colleague = contacts()[2];
  struct PromiseRow {
    const char* to;
    const char* what;
    // anchor names an entry of ANCHORS, and the message found for it becomes the promise's
    // provenance.
    std::string made, anchor;
    std::optional<std::string> due;
    const char* status;
  };
  const std::string pickup_made = seed.day.text(-3, 12);
  // The taking of the later value below keeps the due time from preceding the promise itself. On a
  // Monday the last Thursday is 4 days back and ends at the midnight starting day -3, before the
  // promise made at noon that day, so the made time is used. On a Saturday that Thursday ends at
  // the start of day -1, which is later and wins. Comparing the strings works because UTC
  // timestamps in one fixed ISO format sort by time.
  const std::string pickup_end = seed.day.end_of(days_to_last(seed.day, THURSDAY));
  const std::vector<PromiseRow> rows = {
      {colleague.full_name, "Send Priya the Q3 deck by Friday", seed.day.text(-5, 9), "deck",
       seed.day.end_of(days_to_next(seed.day, FRIDAY)), "open"},
      {friend_.full_name, "Bring the lemon cake to Ayla's on Saturday", seed.day.text(-3, 12), "cake",
       seed.day.end_of(days_to_next(seed.day, SATURDAY)), "open"},
      {co.full_name, "Pick Theo up from kita on Thursday at 16:00", pickup_made, "kita_pickup",
       std::max(pickup_made, pickup_end), "kept"},
      {colleague.full_name, "Email the client about the project timeline", seed.day.text(-4, 16), "client_email",
       seed.day.text(-4, 16), "kept"},
      {co.full_name, "Take the kids the weekend after next (custody swap)", seed.day.text(-1, 17), "swap_weekend",
       std::nullopt, "renegotiated"},
  };
  // Ids are kept in the order of rows, so the second loop can pair promise_ids[i] with rows[i].
  std::vector<std::int64_t> promise_ids;
  for (const auto& r : rows) {
    promises::NewPromise np;
    np.made_to = r.to;
    np.what = r.what;
    np.made_on_utc = r.made;
    np.due_by_utc = r.due;
    np.source = "message";
    np.provenance = std::vector<std::string>{"message:" + std::to_string(seed.anchor.at(r.anchor))};
    promise_ids.push_back(promises::insert_promise(con, np));
  }
  // Statuses are applied in a second pass over the inserted promises. Rows marked "open" are
  // skipped and stay as insert_promise left them.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (std::string(rows[i].status) != "open")
      promises::set_status(con, promise_ids[i], rows[i].status, &seed.ref, false);
  con.commit();
}

// The relationship profiles.
void demo_profiles(DemoSeeding& seed) {
  store::Db& con = seed.con;
  const auto& co = contacts()[0];
  const auto& friend_ = contacts()[1];
  const auto& colleague = contacts()[2];
  // The highest anchor id, written to each profile as the message it was profiled through.
  // Contacts are inserted in order, so it belongs to the colleague's chat: with ids starting at 1,
  // the client_email message is 14 + 12 + 4 = 30.
  std::int64_t through = 0;
  for (const auto& [name, id] : seed.anchor) through = std::max(through, id);
  // Turns anchor names into a JSON array of "message:<id>" strings, the same form of reference
  // that the promises use as provenance.
  const auto refs = [&seed](std::initializer_list<const char*> names) {
    ordered_json out = ordered_json::array();
    for (const char* n : names) out.push_back("message:" + std::to_string(seed.anchor.at(n)));
    return util::json_text(out);
  };
  struct ProfileRow {
    // A reference is enough here because contacts() returns a static vector.
    const Contact& who;
    const char* kind;
    double confidence;
    int confirmed;
    // A braced list of plain strings becomes a JSON array, whereas a list made up entirely of key
    // and value pairs, like the calendar payload, becomes an object.
    ordered_json codes;
    std::string evidence;
    const char* summary;
  };
  const std::vector<ProfileRow> profiles = {
      {co, "co_parent", 0.9, 1, {"co_scheduling", "childcare_logistics", "custody_swaps"},
       refs({"kita_pickup", "swap_weekend"}),
       "Co-parent; shares custody of the two kids and coordinates school, kita and weekend handovers."},
      {friend_, "close_friend", 0.82, 1, {"frequent_social_contact", "mutual_favours"}, refs({"cake"}),
       "Close friend; warm, social thread about weekends, favours and family birthdays."},
      {colleague, "colleague", 0.74, 0, {"work_deadlines", "deliverable_pressure"}, refs({"deck", "client_email"}),
       "Work colleague; demanding, deadline-driven exchanges about decks, clients and reviews."},
  };
  for (const auto& r : profiles)
    con.exec("INSERT INTO relationship_profiles(source, sender_raw, relationship_kind, summary, confidence, evidence,"
             " reason_codes, user_confirmed, profiled_through_message_id, created_at, updated_at)"
             " VALUES ('whatsapp', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {r.who.full_name, r.kind, r.summary, r.confidence, r.evidence, util::json_text(r.codes), r.confirmed,
              through, seed.ref_text, seed.ref_text});
  con.commit();
}

// The calendar anchors; today's event ids.
std::vector<std::int64_t> demo_calendar(DemoSeeding& seed) {
  store::Db& con = seed.con;
  struct EventRow {
    // day is an offset from the reference day, 0 for today and 1 for tomorrow; the times are local
    // wall time.
    int day, start_h, start_m, end_h, end_m;
    const char *summary, *location, *calendar;
  };
  const std::vector<EventRow> events = {
      {0, 8, 0, 8, 20, "School drop-off for Mila", "Lindenau Primary School", "Family"},
      {0, 10, 0, 11, 0, "Team planning meeting", "Office", "Work"},
      {1, 8, 0, 8, 20, "School drop-off for Mila", "Lindenau Primary School", "Family"},
      {1, 9, 30, 10, 15, "Dentist appointment", "Zahnarztpraxis am Markt", "Personal"},
      {1, 14, 0, 15, 0, "One-to-one with Priya", "Office", "Work"},
  };
  std::vector<std::int64_t> today_events;
  for (const auto& e : events) {
    const std::string ts = seed.day.text(e.day, e.start_h, e.start_m);
    const ordered_json payload = {{"summary", e.summary},       {"location", e.location}, {"calendar", e.calendar},
                                  {"all_day", false},           {"sensitivity", 1},       {"fixture_origin", "demo"},
                                  {"confidence", 1.0},          {"freshness_ttl", "24h"}};
    con.exec("INSERT INTO events(ts, ts_end, source, type, tier, payload, ingested_at)"
             " VALUES (?, ?, 'calendar', 'appointment', 1, ?, ?)",
             {ts, seed.day.text(e.day, e.end_h, e.end_m), util::json_text(payload), ts});
    // Only today's ids are returned, because demo_agenda judges roles for today's events alone.
    // The id has to be taken before the next insert.
    if (e.day == 0) today_events.push_back(con.last_insert_rowid());
  }
  con.commit();
  return today_events;
}

// The agenda: the roles judged beforehand, so composing asks no model.
std::int64_t demo_agenda(DemoSeeding& seed, const std::vector<std::int64_t>& today_events) {
  store::Db& con = seed.con;
  // Each role row refers to its event as "event:<id>". The rows are committed before compose_today
  // runs, so they are in place when the agenda is built.
  for (const auto id : today_events)
    con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, rationale, confidence, judged_at, brain,"
             " user_confirmed) VALUES (?, 'attend', 'owner', 'The owner is hands-on for this commitment.', 0.95, ?,"
             " 'local', 1)",
             {"event:" + std::to_string(id), seed.ref_text});
  con.commit();
  const std::int64_t agenda_id = agenda::compose_today(con, seed.cfg, seed.ref);
  agenda::Intention in;
  in.title = "Draft the Q3 deck";
  in.duration_minutes = 60;
  in.priority = 80;
  in.reason = "Protect focus before the day fragments, because the deck is due Friday.";
  in.consequence = "Slipping risks a rushed deck and a broken promise to Priya.";
  in.purpose = "Guard one real block of deep work so that Friday does not become a late-night scramble.";
  in.desired_outcome = "A first full draft ready to send to Priya.";
  in.next_action = "Open last quarter's deck and update the revenue section first.";
  in.obstacle = "The morning fills up with messages and small asks.";
  // The sequence is compose, add the intention, then accept. All three calls use the 07:30
  // reference clock, so the hour at which the seed really runs does not reach them. demo_counts
  // later counts the 'intention' blocks under the returned agenda id.
  agenda::add_intention(con, seed.cfg, seed.ref, in);
  agenda::accept(con, seed.ref, agenda_id);
  return agenda_id;
}

// The chat history, replies stored with vault values replaced.
void demo_chat_history(DemoSeeding& seed) {
  store::Db& con = seed.con;
  struct Turn {
    int day, hour, minute;
    const char *question, *reply;
  };
  const std::vector<Turn> turns = {
      {-1, 20, 30, "What's still open with Ayla?",
       "The lemon cake for Lena's birthday on Saturday is still open; the rest with Ayla is weekend plans."},
      {0, 6, 45, "What does today look like?",
       "School drop-off at 8, the team planning meeting at 10, and an hour protected first thing for the Q3 deck."},
      {0, 6, 46, "Do I owe Priya anything?",
       "The Q3 deck by Friday is the live one; the client email and the slide 6 numbers are done."},
  };
  // The reply is scrubbed against the vault, so the contacts must be there before this stage. The
  // question is stored as written. Times are capped as for messages: seeded at 06:30, today's
  // 06:45 and 06:46 turns are both dated 06:29.
  for (const auto& t : turns)
    con.exec("INSERT INTO chat_turns(created_at, question, reply_aliased, model_replayable) VALUES (?, ?, ?, 1)",
             {util::iso_utc(std::min(seed.day.at(t.day, t.hour, t.minute), seed.latest)), t.question,
              privacy::scrub(con, t.reply, false)});
  con.commit();
}

// The counts, over the whole database.
void demo_counts(store::Db& con, std::int64_t agenda_id, DemoSummary& s) {
  // Whole-table counts describe the demo alone only where the tables were empty beforehand. The
  // agenda figures are instead limited to agenda_id. seeded_at is not set here; seed() fills it in
  // first.
  s.owner = OWNER;
  s.place = CITY;
  s.messages = count(con, "SELECT COUNT(*) FROM messages");
  s.chats = count(con, "SELECT COUNT(DISTINCT chat_id) FROM messages");
  s.promises = count(con, "SELECT COUNT(*) FROM promises");
  s.promises_open = count(con, "SELECT COUNT(*) FROM promises WHERE status = 'open'");
  s.promises_kept = count(con, "SELECT COUNT(*) FROM promises WHERE status = 'kept'");
  s.promises_renegotiated = count(con, "SELECT COUNT(*) FROM promises WHERE status = 'renegotiated'");
  s.relationship_profiles = count(con, "SELECT COUNT(*) FROM relationship_profiles");
  s.calendar_events = count(con, "SELECT COUNT(*) FROM events WHERE source = 'calendar'");
  s.agenda_id = agenda_id;
  s.agenda_blocks = con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ?", {agenda_id}).value_or(0);
  s.protected_intentions =
      con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND kind = 'intention'", {agenda_id})
          .value_or(0);
  s.chat_turns = count(con, "SELECT COUNT(*) FROM chat_turns");
}

}  // namespace

DemoSummary seed(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::uint32_t seed) {
  // Only a fresh database.
  const auto m = count(con, "SELECT COUNT(*) FROM messages"), p = count(con, "SELECT COUNT(*) FROM promises");
  // This also stops a second run after a success, or after a failure that came once the messages
  // were committed. A failure before that leaves both counts at 0, so the seed can be run again.
  if (m || p)
    throw DemoRefused("database is not empty (found " + std::to_string(m) + " message(s) and " + std::to_string(p) +
                      " promise(s)); `demo seed` only runs on a fresh database so it can never contaminate a real "
                      "profile");
  // Marked before the first fictional row: a seed that fails part-way leaves
  // "seeding", so what it wrote is still known to be fiction.
  store::kv_set(con, MARK_KEY, SEEDING);
  con.commit();

  // The reference time: 07:30 local on the clock's local date.
  const std::string zone = util::configured_zone(cfg);
  // The date is taken after conversion to local time: 23:30 UTC is already the next day in a zone
  // at +60 minutes. The local day count is then reused as a plain calendar date.
  const auto today = std::chrono::floor<std::chrono::days>(util::to_local(clock.now(), zone).wall);
  const Day day{std::chrono::year_month_day{std::chrono::sys_days{today.time_since_epoch()}}, zone};
  // The stages that need a current time get this fixed one, so their results do not vary with the
  // hour of seeding.
  const util::FixedClock ref(day.at(0, 7, 30));
  const std::string ref_text = util::iso_utc(ref.now());

  // The cap comes from the real clock, not the reference one: at 09:12:40 it is 09:11.
  DemoSeeding s{con, cfg, day, ref, ref_text,
             std::chrono::floor<std::chrono::minutes>(clock.now()) - std::chrono::minutes(1), seed};
  demo_vault_contacts(s);
  demo_messages(s);
  demo_promises(s);
  demo_profiles(s);
  // The calendar stage runs first, as its result is the argument of the agenda stage.
  const std::int64_t agenda_id = demo_agenda(s, demo_calendar(s));
  demo_chat_history(s);

  // The mark: the real moment of seeding.
  DemoSummary summary;
  summary.seeded_at = util::iso_utc(clock.now());
  // This replaces the "seeding" value after the last stage has finished, so a timestamp under the
  // key means the seed ran to its end. The counts that follow only read.
  store::kv_set(con, MARK_KEY, summary.seeded_at);
  con.commit();
  demo_counts(con, agenda_id, summary);
  return summary;
}

int seed_command(store::Db& con, const ordered_json& cfg, const util::Clock& clock, std::ostream& out,
                 std::ostream& err) {
  // Only DemoRefused is handled here; any other exception passes on to the caller, with the mark
  // showing how far the seed got. Nothing is printed to out unless seeding succeeded.
  try {
    out << seed(con, cfg, clock).describe() << std::endl;
    return 0;
  } catch (const DemoRefused& e) {
    err << "quendo: " << e.user_message() << std::endl;
    return 1;
  }
}

}  // namespace kavio::demo
