// The owner's calendar, agenda and message words in chat, answered by code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "actions/executors/calendar.hpp"
#include "actions/executors/native_mcp.hpp"
#include "calendar/caldav_client.hpp"
#include "calendar/testing/caldav_testing.hpp"
#include "chat/talk/calendar_commands.hpp"
#include "chat/talk/local_answers.hpp"
#include "chat/talk/messages_lookup.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "privacy/vault.hpp"
#include "testing/peers/mail_servers.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;

// Fixture for the tests below. Each sends a chat line through `ask` or calls a lookup directly,
// then checks reply, route and rows. The expected dates rest on a clock standing at 2026-03-10
// 12:00 UTC, so "tomorrow" is 2026-03-11.
class Commands : public testing::ChatDbTest {
 protected:
  // Clears the routes first, so a later check on `routes` speaks only of the latest line. An empty
  // result means that no local command took the line, which differs from a refusal, since a
  // refusal is a reply.
  std::optional<std::string> ask(const std::string& line) {
    routes.clear();
    return local_answers::answer_locally(con, cfg, clock, line, &routes);
  }
  // Gives -1 when the query yields no value, so a missing result cannot pass for a real count of
  // 0.
  std::int64_t count(const std::string& sql) { return con.scalar_int(sql).value_or(-1); }
  // Stores one message. Leaving `alias` empty writes a NULL `sender_alias`, while `sender_raw`
  // still holds the number; the tests use this to get a sender whom the reply must not identify.
  std::int64_t message(const std::string& source, const std::string& chat, const std::string& body,
                       const std::string& ts, const std::optional<std::string>& alias, bool from_me = false,
                       const std::string& sender = "+441234567890") {
    // The counter makes each record id distinct even within one source and chat: the first two
    // WhatsApp rows of a test become `whatsapp1` and `whatsapp2`.
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me)"
             " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             {source, source + std::to_string(++seq), chat, sender, alias, ts, body, from_me ? 1 : 0});
    con.commit();
    return con.last_insert_rowid();
  }
  std::vector<std::string> routes;
  int seq = 0;
};

TEST_F(Commands, EventRefusalsWriteNothing) {
  // Each entry breaks one rule. 24:00 is just past the last hour, 13pm is outside the twelve-hour
  // clock, and 2026-02-30 has the ISO shape but is no real day. `--time` without a value gets the
  // reply that names `--at`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/event Standup --at 24:00", "quendo: invalid time '24:00'"},
      {"/event Standup --at 13pm", "quendo: invalid time '13pm'"},
      {"/event Standup --at 9:75", "quendo: invalid time '9:75'"},
      {"/event Standup --at", "quendo: --at requires a value"},
      {"/event Standup --time", "quendo: --at requires a value"},
      {"/event Standup --at 10 --duration x", "quendo: --duration requires whole minutes"},
      {"/event Standup --at 10 --duration 0", "quendo: --duration must be positive minutes"},
      {"/event Standup --at 10 --date someday", "quendo: invalid --date (expected YYYY-MM-DD, today, or tomorrow)"},
      {"/event Standup --at 10 --date 2026-02-30", "quendo: invalid --date (expected YYYY-MM-DD, today, or tomorrow)"},
      {"/event Standup", std::string("quendo: ") + calendar_commands::EVENT_USAGE},
      {"/event 'Standup --at 10", "quendo: No closing quotation"},
  };
  for (const auto& [line, reply] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ask(line), reply);
    // A refusal still reports the `event` route, because the line was recognised as a command and
    // answered here.
    EXPECT_EQ(routes, std::vector<std::string>{"event"});
  }
  // Counted once after the loop, so a row left by any one of the refused lines fails the test.
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_outbox"), 0);
}

TEST_F(Commands, ClockReadingOfTheEventCommand) {
  using calendar_commands::read_time;
  // Twelve is the special case of the twelve-hour clock: 12am becomes hour 0 and 12pm stays 12,
  // while other pm hours gain 12, as 9.30 p.m. gives 21:30.
  EXPECT_EQ(read_time("12am"), std::make_pair(0, 0));
  EXPECT_EQ(read_time("12pm"), std::make_pair(12, 0));
  EXPECT_EQ(read_time("9.30 p.m."), std::make_pair(21, 30));
  EXPECT_EQ(read_time("07:05"), std::make_pair(7, 5));
  // Hour 0 is valid only without a suffix; with am or pm the hours run from 1 to 12, so this
  // throws instead of meaning midnight.
  EXPECT_THROW(read_time("0am"), util::ValueError);
}

// The explicit command creates the entry end to end against a CalDAV server.
TEST_F(Commands, EventCommandLandsInRadicale) {
  kavio::testing::peers::Radicale radicale;
  // The collection has to exist before the command runs, and a status of 300 or more ends the test
  // here, not later with a misleading reply.
  ASSERT_LT(calendar::testing::make_calendar(radicale, "custody", "Custody"), 300);
  namespace ce = actions::executors::calendar;
  // Bridges two client interfaces: the executor's abstract one and the concrete CalDAV client.
  // Each has its own calendar and resource types, so every call copies fields across and adds no
  // logic of its own.
  class Adapter final : public ce::CaldavClient {
   public:
    explicit Adapter(const ce::CaldavLogin& l)
        : c_(calendar::caldav::ClientOptions{l.url, l.username, l.password, l.ca_file, 30.0}) {}
    std::vector<ce::CaldavCalendar> calendars() override {
      std::vector<ce::CaldavCalendar> out;
      for (const auto& c : c_.calendars()) out.push_back({c.url, c.display_name});
      return out;
    }
    // The time window goes through unchanged, and href, data and etag are all carried back for
    // each resource found.
    std::vector<ce::CaldavResource> search(const ce::CaldavCalendar& cal, util::Instant s, util::Instant e) override {
      std::vector<ce::CaldavResource> out;
      for (auto& r : c_.resources({cal.url, cal.display_name}, s, e)) out.push_back({r.href, r.data, r.etag});
      return out;
    }
    void save(const ce::CaldavCalendar& cal, const std::string& href, const std::string& uid,
              const std::string& ics) override {
      c_.put({cal.url, cal.display_name}, href, uid, ics);
    }
    void remove(const std::string& href) override { c_.remove(href); }

   private:
    calendar::caldav::CaldavClient c_;
  };
  ce::set_default_client_factory([](const ce::CaldavLogin& l) { return std::make_unique<Adapter>(l); });
  // The effect leaves through the core's own action server, which reads the
  // owner's configuration file and the CalDAV password variable it names.
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  // Must come before the next line, since building a `std::string` from a null pointer is
  // undefined. Without the variable the test fails; it is not skipped.
  ASSERT_TRUE(build);
  actions::executors::native_mcp::set_server_command(std::string(build) + "/core/kavio-core");
  // These settings serve the code in this process; the same values are written to a file below for
  // the action server. `app_password_env` holds the name of a variable, not the password itself.
  cfg["calendars"] = {{"caldav_url", radicale.base_url() + "/"},
                      {"username", radicale.login().user},
                      {"ca_file", radicale.ca_file().string()},
                      {"app_password_env", "QUENDO_CALDAV_CHAT_TEST_PW"},
                      {"custody_calendar", "Custody"}};
  {
    // The enclosing block closes the stream, so the file is flushed and complete before the
    // command below runs.
    std::ofstream file(dir_ / "config.yaml");
    file << "timezone: UTC\ncalendars:\n";
    // `dump()` writes strings in JSON quotes, which YAML also reads, so the colons in the URL
    // cannot be taken for key separators.
    for (const auto& [key, value] : cfg["calendars"].items()) file << "  " << key << ": " << value.dump() << "\n";
  }
  // The variables last as long as this object, so it has to stay alive across the `ask` call that
  // follows.
  const kavio::util::testing::ScopedEnv env({{"QUENDO_CONFIG", (dir_ / "config.yaml").string()},
                                       {"QUENDO_CALDAV_CHAT_TEST_PW", radicale.login().password}});
  // 9.30pm reads as 21:30 and tomorrow is 2026-03-11; with no `--duration` the default 15 minutes
  // put the end at 21:45.
  EXPECT_EQ(ask("/event Dentist --at 9.30pm --date tomorrow"), "calendar event #1 created: Dentist 2026-03-11 21:30-21:45");
  EXPECT_EQ(routes, std::vector<std::string>{"event"});
  const auto row = con.query_one("SELECT action_type, status, reason_codes, source_refs, proposed_by FROM action_outbox WHERE id = 1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("action_type"), "calendar.create");
  EXPECT_EQ(row->get_text("status"), "executed");
  EXPECT_EQ(ordered_json::parse(row->get_text("reason_codes")), ordered_json::array({"user_calendar_create"}));
  EXPECT_EQ(ordered_json::parse(row->get_text("source_refs")), ordered_json::array({"chat"}));
  // Asks the server directly, without the adapter, so the checks below rest on what was really
  // stored and not on the reply's word.
  const auto held = calendar::testing::dav(
      radicale, "REPORT", "/" + radicale.login().user + "/custody/",
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"/></c:filter></c:calendar-query>)");
  EXPECT_NE(held.body.find("SUMMARY:Dentist"), std::string::npos) << held.body;
  // The stored start is UTC text. It shows the same 21:30 as the reply because the configured zone
  // is UTC.
  EXPECT_NE(held.body.find("20260311T213000Z"), std::string::npos) << held.body;
  // Both settings live outside the fixture, so they are emptied here to keep them from reaching a
  // later test in the same process.
  ce::set_default_client_factory({});
  actions::executors::native_mcp::set_server_command("");
}

TEST_F(Commands, PhraseDraftsWaitForTheOwnersOk) {
  // No day word means today, and 13:00 plus the default 15 minutes ends at 13:15. The reply's
  // title is the general "Calendar event", not "lunch".
  EXPECT_EQ(ask("add lunch to my calendar at 1pm"),
            "calendar action #1 waits for your OK: Calendar event 2026-03-10 13:00-13:15");
  EXPECT_EQ(routes, std::vector<std::string>{"calendar_draft"});
  auto row = con.query_one("SELECT status, disposition FROM action_outbox WHERE id = 1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("status"), "proposed");
  EXPECT_EQ(row->get_text("disposition"), "conversation_confirm");
  // A relative time counts from the clock: 12:00 plus 10 minutes starts at 12:10 and ends at
  // 12:25. The title loses its article and gains a capital.
  EXPECT_EQ(ask("put a test event in my calendar in 10 minutes"),
            "calendar action #2 waits for your OK: Test event 2026-03-10 12:10-12:25");
  EXPECT_EQ(ask("tomorrow at 9:15 create an event called Team sync"),
            "calendar action #3 waits for your OK: Team sync 2026-03-11 09:15-09:30");
  // Zero minutes would start at the present moment, which is not in the future, so the phrase is
  // recognised but refused.
  EXPECT_EQ(ask("book it in 0 minutes"), "quendo: relative event time must be in the future");
  // Negations, cancellations, questions and mere mentions are no instruction.
  for (const char* line : {"don't add an event at 3pm", "can you add a meeting at 3pm?",
                           "the meeting I put in my calendar for 10 is cancelled", "my schedule looks full",
                           "never book anything at 5", "add a meeting for 2 hours"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ask(line));
  }
  // Just the three drafts above left rows; the refused phrase and the six ignored lines added
  // none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_outbox"), 3);
}

TEST_F(Commands, AgendaVerbsAndPhrases) {
  // Asked before anything is built, so the order of this test matters. The literal is split after
  // `\x98` because the `b` of "build" is a hex digit and would otherwise be read into the escape.
  EXPECT_EQ(ask("/agenda"), "I have not built today's agenda yet. Say \xe2\x80\x98" "build my day\xe2\x80\x99 or use `/agenda build`.");
  EXPECT_EQ(ask("/agenda frobnicate"), calendar_commands::AGENDA_USAGE);
  EXPECT_EQ(ask("/agenda add"), std::string("quendo: ") + calendar_commands::AGENDA_ADD_USAGE);
  EXPECT_EQ(ask("/agenda add Report --minutes"), "quendo: --minutes requires a value");
  EXPECT_EQ(ask("/agenda accept"), "There is no available draft to accept.");
  EXPECT_EQ(ask("I'm working on the quarterly report."),
            "I need an accepted plan before I can judge whether that is on track.");
  const auto built = ask("Could you build my day?");
  ASSERT_TRUE(built);
  // `rfind(text, 0) == 0` is a prefix test: only the opening is fixed, and the plan's details
  // after it may vary.
  EXPECT_EQ(built->rfind("I built a draft from today's real anchors.\nToday's plan is draft.", 0), 0u) << *built;
  EXPECT_EQ(routes, std::vector<std::string>{"agenda"});
  const auto accepted = ask("accept today's plan");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->rfind("Accepted. I am holding the plan. ", 0), 0u) << *accepted;
  EXPECT_NE(accepted->find("Today's plan is accepted."), std::string::npos) << *accepted;
  EXPECT_EQ(ask("what's my plan")->rfind("Today's plan is accepted.", 0), 0u);
  EXPECT_FALSE(ask("my plan is fine"));
}

// Recovery, re-planning, undo and the activity report answer from the day in use.
TEST_F(Commands, DayInUseVerbsAnswerFromTheAcceptedPlan) {
  EXPECT_EQ(ask("/agenda recover"), "an accepted agenda is required");
  EXPECT_EQ(ask("/agenda replan"), "an accepted agenda is required");
  EXPECT_EQ(ask("/now"), "quendo: usage: /now ACTIVITY");
  // Order matters: build makes the draft, add puts work into it, and accept turns it into the plan
  // that the verbs below require.
  ASSERT_TRUE(ask("/agenda build"));
  ASSERT_TRUE(ask("/agenda add Write the report --minutes 60"));
  ASSERT_TRUE(ask("/agenda accept"));
  EXPECT_EQ(ask("/agenda recover"), "there is no recoverable drift to commit to");
  // Compared as a difference, because earlier steps may already have recorded observations.
  const auto before = count("SELECT COUNT(*) FROM agenda_observations");
  const auto now = ask("/now cooking");
  ASSERT_TRUE(now);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_observations"), before + 1) << "the activity is recorded";
  EXPECT_EQ(now->find("not available"), std::string::npos) << *now;
  const auto replanned = ask("please replan the rest of my day");
  ASSERT_TRUE(replanned);
  EXPECT_EQ(replanned->rfind("I moved today's remaining flexible slots around. ", 0), 0u) << *replanned;
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_followups WHERE kind = 'replan'"), 1);
  const auto undone = ask("undo the replan");
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->rfind("I undid the last adaptation and restored ", 0), 0u) << *undone;
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions WHERE changes LIKE '%\"undo\"%'"), 1);
}

TEST_F(Commands, MessageListsNameSendersOnlyByAlias) {
  const std::string anna = privacy::add_entity(con, "Anna Berg", "person", "contact");
  message("whatsapp", "anna@s", "Dinner at 8?", "2026-03-09T18:05:00Z", anna);
  // The owner's own message is the latest in Anna's chat and carries no alias, yet the thread must
  // still be listed under her name, with the text marked "You:".
  message("whatsapp", "anna@s", "Sounds good", "2026-03-09T18:07:00Z", std::nullopt, true, "me");
  message("whatsapp", "4499@s", "Your parcel\nis here", "2026-03-08T09:00:00Z", std::nullopt);
  // More than seven days before the clock's date, so this chat must be missing from the list
  // although its sender has an alias.
  message("whatsapp", "old@s", "long ago", "2026-02-01T09:00:00Z", anna);
  const auto reply = ask("/messages whatsapp");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply,
            "Here are the WhatsApp conversations active this week:\n"
            "- Anna Berg \xe2\x80\x94 Mon 09 Mar 18:07. You: Sounds good\n"
            "- an unnamed contact \xe2\x80\x94 Sun 08 Mar 09:00. an unnamed contact: Your parcel is here\n"
            "Ask naturally for more, for example: \xe2\x80\x9cWhat did we decide?\xe2\x80\x9d or \xe2\x80\x9cShow me "
            "the conversation with Sam.\xe2\x80\x9d");
  EXPECT_EQ(reply->find("+4412"), std::string::npos);
  EXPECT_TRUE(routes.empty()) << "message lookups never replay into a model";
  EXPECT_EQ(ask("/signal"), "I do not have any active Signal message threads from the last 7 days.");
  const auto all = ask("/messages");
  ASSERT_TRUE(all);
  EXPECT_NE(all->find("- Anna Berg \xc2\xb7 WhatsApp \xe2\x80\x94"), std::string::npos) << *all;
}

TEST_F(Commands, MessageSearchIsLiteral) {
  const std::string anna = privacy::add_entity(con, "Anna Berg", "person", "contact");
  // Holds an "a" followed later by a "b", so the search for `a%b` would find it if `%` acted as an
  // SQL wildcard.
  message("mail", "t1", "a big bag", "2026-03-01T10:00:00Z", anna);
  message("mail", "t2", "50% off_now \\o/ it's here", "2026-03-02T10:00:00Z", std::nullopt);
  EXPECT_EQ(ask("/messages a%b"), "I looked back a year through your messages and found nothing matching 'a%b'.");
  // The last query is 10000 percent signs, which must come back as an ordinary "nothing found"
  // reply; the short ones each occur literally in the second message.
  for (const std::string& q : std::vector<std::string>{"50%", "off_now", "\\o/", "it's", std::string(10000, '%')}) {
    const auto r = messages_lookup::messages_context(con, cfg, clock, q, "mail");
    if (q.size() < 100) EXPECT_NE(r.find("Email with an unnamed contact"), std::string::npos) << q << "\n" << r;
    else EXPECT_EQ(r.rfind("I looked back a year through your Email messages", 0), 0u);
  }
  // A vaulted name finds the threads its alias sent.
  const auto r = messages_lookup::messages_context(con, cfg, clock, "anna", "");
  EXPECT_EQ(r.rfind("Email with Anna Berg \xe2\x80\x94 latest 1 messages:\nSun 01 Mar 10:00 Anna Berg: a big bag", 0), 0u) << r;
}

TEST_F(Commands, LongThreadsCarryTheirNote) {
  // Writes 21 messages, one more than the 20 shown, so message 0 drops out and the excerpt opens
  // with "and then the pipe", plainly mid-thread. The padded minutes keep the timestamps in order
  // as text.
  for (int i = 0; i < 21; ++i)
    message("signal", "plumber", i == 1 ? "and then the pipe" : "pipe news " + std::to_string(i),
            "2026-03-09T10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z", std::nullopt);
  const auto r = messages_lookup::messages_context(con, cfg, clock, "pipe", "signal");
  EXPECT_NE(r.find("latest 20 messages:"), std::string::npos);
  EXPECT_NE(r.find("I read back 20 messages and may still be mid-thread"), std::string::npos) << r;
}

TEST_F(Commands, MessageQuestionsWhileTheAgentLoopIsOff) {
  message("whatsapp", "plumber@s", "I can come Tuesday", "2026-03-09T10:00:00Z", std::nullopt, false, "the plumber");
  const auto r = ask("last messages from the plumber");
  ASSERT_TRUE(r);
  // The sender text "the plumber" has no alias, so the thread is found but still headed "an
  // unnamed contact".
  EXPECT_EQ(r->rfind("WhatsApp with an unnamed contact \xe2\x80\x94 latest 1 messages:", 0), 0u) << *r;
  const auto active = ask("any texts from someone");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->rfind("Here are the conversations active this week:", 0), 0u) << *active;
  EXPECT_FALSE(ask("what did my sister send about the trip"));
  // One word plus 29 more makes a line of 30 words, which must be left unanswered here although it
  // opens with a message word.
  std::string longline = "messages";
  for (int i = 0; i < 29; ++i) longline += " word";
  EXPECT_FALSE(ask(longline));
}

}  // namespace
}  // namespace kavio::chat
