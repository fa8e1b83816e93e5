// The WhatsApp road, whole: a contact's message through the loopback service
// to the reader's spool, intake, the graph, the work pass, the owner's tap and
// the sender, until the contact's own client decrypts the reply.
#include <gtest/gtest.h>

#include <string>

#include "testing/roads/road.hpp"
#include "testing/roads/whatsapp_road.hpp"

namespace kavio::testing::roads {
namespace {

constexpr const char* CONTACT = WhatsAppRoad::CONTACT;
constexpr const char* ASK = WhatsAppRoad::ASK;
constexpr const char* REPLY = WhatsAppRoad::REPLY;

// From the set-up to the graph, before the work pass.
void up_to_the_work_pass(WhatsAppRoad& wa) {
  wa.set_up();
  wa.contact_writes();
  wa.serve_for_the_tap();
  wa.run_messages();
  wa.graph_sync();
}

// The road's one reply case, its option chosen, and its one send, executed
// and read by the contact once.
void expect_one_reply_sent(const Road& road, const std::string& kept) {
  const json cases = rows(kept, "SELECT operation, json_extract(result, '$.reply.selection.option_id') AS chosen"
                                " FROM responsibilities WHERE operation = 'reply'");
  ASSERT_EQ(cases.size(), 1u) << cases.dump();
  EXPECT_EQ(cases[0]["chosen"], "direct");
  EXPECT_EQ(count(kept, "SELECT COUNT(*) FROM action_outbox WHERE action_type = 'whatsapp.send'"), 1);
  EXPECT_EQ(count(kept, "SELECT COUNT(*) FROM action_outbox WHERE action_type = 'whatsapp.send' AND status = 'executed'"), 1);
  const std::string received = peers::read_file(road.requests() / (std::string("received-") + CONTACT + ".json"));
  EXPECT_NE(received.find(REPLY), std::string::npos) << received;
  EXPECT_EQ(received.find(REPLY), received.rfind(REPLY)) << "the reply reached the contact once: " << received;
}

TEST(Roads, WhatsApp) {
  Road road("whatsapp");
  WhatsAppRoad wa(road);
  try {
    up_to_the_work_pass(wa);
    wa.run_work();
    wa.tap();
    wa.contact_reads();
    wa.owners_copy();
    wa.run_messages_again();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  wa.stop();
  wa.keep();
  const auto leaked = leaks(wa.profile().db(), road.requests());
  road.extra()["leaks"] = leaked;
  road.write();
  EXPECT_TRUE(leaked.empty()) << json(leaked).dump();
  ASSERT_EQ(road.stopped(), "");

  // What the road left, read from its artefacts.
  const std::string kept = (road.dir() / "quendo.db").string();
  const json messages = rows(kept, "SELECT id, source, body, sender_alias FROM messages WHERE is_from_me = 0");
  ASSERT_EQ(messages.size(), 1u) << messages.dump();
  EXPECT_EQ(messages[0]["source"], "whatsapp");
  EXPECT_EQ(messages[0]["body"], ASK);
  const std::string sender = messages[0]["sender_alias"];
  const std::string ref = "message:" + std::to_string(messages[0]["id"].get<std::int64_t>());
  EXPECT_EQ(count(kept, "SELECT COUNT(*) FROM graph_nodes WHERE EXISTS (SELECT 1 FROM json_each(evidence) e"
                        " WHERE e.value = '" + ref + "')"),
            1)
      << "a graph node whose evidence names the message";
  EXPECT_EQ(count(kept, "SELECT COUNT(*) FROM promises WHERE EXISTS (SELECT 1 FROM json_each(provenance) p"
                        " WHERE p.value = '" + ref + "')"),
            1)
      << "a promise whose provenance names the message";
  expect_one_reply_sent(road, kept);
  const std::string asked = peers::read_file(road.requests() / "model.jsonl");
  EXPECT_NE(asked.find(sender), std::string::npos) << "the model saw the contact's alias";
  EXPECT_EQ(asked.find("Contact 2"), std::string::npos);
}

// The work pass killed while it waits for the reply writer's answer, its
// case already open: the next run takes the pass up once, and the road ends
// as the whole one does, with one reply case, one send and the reply read.
TEST(Roads, WhatsAppWorkPassKilledMidway) {
  Road road("whatsapp-killed");
  WhatsAppRoad wa(road);
  try {
    up_to_the_work_pass(wa);
    wa.run_work_killed_at("\"tone\"");
    // What the pass wrote before the model call was committed before it.
    EXPECT_EQ(count(wa.profile().db(), "SELECT COUNT(*) FROM responsibilities WHERE operation = 'reply'"), 1);
    wa.run_work();
    wa.tap();
    wa.contact_reads();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  wa.stop();
  wa.keep();
  road.write();
  ASSERT_EQ(road.stopped(), "");

  const std::string kept = (road.dir() / "quendo.db").string();
  EXPECT_EQ(count(kept, "SELECT COUNT(*) FROM responsibilities"), 1);
  expect_one_reply_sent(road, kept);
}

}  // namespace
}  // namespace kavio::testing::roads
