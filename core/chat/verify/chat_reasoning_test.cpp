/*
 * Builds chat reasoning packets from a test database and compares the evidence, issues and moves
 * that come out. A test writes rows or a capability snapshot, commits, calls build_packet with the
 * shared connection, config and clock, and then reads the packet through move_ids, evidence_refs
 * and find. Expected freshness rests on the fixture clock, which stands at noon UTC on 10 March
 * 2026. Two closing tests call valid_reference and freshness_of directly, without the database.
 */
#include "chat/verify/chat_reasoning.hpp"

#include <gtest/gtest.h>

#include "chat/verify/testing/chat_testing.hpp"
#include "commitments/obligations.hpp"
#include "privacy/vault.hpp"
#include "util/crypto.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;

std::vector<std::string> move_ids(const ChatReasoningPacket& p) {
  std::vector<std::string> out;
  for (const auto& m : p.moves) out.push_back(m.id);
  return out;
}

std::vector<std::string> evidence_refs(const ChatReasoningPacket& p) {
  std::vector<std::string> out;
  for (const auto& e : p.evidence) out.push_back(e.ref);
  return out;
}

// Gives the first item with this reference, or null when there is none. The pointer leads into the
// packet's own evidence, so it must not outlive the packet, and a test that is unsure of the item
// asserts non-null before reading it.
const EvidenceItem* find(const ChatReasoningPacket& p, const std::string& ref) {
  for (const auto& e : p.evidence)
    if (e.ref == ref) return &e;
  return nullptr;
}

class Packet : public testing::ChatDbTest {
 protected:
  // Inserts one promise row with a fixed made_on and a fixed confidence of 0.8. The constant
  // confidence lets the Commitments test show that the packet takes its confidence from the
  // confirmed flag and not from this column.
  std::int64_t promise(const std::string& what, const std::string& made_to, const std::string& source, int confirmed,
                       const std::string& direction = "owner_to_other",
                       const std::optional<std::string>& due = std::nullopt) {
    con.exec(
        "INSERT INTO promises(made_to, what, made_on, due_by, source, user_confirmed, provenance, due_basis, "
        "confidence, direction) VALUES (?, ?, '2026-03-01T10:00:00Z', ?, ?, ?, '[]', 'unresolved', 0.8, ?)",
        {made_to, what, due, source, confirmed, direction});
    // The row id belongs to the latest insert on this connection, so it is read before anything
    // else can insert.
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Runs the obligations step over the stored promises. Tests call it after their promise inserts
  // and before build_packet, whose commitment evidence carries obligation references and not
  // promise ids.
  void project() { commitments::obligations::for_context(con, cfg, clock); }
};

// With nothing persisted the state list still has its full length, and each entry falls back to
// deferred, so callers can index it without checking for a snapshot.
TEST_F(Packet, WithoutASnapshotEveryCapabilityIsDeferred) {
  const auto states = capability_state_snapshot(con, clock);
  ASSERT_EQ(states.size(), 24u);
  EXPECT_EQ(states[0].first, "calendar");
  for (const auto& [k, v] : states) EXPECT_EQ(v, "deferred") << k;

  // Naming the calendar is enough to bring in a capability item, even though no snapshot backs it;
  // the item then says so through its stale freshness and its claim.
  const auto p = build_packet(con, cfg, clock, "is my calendar ok");
  const auto* item = find(p, "capability:calendar");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->freshness, "stale");
  EXPECT_EQ(item->capability_state, "deferred");
  EXPECT_EQ(item->claim, "No current persisted capability evidence is available.");
  // A deferred capability adds a recover move between the answer and the defer move, and general
  // knowledge is not offered. Compare the degraded case further down, where it is.
  EXPECT_EQ(move_ids(p), (std::vector<std::string>{"answer:supported_evidence", "recover:calendar", "defer:missing_evidence"}));
  EXPECT_EQ(p.moves[1].support_refs, std::vector<std::string>{"capability:calendar"});
  EXPECT_EQ(p.moves[1].required_capabilities, std::vector<std::string>{"calendar"});
  EXPECT_EQ(p.moves[1].description, "Refresh the capability self-check before relying on this operation.");
  EXPECT_EQ(p.capability_state_map().at("calendar"), "deferred");
}

// The second snapshot argument is its age: 31 is too old and 29 is still read, so the limit lies
// between the two.
TEST_F(Packet, AnOldOrUndatableSnapshotIsDeferredAFreshOneIsRead) {
  snapshot("ready", 31);
  EXPECT_EQ(capability_state_snapshot(con, clock)[0].second, "deferred");
  // The overrides replace single entries. The unknown key, which also lacks a state, must not
  // spoil the reading of the others.
  snapshot("ready", 29, {{"mail", {{"key", "mail"}, {"state", "setup_required"}}}, {"nonsense", {{"key", "nonsense"}}}});
  const auto states = capability_state_snapshot(con, clock);
  EXPECT_EQ(states[0].second, "ready");
  EXPECT_EQ(states[2], (std::pair<std::string, std::string>{"mail", "setup_required"}));
  // A computed_at that is no timestamp gives no age to judge, so the whole snapshot counts as
  // absent, although the JSON itself is valid.
  store::kv_set(con, capabilities::SNAPSHOT_KEY, R"({"computed_at": "soon", "capabilities": []})");
  con.commit();
  EXPECT_EQ(capability_state_snapshot(con, clock)[0].second, "deferred");
}

TEST_F(Packet, MentionedCapabilityFollowsTheRegistryOrder) {
  // The cases cover upper case, a hyphenated word, repeated blanks inside a phrase, and two
  // questions with no match, which must give nullopt and not some default capability.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"is my calendar ok", "calendar"},
      {"any new APPOINTMENT?", "calendar"},
      {"can you see my phone", "phone"},
      {"use your voice", "voice_out"},
      {"my e-mail please", "mail"},
      {"the phone conversation yesterday", "phone"},
      {"please check   in on me", "presence"},
      {"what about my browser", "browser"},
      {"tell me about the code change", "code_change"},
      {"signalling theory", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& [q, key] : cases) EXPECT_EQ(mentioned_capability(q), key) << q;
}

// With no evidence there is nothing for a supported answer to rest on, so only general knowledge
// and the defer move remain. The capability states are still reported in full, although the
// question mentions none.
TEST_F(Packet, AnEmptyProfileWithAFreshSnapshotOffersGeneralKnowledge) {
  snapshot();
  const auto p = build_packet(con, cfg, clock, "hello");
  EXPECT_TRUE(p.evidence.empty());
  EXPECT_TRUE(p.issues.empty());
  EXPECT_EQ(move_ids(p), (std::vector<std::string>{"answer:general_knowledge", "defer:missing_evidence"}));
  const auto d = p.as_dict();
  EXPECT_EQ(d["candidate_actions"][0]["class"], "general_explanation");
  EXPECT_EQ(d["candidate_actions"][0]["effect"], "reply_only");
  EXPECT_EQ(d["capability_states"]["calendar"], "ready");
  EXPECT_EQ(d["capability_states"].size(), 24u);
}

// Degraded counts as usable: there is no recover move, and general knowledge stays open beside the
// supported answer. The claim is the phrase stored in the snapshot, not a fixed text.
TEST_F(Packet, AUsableMentionedCapabilityKeepsGeneralKnowledge) {
  snapshot("degraded", 1,
           {{"calendar", {{"key", "calendar"}, {"state", "degraded"}, {"phrase", "partly working - two feeds"}}}});
  const auto p = build_packet(con, cfg, clock, "calendar?");
  const auto* item = find(p, "capability:calendar");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->claim, "partly working - two feeds");
  EXPECT_EQ(item->freshness, "fresh");
  EXPECT_EQ(move_ids(p), (std::vector<std::string>{"answer:general_knowledge", "answer:supported_evidence",
                                                   "defer:missing_evidence"}));
}

TEST_F(Packet, CalendarEvidenceWithFreshness) {
  snapshot();
  // Ingested at 10:00 with 90 minutes to live, this event went stale at 11:30, half an hour before
  // the clock's noon.
  const auto a = event("2026-03-10T15:30:00Z", "2026-03-10T16:00:00Z",
                       {{"calendar", "Work"}, {"summary", "Dentist  \n with Jo"}, {"freshness_ttl", "90m"}},
                       "2026-03-10T10:00:00Z");
  // This row holds the bad values: an empty summary, a time to live in no known unit and a
  // confidence above 1. The event must survive with a substitute title, unknown freshness and a
  // confidence of 1.0.
  const auto b = event("2026-03-12T09:00:00Z", std::nullopt,
                       {{"calendar", "Work"}, {"summary", ""}, {"freshness_ttl", "2x"}, {"confidence", 7},
                        {"user_confirmed", true}});
  // The time to live is read without regard to blanks or case: 10:00 plus three hours is 13:00, so
  // the event is fresh. A JSON true must not be read as the number 1, hence the default of 0.9.
  const auto c = event("2026-03-11T09:00:00Z", std::nullopt,
                       {{"calendar", "Work"}, {"summary", "Gym"}, {"freshness_ttl", " 3H "}, {"confidence", true}},
                       "2026-03-10T10:00:00Z");
  // An event starting at midnight on the 17th is already outside the window, and so is one that
  // ended the day before the clock's date.
  event("2026-03-17T00:00:00Z", std::nullopt, {{"summary", "beyond the window"}});
  event("2026-03-09T09:00:00Z", "2026-03-09T10:00:00Z", {{"summary", "yesterday"}});
  const auto p = build_packet(con, cfg, clock);
  // The order follows the start times (10th, 11th, 12th) and not the order of insertion, which was
  // a, b, c.
  EXPECT_EQ(evidence_refs(p), (std::vector<std::string>{"event:" + std::to_string(a), "event:" + std::to_string(c),
                                                        "event:" + std::to_string(b)}));
  EXPECT_EQ(p.evidence[0].claim, "Calendar records Dentist with Jo at 2026-03-10 15:30.");
  EXPECT_EQ(p.evidence[0].freshness, "stale") << "90 minutes after an ingestion two hours ago";
  EXPECT_EQ(p.evidence[0].confidence, 0.9);
  EXPECT_EQ(p.evidence[1].freshness, "fresh");
  EXPECT_EQ(p.evidence[1].confidence, 0.9) << "a boolean is no confidence";
  EXPECT_EQ(p.evidence[2].claim, "Calendar records calendar event at 2026-03-12 09:00.");
  EXPECT_EQ(p.evidence[2].freshness, "unknown");
  EXPECT_EQ(p.evidence[2].confidence, 1.0) << "clamped";
  EXPECT_TRUE(p.evidence[2].user_confirmed);
}

// Berlin is one hour ahead of UTC on this date, before summer time begins, so 15:30Z is shown as
// 16:30. With no zone set, as in the test above, the claim shows the UTC time.
TEST_F(Packet, CalendarTimesAreLocal) {
  cfg["timezone"] = "Europe/Berlin";
  event("2026-03-10T15:30:00Z", std::nullopt, {{"summary", "Call"}});
  const auto p = build_packet(con, cfg, clock);
  ASSERT_EQ(p.evidence.size(), 1u);
  EXPECT_EQ(p.evidence[0].claim, "Calendar records Call at 2026-03-10 16:30.");
}

TEST_F(Packet, Commitments) {
  snapshot();
  // The last argument is the confirmed flag: 1 leads to a confidence of 1.0 and 0 to 0.55,
  // whatever the row's own confidence says.
  promise("return the drill", "Jo", "signal", 1);
  promise("send the photos", "Ann", "manual", 0, "other_to_owner", "2026-03-12T18:00:00Z");
  project();
  const auto p = build_packet(con, cfg, clock);
  ASSERT_EQ(p.evidence.size(), 2u);
  const auto& mine = p.evidence[0];
  EXPECT_EQ(mine.ref.rfind("obligation:", 0), 0u);
  EXPECT_EQ(mine.claim, "An open promise to Jo says return the drill, with no due date.");
  EXPECT_EQ(mine.confidence, 1.0);
  EXPECT_TRUE(mine.tainted) << "signal is a declared message source";
  const auto& theirs = p.evidence[1];
  EXPECT_EQ(theirs.claim, "Ann promised the owner send the photos, due 2026-03-12 18:00.");
  EXPECT_EQ(theirs.confidence, 0.55);
  EXPECT_FALSE(theirs.tainted);
  EXPECT_EQ(theirs.freshness, "unknown");
  // The dictionary carries the tainted key only when it is true, so a reader must take its absence
  // as false.
  EXPECT_FALSE(theirs.as_dict().contains("tainted"));
  EXPECT_TRUE(mine.as_dict()["tainted"].get<bool>());
}

TEST_F(Packet, KnowledgeRecordsAndRecommendations) {
  snapshot();
  // Goal 1 is done and must stay out. Goal 3 has empty title and domain, which get substitute
  // words, and a text where a number belongs, which ends up as a confidence of 1.0.
  con.exec("INSERT INTO goals(id, title, domain, status, confidence) VALUES (2, 'run a 10k', 'health', 'active', 0.8), "
           "(1, 'old', 'work', 'done', 1.0), (3, '', '', 'active', 'high')");
  // A missing confidence becomes 0.0 here, unlike the unusable one of goal 3. The numeric value
  // 0.456 is rounded to 0.46 in the claim, while a text value is stored as it stands.
  con.exec("INSERT INTO state_estimates(state_key, value, confidence) VALUES ('strain', 0.456, 0.7), ('mood', 'calm', NULL)");
  con.commit();
  profile("home city", "Oslo");
  profile("diet", "vegetarian", 1, 0.9);
  // The zero marks the fact as unconfirmed, which keeps it out of the evidence altogether.
  profile("job", "nurse", 0);
  // Three notices go in and the newest two come out, newest first, so 'first' is missing from the
  // expected list. The empty message still yields an item, with a general sentence as its claim.
  con.exec("INSERT INTO recommendations(ts, message) VALUES ('2026-03-01T10:00:00Z', 'first'), "
           "('2026-03-02T10:00:00Z', 'Take   a break'), ('2026-03-03T10:00:00Z', '')");
  con.commit();
  const auto p = build_packet(con, cfg, clock);
  EXPECT_EQ(evidence_refs(p), (std::vector<std::string>{"goal:2", "goal:3", "state:mood", "state:strain", "profile:diet",
                                                        "recommendation:3", "recommendation:2"}))
      << "a profile key with a blank is dropped";
  EXPECT_EQ(find(p, "goal:2")->claim, "An active health goal is run a 10k.");
  EXPECT_EQ(find(p, "goal:2")->confidence, 0.8);
  EXPECT_EQ(find(p, "goal:3")->claim, "An active unspecified domain goal is untitled goal.");
  EXPECT_EQ(find(p, "goal:3")->confidence, 1.0);
  EXPECT_EQ(find(p, "state:strain")->claim, "The strain estimate is 0.46.");
  EXPECT_EQ(find(p, "state:mood")->confidence, 0.0);
  EXPECT_EQ(find(p, "profile:diet")->claim, "Confirmed profile fact diet: vegetarian.");
  EXPECT_TRUE(find(p, "profile:diet")->user_confirmed);
  EXPECT_EQ(find(p, "recommendation:2")->claim, "Kavio previously surfaced: Take a break");
  EXPECT_EQ(find(p, "recommendation:3")->claim, "A previous recommendation exists.");
}

TEST_F(Packet, StoredTextIsCutAndAliased) {
  snapshot();
  // The name must be a registered entity before the packet is built, since the alias in the claim
  // comes from that entry.
  privacy::add_entity(con, "Jo Marsh", "person", "contact");
  event("2026-03-10T15:00:00Z", std::nullopt, {{"summary", "Lunch with Jo Marsh " + std::string(600, 'x')}});
  const auto p = build_packet(con, cfg, clock);
  ASSERT_EQ(p.evidence.size(), 1u);
  EXPECT_EQ(p.evidence[0].claim.find("Jo Marsh"), std::string::npos);
  EXPECT_NE(p.evidence[0].claim.find("[[Contact1]]"), std::string::npos);
  // The bound applies to the finished claim, opening words included, although the summary alone is
  // over 600 characters long.
  EXPECT_LT(p.evidence[0].claim.size(), 480u);
}

// A claim issue enters the packet only if each of its references is also in the evidence, and only
// the first three entries of the list are looked at.
TEST_F(Packet, ClaimIssuesBecomeCandidatesWhenTheirReferencesAreEvidence) {
  snapshot();
  profile("diet", "vegetarian");
  const std::vector<ClaimIssue> claims = {
      {"stale", {"profile:diet"}, "owner", "diet", true},
      {"stale", {"profile:diet"}, "owner", "diet", true},            // equal: counted once
      {"contradiction", {"profile:diet", "state:x"}, "owner", "diet", true},   // state:x not in the evidence
      {"low_confidence", {"profile:diet"}, "owner", "diet", false},  // beyond the first three
  };
  const auto p = build_packet(con, cfg, clock, "", claims);
  ASSERT_EQ(p.issues.size(), 1u);
  // The id is the code plus the first twelve hex digits of a hash over the code and the reference,
  // so the same issue gets the same id in each packet.
  EXPECT_EQ(p.issues[0].id, "issue:stale:" + util::sha256_hex("stale|profile:diet").substr(0, 12));
  EXPECT_EQ(p.issues[0].correction, "Refresh or confirm the stale structured claim before relying on it.");
  // A blocking issue puts its resolve move first and closes general knowledge.
  EXPECT_EQ(move_ids(p), (std::vector<std::string>{"resolve:" + p.issues[0].id, "answer:supported_evidence",
                                                   "defer:missing_evidence"}));

  const std::vector<ClaimIssue> weak = {{"low_confidence", {"profile:diet"}, "owner", "diet", false}};
  const auto q = build_packet(con, cfg, clock, "", weak);
  EXPECT_EQ(q.issues[0].correction, "Confirm the weak structured claim before relying on it.");
  // With general knowledge open, the three places are taken by the resolve move and two answers,
  // and the defer move does not appear.
  EXPECT_EQ(move_ids(q), (std::vector<std::string>{"resolve:" + q.issues[0].id, "answer:general_knowledge",
                                                   "answer:supported_evidence"}))
      << "a non-blocking issue leaves general knowledge open";
}

TEST_F(Packet, EveryStepContributesWithinTheItemLimit) {
  // The starts are spread over 10 to 15 March. Those for i = 0 and i = 6 fall on the 10th at 00:00
  // and 06:00, before the clock's noon, and still count because they belong to the current day.
  for (int i = 0; i < 10; ++i)
    event("2026-03-1" + std::to_string(i % 6) + "T0" + std::to_string(i % 10) + ":00:00Z", std::nullopt,
          {{"summary", "e" + std::to_string(i)}});
  for (int i = 0; i < 5; ++i) promise("task " + std::to_string(i), "P" + std::to_string(i), "manual", 1);
  project();
  for (int i = 1; i <= 3; ++i)
    con.exec("INSERT INTO goals(id, title, domain, status) VALUES (?, 'g', 'd', 'active')", {i});
  for (int i = 0; i < 3; ++i)
    con.exec("INSERT INTO state_estimates(state_key, value, confidence) VALUES (?, 0.5, 0.5)", {"s" + std::to_string(i)});
  con.commit();
  for (int i = 0; i < 3; ++i) profile("k" + std::to_string(i), "v");
  con.exec("INSERT INTO recommendations(ts, message) VALUES ('2026-03-01T10:00:00Z', 'a'), ('2026-03-02T10:00:00Z', 'b')");
  con.commit();
  // There is no snapshot here, yet the question adds its capability item on top of what the tables
  // supply.
  const auto p = build_packet(con, cfg, clock, "calendar");
  EXPECT_EQ(p.evidence.size(), 27u) << "10 events, 5 commitments, 3 goals, 3 estimates, 3 facts, 2 notices, 1 capability";
  for (const auto& e : p.evidence) EXPECT_TRUE(valid_reference(e.ref)) << e.ref;
}

// A reference is a kind that starts with a lower-case letter, a colon, and 1 to 160 further
// characters without blanks; more colons may follow. A kind of 49 characters is too long. The
// blank rule is what drops the "home city" fact above.
TEST(PacketReferences, TheReferenceForm) {
  EXPECT_TRUE(valid_reference("event:42"));
  EXPECT_TRUE(valid_reference("calendar:custody:2026-03-10"));
  EXPECT_TRUE(valid_reference("a:" + std::string(160, 'x')));
  EXPECT_FALSE(valid_reference("a:" + std::string(161, 'x')));
  EXPECT_FALSE(valid_reference("profile:home city"));
  EXPECT_FALSE(valid_reference("Event:1"));
  EXPECT_FALSE(valid_reference("1event:1"));
  EXPECT_FALSE(valid_reference("event:"));
  EXPECT_FALSE(valid_reference(std::string(49, 'a') + ":1"));
}

TEST(PacketFreshness, TimeToLiveForms) {
  const auto now = testing::at("2026-03-10T12:00:00Z");
  EXPECT_EQ(freshness_of("90m", "2026-03-10T10:00:00Z", now), "stale");
  EXPECT_EQ(freshness_of("2h", "2026-03-10T10:00:00Z", now), "fresh") << "fresh while now is at most the end";
  // An offset is honoured: 10:00+02:00 is 08:00 UTC, and one day later lies well after noon.
  EXPECT_EQ(freshness_of("1D", "2026-03-10T10:00:00+02:00", now), "fresh");
  EXPECT_EQ(freshness_of("2x", "2026-03-10T10:00:00Z", now), "unknown");
  // Seven digits are refused as a form, so an oversized count gives unknown and not a far-off end
  // time.
  EXPECT_EQ(freshness_of("1234567m", "2026-03-10T10:00:00Z", now), "unknown");
  // The time to live must be a string with a unit; a bare JSON number is not taken as minutes.
  EXPECT_EQ(freshness_of(90, "2026-03-10T10:00:00Z", now), "unknown");
  EXPECT_EQ(freshness_of("90m", "yesterday", now), "unknown");
  EXPECT_EQ(freshness_of("90m", "2026-03-10T11:00:00", now), "fresh") << "a time without a zone counts as UTC";
}

}  // namespace
}  // namespace kavio::chat
