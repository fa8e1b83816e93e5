// The history mirror over fixture history files made here (read directly and
// through the native server's own handler, in process) and the insight pass
// with its item rules.
#include "connectors/browser/history_mirror.hpp"
#include "connectors/browser/insights.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "connectors/messages/testing/spool_testing.hpp"
#include "llm/allowance_order.hpp"
#include "mcp/native/handlers.hpp"
#include "privacy/commands.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/crypto.hpp"
#include "util/process.hpp"

namespace kavio::connectors::browser {
namespace {

namespace fs = std::filesystem;

// A plain SQLite file in the browsers' own shape (no WAL), filled by one script.
void make_history(const fs::path& file, const std::string& script) {
  fs::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

constexpr const char* CHROME_SCHEMA =
    "CREATE TABLE urls (id INTEGER PRIMARY KEY, url TEXT, title TEXT, last_visit_time INTEGER);";

// Restores one variable on every path.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class browser_mirror : public messages::testing::SpoolFixture {
 protected:
  void SetUp() override {
    SpoolFixture::SetUp();
    con_ = open();
    home_ = dir_ / "home";
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    chrome_ = home_ / ".config" / "google-chrome" / "Default" / "History";
  }
  void TearDown() override {
    con_.close();
    SpoolFixture::TearDown();
  }
  void allow() {
    con_.exec("INSERT OR REPLACE INTO source_permissions (source, collect, derive, proactive) VALUES ('browser', 1, 1, 0)");
    con_.commit();
  }
  void config(const std::string& yaml) { std::ofstream(cfg_path_) << "timezone: UTC\n" << yaml; }
  // The native server's handler, in process, with the server's environment.
  ReadRows via_handler() {
    return [this](const BrowserProfile& p, const Json& cursor) {
      EnvVar home("HOME", home_.string()), cfg("QUENDO_CONFIG", cfg_path_), tmp("TMPDIR", tmp_.string());
      return mcp::native_server::handlers::browser_history(Json{{"browser", p.browser}, {"cursor", cursor}});
    };
  }
  std::optional<std::string> kv(const std::string& k) { return store::kv_get(con_, k); }
  long long count(const std::string& sql) { return *con_.scalar_int(sql); }
  bool tmp_empty() { return fs::is_empty(tmp_); }

  store::Db con_;
  fs::path home_, tmp_, chrome_;
};

TEST_F(browser_mirror, EpochsOfBothFamilies) {
  EXPECT_EQ(chrome_to_utc(13350000000000000LL), "2024-01-17T21:20:00Z");
  EXPECT_EQ(chrome_to_utc(13350000000999999LL), "2024-01-17T21:20:00Z");
  EXPECT_EQ(chrome_to_utc(0), "1601-01-01T00:00:00Z");
  EXPECT_EQ(safari_to_utc(0), "2001-01-01T00:00:00Z");
  EXPECT_EQ(safari_to_utc(-0.5), "2000-12-31T23:59:59Z");
}

TEST_F(browser_mirror, ChromeSweepStoresVisitsMovesTheCursorOnceAndKeepsNoCopy) {
  make_history(chrome_, std::string(CHROME_SCHEMA) +
                            "INSERT INTO urls (url, title, last_visit_time) VALUES "
                            "('https://a.example/1', 'One', 13350000000000000), "
                            "('https://a.example/2', NULL, 13350000060000000);");
  allow();
  config("");
  const Json cfg = Json::object();
  EnvVar tmp("TMPDIR", tmp_.string());
  const std::vector<BrowserProfile> profiles{{"chrome", chrome_}};
  EXPECT_EQ(sweep(con_, clock_, cfg, direct_reader(), profiles), 2);
  EXPECT_EQ(*con_.scalar_text("SELECT ts FROM browser_visits WHERE url = 'https://a.example/1'"), "2024-01-17T21:20:00Z");
  EXPECT_EQ(*con_.scalar_text("SELECT title FROM browser_visits WHERE url = 'https://a.example/2'"), "");
  EXPECT_EQ(kv("browser.cursor.chrome"), "13350000060000000");
  EXPECT_EQ(kv("browser.status.chrome"), "ok");
  EXPECT_EQ(statuses(con_), (std::map<std::string, std::string>{{"chrome", "ok"}}));
  EXPECT_TRUE(tmp_empty());
  clock_.advance({.hours = 1});
  EXPECT_EQ(sweep(con_, clock_, cfg, direct_reader(), profiles), 0);
  EXPECT_EQ(kv("browser.cursor.chrome"), "13350000060000000");
  const auto hb = con_.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'browser'");
  EXPECT_EQ(hb->get_text("last_ok"), util::iso_utc(clock_.now()));
  EXPECT_TRUE(hb->is_null("last_error"));
}

TEST_F(browser_mirror, StatusWordsThroughTheNativeHandler) {
  make_history(chrome_, std::string(CHROME_SCHEMA) +
                            "INSERT INTO urls (url, title, last_visit_time) VALUES ('https://a.example/', 'A', 5);");
  allow();
  config("browser:\n  browsers: [Chrome, nosuch, ' brave ', chrome]\n");
  const Json cfg{{"browser", {{"browsers", {"Chrome", "nosuch", " brave ", "chrome"}}}}};
  EXPECT_EQ(chosen_browsers(cfg), (std::vector<std::string>{"chrome", "nosuch", "brave"}));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(sweep(con_, clock_, cfg, via_handler(), default_profiles(home_, cfg)), 1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(statuses(con_), (std::map<std::string, std::string>{
                                {"brave", "not_installed"}, {"chrome", "ok"}, {"nosuch", "unknown_browser"}}));
  const auto note = *con_.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'browser'");
  EXPECT_NE(note.find("nosuch: unknown browser"), std::string::npos) << note;
  EXPECT_EQ(note.find(home_.string()), std::string::npos) << note;
  EXPECT_EQ(log.find(home_.string()), std::string::npos) << log;
  EXPECT_NE(log.find("quendo: browser sweep had 2 profile failure(s): "), std::string::npos) << log;
  EXPECT_TRUE(tmp_empty());

  // A failed call and an unreadable copy are `unreadable`; the cursor stays.
  const auto before = kv("browser.cursor.chrome");
  ReadRows failing = [](const BrowserProfile&, const Json&) -> Json { throw std::runtime_error("down"); };
  ::testing::internal::CaptureStderr();
  sweep(con_, clock_, cfg, failing, std::vector<BrowserProfile>{{"chrome", chrome_}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kv("browser.status.chrome"), "unreadable");
  fs::remove(chrome_);
  std::ofstream(chrome_) << "not a database at all, only words";
  ::testing::internal::CaptureStderr();
  sweep(con_, clock_, cfg, via_handler(), std::vector<BrowserProfile>{{"chrome", chrome_}});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kv("browser.status.chrome"), "unreadable");
  EXPECT_EQ(kv("browser.cursor.chrome"), before);

  // An id outside the configured profiles is refused by the tool.
  EnvVar home("HOME", home_.string()), c("QUENDO_CONFIG", cfg_path_);
  EXPECT_THROW(mcp::native_server::handlers::browser_history(Json{{"browser", "edge"}}), mcp::ToolRefusal);
}

TEST_F(browser_mirror, ProfilesWithAndWithoutAChoice) {
  make_history(chrome_, CHROME_SCHEMA);
  const auto none = default_profiles(home_, Json::object());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].browser, "chrome");
  EXPECT_EQ(none[0].history_path, chrome_);
  const auto safari = default_profiles(home_, Json{{"browser", {{"browsers", "safari"}}}});
  ASSERT_EQ(safari.size(), 1u);
  EXPECT_EQ(safari[0].history_path, home_ / "Library" / "Safari" / "History.db");
}

TEST_F(browser_mirror, WithoutConsentNothingIsReadOrWritten) {
  make_history(chrome_, std::string(CHROME_SCHEMA) + "INSERT INTO urls VALUES (1, 'https://a.example/', 'A', 5);");
  bool read = false;
  ReadRows spy = [&](const BrowserProfile&, const Json&) {
    read = true;
    return Json{{"rows", Json::array()}};
  };
  EXPECT_EQ(sweep(con_, clock_, Json::object(), spy, std::vector<BrowserProfile>{{"chrome", chrome_}}), 0);
  EXPECT_FALSE(read);
  EXPECT_EQ(count("SELECT COUNT(*) FROM heartbeats WHERE connector = 'browser'"), 0);
}

TEST_F(browser_mirror, SafariFixtureDatabase) {
  const fs::path file = home_ / "Library" / "Safari" / "History.db";
  make_history(file,
               "CREATE TABLE history_items (id INTEGER PRIMARY KEY, url TEXT);"
               "CREATE TABLE history_visits (id INTEGER PRIMARY KEY, history_item INTEGER, visit_time REAL, title TEXT);"
               "INSERT INTO history_items VALUES (1, 'https://s.example/');"
               "INSERT INTO history_visits VALUES (1, 1, 0, 'Start'), (2, 1, 10.25, NULL);");
  allow();
  EXPECT_EQ(sweep(con_, clock_, Json::object(), direct_reader(), std::vector<BrowserProfile>{{"safari", file}}), 2);
  EXPECT_EQ(*con_.scalar_text("SELECT ts FROM browser_visits WHERE title = 'Start'"), "2001-01-01T00:00:00Z");
  EXPECT_EQ(kv("browser.cursor.safari"), "10.25");
  EXPECT_EQ(sweep(con_, clock_, Json::object(), direct_reader(), std::vector<BrowserProfile>{{"safari", file}}), 0);
}

TEST_F(browser_mirror, PagesEndOnAWholeVisitTime) {
  // 10,005 rows; rows 9,999 to 10,003 share one time.
  std::string script = std::string(CHROME_SCHEMA) + "BEGIN;";
  for (int i = 1; i <= 10005; ++i) {
    const long long t = (i >= 9999 && i <= 10003) ? 9999 : i;
    script += "INSERT INTO urls (url, title, last_visit_time) VALUES ('https://p.example/" + std::to_string(i) +
              "', 't', " + std::to_string(t) + ");";
  }
  script += "COMMIT;";
  make_history(chrome_, script);
  config("browser:\n  browsers: [chrome]\n");
  const Json page = via_handler()(BrowserProfile{"chrome", chrome_}, nullptr);
  ASSERT_EQ(page["rows"].size(), 10003u);
  EXPECT_EQ(page["rows"].back()[0], 9999);
  const Json rest = via_handler()(BrowserProfile{"chrome", chrome_}, 9999);
  ASSERT_EQ(rest["rows"].size(), 2u);
  EXPECT_EQ(rest["rows"][0][0], 10004);
}

// ---------------------------------------------------------------- insights

class browser_insights : public browser_mirror {
 protected:
  void SetUp() override {
    browser_mirror::SetUp();
    allow();
    cfg_ = Json{{"local_model", {{"name", "small-m"}}}};
  }
  std::int64_t visit(const std::string& ts, const std::string& title, const std::string& url = "https://x.example/") {
    con_.exec("INSERT INTO browser_visits (ts, browser, url, title, ingested_at) VALUES (?, 'chrome', ?, ?, ?)",
              {ts, url + std::to_string(++n_), title, ts});
    con_.commit();
    return con_.last_insert_rowid();
  }
  insights::Ask answering(Json reply) {
    return [this, reply](const std::string&, const std::string& user, const Json&, const std::string& purpose) {
      ++asks_;
      last_user_ = user;
      last_purpose_ = purpose;
      return reply;
    };
  }
  static Json item(const std::string& kind, const std::string& label, Json ids) {
    return Json{{"kind", kind}, {"label", label}, {"evidence_ids", std::move(ids)}};
  }
  int run(Json items, bool force = false) {
    return insights::extract_recent(con_, cfg_, clock_, answering(Json{{"insights", std::move(items)}}), force);
  }
  std::string day(int d) { return util::iso_utc(clock_.now() - std::chrono::hours(24) * d); }

  Json cfg_;
  int n_ = 0, asks_ = 0;
  std::string last_user_, last_purpose_;
};

TEST_F(browser_insights, ItemRulesTable) {
  const auto a = visit(day(3), "Rope guide");
  const auto b = visit(day(2), "Harness reviews");
  const auto same = visit(day(2), "Chalk bags");
  const auto login = visit(day(1), "Log In");
  const auto c = visit(day(1), "Museum of Modern Art, New York");
  struct Case {
    const char* name;
    Json item;
    bool kept;
  } cases[] = {
      {"two visits", item("topic", "rock climbing gear", {a, b}), true},
      {"equal times", item("topic", "harness care", {b, same}), false},
      {"one visit twice", item("topic", "rope care", {a, a}), false},
      {"noise title", item("topic", "rope work", {a, login}), false},
      {"boolean id", item("topic", "belay devices", {true, a}), false},
      {"foreign id", item("topic", "belay glasses", {a, 9999}), false},
      {"label of one", item("topic", "x", {a, b}), false},
      {"label of 61", item("topic", std::string(61, 'l'), {a, b}), false},
      {"address", item("topic", "see https://x", {a, b}), false},
      {"www", item("topic", "WWW.example", {a, b}), false},
      {"at sign", item("topic", "me@example", {a, b}), false},
      {"bare place", item("place", "Museum", {a, c}), false},
      {"other kind", item("event", "climbing trip", {a, b}), false},
      {"named place", item("place", "Modern art museum in New York", {a, c}), true},
  };
  for (const auto& cs : cases) {
    con_.exec("DELETE FROM browser_insights");
    store::kv_delete(con_, insights::CURSOR_KEY);
    con_.commit();
    EXPECT_EQ(run(Json::array({cs.item})), cs.kept ? 1 : 0) << cs.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM browser_insights"), cs.kept ? 1 : 0) << cs.name;
  }
  const auto row = con_.query_one("SELECT insight_key, confidence, evidence, status FROM browser_insights");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_double("confidence"), 0.58);
  EXPECT_EQ(row->get_text("status"), "active");
  EXPECT_EQ(row->get_text("insight_key"), insights::insight_key("place", "Modern art museum in New York"));
}

TEST_F(browser_insights, KeyConfidenceMergeAndCursor) {
  EXPECT_EQ(insights::insight_key("topic", "Rock  Climbing Gear"),
            "browser:topic:" + util::sha256_hex("topic\nrock climbing gear").substr(0, 20));
  EXPECT_EQ(insights::insight_key("topic", "Rock climbing gear!"),
            "browser:topic:" + util::sha256_hex("topic\nrock climbing gear ").substr(0, 20));
  std::vector<std::int64_t> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(visit(day(20 - i), "Page " + std::to_string(i)));
  EXPECT_EQ(run(Json::array({item("topic", "Trail running", ten), item("place", "Lake Garda region", ten)})), 2);
  EXPECT_EQ(*con_.scalar_text("SELECT CAST(confidence AS TEXT) FROM browser_insights WHERE kind = 'topic'"), "0.82");
  EXPECT_EQ(*con_.scalar_text("SELECT CAST(confidence AS TEXT) FROM browser_insights WHERE kind = 'place'"), "0.72");
  EXPECT_EQ(last_purpose_, insights::PURPOSE);
  EXPECT_NE(last_user_.find("Return at most 8 insights from these recent rows:\nvisit:"), std::string::npos);
  EXPECT_NE(last_user_.find(" | chrome | x.example | Page 9"), std::string::npos) << last_user_;

  // No new visit: no model call.
  const int asked = asks_;
  EXPECT_EQ(run(Json::array()), 0);
  EXPECT_EQ(asks_, asked);

  // Two newer visits for the same label merge, keep created_at and move last_seen.
  con_.exec("UPDATE browser_insights SET created_at = '2000-01-01T00:00:00Z'");
  con_.commit();
  const auto n1 = visit(day(1), "Shoes");
  const auto n2 = visit(day(0), "Socks");
  EXPECT_EQ(run(Json::array({item("topic", "trail running", {n1, n2})})), 1);
  const auto row = con_.query_one("SELECT * FROM browser_insights WHERE kind = 'topic'");
  EXPECT_EQ(row->get_text("created_at"), "2000-01-01T00:00:00Z");
  EXPECT_EQ(row->get_int("source_count"), 12);
  EXPECT_EQ(row->get_text("last_seen"), day(0));
  const auto ev = Json::parse(row->get_text("evidence"));
  EXPECT_EQ(ev.back(), "browser_visits:" + std::to_string(n2));
  EXPECT_EQ(ev.front(), "browser_visits:" + std::to_string(ten[0]));

  // A rejected key is never revived.
  con_.exec("UPDATE browser_insights SET status = 'rejected' WHERE kind = 'topic'");
  con_.commit();
  visit(day(0), "Gaiters");
  EXPECT_EQ(run(Json::array({item("topic", "Trail running", {n1, n2})})), 0);
  EXPECT_EQ(*con_.scalar_text("SELECT status FROM browser_insights WHERE kind = 'topic'"), "rejected");
}

TEST_F(browser_insights, WrongShapeKeepsTheCursorAndBlankTitlesAdvanceIt) {
  visit(day(1), "A");
  visit(day(1), "B");
  const auto wrong = [](const std::string&, const std::string&, const Json&, const std::string&) {
    return Json{{"insights", "none"}};
  };
  try {
    insights::extract_recent(con_, cfg_, clock_, wrong);
    FAIL() << "a wrong shape must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "browser insight model returned the wrong shape");
  }
  EXPECT_FALSE(kv(insights::CURSOR_KEY));
  EXPECT_EQ(run(Json::array()), 0);
  EXPECT_TRUE(kv(insights::CURSOR_KEY));
  const int asked = asks_;
  const auto blank = visit(day(0), "   ");
  EXPECT_EQ(run(Json::array()), 0);
  EXPECT_EQ(asks_, asked);
  EXPECT_EQ(kv(insights::CURSOR_KEY), std::to_string(blank));
  // A deferral by the allowance keeps the cursor and fails nothing.
  const auto cursor = kv(insights::CURSOR_KEY);
  visit(day(0), "Deferred page");
  const auto deferred = [](const std::string&, const std::string&, const Json&, const std::string&) -> Json {
    throw llm::allowance_order::BackgroundDeferred("reserved_for_useful_work");
  };
  EXPECT_EQ(insights::extract_recent(con_, cfg_, clock_, deferred), 0);
  EXPECT_EQ(kv(insights::CURSOR_KEY), cursor);
  // Derivation off, or no local model: nothing.
  visit(day(0), "C");
  con_.exec("UPDATE source_permissions SET derive = 0 WHERE source = 'browser'");
  con_.commit();
  EXPECT_EQ(run(Json::array()), 0);
  EXPECT_EQ(asks_, asked);
}

TEST_F(browser_insights, AVaultedNameIsAliasedInTheLabelAndTheKey) {
  privacy::VaultAddArgs v;
  v.real_value = "Zephyrine";
  v.kind = "person";
  v.role = "friend";
  std::ostringstream out;
  ASSERT_EQ(privacy::vault_add(con_, v, out), 0);
  con_.commit();
  const auto a = visit(day(2), "One"), b = visit(day(1), "Two");
  EXPECT_EQ(run(Json::array({item("topic", "Zephyrine's wedding planning", {a, b})})), 1);
  const auto row = con_.query_one("SELECT label, insight_key FROM browser_insights");
  EXPECT_EQ(row->get_text("label").find("Zephyrine"), std::string::npos) << row->get_text("label");
  EXPECT_EQ(row->get_text("insight_key"), insights::insight_key("topic", row->get_text("label")));
}

// The hourly run end to end: the program's native server reads a copy of the
// fixture history, the insight stage asks the scripted local model.
TEST_F(browser_mirror, RunIngestMirrorsChromeAndCondensesInsights) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::testing::peers::FakeModelServer engine;
  const auto now = std::chrono::floor<std::chrono::seconds>(util::SystemClock().now());
  auto chrome_time = [&](std::chrono::hours ago) {
    const auto unix_s = std::chrono::duration_cast<std::chrono::seconds>((now - ago).time_since_epoch()).count();
    return std::to_string((unix_s + 11644473600LL) * 1000000LL);
  };
  make_history(chrome_, std::string(CHROME_SCHEMA) +
                            "INSERT INTO urls (url, title, last_visit_time) VALUES "
                            "('https://old.example/', 'Old gear list', 13350000000000000), "
                            "('https://www.shop.example/shoes', 'Climbing shoes review', " + chrome_time(std::chrono::hours(48)) + "), "
                            "('https://guide.example/rope', 'Rope buying guide', " + chrome_time(std::chrono::hours(24)) + "), "
                            "('https://mail.example/', 'Login', " + chrome_time(std::chrono::hours(12)) + ");");
  config("browser:\n  browsers: [chrome, nosuch, brave]\ncaretaker:\n  enabled: false\ninference:\n  mode: hybrid\n"
         "local_model:\n  provider: ollama\n  name: small-m\n  base_url: " + engine.base_url() + "\n");
  const Json answer{{"insights",
                     {{{"kind", "topic"}, {"label", "rock climbing gear"}, {"evidence_ids", {2, 3}}},
                      {{"kind", "topic"}, {"label", "mail accounts"}, {"evidence_ids", {4, 1}}}}}};
  engine.script("/api/chat", Json::array({Json{{"json",
                                                {{"model", "small-m"},
                                                 {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
                                                 {"done", true}}}}}));
  util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_DB", db_},       {"QUENDO_CONFIG", cfg_path_},
                                                {"LANG", "C.UTF-8"},      {"TMPDIR", tmp_.string()}};
  opts.timeout = std::chrono::seconds(180);
  const std::string core = std::string(build) + "/core/kavio-core";
  ASSERT_EQ(util::run_process({core, "sense", "enable", "browser"}, opts).exit_code, 0);
  auto insight_asks = [&] {
    int n = 0;
    for (const auto& q : engine.requests()) n += q.body.find("insights from these recent rows") != std::string::npos;
    return n;
  };
  auto r = util::run_process({core, "run", "ingest"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_NE(r.output.find(", 4 browser visit(s), 1 browser insight(s),"), std::string::npos) << r.output << r.error_output;
  con_.close();
  con_ = open();
  EXPECT_EQ(*con_.scalar_text("SELECT ts FROM browser_visits WHERE url = 'https://old.example/'"), "2024-01-17T21:20:00Z");
  EXPECT_EQ(kv("browser.cursor.chrome"), chrome_time(std::chrono::hours(12)));
  EXPECT_EQ(kv("browser.status.chrome"), "ok");
  EXPECT_EQ(kv("browser.status.nosuch"), "unknown_browser");
  EXPECT_EQ(kv("browser.status.brave"), "not_installed");
  EXPECT_NE(con_.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'browser'")->find("nosuch: unknown browser"),
            std::string::npos);
  const auto rows = con_.query("SELECT insight_key, confidence, evidence FROM browser_insights");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_text("insight_key"),
            "browser:topic:" + util::sha256_hex("topic\nrock climbing gear").substr(0, 20));
  EXPECT_EQ(rows[0].get_double("confidence"), 0.58);
  EXPECT_EQ(rows[0].get_text("evidence"), R"(["browser_visits:2","browser_visits:3"])");
  EXPECT_EQ(insight_asks(), 1);
  EXPECT_TRUE(tmp_empty());

  // Nothing new: no visit inserted, the cursor stays, no model request.
  r = util::run_process({core, "run", "ingest"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_NE(r.output.find(", 0 browser visit(s), 0 browser insight(s),"), std::string::npos) << r.output;
  EXPECT_EQ(kv("browser.cursor.chrome"), chrome_time(std::chrono::hours(12)));
  EXPECT_EQ(insight_asks(), 1);
}

}  // namespace
}  // namespace kavio::connectors::browser
