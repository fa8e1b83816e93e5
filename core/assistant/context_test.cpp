/*
 * Runs background reads and briefings against a ChatDb and checks which stored rows may appear in
 * the results. Most cases store rows, change a source grant or the private text consent, and then
 * call the same read again, so that only the permission differs. The briefing cases look at what
 * build leaves out as well as at what it shows. Direct SQL inserts are committed before the code
 * under test reads them.
 */
#include "assistant/context.hpp"

#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "llm/caretaker_judgement.hpp"
#include "store/db.hpp"

namespace kavio::assistant::context {
namespace {

using nlohmann::ordered_json;
using chat::testing::ChatDb;

TEST(AssistantContext, ProactiveGrantDecidesBackgroundReads) {
  ChatDb d;
  const auto id = d.message("whatsapp", "dinner at eight");
  const std::vector<std::string> refs{"message:" + std::to_string(id)};
  // No grant has been set yet: a source without one counts as granted, so the first answer is
  // true.
  EXPECT_TRUE(proactive_refs_allowed(d.con, refs, &d.clock));
  // The flags are collect, derive and proactive, in that order. Collect and derive stay on, so the
  // refusal below comes from the proactive flag alone.
  d.grant("whatsapp", true, true, false);
  EXPECT_FALSE(proactive_refs_allowed(d.con, refs, &d.clock));
  auto r = read(d.con, d.cfg, d.clock, "source_read", {{"message_id", id}});
  EXPECT_EQ(r["status"], "permission_denied");
  d.grant("whatsapp", true, true, true);
  r = read(d.con, d.cfg, d.clock, "source_read", {{"message_id", id}});
  EXPECT_EQ(r["status"], "ok") << r.dump();
  // A tool outside the background list answers with an error key and not with a status, so callers
  // can tell it from a refusal.
  EXPECT_EQ(read(d.con, d.cfg, d.clock, "location_status", ordered_json::object())["error"], "unknown_tool");
  // The whatsapp grant is fully on at this point; missing consent still overrides it, and the
  // reason names the consent.
  d.cfg["inference"]["private_text_consent"] = false;
  EXPECT_EQ(read(d.con, d.cfg, d.clock, "source_read", {{"message_id", id}}),
            (ordered_json{{"status", "permission_denied"}, {"reason", "current_private_text_consent_required"}}));
}

TEST(AssistantContext, CaretakerAsksTheProactiveGrant) {
  ChatDb d;
  kavio::app::wiring::caretaker_check();
  const auto id = d.message("whatsapp", "dinner at eight");
  const std::vector<std::string> refs{"message:" + std::to_string(id)};
  d.grant("whatsapp", true, true, true);
  EXPECT_TRUE(llm::caretaker::proactive_reads_allowed(d.con, refs, &d.clock));
  d.grant("whatsapp", true, true, false);
  EXPECT_FALSE(llm::caretaker::proactive_reads_allowed(d.con, refs, &d.clock));
  // The list holds no message at all, and the answer must still be false.
  EXPECT_FALSE(llm::caretaker::proactive_reads_allowed(d.con, {"responsibility:1"}, &d.clock));
}

TEST(AssistantContext, CapabilitySnapshotGroundsNothing) {
  ChatDb d;
  store::kv_set(d.con, "capabilities.snapshot",
                ordered_json{{"computed_at", "2025-03-01T08:58:00Z"}, {"capabilities", ordered_json::array()}}.dump());
  d.con.commit();
  const auto r = read(d.con, d.cfg, d.clock, "capabilities_inspect", ordered_json::object());
  EXPECT_EQ(r["status"], "ok") << r.dump();
  // The snapshot is named under metadata_ref and not as evidence, so a handoff that walks
  // evidence_refs gets no row to follow from it.
  EXPECT_EQ(r["evidence_refs"], ordered_json::array());
  EXPECT_EQ(r["metadata_ref"], "capabilities:snapshot");
}

// The handoff builds its own list of accepted tools from this one, so a change here also changes
// which receipts it takes.
TEST(AssistantContext, BackgroundReadToolsAreTheElevenInCatalogueOrder) {
  EXPECT_EQ(BACKGROUND_READ_TOOLS(),
            (std::vector<std::string>{"capabilities_inspect", "graph_search", "graph_follow", "thread_search",
                                      "thread_read", "source_search", "source_read", "context_today",
                                      "preference_search", "preference_read", "work_receipts"}));
}

TEST(AssistantBriefing, AProactiveOffSourceVanishesAndAnUnlistedOneCountsAsGranted) {
  ChatDb d;
  // The hidden message is an hour newer than the shown one, so it could not be missing merely for
  // being older.
  const auto hidden = d.message("whatsapp", "the surprise party is on friday", "2025-02-28T19:00:00Z");
  const auto shown = d.message("mail", "invoice attached", "2025-02-28T18:00:00Z");
  d.grant("whatsapp", true, true, false);
  // This entry rests on the hidden message and must vanish with it; the tea entry has no evidence,
  // is owner confirmed and stays.
  d.con.exec("INSERT INTO person_profile(key, value, confidence, user_confirmed, evidence, updated_at) "
             "VALUES ('party', 'planning a party', 0.6, 0, ?, '2025-02-28T19:00:00Z')",
             {"[\"message:" + std::to_string(hidden) + "\"]"});
  d.con.exec("INSERT INTO person_profile(key, value, confidence, user_confirmed, evidence, updated_at) "
             "VALUES ('tea', 'green', 1.0, 1, '[]', '2025-02-27T19:00:00Z')");
  d.con.commit();
  const auto b = build(d.con, d.cfg, d.clock);
  EXPECT_EQ(b["untrusted"], true);
  EXPECT_EQ(b["knowledge_base"]["private_text_status"], "permitted");
  // Mail was never granted explicitly, yet it is listed with all three flags true.
  EXPECT_EQ(b["knowledge_base"]["sources"],
            (ordered_json::array({{{"source", "whatsapp"}, {"collect", true}, {"derive", true}, {"proactive", false}},
                                  {{"source", "mail"}, {"collect", true}, {"derive", true}, {"proactive", true}}})));
  ASSERT_EQ(b["baseline"]["profile"].size(), 1u) << b["baseline"].dump();
  EXPECT_EQ(b["baseline"]["profile"][0]["ref"], "person_profile:tea");
  EXPECT_EQ(b["baseline"]["profile"][0]["basis"], "owner_confirmed");
  const auto& recent = b["situation"]["recent_messages"];
  ASSERT_EQ(recent.size(), 1u) << recent.dump();
  EXPECT_EQ(recent[0]["evidence_refs"], ordered_json::array({"message:" + std::to_string(shown)}));
  EXPECT_FALSE(b["baseline"].contains("owner_teaching"));

  const auto initial = build(d.con, d.cfg, d.clock, true);
  EXPECT_FALSE(initial["situation"].contains("observations"));
  EXPECT_FALSE(initial["situation"].contains("recent_messages"));
}

TEST(AssistantBriefing, WithoutConsentOnlyDutiesAreListed) {
  ChatDb d;
  // The message and the profile entry exist, so the empty lists below come from the missing
  // consent and not from an empty database.
  d.message("mail", "invoice attached");
  d.con.exec("INSERT INTO person_profile(key, value, confidence, user_confirmed) VALUES ('tea', 'green', 1.0, 1)");
  // d1 is enabled with an empty title, so its template name is shown instead; d2 has a title but
  // is disabled and must not be listed.
  d.con.exec("INSERT INTO duty_assignments(id, template, title, cadence, enabled, created_at, next_due) VALUES "
             "('d1', 'weekly_review', '', 'weekly', 1, '2025-02-01T00:00:00Z', '2025-03-02T08:00:00Z'), "
             "('d2', 'bills', 'Pay the bills', 'monthly', 0, '2025-02-01T00:00:00Z', '2025-03-01T08:00:00Z')");
  d.con.commit();
  d.cfg["inference"]["private_text_consent"] = false;
  const auto b = build(d.con, d.cfg, d.clock);
  EXPECT_EQ(b["knowledge_base"]["private_text_status"], "permission_denied");
  EXPECT_TRUE(b["baseline"]["profile"].empty());
  EXPECT_TRUE(b["baseline"]["goals"].empty());
  EXPECT_TRUE(b["situation"]["recent_messages"].empty());
  ASSERT_EQ(b["baseline"]["standing_duties"].size(), 1u);
  EXPECT_EQ(b["baseline"]["standing_duties"][0]["title"], "weekly_review");
  EXPECT_EQ(b["baseline"]["standing_duties"][0]["ref"], "duty_assignment:d1");
}

TEST(AssistantBriefing, FittingCutsTextListsAndObjects) {
  struct FitCase {
    ordered_json value;
    std::size_t budget;
    ordered_json expected;
  };
  // Quotes and brackets count. "abcdef" takes 8 and fits; "abcdefghij" takes 12, so with a budget
  // of 6 it keeps 6 - 2 = 4 letters. The first two list items take 1 + 6 + 1 + 6 + 1 = 15, and a
  // third would make 22. The object takes 20 against 5 and becomes the pointer.
  const FitCase cases[] = {
      {"abcdef", 8, "abcdef"},
      {"abcdefghij", 6, "abcd"},
      {ordered_json::array({"aaaa", "bbbb", "cccc"}), 15, ordered_json::array({"aaaa", "bbbb"})},
      {ordered_json{{"k", "a long value"}}, 5,
       ordered_json{{"status", "context_budget_exceeded"}, {"retrieve", "context_today"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit(c.value, c.budget), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace kavio::assistant::context
