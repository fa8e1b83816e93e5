// The WhatsApp road, whole: a contact's message through the loopback service
// to the reader's spool, intake, the graph, the work pass, the owner's tap and
// the sender, until the contact's own client decrypts the reply.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/peers/fake_model_server.hpp"
#include "testing/roads/road.hpp"
#include "tobrin/testserver/fake_service.hpp"

namespace kavio::testing::roads {
namespace {

using peers::FakeModelServer;
using tobrin::testserver::FakeService;

constexpr const char* CONTACT = "15550002";
constexpr const char* OWNER = "15550001";
constexpr const char* ASK = "Could you send me the photos from Saturday?";
constexpr const char* REPLY = "Yes, I'll send them tonight.";

// One Ollama chat answer carrying `content` as its message.
json ollama(const json& content) {
  return json{{"json",
               {{"model", "small-m"},
                {"message", {{"role", "assistant"}, {"content", content.dump()}}},
                {"done", true},
                {"prompt_eval_count", 30},
                {"eval_count", 7}}}};
}


// The state of a pairing status body, "" when there is none.
std::string state_of(const Answer& a, const std::string& key = "") {
  const json& b = key.empty() ? a.body : (a.body.is_object() && a.body.contains(key) ? a.body[key] : a.body);
  return b.is_object() && b.contains("state") && b["state"].is_string() ? b["state"].get<std::string>() : "";
}

TEST(Roads, WhatsApp) {
  Road road("whatsapp");
  Profile profile;
  std::unique_ptr<FakeService> svc;
  std::unique_ptr<FakeModelServer> model;
  std::unique_ptr<Core> core;
  std::string alias;
  std::string server;   // the phone numbers' server, as the service names it
  std::string sender_alias;   // the alias intake gave the contact's messages
  auto jid = [&](const std::string& user) { return user + "@" + server; };
  // A committed file the reader left in the spool and intake has not taken yet.
  auto spooled = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(profile.data() / "spool" / "whatsapp", ec))
      if (e.path().extension() == ".ndjson") return e.path().filename().string();
    return std::string();
  };

  // Whatever happened, the road keeps what it saw.
  auto keep = [&] {
    try {
      if (model) peers::write_file(road.requests() / "model.jsonl", model_requests_jsonl(model->base_url()));
      if (svc) {
        std::string in;
        for (const auto& l : svc->log_lines())
          if (l.find(" in <") != std::string::npos) in += l + "\n";
        peers::write_file(road.requests() / "service-in.log", in);
        peers::write_file(road.requests() / (std::string("received-") + CONTACT + ".json"),
                          svc->get(std::string("/_peer/received?user=") + CONTACT).body);
      }
      keep_database(profile.db(), road.dir() / "quendo.db");
    } catch (const std::exception& e) {
      road.extra()["artefact_error"] = e.what();
    }
  };

  try {
    road.stage("peers", [&] {
      svc = std::make_unique<FakeService>(FakeService::Options{TOBRIN_FAKE_SERVICE_PROGRAM, profile.home() / "svc"});
      model = std::make_unique<FakeModelServer>();
      const json accounts = json::parse(svc->get("/_peer/accounts").body, nullptr, false);
      need(accounts.is_array() && accounts.size() == 3, "the service has the owner and two contacts");
      return json{{"service_port", svc->port()}, {"model_port", model->port()}, {"accounts", accounts.size()}};
    });
    road.stage("profile", [&] {
      profile.write_config(std::string("timezone: Europe/London\nquiet_hours: []\n") +
                           "local_model:\n  provider: ollama\n  name: small-m\n  base_url: " + model->base_url() +
                           "\ninference:\n  mode: local\ncaretaker:\n  enabled: false\n");
      profile.add_env("TOBRIN_TEST_SERVER_URL=" + svc->url());
      profile.add_env("TOBRIN_TEST_ROOT_KEY=" + svc->root_hex());
      profile.add_env("TOBRIN_TEST_MEDIA_CA=" + svc->media_ca().string());
      profile.quiet_scheduler();
      return json{{"config", profile.config()}};
    });

    road.stage("serve", [&] {
      core = std::make_unique<Core>(profile, std::vector<std::string>{"--with-jobs"});
      profile.settle_boot();
      return json{{"port", core->port()}};
    });

    road.stage("pair reader", [&] {
      const Answer started = call(core->port(), "POST", "/api/setup/whatsapp/pair");
      need(started.status == 200, "the pairing route answered " + std::to_string(started.status) + " " + started.raw);
      std::string qr;
      wait_for([&] {
        const Answer s = call(core->port(), "GET", "/api/setup/whatsapp/status");
        if (state_of(s) == "qr_ready" && s.body["qr"].is_string()) qr = s.body["qr"];
        return !qr.empty();
      }, "the reader's pairing code; serve said: " + core->log_tail());
      const auto scanned = svc->post("/_peer/scan", json{{"code", qr}}.dump());
      need(scanned.status == 200, "the phone scanned the code: " + scanned.body);
      std::string state;
      wait_for([&] {
        state = state_of(call(core->port(), "GET", "/api/setup/whatsapp/status"));
        return state == "paired";
      }, "the reader's pairing to finish (last state " + state + ")");
      // Supervised by serve: the reader logs in as the owner's linked device.
      wait_for([&] {
        const json accounts = json::parse(svc->get("/_peer/accounts").body, nullptr, false);
        for (const auto& a : accounts)
          if (a.value("user", "") == OWNER)
            for (const auto& d : a["devices"])
              if (d.value("online", false)) return true;
        return false;
      }, "the supervised reader to come online; serve said: " + core->log_tail());
      const json device = json::parse(scanned.body, nullptr, false);
      const std::string linked = device.is_object() ? device.value("jid", "") : "";
      need(linked.find('@') != std::string::npos, "the scan named the linked device: " + scanned.body);
      server = linked.substr(linked.find('@') + 1);
      return json{{"scanned", device}, {"state", state}};
    });

    road.stage("pair sender", [&] {
      need(call(core->port(), "POST", "/api/setup/whatsapp-sender/enable").status == 200, "sending enabled");
      const Answer started = call(core->port(), "POST", "/api/setup/whatsapp-sender/pair");
      need(started.status == 200, "the sender's pairing started: " + started.raw);
      std::string qr;
      wait_for([&] {
        const Answer s = call(core->port(), "GET", "/api/setup/whatsapp-sender/status");
        if (state_of(s, "sender") == "qr_ready") qr = s.body["sender"].value("qr", "");
        return !qr.empty();
      }, "the sender's pairing code");
      const auto scanned = svc->post("/_peer/scan", json{{"code", qr}}.dump());
      need(scanned.status == 200, "the phone scanned the sender's code: " + scanned.body);
      std::string account, state;
      wait_for([&] {
        const Answer s = call(core->port(), "GET", "/api/setup/whatsapp-sender/status");
        state = state_of(s, "sender");
        if (state == "ready") account = s.body["sender"].value("account_id", "");
        return !account.empty();
      }, "the sender to be ready (last state " + state + ")");
      const Answer chosen =
          call(core->port(), "POST", "/api/setup/whatsapp-sender/select", json{{"account_id", account}}.dump());
      need(chosen.status == 200, "the sender account was selected: " + chosen.raw);
      return json{{"account_id", account}, {"selected", chosen.body}};
    });

    road.stage("vault", [&] {
      const json accounts = json::parse(svc->get("/_peer/accounts").body, nullptr, false);
      std::string name;
      for (const auto& a : accounts)
        if (a.value("user", "") == CONTACT) name = a.value("name", "");
      need(name == "Contact 2", "the contact's push name is \"Contact 2\" (got \"" + name + "\")");
      run_core_ok(profile, {"vault", "add", name, "--kind", "person", "--role", "friend"});
      const json vaulted = rows(profile.db(), "SELECT alias FROM entities WHERE real_value = 'Contact 2'");
      need(vaulted.size() == 1, "one vault entity for the contact");
      alias = vaulted[0]["alias"];
      return json{{"alias", alias}};
    });

    road.stage("script model", [&] {
      const json promise = {{"kind", "promise"},
                            {"who", "me"},
                            {"what", "Send " + alias + " the photos from Saturday"},
                            {"when", nullptr},
                            {"temporal_role", "unknown"},
                            {"owner_role", "owner_promisor"},
                            {"speech_act", "request"},
                            {"addressee", "me"},
                            {"confidence", 0.9},
                            {"quote", ASK},
                            {"evidence_message_ids", json::array()}};
      model->script("/api/chat",
                    json::array({ollama(json{{"profile_facts", json::array()}, {"extractions", json::array({promise})}})}),
                    "\"profile_facts\"");
      // The message is the first row of the fresh profile.
      const std::string ref = "message:1";
      const json engagement = {{"classification", "personal"}, {"disposition", "owner_input"},
                               {"benefit_kind", "practical"},    {"standing_duty", ""},
                               {"benefit", "The owner can answer the request."},
                               {"decision", "Whether to send the photos."},
                               {"missing_fact", ""},             {"watch_for", ""},
                               {"outcome_improvable", true},     {"worth_cost", true},
                               {"owner_input_needed", true},     {"confidence", 0.85},
                               {"evidence_refs", json::array({ref})}};
      const json reading = {{"summary", "The contact asks the owner for the photos from Saturday."},
                            {"interpretation", "A direct request that wants a reply."},
                            {"decision_hint", "act"},
                            {"confidence", 0.85},
                            {"missing_context", json::array()},
                            {"suggested_questions", json::array()},
                            {"reason_codes", json::array({"direct_request"})},
                            {"engagement", engagement}};
      // The consequence pass on the message's work node: its candidates, then the verdict.
      const json candidates = {{"engagement", engagement},
                               {"candidates",
                                {{{"work", "Answer the request for the photos"},
                                  {"benefit", "The contact gets the photos they asked for."},
                                  {"evidence_refs", json::array({ref})},
                                  {"unknowns", json::array()}}}}};
      const json verdict = {
          {"assessment",
           {{"choice", "Offer the owner a reply to the request."},
            {"effects", {"The contact hears back about the photos."}},
            {"blocked", false},
            {"modules", json::array()},
            {"alternatives",
             {{{"label", "Leave it"},
               {"effect", "The request stays unanswered."},
               {"uncertainty", "Whether the owner has the photos at hand."},
               {"excluded", true},
               {"reason", "A direct request from a friend deserves an answer."},
               {"evidence", json::array({ref})}}}},
            {"alternatives_reason", ""}}},
          {"verdict", "act"},
          {"headline", "The contact asks for the photos from Saturday."},
          {"why", "A direct request waits for the owner's answer."},
          {"next", {{"kind", "reply"}, {"prepared", "Answer the request for the photos from Saturday."}}},
          {"engagement", engagement}};
      // The reply room's writer: two options, the direct one first.
      const json options = {{"locale", "en"},
                            {"tone", "casual"},
                            {"options",
                             {{{"label", "Direct"}, {"body", REPLY}},
                              {{"label", "Warmer"}, {"body", "Of course! I'll send you the photos from Saturday tonight."}}}}};
      model->script("/api/chat", json::array({ollama(options)}), "\"tone\"");
      model->script("/api/chat", json::array({ollama(json{{"verdict", "useful"}, {"reason", "Answers the request plainly."}})}),
                    "\"not_useful\"");
      // The new matter's home: no earlier thread, the friends' area.
      model->script("/api/chat", json::array({ollama(json{{"thread", "none"}, {"module", "social"}, {"confidence", 0.9}})}),
                    "module_options");
      model->script("/api/chat", json::array({ollama(verdict)}), "\"assessment\"");
      model->script("/api/chat", json::array({ollama(candidates)}), "Message requiring consideration");
      model->script("/api/chat", json::array({ollama(reading)}), "\"decision_hint\"");
      return json{{"schemas", json::array({"extraction", "reasoning", "candidates", "verdict", "placement", "reply options", "reply review"})}};
    });

    road.stage("contact writes", [&] {
      const auto sent = svc->post("/_peer/send", json{{"from", CONTACT}, {"to", jid(OWNER)}, {"text", ASK}}.dump());
      need(sent.status == 200, "the contact's client sent: " + sent.body);
      std::string file;
      wait_for([&] { return !(file = spooled()).empty(); }, "the reader's spool file");
      return json{{"id", json::parse(sent.body, nullptr, false)}, {"spool_file", file}};
    });

    // The driven jobs run on their own from here: the window stays, the
    // embedded scheduler (and with it the reader) goes.
    road.stage("serve for the tap", [&] {
      core->stop();
      core = std::make_unique<Core>(profile);
      profile.settle_boot();
      return json{{"port", core->port()}};
    });

    road.stage("run messages", [&] {
      const auto run = run_core_ok(profile, {"run", "messages"});
      const json got = rows(profile.db(), "SELECT id, source, body, sender_name, sender_alias FROM messages");
      need(got.size() == 1 && got[0]["source"] == "whatsapp" && got[0]["body"] == ASK,
           "one whatsapp message row with the contact's text: " + got.dump());
      const json promises = rows(profile.db(), "SELECT * FROM promises");
      sender_alias = got[0]["sender_alias"].is_string() ? got[0]["sender_alias"].get<std::string>() : "";
      need(!sender_alias.empty(), "the contact's message carries an alias");
      return json{{"summary", last_line(run.out)}, {"stderr", run.err}, {"messages", got}, {"promises", promises},
                  {"decisions", rows(profile.db(), "SELECT * FROM intake_decisions")}};
    });

    road.stage("graph sync", [&] {
      const auto run = run_core_ok(profile, {"graph", "sync"});
      return json{{"summary", last_line(run.out)}, {"stderr", run.err},
                  {"nodes", rows(profile.db(), "SELECT id, type, node_key, label, evidence FROM graph_nodes")}};
    });

    road.stage("run work", [&] {
      const auto run = run_core_ok(profile, {"run", "work"});
      return json{{"summary", last_line(run.out)}, {"stderr", run.err},
                  {"cases", rows(profile.db(), "SELECT * FROM responsibilities")},
                  {"changes", rows(profile.db(), "SELECT * FROM graph_changes")}};
    });

    road.stage("tap", [&] {
      const Answer listed = call(core->port(), "GET", "/api/responsibilities");
      need(listed.status == 200, "the responsibilities listed: " + listed.raw);
      json item;
      for (const auto& i : listed.body.value("pending", json::array()))
        if (i.contains("reply") && i["reply"].is_object()) item = i;
      need(item.is_object(), "one pending reply case: " + listed.raw);
      const json& reply = item["reply"];
      json ids = json::array();
      for (const auto& o : reply["options"]) ids.push_back(o.value("id", ""));
      need(ids == json::array({"direct", "warmer"}) && reply["options"][0].value("body", "") == REPLY,
           "the options direct and warmer, direct first: " + reply.dump());
      // A card that warns about its recipient takes the owner's word for the
      // address it shows with the same tap.
      json tap = {{"id", item["id"]}, {"option_id", "direct"}, {"revision", reply["revision"]}};
      if (reply.value("recipient_warning", false)) tap["confirm_recipient"] = reply["recipient"];
      const Answer tapped = call(core->port(), "POST", "/api/responsibilities/reply", tap.dump());
      need(tapped.status == 200, "the tap was taken: " + std::to_string(tapped.status) + " " + tapped.raw);
      return json{{"case", item["id"]}, {"options", ids}, {"recipient", reply["recipient"]},
                  {"recipient_warning", reply["recipient_warning"]},
                  {"recipient_warning_reason", reply["recipient_warning_reason"]}, {"answer", tapped.body},
                  {"outbox", rows(profile.db(), "SELECT id, action_type, status, disposition, failure FROM action_outbox")}};
    });

    road.stage("contact reads", [&] {
      json got;
      wait_for([&] {
        got = json::parse(svc->get(std::string("/_peer/received?user=") + CONTACT).body, nullptr, false);
        if (!got.is_array()) return false;
        for (const auto& r : got)
          if (r.value("text", "") == REPLY) return true;
        return false;
      }, "the contact's client to decrypt the reply");
      return json{{"received", got}};
    });

    // The reader, supervised again, gets the sent reply as the owner's own
    // message; read, it is the owner's promise to the contact.
    road.stage("owner's copy", [&] {
      core->stop();
      profile.quiet_scheduler();
      core = std::make_unique<Core>(profile, std::vector<std::string>{"--with-jobs"});
      profile.settle_boot();
      std::string file;
      wait_for([&] {
        file = spooled();
        return !file.empty() || count(profile.db(), "SELECT COUNT(*) FROM messages") > 1;
      }, "the owner's own copy of the reply in the spool");
      core->stop();
      core = std::make_unique<Core>(profile);
      profile.settle_boot();
      return json{{"spool_file", file}};
    });

    road.stage("run messages again", [&] {
      const json promise = {{"kind", "promise"},
                            {"who", sender_alias},
                            {"what", "Send the photos from Saturday tonight"},
                            {"when", nullptr},
                            {"temporal_role", "unknown"},
                            {"owner_role", "owner_promisor"},
                            {"speech_act", "commitment"},
                            {"addressee", sender_alias},
                            {"confidence", 0.9},
                            {"quote", "I'll send them tonight"},
                            {"evidence_message_ids", json::array({"message:2", "message:1"})}};
      model->script("/api/chat",
                    json::array({ollama(json{{"profile_facts", json::array()}, {"extractions", json::array({promise})}})}),
                    std::vector<std::string>{"\"profile_facts\"", REPLY});
      // The owner's own words need nothing more of him.
      const json settled = {{"classification", "personal"}, {"disposition", "leave_alone"}, {"benefit_kind", "none"},
                            {"standing_duty", ""}, {"benefit", ""}, {"decision", ""}, {"missing_fact", ""},
                            {"watch_for", ""}, {"outcome_improvable", false}, {"worth_cost", false},
                            {"owner_input_needed", false}, {"confidence", 0.8},
                            {"evidence_refs", json::array({"message:2"})}};
      model->script("/api/chat",
                    json::array({ollama(json{{"summary", "The owner promised to send the photos tonight."},
                                             {"interpretation", "The owner's own answer to the request."},
                                             {"decision_hint", "ignore"},
                                             {"confidence", 0.8},
                                             {"missing_context", json::array()},
                                             {"suggested_questions", json::array()},
                                             {"reason_codes", json::array({"owner_reply"})},
                                             {"engagement", settled}})}),
                    std::vector<std::string>{"\"decision_hint\"", "source_ref: message:2"});
      const auto run = run_core_ok(profile, {"run", "messages"});
      const json got = rows(profile.db(), "SELECT id, source, body, is_from_me, chat_id FROM messages ORDER BY id");
      const json promises = rows(profile.db(), "SELECT id, made_to, what, direction, provenance FROM promises");
      return json{{"summary", last_line(run.out)}, {"stderr", run.err}, {"messages", got}, {"promises", promises}};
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
  const json cases = rows(kept, "SELECT operation, json_extract(result, '$.reply.selection.option_id') AS chosen"
                                " FROM responsibilities WHERE operation = 'reply'");
  ASSERT_EQ(cases.size(), 1u) << cases.dump();
  EXPECT_EQ(cases[0]["chosen"], "direct");
  EXPECT_EQ(count(kept, "SELECT COUNT(*) FROM action_outbox WHERE action_type = 'whatsapp.send'"), 1);
  EXPECT_EQ(count(kept, "SELECT COUNT(*) FROM action_outbox WHERE action_type = 'whatsapp.send' AND status = 'executed'"), 1);
  const std::string received = peers::read_file(road.requests() / (std::string("received-") + CONTACT + ".json"));
  EXPECT_NE(received.find(REPLY), std::string::npos) << received;
  const std::string asked = peers::read_file(road.requests() / "model.jsonl");
  EXPECT_NE(asked.find(sender), std::string::npos) << "the model saw the contact's alias";
  EXPECT_EQ(asked.find("Contact 2"), std::string::npos);
}

}  // namespace
}  // namespace kavio::testing::roads
