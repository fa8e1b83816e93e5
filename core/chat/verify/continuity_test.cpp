/*
 * Pins the visible behaviour of chat records, bridge lines and web rules against a test database
 * and a clock moved by hand. The continuity tests follow one record from a stored recommendation
 * through registration, delivery and listing to settlement, then repeat the last part with changed
 * permissions and through the work tool. Their steps share one database, so the order inside a
 * test matters: later expectations rest on earlier calls. The bridge and web tests are mostly
 * tables of accepted and refused input, where the refused rows mark the edges of each rule.
 */
#include <gtest/gtest.h>

#include "chat/verify/testing/chat_testing.hpp"
#include "chat/tools/read_tools.hpp"
#include "chat/tools/work_tools.hpp"
#include "chat/verify/continuity.hpp"
#include "util/errors.hpp"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;
namespace ic = continuity;
namespace cb = conversation_bridges;

// Adds recommendation rows to the chat database fixture, because a conversation record can only be
// registered for a recommendation that is already stored.
struct Interactions : testing::ChatDb {
  std::int64_t recommendation(int level, const std::string& message = "Sam asked about Friday [[Contact1]]") {
    // The number 3 sits among the features on purpose. Only text entries become evidence, so the
    // snapshot test expects messages:1 and goal:7 and no third reference.
    con.exec("INSERT INTO recommendations (ts, domain, type, intervention_level, message, features_used, goal_refs) "
             "VALUES (?, 'social', 'reply', ?, ?, '[\"messages:1\", 3]', '[\"goal:7\"]')",
             {util::iso_utc(clock.now()), level, message});
    con.commit();
    return con.last_insert_rowid();
  }
};

TEST(Continuity, RegisterDeliverSnapshotAndResolve) {
  Interactions t;
  const auto rec = t.recommendation(2);
  const auto id = ic::register_interaction(t.con, t.cfg, t.clock, rec);
  ASSERT_TRUE(id);
  // Registering the same recommendation again gives back the first id, so the delivery path may
  // register without asking whether a record exists.
  EXPECT_EQ(ic::register_for_delivery(t.con, t.cfg, t.clock, rec), id);
  // A level 0 recommendation and an unknown id both yield no record, without an exception. The
  // snapshot below therefore still holds a single item, although two recommendations are stored by
  // then.
  EXPECT_FALSE(ic::register_interaction(t.con, t.cfg, t.clock, t.recommendation(0)));
  EXPECT_FALSE(ic::register_interaction(t.con, t.cfg, t.clock, 9999));
  // The recommendation has to be a real integer. A boolean must throw and not be taken for row 1.
  EXPECT_THROW(ic::register_interaction(t.con, t.cfg, t.clock, true), util::ValueError);
  EXPECT_THROW(ic::delivered(t.con, t.clock, id, "shouted"), util::ValueError);

  ic::delivered(t.con, t.clock, id, "listening");
  auto snap = ic::snapshot(t.con, t.cfg, t.clock);
  ASSERT_EQ(snap["items"].size(), 1u);
  EXPECT_EQ(snap["items"][0]["delivery_state"], "listening");
  EXPECT_EQ(snap["items"][0]["evidence_refs"], (ordered_json{"messages:1", "goal:7"}));
  EXPECT_EQ(snap["items"][0]["note"], ic::NOTE);
  EXPECT_EQ(snap["open_count"], 1);
  EXPECT_EQ(snap["has_more"], false);
  // The read tools see the same snapshot.
  EXPECT_EQ(read_tools::services().interactions(t.con, t.cfg, t.clock, *id, 1)["items"], snap["items"]);
  // Two minutes on, the listening state is reported as deferred. This is worked out when the
  // snapshot is read: the stored column still says listening when it is queried at the end of this
  // test.
  t.clock.advance({.minutes = 2});
  EXPECT_EQ(ic::snapshot(t.con, t.cfg, t.clock)["items"][0]["delivery_state"], "deferred");
  // Limits 0 and 13 lie outside the accepted range, and true is no reference. An offset may not be
  // negative, nor may it be 2 when a single interaction is asked for by id.
  for (const auto& [limit, iid, offset, why] : std::vector<std::tuple<ordered_json, ordered_json, ordered_json, const char*>>{
           {0, nullptr, 0, "Invalid interaction limit"},
           {13, nullptr, 0, "Invalid interaction limit"},
           {8, true, 0, "Invalid interaction reference"},
           {8, nullptr, -1, "Invalid interaction offset"},
           {8, 1, 2, "Invalid interaction offset"}}) {
    try {
      ic::snapshot(t.con, t.cfg, t.clock, limit, iid, offset);
      // Without this line a call that fails to throw would pass unnoticed.
      ADD_FAILURE() << why;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), why);
    }
  }

  // Settling: a repeated request is answered alike, another one is stale.
  const std::string quote = "dismiss the Friday one";
  auto r = ic::resolve(t.con, t.cfg, t.clock, *id, "dismissed", quote, "request-int1");
  EXPECT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["data"]["underlying_action_executed"], false);
  EXPECT_EQ(r["evidence_refs"], ordered_json::array({"interaction:" + std::to_string(*id)}));
  // The same request key with the same arguments gets ok again, so a retried request is harmless.
  // A new key for the settled record gets stale, as the next call shows.
  EXPECT_EQ(ic::resolve(t.con, t.cfg, t.clock, *id, "dismissed", quote, "request-int1")["status"], "ok");
  r = ic::resolve(t.con, t.cfg, t.clock, *id, "dismissed", quote, "request-int2");
  EXPECT_EQ(r["status"], "stale");
  EXPECT_EQ(r["reason"], "This conversation was already settled");
  // The record is already settled here, yet the answer is about the bad state: the state is judged
  // before the record. The rejected call does not use up its key, which serves again for the
  // unknown id 77 and gets a fresh answer.
  EXPECT_EQ(ic::resolve(t.con, t.cfg, t.clock, *id, "done", quote, "request-int3")["reason"],
            "Invalid conversational acknowledgement");
  EXPECT_EQ(ic::resolve(t.con, t.cfg, t.clock, 77, "addressed", quote, "request-int3")["status"], "missing");
  // A delivery report that arrives after settlement changes nothing, so the stored state stays at
  // its last value from before. Settled records also leave the listing.
  ic::delivered(t.con, t.clock, id, "spoken");
  EXPECT_EQ(t.con.scalar_text("SELECT delivery_state FROM interaction_continuity WHERE id = ?", {*id}), "listening");
  EXPECT_TRUE(ic::snapshot(t.con, t.cfg, t.clock)["items"].empty());
}

TEST(Continuity, APermissionChangeWithholdsOlderInteractions) {
  Interactions t;
  const auto id = ic::register_interaction(t.con, t.cfg, t.clock, t.recommendation(1));
  ASSERT_TRUE(id);
  // The grant changes after registration, which is what makes the record unavailable. It is not
  // deleted: the snapshot counts it as withheld, and resolving it says permission_denied where an
  // unknown id would say missing.
  t.grant("whatsapp", true, true, false);
  const auto snap = ic::snapshot(t.con, t.cfg, t.clock);
  EXPECT_TRUE(snap["items"].empty());
  EXPECT_EQ(snap["withheld"], 1);
  EXPECT_EQ(ic::resolve(t.con, t.cfg, t.clock, *id, "addressed", "done", "request-perm1")["status"],
            "permission_denied");
}

TEST(Continuity, InteractionResolveThroughTheWorkTool) {
  Interactions t;
  const auto id = ic::register_interaction(t.con, t.cfg, t.clock, t.recommendation(2));
  const std::string owner = "that one is handled";
  // The plan supplies only the intent. The id and the observed mark are set by hand, standing for
  // a turn in which the owner was shown this interaction.
  auto sel = work_tools::authorize_owner_plan({{"intent", "interaction_response"}}, owner);
  sel["interaction_id"] = *id;
  sel["interaction_observed"] = true;
  const auto r = work_tools::execute(t.con, t.cfg, t.clock, "interaction_resolve",
                                     {{"owner_quote", owner}, {"interaction_id", *id}, {"state", "addressed"}},
                                     "request-wt01", owner, sel);
  EXPECT_EQ(r["status"], "ok") << r.dump();
  // The whole object is compared, so a new field breaks the test. Both false values matter:
  // settling the conversation neither runs the action nor gives leave to run it.
  EXPECT_EQ(r["data"], (ordered_json{{"id", *id},
                                     {"state", "addressed"},
                                     {"underlying_action_executed", false},
                                     {"action_authority", false}}));
}

TEST(Bridges, LinesAndTheCatalogue) {
  // An identifier is family, opening and ending. The gentle family lacks opening 1 but has opening
  // 5, so its numbers are positions in the shared openings and not a count of its own.
  EXPECT_FALSE(cb::line("gentle:1:0"));
  EXPECT_EQ(cb::line("gentle:5:0")->at("text"), "One moment. I'm taking a moment with that.");
  // The openings end at 7 and the endings at 3. The spelling 00 is refused, which leaves a line
  // one valid identifier, and dialogue entries are not family lines although the catalogue lists
  // them.
  for (const char* bad : {"neutral:8:0", "neutral:-1:0", "neutral:0:4", "neutral:00:0", "loud:0:0", "neutral:0",
                          "neutral:0:0:0", "dialogue:1"})
    EXPECT_FALSE(cb::line(bad)) << bad;
  EXPECT_FALSE(cb::line(3));
  EXPECT_EQ(*cb::line("neutral:0:1"),
            (ordered_json{{"id", "neutral:0:1"}, {"family", "neutral"}, {"text", "Okay. The reply is still coming together."}}));
  const auto c = cb::catalog();
  ASSERT_EQ(c["dialogue"].size(), 20u);
  EXPECT_EQ(c["dialogue"][0], (ordered_json{{"id", "dialogue:0"}, {"text", "Mm\u2026"}}));
  std::map<std::string, int> per;
  for (const auto& l : c["lines"]) ++per[l["family"].get<std::string>()];
  // Eight openings by four endings give 32 lines. The gentle family has 12, which is three
  // openings by four endings.
  EXPECT_EQ(per, (std::map<std::string, int>{{"neutral", 32}, {"practical", 32}, {"explanation", 32},
                                              {"creative", 32}, {"comparison", 32}, {"gentle", 12}}));
  testing::ChatDb t;
  // Even a valid identifier is not selected.
  EXPECT_FALSE(cb::select(t.con, t.cfg, "hello", {"neutral:0:0"}));
}

}  // namespace
}  // namespace kavio::chat

#include "chat/tools/web_tools.hpp"

namespace kavio::chat {
namespace {

TEST(WebRules, QueriesAndAddresses) {
  namespace wb = web_tools;
  struct Q {
    const char* query;
    bool passes;
  };
  // Extra spaces are tolerated. Refused are personal wording, contact details, host names, bare or
  // long numbers, very short text and markup, while ordinary punctuation passes.
  for (const auto& [q, ok] : std::vector<Q>{{"city museum opening hours", true},
                                             {"  city   museum  ", true},
                                             {"my museum", false},
                                             {"museum phone number", false},
                                             {"museum.example.org hours", false},
                                             {"call 020 7946 0958", false},
                                             {"ab", false},
                                             {"12345", false},
                                             {"museum ghp_abcdefghijklmnopqrstuvwx", false},
                                             {"museum <script>", false},
                                             {"St. Mary's (old) & new", true}})
    EXPECT_EQ(wb::query_normal_form(nullptr, q).has_value(), ok) << q;
  EXPECT_EQ(wb::query_normal_form(nullptr, " city \n museum "), "city museum");
  EXPECT_FALSE(wb::query_normal_form(nullptr, 3));
  const std::string owner = "What are the opening hours of the city museum?";
  // The query must stand in the owner's sentence as one unbroken run of words. The refusals below
  // change the word order, the capital letter, or start in the middle of a word.
  EXPECT_EQ(wb::authorize_owner_query(nullptr, owner, "opening hours of the city museum"),
            "opening hours of the city museum");
  EXPECT_FALSE(wb::authorize_owner_query(nullptr, owner, "city museum opening hours"));
  EXPECT_FALSE(wb::authorize_owner_query(nullptr, owner, "City museum"));
  EXPECT_FALSE(wb::authorize_owner_query(nullptr, owner, "ity museum"));
  const auto a = work_tools::authorize_owner_plan(
      {{"intent", "web_lookup"}, {"web_query", "opening hours of the city museum"}, {"web_subject", "city museum"}}, owner);
  EXPECT_EQ(a["web_query"], "opening hours of the city museum");
  EXPECT_EQ(a["web_subject"], "city museum");
  EXPECT_FALSE(a.contains("web_subject_source"));
  // A tactical query must hold the whole subject, and the words added to it are restricted:
  // opening hours and tickets pass, parking does not. The last case fails because it has museum
  // without city.
  EXPECT_TRUE(wb::tactical_query(nullptr, "city museum opening hours tickets", "city museum"));
  EXPECT_FALSE(wb::tactical_query(nullptr, "city museum parking", "city museum"));
  EXPECT_FALSE(wb::tactical_query(nullptr, "museum hours", "city museum"));
  struct A {
    const char* url;
    bool passes;
  };
  // Only https on the default port passes, written out as 443 or left away. A login segment is
  // refused at any depth and in capitals, and so are queries, fragments, user names, numeric hosts
  // and local names.
  for (const auto& [u, ok] : std::vector<A>{{"https://museum.example.org/hours", true},
                                             {"https://museum.example.org", true},
                                             {"https://museum.example.org:443/hours", true},
                                             {"http://museum.example.org/hours", false},
                                             {"https://museum.example.org:8443/hours", false},
                                             {"https://museum.example.org/login", false},
                                             {"https://museum.example.org/a/LOGIN/b", false},
                                             {"https://museum.example.org/hours?x=1", false},
                                             {"https://museum.example.org/hours#top", false},
                                             {"https://user@museum.example.org/", false},
                                             {"https://127.0.0.1/", false},
                                             {"https://[::1]/", false},
                                             {"https://localhost/", false},
                                             {"https://printer.local/", false},
                                             {"https://10.0.0.1.nip.io/", false},
                                             {"https://-bad.example.org/", false},
                                             {"https://museum.example.org/%2e%2e%25", false},
                                             {"https://museum.example.org/a%2Flogin", false},
                                             {"https://museum.example.org/a b", false}})
    EXPECT_EQ(wb::address_allowed(nullptr, u), ok) << u;
}

}  // namespace
}  // namespace kavio::chat
