// The chat road, whole: the window signs in and, by NDJSON, asks for a plan
// around a vaulted contact on the remote OpenAI-compatible seat; the turn
// holds the foreground lease while the model is slow, the plan's effect words
// stream before one final line, and one aliased turn is stored.
//
// Live words come only from a write's effect words and from grounded replies;
// a plain question on this seat is answered as one JSON body. So the road asks
// for a write whose words stream, with the contact's name in it.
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
      // The remote mode whose seat is the OpenAI-compatible model service,
      // here the fake: the turn runs the agent loop.
      profile.add_env("KAVIO_CLOUD_BASE_URL=" + model->base_url() + "/v1");
      profile.write_config(std::string("timezone: Europe/London\nquiet_hours: []\n") +
                           "inference:\n  mode: cloud_trial\n  private_text_consent: true\n"
                           "caretaker:\n  enabled: false\n");
      // The owner's first-use questions: his zone, a calendar account (which
      // lets the assistant plan his days), nothing for the secrets, and the
      // friend, vaulted.
      const std::string answers = std::string("Europe/London\nowner@example.invalid\n\n\n\n\n\n") + FRIEND +
                                  "\nperson\nfriend\n\n\n";
      const auto init = peers::run_program({core_program(), "init"}, answers, STAGE_LIMIT, profile.env());
      need(init.exit_code == 0, "kavio-core init exited " + std::to_string(init.exit_code) + ": " +
                                    last_line(init.err.empty() ? init.out : init.err));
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
      // The model answers late, so that the turn is seen holding the lease:
      // first the plan's tool batch, then the closing words.
      const std::string message = std::string("Plan tomorrow: lunch with ") + FRIEND + " 12:00 to 13:00";
      const std::string seen = "Plan tomorrow: lunch with " + alias + " 12:00 to 13:00";
      const json blocks = json::array({{{"title", "Lunch with " + alias},
                                        {"start_local", "12:00"},
                                        {"end_local", "13:00"},
                                        {"basis", "stated"}}});
      const json batch = {{"owner_plan", {{"intent", "plan_compose"}, {"plan_day", "tomorrow"}}},
                          {"tool_calls", json::array({{{"name", "plan_compose"},
                                                       {"arguments", {{"owner_quote", seen}, {"blocks", blocks}}}}})}};
      const auto completion = [](const std::string& content, long delay_ms) {
        return json{{"delay_ms", delay_ms},
                    {"json",
                     {{"id", "chatcmpl-road"},
                      {"model", "gpt-x"},
                      {"choices", json::array({{{"index", 0},
                                                {"message", {{"role", "assistant"}, {"content", content}}},
                                                {"finish_reason", "stop"}}})},
                      {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 9}}}}}};
      };
      model->script("/v1/chat/completions",
                    json::array({completion(batch.dump(), 3000),
                                 completion("Lunch with " + alias + " is in your plan for tomorrow." + reasoning_block(), 0)}));
      std::string body;
      int status = 0;
      std::atomic<bool> done{false};
      std::jthread turn([&] {
        httplib::Client c("127.0.0.1", core->port());
        c.set_read_timeout(STAGE_LIMIT);
        httplib::Headers h = {{"Cookie", cookie}, {"Accept", "application/x-ndjson"}};
        const json ask = {{"message", message}, {"turn_id", "road-turn-1"}};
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
          if (one["type"] == "final") answer = one["data"];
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

  // Words, then one closing final line; the owner reads the real name.
  ASSERT_GE(lines.size(), 2u) << "the reply streamed: " << lines.dump();
  EXPECT_EQ(lines.back(), "final");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), json("final")), 1) << lines.dump();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], "words") << lines.dump();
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
