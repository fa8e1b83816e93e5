/*
 * Tests that drive work generation through scripted model routes and check which route runs, what
 * text each route is handed and which briefs are rejected. The fixture stores one real message in
 * a temporary database, so generate and copied_source have source text to compare against. A
 * Recorder supplies the local, structured and ask callbacks and logs their purposes in call order.
 * Expected routes are therefore plain lists of purpose strings. The remaining tests call the brief
 * validator, the schema builders and the writer configuration directly, without a database.
 */
#include "work_generation/work_generation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::work_generation {
namespace {

using json = nlohmann::ordered_json;

// Thirteen words containing "fence panels", the phrase RouteTable searches for in text handed to
// the remote and ask routes. The default claim in wg_brief says "panels" without "fence", so a hit
// there means the stored wording got through. Changing either text can make that check pass for
// nothing.
const char* const WG_BODY = "The blue supplier can deliver the fence panels next week for four hundred";

// Declares source_refs, the property _output_schema narrows to the offered references.
// wg_reply_schema lacks it, which is how the tests tell the two kinds of output apart.
json wg_doc_schema() {
  return {{"type", "object"}, {"properties", {{"title", {{"type", "string"}}}, {"source_refs", {{"type", "array"}}}}}};
}
json wg_reply_schema() { return {{"type", "object"}, {"properties", {{"options", {{"type", "array"}}}}}}; }

// Builds a brief that cleaned_brief accepts as long as ref is among the offered references. Tests
// copy it and spoil one field at a time, so each failure has a single cause.
json wg_brief(const std::string& ref, const std::string& privacy = "ordinary",
              const std::string& claim = "A supplier offered panels at a stated price") {
  return {{"objective", "Compare the offers"},
          {"facts", {{{"claim", claim}, {"evidence_refs", {ref}}, {"confidence", 0.8}}}},
          {"unknowns", json::array()},
          {"privacy", privacy}};
}

// Every model route of one generate call, scripted and counted.
struct Recorder {
  // Must be set before generate runs, because the local callback hands it back for the
  // prepare_work_brief purpose.
  json brief;
  std::vector<std::string> local_purposes, remote_purposes, ask_purposes;
  std::vector<std::string> remote_users, ask_users;
  json ask_model;
  // The callbacks capture this, so the Recorder has to outlive the generate call and must not be
  // moved between building them and using them. Any purpose other than prepare_work_brief gets the
  // "local" writer marker.
  LocalExtract local() {
    return [this](const json&, const std::string&, const std::string&, store::Db*, const std::string& purpose,
                  const json&, bool) -> json {
      local_purposes.push_back(purpose);
      if (purpose == "prepare_work_brief") return brief;
      return json{{"writer", "local"}};
    };
  }
  Routes routes() {
    Routes r;
    r.structured = [this](store::Db*, const json&, const std::string&, const std::string& user,
                          const std::string& purpose, const json&) {
      remote_purposes.push_back(purpose);
      remote_users.push_back(user);
      return json{{"writer", "remote"}};
    };
    // Unlike the structured route, this one returns raw text. RouteTable expects "cloud" in the
    // writer field of the result, so generate has to parse that text itself.
    r.ask = [this](store::Db&, const std::string&, const std::string& user, const json& cfg,
                   const std::string& purpose) {
      ask_purposes.push_back(purpose);
      ask_users.push_back(user);
      ask_model = cfg["model"];
      return std::string(R"({"writer": "cloud"})");
    };
    return r;
  }
};

class work_generation : public ::testing::Test {
 protected:
  // The row must exist before msg is built, since the reference is formed from the id of the last
  // insert on this connection. Another insert placed before that line would make msg point at the
  // wrong row.
  void SetUp() override {
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, processed)"
             " VALUES ('signal', 'r1', 'chat-1', '+15550100', 'Ann', '2026-06-01T10:00:00Z', ?, 1)",
             {std::string(WG_BODY)});
    con.commit();
    msg = "messages:" + std::to_string(con.last_insert_rowid());
  }
  // With conversation false the packet carries just the request, which gives the route table a
  // case with no message material in it.
  std::string packet(bool conversation = true) {
    json p = {{"request", "Compare the offers"}};
    if (conversation)
      p["original_conversation"] = {{{"ref", msg}, {"speaker", "Ann"}, {"is_from_me", false}, {"body", WG_BODY}}};
    return p.dump();
  }
  // Declared ahead of con, so the connection is destroyed first and the directory holding its
  // database file goes afterwards.
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  std::string msg;
};

TEST_F(work_generation, RouteTable) {
  struct C {
    std::string name;
    json cfg;
    bool document;
    std::string refs_kind;   // message, phone, none
    bool conversation;
    std::string brief_privacy;
    std::vector<std::string> local, remote, ask;
  };
  const json anthropic = {{"work_generation", {{"provider", "anthropic"}}}};
  // Sets both a remote inference mode and the anthropic writer. The cases using it show that the
  // writer provider alone does not move a document or message-based reply off the local route.
  const json trial = {{"inference", {{"mode", "cloud_trial"}, {"private_text_consent", true}}},
                      {"work_generation", {{"provider", "anthropic"}}}};
  const json subscription = {{"inference", {{"mode", "claude_subscription"}, {"private_text_consent", true}}}};
  // Same mode as subscription but without the consent flag; the expected route falls back from
  // brief plus remote writer to a single local prepare_artifact call.
  const json no_consent = {{"inference", {{"mode", "claude_subscription"}}}};
  const std::vector<C> cases = {
      {"document under anthropic and remote mode", trial, true, "message", true, "ordinary", {"prepare_artifact"}, {}, {}},
      {"phone conversation", anthropic, false, "phone", true, "ordinary", {"prepare_artifact"}, {}, {}},
      {"cloud_trial stays local", trial, false, "message", true, "ordinary", {"prepare_artifact"}, {}, {}},
      {"subscription without consent", no_consent, false, "message", true, "ordinary", {"prepare_artifact"}, {}, {}},
      {"subscription with consent", subscription, false, "message", true, "ordinary", {"prepare_work_brief"},
       {"prepare_artifact_frontier"}, {}},
      {"remote without message material", trial, false, "none", false, "ordinary", {}, {"prepare_artifact"}, {}},
      {"local provider", json::object(), false, "message", true, "ordinary", {"prepare_artifact"}, {}, {}},
      {"anthropic provider", anthropic, false, "message", true, "ordinary", {"prepare_work_brief"}, {},
       {"prepare_artifact_frontier"}},
      {"local_only brief", anthropic, false, "message", true, "local_only",
       {"prepare_work_brief", "prepare_artifact"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::vector<std::string> refs;
    if (c.refs_kind == "message") refs = {msg};
    if (c.refs_kind == "phone") refs = {"phone_conversations:3"};
    // The brief has to cite a reference that was offered. When no references are offered the brief
    // is not requested, so msg is just a filler.
    rec.brief = wg_brief(refs.empty() ? msg : refs[0], c.brief_privacy);
    // The phone case passes a null database, so that route has to be settled without reading the
    // message store.
    const json out = generate(c.refs_kind == "phone" ? nullptr : &con, c.cfg, "Write it.", packet(c.conversation),
                              c.document ? wg_doc_schema() : wg_reply_schema(), refs, rec.local(), rec.routes());
    EXPECT_EQ(rec.local_purposes, c.local);
    EXPECT_EQ(rec.remote_purposes, c.remote);
    EXPECT_EQ(rec.ask_purposes, c.ask);
    // The expected purposes do not show what was sent, so the outgoing text is searched as well:
    // the brief may travel, the message wording may not.
    for (const auto& u : rec.remote_users) EXPECT_EQ(u.find("fence panels"), std::string::npos);
    for (const auto& u : rec.ask_users) EXPECT_EQ(u.find("fence panels"), std::string::npos);
    // ask_model is filled in by the ask callback, so it is meaningful just for the cases that
    // expect that route.
    if (!c.ask.empty()) {
      EXPECT_EQ(rec.ask_model["name"], MODEL);
      EXPECT_EQ(rec.ask_model["provider"], "anthropic");
      EXPECT_EQ(out["writer"], "cloud");
    }
  }
}

TEST_F(work_generation, CopiedWordingFallsBackOrIsDropped) {
  const json cfg = {{"work_generation", {{"provider", "claude_cli"}}}};
  {
    Recorder rec;
    // The one fact repeats ten consecutive words of the stored message. With it gone no fact would
    // be left to send, so the expected result is a second local call, prepare_artifact, and no ask
    // call.
    rec.brief = wg_brief(msg, "ordinary", "They said: the blue supplier can deliver the fence panels next week");
    generate(&con, cfg, "Write it.", packet(), wg_reply_schema(), {msg}, rec.local(), rec.routes());
    EXPECT_EQ(rec.local_purposes, (std::vector<std::string>{"prepare_work_brief", "prepare_artifact"}));
    EXPECT_TRUE(rec.ask_purposes.empty());
  }
  {
    Recorder rec;
    rec.brief = wg_brief(msg);
    // Here a usable fact sits beside the copied one. The copied fact is dropped and the other
    // still goes out, which leaves one fact in the text sent.
    rec.brief["facts"].push_back(
        {{"claim", "the blue supplier can deliver the fence panels next week"}, {"evidence_refs", {msg}}, {"confidence", 1}});
    rec.brief["objective"] = "The blue supplier can deliver the fence panels next week";
    generate(&con, cfg, "Write it.", packet(), wg_reply_schema(), {msg}, rec.local(), rec.routes());
    ASSERT_EQ(rec.ask_users.size(), 1u);
    const json sent = json::parse(rec.ask_users[0]);
    EXPECT_EQ(sent["facts"].size(), 1u);
    // A copied objective is replaced by a fixed sentence instead of stopping the call, and the
    // privacy field is removed before sending.
    EXPECT_EQ(sent["objective"], COPIED_OBJECTIVE);
    EXPECT_FALSE(sent.contains("privacy"));
  }
}

TEST_F(work_generation, CopiedSourceWindows) {
  auto user = [](const std::string& body) {
    return json{{"original_conversation", {{{"ref", "messages:1"}, {"body", body}}}}}.dump();
  };
  struct C {
    std::string value, body;
    bool copied;
  };
  // The pairs mark the edges of the match. A shared run of eight words counts and one of seven
  // does not. A whole body of four words counts when the value contains it, yet "a b c d" does not
  // although it also has four words. A value that is merely part of a short body, such as "reply
  // by friday", does not count either.
  const std::vector<C> cases = {
      {"we can do it", "we can", false},
      {"note: reply by friday please", "reply by friday please", true},
      {"reply by friday", "reply by friday please", false},
      {"a b c d", "a b c d", false},
      {"one two three four five six seven eight nine", "x one two three four five six seven eight y", true},
      {"one two three four five six seven", "x one two three four five six seven eight y", false},
      {"ONE two Three", "one TWO three", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(copied_source(&con, json(c.value), user(c.body)), c.copied);
  }
}

TEST(work_generation_brief, Validation) {
  const std::vector<std::string> refs = {"messages:1"};
  const json good = wg_brief("messages:1");
  struct C {
    std::string name;
    json value;
    std::string error;
  };
  json extra = good;
  extra["more"] = 1;
  json privacy = good;
  privacy["privacy"] = "secret";
  json no_facts = good;
  no_facts["facts"] = json::array();
  json many_unknowns = good;
  // Thirteen entries are too many for unknowns.
  many_unknowns["unknowns"] = json(std::vector<std::string>(13, "x"));
  json bad_fact = good;
  bad_fact["facts"][0]["extra"] = 1;
  json unoffered = good;
  unoffered["facts"][0]["evidence_refs"] = {"messages:2"};
  json bool_conf = good;
  // JSON true is not a number here, so it must be refused and not read as 1.
  bool_conf["facts"][0]["confidence"] = true;
  json long_claim = good;
  long_claim["facts"][0]["claim"] = std::string(321, 'x');
  json blank = good;
  blank["objective"] = "  ";
  const std::vector<C> cases = {
      {"not an object", json::array(), "Invalid local work brief"},
      {"extra key", extra, "Invalid local work brief"},
      {"privacy", privacy, "Unknown work-brief privacy"},
      {"no facts", no_facts, "Work brief needs attributed facts"},
      {"unknowns", many_unknowns, "Invalid work-brief unknowns"},
      {"fact keys", bad_fact, "Invalid work fact"},
      {"unoffered ref", unoffered, "Invalid work-fact evidence"},
      {"boolean confidence", bool_conf, "Invalid work-fact evidence"},
      {"long claim", long_claim, "Invalid work-brief text"},
      {"blank objective", blank, "Invalid work-brief text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      cleaned_brief(c.value, refs);
      // Reached when cleaned_brief returns instead of throwing. An exception of another type is
      // not caught and fails the test too.
      ADD_FAILURE() << "accepted";
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  json local_only = privacy;
  local_only["privacy"] = "local_only";
  // A string in place of the facts array would normally be an error. Getting an empty optional
  // instead proves that local_only is decided before the facts are examined.
  local_only["facts"] = "not checked";
  EXPECT_FALSE(cleaned_brief(local_only, refs).has_value());
  json padded = good;
  padded["facts"][0]["claim"] = "  A fact  ";
  // The duplicate reference should collapse to one, and the padding around the claim should be
  // trimmed.
  padded["facts"][0]["evidence_refs"] = {"messages:1", "messages:1"};
  const auto cleaned = cleaned_brief(padded, refs);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ((*cleaned)["facts"][0]["claim"], "A fact");
  EXPECT_EQ((*cleaned)["facts"][0]["evidence_refs"], json({"messages:1"}));
}

TEST(work_generation_brief, SchemasAndWriterConfig) {
  // Repeated references collapse in first-seen order, so a, b, a becomes a, b. With none offered
  // the array is capped at zero items.
  EXPECT_EQ(brief_schema({"a", "b", "a"})["properties"]["facts"]["items"]["properties"]["evidence_refs"]["items"]["enum"],
            json({"a", "b"}));
  EXPECT_EQ(brief_schema({})["properties"]["facts"]["maxItems"], 0);
  EXPECT_EQ(_output_schema(wg_doc_schema(), {"a"})["properties"]["source_refs"]["items"]["enum"], json({"a"}));
  EXPECT_EQ(_output_schema(wg_doc_schema(), {})["properties"]["source_refs"]["maxItems"], 0);
  EXPECT_EQ(_output_schema(wg_reply_schema(), {"a"}), wg_reply_schema());
  EXPECT_FALSE(writer_config(json::object()).has_value());
  const json anthropic = {{"work_generation", {{"provider", "anthropic"}}},
                          {"model_connections", {{"anthropic", {{"api_key_env", "KEY_VAR"}}}}}};
  EXPECT_EQ(*writer_config(anthropic), json({{"provider", "anthropic"},
                                             {"name", MODEL},
                                             {"max_tokens", 6000},
                                             {"timeout_seconds", 180},
                                             {"api_key_env", "KEY_VAR"}}));
  EXPECT_THROW(writer_config(json{{"work_generation", {{"provider", "gpt"}}}}), util::ValueError);
  // An unknown provider has to throw out of generate as well, and not quietly fall back to the
  // local writer.
  EXPECT_THROW(generate(nullptr, json{{"work_generation", {{"provider", "gpt"}}}}, "s", "{}", wg_reply_schema(), {},
                        [](const json&, const std::string&, const std::string&, store::Db*, const std::string&,
                           const json&, bool) { return json::object(); }),
               util::ValueError);
  EXPECT_EQ(settings_view(json::object()), json({{"provider", "local"}, {"providers", PROVIDERS()}, {"model", MODEL}}));
  EXPECT_TRUE(known_provider("claude_cli"));
  EXPECT_FALSE(known_provider("gpt"));
  EXPECT_FALSE(known_provider(1));
}

}  // namespace
}  // namespace kavio::work_generation
