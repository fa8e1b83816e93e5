/*
 * Checks how stored calendar events become custody facts, when a handover contradicts the day
 * before, and which fixed reply the conflict produces. Most tests store events for 10 and 11 March
 * 2026 through the fixture and then call custody_facts or preflight on the same connection, config
 * and clock. The first test follows one conflict all the way into the reasoning packet, where it
 * has to come before the other moves. The last test leaves the database out and hands made-up
 * facts straight to find_consistency_issues.
 */
#include <gtest/gtest.h>

#include "chat/verify/testing/chat_testing.hpp"
#include "chat/verify/chat_reasoning.hpp"
#include "chat/verify/response_policy.hpp"
#include "util/crypto.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;

// The tests count on the fixture's clock standing on 10 March 2026; the two helpers below place
// their events on that day and the next by fixed timestamps.
class Custody : public testing::ChatDbTest {
 protected:
  // The two profile names are what summaries are read against: a custody entry with the preferred
  // name gives presence "yes", one with the co-parent's name gives "no".
  void SetUp() override {
    ChatDbTest::SetUp();
    profile("preferred_name", "Ola");
    profile("family.coparent_name", "Ivo");
  }
  // Stores a daytime entry for 10 March and returns its id. The calendar parameter lets a test put
  // the same summary on a calendar that is not the custody one.
  std::int64_t today(const std::string& summary, const std::string& calendar = "Custody") {
    return event("2026-03-10T08:00:00Z", "2026-03-10T20:00:00Z", {{"calendar", calendar}, {"summary", summary}});
  }
  // The event sits on the Family calendar, so it says nothing about presence on 11 March and shows
  // that a handover need not be on the custody calendar.
  std::int64_t tomorrow(const ordered_json& extra) {
    ordered_json p = {{"calendar", "Family"}, {"summary", "Pickup"}};
    // Keys in extra replace the defaults above or are added to them.
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = *it;
    return event("2026-03-11T17:00:00Z", "2026-03-11T18:00:00Z", p);
  }
};

// The full text is pinned, so a change of wording in reconcile_issue or in the facts' owner_text
// shows up here. It says "your co-parent" because the handover stored by the test names nobody.
const char* const FIXTURE_REPLY =
    "Your custody records conflict. One record says the custody calendar says the children are with you today. "
    "Another says your co-parent hands the children to you tomorrow. I am suspending custody-dependent advice until "
    "this is resolved. Tell me which record is wrong: today's custody state or tomorrow's handover direction.";

// Today's "yes" followed by tomorrow's to_owner is the basic conflict; the test checks the facts,
// the reply, the reasoning record and then the packet.
TEST_F(Custody, ContinuityBreakGivesTheReconciliationReply) {
  today("Kids with Ola");
  const auto handover = tomorrow({{"handover_direction", "to_owner"}});
  const auto facts = custody_facts(con, cfg, clock);
  // Two presence facts, one per day, plus one handover. Tomorrow's presence comes before the
  // handover although it is unknown.
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0].source_ref, "calendar:custody:2026-03-10");
  EXPECT_EQ(facts[0].value, "yes");
  EXPECT_EQ(facts[1].source_ref, "calendar:custody:2026-03-11");
  EXPECT_EQ(facts[1].owner_text, "the custody calendar has no confirmed entry for tomorrow");
  EXPECT_EQ(facts[2].source_ref, "event:" + std::to_string(handover));
  EXPECT_EQ(facts[2].kind, CUSTODY_HANDOVER);

  const auto result = preflight(con, cfg, clock);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->reply, FIXTURE_REPLY);
  EXPECT_EQ(result->decision.source, "structured_consistency_gate");
  EXPECT_EQ(result->decision.purpose, "learn");
  EXPECT_TRUE(result->decision.accepted);
  EXPECT_EQ(result->decision.reason_codes,
            (std::vector<std::string>{"structured_fact_contradiction", "custody_handover_continuity"}));
  ASSERT_EQ(result->issues.size(), 1u);
  EXPECT_EQ(result->issues[0].facts[0], facts[0]);
  // The handover is the third fact, as facts[1] is tomorrow's presence and takes no part in the
  // conflict.
  EXPECT_EQ(result->issues[0].facts[1], facts[2]);
  const auto& a = result->reasoning;
  EXPECT_EQ(a.disposition, "clarify");
  EXPECT_EQ(a.rationale, "Structured records conflict under validator custody_handover_continuity.");
  EXPECT_EQ(a.evidence_refs, (std::vector<std::string>{facts[0].source_ref, facts[2].source_ref}));
  EXPECT_EQ(a.disputed_claims, a.evidence_refs);
  EXPECT_EQ(a.next_move_class, "ask_for_correction");
  EXPECT_EQ(a.brain, "deterministic");
  EXPECT_TRUE(a.verified);
  EXPECT_EQ(a.confidence, 1.0);

  // The packet asks for the correction before anything else.
  const auto packet = build_packet(con, cfg, clock, "what should I do tonight");
  // The issue id is built from the code and both source references joined with "|", hashed, and
  // cut to 12 hex digits. The same two records thus keep the same id, and another handover event
  // gives a different one.
  const std::string digest =
      util::sha256_hex("custody_handover_continuity|calendar:custody:2026-03-10|event:" + std::to_string(handover));
  const std::string issue_id = "issue:custody_handover_continuity:" + digest.substr(0, 12);
  ASSERT_EQ(packet.issues.size(), 1u);
  EXPECT_EQ(packet.issues[0].id, issue_id);
  EXPECT_TRUE(packet.issues[0].blocking);
  ASSERT_FALSE(packet.moves.empty());
  EXPECT_EQ(packet.moves[0].id, "resolve:" + issue_id);
  EXPECT_EQ(packet.moves[0].move_class, "ask_for_correction");
  // A blocking issue must take the general knowledge move off the list, or the model could pick it
  // and pass over the conflict.
  for (const auto& m : packet.moves) EXPECT_NE(m.id, "answer:general_knowledge");
  std::vector<std::string> ids;
  for (const auto& m : packet.moves) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"resolve:" + issue_id, "answer:supported_evidence", "defer:missing_evidence"}));
  EXPECT_EQ(packet.evidence[0].ref, "calendar:custody:2026-03-10");
  EXPECT_EQ(packet.evidence[0].claim, "the custody calendar says the children are with you today");
}

// Each case stores both records and still expects no issue, either because the two agree or
// because one of them gives nothing to compare.
TEST_F(Custody, NoIssueWhenTheFactsAgreeOrSayNothing) {
  struct Case {
    const char* what;
    const char* today_summary;
    ordered_json handover;
  };
  const Case cases[] = {
      {"out after a day with the children", "Kids with Ola", {{"handover_direction", " OUT "}}},
      {"today unknown", "Dentist", {{"handover_direction", "to_owner"}}},
      {"today away, handover to the owner", "Kids with Ivo", {{"handover_direction", "in"}}},
      {"an unknown word gives no fact", "Kids with Ola", {{"handover_direction", "sideways"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp and TearDown are called by hand so that each case starts without the events of the one
    // before. The pairs stay balanced, since the framework runs its own SetUp before the body and
    // TearDown after it.
    TearDown();
    SetUp();
    today(c.today_summary);
    tomorrow(c.handover);
    EXPECT_FALSE(preflight(con, cfg, clock).has_value());
  }
}

// Covers case, blanks and the fall from the flat field to the nested one, with no database
// involved.
TEST_F(Custody, DirectionsAreReadFromDeclaredFieldsOnly) {
  EXPECT_EQ(_typed_handover_direction({{"handover_direction", " OUT "}}), "to_coparent");
  EXPECT_EQ(_typed_handover_direction({{"handover_direction", "To_Co_Parent"}}), "to_coparent");
  EXPECT_EQ(_typed_handover_direction({{"handover_direction", "IN"}}), "to_owner");
  EXPECT_EQ(_typed_handover_direction({{"handover_direction", "later"}, {"custody_handover", {{"direction", "to_owner"}}}}),
            "to_owner");
  // A number in the flat field is no text, so it counts as unreadable and the nested direction is
  // used.
  EXPECT_EQ(_typed_handover_direction({{"handover_direction", 3}, {"custody_handover", {{"direction", "out"}}}}),
            "to_coparent");
  EXPECT_EQ(_typed_handover_direction({{"summary", "handover to Ivo"}}), std::nullopt);
  // custody_handover must be an object; a bare "out" under that key is not taken as a direction.
  EXPECT_EQ(_typed_handover_direction({{"custody_handover", "out"}}), std::nullopt);
}

// The mirror of the basic conflict: the children are away today, yet the owner hands them over
// tomorrow. The "?" forces the nested field to be read, and the name must come out trimmed in the
// reply.
TEST_F(Custody, ANestedDirectionAndANamedCounterpartyContradictToo) {
  today("Kids with Ivo");
  tomorrow({{"handover_direction", "?"}, {"custody_handover", {{"direction", "out"}}}, {"handover_with", " Ivo "}});
  const auto result = preflight(con, cfg, clock);
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(result->reply.find("One record says the custody calendar says the children are away today. Another says "
                               "you hand the children to Ivo tomorrow."),
            std::string::npos)
      << result->reply;
}

// The entry reads as tentative but keeps the value "yes", so the issue stands and only the
// sentence changes.
TEST_F(Custody, AProposalStillContradictsWithItsOwnWording) {
  today("* Kids with Ola (proposal)");
  tomorrow({{"handover_direction", "to_owner"}});
  const auto result = preflight(con, cfg, clock);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->issues[0].facts[0].owner_text,
            "a proposal block on the custody calendar has the children with you today; nothing is confirmed");
}

// Goes through the two ways to get no facts: no event ever stored for the custody calendar, then a
// blank calendar name despite stored events.
TEST_F(Custody, WithoutACustodyCalendarThereAreNoFacts) {
  today("Kids with Ola", "Family");
  tomorrow({{"handover_direction", "to_owner"}});
  EXPECT_TRUE(custody_facts(con, cfg, clock).empty()) << "the custody calendar was never stored";
  today("Kids with Ola");
  EXPECT_FALSE(custody_facts(con, cfg, clock).empty());
  // An explicit empty string is not replaced by the default name "Custody", which would find the
  // event stored above.
  cfg["calendars"]["custody_calendar"] = "";
  EXPECT_TRUE(custody_facts(con, cfg, clock).empty()) << "no custody calendar named";
  EXPECT_TRUE(collect_consistency_issues(con, cfg, clock).empty());
}

TEST_F(Custody, DayMembershipFollowsStartAndEnd) {
  // Began yesterday and runs into today: counts today.
  event("2026-03-09T18:00:00Z", "2026-03-10T09:00:00Z", {{"calendar", "Custody"}, {"summary", "Kids with Ola"}});
  // Began yesterday without an end: only yesterday's.
  event("2026-03-09T18:00:00Z", std::nullopt, {{"calendar", "Custody"}, {"summary", "Kids with Ivo"}});
  // A handover today is never compared: yesterday has no fact.
  event("2026-03-10T10:00:00Z", std::nullopt, {{"calendar", "Family"}, {"handover_direction", "to_coparent"}});
  const auto facts = custody_facts(con, cfg, clock);
  // The checks below index the first two facts, so fewer must stop the test here.
  ASSERT_GE(facts.size(), 2u);
  EXPECT_EQ(facts[0].value, "yes");
  EXPECT_EQ(facts[1].kind, CUSTODY_HANDOVER);
  EXPECT_TRUE(find_consistency_issues(facts).empty());
}

// As text, "" sorts before any timestamp, so without its own clause in the query an event with an
// empty end would belong to no day at all.
TEST_F(Custody, AnEmptyEndReadsAsNoEnd) {
  // Began yesterday with an empty end: only yesterday's, as without an end.
  event("2026-03-09T18:00:00Z", "", {{"calendar", "Custody"}, {"summary", "Kids with Ivo"}});
  event("2026-03-10T08:00:00Z", "", {{"calendar", "Custody"}, {"summary", "Kids with Ola"}});
  const auto handover = event("2026-03-11T17:00:00Z", "", {{"calendar", "Family"}, {"handover_direction", "to_owner"}});
  const auto facts = custody_facts(con, cfg, clock);
  // All three events have empty ends, yet today's presence and tomorrow's handover are both found;
  // the event that began yesterday adds nothing.
  ASSERT_EQ(facts.size(), 3u);
  EXPECT_EQ(facts[0].value, "yes") << facts[0].owner_text;
  EXPECT_EQ(facts[2].source_ref, "event:" + std::to_string(handover));
  EXPECT_EQ(facts[2].value, "to_owner");
  EXPECT_EQ(find_consistency_issues(facts).size(), 1u);
}

TEST_F(Custody, AnUnreadablePayloadReadsAsEmpty) {
  today("Kids with Ola");
  // Raw SQL puts in a payload that is cut off and cannot be parsed.
  con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES ('2026-03-11T09:00:00Z', NULL, 'calendar', '[1, 2')");
  con.commit();
  const auto facts = custody_facts(con, cfg, clock);
  // Only the two presence facts remain. The broken event neither throws nor yields a handover.
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_TRUE(find_consistency_issues(facts).empty());
}

TEST(ConsistencyChecks, HandoversAfterTheirDayBefore) {
  using namespace std::chrono;
  const year_month_day d1{2026y / March / 10}, d2{2026y / March / 11};
  // StructuredFact is filled by position: kind, day, value, source reference, owner text.
  auto presence = [](year_month_day d, const char* v) { return StructuredFact{CUSTODY_PRESENCE, d, v, "calendar:custody:x", "p"}; };
  auto handover = [](year_month_day d, const char* v) { return StructuredFact{CUSTODY_HANDOVER, d, v, "event:1", "h"}; };
  EXPECT_EQ(find_consistency_issues({presence(d1, "no"), handover(d2, "to_coparent")}).size(), 1u);
  EXPECT_EQ(find_consistency_issues({presence(d1, "yes"), handover(d2, "to_owner")}).size(), 1u);
  EXPECT_TRUE(find_consistency_issues({presence(d1, "yes"), handover(d2, "to_coparent")}).empty());
  EXPECT_TRUE(find_consistency_issues({presence(d1, "unknown"), handover(d2, "to_owner")}).empty());
  // A handover on the same day as the presence fact is not compared, since the children may change
  // sides during that day.
  EXPECT_TRUE(find_consistency_issues({presence(d1, "yes"), handover(d1, "to_owner")}).empty());
  // The auto copy matters: the vector is a temporary, so a reference to its element would dangle
  // after this statement.
  const auto issue = find_consistency_issues({presence(d1, "yes"), handover(d2, "to_owner")})[0];
  EXPECT_EQ(issue.scope, "custody");
  EXPECT_EQ(issue.severity, "blocking");
  EXPECT_EQ(issue.facts[0].kind, CUSTODY_PRESENCE);
}

}  // namespace
}  // namespace kavio::chat
