/*
 * Exercises the duty roster against a fresh database copy, under a temporary home and a clock that
 * moves only when a test advances it. Tests add duties through configure, drive them with run_one,
 * enqueue_due or run_cycle, and read the effect back from duty_assignments and work_items. The
 * hooks for standing duties and deadline crossings belong to the process rather than to a test, so
 * the fixture installs them in SetUp and resets them in TearDown.
 */
#include "responsibility/duty_roster.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "commitments/obligations.hpp"
#include "responsibility/duty_checks.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"
#include "work/work_scheme.hpp"

namespace kavio::duty_roster {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the connection goes away before the home directory
// that holds its file. Keep home declared ahead of con.
class duty_roster_test : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "profile");
    home.env().set("QUENDO_DB", (home / "profile" / "quendo.db").string());
    // Values from the shell that runs the tests must not reach the code under test, so these
    // variables are cleared rather than left as found.
    home.env().set("XDG_DATA_HOME", std::nullopt);
    home.env().set("XDG_STATE_HOME", std::nullopt);
    home.env().set("XDG_CONFIG_HOME", std::nullopt);
    home.env().set("KAVIO_KEYCHAIN_FILE", std::nullopt);
    path = store::testing::fresh_db_copy(home / "profile");
    con = store::Db::open(path);
    // A duty nobody has switched yet reads as on; once set has stored a value, that value is
    // returned. Both lambdas capture this, so they must not outlive the fixture.
    set_standing_duties({[this](store::Db&, const json&, const std::string& d) { return standing.count(d) ? standing[d] : true; },
                         [this](store::Db&, const std::string& d, bool on) { standing[d] = on; }});
    duty_checks::set_deadline_crossings({});
  }
  // Drops hooks that point into the finished test: the standing pair holds this, and a crossings
  // hook may hold references to a test's local variables.
  void TearDown() override {
    set_standing_duties({});
    duty_checks::set_deadline_crossings({});
  }

  // The dereference needs no check, because count(*) gives one row even on an empty table.
  std::int64_t rows() { return *con.scalar_int("SELECT count(*) FROM duty_assignments"); }
  // Gives null JSON when no assignment has the id. Columns come back as stored: enabled is 0 or 1,
  // while scope and last_outcome are JSON text that the caller still has to parse.
  json row(const std::string& id) {
    const auto r = con.query_one("SELECT * FROM duty_assignments WHERE id = ?", {id});
    return r ? store::row_json(*r) : json();
  }
  // Works only after a check has been published. Before that last_outcome is null and reading it
  // as a string throws.
  json outcome(const std::string& id) { return json::parse(row(id)["last_outcome"].get<std::string>()); }
  // Starting the names at 1000 keeps them the same width, so they sort in number order. Sizes
  // repeat every seven files: f1000.txt is empty, f1006.txt holds 6 bytes and f1007.txt is empty
  // again.
  fs::path folder(const std::string& name, int files) {
    const fs::path p = home / "Documents" / name;
    fs::create_directories(p);
    for (int i = 0; i < files; ++i) std::ofstream(p / ("f" + std::to_string(1000 + i) + ".txt")) << std::string(i % 7, 'x');
    return p;
  }
  // Returns the id of the newest assignment, not necessarily the one just changed. When configure
  // updates an older row, the answer is right only if that row is also the newest. The rowid
  // settles ties between equal creation times, which a fixed clock makes likely.
  std::string configured(const json& settings) {
    configure(con, cfg, clock, settings);
    return *con.scalar_text("SELECT id FROM duty_assignments ORDER BY created_at DESC, rowid DESC LIMIT 1");
  }
  // Runs steps until the duty's assignment was checked (at most 12).
  json step_for(const std::string& id) {
    // Steps that belong to other duties are really run on the way and stay done. The answer is
    // null both when nothing can be claimed and when twelve steps pass without reaching this duty.
    for (int i = 0; i < 12; ++i) {
      auto s = run_one(con, cfg, clock);
      if (!s) break;
      const auto item = work::load_item(con, (*s)["work_id"].get<std::int64_t>());
      if (item && item->duty_id == id) return *s;
    }
    return json();
  }

  kavio::util::testing::TempHome home;
  std::string path;
  store::Db con;
  json cfg = json::object();
  // Noon UTC on 1 June 2026. Dates written out in the tests are chosen relative to this instant.
  util::FixedClock clock{*util::parse_iso_utc("2026-06-01T12:00:00Z")};
  // Backs the fake standing duties, so a test can see what configure switched without any
  // engagement code running.
  std::map<std::string, bool> standing;
};

// Each refused object must raise ValueError with the exact text and leave the table as it was.
// Another exception type is not caught here and fails the test.
TEST_F(duty_roster_test, RefusalsWriteNothing) {
  const fs::path docs = folder("ok", 1);
  fs::create_directories(home / ".ssh" / "keys");
  fs::create_directories(home / "Library" / "Mail");
  fs::create_directories(home / ".local" / "share" / "app");
  fs::create_directories(home / ".password-store");
  fs::create_symlink(docs, home / "link");
  // This row gives the type-change case an existing id to collide with: 'mine' is a
  // commitment_check, and the case asks for day_readiness under the same id. It also makes the
  // expected row count 1 instead of 0.
  con.exec("INSERT INTO duty_assignments(id, template, title, created_at, next_due)"
           " VALUES ('mine', 'commitment_check', 't', '2026-06-01T00:00:00Z', '2026-06-01T00:00:00Z')");
  con.commit();
  struct Case {
    json settings;
    std::string message;
  };
  const std::string h = home.str();
  // Several causes share one text on purpose. A relative path is answered like a symbolic link, a
  // plain file like a missing folder, and a goal id of the wrong type like an unknown goal.
  // Protected places are tried both directly, as ~/.ssh, and from inside, as .ssh/keys; the
  // profile folder is refused because it is not a document folder.
  const std::vector<Case> cases = {
      {json::array(), "Expected a duty object"},
      {{{"template", "nope"}}, "Choose a duty from the menu"},
      {{{"template", 3}}, "Choose a duty from the menu"},
      {{{"template", "commitment_check"}, {"enabled", "true"}}, "Enabled must be true or false"},
      {{{"template", "commitment_check"}, {"cadence", "often"}}, "Choose frequent, hourly, daily or weekly"},
      {{{"template", "commitment_check"}, {"id", 7}}, "Invalid duty ID"},
      {{{"template", "commitment_check"}, {"id", std::string(81, 'a')}}, "Invalid duty ID"},
      {{{"template", "day_readiness"}, {"id", "mine"}}, "A duty cannot change its type"},
      {{{"template", "commitment_check"}, {"scope", "x"}}, "Duty scope must be an object"},
      {{{"template", "mailbox_cleanup"}, {"enabled", false}}, "This duty needs an executor before it can be added"},
      {{{"template", "footprint"}}, "This duty needs an executor before it can be added"},
      {{{"template", "folder_review"}, {"scope", {{"path", ""}}}}, "Choose an absolute folder path"},
      {{{"template", "folder_review"}, {"scope", json::object()}}, "Choose an absolute folder path"},
      {{{"template", "folder_review"}, {"scope", {{"path", "Documents/ok"}}}}, "Choose an absolute folder, not a symbolic link"},
      {{{"template", "folder_review"}, {"scope", {{"path", h + "/link"}}}}, "Choose an absolute folder, not a symbolic link"},
      {{{"template", "folder_review"}, {"scope", {{"path", "~/.ssh"}}}}, "Choose a specific document folder outside credentials and app data"},
      {{{"template", "folder_review"}, {"scope", {{"path", h + "/.ssh/keys"}}}}, "Choose a specific document folder outside credentials and app data"},
      {{{"template", "folder_review"}, {"scope", {{"path", "~"}}}}, "Choose a specific document folder outside credentials and app data"},
      {{{"template", "folder_review"}, {"scope", {{"path", "/"}}}}, "Choose a specific document folder outside credentials and app data"},
      {{{"template", "folder_review"}, {"scope", {{"path", "~/Library/Mail"}}}}, "Choose a specific document folder outside credentials and app data"},
      {{{"template", "folder_review"}, {"scope", {{"path", "~/.local/share/app"}}}}, "Choose a specific document folder outside credentials and app data"},
      {{{"template", "folder_review"}, {"scope", {{"path", "~/.password-store"}}}}, "Choose a specific document folder outside credentials and app data"},
      {{{"template", "folder_review"}, {"scope", {{"path", h + "/profile"}}}}, "Choose a specific document folder outside credentials and app data"},
      {{{"template", "folder_review"}, {"scope", {{"path", "/etc"}}}}, "Choose a specific document folder outside credentials and app data"},
      {{{"template", "folder_review"}, {"scope", {{"path", "/proc/sys"}}}}, "Choose a specific document folder outside credentials and app data"},
      {{{"template", "folder_review"}, {"scope", {{"path", h + "/Documents/missing"}}}}, "That folder is unavailable"},
      {{{"template", "folder_review"}, {"scope", {{"path", (docs / "f1000.txt").string()}}}}, "That folder is unavailable"},
      {{{"template", "goal_progress"}, {"scope", {{"goal_id", true}}}}, "Choose an existing active adopted goal"},
      {{{"template", "goal_progress"}, {"scope", {{"goal_id", "1"}}}}, "Choose an existing active adopted goal"},
      {{{"template", "goal_progress"}, {"scope", {{"goal_id", 999}}}}, "Choose an existing active adopted goal"},
  };
  // The trace prints the settings of the failing case, since the cases share one loop body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    try {
      configure(con, cfg, clock, c.settings);
      ADD_FAILURE() << "accepted";
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Counted after each case, so a stray write is reported against the settings that caused it.
    EXPECT_EQ(rows(), 1);
  }
  // 0 and 13 sit just outside the accepted range of 1 to 12 steps.
  EXPECT_THROW(run_cycle(con, cfg, clock, 0), util::ValueError);
  EXPECT_THROW(run_cycle(con, cfg, clock, 13), util::ValueError);
}

// Most duties have one assignment per template, while folder duties have one per folder. Repeating
// a request finds the existing row instead of adding another.
TEST_F(duty_roster_test, OneAssignmentPerDutyOrFolder) {
  const fs::path a = folder("a", 1), b = folder("b", 1);
  const std::string first = configured({{"template", "commitment_check"}});
  EXPECT_EQ(configured({{"template", "commitment_check"}}), first);
  EXPECT_EQ(row(first)["revision"], 1);   // nothing differed: nothing written
  const std::string fa = configured({{"template", "folder_review"}, {"scope", {{"path", a.string()}}}});
  EXPECT_EQ(fa.size(), 32u);
  // The trailing slash resolves to the same folder, so the count stays at 2: the commitment check
  // and folder a.
  configure(con, cfg, clock, {{"template", "folder_review"}, {"scope", {{"path", a.string() + "/"}}}});
  EXPECT_EQ(rows(), 2);
  const std::string fb = configured({{"template", "folder_review"}, {"scope", {{"path", b.string()}}}});
  EXPECT_NE(fa, fb);
  EXPECT_EQ(rows(), 3);
  // Compared with the canonical path because that is what gets stored. The raw path would differ
  // wherever the temporary directory is itself reached through a link.
  EXPECT_EQ(json::parse(row(fa)["scope"].get<std::string>()), (json{{"path", fs::canonical(a).string()}}));
  // Pausing by id keeps the folder, even one that has gone.
  const std::string kept = fs::canonical(a).string();
  // The canonical path was read first, since fs::canonical throws once the folder is gone. The
  // pause that follows sends no scope, so it must neither resolve the missing folder again nor
  // lose the stored one; it still counts as a change and raises the revision from 1 to 2.
  fs::remove_all(a);
  configure(con, cfg, clock, {{"template", "folder_review"}, {"id", fa}, {"enabled", false}});
  EXPECT_EQ(row(fa)["enabled"], 0);
  EXPECT_EQ(row(fa)["revision"], 2);
  EXPECT_EQ(json::parse(row(fa)["scope"].get<std::string>())["path"], kept);
  // The engagement duties are switched, never written as assignments.
  configure(con, cfg, clock, {{"template", "local_mail_triage"}, {"enabled", false}});
  EXPECT_EQ(standing["local_mail_triage"], false);
  EXPECT_EQ(rows(), 3);
  const json snap = snapshot(con, cfg);
  // The catalogue is checked by position, so reordering the menu breaks the next two checks. Entry
  // 2 shows the switch just turned off, and entry 0 has no on or off state to show and reports
  // null.
  EXPECT_EQ(snap["catalog"].size(), 13u);
  EXPECT_EQ(snap["catalog"][2]["enabled"], false);
  EXPECT_EQ(snap["catalog"][0]["enabled"], nullptr);
  EXPECT_EQ(snap["assignments"].size(), 3u);
  EXPECT_EQ(snap["cadences"], (json{"frequent", "hourly", "daily", "weekly"}));
}

// Follows one folder duty through three rounds: a first review cut off at the limit, a round with
// nothing new, and a round where the path leads somewhere else.
TEST_F(duty_roster_test, FolderScanIsBoundedAndRefusesASwappedFolder) {
  // 600 files exceed SCAN_LIMIT, so the outcome must report 500 and call itself partial.
  const fs::path f = folder("big", 600);
  const std::string id = configured({{"template", "folder_review"}, {"scope", {{"path", f.string()}}}});
  const json first = step_for(id);
  ASSERT_TRUE(first.is_object());
  const json out = outcome(id);
  EXPECT_EQ(out["status"], "reviewed");
  EXPECT_EQ(out["partial"], true);
  EXPECT_EQ(out["file_count"], 500);
  EXPECT_EQ(out["limit"], 500);
  // With no earlier result to compare against, a first scan has nothing to report as removed.
  EXPECT_EQ(out["removed"], json::array());
  EXPECT_EQ(out["largest"].size(), 5u);
  EXPECT_EQ(out["summary"], "Checked 500 files in this folder (bounded partial review).");
  EXPECT_EQ(out["wake_condition"], "source_or_configuration_changed_or_next_check");
  // Not due yet: nothing runs; once due, an unchanged folder is unchanged.
  EXPECT_TRUE(step_for(id).is_null());
  // Moves from 12:00 on 1 June to 13:00 on 2 June, past the next check. The files are untouched,
  // so the second outcome must not read as a new review.
  clock.advance({.days = 1, .hours = 1});
  step_for(id);
  EXPECT_EQ(outcome(id)["status"], "checked_no_change");
  // The folder swapped for a link to another: blocked, nothing listed.
  const fs::path other = folder("other", 3);
  // The real folder moves away and a link with the old name points at a folder of three files. The
  // stored path still opens something, which is why the scan has to check that it reached the
  // resolved folder.
  fs::rename(f, home / "Documents" / "moved");
  fs::create_symlink(other, f);
  clock.advance({.days = 1, .hours = 1});
  step_for(id);
  const json blocked = outcome(id);
  EXPECT_EQ(blocked["status"], "blocked");
  // The reason carries only the error's type name, while the owner sees the fixed blocked summary.
  EXPECT_EQ(blocked["reason"], "ValueError");
  EXPECT_EQ(blocked["summary"], "The selected source is unavailable. The duty will check again next round.");
  EXPECT_FALSE(blocked.contains("files"));
}

// Calls folder_scan directly, passing each result in as the next call's previous one, with no
// assignment or round involved.
TEST_F(duty_roster_test, FolderChangesByName) {
  const fs::path f = folder("small", 3);
  // Null stands for no previous result.
  json before = folder_scan(f.string(), json());
  EXPECT_EQ(before["partial"], false);
  fs::remove(f / "f1000.txt");
  // Appending 5 bytes takes f1001.txt from 1 byte to 6, so the change shows in the size even if
  // the file time is too coarse to move.
  std::ofstream(f / "f1001.txt", std::ios::app) << "grown";
  std::ofstream(f / "new.txt") << "n";
  std::ofstream(f / ".hidden") << "h";
  fs::create_symlink(f / "f1002.txt", f / "alias.txt");
  fs::create_directories(f / "sub");
  const json after = folder_scan(f.string(), before);
  EXPECT_EQ(after["added"], json{"new.txt"});
  EXPECT_EQ(after["changed"], json{"f1001.txt"});
  EXPECT_EQ(after["removed"], json{"f1000.txt"});
  // Counts f1001.txt, f1002.txt and new.txt. The dot file, the link and the subdirectory are left
  // out, and neither do they appear under added.
  EXPECT_EQ(after["file_count"], 3);
  EXPECT_EQ(after["summary"], "Checked 3 files in this folder.");
  // The marker is the digest of the list's sorted-key text, names escaped.
  std::ofstream(f / "caf\u00e9 \"q\".txt") << "e";
  // The name holds an accented letter and quotes, which the digest's text must escape in the same
  // way on both sides. Since after is the previous result, only this file counts as added.
  const json third = folder_scan(f.string(), after);
  EXPECT_EQ(third["marker"], duty_checks::digest(third["files"]));
  EXPECT_EQ(third["added"], json{"caf\u00e9 \"q\".txt"});
}

// Covers two promises: a paused default stays paused, and editing a duty withdraws work already
// queued for its old settings.
TEST_F(duty_roster_test, DefaultsArePausableAndChangesCancelOpenWork) {
  // The first round adds the nine defaults and checks them. The clock then stands still, so an
  // immediate second round finds nothing due.
  const json round = run_cycle(con, cfg, clock);
  EXPECT_EQ(round["reason"], "checked");
  EXPECT_EQ(round["wake_condition"], "source_changed_or_next_due");
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM duty_assignments WHERE id LIKE 'default:%'"), 9);
  EXPECT_EQ(run_cycle(con, cfg, clock)["reason"], "nothing_due");
  // No id is given, so the template alone has to lead to the default row rather than create a
  // second one.
  configure(con, cfg, clock, {{"template", "commitment_check"}, {"cadence", "frequent"}, {"enabled", false}});
  EXPECT_EQ(row("default:commitment_check")["enabled"], 0);
  // Runs again over an existing but paused row, which it must neither replace nor switch back on.
  ensure_defaults(con, clock);
  EXPECT_EQ(row("default:commitment_check")["enabled"], 0);
  // A change while a round waits cancels it: the old revision can no longer finish.
  configure(con, cfg, clock, {{"template", "connector_check"}, {"cadence", "hourly"}, {"enabled", true}});
  const std::string w = folder("w", 1).string();
  const std::string folder_id = configured({{"template", "folder_review"}, {"scope", {{"path", w}}}});
  // Queues the new folder duty without running it, leaving a ready item for the edit below to
  // cancel.
  enqueue_due(con, cfg, clock);
  const auto open = con.scalar_int("SELECT id FROM work_items WHERE duty_id = ? AND state = 'ready'", {folder_id});
  ASSERT_TRUE(open.has_value());
  // Only the cadence differs; the folder is the same. That is enough to raise the revision to 2
  // and cancel the waiting item.
  configure(con, cfg, clock, {{"template", "folder_review"}, {"id", folder_id}, {"cadence", "weekly"}, {"scope", {{"path", w}}}});
  EXPECT_EQ(work::load_item(con, *open)->state, "cancelled");
  EXPECT_EQ(row(folder_id)["revision"], 2);
}

// A check reads its inputs, and if they differ by the time it would publish, the result is dropped
// and the duty is checked again.
TEST_F(duty_roster_test, CheckWhoseInputsChangeWhileRunningIsNotPublished) {
  configure(con, cfg, clock, {{"template", "commitment_check"}, {"cadence", "frequent"}});
  int calls = 0;
  // Stands in for another writer: the hook is called during the check, and its first call opens an
  // obligation the check had not counted on. Later calls change nothing, so the retry can finish.
  // It captures calls by reference, so it must not run after this test's body ends.
  duty_checks::set_deadline_crossings([&](store::Db& c, const util::Clock& k) {
    if (calls++ == 0) {
      commitments::obligations::OpenArgs a;
      a.debtor = "owner";
      a.creditor = "Sam";
      a.what = "Send the forms";
      a.state = "promised";
      // 21 hours after the clock's noon on 1 June, near enough to be reported as due_soon.
      a.tau = "2026-06-02T09:00:00Z";
      a.user_confirmed = true;
      commitments::obligations::open(c, k, a);
    }
    return 0LL;
  });
  const std::string id = *con.scalar_text("SELECT id FROM duty_assignments WHERE template = 'commitment_check'");
  const auto first = run_one(con, cfg, clock);
  ASSERT_TRUE(first.has_value());
  // The step is still reported, but with a null worked. Its item ends cancelled and the assignment
  // gets no outcome, so the stale result is not shown to the owner.
  EXPECT_EQ((*first)["reason"], "source_changed");
  EXPECT_EQ((*first)["worked"], nullptr);
  EXPECT_EQ(work::load_item(con, (*first)["work_id"].get<std::int64_t>())->state, "cancelled");
  EXPECT_TRUE(row(id)["last_outcome"].is_null());
  // The duty gets a new work item without the clock moving, and this time the obligation is there
  // from the start and becomes the single finding.
  const json second = step_for(id);
  EXPECT_EQ(second["worked"], "commitment_check");
  const json out = outcome(id);
  EXPECT_EQ(out["status"], "findings");
  ASSERT_EQ(out["findings"].size(), 1u);
  EXPECT_EQ(out["findings"][0]["kind"], "due_soon");
}

}  // namespace
}  // namespace kavio::duty_roster
