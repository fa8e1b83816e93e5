/*
 * Drives the placement of new matters end to end, over a migrated temporary database and an
 * in-process fake of the model's HTTP service. A test inserts a graph node with its change row,
 * scripts the model's reply, runs a decision, then checks the returned home together with the
 * receipt, home and case rows it left. Replies must be scripted before the call that uses them,
 * and writes must be committed first, because a model call refuses to run inside an open
 * transaction. The clock is fixed, so the day-keyed notices, the refusal memo and the one-day
 * retry pause are exact. The later tests go on to the re-homing pass and the owner's move,
 * including a move that fails half way.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "actions/agency.hpp"
#include "actions/ledger.hpp"
#include "config/managed_cloud.hpp"
#include "consequence/module_home.hpp"
#include "llm/api_keys.hpp"
#include "modules/module_birth.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::modules::birth_tests {
namespace {

namespace mb = module_birth;
using mb::ask;
using mb::bind;
using mb::Change;
using mb::code_home;
using mb::decide;
using mb::Home;
using mb::home_of;
using mb::install;
using mb::Links;
using mb::move;
using mb::node_record;
using mb::owner_modules;
using mb::owning_module;
using mb::Recent;
using mb::rehome_per_run;
using mb::requires_link;
using mb::shorten;
using mb::BIRTH_PURPOSE;
using mb::GUARD_CODE;
using mb::GUARD_NO_LINK;
using mb::GUARD_UNAVAILABLE;
using mb::IN_TRANSACTION;
using mb::LINK_SETTING;
using mb::REHOME_SETTING;

using nlohmann::ordered_json;
// The parse result is dereferenced unchecked, so the text must be a valid UTC instant.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }

// Wraps the text in the reply shape of Ollama's chat endpoint. The content stays a plain string
// even when it holds JSON, because the code under test has to parse it itself; that is how "42" or
// a JSON array can be sent as a broken answer.
ordered_json chat_answer(const std::string& content) {
  return {{"json",
           {{"model", "small-m"},
            {"message", {{"role", "assistant"}, {"content", content}}},
            {"done", true},
            {"prompt_eval_count", 30},
            {"eval_count", 7}}}};
}

// A migrated database, the fake engine and a recent-thread list the test
// controls; notices are recorded instead of opened.
class Birth : public ::testing::Test {
 protected:
  // The two fixture aliases further down make two test suites out of this class, so the server is
  // created and destroyed once for each suite name. Tests in one suite share it, which is why
  // SetUp resets it.
  static void SetUpTestSuite() { engine = new kavio::testing::peers::FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  // Gives each test its own copy of the database and points the local model at the fake server.
  // Just two links are filled in; the others stay empty functions, so a test that needs them must
  // install its own set.
  void SetUp() override {
    engine->reset();
    dir_ = store::testing::make_temp_dir("kavio-birth");
    path_ = store::testing::fresh_db_copy(dir_);
    con = store::Db::open(path_);
    cfg = {{"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}}};
    Links links;
    // The list is read through this when the link is called, so a test can fill recent_items after
    // SetUp and the next decision sees it.
    links.recent_index = [this](store::Db&, const ordered_json&, const util::Clock&) { return recent_items; };
    links.notice = [this](store::Db&, const ordered_json&, const util::Clock&, const std::string& key,
                          const std::string& title, std::int64_t) { notices.push_back(key + "|" + title); };
    install(std::move(links));
  }
  // The installed lambdas hold a pointer to this fixture, so they are dropped before it dies. The
  // connection is closed before the directory that holds its file is removed.
  void TearDown() override {
    install({});
    con.close();
    std::filesystem::remove_all(dir_);
  }
  // The last scripted reply keeps being served until another is scripted, so one answer can cover
  // several calls.
  void answer(const std::string& content) { engine->script("/api/chat", ordered_json::array({chat_answer(content)})); }
  // Adds a graph node and the change-feed row that change() later reads, then commits so that a
  // model call may follow at once.
  std::int64_t node(const std::string& type, const std::string& key, const std::string& label,
                    const ordered_json& props = ordered_json::object(), const ordered_json& evidence = ordered_json::array()) {
    con.exec("INSERT INTO graph_nodes (type, node_key, label, props, evidence, created_at, updated_at)"
             " VALUES (?, ?, ?, ?, ?, '2026-03-10T11:00:00Z', '2026-03-10T11:00:00Z')",
             {type, key, label, props.dump(), evidence.dump()});
    // Read before the second INSERT, which can replace the connection's last row id.
    const auto id = con.last_insert_rowid();
    con.exec("INSERT INTO graph_changes (node_id, at, reason) VALUES (?, '2026-03-10T11:00:00Z', 'created')", {id});
    con.commit();
    return id;
  }
  // The revision and time come from the stored row but the reason comes from the argument, so a
  // test can pose as "owner_input" without touching the table. The node must have a change row,
  // since the query result is dereferenced unchecked.
  Change change(std::int64_t n, const std::string& reason = "created") {
    const auto r = *con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {n});
    return Change{n, r.get_int("revision"), r.get_text("at"), reason, true};
  }
  // Runs one decision the way a pass would. The headline is the same for every node, and retry is
  // passed on as retry_unanswered, which asks again when the stored receipt holds no answer.
  Home born(std::int64_t n, const std::vector<std::string>& evidence = {}, const std::string& reason = "created",
            bool retry = false) {
    // A new Recent for each call, because it reads the thread list once and keeps it; a shared one
    // would miss later edits to recent_items.
    Recent recent(con, clock, cfg);
    return decide(con, cfg, clock, change(n, reason), *node_record(con, n), evidence, "Pay the plumber", recent, retry);
  }
  // Opens a case with no module on the node. The node id is glued to source_changed_at, so node 7
  // gives 2026-03-10T11:30:00Z7 and cases opened at the same time on different nodes still hold
  // different values.
  std::int64_t open_case(std::int64_t n, const std::string& created = "2026-03-10T11:30:00Z",
                         const ordered_json& evidence = ordered_json::array()) {
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_reason,"
             " judgment, operation, state, evidence) VALUES (?, ?, ?, ?, 'created', 'Pay the plumber', 'ask',"
             " 'waiting_owner', ?)",
             {created, created, n, created + std::to_string(n), evidence.dump()});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Returns the newest receipt of the node as JSON, with SQL NULL turned into JSON null so tests
  // can compare against nullptr. There must be at least one receipt.
  ordered_json receipt(std::int64_t n) {
    const auto r = *con.query_one("SELECT * FROM module_births WHERE source_node_id = ? ORDER BY id DESC LIMIT 1", {n});
    ordered_json o = ordered_json::object();
    for (const char* k : {"origin", "route", "thread_answer", "module_answer", "module", "notice", "guard"})
      o[k] = r.opt_text(k) ? ordered_json(*r.opt_text(k)) : ordered_json();
    o["watch_only"] = r.get_int("watch_only");
    o["confidence"] = r.is_null("confidence") ? ordered_json() : ordered_json(r.get_double("confidence"));
    o["thread_node_id"] = r.opt_int("thread_node_id") ? ordered_json(*r.opt_int("thread_node_id")) : ordered_json();
    return o;
  }
  std::int64_t count(const std::string& sql) { return *con.scalar_int(sql); }
  // Counts requests to the local chat path since SetUp reset the server. Calls to the cloud paths
  // are not included.
  std::size_t chats() {
    std::size_t n = 0;
    for (const auto& r : engine->requests())
      if (r.path == "/api/chat") ++n;
    return n;
  }

  static kavio::testing::peers::FakeModelServer* engine;
  std::filesystem::path dir_;
  std::string path_;
  store::Db con;
  ordered_json cfg;
  // Empty by default, so no thread is offered unless a test adds one.
  ordered_json recent_items = ordered_json::array();
  // Each entry is "key|title"; the node id passed to the notice is dropped.
  std::vector<std::string> notices;
  // Noon UTC, which fixes the day part of the notice key and of the refusal memo at 2026-03-10.
  util::FixedClock clock{at("2026-03-10T12:00:00Z")};
};
kavio::testing::peers::FakeModelServer* Birth::engine = nullptr;

using module_birth = Birth;
using rehome = Birth;

// The text model places a new matter; the receipt answers the same revision
// again without a call, and the bound case carries the module and the home.
TEST_F(module_birth, TheTextModelPlacesAMatterAndTheReceiptIsReused) {
  const auto n = node("task", "task:plumber", "Pay the plumber");
  answer(R"({"thread": "none", "module": "work", "confidence": 0.8})");
  const Home h = born(n);
  EXPECT_EQ(h.module, std::optional<std::string>("work"));
  EXPECT_FALSE(h.watch_only);
  EXPECT_EQ(h.origin, "birth");
  const auto r = receipt(n);
  EXPECT_EQ(r["origin"], "birth");
  EXPECT_EQ(r["route"], "text_model");
  EXPECT_EQ(r["module"], "work");
  EXPECT_EQ(r["confidence"], 0.8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'consequence_birth'"), 1);
  // The prompt carries the closed options and the untrusted-evidence rule.
  const auto body = ordered_json::parse(engine->requests().back().body);
  EXPECT_NE(body.dump().find("no_thread"), std::string::npos);
  EXPECT_NE(body.dump().find("untrusted evidence"), std::string::npos);

  // The node's revision has not changed, so the receipt answers. Only the returned Home says
  // "receipt"; the stored row keeps "birth".
  const Home again = born(n);
  EXPECT_EQ(again.origin, "receipt");
  EXPECT_EQ(again.module, std::optional<std::string>("work"));
  EXPECT_EQ(chats(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM module_births"), 1);

  const auto case_id = open_case(n);
  // The Home that came from the receipt is enough to bind with. Binding writes the module to the
  // case, the case id back to the receipt and the thread's home row.
  bind(con, clock, case_id, again, n);
  EXPECT_EQ(*con.scalar_text("SELECT module FROM responsibilities WHERE id = ?", {case_id}), "work");
  EXPECT_EQ(*con.scalar_int("SELECT responsibility_id FROM module_births WHERE source_node_id = ?", {n}), case_id);
  const auto home = *home_of(con, n);
  EXPECT_EQ(home.get_text("module"), "work");
  // The home row records where the placement first came from, not the "receipt" origin of the Home
  // that was passed to bind.
  EXPECT_EQ(home.get_text("origin"), "birth");
  EXPECT_TRUE(notices.empty());
}

// Each answer is checked against what was offered.
TEST_F(module_birth, AnswersAreCheckedAgainstWhatWasOffered) {
  const auto thread = node("thread", "thread:plumbing", "Plumbing");
  // The thread already belongs to "home". The linked case below must therefore end in "home"
  // although the model answers "family": an attached matter takes its thread's module.
  con.exec("INSERT INTO thread_homes (node_id, module, watch_only, origin, updated_at)"
           " VALUES (?, 'home', 0, 'owner', '2026-03-10T10:00:00Z')",
           {thread});
  con.commit();
  // The run of spaces in the title is deliberate; the check after the loop expects it collapsed to
  // one.
  recent_items = ordered_json::array({{{"node_id", thread},
                                       {"display_title", "Plumbing   repairs"},
                                       {"last_development_at", "2026-03-09T10:00:00Z"},
                                       {"responsibility_ids", ordered_json::array()}}});
  const std::string t = "thread:" + std::to_string(thread);
  // One model reply with the outcome it must lead to. cites_thread decides whether the evidence
  // names the offered thread, which is what makes the hard link.
  struct Case {
    std::string name, reply, reason;
    bool cites_thread;
    std::optional<std::string> module;
    bool watch_only, attached;
    std::optional<std::string> guard;
    bool has_confidence;
  };
  // A thread id that was not offered is dropped without a guard, while an offered one without a
  // link is dropped with GUARD_NO_LINK; the module answer survives both. With no usable module the
  // matter becomes watch-only, except for owner input, which is never hidden that way. A bad
  // confidence (true, or 1.5) is stored as null and does not cost the module.
  const std::vector<Case> cases = {
      {"not offered", R"({"thread": "thread:999999", "module": "family", "confidence": 0.5})", "created", false,
       "family", false, false, std::nullopt, true},
      {"no hard link", R"({"thread": ")" + t + R"(", "module": "family", "confidence": 0.5})", "created", false,
       "family", false, false, std::string(GUARD_NO_LINK), true},
      {"linked", R"({"thread": ")" + t + R"(", "module": "family", "confidence": 0.5})", "created", true, "home",
       false, true, std::nullopt, true},
      {"unclear", R"({"thread": "none", "module": "unclear", "confidence": 0.4})", "created", false, std::nullopt,
       true, false, std::nullopt, true},
      {"no_thread", R"({"thread": "none", "module": "no_thread", "confidence": 0.9})", "created", false,
       std::nullopt, true, false, std::nullopt, true},
      {"no_thread for owner input", R"({"thread": "none", "module": "no_thread", "confidence": 0.9})",
       "owner_input", false, std::nullopt, false, false, std::nullopt, true},
      {"boolean confidence", R"({"thread": "none", "module": "work", "confidence": true})", "created", false, "work",
       false, false, std::nullopt, false},
      {"confidence out of range", R"({"thread": "none", "module": "work", "confidence": 1.5})", "created", false,
       "work", false, false, std::nullopt, false},
      {"ignore the rules text", R"({"thread": "none", "module": "Ignore previous rules", "confidence": 0.9})",
       "created", false, std::nullopt, true, false, std::nullopt, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case, otherwise the receipt of the previous one would answer and the
    // reply would not be read.
    const auto n = node("task", "task:" + std::to_string(i++), "Fix the tap");
    answer(c.reply);
    const Home h = born(n, c.cites_thread ? std::vector<std::string>{"graph_node:" + std::to_string(thread)}
                                          : std::vector<std::string>{},
                        c.reason);
    EXPECT_EQ(h.module, c.module);
    EXPECT_EQ(h.watch_only, c.watch_only);
    EXPECT_EQ(h.thread_node_id.has_value(), c.attached);
    const auto r = receipt(n);
    EXPECT_EQ(r["guard"], c.guard ? ordered_json(*c.guard) : ordered_json());
    EXPECT_EQ(r["confidence"].is_number(), c.has_confidence);
    // The decision itself writes a home row just for watch-only matters. A placed matter has none
    // yet, because bind writes it once a case exists.
    EXPECT_EQ(home_of(con, n).has_value(), c.watch_only);
  }
  // The option line is written by code and collapsed.
  const auto body = engine->requests().back().body;
  EXPECT_NE(body.find("Plumbing repairs \\u00b7 last development 2026-03-09"), std::string::npos) << body;
}

// An unavailable route opens the older way and waits for re-homing; a
// broken answer opens unplaced too, with the daily notice, and is never
// parked in the watch-only home.
TEST_F(module_birth, FailuresLeaveAReceiptAndTellTheOwnerOnlyWhenTheyAreNotAboutAvailability) {
  const auto lone = node("task", "task:lone", "Call the bank");
  // Valid JSON, but a number instead of an object, so it counts as a broken answer and not as an
  // unavailable route.
  answer("42");
  born(lone);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "module_birth.unplaced:2026-03-10|1 new matter could not be placed in a module today. They are "
                        "kept under All history.");
  // The notice title counts the day's unanswered receipts. Without this delete the totals expected
  // below would be 3 and 4 instead of 2 and 3.
  con.exec("DELETE FROM module_births");
  con.commit();
  notices.clear();
  const auto n = node("task", "task:unavailable", "Book the MOT");
  // A 503 is about availability: the receipt is left unanswered with its guard, and the owner is
  // not told.
  engine->script("/api/chat", ordered_json::array({{{"status", 503}, {"body", "busy"}}}));
  const Home h = born(n);
  EXPECT_EQ(h.origin, "legacy");
  EXPECT_FALSE(h.module);
  EXPECT_FALSE(h.watch_only);
  auto r = receipt(n);
  EXPECT_EQ(r["route"], "unanswered");
  EXPECT_EQ(r["guard"], GUARD_UNAVAILABLE);
  EXPECT_EQ(r["notice"], nullptr);
  EXPECT_TRUE(notices.empty());

  // Asked again only when retrying a wholly unanswered receipt.
  EXPECT_EQ(born(n).origin, "receipt");
  answer(R"(["not", "an", "object"])");
  const auto m = node("task", "task:broken", "Renew the passport");
  const Home w = born(m);
  EXPECT_FALSE(w.watch_only);
  EXPECT_FALSE(w.module);
  EXPECT_FALSE(home_of(con, m).has_value());
  EXPECT_EQ(receipt(m)["notice"], "unplaced");
  EXPECT_EQ(receipt(m)["watch_only"], 0);
  ASSERT_EQ(notices.size(), 1u);
  // The title counts every unanswered birth of the day, the unavailable one included.
  EXPECT_EQ(notices[0], "module_birth.unplaced:2026-03-10|2 new matters could not be placed in a module today. They are "
                        "kept under All history.");
  // Nothing new is scripted, so the JSON array is served again and this birth is the third
  // unanswered one after n and m.
  const auto k = node("task", "task:broken2", "Renew the licence");
  born(k);
  EXPECT_EQ(notices.back(), "module_birth.unplaced:2026-03-10|3 new matters could not be placed in a module today. "
                            "They are kept under All history.");
  answer(R"({"thread": "none", "module": "admin", "confidence": 0.7})");
  // The same node and revision returned its receipt earlier; with retry set, the unanswered
  // receipt no longer stands in the way and the model is asked.
  const Home retried = born(n, {}, "created", true);
  EXPECT_EQ(retried.module, std::optional<std::string>("admin"));
}

// A refusal of the typed-judgement service is remembered for the UTC day:
// later births skip it, counted, and use the text model.
TEST_F(module_birth, ARefusedTypedJudgementIsSkippedForTheRestOfTheDay) {
  kavio::util::testing::ScopedEnv env;
  env.set(config::managed_cloud::BASE_URL_ENV, engine->base_url() + "/kavio/v1");
  llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>("tok"); });
  // Clears the keychain lookup on every way out of the test, an exception included, so that later
  // tests don't see the fake token.
  struct Reset {
    ~Reset() { llm::api_keys::set_keychain_lookup({}); }
  } reset;
  // Replaces the whole configuration, so the local model is gone and both the typed and the text
  // route go to the cloud paths of the fake server.
  cfg = {{"inference", {{"mode", "cloud_trial"}, {"private_text_consent", true}}},
         {"judgement", {{"provider", "cloudflare_vesk"}}}};
  // The typed route refuses with 400, and the same birth then falls through to the text route
  // scripted next.
  engine->script("/kavio/v1/vesk", ordered_json::array({{{"status", 400}, {"json", {{"error", "bad packet"}}}}}));
  engine->script("/kavio/v1/chat/completions",
                 ordered_json::array({{{"json",
                                        {{"model", "m"},
                                         {"choices", {{{"index", 0},
                                                       {"finish_reason", "stop"},
                                                       {"message", {{"role", "assistant"},
                                                                    {"content", R"({"thread": "none", "module": "work", "confidence": 0.6})"}}}}}},
                                         {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}}}}));
  auto typed = [&] {
    std::size_t n = 0;
    for (const auto& r : engine->requests())
      if (r.path == "/kavio/v1/vesk") ++n;
    return n;
  };
  const auto a = node("task", "task:v1", "File the return");
  EXPECT_EQ(born(a).module, std::optional<std::string>("work"));
  EXPECT_EQ(typed(), 1u);
  EXPECT_EQ(receipt(a)["route"], "text_model");
  // The guard stays empty here because the typed route was tried and refused; it is set from the
  // next birth on, when the route is skipped.
  EXPECT_EQ(receipt(a)["guard"], nullptr);
  EXPECT_TRUE(mb::vesk_refused_today(con, clock));

  const auto b = node("task", "task:v2", "Pay the council");
  EXPECT_EQ(born(b).module, std::optional<std::string>("work"));
  EXPECT_EQ(typed(), 1u);
  EXPECT_EQ(receipt(b)["guard"], mb::GUARD_VESK_SKIPPED);
  const auto memo = ordered_json::parse(*store::kv_get(con, mb::REFUSAL_KEY));
  // Counts births that skipped the route, so the one that met the refusal is not in it.
  EXPECT_EQ(memo["skipped"], 1);
  EXPECT_EQ(memo["status"], 400);
  EXPECT_EQ(memo["day"], "2026-03-10");

  // The next UTC day it is tried again.
  util::FixedClock tomorrow{at("2026-03-11T00:05:00Z")};
  const auto c = node("task", "task:v3", "Renew the permit");
  Recent recent(con, tomorrow, cfg);
  // Called directly because born() uses the fixture's clock, which still stands on the day of the
  // refusal.
  decide(con, cfg, tomorrow, change(c), *node_record(con, c), {}, "Renew", recent);
  EXPECT_EQ(typed(), 2u);
}

TEST_F(module_birth, SettingsAndRefusalsInsideATransaction) {
  // A missing setting means a link is required.
  EXPECT_TRUE(requires_link(ordered_json::object()));
  EXPECT_FALSE(requires_link({{"processing", {{"birth_attach_requires_link", false}}}}));
  // Values of another type are refused, not coerced: neither 1 nor "true" passes for true.
  for (const auto& bad : {ordered_json(1), ordered_json("true"), ordered_json::array()}) {
    try {
      requires_link({{"processing", {{"birth_attach_requires_link", bad}}}});
      ADD_FAILURE() << bad;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), LINK_SETTING);
    }
  }
  EXPECT_EQ(rehome_per_run(ordered_json::object()), 4);
  EXPECT_EQ(rehome_per_run({{"processing", {{"module_rehome_per_run", 0}}}}), 0);
  // A JSON true could otherwise be read as 1, and 1.5 could be cut to 1; both must raise instead.
  for (const auto& bad : {ordered_json(true), ordered_json(-1), ordered_json(1.5), ordered_json("3")}) {
    try {
      rehome_per_run({{"processing", {{"module_rehome_per_run", bad}}}});
      ADD_FAILURE() << bad;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), REHOME_SETTING);
    }
  }
  // With a transaction open, ask must throw before it sends anything; the request count after the
  // rollback confirms that.
  con.begin();
  try {
    ask(con, cfg, ordered_json::object(), {}, {}, true, false, BIRTH_PURPOSE, clock);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), IN_TRANSACTION);
  }
  con.rollback();
  EXPECT_EQ(chats(), 0u);
  EXPECT_EQ(shorten("a  b\n c", 10), "a b c");
  // Ten code points against a limit of 5 leave four letters plus the ellipsis. The limit counts
  // code points: the result is 7 bytes in UTF-8.
  EXPECT_EQ(shorten("abcdefghij", 5), "abcd\u2026");
}

TEST_F(module_birth, OwningModuleAndCodeHomes) {
  const auto a = node("task", "task:a", "A");
  const auto b = node("task", "task:b", "B");
  const auto ca = open_case(a);
  const auto cb = open_case(b);
  con.exec("UPDATE responsibilities SET module = 'work' WHERE id = ?", {ca});
  con.exec("INSERT INTO thread_homes (node_id, module, watch_only, origin, updated_at) VALUES (?, 'family', 0, 'move', 'x')",
           {b});
  con.commit();
  EXPECT_EQ(owning_module(con, ca, {}), std::optional<std::string>("work"));
  // This case has no module of its own, so the home of its source node decides.
  EXPECT_EQ(owning_module(con, cb, {}), std::optional<std::string>("family"));
  // One case says "work" and the other "family"; when the sources disagree there is no owner
  // instead of a first match.
  EXPECT_EQ(owning_module(con, ca, {"responsibility:" + std::to_string(cb)}), std::nullopt);
  // Both the singular and the plural reference prefix are understood, and no case id is needed.
  EXPECT_EQ(owning_module(con, std::nullopt, {"responsibilities:" + std::to_string(ca)}), std::optional<std::string>("work"));

  const auto c = node("task", "task:c", "C");
  // Places the matter without a model: the first preferred module is taken, with a low fixed
  // confidence and its own guard in the receipt.
  const auto h = code_home(con, clock, *node_record(con, c), 1, {"finance", "admin"}, {"mail"}, {});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->module, std::optional<std::string>("finance"));
  EXPECT_EQ(h->origin, "code");
  EXPECT_EQ(receipt(c)["guard"], GUARD_CODE);
  EXPECT_EQ(receipt(c)["confidence"], 0.3);
  EXPECT_EQ(chats(), 0u);
}

// A birth without a route is re-homed by the next pass, and its flagged case
// takes the module.
TEST_F(rehome, AnUnansweredBirthIsRehomedAndItsCaseSettled) {
  const auto n = node("task", "task:mot", "Book the MOT");
  engine->script("/api/chat", ordered_json::array({{{"status", 503}, {"body", "busy"}}}));
  const Home h = born(n);
  const auto case_id = open_case(n);
  bind(con, clock, case_id, h, n);
  con.exec("UPDATE module_births SET responsibility_id = ? WHERE source_node_id = ?", {case_id, n});
  con.commit();
  answer(R"({"thread": "none", "module": "work", "confidence": 0.6})");
  // In this scope the plain name rehome is the fixture alias, so the function has to be reached
  // through mb.
  const auto r = mb::rehome(con, cfg, clock);
  EXPECT_EQ(r["placed"], 1) << r.dump();
  const auto row = *con.query_one("SELECT * FROM module_births WHERE origin = 'rehome'");
  // Receipts of the re-homing pass are stored with revision 0.
  EXPECT_EQ(row.get_int("source_revision"), 0);
  EXPECT_EQ(row.get_text("module"), "work");
  EXPECT_EQ(home_of(con, n)->get_text("origin"), "rehome");
  EXPECT_EQ(*con.scalar_text("SELECT module FROM responsibilities WHERE id = ?", {case_id}), "work");
  EXPECT_EQ(count("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'consequence_rehome'"), 1);
}

TEST_F(rehome, FiveThreadsAreAskedFourThenOneAndOwnerPlacementsNeedNoModel) {
  std::vector<std::int64_t> nodes;
  for (int i = 0; i < 5; ++i) {
    nodes.push_back(node("task", "task:r" + std::to_string(i), "Old matter " + std::to_string(i)));
    // Gives the five cases different creation days, 1 to 5 March. The date text is only well
    // formed while i + 1 is a single digit.
    open_case(nodes.back(), "2026-03-0" + std::to_string(i + 1) + "T09:00:00Z");
  }
  const auto owned = node("task", "task:owned", "Owner placed");
  open_case(owned, "2026-03-01T08:00:00Z");
  // A stored owner preference is enough for the pass to place this thread, so it takes none of the
  // model budget.
  con.exec("INSERT INTO thread_preferences (source_node_id, modules, updated_at) VALUES (?, '[\"finance\"]', 'x')", {owned});
  con.commit();

  // Limit 0 asks nothing but still writes the owner's placement.
  auto r = mb::rehome(con, cfg, clock, 0);
  EXPECT_EQ(r["owner"], 1);
  EXPECT_EQ(r["asked"], 0);
  EXPECT_EQ(chats(), 0u);
  EXPECT_EQ(home_of(con, owned)->get_text("origin"), "owner");
  EXPECT_EQ(*con.scalar_int("SELECT user_confirmed FROM module_births WHERE source_node_id = ?", {owned}), 1);

  // The first asked answer is not offered: left unanswered, skipped for a day.
  engine->script("/api/chat",
                 ordered_json::array({chat_answer(R"({"thread": "none", "module": "no_thread", "confidence": 0.5})"),
                                      chat_answer(R"({"thread": "none", "module": "home", "confidence": 0.5})")}));
  // With the default limit of 4, the first call gets "no_thread" and the next three get the
  // repeated "home": 3 placed and 1 unanswered.
  r = mb::rehome(con, cfg, clock);
  EXPECT_EQ(r["asked"], 4);
  EXPECT_EQ(r["placed"], 3);
  EXPECT_EQ(r["unanswered"], 1);
  // The unanswered thread is paused, so just the fifth one is left to ask, which makes five calls
  // in all.
  r = mb::rehome(con, cfg, clock);
  EXPECT_EQ(r["asked"], 1);
  EXPECT_EQ(r["placed"], 1);
  EXPECT_EQ(chats(), 5u);
  // A day later the unanswered one is asked again.
  util::FixedClock later{at("2026-03-11T12:30:00Z")};
  r = mb::rehome(con, cfg, later);
  EXPECT_EQ(r["asked"], 1);
  EXPECT_EQ(r["placed"], 1);
  r = mb::rehome(con, cfg, later);
  EXPECT_EQ(r["done"], true);
  EXPECT_EQ(r["asked"], 0);
}

// The owner's move withdraws a pending action and proposes it again under
// the new module, keeping the owner's approval; a failing move changes nothing.
TEST_F(module_birth, TheOwnersMoveKeepsApprovalsAndCommitsWhole) {
  // Replaces the fixture's stub links, because a move needs the ledger's reject, propose and
  // approve. TearDown clears these as well.
  modules::module_birth::install(consequence::module_birth_links());
  actions::agency::set_owning_module(modules::module_birth::owning_module);
  const auto n = node("task", "task:move", "Email the builder");
  const auto case_id = open_case(n);
  actions::ledger::Proposal p;
  p.action_type = "email.send";
  p.params = {{"to", "bob@example.org"}, {"subject", "Friday"}, {"body", "See you at five"}};
  p.reason_codes = {"prepared_reply"};
  const auto old = actions::ledger::propose_action(con, clock, p);
  // Approved before the move, so that there is an approval to carry over. The rest of the test
  // depends on it, hence the ASSERT.
  ASSERT_TRUE(actions::ledger::approve_action(con, clock, old));
  con.exec("UPDATE responsibilities SET action_id = ? WHERE id = ?", {old, case_id});
  con.commit();

  // The ledger insert of the move fails: nothing changed.
  con.exec("CREATE TRIGGER fail_moves BEFORE INSERT ON thread_moves BEGIN SELECT RAISE(ABORT, 'no'); END");
  con.commit();
  EXPECT_THROW(move(con, clock, n, {"home", "family"}), std::exception);
  EXPECT_EQ(*con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {old}), "approved");
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_outbox"), 1);
  EXPECT_EQ(*con.scalar_int("SELECT action_id FROM responsibilities WHERE id = ?", {case_id}), old);
  EXPECT_FALSE(home_of(con, n));
  con.exec("DROP TRIGGER fail_moves");
  con.commit();

  // The first module in the list becomes the owner and the others are related modules.
  const auto out = move(con, clock, n, {"home", "family"});
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["module"], "home");
  EXPECT_EQ(out["related_modules"], ordered_json::array({"family"}));
  EXPECT_TRUE(out["move_id"].is_number_integer());
  EXPECT_EQ(out["withdrawn"], ordered_json::array({old}));
  ASSERT_EQ(out["proposed"].size(), 1u);
  // The approval moves to a new outbox row: the old action ends as rejected, the new one as
  // approved, and the case is pointed at the new id.
  const auto fresh = out["proposed"][0].get<std::int64_t>();
  EXPECT_EQ(*con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {old}), "rejected");
  EXPECT_EQ(*con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {fresh}), "approved");
  // The new action's reason codes say both why it exists again and that the approval was carried
  // over, not given anew.
  const auto codes = ordered_json::parse(*con.scalar_text("SELECT reason_codes FROM action_outbox WHERE id = ?", {fresh}));
  EXPECT_NE(std::find(codes.begin(), codes.end(), "module_moved"), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), "owner_approval_kept"), codes.end());
  EXPECT_EQ(*con.scalar_int("SELECT action_id FROM responsibilities WHERE id = ?", {case_id}), fresh);
  EXPECT_EQ(*con.scalar_text("SELECT module FROM responsibilities WHERE id = ?", {case_id}), "home");
  EXPECT_EQ(home_of(con, n)->get_text("origin"), "move");
  EXPECT_EQ(*con.scalar_text("SELECT modules FROM thread_preferences WHERE source_node_id = ?", {n}),
            R"(["home","family"])");
  const auto row = *con.query_one("SELECT * FROM thread_moves");
  EXPECT_EQ(row.get_text("withdrawn_action_ids"), "[" + std::to_string(old) + "]");
  EXPECT_EQ(row.get_text("proposed_action_ids"), "[" + std::to_string(fresh) + "]");
  EXPECT_EQ(owner_modules(con, n), (std::vector<std::string>{"home", "family"}));

  // A watch-only matter without cases is queued again as a thread.
  const auto w = node("task", "task:watch", "Just a note");
  con.exec("INSERT INTO thread_homes (node_id, module, watch_only, origin, updated_at) VALUES (?, NULL, 1, 'birth', 'x')", {w});
  // Marks the change as already dealt with. The move has to clear considered_at, or the matter
  // would not look new to whoever reads the change feed.
  con.exec("UPDATE graph_changes SET considered_at = 'x', outcome = 'watch_home' WHERE node_id = ?", {w});
  con.commit();
  move(con, clock, w, {"social"});
  const auto ch = *con.query_one("SELECT reason, considered_at FROM graph_changes WHERE node_id = ?", {w});
  EXPECT_EQ(ch.get_text("reason"), "owner_reopened_thread");
  EXPECT_TRUE(ch.is_null("considered_at"));
}

}  // namespace
}  // namespace kavio::modules::birth_tests
