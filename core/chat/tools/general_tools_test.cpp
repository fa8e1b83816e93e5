/*
 * Drives execute and replay_permitted against a database fixture and checks status, reason,
 * references and evidence of the answers. Most cases follow one path: put a record in, find it
 * with general_search, hand the returned ref to general_read, then narrow a grant, module or
 * consent and repeat the same call. Each test builds its own fixture, so grants and settings
 * changed halfway through last to the end of that test and no further. The hooks behind services()
 * are outside the fixture and have to be put back by hand.
 */
#include "chat/tools/general_tools.hpp"

#include <gtest/gtest.h>

#include "chat/verify/testing/chat_testing.hpp"
#include "memory/memory.hpp"

namespace kavio::chat::general_tools {
namespace {

using nlohmann::ordered_json;
using testing::ChatDb;

struct General : ChatDb {
  // Background and module default to the foreground call without a module, so a test names them
  // just where they matter. The call reads cfg afresh, which lets a test change consent or
  // timezone between two calls.
  ordered_json run(const std::string& name, const ordered_json& args, bool background = false,
                   std::optional<std::string> module = std::nullopt) {
    return execute(con, cfg, clock, name, args, background, module);
  }
  ordered_json time(const std::string& date, const std::string& local, int minutes) {
    return run("general_time", {{"date", date}, {"local_time", local}, {"minutes", minutes}});
  }
};

TEST(GeneralTools, CatalogueAndSchemaRefusals) {
  General g;
  std::vector<std::string> names;
  for (const auto& s : catalogue()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"general_search", "general_read", "general_time"}));
  // One schema breach per entry: an unknown kind, a missing query, a limit of 13 and an undeclared
  // member. Such refusals must come without a reason code, unlike the date refusals further down.
  for (const auto& args : {ordered_json{{"kind", "people"}, {"query", "x"}}, ordered_json{{"kind", "graph"}},
                           ordered_json{{"kind", "graph"}, {"query", "x"}, {"limit", 13}},
                           ordered_json{{"kind", "graph"}, {"query", "x"}, {"extra", 1}}}) {
    const auto r = g.run("general_search", args);
    EXPECT_EQ(r["status"], "invalid_arguments") << args.dump();
    EXPECT_FALSE(r.contains("reason")) << args.dump();
  }
  EXPECT_EQ(g.run("general_search", {{"kind", "graph"}, {"query", "   "}})["status"], "invalid_arguments");
  EXPECT_EQ(g.run("general_read", {{"ref", {{"kind", "graph"}, {"id", 0}}}})["status"], "invalid_arguments");
  EXPECT_EQ(g.run("general_other", ordered_json::object())["status"], "invalid_arguments");
}

TEST(GeneralTools, TimeAcrossClockChanges) {
  General g;
  // On this date Berlin clocks jump from 02:00 to 03:00, so 02:30 does not exist; on 2025-10-26
  // they fall back and 02:30 happens twice. Both ask for clarification instead of picking an
  // offset.
  auto r = g.time("2025-03-30", "02:30", 30);
  EXPECT_EQ(r["status"], "needs_clarification");
  EXPECT_EQ(r["reason"], "nonexistent_dst_time");
  r = g.time("2025-10-26", "02:30", 30);
  EXPECT_EQ(r["status"], "needs_clarification");
  EXPECT_EQ(r["reason"], "ambiguous_dst_fold");
  g.cfg["inference"]["private_text_consent"] = false;   // needs no consent
  // 01:30 is still at +01:00, thus 00:30Z; 60 elapsed minutes later it is 01:30Z, which reads
  // 03:30 at +02:00. Adding to the wall clock would give 02:30, a time that does not exist that
  // day.
  r = g.time("2025-03-30", "01:30", 60);
  ASSERT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["data"]["start_utc"], "2025-03-30T00:30:00Z");
  EXPECT_EQ(r["data"]["end_utc"], "2025-03-30T01:30:00Z");
  EXPECT_EQ(r["data"]["end_local"], "2025-03-30T03:30:00+02:00");
  EXPECT_EQ(r["data"]["elapsed_minutes"], 60);
  EXPECT_EQ(r["data"]["timezone"], "Europe/Berlin");
  // Going back over the change: 09:00+02:00 is 07:00Z, less 600 minutes is 21:00Z on the day
  // before, or 22:00+01:00.
  EXPECT_EQ(g.time("2025-03-30", "09:00", -600)["data"]["end_local"], "2025-03-29T22:00:00+01:00");
  // These values have the right shape but name no real date or clock time, so they carry a reason.
  // The later "2025-3-1" breaks the shape itself.
  for (const auto& [date, local] : std::vector<std::pair<std::string, std::string>>{
           {"2025-02-30", "10:00"}, {"2025-03-01", "24:61"}, {"2025-13-01", "10:00"}}) {
    r = g.time(date, local, 5);
    EXPECT_EQ(r["status"], "invalid_arguments") << date << " " << local;
    EXPECT_EQ(r["reason"], "invalid_date_clock_or_timezone");
  }
  g.cfg["timezone"] = "Nowhere/Atlantis";
  EXPECT_EQ(g.time("2025-03-01", "10:00", 5)["reason"], "invalid_date_clock_or_timezone");
  EXPECT_EQ(g.run("general_time", {{"date", "2025-3-1"}, {"local_time", "10:00"}, {"minutes", 5}})["status"],
            "invalid_arguments");
  // 10081 is one minute more than seven days.
  EXPECT_EQ(g.run("general_time", {{"date", "2025-03-01"}, {"local_time", "10:00"}, {"minutes", 10081}})["status"],
            "invalid_arguments");
}

TEST(GeneralTools, MessageHitsAndReadsAreMetadata) {
  General g;
  const auto id = g.message("whatsapp", "dinner at eight");
  auto r = g.run("general_search", {{"kind", "message"}, {"query", "dinner"}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  const ordered_json hit = r["data"]["items"][0];
  EXPECT_EQ(hit["ref"], (ordered_json{{"kind", "message"}, {"id", id}}));
  EXPECT_FALSE(hit.contains("body"));
  EXPECT_EQ(r["evidence_refs"], ordered_json::array({"message:" + std::to_string(id)}));
  r = g.run("general_read", {{"ref", hit["ref"]}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["data"]["id"], id);
  EXPECT_FALSE(r["data"].contains("body"));
  EXPECT_EQ(r["data"]["ref"], hit["ref"]);
  // An id without a record gets the same status as a record that may not be read, so the answer
  // does not tell the two apart.
  EXPECT_EQ(g.run("general_read", {{"ref", {{"kind", "message"}, {"id", 9999}}}})["status"], "permission_denied");

  // With the last flag off, the background search drops the hit and ends in no_matches, while the
  // foreground call still finds it.
  g.grant("whatsapp", true, true, false);
  EXPECT_EQ(g.run("general_search", {{"kind", "message"}, {"query", "dinner"}}, true)["status"], "no_matches");
  EXPECT_EQ(g.run("general_read", {{"ref", hit["ref"]}}, true)["status"], "permission_denied");
  EXPECT_EQ(g.run("general_search", {{"kind", "message"}, {"query", "dinner"}}, false, "work")["status"], "ok");
  g.switch_module("work", "whatsapp", false);
  EXPECT_EQ(g.run("general_search", {{"kind", "message"}, {"query", "dinner"}}, false, "work")["status"], "no_matches");

  g.cfg["inference"]["private_text_consent"] = false;
  r = g.run("general_search", {{"kind", "message"}, {"query", "dinner"}});
  EXPECT_EQ(r["status"], "permission_denied");
  EXPECT_EQ(r["reason"], "current_remote_private_text_consent_required");
}

TEST(GeneralTools, CalendarAndMemoryKinds) {
  General g;
  auto r = g.run("general_search", {{"kind", "calendar"}, {"query", "dentist"}});
  EXPECT_EQ(r["status"], "permission_denied");   // calendar acquisition is off without a grant
  g.grant("calendar", true, true, false);
  EXPECT_EQ(g.run("general_search", {{"kind", "calendar"}, {"query", "dentist"}})["status"], "unavailable");

  memory::RememberArgs a;
  a.key = "tea";
  a.value = "Green tea after lunch";
  const auto mem = memory::remember(g.con, g.clock, a);
  EXPECT_EQ(g.run("general_search", {{"kind", "memory"}, {"query", "tea"}})["status"], "unavailable")
      << "an unwired memory search";
  services().memory_search = memory_keyword_search;
  r = g.run("general_search", {{"kind", "memory"}, {"query", "tea"}});
  // Cleared before the next ASSERT, which leaves the test on failure and would otherwise keep the
  // hook set for tests that run later. The read below works without it.
  services().memory_search = nullptr;
  ASSERT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["data"]["items"][0]["ref"], (ordered_json{{"kind", "memory"}, {"id", mem}}));
  r = g.run("general_read", {{"ref", {{"kind", "memory"}, {"id", mem}}}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["data"]["value"], "Green tea after lunch");
}

TEST(GeneralTools, ReplayNeedsAnIdenticalResult) {
  General g;
  const auto id = g.message("whatsapp", "dinner at eight");
  const ordered_json args = {{"ref", {{"kind", "message"}, {"id", id}}}};
  const auto first = g.run("general_read", args);
  EXPECT_TRUE(replay_permitted(g.con, g.cfg, g.clock, "general_read", args, first));
  // The text stays the same; a new revision alone must make the earlier result differ.
  g.con.exec("UPDATE messages SET source_revision = 2 WHERE id = ?", {id});
  g.con.commit();
  EXPECT_FALSE(replay_permitted(g.con, g.cfg, g.clock, "general_read", args, first));
  // Taken again at the new revision, so the last refusal can come from the changed grant alone.
  const auto second = g.run("general_read", args);
  g.grant("whatsapp", true, false, false);
  EXPECT_FALSE(replay_permitted(g.con, g.cfg, g.clock, "general_read", args, second));
}

TEST(GeneralTools, GraphReadsKeepOnlyPermittedFacts) {
  General g;
  const auto wa = g.message("whatsapp", "dinner with Bea");
  // The node rests on the message as its evidence. Narrowing the grant of the message source
  // therefore closes the node, although the node itself is unchanged.
  const auto bea = g.node("person", "person:bea", ordered_json::object(), {"message:" + std::to_string(wa)}, true, "Bea");
  auto r = g.run("general_search", {{"kind", "graph"}, {"query", "bea"}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["data"]["items"][0]["ref"], (ordered_json{{"kind", "graph"}, {"id", bea}}));
  r = g.run("general_read", {{"ref", {{"kind", "graph"}, {"id", bea}}}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["data"]["label"], "Bea");
  EXPECT_EQ(r["evidence_refs"], ordered_json::array({"graph_node:" + std::to_string(bea)}));
  g.grant("whatsapp", true, false, false);
  EXPECT_EQ(g.run("general_read", {{"ref", {{"kind", "graph"}, {"id", bea}}}})["status"], "permission_denied");
}

}  // namespace
}  // namespace kavio::chat::general_tools
