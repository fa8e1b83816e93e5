/*
 * Seeds rows through a test database, renders the facts block with build_context, and compares the
 * resulting text by whole lines or by exact fragments. The database tests share one fixture whose
 * connection, config and clock also go into the code under test, so every expected date and age
 * follows from that clock, which reads 2026-03-10 12:00 UTC. Rows must be written before the block
 * is rendered, and a second render in the same test shows the effect of later writes. The last two
 * tests call the line and age formatters directly and need no database.
 */
#include "chat/talk/context.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

#include "capabilities/snapshot.hpp"
#include "chat/agent/operator.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "commitments/projectors.hpp"
#include "context/heartbeats.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "privacy/vault.hpp"
#include "promises/promises.hpp"

namespace kavio::chat::context {
namespace {

using nlohmann::ordered_json;

// Splits on newlines and keeps blank lines inside the block. A final newline adds no empty entry,
// so the comparison cannot tell whether the block ends with one.
std::vector<std::string> ctx_test_lines(const std::string& block) {
  std::vector<std::string> out;
  std::istringstream in(block);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

class ContextBlock : public testing::ChatDbTest {
 protected:
  // The flag sets both user_confirmed and the source, so an unconfirmed promise looks like one
  // detected in a message. No due date is set. Returns the id from add_promise.
  std::int64_t promise(const std::string& what, bool confirmed) {
    promises::NewPromise p;
    p.made_to = "Sam";
    p.what = what;
    p.made_on_utc = "2026-03-09T10:00:00Z";
    p.user_confirmed = confirmed;
    p.source = confirmed ? "manual" : "whatsapp";
    return promises::add_promise(con, p);
  }
  std::string block(const std::string& question = "", const std::string& channel = "text") {
    return build_context(con, cfg, clock, question, channel);
  }
  // Records a calendar sync at the clock's now minus ago: synced(5 minutes) stores 11:55. The age
  // in the block is exact only while the clock stands still between this call and the render.
  void synced(std::chrono::minutes ago) {
    ::kavio::context::heartbeats::run(con, "calendar", util::iso_utc(clock.now() - ago), std::nullopt);
    con.commit();
  }
};

// A small profile: one vaulted contact, one unconfirmed promise, a calendar
// that never synced. Exactly these lines, the capability block last.
TEST_F(ContextBlock, SmallProfileGivesExactlyTheseLines) {
  // The question stays empty below, so this contact must add no line to the block.
  privacy::add_entity(con, "Sam Ortega", "person", "friend");
  promise("send the photos", false);
  // The whole vector is compared, so an extra, missing or reordered line fails the test, not just
  // changed wording.
  std::vector<std::string> expected = {
      FENCE_OPEN,
      "The owner is typing to you.",
      "Now: 2026-03-10 12:00 (UTC). Today: 2026-03-10. Kid day: unknown \xe2\x80\x94 custody calendar not connected "
      "yet (say so if asked; never guess).",
      "Current sensor evidence: UNKNOWN; do not infer what the owner is doing.",
      "No calendar events in the next 7 days (calendar mirror never synced \xe2\x80\x94 an empty or short list here is "
      "not evidence of an empty day, say so rather than implying the day is free).",
      "Awaiting your confirmation: 1 detected promise from their messages that they have not confirmed. These are "
      "guesses, not facts. Do not recite them, do not count them at the owner, and do not raise them unless they ask.",
  };
  // Taken from chat_block rather than spelled out, so its wording can change freely; what is
  // checked here is its place, after the promise line and before the closing fence.
  for (const auto& l : ctx_test_lines(capabilities::chat_block(con, clock))) expected.push_back(l);
  expected.push_back(FENCE_CLOSE);
  EXPECT_EQ(ctx_test_lines(block()), expected);
}

// No gender was given: the model reads of the owner as "the owner" or "they".
TEST_F(ContextBlock, ThePromptsNeverSayHeOrHimOfTheOwner) {
  // Puts the awaiting-confirmation sentence into the block, since it speaks about the owner at
  // length and would otherwise go unchecked.
  promise("call back", false);
  const std::string texts[] = {chat_operator::INSTRUCTION, channel_block(""), channel_block("voice"), block()};
  for (const auto& text : texts) {
    std::string word;
    // Runs one step past the end with a space standing in, so that a word ending the text is
    // compared too.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const char c = i < text.size() ? text[i] : ' ';
      // The cast is needed because the text holds UTF-8 dashes: their bytes can be negative as
      // char, which isalpha must not be given.
      if (std::isalpha(static_cast<unsigned char>(c))) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        continue;
      }
      // Compares whole words, so "the" and "this" pass. An apostrophe also ends a word, so "he's"
      // is caught as "he".
      EXPECT_TRUE(word != "he" && word != "him" && word != "his" && word != "himself")
          << "'" << word << "' near: " << text.substr(i > 60 ? i - 60 : 0, 90);
      word.clear();
    }
  }
}

TEST_F(ContextBlock, ChannelLineAndPromiseCounts) {
  // Index 0 is the opening fence; the channel line comes right after it.
  EXPECT_EQ(ctx_test_lines(block("", "voice"))[1],
            "The owner is SPEAKING to you out loud right now and will hear this answer in the voice conversation.");
  EXPECT_EQ(channel_block(""), "The owner is typing to you.");
  // Must run before the two inserts below, while the table has no unconfirmed promise.
  EXPECT_EQ(block().find("Awaiting your confirmation"), std::string::npos) << "no unconfirmed promise, no line";
  promise("call back", false);
  promise("return the book", false);
  EXPECT_NE(block().find("Awaiting your confirmation: 2 detected promises from"), std::string::npos);
}

TEST_F(ContextBlock, CalendarStateByTheAgeOfTheLastSync) {
  struct Case {
    int minutes_ago;
    std::string words;
  };
  // Minutes are counted whole, but 90 minutes is 1.5 hours and reads as 2, so hours are rounded.
  // The stale warning is absent at 90 minutes and present at 180.
  const std::vector<Case> cases = {
      {0, "(calendar mirror synced just now)"},
      {1, "(calendar mirror synced 1 minute ago)"},
      {12, "(calendar mirror synced 12 minutes ago)"},
      {90, "(calendar mirror synced 2 hours ago)"},
      {180,
       "(calendar mirror last synced 3 hours ago \xe2\x80\x94 TREAT AS STALE, recent changes may be missing; say so "
       "before advising from it)"},
  };
  for (const auto& c : cases) {
    synced(std::chrono::minutes(c.minutes_ago));
    EXPECT_NE(block().find("No calendar events in the next 7 days " + c.words + "."), std::string::npos)
        << c.minutes_ago << "\n" << block();
  }
  // Text that is no timestamp must still give a block, with its own wording in place of an age.
  con.exec("UPDATE heartbeats SET last_ok = 'yesterday' WHERE connector = 'calendar'");
  con.commit();
  EXPECT_NE(block().find("calendar mirror sync time unreadable \xe2\x80\x94 treat this list as unverified"),
            std::string::npos);
}

TEST_F(ContextBlock, EventLinesOfTheWeek) {
  synced(std::chrono::minutes(5));
  event("2026-03-13T09:30:00Z", "2026-03-13T10:00:00Z", {{"summary", "Dentist"}, {"location", "Clinic"}});
  event("2026-03-14T00:00:00Z", "2026-03-15T00:00:00Z", {{"summary", "Trip"}, {"all_day", true}});
  // With now at 10 March, the seven-day window ends on the 17th, so an event on the 20th falls
  // outside.
  event("2026-03-20T09:00:00Z", "2026-03-20T10:00:00Z", {{"summary", "Too late"}});
  const auto lines = ctx_test_lines(block());
  const auto at = std::find(lines.begin(), lines.end(), "Next 7 days (calendar mirror synced 5 minutes ago):");
  // Must be an ASSERT: if the heading is missing, at equals end() and the reads of at + 1 and at +
  // 2 would be undefined.
  ASSERT_NE(at, lines.end()) << block();
  EXPECT_EQ(*(at + 1), "- Fri 2026-03-13 09:30 Dentist @ Clinic");
  EXPECT_EQ(*(at + 2), "- Sat 2026-03-14 all day: Trip");
  EXPECT_EQ(block().find("Too late"), std::string::npos);
}

TEST_F(ContextBlock, KidDayUnknownWhileTheCustodyCalendarNeverDelivered) {
  // The summary sounds like a kid day, but the event sits on the "Family" calendar, so the answer
  // stays unknown and does not become yes or no.
  event("2026-03-10T08:00:00Z", "2026-03-10T18:00:00Z", {{"summary", "Kids with me"}, {"calendar", "Family"}});
  EXPECT_NE(block().find("Kid day: " + std::string(KID_DAY_UNKNOWN) + "."), std::string::npos);
}

TEST_F(ContextBlock, DraftAgendaShowsTheGuessWithItsNote) {
  con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES"
           " ('2026-03-10', 'UTC', 'draft', '2026-03-10T07:00:00Z', '2026-03-10T07:00:00Z')");
  // Read before the next insert, which would replace it with the id of an agenda block.
  const auto id = con.last_insert_rowid();
  // Two kinds are stored: the "guess" block must be shown with its note, the "free" one must be
  // left out.
  con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, status) VALUES"
           " (?, '2026-03-10T14:00:00Z', '2026-03-10T15:00:00Z', 'Errands', 'guess', 'flexible', 'planned'),"
           " (?, '2026-03-10T15:00:00Z', '2026-03-10T16:00:00Z', 'Unassigned', 'free', 'flexible', 'planned')",
           {id, id});
  con.commit();
  const std::string b = block();
  EXPECT_NE(b.find("Today's supervised agenda (draft):\n- 14:00-15:00 Errands [flexible] goal=none (a guess for this "
                   "slot; not something they agreed to)\n"),
            std::string::npos)
      << b;
  EXPECT_EQ(b.find("Unassigned"), std::string::npos);
}

TEST_F(ContextBlock, ProfileFactsAndNotifications) {
  profile("home.city", "Lisbon");
  // Stored with 0 and 0.4 in place of the defaults used for home.city; this fact must not be
  // listed as confirmed.
  profile("work.role", "guess", 0, 0.4);
  // The message holds a line break on purpose: it must come out as a space so that one
  // notification stays on one line.
  con.exec("INSERT INTO recommendations(ts, domain, type, intervention_level, message, reason_codes, features_used,"
           " delivered) VALUES ('2026-03-10T09:00:00Z', 'health', 'nudge', 2, 'Take a\nbreak', '[\"quiet_hours\"]',"
           " '[\"sleep:7d\"]', 1)");
  con.commit();
  const std::string b = block();
  EXPECT_NE(b.find("Confirmed facts about you:\n- home.city: Lisbon\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("work.role"), std::string::npos);
  EXPECT_NE(b.find("Recent notifications I sent (id / text / why / context):\n- #1 nudge L2 said=\"Take a break\""
                   " why=[quiet_hours] outcome=none context=sleep:7d\n"),
            std::string::npos)
      << b;
}

TEST_F(ContextBlock, ConnectedContextOnlyForANamedNodeWithNeighbours) {
  // A question that names a node without neighbours gets no section, and the
  // standing anchors are not used either.
  const auto lonely = graph::upsert_node(con, clock, "person", "lonely", ordered_json::object(),
                                         [] { graph::Fields f; f.label = "Rosalind"; return f; }());
  // Without a stored node the checks below would pass for the wrong reason, as there would be
  // nothing to find.
  ASSERT_GT(lonely, 0);
  con.commit();
  // Matching ignores case, and the result is the label as stored, not as typed.
  EXPECT_EQ(_question_names(con, "what about rosalind?"), std::vector<std::string>{"Rosalind"});
  EXPECT_EQ(block("what about Rosalind?").find("Connected context:"), std::string::npos);
  EXPECT_EQ(block("").find("Connected context:"), std::string::npos);
}

TEST_F(ContextBlock, ConnectedContextFromAVaultedName) {
  const std::string alias = privacy::add_entity(con, "Sam Ortega", "person", "friend");
  graph::Fields person;
  // The node is labelled with the vault alias, not the real name. The question's name therefore
  // leads to the alias, the alias to this node, and the edge to the club.
  person.label = alias;
  const auto sam = graph::upsert_node(con, clock, "person", "sam", ordered_json::object(), person);
  graph::Fields org;
  org.label = "Harbour Rowing Club";
  const auto club = graph::upsert_node(con, clock, "organization", "club", ordered_json::object(), org);
  graph::add_edge(con, clock, sam, club, "member_of", ordered_json::object());
  con.commit();
  EXPECT_EQ(_question_names(con, "How is sam ortega doing?"), std::vector<std::string>{alias});
  const auto lines = connected_lines(con, clock, "How is Sam Ortega doing?");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Harbour Rowing Club"), std::string::npos) << lines[0];
  // rfind with position 0 can match only at the start, which makes this a starts-with check.
  EXPECT_EQ(lines[0].rfind("- ", 0), 0u);
  const std::string b = block("How is Sam Ortega doing?");
  EXPECT_NE(b.find("Connected context:\n" + lines[0] + "\n"), std::string::npos) << b;
}

TEST_F(ContextBlock, KidDayFromTheCustodyCalendar) {
  // The event summary names the owner by this stored name. Together with the "Custody" calendar it
  // turns the answer into yes; synced() is not called here.
  profile("preferred_name", "Ola");
  event("2026-03-10T08:00:00Z", "2026-03-10T18:00:00Z", {{"summary", "Kids with Ola"}, {"calendar", "Custody"}});
  EXPECT_NE(block().find("Kid day: yes."), std::string::npos) << block();
}

TEST_F(ContextBlock, LooseEndsCarryTheirDueDay) {
  promises::NewPromise p;
  p.made_to = "Sam";
  p.what = "send the forms";
  p.made_on_utc = "2026-03-09T10:00:00Z";
  // Midnight on the 13th is the end of the 12th, so the line is expected to say due 2026-03-12.
  p.due_by_utc = "2026-03-13T00:00:00Z";
  const auto id = promises::add_promise(con, p);
  // Needs the id from add_promise, so the promise row must exist first; the block is rendered only
  // after this projection.
  commitments::projectors::project_promise(con, cfg, clock, id);
  con.commit();
  const std::string b = block();
  const auto at = b.find("Loose ends still open:\n- ");
  ASSERT_NE(at, std::string::npos) << b;
  // The search starts at the heading, so a match earlier in the block does not count.
  EXPECT_NE(b.find(": you said you'd send the forms (due 2026-03-12)\n", at), std::string::npos) << b;
  EXPECT_EQ(b.find("Awaiting your confirmation"), std::string::npos);
}

TEST(ContextLines, PromiseLineForms) {
  // There is no ref, so the id leads the line. The direction makes Bea the one who promised; the
  // entry below has no direction and reads "you said you'd".
  const ordered_json pending = {{"id", 4}, {"what", "call back"}, {"made_to", "Bea"}, {"direction", "other_to_owner"},
                                {"user_confirmed", 0}};
  EXPECT_EQ(_promise_line(pending, "UTC"), "- 4: Bea said they'd call back (source message unknown; detected, awaiting your confirmation)");
  EXPECT_EQ(_promise_line(pending, "UTC", std::string("WhatsApp from Bea")),
            "- 4: Bea said they'd call back (WhatsApp from Bea; detected, awaiting your confirmation)");
  const ordered_json mine = {{"ref", "obligation:9"}, {"what", "pay rent"}, {"user_confirmed", 1}, {"due_by", "2026-03-06T23:00:00Z"}};
  // 23:00 UTC on 6 March is midnight on the 7th in Berlin, the end of the 6th there, hence due
  // 2026-03-06.
  EXPECT_EQ(_promise_line(mine, "Europe/Berlin"), "- obligation:9: you said you'd pay rent (due 2026-03-06)");
}

TEST(ContextAge, Words) {
  EXPECT_EQ(age_words(30), "just now");
  EXPECT_EQ(age_words(61), "1 minute ago");
  // 3599 seconds is just short of 60 minutes and must read 59: minutes are cut, not rounded up.
  EXPECT_EQ(age_words(59 * 60 + 59), "59 minutes ago");
  EXPECT_EQ(age_words(3 * 3600), "3 hours ago");
  EXPECT_EQ(age_words(3 * 86400), "3 days ago");
}

}  // namespace
}  // namespace kavio::chat::context
