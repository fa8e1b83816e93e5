/*
 * Runs the four harness calls against the fixture's database and checks the JSON they return, plus
 * the stored rows where the answer holds only an id. Reply texts are built by appending a marked
 * reasoning block to prose, and record requests by changing members of one valid assessment. The
 * cases pair an accepted input with close variants that are refused, so that each expected reason
 * code or error has a single cause.
 */
#include "chat/verify/harness_calls.hpp"

#include <gtest/gtest.h>

#include "chat/verify/testing/chat_testing.hpp"
#include "privacy/vault.hpp"
#include "util/errors.hpp"

namespace kavio::chat::harness {
namespace {

using nlohmann::ordered_json;

// The connection, configuration, clock and seeding helpers such as snapshot(), profile() and
// event() are inherited; this class adds only what the record cases need.
class HarnessCalls : public chat::testing::ChatDbTest {
 protected:
  std::int64_t cases() { return *con.scalar_int("SELECT COUNT(*) FROM reasoning_cases"); }
  // The base assessment passes every check of record_case, so a refusal comes from the changes
  // passed in. Each change replaces a whole member: {"rationale": "x"} leaves the other members as
  // they are.
  ordered_json record_request(ordered_json assessment_changes) {
    ordered_json a = {{"disposition", "answer"},
                      {"purpose", "reduce_work"},
                      {"rationale", "The calendar shows it."},
                      {"confidence", 0.9},
                      {"evidence_refs", ordered_json::array({"event:1"})},
                      {"disputed_claims", ordered_json::array()},
                      {"required_capabilities", ordered_json::array()},
                      {"next_move", "Leave at nine."},
                      {"next_move_class", "inform"},
                      {"verified", true},
                      {"brain", "cloud"},
                      {"candidate_action_id", "answer:supported_evidence"}};
    for (auto it = assessment_changes.begin(); it != assessment_changes.end(); ++it) a[it.key()] = *it;
    return ordered_json{{"assessment", a},
                        {"source_kind", "chat_request"},
                        {"source_id", "req-12345678"},
                        {"response_kind", "chat"},
                        {"response_id", "1"},
                        {"model", "m"}};
  }
};

// The markers stand on their own lines around the dumped payload. Since the result is plain text,
// it can be passed in again as prose to get a text with two blocks.
std::string with_block(const std::string& prose, const ordered_json& payload) {
  return prose + "\n[[kavio-reasoning]]\n" + payload.dump() + "\n[[/kavio-reasoning]]";
}

// Takes the branch of enforce that builds a packet, since the requests carry neither allowed
// references nor capability states.
TEST_F(HarnessCalls, EnforceAgainstThePacketOfTheQuestion) {
  snapshot();
  auto run = [&](const std::string& text) {
    return enforce(con, cfg, clock, {{"text", text}, {"question", "hello"}, {"require_candidate", true}});
  };
  // Only the references vary between calls, so the refused and the accepted reply below differ in
  // nothing but their evidence.
  const auto general = [](std::vector<std::string> refs) {
    return ordered_json{{"candidate_action_id", "answer:general_knowledge"},
                        {"evidence_refs", refs},
                        {"rationale", "A greeting."},
                        {"confidence", 0.9}};
  };
  // The packet for "hello" does not offer message:9, so the citation cannot be traced and the
  // prose is replaced by a fixed reply.
  const auto cited = run(with_block("Hello!", general({"message:9"})));
  EXPECT_FALSE(cited["decision"]["accepted"].get<bool>());
  EXPECT_EQ(cited["decision"]["reason_codes"], ordered_json::array({"untraceable_evidence"}));
  EXPECT_EQ(cited["reply"],
            "I nearly gave you an answer I couldn't back up, so I've dropped it and changed nothing. Ask me to show the "
            "evidence and we'll go from there.");
  const auto plain = run(with_block("Hello!", general({})));
  EXPECT_TRUE(plain["decision"]["accepted"].get<bool>());
  EXPECT_EQ(plain["reasoning"]["disposition"], "answer");
  EXPECT_EQ(plain["reply"], "Hello!");
  // The inner result serves as prose for the outer call, giving two blocks in one text; even
  // identical blocks count as ambiguous.
  EXPECT_EQ(run(with_block(with_block("Hello!", general({})), general({})))["decision"]["reason_codes"],
            ordered_json::array({"ambiguous_reasoning_envelope"}));
  // Without a block there is no candidate to read, which is refused here because run sets
  // require_candidate.
  EXPECT_EQ(run("Hello!")["decision"]["reason_codes"], ordered_json::array({"missing_candidate_selection"}));
  // The block markers must stay out of the reply on both paths, refused and accepted.
  for (const auto& r : {cited, plain}) EXPECT_EQ(r["reply"].get<std::string>().find("[[kavio-"), std::string::npos);
  EXPECT_EQ(plain["issues"], ordered_json::array());
}

// Leaves require_candidate out, which reads as false, so a declaration without candidate_action_id
// can be accepted.
TEST_F(HarnessCalls, EnforceWithoutAPacket) {
  const ordered_json decl = {{"decision", "answer"},           {"rationale", "r"},
                             {"confidence", 0.9},              {"evidence_refs", ordered_json::array({"event:2"})},
                             {"next_move", "Go."},             {"next_move_class", "inform"},
                             {"disputed_claims", ordered_json::array()},
                             {"required_capabilities", ordered_json::array({"mail"})}};
  // event:2 is on the allowed list, so the evidence holds and the state of `mail` is the one
  // reason for refusal.
  const auto refused = enforce(con, cfg, clock,
                               {{"text", with_block("Sure.", decl)},
                                {"allowed_evidence_refs", ordered_json::array({"event:2"})},
                                {"capability_states", {{"mail", "setup_required"}}}});
  EXPECT_EQ(refused["decision"]["reason_codes"], ordered_json::array({"required_capability_unavailable"}));
  // Same text with no states given: the optional map stays empty, and the declared need for `mail`
  // no longer blocks the reply.
  const auto accepted =
      enforce(con, cfg, clock,
              {{"text", with_block("Sure.", decl)}, {"allowed_evidence_refs", ordered_json::array({"event:2"})}});
  EXPECT_TRUE(accepted["decision"]["accepted"].get<bool>());
  // A number as text fails in harness_text, and an array as request fails earlier, in
  // harness_object.
  EXPECT_THROW(enforce(con, cfg, clock, {{"text", 3}}), util::ValueError);
  EXPECT_THROW(enforce(con, cfg, clock, ordered_json::array()), util::ValueError);
}

// No snapshot() call precedes the packet, which is why the calendar evidence is expected stale and
// its capability deferred.
TEST_F(HarnessCalls, PacketWithoutASnapshot) {
  const auto p = packet(con, cfg, clock, {{"question", "is my calendar ok"}});
  ASSERT_EQ(p["evidence"].size(), 1u);
  EXPECT_EQ(p["evidence"][0]["ref"], "capability:calendar");
  EXPECT_EQ(p["evidence"][0]["freshness"], "stale");
  EXPECT_EQ(p["evidence"][0]["capability_state"], "deferred");
  EXPECT_FALSE(p["evidence"][0].contains("tainted"));
  std::vector<std::string> ids;
  for (const auto& m : p["candidate_actions"]) ids.push_back(m["id"].get<std::string>());
  // Compares the order of the candidates as well as their ids.
  EXPECT_EQ(ids, (std::vector<std::string>{"answer:supported_evidence", "recover:calendar", "defer:missing_evidence"}));
  EXPECT_EQ(p["capability_states"].size(), 24u);
}

TEST_F(HarnessCalls, PreflightOnTheCustodyFixture) {
  // With nothing seeded there is nothing to reconcile, and the empty result arrives as JSON null.
  EXPECT_TRUE(preflight(con, cfg, clock, ordered_json::object()).is_null());
  profile("preferred_name", "Ola");
  profile("family.coparent_name", "Ivo");
  // The first event puts the children with the holder of preferred_name on 10 March; the second is
  // a handover to the owner on 11 March. Together they must give exactly one issue.
  event("2026-03-10T08:00:00Z", "2026-03-10T20:00:00Z", {{"calendar", "Custody"}, {"summary", "Kids with Ola"}});
  event("2026-03-11T17:00:00Z", std::nullopt, {{"calendar", "Family"}, {"handover_direction", "to_owner"}});
  const auto r = preflight(con, cfg, clock, ordered_json::object());
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["decision"]["source"], "structured_consistency_gate");
  EXPECT_EQ(r["issues"].size(), 1u);
  EXPECT_EQ(r["issues"][0]["facts"][0]["source_ref"], "calendar:custody:2026-03-10");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r["reply"].get<std::string>().rfind("Your custody records conflict.", 0), 0u);
}

TEST_F(HarnessCalls, RecordTheDoneWhenCases) {
  // The contact has to be registered before the call, because the stored rationale is expected to
  // carry its alias in place of the name.
  privacy::add_entity(con, "Jo Marsh", "person", "contact");
  const auto named = record(con, clock, record_request({{"rationale", "Jo Marsh asked."}}));
  ASSERT_TRUE(named.contains("id")) << named.dump();
  EXPECT_EQ(*con.scalar_text("SELECT rationale FROM reasoning_cases WHERE id = ?", {named["id"].get<std::int64_t>()}),
            "[[Contact1]] asked.");

  // Silence is the one decision that may leave next_move empty; an empty class is accepted for
  // every decision.
  const auto silent = record(con, clock, record_request({{"disposition", "silence"}, {"next_move", ""}, {"next_move_class", ""}}));
  EXPECT_TRUE(silent.contains("id")) << silent.dump();

  // 65 distinct references are one more than MAX_REFS (64) allows.
  ordered_json many = ordered_json::array();
  for (int i = 0; i < 65; ++i) many.push_back("event:" + std::to_string(i));
  const auto before = cases();
  EXPECT_EQ(record(con, clock, record_request({{"evidence_refs", many}})), (ordered_json{{"error", "invalid evidence"}}));
  // The unchanged count shows that the refusal came before the insert.
  EXPECT_EQ(cases(), before);

  // Overlong text is cut, not refused: 1000 characters are stored as 800.
  const auto longer = record(con, clock, record_request({{"rationale", std::string(1000, 'a')}}));
  EXPECT_EQ(con.scalar_text("SELECT rationale FROM reasoning_cases WHERE id = ?", {longer["id"].get<std::int64_t>()})->size(),
            800u);
  EXPECT_THROW(record(con, clock, {{"source_kind", "x"}}), util::ValueError) << "no assessment";
}

}  // namespace
}  // namespace kavio::chat::harness
