// The chat road, whole: the window signs in, asks about a vaulted contact by
// NDJSON, the turn holds the foreground lease while the model is slow, the
// reply streams as words and one final line, and one aliased turn is stored.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/peers/fake_model_server.hpp"
#include "testing/roads/road.hpp"

namespace kavio::testing::roads {
namespace {

using peers::FakeModelServer;

constexpr const char* FRIEND = "Marta Quill";

// The chat's own reasoning block the reply carries for the response policy.
std::string reasoning_block() {
  return "\n[[kavio-reasoning]]\n"
         R"({"candidate_action_id": "answer:general_knowledge", "evidence_refs": [], "rationale": "fits", "confidence": 0.9})"
         "\n[[/kavio-reasoning]]";
}

TEST(Roads, Chat) {
  Road road("chat");
  Profile profile;
  std::unique_ptr<FakeModelServer> model;
  std::unique_ptr<Core> core;
  std::string alias, cookie;
  json lines = json::array();
  json lease = json::object();
  json answer;   // the reply as the window received it

  auto keep = [&] {
    try {
      if (model) peers::write_file(road.requests() / "model.jsonl", model_requests_jsonl(model->base_url()));
      keep_database(profile.db(), road.dir() / "quendo.db");
    } catch (const std::exception& e) {
      road.extra()["artefact_error"] = e.what();
    }
  };

  try {
    road.stage("peers", [&] {
      model = std::make_unique<FakeModelServer>();
      return json{{"model_port", model->port()}};
    });

    road.stage("profile", [&] {
      profile.write_config(std::string("timezone: Europe/London\nquiet_hours: []\n") +
                           "model:\n  provider: openai_compat\n  name: gpt-x\n  base_url: " + model->base_url() +
                           "/v1\ncaretaker:\n  enabled: false\n");
      run_core_ok(profile, {"vault", "add", FRIEND, "--kind", "person", "--role", "friend"});
      const json vaulted = rows(profile.db(), std::string("SELECT alias FROM entities WHERE real_value = '") + FRIEND + "'");
      need(vaulted.size() == 1, "one vault entity for the friend");
      alias = vaulted[0]["alias"];
      return json{{"alias", alias}};
    });

    road.stage("serve", [&] {
      core = std::make_unique<Core>(profile);
      return json{{"port", core->port()}};
    });

    road.stage("sign in", [&] {
      httplib::Client c("127.0.0.1", core->port());
      c.set_read_timeout(STAGE_LIMIT);
      auto r = c.Get(std::string("/auth?token=") + TOKEN);
      need(static_cast<bool>(r), "the window server answered the sign-in");
      const std::string set = r->get_header_value("Set-Cookie");
      const std::string mark = "kavio_session=";
      const auto at = set.find(mark);
      need(at != std::string::npos, "the sign-in set the session cookie (status " + std::to_string(r->status) + ")");
      cookie = set.substr(at, set.find(';', at) - at);
      return json{{"status", r->status}, {"cookie_set", true}};
    });

    road.stage("chat turn", [&] {
      // The model answers late, so that the turn is seen holding the lease.
      const std::string content = alias + " is doing well and looking forward to Saturday." + reasoning_block();
      model->script("/v1/chat/completions",
                    json::array({{{"delay_ms", 3000},
                                  {"json",
                                   {{"id", "chatcmpl-road"},
                                    {"model", "gpt-x"},
                                    {"choices", json::array({{{"index", 0},
                                                              {"message", {{"role", "assistant"}, {"content", content}}},
                                                              {"finish_reason", "stop"}}})},
                                    {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 9}}}}}}}));
      std::string body;
      int status = 0;
      std::atomic<bool> done{false};
      std::jthread turn([&] {
        httplib::Client c("127.0.0.1", core->port());
        c.set_read_timeout(STAGE_LIMIT);
        httplib::Headers h = {{"Cookie", cookie}, {"Accept", "application/x-ndjson"}};
        const json ask = {{"message", std::string("How is ") + FRIEND + " doing?"}, {"turn_id", "road-turn-1"}};
        auto r = c.Post("/api/chat", h, ask.dump(), "application/json");
        if (r) {
          status = r->status;
          body = r->body;
        }
        done = true;
      });
      // While the reply waits, the foreground lease names its holder.
      wait_for([&] {
        const json kv = rows(profile.db(),
                             "SELECT key, value FROM sys_kv WHERE key IN ('foreground.holder', 'foreground.until')");
        for (const auto& r : kv) lease[r["key"].get<std::string>()] = r["value"];
        return lease.contains("foreground.holder") && lease.contains("foreground.until") &&
               !lease["foreground.holder"].get<std::string>().empty();
      }, "the turn's foreground lease");
      wait_for([&] { return done.load(); }, "the chat turn to finish");
      turn.join();
      need(status == 200, "the chat answered " + std::to_string(status) + ": " + body.substr(0, 300));
      // Live words come only as effect words and grounded replies; an answer
      // without them is one JSON body, as the stream's contract has it.
      const json whole = json::parse(body, nullptr, false);
      if (whole.is_object() && whole.contains("reply")) {
        answer = whole;
      } else {
        std::istringstream in(body);
        for (std::string l; std::getline(in, l);) {
          if (l.empty()) continue;
          const json one = json::parse(l, nullptr, false);
          need(one.is_object() && one.contains("type"), "every streamed line is a typed JSON object: " + l.substr(0, 200));
          lines.push_back(one["type"]);
          if (one["type"] == "final") answer = one;
        }
      }
      road.extra()["stream"] = lines;
      road.extra()["lease"] = {{"foreground.holder", lease["foreground.holder"]},
                               {"foreground.until", lease["foreground.until"]}};
      return json{{"lines", lines.size()}, {"lease", lease}};
    });

    road.stage("stored turn", [&] {
      const json turns = rows(profile.db(), "SELECT id, reply_aliased FROM chat_turns");
      need(turns.size() == 1, "one chat turn stored: " + turns.dump());
      return json{{"chat_turns", turns}};
    });
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  if (core) core->stop();
  keep();
  const auto leaked = leaks(profile.db(), road.requests());
  road.extra()["leaks"] = leaked;
  road.write();
  EXPECT_TRUE(leaked.empty()) << json(leaked).dump();
  ASSERT_EQ(road.stopped(), "");

  // Words (if any) and then one closing final line, or one JSON body; the
  // owner reads the real name either way.
  if (!lines.empty()) {
    EXPECT_EQ(lines.back(), "final");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), json("final")), 1) << lines.dump();
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], "words") << lines.dump();
  }
  ASSERT_TRUE(answer.is_object());
  EXPECT_NE(answer.value("reply", "").find(FRIEND), std::string::npos) << answer.dump();
  EXPECT_FALSE(lease["foreground.holder"].get<std::string>().empty());

  const std::string kept = (road.dir() / "quendo.db").string();
  const json turns = rows(kept, "SELECT reply_aliased FROM chat_turns");
  ASSERT_EQ(turns.size(), 1u);
  const std::string stored = turns[0]["reply_aliased"];
  EXPECT_NE(stored.find(alias), std::string::npos) << stored;
  EXPECT_EQ(stored.find(FRIEND), std::string::npos) << stored;
  const std::string asked = peers::read_file(road.requests() / "model.jsonl");
  EXPECT_NE(asked.find(alias), std::string::npos) << "the model saw the alias";
}

}  // namespace
}  // namespace kavio::testing::roads
