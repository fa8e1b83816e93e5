// The caretaker's switches, settings, inspection against the fake model
// server, receipts and result checks.
#include "llm/caretaker.hpp"

#include <gtest/gtest.h>

#include "llm/testing/llm_test_db.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::llm::caretaker {
namespace {

using kavio::testing::peers::FakeModelServer;

json with_caretaker(json section) { return json{{"caretaker", std::move(section)}}; }

// The text "true" and the number 1 leave the caretaker off, so a loosely typed setting cannot
// enable it. Observation needs both switches: observe_work without enabled stays off.
TEST(CaretakerSwitches, OnlyAnExactTrueSwitchesOn) {
  struct Case { json section; bool enabled; bool observing; };
  const Case cases[] = {
      {{{"enabled", true}}, true, false},
      {{{"enabled", "true"}}, false, false},
      {{{"enabled", 1}}, false, false},
      {json::object(), false, false},
      {{{"enabled", true}, {"observe_work", true}}, true, true},
      {{{"enabled", true}, {"observe_work", "true"}}, true, false},
      {{{"enabled", false}, {"observe_work", true}}, false, false},
  };
  for (const auto& c : cases) {
    const json cfg = with_caretaker(c.section);
    EXPECT_EQ(is_enabled(cfg), c.enabled) << c.section.dump();
    EXPECT_EQ(observation_enabled(cfg), c.observing) << c.section.dump();
    EXPECT_EQ(is_handled(cfg, "sender-triage"), c.enabled) << c.section.dump();
  }
  const json on = with_caretaker({{"enabled", true}});
  for (const char* p : {"event-detail", "sender-triage", "standing-duty-mail-triage"}) EXPECT_TRUE(is_handled(on, p));
  EXPECT_FALSE(is_handled(on, "cloud"));
  // The purpose of the work check is not routed through the caretaker even when it is switched on.
  EXPECT_FALSE(is_handled(on, "routine-work-check"));
}

TEST(CaretakerCatalogue, ShippedChoicesAndTheBundledModel) {
  const json& cat = catalogue();
  ASSERT_TRUE(cat["choices"].is_array());
  ASSERT_FALSE(cat["choices"].empty());
  // The loop's positive branch would simply be skipped if the recommended model were not in the
  // catalogue, so this flag has to end up true.
  bool recommended_listed = false;
  for (const auto& choice : cat["choices"]) {
    EXPECT_TRUE(choice["model"].is_string());
    EXPECT_TRUE(choice["alias"].is_string());
    EXPECT_TRUE(choice["download_bytes"].is_number_integer());
    if (choice["model"] == RECOMMENDED) {
      recommended_listed = true;
      // The bundled model is recognised by its alias here and by its full name after the loop;
      // aliases of the other choices must be rejected.
      EXPECT_TRUE(is_bundled_small(choice["alias"].get<std::string>()));
    } else {
      EXPECT_FALSE(is_bundled_small(choice["alias"].get<std::string>()));
    }
  }
  EXPECT_TRUE(recommended_listed);
  EXPECT_TRUE(is_bundled_small(RECOMMENDED));
  EXPECT_FALSE(is_bundled_small("llama3:70b"));
}

TEST(CaretakerLocalConfig, SettingsMarkAndHybridMode) {
  // Both variables are unset because a published engine would otherwise fill the empty address
  // that this test expects.
  kavio::util::testing::ScopedEnv env{{"KAVIO_BUNDLED_MODEL_URL", std::nullopt}, {"KAVIO_BUNDLED_MODEL_NAME", std::nullopt}};
  json cfg = with_caretaker({{"enabled", true}});
  cfg["inference"] = {{"mode", "remote"}};
  cfg["model"] = {{"provider", "claude_cli"}};
  const json out = make_local_config(cfg);
  // The whole section is compared, so an added or missing setting fails. An ordered_json object
  // also compares its keys in order, so moving a setting fails too.
  EXPECT_EQ(out["local_model"],
            json({{"provider", "ollama"}, {"name", RECOMMENDED}, {"base_url", ""}, {"num_ctx", 8192},
                  {"timeout_seconds", 90}, {"num_predict", 1200}, {"temperature", 0}, {"seed", 0},
                  {"keep_alive", 0}, {"think", false}}));
  EXPECT_EQ(out["inference"]["mode"], "hybrid");
  // Only the mode is overridden, from remote to hybrid; the configured main model passes through
  // unchanged.
  EXPECT_EQ(out["model"], cfg["model"]);
  EXPECT_TRUE(is_call(out));
  // The mark is put on a copy. Were the caller's configuration marked as well, its later calls
  // would be taken for the caretaker's own.
  EXPECT_FALSE(is_call(cfg));

  const json other = make_local_config(with_caretaker({{"name", "gemma3:1b"}, {"base_url", "http://127.0.0.1:9"}}));
  // For this other model the think setting is left out altogether, not set to false.
  EXPECT_FALSE(other["local_model"].contains("think"));
  EXPECT_EQ(other["local_model"]["base_url"], "http://127.0.0.1:9");
}

// With no address configured, the engine named in the environment supplies both address and model
// name. The think setting stays false although the name is no longer RECOMMENDED.
TEST(CaretakerLocalConfig, EmptyAddressTakesThePublishedEngine) {
  kavio::util::testing::ScopedEnv env{{"KAVIO_BUNDLED_MODEL_URL", "http://127.0.0.1:4567"},
                               {"KAVIO_BUNDLED_MODEL_NAME", "kavio-private:caretaker-qwen35-2b"},
                               {"KAVIO_BUNDLED_MODEL_SOURCE", RECOMMENDED}};
  const json out = make_local_config(with_caretaker({{"enabled", true}}));
  EXPECT_EQ(out["local_model"]["base_url"], "http://127.0.0.1:4567");
  EXPECT_EQ(out["local_model"]["name"], "kavio-private:caretaker-qwen35-2b");
  EXPECT_EQ(out["local_model"]["think"], false);
}

// Tests the inspection against one server shared by the suite and reset before each test.
class CaretakerInspect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { server->reset(); }
  // The trailing slash is deliberate input: the request must still arrive at /api/show, without a
  // doubled slash.
  json cfg() { return with_caretaker({{"enabled", true}, {"base_url", server->base_url() + "/"}}); }
  // Builds a reply with the three parts the inspection reads: parameter count, capabilities and
  // quantization level. The key x.other is extra data that must not disturb the count.
  void answer(std::int64_t parameters, json capabilities) {
    server->script("/api/show", json::array({json{{"json",
        {{"model_info", {{"general.parameter_count", parameters}, {"x.other", 9}}},
         {"capabilities", std::move(capabilities)},
         {"details", {{"quantization_level", "Q4_K_M"}}}}}}}));
  }
  static FakeModelServer* server;
};
FakeModelServer* CaretakerInspect::server = nullptr;

TEST_F(CaretakerInspect, ASmallCompletingModelPasses) {
  answer(2000000000, json::array({"completion", "thinking"}));
  // Thinking is derived from the capability list, and the quantization comes from the details
  // section of the reply.
  EXPECT_EQ(inspect_model(cfg()), json({{"name", RECOMMENDED}, {"parameters", 2000000000}, {"thinking", true},
                                        {"quantization", "Q4_K_M"}}));
  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/show");
  EXPECT_EQ(json::parse(reqs[0].body)["model"], RECOMMENDED);
}

TEST_F(CaretakerInspect, UnfitModelsAreRefused) {
  struct Case { std::int64_t parameters; json caps; const char* code; };
  // The limit lies at 3500000000 parameters, which is accepted after the loop, while one more is
  // refused. A count of 0 is refused as well. The last row has a fitting size, so its failure
  // comes from the capabilities alone.
  const Case cases[] = {
      {4000000000, json::array({"completion"}), "caretaker_requires_a_small_instruction_model"},
      {3500000001, json::array({"completion"}), "caretaker_requires_a_small_instruction_model"},
      {0, json::array({"completion"}), "caretaker_requires_a_small_instruction_model"},
      {1000000000, json::array({"embedding"}), "caretaker_model_cannot_complete_text"},
  };
  for (const auto& c : cases) {
    answer(c.parameters, c.caps);
    try {
      inspect_model(cfg());
      ADD_FAILURE() << "accepted " << c.parameters;
    } catch (const Unavailable& e) {
      EXPECT_STREQ(e.what(), c.code);
    }
  }
  answer(3500000000, json::array({"completion"}));
  // This count is above 2147483647, so it would not survive being held in a signed 32-bit integer.
  EXPECT_EQ(inspect_model(cfg())["parameters"], 3500000000);
}

TEST_F(CaretakerInspect, OnlyPlainHttpToLoopback) {
  // The first address is loopback but uses https; the other two use plain http but name other
  // hosts. Each half of the rule is thus tested on its own.
  for (const char* url : {"https://127.0.0.1:1", "http://192.168.1.5:11434", "http://example.org"}) {
    try {
      inspect_model(with_caretaker({{"base_url", url}}));
      ADD_FAILURE() << url;
    } catch (const Unavailable& e) {
      EXPECT_STREQ(e.what(), "caretaker_endpoint_must_be_loopback") << url;
    }
  }
  EXPECT_TRUE(server->requests().empty());
}

class CaretakerReceipts : public LlmDbTest {};

TEST_F(CaretakerReceipts, EachWriteReplacesTheReceiptAndCommits) {
  // A fixed time lets the receipt's at field be compared exactly.
  const util::FixedClock clock(*util::parse_iso_utc("2026-03-01T10:00:00.000000+00:00"));
  const json cfg = with_caretaker({{"name", "gemma3:1b"}});
  write_receipt(&con, cfg, "sender-triage", "local", "", &clock);
  write_receipt(&con, cfg, "sender-triage", "unavailable", "input_too_large", &clock,
                {{"protected", true}, {"job_fingerprint", "ab"}});
  // The receipt is committed by write_receipt itself, so the caller is left without an open
  // transaction.
  EXPECT_FALSE(con.in_transaction());
  const auto value = store::kv_get(con, "caretaker.status.sender-triage");
  ASSERT_TRUE(value);
  // Nothing of the first receipt remains, and the extra fields stand beside the standard ones at
  // the top level.
  EXPECT_EQ(json::parse(*value), json({{"status", "unavailable"}, {"reason", "input_too_large"},
                                       {"purpose", "sender-triage"}, {"model", "gemma3:1b"},
                                       {"at", util::iso_utc(clock.now())}, {"protected", true},
                                       {"job_fingerprint", "ab"}}));
  // Without a connection the call returns quietly and stores nothing.
  write_receipt(nullptr, cfg, "event-detail", "local");
  EXPECT_FALSE(store::kv_get(con, "caretaker.status.event-detail"));
}

TEST(CaretakerValidate, SenderTriageNeedsEveryIdExactlyOnce) {
  json items = json::array();
  json verdicts = json::array();
  for (int i = 1; i <= 8; ++i) {
    items.push_back({{"id", i}});
    // The ids run backwards, from 8 for i = 1 to 1 for i = 8, which shows that the order of
    // verdicts does not matter.
    verdicts.push_back({{"id", 9 - i}, {"verdict", "keep"}});
  }
  const std::string user = json{{"items", items}}.dump();
  EXPECT_NO_THROW(validate_result("sender-triage", {{"verdicts", verdicts}}, user));

  json missing = verdicts;
  // Removes the verdict for id 8, leaving seven for eight items.
  missing.erase(missing.begin());
  json extra = verdicts;
  extra.push_back({{"id", 9}, {"verdict", "keep"}});
  json twice = verdicts;
  // Changes id 8 to 2, so 2 appears twice and 8 is absent. The count is still eight, which a check
  // of the length alone would accept.
  twice[0]["id"] = 2;
  json text_ids = verdicts;
  // An id given as text does not match the numeric id 8.
  text_ids[0]["id"] = "8";
  for (const json& v : {missing, extra, twice, text_ids})
    EXPECT_THROW(validate_result("sender-triage", {{"verdicts", v}}, user), util::ValueError) << v.dump();
  // Unreadable input must surface as ValueError, not as the JSON library's parse error.
  EXPECT_THROW(validate_result("sender-triage", {{"verdicts", verdicts}}, "not json"), util::ValueError);
}

TEST(CaretakerValidate, MailTriageCitesItsOwnSource) {
  const std::string user = json{{"source_ref", "mail:7"}, {"text", "x"}}.dump();
  EXPECT_NO_THROW(validate_result("standing-duty-mail-triage", {{"evidence_refs", {"mail:7"}}}, user));
  // The citation must be exactly the message's own reference: none, a different one, or the right
  // one with another beside it all fail.
  for (const json& refs : {json::array(), json({"mail:8"}), json({"mail:7", "mail:8"})}) {
    try {
      validate_result("standing-duty-mail-triage", {{"evidence_refs", refs}}, user);
      ADD_FAILURE() << refs.dump();
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), "invalid_source_references");
    }
  }
  // This purpose has no such extra rule, so even user text that is not JSON passes.
  EXPECT_NO_THROW(validate_result("event-detail", json::object(), "anything"));
}

TEST(CaretakerSeam, InstalledOperationsAnswerThroughTheSeam) {
  install(base_hooks());
  EXPECT_TRUE(bundled_small(RECOMMENDED));
  EXPECT_FALSE(bundled_small("gemma3:1b"));
  // The seam's own fallback sets no local_model, so the value 8192 proves that the installed
  // operation answered.
  EXPECT_EQ(local_config(with_caretaker({{"name", "gemma3:1b"}}))["local_model"]["num_ctx"], 8192);
  // The installed set belongs to the process, so it is emptied again to give later tests the
  // switched-off answers.
  install(Hooks{});
}

}  // namespace
}  // namespace kavio::llm::caretaker
