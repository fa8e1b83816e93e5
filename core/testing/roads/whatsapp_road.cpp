/*
 * Drives one WhatsApp conversation from end to end: a contact's request is spooled, taken in,
 * weighed and answered with one tap, and the reply then comes back as the owner's own message. The
 * outside world is a fake messaging service and a model server with scripted answers, while the
 * core runs as real processes on a scratch profile. Steps run as named stages that throw when
 * their result is not reached, and they hand on state through members such as the alias, the
 * scripted answers and the current core. The order therefore matters: set_up() comes first, and a
 * message must be spooled before it can be taken in, worked on and tapped.
 */
#include "testing/roads/whatsapp_road.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace kavio::testing::roads {

namespace {

using tobrin::testserver::FakeService;

// One Ollama chat answer carrying `content` as its message.
json ollama(const json& content) {
  // The message content is dumped to a string because a chat answer carries its text as a string,
  // even when that text is itself JSON; nesting the object directly would change the shape the
  // core parses.
  return json{{"json",
               {{"model", "small-m"},
                {"message", {{"role", "assistant"}, {"content", content.dump()}}},
                {"done", true},
                {"prompt_eval_count", 30},
                {"eval_count", 7}}}};
}


// The state of a pairing status body, "" when there is none.
std::string state_of(const Answer& a, const std::string& key = "") {
  // With a key the state is looked for in that sub-object, and in the whole body when the key is
  // absent. A body that is null or has no text state gives "", so a polling caller simply asks
  // again.
  const json& b = key.empty() ? a.body : (a.body.is_object() && a.body.contains(key) ? a.body[key] : a.body);
  return b.is_object() && b.contains("state") && b["state"].is_string() ? b["state"].get<std::string>() : "";
}

}  // namespace

// The destructor body runs before the members are destroyed, so the core is told to stop while the
// service and model server it talks to still exist, also when a stage has thrown.
WhatsAppRoad::~WhatsAppRoad() { stop(); }

void WhatsAppRoad::stop() {
  // core_ is empty until the "serve" stage, so a road that stopped earlier passes through here
  // without effect.
  if (core_) core_->stop();
}

// A committed file the reader left in the spool and intake has not taken
// yet; with `holding`, only one whose record holds that text.
std::string WhatsAppRoad::spooled(const std::string& holding) const {
  // With the error code, a spool folder that cannot be opened, for instance because it does not
  // exist yet, yields an empty range instead of an exception, and the caller's poll goes on.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(profile_.data() / "spool" / "whatsapp", ec)) {
    if (e.path().extension() != ".ndjson") continue;
    // Without a text to look for, the first .ndjson file met is returned. Directory order is
    // unspecified, so this is meaningful only while one file is expected.
    if (holding.empty()) return e.path().filename().string();
    std::string text;
    try {
      text = peers::read_file(e.path());
    } catch (const std::exception&) {
      continue;   // taken by intake meanwhile
    }
    // The whole file is parsed as one JSON value without exceptions. A file that is not exactly
    // one record comes back discarded, fails is_object() and is passed over, so a match needs a
    // single-record file whose body equals the text exactly.
    const json record = json::parse(text, nullptr, false);
    if (record.is_object() && record.value("body", "") == holding) return e.path().filename().string();
  }
  // An empty string means nothing found; callers poll on that.
  return std::string();
}

// Collects the evidence for the artefacts folder from whatever exists at this point. The steps
// share one try, so the first failure ends the collecting and is noted in road.json instead of
// being thrown over the error that stopped the road.
void WhatsAppRoad::keep() {
  try {
    // The two peers are created in the first stage, so both pointers are tested: a road that
    // failed there has no requests to keep.
    if (model_) peers::write_file(road_.requests() / "model.jsonl", model_requests_jsonl(model_->base_url()));
    if (svc_) {
      std::string in;
      // Only log lines containing " in <" are kept, which leaves out the rest of the service's
      // log.
      for (const auto& l : svc_->log_lines())
        if (l.find(" in <") != std::string::npos) in += l + "\n";
      peers::write_file(road_.requests() / "service-in.log", in);
      peers::write_file(road_.requests() / (std::string("received-") + CONTACT + ".json"),
                        svc_->get(std::string("/_peer/received?user=") + CONTACT).body);
    }
    // SQLite's online backup gives a consistent copy even while a core process has the database
    // open, so the core need not be stopped first.
    keep_database(profile_.db(), road_.dir() / "quendo.db");
  } catch (const std::exception& e) {
    road_.extra()["artefact_error"] = e.what();
  }
}

void WhatsAppRoad::set_up() {
  // The peers come up before everything else because the profile's config and environment are
  // built from their addresses, which are known only once they listen.
  road_.stage("peers", [&] {
    svc_ = std::make_unique<FakeService>(FakeService::Options{TOBRIN_FAKE_SERVICE_PROGRAM, profile_.home() / "svc"});
    model_ = std::make_unique<peers::FakeModelServer>();
    // Parsing without exceptions turns a body that is not JSON into a value that fails is_array(),
    // so the stage stops with the message below and not with a parser error.
    const json accounts = json::parse(svc_->get("/_peer/accounts").body, nullptr, false);
    need(accounts.is_array() && accounts.size() == 3, "the service has the owner and two contacts");
    return json{{"service_port", svc_->port()}, {"model_port", model_->port()}, {"accounts", accounts.size()}};
  });

  road_.stage("profile", [&] {
    profile_.write_config(std::string("timezone: Europe/London\nquiet_hours: []\n") +
                         "local_model:\n  provider: ollama\n  name: small-m\n  base_url: " + model_->base_url() +
                         "\ninference:\n  mode: local\ncaretaker:\n  enabled: false\n");
    // These entries have to be added before a core is started, since a process gets its
    // environment at launch.
    profile_.add_env("TOBRIN_TEST_SERVER_URL=" + svc_->url());
    profile_.add_env("TOBRIN_TEST_ROOT_KEY=" + svc_->root_hex());
    profile_.add_env("TOBRIN_TEST_MEDIA_CA=" + svc_->media_ca().string());
    // Must precede the core started with --with-jobs: a scheduled intake run could otherwise take
    // the spool file that contact_writes() waits for, or use the model before its answers are
    // scripted.
    profile_.quiet_scheduler();
    return json{{"config", profile_.config()}};
  });

  road_.stage("serve", [&] {
    core_ = std::make_unique<Core>(profile_, std::vector<std::string>{"--with-jobs"});
    // Follows the core's start because it is that start which gets dated back. The two calls are
    // repeated as a pair wherever a new core is made.
    profile_.settle_boot();
    return json{{"port", core_->port()}};
  });

  road_.stage("pair reader", [&] {
    const Answer started = call(core_->port(), "POST", "/api/setup/whatsapp/pair");
    need(started.status == 200, "the pairing route answered " + std::to_string(started.status) + " " + started.raw);
    std::string qr;
    wait_for([&] {
      const Answer s = call(core_->port(), "GET", "/api/setup/whatsapp/status");
      if (state_of(s) == "qr_ready" && s.body["qr"].is_string()) qr = s.body["qr"];
      return !qr.empty();
    }, "the reader's pairing code; serve said: " + core_->log_tail());
    // Stands for the phone scanning the code: the service is handed the same text the core showed,
    // and its answer names the device that was linked.
    const auto scanned = svc_->post("/_peer/scan", json{{"code", qr}}.dump());
    need(scanned.status == 200, "the phone scanned the code: " + scanned.body);
    std::string state;
    wait_for([&] {
      state = state_of(call(core_->port(), "GET", "/api/setup/whatsapp/status"));
      return state == "paired";
    }, "the reader's pairing to finish (last state " + state + ")");
    const json device = json::parse(scanned.body, nullptr, false);
    // The address has the form user:device@server. For "100:7@host" the colon is at 3 and the at
    // sign at 5, so the server is "host" and the device number is 7.
    const std::string linked = device.is_object() ? device.value("jid", "") : "";
    const auto colon = linked.find(':'), at = linked.find('@');
    // Both marks must be present and in this order, or the substring and the number taken below
    // would come from the wrong places.
    need(colon != std::string::npos && at != std::string::npos && colon < at,
         "the scan named the linked device: " + scanned.body);
    server_ = linked.substr(at + 1);
    // atoi stops at the first character that is no digit, here the at sign, so the rest of the
    // address need not be cut off.
    const int linked_device = std::atoi(linked.c_str() + colon + 1);
    // Supervised by serve: the reader logs in as the owner's linked device
    // (the owner's phone itself is online throughout).
    wait_for([&] {
      // A state of "paired" does not yet show that the supervised reader is connected, so the
      // service is asked. The device number is compared because the owner's phone is online too
      // and would satisfy a plain check for an online owner; the default of -1 keeps a device
      // without a number from matching.
      const json accounts = json::parse(svc_->get("/_peer/accounts").body, nullptr, false);
      for (const auto& a : accounts)
        if (a.value("user", "") == OWNER)
          for (const auto& d : a["devices"])
            if (d.value("device", -1) == linked_device && d.value("online", false)) return true;
      return false;
    }, "the supervised reader to come online; serve said: " + core_->log_tail());
    return json{{"scanned", device}, {"state", state}};
  });

  road_.stage("pair sender", [&] {
    // Sending is enabled before pairing is asked for. Unlike the reader's status, the sender's is
    // nested under "sender", hence the key passed to state_of() in this stage.
    need(call(core_->port(), "POST", "/api/setup/whatsapp-sender/enable").status == 200, "sending enabled");
    const Answer started = call(core_->port(), "POST", "/api/setup/whatsapp-sender/pair");
    need(started.status == 200, "the sender's pairing started: " + started.raw);
    std::string qr;
    wait_for([&] {
      const Answer s = call(core_->port(), "GET", "/api/setup/whatsapp-sender/status");
      if (state_of(s, "sender") == "qr_ready") qr = s.body["sender"].value("qr", "");
      return !qr.empty();
    }, "the sender's pairing code");
    const auto scanned = svc_->post("/_peer/scan", json{{"code", qr}}.dump());
    need(scanned.status == 200, "the phone scanned the sender's code: " + scanned.body);
    std::string account, state;
    wait_for([&] {
      const Answer s = call(core_->port(), "GET", "/api/setup/whatsapp-sender/status");
      state = state_of(s, "sender");
      // A ready state without an account id keeps the poll going, because the id is what the
      // selection below sends.
      if (state == "ready") account = s.body["sender"].value("account_id", "");
      return !account.empty();
    }, "the sender to be ready (last state " + state + ")");
    const Answer chosen =
        call(core_->port(), "POST", "/api/setup/whatsapp-sender/select", json{{"account_id", account}}.dump());
    need(chosen.status == 200, "the sender account was selected: " + chosen.raw);
    return json{{"account_id", account}, {"selected", chosen.body}};
  });

  road_.stage("vault", [&] {
    const json accounts = json::parse(svc_->get("/_peer/accounts").body, nullptr, false);
    std::string name;
    for (const auto& a : accounts)
      if (a.value("user", "") == CONTACT) name = a.value("name", "");
    // The name is pinned because the query below looks for this literal; another push name would
    // otherwise show up only as a missing vault row.
    need(name == "Contact 2", "the contact's push name is \"Contact 2\" (got \"" + name + "\")");
    // The contact enters the vault before the message arrives, so that intake can put an alias on
    // it, which run_messages() later requires.
    run_core_ok(profile_, {"vault", "add", name, "--kind", "person", "--role", "friend"});
    const json vaulted = rows(profile_.db(), "SELECT alias FROM entities WHERE real_value = 'Contact 2'");
    need(vaulted.size() == 1, "one vault entity for the contact");
    // The core picks the alias, so it is read back from the database. The scripted promise uses
    // it, which is why this stage comes before "script model".
    alias_ = vaulted[0]["alias"];
    return json{{"alias", alias_}};
  });

  road_.stage("script model", [&] {
    // Each answer is also kept in scripted_ under its match text, so that run_work_killed_at() can
    // hold it back and later put the original in place again.
    const auto script = [&](const json& responses, const std::string& match) {
      model_->script("/api/chat", responses, match);
      scripted_.emplace_back(match, responses);
    };
    // The quote is the contact's text itself, and the person is named by alias, not by the vault's
    // real name.
    const json promise = {{"kind", "promise"},
                          {"who", "me"},
                          {"what", "Send " + alias_ + " the photos from Saturday"},
                          {"when", nullptr},
                          {"temporal_role", "unknown"},
                          {"owner_role", "owner_promisor"},
                          {"speech_act", "request"},
                          {"addressee", "me"},
                          {"confidence", 0.9},
                          {"quote", ASK},
                          {"evidence_message_ids", json::array()}};
    script(json::array({ollama(json{{"profile_facts", json::array()}, {"extractions", json::array({promise})}})}),
                  "\"profile_facts\"");
    // The message is the first row of the fresh profile_.
    const std::string ref = "message:1";
    // One judgement is shared by the reading, the candidates and the verdict, so the three
    // scripted answers cannot contradict each other on who has to act or on the evidence.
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
    // The braces matter in these literals: nlohmann reads a list of string-led pairs as an object,
    // so "alternatives" needs one more pair around its entry to become an array with one object.
    // The same holds for "candidates" above and "options" below.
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
    // tap() expects these two options back in this order with the ids "direct" and "warmer", and
    // REPLY as the first body, so labels and order cannot change here alone.
    script(json::array({ollama(options)}), "\"tone\"");
    script(json::array({ollama(json{{"verdict", "useful"}, {"reason", "Answers the request plainly."}})}),
                  "\"not_useful\"");
    // The new matter's home: no earlier thread, the friends' area.
    script(json::array({ollama(json{{"thread", "none"}, {"module", "social"}, {"confidence", 0.9}})}),
                  "module_options");
    // The match text is a piece of the request that tells one kind of question from another.
    // run_work_killed_at() looks answers up by exactly this text, so a change here must be made in
    // its caller as well.
    script(json::array({ollama(verdict)}), "\"assessment\"");
    script(json::array({ollama(candidates)}), "Message requiring consideration");
    script(json::array({ollama(reading)}), "\"decision_hint\"");
    return json{{"schemas", json::array({"extraction", "reasoning", "candidates", "verdict", "placement", "reply options", "reply review"})}};
  });
}

void WhatsAppRoad::contact_writes() {
  road_.stage("contact writes", [&] {
    // Reset here and in the later stages that use working(), before the first such call, so that
    // no stage carries over an earlier one's figure.
    working_ms_ = 0;
    std::string file;
    const auto sent = working([&] {
      const auto r = svc_->post("/_peer/send", json{{"from", CONTACT}, {"to", jid(OWNER)}, {"text", ASK}}.dump());
      need(r.status == 200, "the contact's client sent: " + r.body);
      // The file stays in the spool long enough to be seen because no intake job runs yet;
      // run_messages() takes it later.
      wait_for([&] { return !(file = spooled()).empty(); }, "the reader's spool file");
      return r;
    });
    return json{{"id", json::parse(sent.body, nullptr, false)}, {"spool_file", file}};
  });
}

void WhatsAppRoad::serve_for_the_tap() {
  // The driven jobs run on their own from here: the window stays, the
  // embedded scheduler (and with it the reader) goes.
  road_.stage("serve for the tap", [&] {
    // The old core is stopped explicitly because the assignment below builds the new one before it
    // destroys the old; without this, two cores would run on the same profile at once. The new
    // core may have another port, so callers ask core_->port() each time.
    core_->stop();
    core_ = std::make_unique<Core>(profile_);
    profile_.settle_boot();
    return json{{"port", core_->port()}};
  });
}

void WhatsAppRoad::run_messages() {
  road_.stage("run messages", [&] {
    working_ms_ = 0;
    // Intake runs as a one-shot process and throws through run_core_ok() unless it exits 0, so the
    // checks below read a finished pass.
    const auto run = working([&] { return run_core_ok(profile_, {"run", "messages"}); });
    const json got = rows(profile_.db(), "SELECT id, source, body, sender_name, sender_alias FROM messages");
    // Exactly one row is required because the scripted answers cite "message:1" as their evidence.
    need(got.size() == 1 && got[0]["source"] == "whatsapp" && got[0]["body"] == ASK,
         "one whatsapp message row with the contact's text: " + got.dump());
    const json promises = rows(profile_.db(), "SELECT * FROM promises");
    // A null alias becomes "" and fails the check below. The value is kept for
    // run_messages_again(), whose scripted promise is addressed to it.
    sender_alias_ = got[0]["sender_alias"].is_string() ? got[0]["sender_alias"].get<std::string>() : "";
    need(!sender_alias_.empty(), "the contact's message carries an alias");
    return json{{"summary", last_line(run.out)}, {"stderr", run.err}, {"messages", got}, {"promises", promises},
                {"decisions", rows(profile_.db(), "SELECT * FROM intake_decisions")}};
  });
}

void WhatsAppRoad::graph_sync() {
  road_.stage("graph sync", [&] {
    working_ms_ = 0;
    // Comes between intake and the work pass, which considers the message through its graph node.
    // Success here means exit code 0; the nodes are recorded, not checked.
    const auto run = working([&] { return run_core_ok(profile_, {"graph", "sync"}); });
    return json{{"summary", last_line(run.out)}, {"stderr", run.err},
                {"nodes", rows(profile_.db(), "SELECT id, type, node_key, label, evidence FROM graph_nodes")}};
  });
}

void WhatsAppRoad::run_work() {
  road_.stage("run work", [&] {
    working_ms_ = 0;
    // The resulting cases are only recorded here; tap() is what insists on a pending reply.
    const auto run = working([&] { return run_core_ok(profile_, {"run", "work"}); });
    return json{{"summary", last_line(run.out)}, {"stderr", run.err},
                {"cases", rows(profile_.db(), "SELECT * FROM responsibilities")},
                {"changes", rows(profile_.db(), "SELECT * FROM graph_changes")}};
  });
}

// Kills the work pass at a known point, namely while it waits for the model's answer to the
// request containing `match`, and then restores the scripted answer so that a later run_work() can
// go through. It has to come before any completed request with that text.
void WhatsAppRoad::run_work_killed_at(const std::string& match) {
  road_.stage("run work killed", [&] {
    const auto at = std::find_if(scripted_.begin(), scripted_.end(), [&](const auto& s) { return s.first == match; });
    need(at != scripted_.end(), "an answer scripted for " + match);
    // A copy gets the hold, and the stored answer stays as it was for the restoring below.
    // model_->script() is called directly, so scripted_ does not grow and `at` stays valid.
    json held = at->second;
    for (auto& r : held) r["hold"] = "killed";
    model_->script("/api/chat", held, match);
    const auto asked = [&] {
      for (const auto& r : model_->requests())
        if (r.path == "/api/chat" && r.body.find(match) != std::string::npos) return true;
      return false;
    };
    // An earlier request with this text would satisfy the wait at once, and the kill would land at
    // an arbitrary moment of the run.
    need(!asked(), "no request for " + match + " before the run");
    // Launched by hand because run_core() returns only when the process has ended, while this one
    // must be killed halfway.
    peers::PeerLaunch launch;
    launch.name = "run work";
    launch.argv = {core_program(), "run", "work"};
    launch.env = profile_.env();
    launch.stderr_file = profile_.home() / "run-work-killed.log";
    // A `run` job is no server and announces no port, so the launch must not wait for one.
    launch.prints_port = false;
    peers::PeerProcess run(std::move(launch));
    wait_for(asked, "the work pass's request for " + match);
    // SIGKILL cannot be caught, so the process gets no chance to tidy up, and the database holds
    // just what it had committed by then.
    need(::kill(run.pid(), SIGKILL) == 0, "the work pass was killed");
    wait_for([&] { return !run.running(); }, "the killed work pass to end");
    // Read once the process has ended and before stop(); when no code is available, the record
    // holds null.
    const auto code = run.exit_code();
    run.stop();
    // The answer without the hold goes back first and the held request is released after it, so a
    // following run finds a normal answer.
    model_->script("/api/chat", at->second, match);
    model_->release("killed");
    return json{{"killed_at", match}, {"exit_code", code ? json(*code) : json(nullptr)},
                {"cases", rows(profile_.db(), "SELECT id, state, operation FROM responsibilities")}};
  });
}

void WhatsAppRoad::tap() {
  road_.stage("tap", [&] {
    working_ms_ = 0;
    const Answer listed = working([&] { return call(core_->port(), "GET", "/api/responsibilities"); });
    need(listed.status == 200, "the responsibilities listed: " + listed.raw);
    json item;
    // Looks for a pending item that carries a reply object. When there is none, item stays null
    // and the check below stops the stage with the full listing.
    for (const auto& i : listed.body.value("pending", json::array()))
      if (i.contains("reply") && i["reply"].is_object()) item = i;
    need(item.is_object(), "one pending reply case: " + listed.raw);
    const json& reply = item["reply"];
    json ids = json::array();
    for (const auto& o : reply["options"]) ids.push_back(o.value("id", ""));
    // Comparing whole arrays checks number, names and order at once: a third option or a swapped
    // pair fails. The first body must be REPLY because contact_reads() waits for that text.
    need(ids == json::array({"direct", "warmer"}) && reply["options"][0].value("body", "") == REPLY,
         "the options direct and warmer, direct first: " + reply.dump());
    // A card that warns about its recipient takes the owner's word for the
    // address it shows with the same tap.
    json tap = {{"id", item["id"]}, {"option_id", "direct"}, {"revision", reply["revision"]}};
    // The recipient is sent back just as the card gave it, and only when the card carries the
    // warning.
    if (reply.value("recipient_warning", false)) tap["confirm_recipient"] = reply["recipient"];
    const Answer tapped = working([&] { return call(core_->port(), "POST", "/api/responsibilities/reply", tap.dump()); });
    need(tapped.status == 200, "the tap was taken: " + std::to_string(tapped.status) + " " + tapped.raw);
    return json{{"case", item["id"]}, {"options", ids}, {"recipient", reply["recipient"]},
                {"recipient_warning", reply["recipient_warning"]},
                {"recipient_warning_reason", reply["recipient_warning_reason"]}, {"answer", tapped.body},
                {"outbox", rows(profile_.db(), "SELECT id, action_type, status, disposition, failure FROM action_outbox")}};
  });
}

void WhatsAppRoad::contact_reads() {
  road_.stage("contact reads", [&] {
    json got;
    // An accepted tap does not yet mean delivery, so this polls what the contact's client received
    // until one text equals REPLY. An answer that is no array counts as not yet there.
    wait_for([&] {
      got = json::parse(svc_->get(std::string("/_peer/received?user=") + CONTACT).body, nullptr, false);
      if (!got.is_array()) return false;
      for (const auto& r : got)
        if (r.value("text", "") == REPLY) return true;
      return false;
    }, "the contact's client to decrypt the reply");
    return json{{"received", got}};
  });
}

void WhatsAppRoad::owners_copy() {
  // The reader, supervised again, gets the sent reply as the owner's own
  // message; read, it is the owner's promise to the contact.
  road_.stage("owner's copy", [&] {
    core_->stop();
    // Time has passed since the jobs were first marked as just run, so they are marked again while
    // no core is up; the next one starts with its scheduler on.
    profile_.quiet_scheduler();
    core_ = std::make_unique<Core>(profile_, std::vector<std::string>{"--with-jobs"});
    profile_.settle_boot();
    // Only the reply's own record counts: the reader may spool an earlier
    // message again after its restart, which intake takes as a duplicate.
    std::string file;
    // Two outcomes end the wait: the reply's file is seen in the spool, or a second message row
    // shows that it was already taken in. In the second case the recorded file name is empty.
    wait_for([&] {
      file = spooled(REPLY);
      return !file.empty() || count(profile_.db(), "SELECT COUNT(*) FROM messages") > 1;
    }, "the owner's own copy of the reply in the spool");
    // Back to a core without jobs, so that the reader and scheduler are gone before
    // run_messages_again() drives intake itself.
    core_->stop();
    core_ = std::make_unique<Core>(profile_);
    profile_.settle_boot();
    return json{{"spool_file", file}};
  });
}

void WhatsAppRoad::run_messages_again() {
  road_.stage("run messages again", [&] {
    // Here the commitment is the owner's, addressed to the contact's alias. The evidence counts on
    // the reply being row 2, after the request in row 1.
    const json promise = {{"kind", "promise"},
                          {"who", sender_alias_},
                          {"what", "Send the photos from Saturday tonight"},
                          {"when", nullptr},
                          {"temporal_role", "unknown"},
                          {"owner_role", "owner_promisor"},
                          {"speech_act", "commitment"},
                          {"addressee", sender_alias_},
                          {"confidence", 0.9},
                          {"quote", "I'll send them tonight"},
                          {"evidence_message_ids", json::array({"message:2", "message:1"})}};
    // Two match texts are given, the schema's word and the reply itself, to set this answer apart
    // from the one scripted for the contact's request, which shares the first.
    model_->script("/api/chat",
                  json::array({ollama(json{{"profile_facts", json::array()}, {"extractions", json::array({promise})}})}),
                  std::vector<std::string>{"\"profile_facts\"", REPLY});
    // The owner's own words need nothing more of him.
    const json settled = {{"classification", "personal"}, {"disposition", "leave_alone"}, {"benefit_kind", "none"},
                          {"standing_duty", ""}, {"benefit", ""}, {"decision", ""}, {"missing_fact", ""},
                          {"watch_for", ""}, {"outcome_improvable", false}, {"worth_cost", false},
                          {"owner_input_needed", false}, {"confidence", 0.8},
                          {"evidence_refs", json::array({"message:2"})}};
    // Again narrowed by a second text, the reference to message 2, so that the first message's
    // reading, which says "act", is not the one meant for the owner's reply.
    model_->script("/api/chat",
                  json::array({ollama(json{{"summary", "The owner promised to send the photos tonight."},
                                           {"interpretation", "The owner's own answer to the request."},
                                           {"decision_hint", "ignore"},
                                           {"confidence", 0.8},
                                           {"missing_context", json::array()},
                                           {"suggested_questions", json::array()},
                                           {"reason_codes", json::array({"owner_reply"})},
                                           {"engagement", settled}})}),
                  std::vector<std::string>{"\"decision_hint\"", "source_ref: message:2"});
    // The rows are read in id order after the pass and only recorded, so judging the messages and
    // promises is left to whoever reads the stage's result.
    const auto run = run_core_ok(profile_, {"run", "messages"});
    const json got = rows(profile_.db(), "SELECT id, source, body, is_from_me, chat_id FROM messages ORDER BY id");
    const json promises = rows(profile_.db(), "SELECT id, made_to, what, direction, provenance FROM promises");
    return json{{"summary", last_line(run.out)}, {"stderr", run.err}, {"messages", got}, {"promises", promises}};
  });
}

}  // namespace kavio::testing::roads
