#include "assistant/context.hpp"

#include <gtest/gtest.h>

#include "chat/chat_testing.hpp"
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
  EXPECT_TRUE(proactive_refs_allowed(d.con, refs, &d.clock));
  d.grant("whatsapp", true, true, false);
  EXPECT_FALSE(proactive_refs_allowed(d.con, refs, &d.clock));
  auto r = read(d.con, d.cfg, d.clock, "source_read", {{"message_id", id}});
  EXPECT_EQ(r["status"], "permission_denied");
  d.grant("whatsapp", true, true, true);
  r = read(d.con, d.cfg, d.clock, "source_read", {{"message_id", id}});
  EXPECT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(read(d.con, d.cfg, d.clock, "location_status", ordered_json::object())["error"], "unknown_tool");
  d.cfg["inference"]["private_text_consent"] = false;
  EXPECT_EQ(read(d.con, d.cfg, d.clock, "source_read", {{"message_id", id}}),
            (ordered_json{{"status", "permission_denied"}, {"reason", "current_private_text_consent_required"}}));
}

TEST(AssistantContext, CaretakerAsksTheProactiveGrant) {
  ChatDb d;
  install_caretaker_check();
  const auto id = d.message("whatsapp", "dinner at eight");
  const std::vector<std::string> refs{"message:" + std::to_string(id)};
  d.grant("whatsapp", true, true, true);
  EXPECT_TRUE(llm::caretaker::proactive_reads_allowed(d.con, refs, &d.clock));
  d.grant("whatsapp", true, true, false);
  EXPECT_FALSE(llm::caretaker::proactive_reads_allowed(d.con, refs, &d.clock));
  EXPECT_FALSE(llm::caretaker::proactive_reads_allowed(d.con, {"responsibility:1"}, &d.clock));
}

TEST(AssistantContext, CapabilitySnapshotGroundsNothing) {
  ChatDb d;
  store::kv_set(d.con, "capabilities.snapshot",
                ordered_json{{"computed_at", "2025-03-01T08:58:00Z"}, {"capabilities", ordered_json::array()}}.dump());
  d.con.commit();
  const auto r = read(d.con, d.cfg, d.clock, "capabilities_inspect", ordered_json::object());
  EXPECT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["evidence_refs"], ordered_json::array());
  EXPECT_EQ(r["metadata_ref"], "capabilities:snapshot");
}

TEST(AssistantContext, BackgroundReadToolsAreTheElevenInCatalogueOrder) {
  EXPECT_EQ(BACKGROUND_READ_TOOLS(),
            (std::vector<std::string>{"capabilities_inspect", "graph_search", "graph_follow", "thread_search",
                                      "thread_read", "source_search", "source_read", "context_today",
                                      "preference_search", "preference_read", "work_receipts"}));
}

}  // namespace
}  // namespace kavio::assistant::context
