/*
 * Exercises module saving, source switches, receipts and settings through the route functions and
 * the scope helpers, against a database file on disk. The fixture gives a test its own temporary
 * directory, database copy and open connection, plus a clock that stands still. Request bodies are
 * built as JSON and dumped to text, so parsing and refusals are covered along with the stored
 * rows. Steps within a test build on the state left by earlier ones, so their order matters. The
 * last test needs no database, since it checks wording made from plain arguments.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "modules/catalog.hpp"
#include "modules/connections.hpp"
#include "modules/routes.hpp"
#include "modules/scope.hpp"
#include "modules/settings.hpp"
#include "privacy/regex.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"

namespace kavio::modules {
namespace {

using nlohmann::ordered_json;
// The literal has to parse, because the optional is dereferenced without a check.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }

// gtest builds a new fixture object per test and SetUp opens a fresh copy, so tests share no rows.
// con is default-constructed and becomes usable once SetUp has assigned it.
class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    app::wiring::module_action_rules();
    dir_ = store::testing::make_temp_dir("kavio-modules");
    path_ = store::testing::fresh_db_copy(dir_);
    con = store::Db::open(path_);
  }
  void TearDown() override {
    // Closed first, so the connection no longer holds the database file when its directory is
    // removed.
    con.close();
    std::filesystem::remove_all(dir_);
  }
  // A table name can't be a bound parameter, so it is joined into the SQL; pass fixed names.
  // COUNT(*) yields a row even for an empty table, which is why the result can be dereferenced.
  std::int64_t count(const char* table) {
    return *con.scalar_int(std::string("SELECT COUNT(*) FROM ") + table);
  }
  routes::Answer post(const ordered_json& body) { return routes::post_modules(con, clock, body.dump()); }
  // Passes an empty configuration, so a threshold in the reply is either stored or the built-in
  // default of 0.1.
  routes::Answer change(const ordered_json& body) {
    return routes::post_settings(con, clock, ordered_json::object(), body.dump());
  }
  // Goes through the settings route, so the switches leave receipts of their own; take a baseline
  // count after calling it. A failed ASSERT_EQ returns from this helper, not from the calling
  // test.
  void mail_off_everywhere() {
    for (const auto& id : enabled_ids(con))
      ASSERT_EQ(change({{"operation", "source"}, {"module", id}, {"source", "mail"}, {"enabled", false}}).status, 200);
  }
  std::filesystem::path dir_;
  std::string path_;
  store::Db con;
  // Time stands still, so receipts written in one test tie on updated_at and their order rests on
  // the id.
  util::FixedClock clock{at("2026-03-10T12:00:00Z")};
};

TEST_F(Modules, CatalogueAndSave) {
  auto list = routes::get_modules(con).body["modules"];
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m["id"]);
  // The order matters as well as the names: later tests take index 7 for work.
  EXPECT_EQ(ids, (std::vector<std::string>{"admin", "family", "finance", "health", "home", "recovery", "social", "work"}));

  auto a = post({{"label", "Garden"}, {"description", "Beds and lawn"}, {"color", "#AABBCC"}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const std::string id = a.body["module"]["id"];
  // No id was sent, so the save has to generate one: custom_ followed by twelve lowercase hex
  // digits.
  EXPECT_TRUE(privacy::Regex("^custom_[0-9a-f]{12}$").search(id)) << id;
  EXPECT_EQ(a.body["module"]["color"], "#aabbcc");
  EXPECT_EQ(a.body["modules"].size(), 9u);

  struct Refusal { ordered_json body; const char* message; };
  // Names are compared without regard to case, so "garden" collides with Garden and "HEALTH" with
  // the health module. The lengths sit one past their limits: 65 against 64 and 241 against 240.
  // Bees can be reused from row to row because none of these requests stores it.
  const std::vector<Refusal> refusals = {
      {{{"label", "garden"}, {"description", "x"}}, "A module with that name already exists"},
      {{{"label", "Bees"}, {"description", "x"}, {"color", "#abc"}}, "color must be a six-digit hex colour"},
      {{{"label", "Bees"}, {"description", "x"}, {"enabled", "yes"}}, "enabled must be true or false"},
      {{{"label", "Bees"}, {"description", "x"}, {"enabled", 1}}, "enabled must be true or false"},
      {{{"id", id}, {"description", "x"}}, "label must be text"},
      {{{"label", std::string(65, 'a')}, {"description", "x"}}, "label must be non-empty and at most 64 characters"},
      {{{"label", "a\tb"}, {"description", "x"}}, "label must be non-empty and at most 64 characters"},
      {{{"label", "ok"}, {"description", std::string(241, 'd')}}, "description must be non-empty and at most 240 characters"},
      {{{"id", "nope"}, {"label", "X"}, {"description", "x"}}, "Choose a recognised module"},
      {{{"id", "work"}, {"label", "HEALTH"}, {"description", "x"}}, "A module with that name already exists"},
  };
  // Counted after Garden was saved, so a refusal that still inserted a row would show as a
  // difference.
  const auto before = count("advocate_modules");
  for (const auto& r : refusals) {
    auto ans = post(r.body);
    EXPECT_EQ(ans.status, 400);
    EXPECT_EQ(ans.body["error"], r.message) << r.body.dump();
  }
  EXPECT_EQ(count("advocate_modules"), before);
  // The first body is valid JSON but not an object, the second doesn't parse; both get the same
  // message.
  EXPECT_EQ(routes::post_modules(con, clock, "[1]").body["error"], "expected a JSON module");
  EXPECT_EQ(routes::post_modules(con, clock, "{").body["error"], "expected a JSON module");

  // Exactly 64 characters is still accepted.
  EXPECT_EQ(post({{"label", std::string(64, 'a')}, {"description", "x"}}).status, 200);
  // A module doesn't collide with its own name, so changing only the case is allowed. The request
  // leaves out the colour, and the stored one is kept.
  auto renamed = post({{"id", id}, {"label", "GARDEN"}, {"description", "Beds"}});
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.body["module"]["color"], "#aabbcc");
  EXPECT_EQ(renamed.body["module"]["custom"], true);
}

TEST_F(Modules, TheListIsFullEvenWithDisabledModules) {
  // Odd numbers are saved disabled, so 12 of the 24 additions are off. The next save is refused
  // all the same, which shows that disabled modules take up places in the list.
  for (int i = 0; i < 24; ++i)
    ASSERT_EQ(post({{"label", "M" + std::to_string(i)}, {"description", "d"}, {"enabled", i % 2 == 0}}).status, 200);
  auto ans = post({{"label", "One more"}, {"description", "d"}});
  EXPECT_EQ(ans.status, 400);
  EXPECT_EQ(ans.body["error"], "The module list is full");
}

TEST_F(Modules, GateCountsARunOfSkipsInOneReceipt) {
  EXPECT_TRUE(scope::gate(con, clock, "mail"));
  // An open gate writes nothing.
  EXPECT_EQ(count("module_receipts"), 0);
  mail_off_everywhere();
  // Taken after the switches, whose receipts would otherwise be mixed up with the skips counted
  // below.
  const auto switches = count("module_receipts");
  EXPECT_FALSE(scope::gate(con, clock, "mail"));
  {
    // A second connection to the same file shows that the run of skips is kept in the database,
    // not in one connection's memory.
    auto other = store::Db::open(path_);   // another process's connection
    EXPECT_FALSE(scope::gate(other, clock, "mail"));
    // Answers the same question but adds nothing to the count.
    EXPECT_FALSE(scope::readable_without_writing(other, "mail"));
  }
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(scope::gate(con, clock, "mail"));
  auto skip = con.query_one("SELECT * FROM module_receipts WHERE kind = 'source_skipped'");
  EXPECT_EQ(count("module_receipts"), switches + 1);
  EXPECT_TRUE(skip->is_null("module"));
  // One skip on con, one on the other connection and two in the loop make 4.
  EXPECT_EQ(skip->get_int("count"), 4);
  EXPECT_EQ(skip->get_text("detail"), "{}");

  // Switching mail on and off again puts newer source_switched receipts after the first run, so
  // the next skip starts a second row instead of raising the count to 5.
  ASSERT_EQ(change({{"operation", "source"}, {"module", "work"}, {"source", "mail"}, {"enabled", true}}).status, 200);
  EXPECT_TRUE(scope::gate(con, clock, "mail"));
  ASSERT_EQ(change({{"operation", "source"}, {"module", "work"}, {"source", "mail"}, {"enabled", false}}).status, 200);
  EXPECT_FALSE(scope::gate(con, clock, "mail"));
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM module_receipts WHERE kind = 'source_skipped'"), 2);

  auto wings = routes::get_connections(con, "/api/modules/work/connections");
  ASSERT_EQ(wings.status, 200);
  EXPECT_EQ(wings.body["switched_off"], ordered_json::parse(R"([{"source": "mail", "label": "Email"}])"));
  EXPECT_EQ(wings.body["settings_url"], "/settings#module-work");
  // The shared view lists nothing as switched off, although no module reads mail at this point.
  auto all = routes::get_connections(con, "/api/modules/all/connections");
  EXPECT_EQ(all.body["switched_off"], ordered_json::array());
  EXPECT_EQ(all.body["scope"], "shared");
  // The doubled slash leaves "work/" between prefix and suffix, and the route drops that last
  // slash.
  EXPECT_EQ(routes::get_connections(con, "/api/modules/work//connections").status, 200);
  auto missing = routes::get_connections(con, "/api/modules/nope/connections");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "no such module");

  auto snap = settings::snapshot(con, ordered_json::object());
  const auto& work = snap["modules"][7];
  ASSERT_EQ(work["id"], "work");
  // The newest skip has a count of 1, so its text carries no number of times. It belongs to no
  // module yet shows under work, ahead of the older switch.
  EXPECT_EQ(work["receipts"][0]["text"], "Email not read: no work area has it on.");
  EXPECT_EQ(work["receipts"][1]["text"], "Email turned off here.");
}

TEST_F(Modules, DisablingTheOnlyReaderClosesTheGate) {
  for (const auto& id : enabled_ids(con))
    if (id != "home") scope::set_source(con, clock, id, "browser", false);
  // home has no stored switch for browser, and a missing switch means on.
  EXPECT_EQ(scope::modules_for_source(con, "browser"), std::vector<std::string>{"home"});
  EXPECT_TRUE(scope::reads_source(con, "browser"));
  // Disabling the module is enough to close the source; home's browser switch itself is not
  // touched.
  post({{"id", "home"}, {"label", "Home"}, {"description", "d"}, {"enabled", false}});
  EXPECT_FALSE(scope::readable_without_writing(con, "browser"));
  EXPECT_EQ(scope::modules_for_source(con, "browser"), std::vector<std::string>{});
  EXPECT_FALSE(scope::reads_source(con, "browser"));
  // Mail has no switches stored here, so the other enabled modules still read it.
  EXPECT_TRUE(scope::reads_source(con, "mail"));
  EXPECT_TRUE(scope::readable_without_writing(con, "mail"));
}

TEST_F(Modules, ScopeHelpers) {
  // The capital letter breaks the required shape of a source name.
  EXPECT_THROW(scope::set_source(con, clock, "work", "Mail", true), util::ValueError);
  try {
    scope::set_source(con, clock, "nope", "mail", true);
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "Choose a recognised module");
  }
  // Neither refusal may leave a switch behind.
  EXPECT_EQ(count("module_sources"), 0);
  EXPECT_EQ(scope::label("location"), "Places");
  // The mcp_ prefix is dropped, both separators become spaces and just the first letter is raised.
  EXPECT_EQ(scope::label("mcp_my_notes-app"), "My notes app");
  // The inner capital can't come from the fallback, which would give "Whatsapp"; it comes from the
  // declared source.
  EXPECT_EQ(scope::label("whatsapp"), "WhatsApp");
  const auto fresh = scope::sources_for(con, "work");
  // Without stored switches work reads every gated source. Equal sizes also mean that the fresh
  // database adds no source names beyond the gated ones.
  EXPECT_EQ(fresh.size(), scope::GATED_SOURCES().size());
  con.exec("INSERT INTO messages (id, source, source_record_id, ts) VALUES (5, 'whatsapp', 'w', '2026-03-01T00:00:00Z')");
  con.commit();
  // phone comes first, from the node itself. Both spellings of the reference reach row 5, and
  // whatsapp is listed once; x:1 is of a kind that isn't looked up.
  EXPECT_EQ(scope::matter_sources(con, ordered_json{{"props", {{"source", "phone"}}}}, {"message:5", "messages:5", "x:1"}),
            (std::vector<std::string>{"phone", "whatsapp"}));
  // Together with the next check this pins seven enabled modules: with eight, this line would
  // expect an empty list while the next expected eight entries.
  EXPECT_EQ(scope::modules_reading(con, {}), enabled_ids(con).size() == 7 ? scope::modules_reading(con, {""})
                                                                          : std::vector<std::string>{});
  EXPECT_EQ(scope::modules_reading(con, {}).size(), enabled_ids(con).size());
}

TEST_F(Modules, SourceNamesKeepTheirShape) {
  const std::string longest = "m" + std::string(80, 'a');   // 81 characters
  struct Case {
    std::string source;
    bool stored;
  };
  // The newline rows guard the end of the pattern, since in many regex dialects $ also matches
  // just before a final newline. Length is tested on both sides of the limit: 81 characters pass,
  // while 82 fail whether the rest is letters or dots.
  const std::vector<Case> cases = {
      {"mail\n", false},           {"mail\r\n", false},       {"\nmail", false},
      {longest, true},             {longest + "a", false},      {"m" + std::string(81, '.'), false},
      {"mcp_notes.v2-x", true},    {"Mail", false},             {"9mail", false},
      {"mail box", false},         {"mail/x", false},           {"ma\u00efl", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Read anew for each case, because accepted names add rows. Those names differ, so an accepted
    // one inserts a row rather than updating an earlier one.
    const std::int64_t before = count("module_sources");
    auto a = change({{"operation", "source"}, {"module", "work"}, {"source", c.source}, {"enabled", false}});
    if (c.stored) {
      EXPECT_EQ(a.status, 200) << c.source << " " << a.body.dump();
      EXPECT_EQ(count("module_sources"), before + 1) << c.source;
    } else {
      EXPECT_EQ(a.status, 400) << c.source;
      EXPECT_EQ(a.body, (ordered_json{{"error", "Choose a recognised source"}})) << c.source;
      EXPECT_EQ(count("module_sources"), before) << c.source;
    }
  }
  // char(10) is a newline; this looks at what was stored, independently of the replies.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM module_sources WHERE source LIKE '%' || char(10) || '%'"), 0);
}

TEST_F(Modules, SettingsChanges) {
  struct Case { ordered_json body; const char* message; };
  // Several rows fix the order of checks: an unknown module is reported before an unknown
  // operation, while shared_policy is judged without a module. Types are strict, so true is no
  // number and 0 is no boolean. The array does parse, so its message differs from the one for text
  // that isn't JSON.
  const std::vector<Case> cases = {
      {ordered_json::array(), "Expected one change"},
      {{{"operation", "shared_policy"}, {"action_type", "email.send"}, {"mode", "auto"}}, "Choose a rule available for this action"},
      {{{"operation", "bogus"}, {"module", "nope"}}, "Choose a recognised work area"},
      {{{"operation", "bogus"}, {"module", "work"}}, "Unknown change"},
      {{{"operation", "policy"}, {"module", "work"}, {"action_type", 3}}, "Choose an action"},
      {{{"operation", "policy"}, {"module", "work"}, {"action_type", "email.send"}, {"mode", "sometimes"}},
       "invalid action policy mode: sometimes"},
      {{{"operation", "policy"}, {"module", "work"}, {"action_type", "email.fax"}, {"mode", "forbidden"}},
       "unknown action type: email.fax"},
      {{{"operation", "threshold"}, {"module", "work"}, {"value", 1.5}}, "The threshold is a share between 0 and 1"},
      {{{"operation", "threshold"}, {"module", "work"}, {"value", true}}, "The threshold is a share between 0 and 1"},
      {{{"operation", "source"}, {"module", "work"}, {"source", "mail"}, {"enabled", 0}}, "enabled must be true or false"},
  };
  for (const auto& c : cases) {
    auto ans = change(c.body);
    EXPECT_EQ(ans.status, 400);
    EXPECT_EQ(ans.body["error"], c.message) << c.body.dump();
  }
  // A refused change leaves no receipt.
  EXPECT_EQ(count("module_receipts"), 0);
  EXPECT_EQ(routes::post_settings(con, clock, ordered_json::object(), "nope").body["error"], "expected one JSON change");

  auto ok = change({{"operation", "threshold"}, {"module", "work"}, {"value", 0.125}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["ok"], true);
  const auto& work = ok.body["modules"][7];
  EXPECT_EQ(work["threshold"], 0.125);
  EXPECT_EQ(work["threshold_set"], true);
  ASSERT_EQ(work["actions"].size(), 12u);
  // Compared as a whole, so an added or missing field fails too. work has no rule of its own for
  // this action, hence the origin "shared" and equal modes.
  EXPECT_EQ(work["actions"][1], (ordered_json{{"action_type", "email.send"},
                                              {"label", "Send an email"},
                                              {"mode", "conversation_confirm"},
                                              {"mode_label", "Talks it through first"},
                                              {"shared_mode", "conversation_confirm"},
                                              {"origin", "shared"},
                                              {"auto_gate", nullptr},
                                              {"allowed_modes", {"shared", "notify_confirm", "conversation_confirm", "forbidden"}}}));
  EXPECT_EQ(work["actions"][6]["auto_gate"], "unmeasured") << "calendar.update is automatic, the module unmeasured";
  EXPECT_EQ(work["receipts"][0]["text"], "Threshold set to 12.5%.");
  EXPECT_EQ(ok.body["default_threshold"], 0.1);
  EXPECT_EQ(ok.body["modes"][2]["label"], "With a window to stop it");
  // A null value clears the stored threshold, so the default applies again. The configured 0.3
  // below takes effect for the same reason: nothing is stored for work.
  change({{"operation", "threshold"}, {"module", "work"}, {"value", nullptr}});
  EXPECT_EQ(settings::module_threshold(con, "work"), 0.1);
  EXPECT_EQ(settings::snapshot(con, {{"actions", {{"module_auto_threshold", 0.3}}}})["modules"][7]["threshold"], 0.3);

  // Rule changes now reach the policy, with their receipts.
  ASSERT_EQ(change({{"operation", "shared_policy"}, {"action_type", "email.send"}, {"mode", "notify_confirm"}}).status, 200);
  ASSERT_EQ(change({{"operation", "policy"}, {"module", "work"}, {"action_type", "calendar.update"}, {"mode", "forbidden"}}).status,
            200);
  // The last argument asks for the requested and source outcomes checked below. The configuration
  // lists calendar.update alone as a taint scope, so the action at index 4 is automatic when
  // requested but needs confirmation when it comes from a source.
  auto snap = settings::snapshot(con, {{"actions", {{"taint_auto_scopes", {"calendar.update"}}}}}, true);
  const auto& acts = snap["modules"][7]["actions"];
  EXPECT_EQ(acts[1]["shared_mode"], "notify_confirm");
  EXPECT_EQ(acts[6]["origin"], "module");
  EXPECT_EQ(acts[6]["requested"], (ordered_json{{"mode", "forbidden"}, {"reasons", {"module_policy_override", "policy_forbidden"}}}));
  EXPECT_EQ(acts[4]["requested"], (ordered_json{{"mode", "auto"}, {"reasons", ordered_json::array()}}));
  EXPECT_EQ(acts[4]["source"], (ordered_json{{"mode", "notify_confirm"}, {"reasons", {"taint_requires_confirmation"}}}));
  // The mode "shared" removes the module's own rule rather than storing another one.
  auto back = change({{"operation", "policy"}, {"module", "work"}, {"action_type", "calendar.update"}, {"mode", "shared"}});
  EXPECT_EQ(back.body["modules"][7]["receipts"][0]["text"], "Change a calendar entry: back to the rule used everywhere.");
}

TEST(ModuleTexts, ReceiptsAndLabels) {
  using settings::receipt_text;
  const ordered_json none = ordered_json::object();
  // The count appears in the text once there is more than one skip; the gate test shows the bare
  // sentence for a single one.
  EXPECT_EQ(receipt_text("source_skipped", "no_module_reads_source", "mail", 3, none), "Email not read: no work area has it on (3 times).");
  EXPECT_EQ(receipt_text("source_switched", "owner_switched_on", "location", 1, none), "Places turned on here.");
  EXPECT_EQ(receipt_text("policy_set", "owner_cleared", "email.send", 1, none), "Send an email: back to the rule used everywhere.");
  // The mode is taken from the reason code: owner_set_notify_confirm reads as "asks first".
  EXPECT_EQ(receipt_text("policy_set", "owner_set_notify_confirm", "whatsapp.send", 1, none), "Send a WhatsApp message: set to asks first.");
  EXPECT_EQ(receipt_text("auto_withheld", "module_routing_unmeasured", "memory.note", 1, none), "Remember a note: asked first, filing here not yet checked.");
  EXPECT_EQ(receipt_text("threshold_set", "owner_set", "threshold", 1, ordered_json{{"threshold", 0.1}}), "Threshold set to 10%.");
  // Without a threshold in the detail the receipt reads as a reset.
  EXPECT_EQ(receipt_text("threshold_set", "owner_set", "threshold", 1, none), "Threshold back to the default.");
  // An unknown kind falls back to its reason code with the underscores turned into spaces.
  EXPECT_EQ(receipt_text("other_kind", "some_reason", "x", 1, none), "some reason");
  EXPECT_EQ(settings::action_label("files.Move.all"), "Files move all");
  // notify_grace is offered here but not for email.send, so the choices depend on the action.
  EXPECT_EQ(settings::permission_modes("calendar.cancel"),
            (std::vector<std::string>{"shared", "notify_grace", "notify_confirm", "conversation_confirm", "forbidden"}));
}

}  // namespace
}  // namespace kavio::modules
