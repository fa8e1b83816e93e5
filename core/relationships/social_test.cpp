/*
 * Pins how the social learner behaves from the outside: its fixed vocabularies, how one model
 * reply is accepted or refused, and whole learning passes over a database file. The validation
 * tests hand JSON straight to validate. The learning tests insert messages into a fresh database
 * copy, queue replies in the fixture and run learn_profiles with a fake Ask that records each
 * prompt and answers from the queue. The clock and the message times are fixed, so back-off,
 * refresh and window results do not depend on the day of the run. The queue must be filled before
 * a pass that reaches the model.
 */
#include "relationships/social.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"

namespace kavio::relationships::social {
namespace {

using nlohmann::ordered_json;

// The defaults make a role that passes with a known code. Passing {} for purposes gives JSON null
// rather than an empty list, because a default-built JSON value is null.
ordered_json role(const std::string& code, const std::string& label = "", ordered_json purposes = ordered_json::array(),
                  const std::string& direction = "mutual") {
  return {{"role_code", code}, {"label", label}, {"direction", direction}, {"purposes", purposes}};
}

// Confidence is taken as JSON, not as a double, so a case can send text or a boolean. The padded
// summary makes each accepted reply prove the stripping too.
ordered_json reply(ordered_json confidence, ordered_json roles) {
  return {{"roles", roles}, {"summary", "  Old friend from school.  "}, {"confidence", confidence},
          {"reason_codes", {"shared_history"}}};
}

TEST(SocialVocabulary, TablesHoldTheirCountsAndKindsFollowRoles) {
  EXPECT_EQ(RELATIONSHIP_KINDS().size(), 12u);
  EXPECT_EQ(PURPOSE_LABELS().size(), 12u);
  EXPECT_EQ(ROLE_LIBRARY().size(), 48u);
  // A library role's purposes serve as the fallback for a reply that names none of use, so each
  // must be a code with an effect text.
  for (const auto& r : ROLE_LIBRARY())
    for (const auto& p : r.purposes) EXPECT_TRUE(purpose_effect(p)) << r.code << " " << p;
  // The role without a code and the teacher name no kind, so the search passes both and stops at
  // spouse. The later friend has no say.
  EXPECT_EQ(kind_from_roles({std::nullopt, "teacher", "spouse", "friend"}), "partner");
  EXPECT_EQ(kind_from_roles({"group_member"}), "community");
  EXPECT_EQ(kind_from_roles({"professional_contact"}), "professional");
  // Neither code sets a kind, so the answer is unknown and not family.
  EXPECT_EQ(kind_from_roles({"parent", "child"}), "unknown");
  EXPECT_EQ(kind_to_role("service"), "service_contact");
  EXPECT_EQ(kind_to_role("friend"), "friend");
  EXPECT_FALSE(kind_to_role("family"));
  EXPECT_FALSE(kind_to_role("unknown"));
}

TEST(SocialValidate, RepliesAreReadOrRefusedInOrder) {
  struct Case {
    const char* name;
    ordered_json payload;
    const char* error;   // "" when accepted
    double confidence;
  };
  const ordered_json one = ordered_json::array({role("friend")});
  // The direction case also carries null purposes, so its message proves that direction is judged
  // first. The unknown code stands second, behind a valid role: one bad role refuses the whole
  // reply. Confidence 85 is read as a percentage and becomes 0.85, while 150 fits neither reading.
  const std::vector<Case> cases{
      {"not an object", ordered_json::array(), "relationship profile has wrong shape", 0},
      {"percentage", reply(85, one), "", 0.85},
      {"numeric text", reply(" 0.7 ", one), "", 0.7},
      {"above a hundred", reply(150, one), "relationship profile has invalid confidence", 0},
      {"negative", reply(-0.1, one), "relationship profile has invalid confidence", 0},
      {"text that is no number", reply("high", one), "relationship profile has invalid confidence", 0},
      {"boolean", reply(true, one), "relationship profile has invalid confidence", 0},
      {"blank summary", {{"roles", one}, {"summary", "  "}, {"confidence", 0.5}},
       "relationship profile missing summary", 0},
      {"roles not a list", {{"roles", "friend"}, {"summary", "x"}, {"confidence", 0.5}},
       "relationship profile missing roles", 0},
      {"no roles, no kind", {{"summary", "x"}, {"confidence", 0.5}}, "relationship profile missing roles", 0},
      {"role not an object", reply(0.5, {"friend"}), "relationship role has wrong shape", 0},
      {"unknown code", reply(0.5, {role("friend"), role("wizard")}), "relationship role has invalid code", 0},
      {"bad direction", reply(0.5, {role("friend", "", {}, "sideways")}), "relationship role has invalid direction", 0},
      {"purposes not a list", reply(0.5, {{{"role_code", "friend"}, {"direction", "mutual"}}}),
       "relationship role has invalid purposes", 0},
  };
  for (const auto& c : cases) {
    if (*c.error) {
      try {
        validate(c.payload);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const ProfileInvalid& e) {
        // The whole text is compared, so a message that began to quote the refused value would
        // fail here.
        EXPECT_STREQ(e.what(), c.error) << c.name;
      }
    } else {
      const auto p = validate(c.payload);
      EXPECT_DOUBLE_EQ(p.confidence, c.confidence) << c.name;
      EXPECT_EQ(p.summary, "Old friend from school.") << c.name;
      EXPECT_EQ(p.relationship_kind, "friend") << c.name;
    }
  }
}

TEST(SocialValidate, RolesArePrunedToTheLibraryAndLegacyKindsBecomeRoles) {
  ordered_json eight = ordered_json::array();
  // The order carries the test: the first six are kept, spouse is dropped as the seventh, and
  // wizard would refuse the reply if it were looked at. Teacher sets no kind, so friend decides
  // it.
  for (const char* code : {"teacher", "friend", "cousin", "doctor", "cleaner", "tenant", "spouse", "wizard"})
    eight.push_back(role(code));
  // Neither entry is a known purpose, so nothing is left and the library's own purposes for
  // teacher are expected in their place.
  eight[0]["purposes"] = {"nonsense", 5};
  // Stripped, this is 7 + 100 = 107 characters. The expected 80 bytes show a plain cut: an ending
  // "…" would take three bytes in UTF-8.
  eight[1]["label"] = "  school " + std::string(100, 'x');
  eight[2]["purposes"] = {"care_support", "care_support", "emotional_support"};
  ordered_json r = reply("85", eight);
  // The blank and the number are skipped without refusing the reply, and the list ends at d.
  r["reason_codes"] = {"a", " ", 3, "b", "c", "d", "e", "f", "g"};
  const auto p = validate(r);
  ASSERT_EQ(p.roles.size(), 6u);   // the eighth, invalid one is never read
  EXPECT_EQ(p.roles[0].label, "teacher");
  EXPECT_EQ(p.roles[0].purposes, (std::vector<std::string>{"community_school_coordination", "child_logistics"}));
  EXPECT_EQ(p.roles[1].label.size(), 80u);
  EXPECT_EQ(p.roles[1].label.substr(0, 6), "school");
  EXPECT_EQ(p.roles[2].purposes, (std::vector<std::string>{"care_support", "emotional_support"}));
  EXPECT_EQ(p.reason_codes, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(p.relationship_kind, "friend");

  // A reply with a kind but no roles is still accepted: service turns into one service_contact
  // role with mutual direction and the library purposes.
  const auto legacy = validate({{"relationship_kind", "service"}, {"summary", "Plumber"}, {"confidence", 0.6}});
  ASSERT_EQ(legacy.roles.size(), 1u);
  EXPECT_EQ(legacy.roles[0].role_code, "service_contact");
  EXPECT_EQ(legacy.roles[0].direction, "mutual");
  EXPECT_EQ(legacy.roles[0].purposes, std::vector<std::string>{"appointments_services"});
  EXPECT_EQ(legacy.relationship_kind, "service");
  // Family stands for no role, so the profile is accepted with an empty role list and its kind
  // falls back to unknown.
  const auto family = validate({{"relationship_kind", "family"}, {"summary", "Aunt"}, {"confidence", 0.6}});
  EXPECT_TRUE(family.roles.empty());
  EXPECT_EQ(family.relationship_kind, "unknown");
}

// Owns one temporary database per test and the state that the fake model shares with the test
// body.
class SocialLearning : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-social");
    con = store::open_db(store::testing::fresh_db_copy(dir_));
  }
  void TearDown() override {
    // The connection is closed before its directory is removed, so no open file is deleted under
    // it.
    con.close();
    std::filesystem::remove_all(dir_);
  }
  // Inserts and commits one message. Without a chat name the handle is the chat, which is how a
  // reply by the owner, stored with sender "me", still lands in the correspondent's thread.
  std::int64_t msg(const std::string& handle, bool mine, const std::string& body, const std::string& chat = "",
                   const std::string& kind = "direct", const std::string& source = "whatsapp") {
    // Each message is a minute later than the last, so insertion order, id order and time order
    // agree.
    ts_ += 60;
    const auto ts = util::iso_utc(*util::parse_iso_utc("2026-05-01T00:00:00Z") + std::chrono::seconds(ts_));
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, is_from_me, ts, "
             "conversation_kind, body) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {source, "r" + std::to_string(++seq_), chat.empty() ? handle : chat, mine ? "me" : handle,
              mine ? store::Param(nullptr) : store::Param("Sam " + handle.substr(0, 2)), mine, ts, kind, body});
    con.commit();
    return con.last_insert_rowid();
  }
  Learner learner() {
    Learner l;
    // The lambda holds the fixture's address, and the learner points at its err stream, so neither
    // may be used after the test ends.
    l.ask = [this](const std::string& system, const std::string& user, const ordered_json& schema) {
      users.push_back(user);
      EXPECT_NE(system.find("You are Kavio's LOCAL social-memory classifier."), std::string::npos);
      EXPECT_EQ(schema["properties"]["roles"]["maxItems"], 6);
      auto r = replies.front();
      // The last reply stays in the queue and answers all later calls, so one entry can serve a
      // whole batch. An empty queue would make front() undefined.
      if (replies.size() > 1) replies.erase(replies.begin());
      return r;
    };
    l.err = &err;
    return l;
  }
  // The local_model entry is needed for learning at all; the last test drops it and expects no
  // call.
  const ordered_json cfg{{"timezone", "UTC"}, {"local_model", {{"name", "fake-local"}}}};
  util::FixedClock clock{*util::parse_iso_utc("2026-05-25T12:00:00Z")};
  std::filesystem::path dir_;
  store::Db con;
  std::vector<ordered_json> replies;
  std::vector<std::string> users;
  std::ostringstream err;
  long long ts_ = 0;
  int seq_ = 0;
};

TEST_F(SocialLearning, FailingHandlesBackOffAndTheNextIsLearnedThenFrozenByTheOwner) {
  // Five handles: the four busiest always answer out of range.
  for (int h = 0; h < 5; ++h) {
    const std::string handle = std::to_string(10 + h) + "@s.whatsapp.net";
    // Handle 10 gets ten notes and handle 14 gets six, which puts 14 last in learning order and
    // outside the first batch of four. If the thirty group messages counted, 14 would come first.
    for (int i = 0; i < 10 - h; ++i) msg(handle, false, "note " + std::to_string(i));
    msg(handle, true, "reply");
  }
  // A group chat of unknown kind neither counts nor shows.
  for (int i = 0; i < 30; ++i) msg("14@s.whatsapp.net", false, "group chatter", "1203@G.US", "unknown");
  replies = {reply(150, ordered_json::array({role("friend")}))};
  EXPECT_EQ(learn_profiles(con, cfg, clock, PROFILE_BATCH, learner()), 0);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM relationship_profiles"), 0);
  // The line names the source and the fixed reason, but neither the handle nor the refused value.
  const std::string line = "quendo: relationship profiling failed for a whatsapp contact: "
                           "relationship profile has invalid confidence\n";
  EXPECT_EQ(err.str(), line + line + line + line);
  ASSERT_EQ(users.size(), 4u);
  // Ten, not eleven: the owner's reply appears in the thread but is not counted as a message from
  // the contact.
  EXPECT_NE(users[0].find("target_contact: Sam 10\nmessage_count_with_target: 10\n"), std::string::npos);
  EXPECT_NE(users[0].find("\nrepresentative_recent_direct_thread:\n- Sam 10: note 0\n"), std::string::npos);
  EXPECT_NE(users[0].find("\n- me: reply"), std::string::npos);
  EXPECT_EQ(users[0].find("group chatter"), std::string::npos);

  users.clear();
  replies = {reply(85, ordered_json::array({role("friend", "school friend")}))};
  EXPECT_EQ(learn_profiles(con, cfg, clock, PROFILE_BATCH, learner()), 1);
  ASSERT_EQ(users.size(), 1u);   // the four in back-off take no place
  const auto p = con.query_one("SELECT * FROM relationship_profiles");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->get_text("sender_raw"), "14@s.whatsapp.net");
  EXPECT_EQ(p->get_text("relationship_kind"), "friend");
  EXPECT_DOUBLE_EQ(p->get_double("confidence"), 0.85);
  EXPECT_EQ(p->get_text("conversation_scope"), "direct");
  EXPECT_EQ(p->get_int("user_confirmed"), 0);
  // The group messages have higher ids, so this also proves that the profile's mark follows direct
  // messages alone.
  const auto newest = con.scalar_int(
      "SELECT MAX(id) FROM messages WHERE sender_raw = '14@s.whatsapp.net' AND conversation_kind = 'direct'");
  EXPECT_EQ(p->get_int("profiled_through_message_id"), newest);
  const auto evidence = ordered_json::parse(p->get_text("evidence"));
  ASSERT_EQ(evidence.size(), 7u);
  EXPECT_EQ(evidence[0].get<std::string>().rfind("messages:", 0), 0u);
  const auto roles = con.query("SELECT * FROM relationship_roles");
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].get_text("origin"), "model");
  EXPECT_EQ(roles[0].get_text("status"), "active");
  EXPECT_EQ(roles[0].get_text("label"), "school friend");

  // Confirmed: new traffic calls no model and changes nothing.
  con.exec("UPDATE relationship_profiles SET user_confirmed = 1");
  con.commit();
  // Twenty-five newer messages pass the refresh threshold of 20, so only the confirmation can keep
  // this handle out.
  for (int i = 0; i < 25; ++i) msg("14@s.whatsapp.net", false, "more");
  // Removing the attempt records ends the back-off without moving the clock.
  con.exec("DELETE FROM stage_attempts");
  con.commit();
  users.clear();
  // A different role from before, so a write over the confirmed profile would show as a changed
  // kind.
  replies = {reply(0.5, ordered_json::array({role("colleague")}))};
  // The four failing handles are due again; the confirmed one never is.
  learn_profiles(con, cfg, clock, PROFILE_BATCH, learner());
  for (const auto& u : users) EXPECT_EQ(u.find("Sam 14"), std::string::npos);
  EXPECT_EQ(con.scalar_text("SELECT relationship_kind FROM relationship_profiles WHERE sender_raw = '14@s.whatsapp.net'"),
            "friend");
}

TEST_F(SocialLearning, RefreshNeedsTwentyNewerMessagesAndKeepsOwnerRoles) {
  const std::string sam = "20@s.whatsapp.net";
  for (int i = 0; i < 3; ++i) msg(sam, false, "hi");
  replies = {reply(0.6, ordered_json::array({role("friend"), role("colleague")}))};
  ASSERT_EQ(learn_profiles(con, cfg, clock, 4, learner()), 1);
  const auto id = *con.scalar_int("SELECT id FROM relationship_profiles");
  // One model role is confirmed and one owner role is added, so the refresh meets three cases:
  // unconfirmed, confirmed and owner-made.
  con.exec("UPDATE relationship_roles SET user_confirmed = 1 WHERE role_code = 'colleague'");
  con.exec("INSERT INTO relationship_roles(profile_id, role_code, label, direction, purposes, origin, user_confirmed, "
           "status, created_at, updated_at) VALUES (?, NULL, 'chess partner', 'mutual', '[\"relationship_tending\"]', "
           "'owner', 1, 'active', 'x', 'x')",
           {id});
  con.commit();

  // A first profile needed only three messages; a refresh waits for 20 newer ones. Nineteen leave
  // it alone, and the next makes it due.
  for (int i = 0; i < 19; ++i) msg(sam, false, "again");
  EXPECT_EQ(learn_profiles(con, cfg, clock, 4, learner()), 0);
  msg(sam, false, "twentieth");
  replies = {reply(0.7, ordered_json::array({role("client")}))};
  ASSERT_EQ(learn_profiles(con, cfg, clock, 4, learner()), 1);
  std::map<std::string, std::string> status;
  for (const auto& r : con.query("SELECT label, status FROM relationship_roles")) status[r.get_text("label")] = r.get_text("status");
  // The role missing from the new reply is kept as a superseded row, not deleted.
  EXPECT_EQ(status["friend"], "superseded");
  EXPECT_EQ(status["colleague"], "active");
  EXPECT_EQ(status["chess partner"], "active");
  EXPECT_EQ(status["client"], "active");
  // The kind follows the new reply, although the confirmed colleague role is still active.
  EXPECT_EQ(con.scalar_text("SELECT relationship_kind FROM relationship_profiles"), "client");
}

TEST_F(SocialLearning, NothingIsLearnedWhileTheOwnerHoldsTheMachineOrOutsideTheWindow) {
  msg("30@s.whatsapp.net", false, "hello");
  replies = {reply(0.6, ordered_json::array({role("friend")}))};
  // While the claim is held the pass must end before the model is asked, hence the check that no
  // prompt was recorded.
  scheduler::foreground::claim(con, clock);
  EXPECT_EQ(learn_profiles(con, cfg, clock, 4, learner()), 0);
  EXPECT_TRUE(users.empty());
  scheduler::foreground::release(con);

  ordered_json windowed = cfg;
  windowed["processing"] = {{"lookback_hours", 24}};
  EXPECT_TRUE(candidates(con, windowed, clock).empty());   // the message is days old
  // Without a processing window the same old message is eligible, so it was the window that
  // removed it above.
  EXPECT_EQ(candidates(con, cfg, clock).size(), 1u);
  EXPECT_EQ(learn_profiles(con, {{"timezone", "UTC"}}, clock, 4, learner()), 0);   // no local model
  EXPECT_EQ(learn_profiles(con, cfg, clock, 0, learner()), 0);
  EXPECT_TRUE(users.empty());
}

}  // namespace
}  // namespace kavio::relationships::social
