#include "onboarding/first_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "onboarding/plist.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/environment.hpp"
#include "util/testing.hpp"

namespace kavio::onboarding::first_scan {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }
const char* NOW = "2026-03-10T12:00:00Z";

struct NoProbes {
  NoProbes() { set_probes_for_testing(Probes{[] { return std::nullopt; }, [] { return std::nullopt; }}); }
  ~NoProbes() { set_probes_for_testing(std::nullopt); }
};

class first_scan_db : public ::testing::Test {
 protected:
  void SetUp() override {
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
    cfg = config::deep_merge(config::DEFAULTS(), json{{"timezone", "UTC"}});
  }
  void msg(const std::string& source, const std::string& chat, const std::string& sender, const std::string& name,
           const std::string& ts, const std::string& body, int from_me, const std::string& kind = "direct",
           int bulk = 0) {
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me, "
             "conversation_kind, is_bulk) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {source, "r" + std::to_string(++seq), chat, sender, name.empty() ? store::Param() : store::Param(name), ts,
              body, from_me, kind, bulk});
  }
  // The profile of a new owner: an alias, a mail account, a WhatsApp chat the
  // owner answered and a mail from Anna waiting for ten hours.
  void robin() {
    cfg = config::deep_merge(cfg, json{{"calendars", {{"owner_aliases", {"Robin Example"}}}},
                                   {"messages", {{"imap", {{"username", "robin@example.org"}}}}}});
    msg("whatsapp", "447700900123@s.whatsapp.net", "447700900123@s.whatsapp.net", "Sam", "2026-03-09T18:00:00Z",
        "see you later", 0);
    msg("whatsapp", "447700900123@s.whatsapp.net", "me@s.whatsapp.net", "Robin", "2026-03-09T18:05:00Z", "yes!", 1);
    msg("mail", "anna@mail.example.net", "robin@example.org", "Robin", "2026-03-05T09:00:00Z", "Hello Anna", 1);
    msg("mail", "anna@mail.example.net", "anna@mail.example.net", "Anna", "2026-03-10T02:00:00Z",
        "Hi Robin,\nCan we meet Tuesday? \n\t", 0);
    con.commit();
  }
  json fact(const std::string& key) {
    const auto row = con.query_one("SELECT value, confidence, evidence, user_confirmed FROM owner_facts WHERE key = ?", {key});
    if (!row) return nullptr;
    return json{{"value", json::parse(row->get_text("value"))},
                {"confidence", row->get_double("confidence")},
                {"evidence", json::parse(row->get_text("evidence"))},
                {"user_confirmed", row->get_int("user_confirmed")}};
  }
  NoProbes no_probes;
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  json cfg;
  util::FixedClock clock{at(NOW)};
  int seq = 0;
};

TEST_F(first_scan_db, FixtureProfileIntroducesTheOwnerAndKeepsTheirDecision) {
  robin();
  const json s = run(con, cfg, clock);
  EXPECT_EQ(introduction(s),
            "Hi Robin. I'm Kavio.\nI can see your mail and WhatsApp, 2 people you talk to most, and 1 chat waiting on a "
            "reply.");
  EXPECT_EQ(s["awaiting_reply"], 1);
  EXPECT_EQ(s["people"], 2);
  EXPECT_EQ(s["sources"], json({"mail", "whatsapp"}));
  EXPECT_EQ(fact("name.first")["value"], "Robin");
  EXPECT_EQ(fact("name.full")["value"], "Robin Example");
  EXPECT_EQ(fact("work.domain")["value"], "example.org");
  EXPECT_EQ(fact("locale.timezone")["value"], "UTC");
  const json loops = fact("open_loops.awaiting_reply");
  EXPECT_EQ(loops["value"], json({{"count", 1}, {"chats", {"Anna"}}}));
  EXPECT_EQ(fact("open_loops.questions")["evidence"]["messages"], 1);
  EXPECT_EQ(fact("open_loops.plans_pending_model")["value"], 1) << "\"tuesday\" is a time word";
  EXPECT_EQ(s["facts"]["name.first"]["user_confirmed"], false);

  // The owner's correction survives every later scan unchanged.
  con.exec("UPDATE owner_facts SET value = '\"Bobby\"', confidence = 1, user_confirmed = 1, "
           "updated_at = '2026-03-10T12:30:00Z' WHERE key = 'name.first'");
  con.commit();
  const auto before = con.query_one("SELECT * FROM owner_facts WHERE key = 'name.first'");
  json last;
  for (int i = 0; i < 3; ++i) {
    clock.advance({.hours = 1});
    last = run(con, cfg, clock);
  }
  const auto after = con.query_one("SELECT * FROM owner_facts WHERE key = 'name.first'");
  for (std::size_t i = 0; i < before->size(); ++i) EXPECT_EQ((*before)[i], (*after)[i]) << i;
  EXPECT_EQ(introduction(last).substr(0, introduction(last).find('\n')), "Hi Bobby. I'm Kavio.");
  EXPECT_EQ(last["facts"]["name.first"]["user_confirmed"], true);
}

TEST_F(first_scan_db, EmptyProfileStartsFreshAndFactsNoLongerFoundAreDeleted) {
  con.execute_script("DROP TABLE external_items; DROP TABLE places;");   // optional tables: no fact, no error
  const json s = run(con, cfg, clock);
  EXPECT_EQ(introduction(s), "Hi. I'm Kavio.\nNothing is connected yet, so I'm starting fresh.");
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM owner_facts"), 1);
  EXPECT_EQ(s["facts"].begin().key(), "locale.timezone");

  // A series found once, gone the next time; a decided fact stays even unfound.
  for (int d = 1; d <= 3; ++d)
    con.exec("INSERT INTO events (ts, source, payload) VALUES (?, 'calendar', ?)",
             {"2026-03-1" + std::to_string(d) + "T09:00:00Z", R"({"summary": "Standup ", "calendar": "Work"})"});
  con.exec("INSERT INTO owner_facts (key, value, confidence, evidence, user_confirmed, updated_at) "
           "VALUES ('work.domain', 'null', 1, '{}', 1, '2026-03-01T00:00:00Z')");
  con.commit();
  run(con, cfg, clock);
  const json series = fact("work.recurring_meetings");
  EXPECT_EQ(series["value"], json::parse(R"([{"title": "Standup ", "count": 3, "calendar": "Work",
      "first": "2026-03-11T09:00:00Z", "last": "2026-03-13T09:00:00Z"}])"));
  EXPECT_EQ(fact("week.recurring")["value"], series["value"]);
  con.exec("DELETE FROM events");
  con.commit();
  run(con, cfg, clock);
  EXPECT_TRUE(fact("work.recurring_meetings").is_null());
  EXPECT_EQ(fact("work.domain")["value"], nullptr);
  EXPECT_EQ(fact("work.domain")["user_confirmed"], 1);
}

TEST(first_scan_names, NameRuleWorkedCases) {
  const json mac{{"source", "mac_account"}, {"probe", "gecos"}};
  const json own{{"source", "own_display_name"}};
  const json conf{{"source", "config"}, {"key", "calendars.owner_aliases"}};
  {
    const auto facts = combine_names({{"Robin Example", 0.5, mac}, {"robin", 0.3, own}});
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_EQ(facts[0].first, "name.full");
    EXPECT_EQ(facts[0].second.value, "Robin Example");
    EXPECT_DOUBLE_EQ(facts[0].second.confidence, 0.6);
    EXPECT_EQ(facts[0].second.evidence["full_agreeing"], 1);
    EXPECT_EQ(facts[1].second.value, "Robin");
    EXPECT_DOUBLE_EQ(facts[1].second.confidence, 0.8);
    EXPECT_EQ(facts[1].second.evidence["sources"], json({mac, own}));
    EXPECT_EQ(facts[1].second.evidence["agreeing"], 2);
  }
  {
    const auto facts = combine_names({{"Robin Example", 0.5, mac}, {"Sam", 0.4, conf}});
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_EQ(facts[1].second.value, "Robin");
    EXPECT_DOUBLE_EQ(facts[1].second.confidence, 0.5);
    EXPECT_EQ(facts[1].second.evidence["disagreeing"], 1);
    EXPECT_DOUBLE_EQ(facts[0].second.confidence, 0.5);
  }
  {
    const auto facts = combine_names({{"Robin", 0.5, mac}, {"Sam Other", 0.4, conf}});
    ASSERT_EQ(facts.size(), 1u) << "no full name when the winner has one word";
  }
  EXPECT_TRUE(combine_names({{"  ", 0.5, mac}}).empty());
  // Equal sums: the group with more candidates, then the earlier one.
  EXPECT_EQ(combine_names({{"Ann", 0.5, mac}, {"Bea", 0.3, own}, {"bea", 0.2, conf}})[0].second.value, "Bea");
  EXPECT_EQ(combine_names({{"Ann", 0.4, conf}, {"Bea", 0.4, conf}})[0].second.value, "Ann");
}

TEST(first_scan_quiet_band, FiveActiveDaysGiveTheNightBand) {
  std::vector<LocalStamp> stamps;
  const auto day0 = local_days{year{2026} / 3 / 1};
  for (int d = 0; d < 5; ++d)
    for (int h = 8; h <= 22; ++h) stamps.push_back(LocalStamp{day0 + days(d) + hours(h) + minutes(d == 0 ? 15 : 10)});
  const auto band = quiet_band(stamps);
  ASSERT_TRUE(band);
  EXPECT_EQ(*band, json::parse(R"({"start": "23:00", "end": "08:00", "hours": 9, "days": 5,
      "first_message_median": "08:10", "last_message_median": "22:10"})"));
  std::vector<LocalStamp> four(stamps.begin(), stamps.begin() + 4 * 15);
  EXPECT_FALSE(quiet_band(four));
  // An even count of days: the mean of the middle two, halves to even.
  const auto two_days = [&](int first_a, int first_b) {
    std::vector<LocalStamp> v;
    for (int d = 0; d < 2; ++d)
      for (int h = 8; h <= 22; ++h)
        v.push_back(LocalStamp{day0 + days(d) + hours(h) + minutes(h == 8 ? (d ? first_b : first_a) : 0)});
    return (*quiet_band(v, 0.8, 2))["first_message_median"].get<std::string>();
  };
  EXPECT_EQ(two_days(10, 11), "08:10");
  EXPECT_EQ(two_days(13, 14), "08:14");
}

TEST_F(first_scan_db, QuietHoursFromOwnMessagesInTheConfiguredZone) {
  cfg["timezone"] = "Europe/Berlin";
  for (int d = 1; d <= 5; ++d)
    for (int h = 7; h <= 21; ++h) {   // 08:00-22:00 in Berlin (UTC+1 in March before the change)
      char ts[32];
      std::snprintf(ts, sizeof ts, "2026-03-0%dT%02d:20:00Z", d, h);
      msg("whatsapp", "c1", "me", "", ts, "x", 1);
    }
  msg("whatsapp", "c1", "me", "", "not a time", "x", 1);
  msg("whatsapp", "c1", "me", "", "2026-03-06T03:00:00", "zone-less", 1);
  con.commit();
  run(con, cfg, clock);
  const json band = fact("week.quiet_hours");
  EXPECT_EQ(band["value"]["start"], "23:00");
  EXPECT_EQ(band["value"]["hours"], 9);
  EXPECT_DOUBLE_EQ(band["confidence"], 0.38);
}

TEST_F(first_scan_db, OpenLoopsReadOnlySourcesWithOwnMessages) {
  const std::string since = "2026-03-07T12:00:00Z";
  msg("whatsapp", "a", "a", "A", "2026-03-09T10:00:00Z", "Are you there?", 0);
  msg("whatsapp", "a", "me", "", "2026-03-09T11:00:00Z", "yes", 1);       // answered after the last incoming
  msg("whatsapp", "b", "b", "B", "2026-03-09T12:00:00Z", "where?\n", 0);   // owner never wrote here
  msg("whatsapp", "c", "c", "C", "2026-03-09T13:00:00Z", "bulk?", 0, "direct", 1);
  msg("whatsapp", "d", "d", "D", "2026-03-09T14:00:00Z", "group?", 0, "group");
  msg("signal", "s", "s", "S", "2026-03-09T15:00:00Z", "only received?", 0);   // no own message in signal
  con.commit();
  const auto loops = open_loops(con, since);
  EXPECT_EQ(loops.sources, std::vector<std::string>{"whatsapp"});
  ASSERT_EQ(loops.chats.size(), 1u);
  EXPECT_EQ(loops.chats[0].chat_id, "b");
  EXPECT_EQ(loops.chats[0].label, "B");
  EXPECT_EQ(loops.questions, 1);
  msg("whatsapp", "a", "a", "A", "2026-03-09T16:00:00Z", "hello", 0);
  con.commit();
  const auto again = open_loops(con, since);
  ASSERT_EQ(again.chats.size(), 2u);
  EXPECT_EQ(again.chats[0].chat_id, "a") << "newest first";
}

TEST(first_scan_labels, MaskedLabelsAndKinds) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"whatsapp", "491701236789@s.whatsapp.net", "number ending 6789"},
      {"whatsapp", "12@s.whatsapp.net", "unnamed contact"},
      {"mail", " Anna@Example.ORG ", "anna@example.org"},
      {"signal", "+44 7700 900 123", "number ending 0123"},
      {"imessage", "", "unnamed contact"},
  };
  for (const auto& [source, raw, label] : cases) EXPECT_EQ(masked_label(source, raw), label) << raw;
  const std::vector<std::string> family = {"school", "family"};
  EXPECT_EQ(split_kind("Jo", "jo@acme.com", "acme.com", family), "work");
  EXPECT_EQ(split_kind("Oak School office", "x@oak.org", "acme.com", family), "family");
  EXPECT_EQ(split_kind("Jo", "family-chat@g.us", "", family), "family");
  EXPECT_EQ(split_kind("Jo", "jo@other.com", "acme.com", family), "friends");
}

TEST(first_scan_config, ListsAndAddresses) {
  json cfg = config::DEFAULTS();
  EXPECT_EQ(scan_list(cfg, "public_domains").size(), 21u);
  cfg["first_scan"]["family_words"] = json{" Club ", "", "TEAM"};
  cfg["first_scan"]["school_words"] = json{"ok", 3};
  EXPECT_EQ(scan_list(cfg, "family_words"), (std::vector<std::string>{"club", "team"}));
  EXPECT_EQ(scan_list(cfg, "school_words").size(), 6u) << "not a list of texts: the default";
  cfg["calendars"]["google"]["accounts"] = json{" Robin@Gmail.com ", "nobody", 7};
  cfg["messages"]["imap"]["username"] = "robin@gmail.com";
  const auto addresses = owner_addresses(cfg);
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].kind, "google");
  store::Db none;
  EXPECT_FALSE(work_domain(none, addresses, scan_list(cfg, "public_domains"), ""));
  EXPECT_EQ(work_domain(none, {{"a@gmail.com", "google"}, {"b@Work.example", "mail"}}, scan_list(cfg, "public_domains"), "")
                ->domain,
            "work.example");
}

TEST_F(first_scan_db, PeopleChildrenTasksAndNotes) {
  cfg["messages"]["imap"]["username"] = "me@example.org";
  msg("mail", "me@example.org", "me@example.org", "Me", "2026-03-01T10:00:00Z", "note to self", 1);
  msg("mail", "office@oakschool.org", "office@oakschool.org", "Oak School", "2026-03-02T10:00:00Z", "Trip", 0);
  msg("mail", "news@shop.example", "noreply@shop.example", "Shop", "2026-03-02T10:00:00Z", "Sale", 0);
  msg("whatsapp", "447700900555@s.whatsapp.net", "447700900555@s.whatsapp.net", "", "2026-03-03T10:00:00Z", "hi", 0);
  con.exec("INSERT INTO events (ts, source, payload) VALUES ('2025-01-01T00:00:00Z', 'calendar', "
           "'{\"summary\": \"x\", \"calendar\": \"Kids School\"}')");
  const std::vector<std::vector<store::Param>> items = {
      {"linear", "1", "tasks", "Renew passport", "todo", "2026-04-01", R"({"assignee_is_owner": 1})", "2026-03-01"},
      {"linear", "2", "tasks", "", "in progress", nullptr, R"({"assignee_is_owner": 1, "identifier": "ENG-7"})", "2026-03-02"},
      {"linear", "3", "tasks", "Done thing", " Done ", nullptr, R"({"assignee_is_owner": 1})", "2026-03-02"},
      {"jira", "4", "tasks", "Not mine", "todo", nullptr, R"({"assignee_is_owner": 0})", "2026-03-02"},
      {"notes", "5", "notes", "Recent", "", nullptr, "{}", "2026-03-05T00:00:00Z"},
      {"notes", "6", "notes", "Old", "", nullptr, "{}", "2025-01-05T00:00:00Z"},
  };
  for (const auto& r : items)
    con.exec("INSERT INTO external_items (source, item_id, kind, title, state, due, payload, updated_at, seen_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, '2026-03-01T00:00:00Z')",
             r);
  con.commit();
  run(con, cfg, clock);
  const json people = fact("people.top")["value"];
  ASSERT_EQ(people.size(), 2u) << people.dump();
  EXPECT_EQ(people[0]["label"], "number ending 0555") << "equal counts: the newest first";
  EXPECT_EQ(people[1]["label"], "Oak School");
  EXPECT_EQ(people[1]["kind"], "family");
  EXPECT_EQ(fact("household.children_signals")["value"], json({{"senders", 1}, {"calendars", {"Kids School"}}}));
  EXPECT_DOUBLE_EQ(fact("household.children_signals")["confidence"], 0.4);
  EXPECT_EQ(fact("tasks.open_assigned")["value"], json({{"count", 2}, {"titles", {"Renew passport", "ENG-7"}}}));
  EXPECT_EQ(fact("tasks.open_assigned")["evidence"]["sources"], json({"linear"}));
  EXPECT_EQ(fact("notes.recent")["value"], 1);
}

TEST(first_scan_plist, BinaryAndXmlForms) {
  const std::string dir = std::string(KAVIO_ONBOARDING_TESTDATA);
  EXPECT_EQ(plist::file_text(dir + "/GlobalPreferences.binary.plist", "AppleLocale"), "de_DE");
  EXPECT_EQ(plist::file_text(dir + "/GlobalPreferences.xml.plist", "AppleLocale"), "en_GB");
  EXPECT_EQ(plist::file_text(dir + "/GlobalPreferences.xml.plist", "AppleLanguages"), std::nullopt) << "not text";
  EXPECT_EQ(plist::file_text(dir + "/missing.plist", "AppleLocale"), std::nullopt);
  for (const std::string& bad : std::vector<std::string>{"bplist00", "bplist00" + std::string(40, '\xff'), "<plist><dict><key>AppleLocale",
                                "<plist><dict><key>AppleLocale</key><string>x"})
    EXPECT_EQ(plist::top_level_text(bad, "AppleLocale"), std::nullopt);
}

TEST_F(first_scan_db, LanguageFromTheHomePreferencesElseTheProcessLocale) {
  kavio::util::testing::TempDir home;
  std::filesystem::create_directories(home / "Library/Preferences");
  std::filesystem::copy_file(std::string(KAVIO_ONBOARDING_TESTDATA) + "/GlobalPreferences.binary.plist",
                             home / "Library/Preferences/.GlobalPreferences.plist");
  set_probes_for_testing(Probes{[] { return std::nullopt; }, [] { return std::optional<std::string>("fr_FR"); }});
  run(con, cfg, clock, home.str());
  EXPECT_EQ(fact("locale.language")["value"], "de_DE");
  EXPECT_DOUBLE_EQ(fact("locale.language")["confidence"], 0.7);
  run(con, cfg, clock);
  EXPECT_EQ(fact("locale.language")["value"], "fr_FR");
  EXPECT_EQ(fact("locale.language")["evidence"], json({{"source", "process_locale"}}));
  kavio::util::testing::ScopedEnv env{{"LC_ALL", std::nullopt}, {"LC_MESSAGES", "pt_BR.UTF-8"}, {"LANG", "en_US.UTF-8"}};
  EXPECT_EQ(default_probes().process_locale(), "pt_BR");
}

// The process locale is the first set, non-empty of LC_ALL, LC_MESSAGES and
// LANG, without its codeset or modifier; C and POSIX name no language.
TEST(first_scan_locale, TheProcessLocaleReadsTheEnvironmentInForce) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> locale;
  };
  const std::vector<Case> cases = {
      {{{"LC_MESSAGES", "pt_BR.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "pt_BR"},
      {{{"LC_ALL", "de_AT@euro"}, {"LC_MESSAGES", "pt_BR.UTF-8"}}, "de_AT"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "fr_CA"}}, "fr_CA"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "en_US.UTF-8"}}, std::nullopt},
      {{{"LC_MESSAGES", "POSIX"}, {"LANG", "en_US.UTF-8"}}, std::nullopt},
      {{{"LANG", ".UTF-8"}}, std::nullopt},
      {{}, std::nullopt},
  };
  const auto real = util::process_environment().all();
  for (const auto& c : cases) {
    const util::MapEnvironment env(c.vars);
    util::ScopedEnvironment scope(env);
    EXPECT_EQ(default_probes().process_locale(), c.locale) << ::testing::PrintToString(c.vars);
  }
  EXPECT_EQ(util::process_environment().all(), real) << "the process environment stays untouched";
}

}  // namespace
}  // namespace kavio::onboarding::first_scan
