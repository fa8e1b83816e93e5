// Typed-judgement packets and the cloudflare_vesk transport against the fake
// model server (as the managed service and as an own Workers AI account).
#include "llm/vesk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "llm/api_keys.hpp"
#include "llm/testing/llm_test_db.hpp"
#include "llm/vesk_decisions.hpp"
#include "config/managed_cloud.hpp"
#include "llm/transport_errors.hpp"
#include "net/reply_caps.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::llm::vesk {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;

const std::string ACCOUNT = "0123456789abcdef0123456789ABCDEF";

json noul() { return {{"type", "noul"}, {"instructions", "Is it?"}, {"criteria", {{"true", "yes"}, {"false", "no"}}}}; }
json score(int levels) {
  json c = json::array();
  for (int i = 0; i < levels; ++i) c.push_back("level " + std::to_string(i));
  return {{"type", "score"}, {"criteria", c}};
}
json choice() { return {{"type", "choice"}, {"criteria", {{"a", "first"}, {"b", "second"}}}}; }
json packet(json questions) { return {{"state", {{"items", json::array({1, 2})}}}, {"questions", questions}}; }

std::string value_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const util::ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(VeskPacket, WireFormAndItsValueErrors) {
  const json wire = wire_packet("SYS", packet({{"q", noul()}}));
  EXPECT_EQ(wire["questions"]["q"]["instructions"], "SYS\n\nIs it?");
  EXPECT_EQ(wire_packet("SYS", packet({{"q", choice()}}))["questions"]["q"]["instructions"], "SYS\n\n");
  json no_false = noul();
  no_false["criteria"].erase("false");
  json big_instructions = choice();
  big_instructions["instructions"] = std::string(12000, 'i');
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"state", 1}}, "Vesk requires a state/questions packet"},
      {json{{"state", 1}, {"questions", json::object()}, {"x", 1}}, "Vesk requires a state/questions packet"},
      {packet(json::object()), "Vesk requires typed questions"},
      {packet({{"q", {{"type", "essay"}}}}), "Invalid Vesk question type"},
      {packet({{std::string(161, 'n'), noul()}}), "Vesk question name is empty or too long"},
      {packet({{"", noul()}}), "Vesk question name is empty or too long"},
      {packet({{"q", big_instructions}}), "Vesk question instructions exceed the request size limit"},
      {packet({{"q", score(1)}}), "Vesk score criteria must be 2 to 32 strings"},
      {packet({{"q", score(33)}}), "Vesk score criteria must be 2 to 32 strings"},
      {packet({{"q", {{"type", "choice"}, {"criteria", json::object()}}}}),
       "Vesk choice criteria must be 1 to 32 named strings"},
      {packet({{"q", no_false}}), "Vesk noul criteria need true and false"},
  };
  for (const auto& [p, message] : cases) EXPECT_EQ(value_error([&] { wire_packet("S", p); }), message) << p.dump();
  EXPECT_EQ(byte_size(json{{"t", "\u00e9"}}), 10u);
  EXPECT_FALSE(value_error([] { byte_size(json{{"n", std::nan("")}}); }).empty());
}

TEST(VeskPacket, BatchesOf64AndTheEvidenceLimit) {
  json qs = json::object();
  for (int i = 0; i < 70; ++i) qs["q" + std::to_string(i)] = noul();
  const auto out = batches("S", packet(qs));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["questions"].size(), 64u);
  EXPECT_EQ(out[1]["questions"].size(), 6u);
  EXPECT_EQ(out[1]["questions"]["q64"], noul());   // not in wire form
  EXPECT_EQ(out[1]["state"], packet(qs)["state"]);
  json huge = {{"state", std::string(128000, 'e')}, {"questions", {{"q", noul()}}}};
  EXPECT_EQ(value_error([&] { batches("S", huge); }), TOO_LARGE);
}

class VeskTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    server->reset();
    env.set(config::managed_cloud::BASE_URL_ENV, server->base_url() + "/kavio/v1");
    env.set(WORKERS_AI_BASE_URL_ENV, server->base_url());
    api_keys::set_keychain_lookup([](const std::string& service) -> std::optional<std::string> {
      return "token-for-" + service;
    });
  }
  void TearDown() override { api_keys::set_keychain_lookup({}); }
  json managed() { return {{"model", {{"provider", "cloudflare_vesk"}, {"name", VESK_MODEL}, {"managed", true}}}}; }
  json own() {
    return {{"model", {{"provider", "cloudflare_vesk"}, {"name", VESK_MODEL}, {"managed", false}, {"account_id", ACCOUNT}}}};
  }
  std::string own_path() { return "/client/v4/accounts/" + ACCOUNT + "/ai/run"; }
  void reply(const std::string& path, const json& r) { server->script(path, json::array({r})); }
  std::string outcome(const json& cfg, const json& p) {
    try {
      return complete("SYS", p.dump(), cfg);
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  static FakeModelServer* server;
  kavio::util::testing::ScopedEnv env;
};
FakeModelServer* VeskTransportTest::server = nullptr;

TEST_F(VeskTransportTest, ManagedAndOwnAccountRequests) {
  const json p = packet({{"n", noul()}, {"s", score(5)}, {"c", choice()}});
  const json answers = {{"n", {{"type", "noul"}, {"noul", 0.25}}},
                        {"s", {{"type", "score"}, {"score", 3.5}}},
                        {"c", {{"type", "choice"}, {"choice", "b"}}}};
  reply("/kavio/v1/vesk", {{"json", {{"answers", answers}}}});
  EXPECT_EQ(json::parse(complete("SYS", p.dump(), managed())), (json{{"answers", answers}}));
  auto req = server->requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer token-for-quendo-kavio-cloud");
  EXPECT_EQ(req.header("cf-aig-collect-log"), "false");
  EXPECT_EQ(json::parse(req.body), wire_packet("SYS", p));

  reply(own_path(), {{"json", {{"success", true}, {"result", {{"state", "Completed"}, {"result", {{"answers", answers}}}}}}}});
  EXPECT_EQ(json::parse(complete("SYS", p.dump(), own()))["answers"], answers);
  req = server->requests().at(1);
  EXPECT_EQ(req.header("Authorization"), "Bearer token-for-quendo-cloudflare");
  EXPECT_EQ(json::parse(req.body), (json{{"model", VESK_MODEL}, {"input", wire_packet("SYS", p)}}));
}

TEST_F(VeskTransportTest, RepliesThatAreRefused) {
  const json p = packet({{"s", score(5)}});
  auto with = [](json v) { return json{{"json", {{"answers", {{"s", {{"type", "score"}, {"score", v}}}}}}}}; };
  const std::string bad = "error: Cloudflare Vesk returned an invalid typed response";
  const std::vector<std::pair<json, std::string>> cases = {
      {with(4), "ok"},
      {with(4.5), bad},
      {with(true), bad},
      {json{{"json", {{"answers", json::object()}}}}, bad},
      {json{{"json", {{"success", false}, {"result", {{"answers", {{"s", {{"type", "score"}, {"score", 1}}}}}}}}}}, bad},
      {json{{"json", {{"result", {{"state", "Running"}}}}}}, bad},
      {json{{"status", 403}, {"json", json::object()}}, "error: Cloudflare Vesk HTTP 403"},
      {json{{"status", 503}, {"json", json::object()}}, "error: Cloudflare Vesk HTTP 503"},
      // A reply past its cap is never read.
      {json{{"json", {{"answers", {{"s", {{"type", "score"}, {"score", 4}}}}}, {"pad", std::string(net::VESK_REPLY_MAX_BYTES, 'x')}}}},
       "error: Cloudflare Vesk connection failed"},
  };
  for (const auto& [r, want] : cases) {
    reply("/kavio/v1/vesk", r);
    const std::string got = outcome(managed(), p);
    EXPECT_EQ(got.rfind("error:", 0) == 0 ? got : "ok", want) << r.dump();
  }
  reply("/kavio/v1/vesk", {{"status", 403}, {"json", json::object()}});
  try {
    complete("SYS", p.dump(), managed());
    ADD_FAILURE();
  } catch (const RequestRefused& e) {
    EXPECT_EQ(e.status(), 403);
  }
  const json refusal = {{"status", 429}, {"json", {{"error", {{"type", "kavio_cloud_error"},
                                                             {"message", "This Kavio connection has reached its daily allowance."}}}}}};
  reply("/kavio/v1/vesk", refusal);
  EXPECT_THROW(complete("SYS", p.dump(), managed()), DailyAllowanceExceeded);
  reply(own_path(), refusal);
  EXPECT_EQ(outcome(own(), p), "error: Cloudflare Vesk HTTP 429");
}

TEST_F(VeskTransportTest, PacketSeatAndCredentialErrorsSendNothing) {
  json no_false = noul();
  no_false["criteria"].erase("false");
  json qs = json::object();
  for (int i = 0; i < 65; ++i) qs["q" + std::to_string(i)] = noul();
  json bad_account = own();
  bad_account["model"]["account_id"] = "abc";
  EXPECT_EQ(outcome(managed(), packet({{"q", no_false}})), "error: Vesk noul criteria need true and false");
  EXPECT_EQ(outcome(managed(), packet(qs)), "error: Vesk requires 1\u201364 questions");
  EXPECT_EQ(outcome(bad_account, packet({{"q", noul()}})), "error: Vesk requires a Cloudflare account_id");
  EXPECT_EQ(outcome(managed(), json{{"state", std::string(128000, 'x')}, {"questions", {{"q", noul()}}}}),
            "error: Vesk request exceeds the managed body limit");
  api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
  EXPECT_EQ(outcome(managed(), packet({{"q", noul()}})), "error: Vesk requires a Cloudflare credential");
  EXPECT_TRUE(server->requests().empty());
}

class VeskDecisionsTest : public LlmDbTest {
 protected:
  void SetUp() override {
    LlmDbTest::SetUp();
    server = std::make_unique<FakeModelServer>();
    env_.set(config::managed_cloud::BASE_URL_ENV, server->base_url() + "/kavio/v1");
    api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>("tok"); });
  }
  void TearDown() override {
    api_keys::set_keychain_lookup({});
    LlmDbTest::TearDown();
  }
  json cfg() {
    return {{"inference", {{"mode", "cloud_trial"}, {"private_text_consent", true}}},
            {"judgement", {{"provider", "cloudflare_vesk"}}}};
  }
  static json answers(int from, int to, const std::string& kind) {
    json a = json::object();
    for (int i = from; i < to; ++i) a[std::to_string(i)] = {{"type", "choice"}, {"choice", kind}};
    return {{"json", {{"answers", a}}}};
  }
  std::unique_ptr<FakeModelServer> server;
};

TEST_F(VeskDecisionsTest, TwentyFiveSendersAreTwoCallsOf24And1) {
  json items = json::array();
  for (int i = 0; i < 25; ++i) items.push_back({{"id", i}, {"from", "a" + std::to_string(i) + "@example.org"}});
  server->script("/kavio/v1/vesk", json::array({answers(0, 24, "person"), answers(24, 25, "automated")}));
  const json out = vesk_decisions::senders(con, cfg(), "Be careful. Task: old format", items);
  ASSERT_EQ(server->requests().size(), 2u);
  const json first = json::parse(server->requests()[0].body);
  EXPECT_EQ(first["questions"].size(), 24u);
  EXPECT_EQ(json::parse(server->requests()[1].body)["questions"].size(), 1u);
  const std::string instructions = first["questions"]["3"]["instructions"];
  EXPECT_EQ(instructions.rfind("Be careful. Classify mail senders from their supplied evidence.\nAll supplied", 0), 0u)
      << instructions;
  ASSERT_EQ(out["verdicts"].size(), 25u);
  EXPECT_EQ(out["verdicts"][0], (json{{"id", 0}, {"verdict", "person"},
                                      {"why", "Vesk sender classification: An individual human corresponding with the owner."}}));
  EXPECT_EQ(out["verdicts"][24]["verdict"], "automated");
  EXPECT_EQ(count("llm_calls"), 2);

  server->script("/kavio/v1/vesk", json::array({answers(0, 1, "maybe")}));
  EXPECT_THROW(vesk_decisions::senders(con, cfg(), "s", json::array({{{"id", 0}}})), std::exception);
  json off = cfg();
  off["judgement"]["provider"] = "single_model";
  EXPECT_EQ(value_error([&] { vesk_decisions::senders(con, off, "s", items); }),
            "Typed Vesk decisions require the configured remote trial");
}

TEST_F(VeskDecisionsTest, PlanSupportChecksCurrencyAroundEachCall) {
  server->script("/kavio/v1/vesk",
                 json::array({{{"json", {{"answers", {{"7", {{"type", "choice"}, {"choice", "generic"}}},
                                                      {"9", {{"type", "choice"}, {"choice", "supported"}}}}}}}}}));
  int checks = 0;
  const json out = vesk_decisions::plan_support(con, cfg(), "Plan.", json::array({{{"index", 7}}, {{"index", 9}}}),
                                                [&] { ++checks; });
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(out["verdicts"][0], (json{{"index", 7}, {"supported", false},
                                      {"why", "Vesk generic: The title is a broad goal, generic admin, or scheduling "
                                              "rather than concrete work."}}));
  EXPECT_EQ(out["verdicts"][1]["supported"], true);
}

}  // namespace
}  // namespace kavio::llm::vesk
