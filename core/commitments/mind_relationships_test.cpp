/*
 * Exercises inspection and both kinds of verdict against a real database. The fixture creates the
 * owner, a contact with an alias and a second person; small helpers insert messages, profiles,
 * roles and edges straight into the tables, so each test controls which evidence an edge points
 * to. The tests then call the public functions and compare the reply, the refusal text and the
 * stored rows. Where refusals are tested, the rows are checked afterwards to show that nothing was
 * written.
 */
#include "commitments/mind_relationships.hpp"

#include <gtest/gtest.h>

#include "commitments/testing/commitments_testing.hpp"
#include "commitments/projectors.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "store/db.hpp"

namespace kavio::commitments::mind_relationships {
namespace {

using nlohmann::ordered_json;
using testing::at;

// Supplies the graph nodes and row builders the tests share. The builders commit what they insert,
// so a later check for an open transaction concerns only the function under test.
class MindRelationships : public testing::CommitmentsTest {
 protected:
  void SetUp() override {
    CommitmentsTest::SetUp();
    graph::project::Tally t;
    owner = projectors::project_owner(con, clock, t);
    // This entity gives "[[Contact1]]" its real value; projecting it below creates the person node
    // whose key is built from the entity's row id.
    con.exec("INSERT INTO entities(alias, real_value, kind) VALUES ('[[Contact1]]', 'Anna Berg', 'contact')");
    const auto entity = con.last_insert_rowid();
    con.commit();
    projectors::project_entities(con, clock, t);
    person = graph::get_node_by_key(con, "person", "entity:" + std::to_string(entity))->id;
    // A person with no entity behind them, used as the wrong source and as a second target.
    other = graph::upsert_node(con, clock, "person", "person:test:other", graph::Fields{.label = "Bo"});
  }
  // Inserts one message and returns its id. The owner's messages have "me" as sender and neither
  // name nor alias, so they never match the contact's handle.
  std::int64_t msg(const std::string& body, bool mine = false) {
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, sender_alias, ts, body, "
             "is_from_me, conversation_kind, processed) VALUES ('whatsapp', ?, ?, ?, ?, ?, ?, ?, ?, 'direct', 1)",
             {"r" + std::to_string(++n_), HANDLE, mine ? "me" : HANDLE, mine ? store::Param(nullptr) : store::Param("Annie"),
              mine ? store::Param(nullptr) : store::Param("[[Contact1]]"),
              util::iso_utc(at("2026-06-01T08:00:00Z") + std::chrono::minutes(n_)), body, mine});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // The defaults carry edge cases: 0.825 lies on a rounding tie, the number 3 among the reason
  // codes has to be dropped, and the summary contains an alias.
  std::int64_t profile(const std::vector<std::string>& evidence, double confidence = 0.825) {
    con.exec("INSERT INTO relationship_profiles(source, sender_raw, relationship_kind, summary, confidence, evidence, "
             "reason_codes, user_confirmed, profiled_through_message_id, conversation_scope, created_at, updated_at) "
             "VALUES ('whatsapp', ?, 'friend', 'Friend of [[Contact1]]', ?, ?, '[\"shared_history\", 3]', 0, 7, 'direct', "
             "'2026-06-02T00:00:00Z', '2026-06-02T00:00:00Z')",
             {HANDLE, confidence, ordered_json(evidence).dump()});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // "made_up" is a purpose without a known effect, so it should be missing from purpose_effects.
  std::int64_t role(std::int64_t pid, const std::string& code, const std::string& label) {
    con.exec("INSERT INTO relationship_roles(profile_id, role_code, label, direction, purposes, confidence, evidence, "
             "origin, user_confirmed, status, created_at, updated_at) VALUES (?, ?, ?, 'mutual', "
             "'[\"relationship_tending\", \"made_up\"]', 0.8, '[]', 'model', 0, 'active', 'x', 'x')",
             {pid, code, label});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // The first evidence entry is the reference resolve follows; passing an id without a row
  // produces an orphaned edge.
  std::int64_t edge(std::int64_t src, std::int64_t dst, const std::string& type, std::int64_t pid) {
    graph::Fields f;
    f.confidence = 0.825;
    f.evidence = {"relationship_profiles:" + std::to_string(pid), "messages:1"};
    return graph::add_edge(con, clock, src, dst, type, ordered_json{{"relationship", "friend"}}, f);
  }
  // Returns the refusal text, or "accepted" if nothing was thrown. Only RelationshipEvidenceError
  // is caught, so any other exception fails the test.
  std::string refused(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const RelationshipEvidenceError& e) {
      return e.what();
    }
    return "accepted";
  }
  static constexpr const char* HANDLE = "4915100001@s.whatsapp.net";
  util::FixedClock clock{at("2026-07-01T10:00:00Z")};
  std::int64_t owner = 0, person = 0, other = 0;
  int n_ = 0;
};

TEST_F(MindRelationships, TheTrailIsBoundedCountedAndDescribed) {
  std::vector<std::string> refs;
  // 1000 characters exceed the body limit of 800, which forces a cut in the first excerpt.
  refs.push_back("messages:" + std::to_string(msg(std::string(1000, 'a'))));
  // Adds 44 more references with the other prefix, 45 in all. Odd positions mention the alias and
  // every third message is the owner's, so position 1 tests the body and position 3 the speaker
  // "You".
  for (int i = 1; i < 45; ++i) refs.push_back("message:" + std::to_string(msg(i % 2 ? "about [[Contact1]]" : "ok", i % 3 == 0)));
  refs.push_back(refs[3]);   // a repeat counts once
  // Not a message reference, so it must not raise the total.
  refs.push_back("graph_node:5");
  const auto pid = profile(refs);
  role(pid, "friend", "old friend");
  const auto e = edge(owner, person, "knows", pid);

  const auto r = inspect(con, e);
  EXPECT_EQ(r["edge_id"], e);
  EXPECT_EQ(r["evidence"]["total"], 45);
  // All 45 messages exist, so the drop to 30 comes from the limit alone.
  EXPECT_EQ(r["evidence"]["shown"], 30);
  const auto& first = r["evidence"]["messages"][0];
  // 799 letters plus the ellipsis make exactly 800 characters.
  EXPECT_EQ(first["body"].get<std::string>(), std::string(799, 'a') + "\u2026");
  EXPECT_EQ(first["speaker"], "Anna Berg");
  EXPECT_EQ(first["source"], "WhatsApp");
  EXPECT_EQ(r["evidence"]["messages"][1]["body"], "about Anna Berg");
  EXPECT_EQ(r["evidence"]["messages"][3]["speaker"], "You");
  // Without an alias the speaker is the handle's local display name.
  con.exec("UPDATE messages SET sender_alias = NULL WHERE id = ?", {std::stoll(refs[1].substr(8))});
  con.commit();
  // With the alias gone the speaker falls through to the identity lookup, which finds the captured
  // name.
  EXPECT_EQ(inspect(con, e)["evidence"]["messages"][1]["speaker"], "Annie");
  // r was taken before the alias was cleared, so it still shows the real name first and the
  // captured one separately.
  EXPECT_EQ(r["contact"]["display_name"], "Anna Berg");
  EXPECT_EQ(r["contact"]["captured_display_name"], "Annie");
  EXPECT_EQ(r["contact"]["identifier"], HANDLE);
  EXPECT_EQ(r["inference"]["summary"], "Friend of Anna Berg");
  EXPECT_EQ(r["inference"]["reason_codes"], ordered_json::array({"shared_history"}));
  EXPECT_EQ(r["inference"]["confirmed"], false);
  EXPECT_EQ(r["inference"]["needs_review"], false);
  ASSERT_EQ(r["roles"].size(), 1u);
  EXPECT_EQ(r["roles"][0]["purpose_effects"],
            (ordered_json{{"relationship_tending", "Notice follow-ups that maintain the relationship"}}));
  EXPECT_EQ(r["role_suggestions"].size(), 48u);
  EXPECT_EQ(r["role_suggestions"][0]["role_code"], "child");
  EXPECT_EQ(r["purpose_suggestions"].size(), 12u);
  const auto& lines = r["transformation"];
  EXPECT_EQ(lines[0], "WhatsApp supplied the display name \u201cAnnie\u201d.");
  EXPECT_EQ(lines[1], "Kavio\u2019s local relationship classifier reviewed 45 message records.");
  // 0.825 becomes 82.5, and the tie goes to the even 82.
  EXPECT_EQ(lines[2], "It inferred 1 specific role at 82% confidence.");

  // Halves go to even; one record is singular; a deleted message lowers `shown` only.
  con.exec("UPDATE relationship_profiles SET confidence = 0.835, evidence = ? WHERE id = ?",
           {ordered_json::array({refs[1], "messages:999999"}).dump(), pid});
  con.commit();
  const auto r2 = inspect(con, e);
  EXPECT_EQ(r2["transformation"][1], "Kavio\u2019s local relationship classifier reviewed 2 message records.");
  // 0.835 becomes 83.5, whose even neighbour is 84; rounding halves down would give 83 here, and
  // rounding them up would have given 83 above.
  EXPECT_EQ(r2["transformation"][2], "It inferred 1 specific role at 84% confidence.");
  // Both references are counted, but message 999999 doesn't exist, so one excerpt remains.
  EXPECT_EQ(r2["evidence"]["shown"], 1);
}

// Each edge fails a different check in resolve: the type, the source node, the profile reference,
// and last the profile row. An id with no edge covers the first lookup.
TEST_F(MindRelationships, OnlyTheOwnersRelationEdgesWithAProfileAreInspected) {
  const auto pid = profile({"messages:1"});
  const auto member = edge(owner, person, "member_of", pid);
  const auto between = edge(other, person, "knows", pid);
  graph::Fields bare;
  // Cites a message but no profile, so the type and source checks pass and the reference check
  // refuses.
  bare.evidence = {"messages:1"};
  const auto unprofiled = graph::add_edge(con, clock, owner, other, "knows", bare);
  // No profile has this id, so the reference is well formed but leads nowhere.
  const auto orphan = edge(owner, other, "related_to", pid + 100);
  EXPECT_EQ(refused([&] { inspect(con, member); }), "unknown relationship");
  EXPECT_EQ(refused([&] { inspect(con, between); }), "unknown relationship");
  EXPECT_EQ(refused([&] { inspect(con, 999999); }), "unknown relationship");
  EXPECT_EQ(refused([&] { inspect(con, unprofiled); }), "relationship has no source profile");
  EXPECT_EQ(refused([&] { inspect(con, orphan); }), "relationship source profile is missing");
}

// Runs several verdicts in sequence on the same edge, so each step starts from the rows the
// previous one left.
TEST_F(MindRelationships, VerdictsReachProfileRolesAndEdge) {
  const auto pid = profile({"messages:1"});
  const auto model_role = role(pid, "friend", "friend");
  const auto e = edge(owner, person, "knows", pid);

  EXPECT_EQ(refused([&] { decide(con, clock, e, "correct", "cousin"); }), "invalid relationship kind");
  EXPECT_EQ(refused([&] { decide(con, clock, e, "maybe", nullptr); }), "invalid relationship decision");
  // Still 0 after both refusals, so neither had begun to write.
  EXPECT_EQ(con.scalar_int("SELECT user_confirmed FROM relationship_profiles"), 0);

  EXPECT_EQ(decide(con, clock, e, "correct", "service"),
            (ordered_json{{"ok", true}, {"decision", "correct"}, {"edge_id", e}}));
  const auto p = con.query_one("SELECT * FROM relationship_profiles");
  EXPECT_EQ(p->get_text("relationship_kind"), "service");
  EXPECT_DOUBLE_EQ(p->get_double("confidence"), 1.0);
  EXPECT_EQ(p->get_int("user_confirmed"), 1);
  // The origin singles out the role created by the correction from the model's role, which is
  // still there.
  const auto owner_role = con.query_one("SELECT * FROM relationship_roles WHERE origin = 'owner'");
  ASSERT_TRUE(owner_role);
  EXPECT_EQ(owner_role->get_text("role_code"), "service_contact");
  EXPECT_EQ(owner_role->get_text("label"), "service contact");
  EXPECT_EQ(owner_role->get_text("status"), "active");
  EXPECT_EQ(owner_role->get_text("purposes"), "[\"appointments_services\"]");
  const auto ed = graph::get_edge_by_id(con, e);
  // The earlier "friend" is gone, as a correction replaces the properties.
  EXPECT_EQ(ed->props(), (ordered_json{{"relationship", "service"}}));
  EXPECT_EQ(ed->user_confirmed, 1);
  EXPECT_DOUBLE_EQ(ed->confidence, 1.0);
  EXPECT_NE(ed->evidence_text.find("mind:correction"), std::string::npos);

  decide(con, clock, e, "correct", "family");
  EXPECT_EQ(con.scalar_text("SELECT relationship_kind FROM relationship_profiles"), "family");
  // The count stays at two, the model's role and the service contact, because "family" brings no
  // role of its own.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM relationship_roles"), 2);

  decide(con, clock, e, "reject", nullptr);
  EXPECT_EQ(con.scalar_int("SELECT user_confirmed FROM relationship_profiles"), -1);
  // The corrections had left the model's role active, so it is the rejection that reaches it.
  EXPECT_EQ(con.scalar_text("SELECT status FROM relationship_roles WHERE id = ?", {model_role}), "rejected");
  EXPECT_EQ(graph::get_edge_by_id(con, e)->status, "rejected");
  EXPECT_FALSE(con.in_transaction());
}

// decide_role checks label, code, direction and purposes in that order. Each refused request keeps
// the fields checked earlier valid, so the message shows which check spoke.
TEST_F(MindRelationships, RoleDecisionsCheckFirstAndMoveTheEdge) {
  const auto m = msg("hello");
  msg("hi", true);
  const auto pid = profile({"messages:" + std::to_string(m)});
  const auto e = edge(owner, person, "related_to", pid);
  RoleRequest add;
  add.action = "add";
  add.label = "climbing partner";
  add.purposes = {"work_coordination", "work_coordination"};
  const ordered_json cfg = ordered_json::object();
  EXPECT_EQ(refused([&] { decide_role(con, cfg, clock, e, add); }), "invalid relationship purpose");
  add.purposes = ordered_json::array();
  // Nine different codes, one over the limit of eight, so neither a repeat nor an unknown code can
  // explain the refusal.
  for (const auto& code : {"child_logistics", "shared_obligations", "care_support", "relationship_tending",
                           "work_coordination", "approval_authority", "appointments_services", "reminders_followup",
                           "financial_legal"})
    add.purposes.push_back(code);
  EXPECT_EQ(refused([&] { decide_role(con, cfg, clock, e, add); }), "invalid relationship purpose");
  add.purposes = ordered_json::array();
  EXPECT_EQ(refused([&] { decide_role(con, cfg, clock, e, add); }), "at least one relationship purpose required");
  add.purposes = {"relationship_tending"};
  add.direction = "upward";
  EXPECT_EQ(refused([&] { decide_role(con, cfg, clock, e, add); }), "invalid relationship direction");
  add.direction = "mutual";
  add.role_code = "wizard";
  EXPECT_EQ(refused([&] { decide_role(con, cfg, clock, e, add); }), "invalid relationship role code");
  add.role_code = nullptr;
  add.label = "   ";
  EXPECT_EQ(refused([&] { decide_role(con, cfg, clock, e, add); }), "role label required");
  RoleRequest bad;
  bad.action = "remove";
  // A JSON boolean isn't an integer and must not pass as role 1.
  bad.role_id = true;
  EXPECT_EQ(refused([&] { decide_role(con, cfg, clock, e, bad); }), "role_id required");
  bad.role_id = 424242;
  EXPECT_EQ(refused([&] { decide_role(con, cfg, clock, e, bad); }), "unknown relationship role");
  bad.action = "promote";
  EXPECT_EQ(refused([&] { decide_role(con, cfg, clock, e, bad); }), "invalid relationship role action");
  // Covers all the refusals above together: no role was added and the profile is untouched.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM relationship_roles"), 0);
  EXPECT_EQ(con.scalar_int("SELECT user_confirmed FROM relationship_profiles"), 0);

  // The first role moves the relationship to `knows`.
  add.label = "friend";
  add.role_code = "friend";
  const auto added = decide_role(con, cfg, clock, e, add);
  // The edge started as "related_to"; the projection made a "knows" edge, and the reply has to
  // name that one.
  const auto knows = graph::get_edge(con, owner, person, "knows");
  ASSERT_TRUE(knows);
  EXPECT_EQ(added["edge_id"], knows->id);
  EXPECT_EQ(added["active_roles"], 1);
  // The request carried no role_id, and an add doesn't fill in the new row's id.
  EXPECT_EQ(added["role_id"], nullptr);
  EXPECT_EQ(con.scalar_text("SELECT relationship_kind FROM relationship_profiles"), "friend");
  EXPECT_EQ(con.scalar_int("SELECT user_confirmed FROM relationship_profiles"), 1);

  // Removing every active role supersedes the edge named.
  const auto rid = *con.scalar_int("SELECT id FROM relationship_roles");
  RoleRequest remove;
  remove.action = "remove";
  remove.role_id = rid;
  // Uses the id of the new edge, since the relationship has moved there.
  const auto last = decide_role(con, cfg, clock, knows->id, remove);
  EXPECT_EQ(last["active_roles"], 0);
  EXPECT_EQ(last["edge_id"], knows->id);
  EXPECT_EQ(last["role_id"], rid);
  EXPECT_EQ(graph::get_edge_by_id(con, knows->id)->status, "superseded");
  // Even the branch without a projection ends in a commit and leaves no transaction open.
  EXPECT_FALSE(con.in_transaction());
}

}  // namespace
}  // namespace kavio::commitments::mind_relationships
