#include "companion/service.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "companion/envelope.hpp"
#include "companion/keys.hpp"
#include "deliver/companion_queue.hpp"
#include "companion/workspace.hpp"
#include "graph/nodes.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "threads/threads.hpp"
#include "util/crypto.hpp"
#include "util/testing.hpp"

namespace kavio::companion {

namespace queue = deliver::companion_queue;
namespace {

using json = nlohmann::ordered_json;

class Service : public ::testing::Test {
 protected:
  // A paired phone: the offer, then a pairing message sealed as the phone would.
  std::string pair_phone(const std::string& device = "Test phone") {
    offer = create_pair(con, clock, keys, "iCloud.app.kavio.desktop");
    key = *base64_decode_strict(offer["key"].get<std::string>());
    json msg = {{"kind", "pair"}, {"token", offer["token"]}};
    if (!device.empty()) msg["device_name"] = device;
    const json r = receive(con, cfg, clock, keys, up(msg, "pair-1"), chat);
    EXPECT_EQ(r["paired"], true);
    return offer["pair_id"].get<std::string>();
  }
  json up(const json& plain, const std::string& id, std::int64_t revision = 1) {
    return seal(key, plain, offer["pair_id"].get<std::string>(), id, revision, "up");
  }
  json send(const json& plain, const std::string& id) { return receive(con, cfg, clock, keys, up(plain, id), chat, apply); }
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const ServiceError& e) {
      return e.what();
    }
    return "";
  }
  std::string pair_field(const char* col) {
    return con.scalar_text(std::string("SELECT ") + col + " FROM companion_pairs WHERE id = ?",
                           {offer["pair_id"].get<std::string>()})
        .value_or("<null>");
  }
  std::string notice(const json& actions) {
    queue::Enqueue e;
    e.title = "Tea";
    e.body = "Brew";
    e.actions = actions;
    e.payload = json{{"recommendation_id", 7}};
    e.dedupe_key = "recommendation:7";
    return queue::enqueue(con, clock, e);
  }
  long long count(const std::string& sql) { return *con.scalar_int(sql); }

  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
  json cfg{{"timezone", "UTC"}, {"companion", {{"container", "iCloud.app.kavio.desktop"}}}};
  MemoryKeyStore keys;
  json offer;
  std::string key;
  int chat_turns = 0;
  std::string chat_answer = "Sure.";
  bool chat_fails = false;
  ChatCall chat = [this](const std::string&, const std::string&) -> json {
    ++chat_turns;
    if (chat_fails) throw std::runtime_error("chat down");
    return json{{"reply", chat_answer}};
  };
  std::vector<std::tuple<std::int64_t, std::string, std::string>> signals;
  bool signal_applies = true;
  ApplySignal apply = [this](store::Db&, const json&, const util::Clock&, std::int64_t rec, const std::string& signal,
                             const std::string& reason) {
    signals.emplace_back(rec, signal, reason);
    return signal_applies;
  };
};

TEST_F(Service, APairingOfferKeepsTheKeyInTheStoreAndOnlyTheTokensDigestInTheRow) {
  offer = create_pair(con, clock, keys, "iCloud.app.kavio.desktop");
  const std::string id = offer["pair_id"].get<std::string>();
  EXPECT_EQ(offer["version"], 1);
  EXPECT_EQ(offer["expires_at"], "2026-03-10T12:10:00Z");
  EXPECT_EQ(offer["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(base64_decode_strict(offer["key"].get<std::string>())->size(), 32u);
  EXPECT_EQ(keys.get("app.kavio.desktop.companion." + id), *base64_decode_strict(offer["key"].get<std::string>()));
  const auto row = *con.query_one("SELECT * FROM companion_pairs WHERE id = ?", {id});
  EXPECT_EQ(row.get_text("token_hash"), util::sha256_hex(offer["token"].get<std::string>()));
  EXPECT_EQ(row.get_text("state"), "pending");
  EXPECT_EQ(row.get_text("key_ref"), "app.kavio.desktop.companion." + id);
  EXPECT_EQ(error_of([&] { create_pair(con, clock, keys, "container"); }), NEEDS_CONTAINER);
}

TEST_F(Service, PairingLinksPutTheOfferInAFragment) {
  const json o = {{"version", 1}, {"pair_id", "p"}};
  const std::string data = base64url_encode("{\"version\":1,\"pair_id\":\"p\"}");
  struct Case {
    json page;
    std::string link;
  };
  const std::vector<Case> cases = {
      {"", "kavio://pair?data=" + data},
      {"https://kavio.example/pair/?old=1#x", "https://kavio.example/pair#data=" + data},
      {"  https://kavio.example///  ", "https://kavio.example#data=" + data},
      {"https://", "kavio://pair?data=" + data},
      {"http://kavio.example", "kavio://pair?data=" + data},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pair_link(o, json{{"companion", {{"pair_page_url", c.page}}}}), c.link) << c.page;
}

TEST_F(Service, PairingNeedsTheRightTokenBeforeExpiry) {
  offer = create_pair(con, clock, keys, "iCloud.app.kavio.desktop");
  key = *base64_decode_strict(offer["key"].get<std::string>());
  EXPECT_EQ(error_of([&] { send({{"kind", "pair"}, {"token", "wrong"}}, "a"); }), PAIRING_EXPIRED);
  EXPECT_EQ(error_of([&] { send({{"kind", "chat"}, {"text", "hi"}}, "b"); }), PAIRING_EXPIRED);
  clock.advance({.minutes = 10, .seconds = 1});
  EXPECT_EQ(error_of([&] { send({{"kind", "pair"}, {"token", offer["token"]}}, "c"); }), PAIRING_EXPIRED);
  EXPECT_EQ(pair_field("state"), "pending");
  const json s = status(con, clock);
  EXPECT_EQ(s["pairs"][0]["state"], "expired");
  EXPECT_EQ(s["pairs"][0]["last_error"], PAIRING_EXPIRED);
  EXPECT_EQ(s["paired"], false);
}

TEST_F(Service, DeviceNamesDefaultAndAreCut) {
  pair_phone("");
  EXPECT_EQ(pair_field("device_name"), "iPhone");
  EXPECT_EQ(pair_field("token_hash"), "");
  pair_phone(std::string(120, 'n'));
  EXPECT_EQ(pair_field("device_name"), std::string(80, 'n'));
  const json s = status(con, clock);
  EXPECT_EQ(s["paired"], true);
  EXPECT_EQ(s["pairs"][0]["fresh"], true);
}

TEST_F(Service, AChatIsAnsweredOnceAndAReplayedIdWithOtherTextConflicts) {
  pair_phone();
  const json msg = {{"kind", "chat"}, {"text", "What is next?"}};
  const json first = send(msg, "chat-1");
  EXPECT_EQ(first, (json{{"ok", true}, {"id", "chat-1"}, {"state", "done"}}));
  EXPECT_EQ(send(msg, "chat-1"), first);
  EXPECT_EQ(chat_turns, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM delivery_queue WHERE kind = 'reply'"), 1);
  EXPECT_EQ(*con.scalar_text("SELECT payload_json FROM delivery_queue WHERE dedupe_key = 'reply:chat-1'"),
            "{\"request_id\":\"chat-1\"}");
  EXPECT_EQ(error_of([&] { send({{"kind", "chat"}, {"text", "other"}}, "chat-1"); }), IDENTITY_CONFLICT);
  // Same value, other key order: the same message.
  EXPECT_EQ(send(json{{"text", "What is next?"}, {"kind", "chat"}}, "chat-1"), first);
  EXPECT_EQ(*con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'companion'"), "2026-03-10T12:00:00Z");
}

TEST_F(Service, AFailedChatIsSavedForRetryAndRunsAgainOnRedelivery) {
  pair_phone();
  chat_fails = true;
  const json msg = {{"kind", "chat"}, {"text", "hi"}};
  EXPECT_EQ(error_of([&] { send(msg, "c"); }), SAVED_FOR_RETRY);
  EXPECT_EQ(*con.scalar_text("SELECT state FROM companion_inbox WHERE id = 'c'"), "failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM delivery_queue WHERE kind = 'reply'"), 0);
  chat_fails = false;
  EXPECT_EQ(send(msg, "c")["ok"], true);
  EXPECT_EQ(chat_turns, 2);
  for (const json& bad : {json{{"kind", "chat"}, {"text", "   "}}, json{{"kind", "chat"}, {"text", std::string(8001, 'a')}}})
    EXPECT_EQ(error_of([&] { send(bad, "bad-" + std::to_string(bad["text"].get<std::string>().size())); }),
              SAVED_FOR_RETRY);
}

TEST_F(Service, ALongAnswerIsCutToFitWithTheNote) {
  pair_phone();
  chat_answer = std::string(30000, 'w');
  send({{"kind", "chat"}, {"text", "long"}}, "long");
  const std::string body = *con.scalar_text("SELECT body FROM delivery_queue WHERE kind = 'reply'");
  EXPECT_EQ(body.size(), queue::MAX_BODY_CHARS);
  EXPECT_EQ(body.substr(body.size() - std::string(FULL_ANSWER_NOTE).size()), FULL_ANSWER_NOTE);
  EXPECT_EQ(fit_reply("short"), "short");
  EXPECT_EQ(fit_reply(std::string(24000, 'a')), std::string(24000, 'a'));
}

TEST_F(Service, AFirstTapClaimsAppliesAndReceiptsASecondGetsTheAlreadyReceivedReply) {
  const std::string pair = pair_phone();
  const std::string id = notice(json::array({{{"label", "Done"}, {"body", "7:done:phone"}},
                                             {{"label", "Later"}, {"body", "7:snooze"}}}));
  const json r = send({{"kind", "action"}, {"delivery_id", id}, {"revision", 1}, {"index", 0}}, "tap-1");
  EXPECT_EQ(r["ok"], true);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0], std::make_tuple(std::int64_t{7}, std::string("done"), std::string("phone")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM companion_action_claims"), 1);
  EXPECT_EQ(*con.scalar_text("SELECT state FROM companion_delivery_receipts WHERE delivery_id = ?", {id}), "responded");
  EXPECT_TRUE(queue::has_accepted_action(con, pair, id, 1));

  const json again = send({{"kind", "action"}, {"delivery_id", id}, {"revision", 1}, {"index", 1}}, "tap-2");
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["already_received"], true);
  EXPECT_EQ(signals.size(), 1u);
  EXPECT_EQ(*con.scalar_text("SELECT body FROM delivery_queue WHERE dedupe_key = ?",
                             {"action-check:" + id + ":1"}),
            ALREADY_RECEIVED);
}

TEST_F(Service, TapsThatCannotApply) {
  pair_phone();
  const std::string id = notice(json::array({{{"label", "Yes"}, {"body", "confirm"}}}));
  EXPECT_EQ(error_of([&] { send({{"kind", "action"}, {"delivery_id", id}, {"revision", 1}, {"index", 0}}, "t1"); }),
            SAVED_FOR_RETRY);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companion_action_claims"), 0);
  notice(json::array({{{"label", "Up"}, {"body", "7:up"}}}));   // revision 2
  EXPECT_EQ(error_of([&] { send({{"kind", "action"}, {"delivery_id", id}, {"revision", 1}, {"index", 0}}, "t2"); }),
            SAVED_FOR_RETRY);
  EXPECT_EQ(error_of([&] { send({{"kind", "action"}, {"delivery_id", id}, {"revision", 2}, {"index", 5}}, "t3"); }),
            SAVED_FOR_RETRY);
  signal_applies = false;
  EXPECT_EQ(error_of([&] { send({{"kind", "action"}, {"delivery_id", id}, {"revision", 2}, {"index", 0}}, "t4"); }),
            SAVED_FOR_RETRY);
  // The claim stays: the next tap on that revision is already received.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companion_action_claims"), 1);
  EXPECT_EQ(send({{"kind", "action"}, {"delivery_id", id}, {"revision", 2}, {"index", 0}}, "t5")["already_received"],
            true);
}

TEST_F(Service, ReceiptsFromThePhone) {
  pair_phone();
  const std::string id = notice(json::array());
  EXPECT_EQ(send({{"kind", "receipt"}, {"delivery_id", id}, {"revision", 1}, {"status", "responded"}}, "r1")["ok"], false);
  EXPECT_EQ(send({{"kind", "receipt"}, {"delivery_id", id}, {"revision", 1}, {"status", "installed"}}, "r2")["ok"], true);
  EXPECT_EQ(send({{"kind", "heartbeat"}}, "h1"), (json{{"ok", true}, {"id", "h1"}, {"state", "done"}}));
  EXPECT_EQ(error_of([&] { send({{"kind", "launch_missiles"}}, "x"); }), UNKNOWN_OPERATION);
}

TEST_F(Service, AnUnverifiableEnvelopeMarksThePair) {
  pair_phone();
  json env = up({{"kind", "heartbeat"}}, "h");
  env["revision"] = 2;
  EXPECT_EQ(error_of([&] { receive(con, cfg, clock, keys, env, chat); }), NOT_VERIFIED);
  EXPECT_EQ(pair_field("last_error"), MESSAGE_UNVERIFIED);
  json stranger = env;
  stranger["pair_id"] = "nobody";
  EXPECT_EQ(error_of([&] { receive(con, cfg, clock, keys, stranger, chat); }), NOT_PAIRED);
}

TEST_F(Service, ExportSealsEachRowForItsPhone) {
  const std::string pair = pair_phone();
  const std::string id = notice(json::array());
  const json envs = export_envelopes(con, cfg, clock, keys);
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(aad(envs[0]), "kavio:1:" + pair + ":" + id + ":1:down");
  const json plain = open_envelope(key, envs[0], pair, "down");
  EXPECT_EQ(plain["title"], "Tea");
  EXPECT_EQ(plain["data"]["recommendation_id"], 7);
}

TEST_F(Service, ARowTooLargeToSealIsMarkedFailedAndTheOthersStillGo) {
  const std::string pair = pair_phone();
  queue::Enqueue big;
  big.kind = "snapshot";
  big.payload = json{{"blob", std::string(MAX_BYTES, 'x')}};
  big.dedupe_key = "current-snapshot";
  const std::string big_id = queue::enqueue(con, clock, big);
  const std::string small = notice(json::array());
  const json envs = export_envelopes(con, cfg, clock, keys);
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0]["id"], small);
  EXPECT_EQ(*con.scalar_text("SELECT state FROM companion_delivery_receipts WHERE delivery_id = ?", {big_id}), "failed");
  EXPECT_EQ(pair_field("last_error"), "<null>");
}

TEST_F(Service, AMissingKeySkipsItsPair) {
  pair_phone();
  notice(json::array());
  keys.remove(key_service(offer["pair_id"].get<std::string>()));
  EXPECT_TRUE(export_envelopes(con, cfg, clock, keys).empty());
  EXPECT_EQ(pair_field("last_error"), KEY_UNAVAILABLE);
}

TEST_F(Service, AStaleWorkspaceReadQueuesARefreshPageForThatPhoneOnly) {
  const std::string pair = pair_phone();
  const json r = send({{"kind", "workspace_read"}, {"module_id", "work"}, {"offset", 0},
                       {"base_generation", std::string(64, '0')}},
                      "w1");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["request_id"], "w1");
  const json page = json::parse(*con.scalar_text("SELECT payload_json FROM delivery_queue WHERE kind = 'workspace_page'"));
  EXPECT_EQ(page["pair_id"], pair);
  EXPECT_EQ(page["error"], "refresh_required");
  EXPECT_EQ(page["module_id"], "work");

  const std::string gen = workspace::generation(con);
  const json fresh = send({{"kind", "workspace_read"}, {"module_id", "work"}, {"offset", 0}, {"base_generation", gen}}, "w2");
  EXPECT_EQ(fresh["ok"], true);
  const json bad = send({{"kind", "workspace_read"}, {"module_id", "work"}, {"offset", 10001}, {"base_generation", gen}}, "w3");
  EXPECT_EQ(bad["ok"], false);
  const json p3 = json::parse(*con.scalar_text("SELECT payload_json FROM delivery_queue WHERE dedupe_key = ?",
                                               {"workspace-page:" + pair + ":w3"}));
  EXPECT_EQ(p3["error"], "invalid_request");
  EXPECT_EQ(p3["offset"], 10001);
}

TEST_F(Service, AnInstructionIsQueuedOnceForItsThread) {
  const std::string pair = pair_phone();
  const std::int64_t node = graph::upsert_node(con, clock, "obligation", "obligation:rent", json::object(),
                                               graph::Fields{.label = "Rent"});
  const json msg = {{"kind", "instruction"}, {"text", "  Pay the rent on Friday  "}, {"node_id", node},
                    {"module", "finance"}};
  const json r = send(msg, "ins-1");
  const auto row = *con.query_one("SELECT * FROM thread_instructions");
  EXPECT_EQ(r, (json{{"ok", true}, {"node_id", node}, {"instruction_id", row.get_int("id")},
                     {"source_state", "instruction_queued"}, {"id", "ins-1"}, {"state", "done"}}));
  EXPECT_EQ(row.get_text("request_key"), "phone-" + util::sha256_hex(pair + ":ins-1"));
  EXPECT_EQ(row.get_text("body"), "Pay the rent on Friday");
  EXPECT_EQ(row.get_int("source_node_id"), node);
  EXPECT_EQ(*con.scalar_text("SELECT reason FROM graph_changes WHERE node_id = ?", {node}), "owner_instruction");
  EXPECT_EQ(*con.scalar_text("SELECT modules FROM thread_preferences WHERE source_node_id = ?", {node}),
            "[\"finance\"]");
  EXPECT_EQ(*con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'companion'"), "2026-03-10T12:00:00Z");

  // Redelivered: the stored answer, no second instruction; another id is another instruction.
  EXPECT_EQ(send(msg, "ins-1"), r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_instructions"), 1);
  EXPECT_EQ(error_of([&] { send({{"kind", "instruction"}, {"text", "Other"}}, "ins-1"); }), IDENTITY_CONFLICT);
  const json second = send({{"kind", "instruction"}, {"text", "And ask for a receipt"}}, "ins-2");
  EXPECT_NE(second["node_id"], node);
  EXPECT_EQ(graph::get_node(con, second["node_id"].get<std::int64_t>())->type, "task");
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_instructions"), 2);
}

TEST_F(Service, AnInstructionTheThreadLayerAlreadyHoldsAnswersTheFirst) {
  const std::string pair = pair_phone();
  // The instruction landed, but the inbox row did not reach "done".
  const json first = threads::instruct(con, clock, {{"request_key", "phone-" + util::sha256_hex(pair + ":ins-9")},
                                                    {"text", "Call the landlord"}});
  const json r = send({{"kind", "instruction"}, {"text", "Call the landlord"}}, "ins-9");
  EXPECT_EQ(r["instruction_id"], first["id"]);
  EXPECT_EQ(r["node_id"], first["node_id"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_instructions"), 1);
}

TEST_F(Service, BadInstructionsFailTheirRowAndWriteNothing) {
  pair_phone();
  const std::int64_t node = graph::upsert_node(con, clock, "obligation", "obligation:rent", json::object(),
                                               graph::Fields{.label = "Rent"});
  const std::vector<json> bad = {
      {{"kind", "instruction"}},
      {{"kind", "instruction"}, {"text", "   "}},
      {{"kind", "instruction"}, {"text", std::string(4001, 'a')}},
      {{"kind", "instruction"}, {"text", 7}},
      {{"kind", "instruction"}, {"text", "Pay"}, {"node_id", true}},
      {{"kind", "instruction"}, {"text", "Pay"}, {"node_id", 2.0}},
      {{"kind", "instruction"}, {"text", "Pay"}, {"node_id", node + 999}},
      {{"kind", "instruction"}, {"text", "Pay"}, {"module", "garden"}},
      // The phone cannot name a draft.
      {{"kind", "instruction"}, {"text", "Pay"}, {"node_id", node}, {"target_draft_version", 2}, {"module", 1}},
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const std::string id = "bad-" + std::to_string(i);
    EXPECT_EQ(error_of([&] { send(bad[i], id); }), SAVED_FOR_RETRY) << bad[i].dump();
    EXPECT_EQ(*con.scalar_text("SELECT state FROM companion_inbox WHERE id = ?", {id}), "failed");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_instructions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes WHERE type = 'task'"), 0);
  EXPECT_FALSE(con.in_transaction());
  // 4,000 characters pass.
  EXPECT_EQ(send({{"kind", "instruction"}, {"text", std::string(4000, 'a')}}, "ok-1")["ok"], true);
}

}  // namespace
}  // namespace kavio::companion
