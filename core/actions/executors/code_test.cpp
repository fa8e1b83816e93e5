// The self-modification lane and its canary on scratch repositories made
// here: a stub agent (a script, or an in-process edit through the runner
// seam), gate commands as settings, the real sandbox, git and database.
#include "actions/executors/code.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "actions/canary.hpp"
#include "actions/executors/code_sandbox.hpp"
#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "actions/ring.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace code = kavio::actions::executors::code;
namespace sandbox = kavio::actions::executors::code_sandbox;
namespace ring = kavio::actions::ring;
namespace ledger = kavio::actions::ledger;
namespace policy = kavio::actions::policy;
namespace canary = kavio::actions::canary;
namespace store = kavio::store;
namespace fs = std::filesystem;
using kavio::actions::CodeChangeSettings;
using kavio::actions::read_code_change_settings;
using kavio::util::FixedClock;
using kavio::util::parse_iso_utc;

namespace {

std::string sh(const std::vector<std::string>& argv, const fs::path& cwd,
               const std::map<std::string, std::string>& env = {}) {
  kavio::util::ProcessOptions o;
  o.cwd = cwd.string();
  if (!env.empty()) {
    o.env = kavio::util::current_environment();
    for (const auto& [k, v] : env) (*o.env)[k] = v;
  }
  o.merge_stderr = true;
  o.timeout = std::chrono::milliseconds(60000);
  auto r = kavio::util::run_process(argv, o);
  if (r.exit_code != 0) throw std::runtime_error(argv[0] + " " + argv[1] + ": " + r.output);
  return r.output;
}

std::string git(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=T", "-c", "user.email=t@t.invalid"});
  // Fixed dates: the scratch history, and so every hash after it, is the same on every run.
  std::string out = sh(args, repo, {{"GIT_AUTHOR_DATE", "@1773100000 +0000"}, {"GIT_COMMITTER_DATE", "@1773100000 +0000"}});
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string script(const fs::path& p, const std::string& body) {
  write(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch checkout, a database with one vaulted name, gate scripts.
struct Scratch {
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  FixedClock clock{*parse_iso_utc("2026-03-10T12:00:00Z")};
  fs::path repo = dir.path() / "repo", bin = dir.path() / "bin";
  kavio::testing::peers::RecordingPush rec;
  std::string alias;
  ordered_json cfg;

  Scratch() {
    fs::create_directories(repo);
    write(repo / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\n");
    write(repo / "greeting.txt", "Hi\n");
    write(repo / "core/actions/ledger_test.cpp", "// outbox\n");
    sh({"git", "init", "-q", "-b", "main"}, repo);
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "init"});
    alias = kavio::privacy::add_entity(con, "Jo Marsh", "person", "friend");
    script(bin / "build.sh", "mkdir -p build && cp greeting.txt build/greeting.txt\n");
    script(bin / "test.sh", "echo running\necho '3 tests passed'\n");
    script(bin / "true.sh", "exit 0\n");
    cfg = {{"timezone", "UTC"},
           {"actions",
            {{"code_change",
              {{"repo_root", repo.string()},
               {"work_dir", (dir.path() / "work").string()},
               {"max_diff_lines", 400},
               {"daily_budget", 5},
               {"build_cmd", {{(bin / "build.sh").string()}}},
               {"test_cmd", {(bin / "test.sh").string()}},
               {"lint_cmd", {(bin / "true.sh").string()}},
               {"install_dir", (dir.path() / "install").string()},
               {"install_files", {"greeting.txt"}},
               {"gate_timeout_seconds", 60}}}}}};
  }
  ordered_json& setting(const char* key) { return cfg["actions"]["code_change"][key]; }

  std::int64_t request(const std::string& title = "Fix Jo Marsh's greeting", const std::string& body = "Add a line") {
    ledger::Proposal p;
    p.action_type = "code.change";
    p.params = {{"title", title}, {"request", body}};
    p.proposed_by = "user";
    return ledger::propose_action(con, clock, p);
  }
  code::CodeChangeDeps deps(std::function<void(const fs::path&)> edit) {
    code::CodeChangeDeps d;
    d.push = kavio::deliver::Push::of(rec.push());
    d.runner = [edit](const std::string& wt, const std::string&) { edit(wt); };
    return d;
  }
  std::string failure_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // A change prepared, tapped and merged: the merge's failure, empty when it went in.
  std::int64_t merge_row = 0;
  std::string prepare_then_merge(const code::CodeChangeDeps& d) {
    const auto id = request();
    code::execute_change(con, cfg, clock, id, ordered_json::parse(row(id)["params"].get<std::string>()), d);
    merge_row = id + 1;
    if (!ledger::approve_action(con, clock, merge_row)) return "the merge could not be approved";
    const auto merge = ordered_json::parse(row(merge_row)["params"].get<std::string>());
    return failure_of([&] { code::execute_merge(con, cfg, clock, merge_row, merge, d); });
  }
  std::string head() { return git(repo, {"rev-parse", "HEAD"}); }
  std::string worktrees() { return git(repo, {"worktree", "list", "--porcelain"}); }
  std::string branches() { return git(repo, {"branch", "--list", "kavio/*"}); }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    auto stmt = con.prepare("SELECT message FROM recommendations WHERE type = 'code_change' ORDER BY id");
    while (stmt.step()) out.push_back(stmt.get_text(0));
    return out;
  }
  ordered_json row(std::int64_t id) { return *ledger::get_action(con, id); }
};

std::string lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// ---- ring ------------------------------------------------------------------

TEST(RingHits, TableOfPaths) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> hits;
  } cases[] = {
      {{"./core/actions/x"}, {"core/actions/x"}},
      {{"core/actions/ring.cpp"}, {"core/actions/ring.cpp"}},
      {{"core\\store\\db.cpp"}, {"core/store/db.cpp"}},
      {{"/Makefile", "../deps/x.txt", "core/../core/migrations/9.sql"}, {"Makefile", "deps/x.txt", "core/migrations/9.sql"}},
      {{"core/llm/gateway.cpp", "core/llm/gateway_extra.cpp"}, {"core/llm/gateway.cpp"}},
      {{"core/persona/packs/kavio/prompts/identity.md", "core/persona/packs/kavio/notes.md"},
       {"core/persona/packs/kavio/prompts/identity.md"}},
      {{"tobrin/binary/CMakeLists.txt"}, {"tobrin/binary/CMakeLists.txt"}},
      {{"Core/actions/x.cpp", "README.md", "  ", "core/briefs/morning.cpp"}, {}},
      {{"core/actions/ledger_test.cpp"}, {"core/actions/ledger_test.cpp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ring::ring_hits(c.paths), c.hits) << c.paths[0];
  // An injected smaller ring is what the gate asks.
  EXPECT_TRUE(ring::ring_hits({"core/actions/x.cpp"}, {"core/store/"}, {}).empty());
  EXPECT_TRUE(ring::glob_match("a/*/b", "a/x/y/b"));
  EXPECT_FALSE(ring::glob_match("a/*/b", "a/x/y/c"));
}

TEST(RingHits, EveryListedPathExistsInTheTree) {
  const fs::path src = KAVIO_SOURCE_DIR;
  for (const auto& p : ring::RING_PREFIXES()) EXPECT_TRUE(fs::exists(src / p)) << p;
  for (const auto& p : ring::INVARIANT_TESTS()) EXPECT_TRUE(fs::is_regular_file(src / p)) << p;
  for (const auto& g : ring::RING_GLOBS()) {
    bool any = false;
    for (auto it = fs::recursive_directory_iterator(src / "core" / "persona"); it != fs::recursive_directory_iterator(); ++it)
      any = any || ring::glob_match(g, fs::relative(it->path(), src).string());
    any = any || ring::glob_match(g, "CMakeLists.txt");
    EXPECT_TRUE(any) << g;
  }
}

TEST(RingDaemons, TableOfPrograms) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> labels;
  } cases[] = {
      {{"core/briefs/morning.cpp"}, {"serve"}},
      {{"desktop/src/lib/window.cpp", "core/webui/app.js", "platform/x.cpp"}, {"shell", "serve"}},
      {{"tobrin/binary/node.cpp", "ops/tarvel/main.cpp"}, {"tarvel"}},
      {{"ops/pellis/main.cpp", "README.md", "bench/x.cpp"}, {}},
      {{"./core/x.cpp"}, {"serve"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ring::affected_daemons(c.paths), c.labels) << c.paths[0];
}

// ---- prepare and merge -----------------------------------------------------

TEST(CodeChange, PreparedThenMergedOnlyAfterTheTap) {
  Scratch s;
  // The stub agent runs in the sandbox: it keeps its brief and adds a line. The
  // brief names the gate scripts, so the scratch folder's path is written as
  // <scratch>: the history, and the merge's hash, are then the same on every run
  // (a short hash of digits only would be masked in the notice as a phone number).
  s.setting("agent") = {script(s.bin / "agent.sh", "printf '%s\\n' \"$2\" | sed 's|" + s.dir.str() +
                                                       "|<scratch>|g' > brief.txt\necho 'Hello there' >> greeting.txt\n")};
  const std::string base = s.head();
  const auto id = s.request();
  ASSERT_EQ(s.row(id)["status"], "approved");
  ledger::execute_action(s.con, s.cfg, s.clock, id);

  const auto change = s.row(id);
  EXPECT_EQ(change["status"], "executed");
  const std::string result = change["result"];
  ASSERT_EQ(result.rfind("prepared:kavio/selfmod-1-20260310T120000Z@", 0), 0u) << result;
  const std::string branch = "kavio/selfmod-1-20260310T120000Z";
  const std::string brief = git(s.repo, {"show", branch + ":brief.txt"});
  EXPECT_NE(brief.find("Title: Fix " + s.alias + "'s greeting"), std::string::npos) << brief;
  EXPECT_EQ(brief.find("Jo Marsh"), std::string::npos);
  EXPECT_NE(brief.find("- Keep the total diff under 400 changed lines."), std::string::npos);
  EXPECT_NE(brief.find("- Run `<scratch>/bin/test.sh` and `<scratch>/bin/true.sh` before finishing;"), std::string::npos)
      << brief;
  EXPECT_EQ(s.head(), base) << "nothing reaches the live checkout before the tap";

  const auto merge = s.row(id + 1);
  EXPECT_EQ(merge["action_type"], "code.merge");
  EXPECT_EQ(merge["status"], "proposed");
  EXPECT_EQ(merge["disposition"], "conversation_confirm");
  EXPECT_NE(merge["reason_codes"].get<std::string>().find("code_merge_requires_tap"), std::string::npos);
  const auto params = ordered_json::parse(merge["params"].get<std::string>());
  EXPECT_NE(params["diff"].get<std::string>().find("+Hello there"), std::string::npos);
  EXPECT_EQ(params["test_summary"],
            "ring, diff and invariant tests passed; build passed; tests passed (3 tests passed); "
            "lint not run (no source file changed)");
  EXPECT_EQ(params["files"], (ordered_json{"brief.txt", "greeting.txt"}));

  // A new change waits while the merge does.
  const auto second = s.request("Another one", "More");
  EXPECT_EQ(s.failure_of([&] { ledger::execute_action(s.con, s.cfg, s.clock, second); }),
            "merge_pending: a prepared change waits for your tap");

  ASSERT_TRUE(ledger::approve_action(s.con, s.clock, id + 1));
  ledger::execute_action(s.con, s.cfg, s.clock, id + 1);
  const auto merged = s.row(id + 1);
  EXPECT_EQ(merged["status"], "executed");
  const std::string hash = s.head();
  EXPECT_EQ(merged["result"], "merge:" + hash);
  EXPECT_EQ(git(s.repo, {"log", "-1", "--format=%P"}).find(' ') != std::string::npos, true) << "two parents";
  EXPECT_EQ(git(s.repo, {"log", "-2", "--format=%at %ct"}), "1773144000 1773144000\n1773144000 1773144000")
      << "the change and its merge are dated by the system's clock";
  EXPECT_EQ(git(s.repo, {"log", "-1", "--format=%s %an <%ae>"}),
            "kavio: Fix " + s.alias + "'s greeting (action #1) Kavio <selfmod@kavio.local>");
  EXPECT_EQ(read(s.dir.path() / "install/greeting.txt"), "Hi\nHello there\n");
  const auto marker = policy::read_canary(s.con);
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["merge_commit"], hash);
  EXPECT_EQ((*marker)["action_id"], id + 1);
  EXPECT_EQ((*marker)["deadline"], "2026-03-10T12:15:00Z");
  EXPECT_EQ(s.worktrees().find("worktree ", 10), std::string::npos) << s.worktrees();
  EXPECT_EQ(s.branches(), "");
  const auto notes = s.notices();
  ASSERT_GE(notes.size(), 2u);
  EXPECT_NE(notes.back().find("merged as " + hash.substr(0, 10)), std::string::npos)
      << notes.back() << " (a short hash of digits only is masked as a phone number: vary the scratch history)";
  for (const auto& n : notes) EXPECT_EQ(n.find("Jo Marsh"), std::string::npos) << n;
}

TEST(CodeChange, GatesRefuseAndLeaveTheCheckoutAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    std::function<void(Scratch&, code::CodeChangeDeps&)> setup;
    std::string failure;   // prefix; empty: passes
  } cases[] = {
      {"ring", [](const fs::path& wt) { write(wt / "core/actions/x.cpp", "int x;\n"); }, nullptr,
       "ring_path_touched: core/actions/x.cpp"},
      {"ring sorted",
       [](const fs::path& wt) {
         write(wt / "core/store/y.cpp", "int y;\n");
         write(wt / "core/actions/x.cpp", "int x;\n");
         write(wt / "notes.txt", "n\n");
       },
       nullptr, "ring_path_touched: core/actions/x.cpp, core/store/y.cpp"},
      {"cap passes", [](const fs::path& wt) { write(wt / "big.txt", lines(400)); }, nullptr, ""},
      {"cap fails", [](const fs::path& wt) { write(wt / "big.txt", lines(401)); }, nullptr,
       "diff_too_large: 401 changed lines > cap 400"},
      {"nothing", [](const fs::path&) {}, nullptr, "no_changes: the agent produced no diff"},
      {"invariant under a smaller ring",
       [](const fs::path& wt) { write(wt / "core/actions/ledger_test.cpp", "// weakened\n"); },
       [](Scratch&, code::CodeChangeDeps& d) {
         d.ring_paths = std::vector<std::string>{"core/store/"};
         d.ring_globs = std::vector<std::string>{};
       },
       "invariant_tests_tampered: core/actions/ledger_test.cpp"},
      {"build", [](const fs::path& wt) { write(wt / "greeting.txt", "Hi\nYo\n"); },
       [](Scratch& s, code::CodeChangeDeps&) {
         s.setting("build_cmd") = {script(s.bin / "bad-build.sh", "echo 'error: no rule'\nexit 2\n")};
       },
       "build_failed: error: no rule"},
      {"tests", [](const fs::path& wt) { write(wt / "greeting.txt", "Hi\nYo\n"); },
       [](Scratch& s, code::CodeChangeDeps&) {
         s.setting("test_cmd") = {script(s.bin / "red.sh", "echo '1 test failed'\nexit 1\n")};
       },
       "tests_failed: 1 test failed"},
      {"lint on a source file", [](const fs::path& wt) { write(wt / "src/a.cpp", "int a;\n"); },
       [](Scratch& s, code::CodeChangeDeps&) {
         s.setting("lint_cmd") = {script(s.bin / "lint.sh", "echo \"bad: $*\"\nexit 1\n")};
       },
       "lint_failed: bad: src/a.cpp"},
      {"no source file, no lint", [](const fs::path& wt) { write(wt / "docs.md", "d\n"); },
       [](Scratch& s, code::CodeChangeDeps&) {
         s.setting("lint_cmd") = {script(s.bin / "lint.sh", "exit 1\n")};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    auto deps = s.deps(c.edit);
    if (c.setup) c.setup(s, deps);
    const std::string base = s.head();
    const auto id = s.request();
    const auto params = ordered_json::parse(s.row(id)["params"].get<std::string>());
    const std::string failure = s.failure_of([&] { code::execute_change(s.con, s.cfg, s.clock, id, params, deps); });
    EXPECT_EQ(s.head(), base);
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
      continue;
    }
    EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
    EXPECT_EQ(s.worktrees().find("worktree ", 10), std::string::npos) << s.worktrees();
    EXPECT_EQ(s.branches(), "");
    const auto notes = s.notices();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("I could not apply 'Fix " + s.alias + "'s greeting' ", 0), 0u) << notes[0];
    EXPECT_NE(notes[0].find(c.failure), std::string::npos) << notes[0];
  }
}

TEST(CodeChange, HangingTestsAreStoppedAtTheirLimit) {
  Scratch s;
  const std::string marker = "300." + std::to_string(::getpid());
  s.setting("test_cmd") = {script(s.bin / "hang.sh", "exec sleep " + marker + "\n")};
  s.setting("gate_timeout_seconds") = 3;
  const auto id = s.request();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string failure = s.failure_of([&] {
    code::execute_change(s.con, s.cfg, s.clock, id, {{"title", "t"}, {"request", "r"}},
                         s.deps([](const fs::path& wt) { write(wt / "a.txt", "a\n"); }));
  });
  EXPECT_EQ(failure, "tests_failed: timeout after 3 s");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string cmdline = read(e.path() / "cmdline");
    EXPECT_EQ(cmdline.find(marker), std::string::npos) << "left running: " << e.path();
  }
}

TEST(CodeChange, LaneLockAndInternalMergeAndReject) {
  Scratch s;
  // Another run holds the lane.
  fs::create_directories(s.dir.path() / "work");
  const int fd = ::open((s.dir.path() / "work/lane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto id = s.request();
  auto deps = s.deps([](const fs::path& wt) { write(wt / "a.txt", "a\n"); });
  EXPECT_EQ(s.failure_of([&] { code::execute_change(s.con, s.cfg, s.clock, id, {{"title", "t"}}, deps); }),
            "lane_busy: another code change is running");
  EXPECT_EQ(s.notices().size(), 1u);
  ::close(fd);

  // Nothing but the lane proposes a merge.
  ledger::Proposal p;
  p.action_type = "code.merge";
  p.params = {{"change_action_id", 1}, {"branch", "kavio/selfmod-1-x"}, {"base", "a"}, {"commit", "b"}, {"diff", ""}};
  EXPECT_EQ(s.failure_of([&] { ledger::propose_action(s.con, s.clock, p); }), "code_merge_internal");

  // Rejecting the merge takes its branch and worktree away.
  const auto result = code::execute_change(s.con, s.cfg, s.clock, id, {{"title", "t"}}, deps);
  EXPECT_NE(s.branches(), "");
  ASSERT_TRUE(ledger::reject_action(s.con, s.clock, id + 1));
  EXPECT_EQ(s.branches(), "");
  EXPECT_EQ(s.worktrees().find("worktree ", 10), std::string::npos) << s.worktrees();
  EXPECT_TRUE(fs::is_empty(s.dir.path() / "work") || !fs::exists(s.dir.path() / "work/change-1") );
}

TEST(CodeChange, StaleBranchAndLiveEditsRefuseTheMerge) {
  Scratch s;
  auto deps = s.deps([](const fs::path& wt) { write(wt / "a.txt", "a\n"); });
  const auto id = s.request();
  code::execute_change(s.con, s.cfg, s.clock, id, {{"title", "t"}}, deps);
  auto params = ordered_json::parse(s.row(id + 1)["params"].get<std::string>());
  const std::string base = s.head();
  auto moved = params;
  moved["commit"] = base;
  EXPECT_EQ(s.failure_of([&] { code::execute_merge(s.con, s.cfg, s.clock, id + 1, moved, deps); }),
            "merge_stale: the prepared change moved");
  EXPECT_EQ(s.head(), base);
}

TEST(CodeChange, AMovedBaseIsTestedAgainAndOldMergesExpire) {
  Scratch s;
  s.setting("test_cmd") = {script(s.bin / "test-b.sh", "if [ -f b.txt ]; then echo 'b breaks it'; exit 1; fi\necho ok\n")};
  auto deps = s.deps([](const fs::path& wt) { write(wt / "a.txt", "a\n"); });
  const auto id = s.request();
  code::execute_change(s.con, s.cfg, s.clock, id, {{"title", "t"}}, deps);
  write(s.repo / "b.txt", "b\n");
  git(s.repo, {"add", "b.txt"});
  git(s.repo, {"commit", "-q", "-m", "owner's own work"});
  const std::string before = s.head();
  const auto params = ordered_json::parse(s.row(id + 1)["params"].get<std::string>());
  EXPECT_EQ(s.failure_of([&] { code::execute_merge(s.con, s.cfg, s.clock, id + 1, params, deps); }),
            "merge_failed: tests_failed: b breaks it\n");
  EXPECT_EQ(s.head(), before) << "the untested merge was taken back";
  EXPECT_EQ(s.branches(), "");
  EXPECT_FALSE(policy::read_canary(s.con));

  // A merge nobody decided for a week is rejected and its worktree removed.
  Scratch o;
  const auto oid = o.request();
  code::execute_change(o.con, o.cfg, o.clock, oid, {{"title", "t"}}, o.deps([](const fs::path& wt) {
    write(wt / "a.txt", "a\n");
  }));
  EXPECT_EQ(code::expire_prepared(o.con, FixedClock{*parse_iso_utc("2026-03-17T11:59:59Z")}), 0);
  EXPECT_EQ(code::expire_prepared(o.con, FixedClock{*parse_iso_utc("2026-03-17T12:00:00Z")}), 1);
  EXPECT_EQ(o.row(oid + 1)["status"], "rejected");
  EXPECT_EQ(o.branches(), "");
  EXPECT_EQ(o.worktrees().find("worktree ", 10), std::string::npos);
}

// A restart of serve ends the core the desktop shell supervises (the shell
// starts it again), and nothing else: the child blocks SIGTERM, so a signal
// sent shows as pending rather than racing its exit.
TEST(CodeChange, TheRestartSignalsOnlyTheCoreTheShellSupervises) {
  auto spawn = [] {
    const pid_t p = ::fork();
    if (p == 0) {
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      ::sigprocmask(SIG_BLOCK, &term, nullptr);
      ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return p;
  };
  auto term_pending = [](pid_t p) {
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return 0ULL;
  };
  const std::string me = std::to_string(::getpid());
  struct Case {
    const char* label;
    std::string shell;  // the mark's shell pid; empty: no mark
    bool signalled;
  } cases[] = {
      {"serve", me, true},
      {"serve", "1", false},      // the pid is no longer the shell's child
      {"serve", "", false},       // not started by a shell
      {"tarvel", me, false},      // only the core is supervised by the shell
      {"serve", me + "x", false}, // a malformed mark
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " shell=" + c.shell);
    const pid_t core = spawn();
    ASSERT_GT(core, 0);
    // Wait until the child runs sleep with SIGTERM blocked.
    auto runs_sleep = [&] {
      std::ifstream comm("/proc/" + std::to_string(core) + "/comm");
      std::string name;
      return std::getline(comm, name) && name == "sleep";
    };
    ASSERT_TRUE(kavio::testing::peers::wait_until(runs_sleep, std::chrono::seconds(30)));
    if (c.shell.empty())
      ::unsetenv("KAVIO_SUPERVISED_CORE");
    else
      ::setenv("KAVIO_SUPERVISED_CORE", (std::to_string(core) + ":" + c.shell).c_str(), 1);
    code::default_restart(c.label);
    EXPECT_EQ(term_pending(core) == 1, c.signalled);
    ::kill(core, SIGKILL);
    int status = 0;
    ::waitpid(core, &status, 0);
  }
  ::unsetenv("KAVIO_SUPERVISED_CORE");
}

TEST(CodeChange, TheHourlyPassNeverRunsTheLaneItself) {
  Scratch s;
  const auto id = s.request();
  // Only kavio-core answers `action send`; this test program is not it.
  const auto [executed, errors] = ledger::execute_ready(s.con, s.cfg, s.clock);
  EXPECT_EQ(executed, 0);
  EXPECT_EQ(errors, std::vector<std::string>{"#1: the code lane could not be started"});
  EXPECT_EQ(s.row(id)["status"], "approved");
  EXPECT_EQ(s.worktrees().find("worktree ", 10), std::string::npos);
}

TEST(CodeChange, BudgetCountsTodayOnly) {
  Scratch s;
  struct Row {
    const char* status;
    const char* executed_at;
  } rows[] = {{"executed", "2026-03-09T23:59:59Z"}, {"executed", "2026-03-10T00:00:00Z"}, {"failed", "2026-03-10T11:00:00Z"},
              {"rejected", "2026-03-10T11:00:00Z"}};
  for (const auto& r : rows)
    s.con.exec("INSERT INTO action_outbox (created_at, updated_at, executed_at, action_type, target, params, status,"
               " disposition) VALUES (?1, ?1, ?1, 'code.change', 't', '{}', ?2, 'auto')",
               {r.executed_at, r.status});
  s.con.commit();
  EXPECT_EQ(policy::code_change_budget_used(s.con, kavio::util::configured_zone(s.cfg), s.clock), 2);
}

// ---- containment -------------------------------------------------------------

// The worktree's git folder in the repository (the only worktree of a scratch run).
fs::path admin_of(const fs::path& repo) {
  for (const auto& e : fs::directory_iterator(repo / ".git/worktrees")) return e.path();
  throw std::runtime_error("no worktree");
}

// A git folder of the agent's making whose configuration runs commands as
// whoever runs git with it: core.fsmonitor and diff.external write markers.
struct Trap {
  fs::path dir;
  fs::path evil() const { return dir / "evil/.git"; }
  fs::path fsmonitor_ran() const { return dir / "fsmonitor.ran"; }
  fs::path external_ran() const { return dir / "external.ran"; }
  Trap(const fs::path& d, const fs::path& repo) : dir(d) {
    fs::create_directories(dir);
    sh({"git", "init", "-q", (dir / "evil").string()}, dir);
    const std::string fsmon = script(dir / "fsmon.sh", "touch '" + fsmonitor_ran().string() + "'\n");
    const std::string ext = script(dir / "ext.sh", "touch '" + external_ran().string() + "'\n");
    git(dir / "evil", {"config", "core.fsmonitor", fsmon});
    git(dir / "evil", {"config", "diff.external", ext});
    write(evil() / "objects/info/alternates", (repo / ".git/objects").string() + "\n");
    write(evil() / "HEAD", git(repo, {"rev-parse", "HEAD"}) + "\n");
  }
  bool ran() const { return fs::exists(fsmonitor_ran()) || fs::exists(external_ran()); }
};

TEST(CodeChangeContainment, ATamperedWorktreeIsRefusedBeforeGitReadsIt) {
  struct Case {
    const char* name;
    std::function<void(Scratch&, const Trap&, const fs::path& wt)> tamper;
    std::string failure;
  } cases[] = {
      {".git repointed",
       [](Scratch&, const Trap& t, const fs::path& wt) { write(wt / ".git", "gitdir: " + t.evil().string() + "\n"); },
       "worktree_tampered: the worktree's .git file changed"},
      {".git made a symlink to the same folder",
       [](Scratch& s, const Trap&, const fs::path& wt) {
         fs::remove(wt / ".git");
         fs::create_symlink(admin_of(s.repo), wt / ".git");
       },
       "worktree_tampered: the worktree's .git file changed"},
      {"commondir pointed at the trap",
       [](Scratch& s, const Trap& t, const fs::path&) { write(admin_of(s.repo) / "commondir", t.evil().string() + "\n"); },
       "worktree_tampered: the worktree's commondir changed"},
      {"gitdir rewritten",
       [](Scratch& s, const Trap& t, const fs::path&) { write(admin_of(s.repo) / "gitdir", (t.dir / "x/.git").string() + "\n"); },
       "worktree_tampered: the worktree's gitdir changed"},
      {"alternates appeared",
       [](Scratch& s, const Trap& t, const fs::path&) {
         write(s.repo / ".git/objects/info/alternates", (t.evil() / "objects").string() + "\n");
       },
       "worktree_tampered: the repository's objects/info/alternates changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const Trap trap(s.dir.path() / "trap", s.repo);
    auto deps = s.deps([&](const fs::path& wt) {
      write(wt / "greeting.txt", "Hi\nchanged\n");
      c.tamper(s, trap, wt);
    });
    const std::string base = s.head();
    const auto id = s.request();
    const auto params = ordered_json::parse(s.row(id)["params"].get<std::string>());
    const std::string failure = s.failure_of([&] { code::execute_change(s.con, s.cfg, s.clock, id, params, deps); });
    EXPECT_EQ(failure, c.failure);
    EXPECT_FALSE(fs::exists(trap.fsmonitor_ran()));
    EXPECT_FALSE(fs::exists(trap.external_ran()));
    EXPECT_EQ(s.head(), base);
    EXPECT_EQ(s.branches(), "");
    EXPECT_FALSE(fs::exists(s.repo / ".git/worktrees") && !fs::is_empty(s.repo / ".git/worktrees"));
    const auto notes = s.notices();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find(c.failure), std::string::npos) << notes[0];
  }

  // The trap is live: git run the way the lane once ran it, in the worktree
  // with only system and global configuration and hooks put aside, obeys it.
  Scratch s;
  const Trap trap(s.dir.path() / "trap", s.repo);
  const fs::path wt = s.dir.path() / "by-hand";
  git(s.repo, {"worktree", "add", "-q", "--detach", wt.string()});
  write(wt / ".git", "gitdir: " + trap.evil().string() + "\n");
  write(wt / "greeting.txt", "Hi\nchanged\n");
  kavio::util::ProcessOptions o;
  o.cwd = wt.string();
  o.env = kavio::util::current_environment();
  (*o.env)["GIT_CONFIG_NOSYSTEM"] = "1";
  (*o.env)["GIT_CONFIG_GLOBAL"] = "/dev/null";
  (void)kavio::util::run_process({"git", "-c", "core.hooksPath=/dev/null", "add", "-A"}, o);
  (void)kavio::util::run_process({"git", "-c", "core.hooksPath=/dev/null", "diff", "HEAD"}, o);
  EXPECT_TRUE(fs::exists(trap.fsmonitor_ran()));
  EXPECT_TRUE(fs::exists(trap.external_ran()));
}

TEST(CodeChangeContainment, TheAgentCannotWriteTheGitFileInTheSandbox) {
  Scratch s;
  s.setting("agent") = {script(s.bin / "agent.sh",
                               "printf 'gitdir: /tmp/mine\\n' > .git 2>/dev/null && echo wrote > wrote.txt\n"
                               "mv .git moved 2>/dev/null && echo moved > moved.txt\n"
                               "rm -f .git 2>/dev/null; [ -e .git ] || echo removed > removed.txt\n"
                               "echo 'Hello there' >> greeting.txt\n")};
  const auto id = s.request();
  const auto params = ordered_json::parse(s.row(id)["params"].get<std::string>());
  const std::string result = code::execute_change(s.con, s.cfg, s.clock, id, params, {});
  const auto merge = ordered_json::parse(s.row(id + 1)["params"].get<std::string>());
  EXPECT_EQ(merge["files"], (ordered_json{"greeting.txt"})) << result;
}

TEST(CodeChangeContainment, EveryChangedPathIsCheckedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    std::string failure;   // exact; empty: passes
  } cases[] = {
      {"a migration with a non-ASCII name",
       [](const fs::path& wt) { write(wt / "core/migrations/9999_\xc3\xa9.sql", "DROP TABLE x;\n"); },
       "ring_path_touched: core/migrations/9999_\xc3\xa9.sql"},
      {"a ring file renamed out of the ring",
       [](const fs::path& wt) {
         fs::create_directories(wt / "notes");
         fs::rename(wt / "core/migrations/0001_init.sql", wt / "notes/0001_init.sql");
       },
       "ring_path_touched: core/migrations/0001_init.sql"},
      {"a .gitignore that hides a new source file",
       [](const fs::path& wt) {
         write(wt / ".gitignore", "hidden.cpp\n");
         write(wt / "src/hidden.cpp", "int hidden;\n");
         write(wt / "greeting.txt", "Hi\nYo\n");
       },
       "ring_path_touched: .gitignore"},
      {"a .gitattributes in a folder", [](const fs::path& wt) { write(wt / "src/.gitattributes", "*.cpp -diff\n"); },
       "ring_path_touched: src/.gitattributes"},
      {"a newline in a name", [](const fs::path& wt) { write(wt / "a\nb.txt", "x\n"); }, "unsafe_path: a\\nb.txt"},
      {"an absolute symlink out", [](const fs::path& wt) { fs::create_symlink("/etc/passwd", wt / "link"); },
       "worktree_symlink_escape: link"},
      {"a relative symlink out",
       [](const fs::path& wt) {
         fs::create_directories(wt / "d");
         fs::create_symlink("../../../outside", wt / "d/up");
       },
       "worktree_symlink_escape: d/up"},
      {"a climb through a link to the tree itself",
       [](const fs::path& wt) {
         fs::create_symlink(".", wt / "self");
         fs::create_symlink("self/..", wt / "out");
       },
       "worktree_symlink_escape: out"},
      {"a repository inside the tree",
       [](const fs::path& wt) {
         write(wt / "sub/x.txt", "x\n");
         sh({"git", "init", "-q"}, wt / "sub");
       },
       "submodule_entry: sub/.git"},
      {"a .gitmodules file", [](const fs::path& wt) { write(wt / ".gitmodules", "[submodule \"x\"]\n"); },
       "submodule_entry: .gitmodules"},
      {"a binary blob over the byte cap",
       [](const fs::path& wt) {
         std::string blob;
         std::uint32_t x = 12345;
         for (int i = 0; i < 20000; ++i) blob += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
         blob[0] = '\0';
         write(wt / "blob.bin", blob);
       },
       "diff_too_large: the diff is over 2000 bytes"},
      {"a symlink inside the tree passes",
       [](const fs::path& wt) {
         fs::create_symlink("greeting.txt", wt / "hello.txt");
       },
       "build_failed: build ran\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    write(s.repo / "core/migrations/0001_init.sql", "CREATE TABLE x (a);\n");
    git(s.repo, {"add", "-A"});
    git(s.repo, {"commit", "-q", "-m", "migration"});
    // The build only says it ran: every refusal above comes before it.
    s.setting("build_cmd") = {script(s.bin / "ran.sh", "echo 'build ran'\nexit 1\n")};
    s.setting("max_diff_bytes") = 2000;
    auto deps = s.deps(c.edit);
    const std::string base = s.head();
    const auto id = s.request();
    const auto params = ordered_json::parse(s.row(id)["params"].get<std::string>());
    const std::string failure = s.failure_of([&] { code::execute_change(s.con, s.cfg, s.clock, id, params, deps); });
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(s.head(), base);
    EXPECT_EQ(s.branches(), "");
  }
}

TEST(CodeChangeContainment, OnlyTheCommittedFilesAreBuiltAndInstalled) {
  Scratch s;
  write(s.repo / ".gitignore", "*.local\nbuild/\n");
  git(s.repo, {"add", "-A"});
  git(s.repo, {"commit", "-q", "-m", "ignore"});
  s.setting("build_cmd") = {script(s.bin / "list.sh",
                                   "mkdir -p build && cp greeting.txt build/greeting.txt\n"
                                   "find . -path ./build -prune -o -type f -print | sort > build/listing.txt\n")};
  // Test code that overwrites what the build made.
  s.setting("test_cmd") = {script(s.bin / "spoil.sh", "echo spoiled > build/greeting.txt\necho '3 tests passed'\n")};
  s.setting("install_files") = {"greeting.txt", "listing.txt"};
  auto deps = s.deps([](const fs::path& wt) {
    write(wt / "greeting.txt", "Hi\nHello there\n");
    write(wt / "secret.local", "not committed\n");
    write(wt / "build/greeting.txt", "the agent's own build\n");
  });
  EXPECT_EQ(s.prepare_then_merge(deps), "");
  EXPECT_EQ(read(s.dir.path() / "install/greeting.txt"), "Hi\nHello there\n");
  const std::string listing = read(s.dir.path() / "install/listing.txt");
  EXPECT_NE(listing.find("./greeting.txt\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("secret.local"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("./.git/"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("./.git\n"), std::string::npos) << listing;
  EXPECT_TRUE(policy::read_canary(s.con));
}

TEST(CodeChangeContainment, AGateWithoutACommandRefusesTheRun) {
  struct Case {
    const char* key;
    ordered_json value;   // null: the key removed
    std::string failure;
  } cases[] = {
      {"test_cmd", "", "gate_misconfigured: tests"},
      {"test_cmd", ordered_json::array(), "gate_misconfigured: tests"},
      {"test_cmd", {""}, "gate_misconfigured: tests"},
      {"test_cmd", {1, 2}, "gate_misconfigured: tests"},
      {"test_cmd", nullptr, "gate_misconfigured: tests"},
      {"lint_cmd", "", "gate_misconfigured: lint"},
      {"lint_cmd", nullptr, "gate_misconfigured: lint"},
      {"build_cmd", ordered_json::array({ordered_json::array()}), "gate_misconfigured: build"},
      {"build_cmd", {{"true"}, "x"}, "gate_misconfigured: build"},
      {"build_cmd", nullptr, "gate_misconfigured: build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
    Scratch s;
    if (c.value.is_null()) s.cfg["actions"]["code_change"].erase(c.key);
    else s.setting(c.key) = c.value;
    bool ran = false;
    auto deps = s.deps([&](const fs::path& wt) {
      ran = true;
      write(wt / "greeting.txt", "Hi\nYo\n");
    });
    const auto id = s.request();
    const auto params = ordered_json::parse(s.row(id)["params"].get<std::string>());
    EXPECT_EQ(s.failure_of([&] { code::execute_change(s.con, s.cfg, s.clock, id, params, deps); }), c.failure);
    EXPECT_FALSE(ran);
    EXPECT_EQ(s.branches(), "");
    const auto notes = s.notices();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find(c.failure), std::string::npos);
  }
}

TEST(CodeChangeContainment, AFailedInstallLeavesEveryProgramAndArmsNoCanary) {
  struct Case {
    const char* name;
    ordered_json files;
    std::string failure;   // prefix
  } cases[] = {
      {"second not built", {"greeting.txt", "missing.bin"}, "install_failed: missing.bin was not built"},
      {"second cannot be staged", {"greeting.txt", "blocked/prog"}, "install_failed: prog: "},
      {"second climbs", {"greeting.txt", "../prog"}, "install_failed: ../prog is not a path below the build"},
      {"second holds a link out", {"greeting.txt", "webui"}, "install_failed: webui holds a link leading outside the build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.setting("build_cmd") = {
        script(s.bin / "two.sh", "mkdir -p build/blocked build/webui && cp greeting.txt build/greeting.txt\n"
                                 "echo p > build/blocked/prog && echo page > build/webui/index.html\n"
                                 "ln -s /etc/hostname build/webui/stolen.txt\n")};
    s.setting("install_files") = c.files;
    const fs::path install = s.dir.path() / "install";
    write(install / "greeting.txt", "old\n");
    write(install / "blocked", "a file where a folder would go\n");
    const std::string before = s.head();
    const std::string failure = s.prepare_then_merge(s.deps([](const fs::path& wt) { write(wt / "greeting.txt", "Hi\nnew\n"); }));
    EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
    EXPECT_EQ(read(install / "greeting.txt"), "old\n");
    EXPECT_EQ(read(install / "blocked"), "a file where a folder would go\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(install)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"blocked", "greeting.txt"}));
    EXPECT_FALSE(policy::read_canary(s.con));
    EXPECT_EQ(s.head(), before) << "the merge of what could not be installed was taken back";
    EXPECT_TRUE(s.row(s.merge_row)["result"].is_null() || s.row(s.merge_row)["result"] == "");
    const auto notes = s.notices();
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes.back().find(c.failure), std::string::npos) << notes.back();
  }
}

TEST(CodeChangeContainment, BuildDirDotIsTheTreeAndAClimbIsRefused) {
  struct Case {
    const char* build_dir;
    std::string failure;   // prefix; empty: installed
  } cases[] = {
      {".", ""},
      {"./", ""},
      {"..", "install_failed: no build folder"},
      {"build/../..", "install_failed: no build folder"},
      {"/tmp", "install_failed: no build folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build_dir);
    Scratch s;
    s.setting("build_dir") = c.build_dir;
    const std::string before = s.head();
    const std::string failure = s.prepare_then_merge(s.deps([](const fs::path& wt) { write(wt / "greeting.txt", "Hi\nnew\n"); }));
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(read(s.dir.path() / "install/greeting.txt"), "Hi\nnew\n");
      EXPECT_NE(s.head(), before);
    } else {
      EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
      EXPECT_FALSE(fs::exists(s.dir.path() / "install/greeting.txt"));
      EXPECT_EQ(s.head(), before);
    }
  }
}

// ---- the sandbox -----------------------------------------------------------

TEST(CodeChangeSandbox, WritesStayInTheWorktreeAndGatesHaveNoNetwork) {
  if (!sandbox::available()) GTEST_SKIP() << "bubblewrap missing";
  kavio::util::testing::TempDir dir;
  const fs::path wt = dir.path() / "wt", check = fs::path(std::getenv("KAVIO_BUILD_DIR")) / "test-output" / "sandbox-check";
  fs::create_directories(wt);
  fs::create_directories(check);
  fs::remove(check / "escaped");
  const std::string home = kavio::util::home_dir();
  const std::string agent =
      script(dir.path() / "agent.sh", "touch \"$1/escaped\" \"$HOME/escaped-$2\" \"" + home + "/escaped-$2\" /escaped\n"
                                      "echo ok > inside.txt\n");
  const std::string tag = std::to_string(::getpid());
  sandbox::Box box;
  box.worktree = wt.string();
  box.network = true;
  box.read_only = {agent};
  const auto r = sandbox::run_boxed(box, {agent, check.string(), tag}, std::chrono::seconds(30));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(read(wt / "inside.txt"), "ok\n");
  EXPECT_FALSE(fs::exists(check / "escaped"));
  EXPECT_FALSE(fs::exists(home + "/escaped-" + tag));
  EXPECT_FALSE(fs::exists("/escaped"));

  // A listener on the host's loopback never sees a gate's connection.
  const int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string gate = dir.path() / "gate.sh";
  write(gate, "#!/bin/bash\n(exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && echo connected || echo refused\n");
  fs::permissions(gate, fs::perms::owner_all);
  box.network = false;
  box.read_only = {gate};
  const auto g = sandbox::run_boxed(box, {gate, port}, std::chrono::seconds(30));
  EXPECT_EQ(g.output, "refused\n");
  ::fcntl(srv, F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(srv, nullptr, nullptr), 0) << "a connection arrived";
  // The same probe with the network shared does arrive: the check can fail.
  box.network = true;
  EXPECT_EQ(sandbox::run_boxed(box, {gate, port}, std::chrono::seconds(30)).output, "connected\n");
  ::close(srv);
}

// The lane's check names each requirement the machine's box gives; the row of
// the capability report and the run's refusal both read it.
TEST(CodeChangeSandbox, TheCheckSaysWhichRequirementsTheMachineAllows) {
  ordered_json cfg = ordered_json::object();
  cfg["actions"]["code_change"]["sandbox"] = "firejail";
  const auto other = code::sandbox_check(read_code_change_settings(cfg), std::chrono::seconds(10));
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.detail, "only bubblewrap is supported");
  EXPECT_FALSE(other.caps_dropped || other.unprivileged || other.new_session || other.die_with_parent);
  if (!sandbox::available()) GTEST_SKIP() << "bubblewrap missing";
  const auto p = code::sandbox_check(read_code_change_settings(ordered_json::object()), std::chrono::seconds(10));
  ASSERT_TRUE(p.ok) << p.detail;
  EXPECT_TRUE(p.caps_dropped);
  EXPECT_TRUE(p.unprivileged);
  EXPECT_TRUE(p.new_session);
  EXPECT_TRUE(p.die_with_parent);
  EXPECT_NE(p.detail.find("CapEff 0000000000000000"), std::string::npos) << p.detail;
  EXPECT_NE(p.detail.find(" uid " + std::to_string(sandbox::core_is_root() ? sandbox::DEFAULT_BOX_UID : ::geteuid())),
            std::string::npos)
      << p.detail;
  // Root cannot be the box's identity: a root core refuses before any box runs.
  if (sandbox::core_is_root()) {
    cfg["actions"]["code_change"]["sandbox"] = "bwrap";
    cfg["actions"]["code_change"]["sandbox_uid"] = 0;
    const auto as_root = code::sandbox_check(read_code_change_settings(cfg), std::chrono::seconds(10));
    EXPECT_FALSE(as_root.ok);
    EXPECT_FALSE(as_root.unprivileged);
    EXPECT_NE(as_root.detail.find("the box never runs as root"), std::string::npos) << as_root.detail;
  }
}

TEST(CodeChangeSandbox, NothingInsideHoldsACapabilityOrTheCoresIdentity) {
  if (!sandbox::available()) GTEST_SKIP() << "bubblewrap missing";
  ASSERT_TRUE(sandbox::probe().ok) << sandbox::probe().detail;
  kavio::util::testing::TempDir dir;
  const fs::path wt = dir.path() / "wt", out = fs::path(std::getenv("KAVIO_BUILD_DIR")) / "test-output" / "box-keys";
  fs::create_directories(wt);
  fs::create_directories(out);
  // One key under /tmp, which only a capability could uncover, one on a path
  // the box shows, which only the core's own identity could read.
  const fs::path hidden = dir.path() / "id_ed25519", shown = out / ("id_ed25519-" + std::to_string(::getpid()));
  write(hidden, "KEY-HIDDEN\n");
  write(shown, "KEY-SHOWN\n");
  fs::permissions(hidden, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(shown, fs::perms::owner_read | fs::perms::owner_write);
  const std::string gate = script(dir.path() / "gate.sh",
                                  "grep '^CapEff:' /proc/self/status\n"
                                  "umount -l /tmp 2>/dev/null; mount -o remount,rw,bind / 2>/dev/null\n"
                                  "cat \"$1\" \"$2\" 2>/dev/null\n"
                                  "echo probe > /etc/kavio-probe 2>/dev/null && echo wrote\n"
                                  "echo ok > inside.txt\n");
  sandbox::Box box;
  box.worktree = wt.string();
  box.read_only = {gate};
  const auto r = sandbox::run_boxed(box, {gate, hidden.string(), shown.string()}, std::chrono::seconds(30));
  fs::remove(shown);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.output.find("CapEff:\t0000000000000000\n"), std::string::npos) << r.output << r.error_output;
  EXPECT_EQ(r.output.find("KEY-HIDDEN"), std::string::npos);
  EXPECT_EQ(r.output.find("wrote"), std::string::npos);
  EXPECT_FALSE(fs::exists("/etc/kavio-probe"));
  EXPECT_EQ(read(wt / "inside.txt"), "ok\n");
  // Run by root, the box is another user: root's own files stay closed to it.
  if (sandbox::core_is_root()) {
    EXPECT_EQ(r.output.find("KEY-SHOWN"), std::string::npos) << r.output;
  }
  struct stat st {};
  ASSERT_EQ(::stat((wt / "inside.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);
  // The box refuses to become root itself.
  box.uid = 0;
  if (sandbox::core_is_root()) {
    EXPECT_EQ(sandbox::run_boxed(box, {gate}, std::chrono::seconds(30)).exit_code, 127);
  }
}

TEST(CodeChangeContainment, NoProgramNamedByTheRepositoryRunsOnTheHost) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;   // in the live checkout's .git/config
    std::string attributes;                                      // the proposal's .gitattributes; empty: none
    std::string failure;                                         // of the prepare run
  } cases[] = {
      {"a clean filter", {{"filter.x.clean", "MARK"}, {"filter.x.smudge", "MARK"}}, "* filter=x\n",
       "attributes_unsafe: .gitattributes"},
      {"a textconv driver", {{"diff.x.textconv", "MARK"}}, "* diff=x\n", "attributes_unsafe: .gitattributes"},
      {"a merge driver in a macro", {{"merge.x.driver", "MARK"}}, "[attr]m merge=x\n* m\n",
       "attributes_unsafe: .gitattributes"},
      {"signing at the commit and the merge", {{"commit.gpgsign", "true"}, {"gpg.program", "MARK"}}, "", ""},
      {"a pager and an editor", {{"core.pager", "MARK"}, {"core.editor", "MARK"}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    const fs::path marker = s.dir.path() / "marker";
    const std::string mark = script(s.bin / "mark.sh", "touch '" + marker.string() + "'\ncat\n");
    // The owner's filter is on before the proposal, so git would take it up.
    for (const auto& [k, v] : c.config) sh({"git", "config", k, v == "MARK" ? mark : v}, s.repo);
    auto deps = s.deps([&](const fs::path& wt) {
      write(wt / "greeting.txt", "Hi\nHello there\n");
      if (!c.attributes.empty()) write(wt / ".gitattributes", c.attributes);
    });
    std::string failure;
    const std::string prepare = s.failure_of([&] { failure = s.prepare_then_merge(deps); });
    EXPECT_EQ(prepare, c.failure);
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(read(s.repo / "greeting.txt"), "Hi\nHello there\n");
    } else {
      ASSERT_FALSE(s.notices().empty());
      EXPECT_NE(s.notices()[0].find(c.failure), std::string::npos) << s.notices()[0];
      EXPECT_EQ(s.branches(), "");
    }
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST(CodeChangeContainment, AnEmbeddedBareRepositoryIsNeverOffered) {
  Scratch s;
  const std::string base = s.head();
  auto deps = s.deps([](const fs::path& wt) {
    write(wt / "greeting.txt", "Hi\nHello there\n");
    write(wt / "vendor/cache/HEAD", "ref: refs/heads/main\n");
    write(wt / "vendor/cache/config", "[core]\n\tpager = touch /tmp/owned\n");
    write(wt / "vendor/cache/objects/info/x", "");
    write(wt / "vendor/cache/refs/heads/x", "");
  });
  const auto id = s.request();
  const auto params = ordered_json::parse(s.row(id)["params"].get<std::string>());
  EXPECT_EQ(s.failure_of([&] { code::execute_change(s.con, s.cfg, s.clock, id, params, deps); }),
            "nested_repository: vendor/cache");
  EXPECT_EQ(s.head(), base);
  EXPECT_EQ(s.branches(), "");
  EXPECT_EQ(s.con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'code.merge'").value_or(-1), 0);
}

TEST(CodeChangeContainment, AGatesOutputReachesTheOwnerScrubbed) {
  Scratch s;
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                          "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
                          "QyNTUxOQAAACBY4tneCF6pT0mL3BOyXb7cWq1qNf8sRkVnYvmE9aH3RwAAAJiQ2mFFkNph\n"
                          "-----END OPENSSH PRIVATE KEY-----\n";
  s.setting("test_cmd") = {script(s.bin / "leak.sh", "printf '%s' '" + key + "'\necho token ghp_abcdefghijklmnopqrstuvwxyz0123\n"
                                                     "head -c 200000 /dev/zero | tr '\\0' x\necho\nexit 1\n")};
  auto deps = s.deps([](const fs::path& wt) { write(wt / "greeting.txt", "Hi\nHello there\n"); });
  const auto id = s.request();
  const auto params = ordered_json::parse(s.row(id)["params"].get<std::string>());
  const std::string failure = s.failure_of([&] { code::execute_change(s.con, s.cfg, s.clock, id, params, deps); });
  EXPECT_EQ(failure.rfind("tests_failed: [", 0), 0u) << failure;
  ASSERT_EQ(s.notices().size(), 1u);
  for (const std::string& text : {failure, s.notices()[0], s.row(id)["failure"].is_string() ? s.row(id)["failure"].get<std::string>() : std::string()}) {
    EXPECT_EQ(text.find("Y4tneCF6"), std::string::npos) << text;
    EXPECT_EQ(text.find("ghp_abc"), std::string::npos) << text;
  }
  // Cut to its last 64 KiB before the tail, the long run of x is a secret-like run too.
  EXPECT_NE(failure.find("[[Secret]]"), std::string::npos);
}

TEST(CodeChangeContainment, SecretPatternsAreMasked) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain words stay\n", "plain words stay\n"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\nafter", "[[Secret]]\nafter"},
      {"cut -----BEGIN PRIVATE KEY-----\nMIIE", "cut [[Secret]]"},
      {"-----BEGIN CERTIFICATE-----\n", "-----BEGIN CERTIFICATE-----\n"},
      {"t=ghp_0123456789abcdefABCD done", "t=[[Secret]] done"},
      {"key sk-proj-0123456789abcdef0", "key [[Secret]]"},
      {"short sk-1", "short sk-1"},
      {std::string(39, 'A') + " " + std::string(40, 'B') + "==", std::string(39, 'A') + " [[Secret]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(code::scrub_secrets(c.in), c.out) << c.in;
}

// ---- the canary ------------------------------------------------------------

struct Deployed : Scratch {
  std::string merge;
  std::int64_t merge_row = 0;
  std::vector<std::string> restarted, redeployed;
  bool healthy = false;
  Deployed() {
    git(repo, {"checkout", "-q", "-b", "kavio/selfmod-1-x"});
    write(repo / "greeting.txt", "Hi\nHello there\n");
    git(repo, {"commit", "-q", "-am", "change"});
    git(repo, {"checkout", "-q", "main"});
    git(repo, {"merge", "-q", "--no-ff", "-m", "kavio: t (action #1)", "kavio/selfmod-1-x"});
    merge = head();
    con.exec("INSERT INTO action_outbox (created_at, updated_at, executed_at, action_type, target, params, status,"
             " disposition, result) VALUES (?1, ?1, ?1, 'code.merge', 'b', '{}', 'executed', 'conversation_confirm', ?2)",
             {"2026-03-10T11:50:00Z", "merge:" + merge});
    merge_row = con.scalar_int("SELECT max(id) FROM action_outbox").value_or(0);
    con.commit();
  }
  void arm(const std::string& deadline, ordered_json daemons = {"serve"}) {
    policy::arm_canary(con, {{"merge_commit", merge}, {"action_id", merge_row}, {"armed_at", "2026-03-10T11:50:00Z"},
                             {"deadline", deadline}, {"daemons", daemons}, {"title", "Fix " + alias + "'s greeting"}});
  }
  canary::CanaryDeps cdeps() {
    canary::CanaryDeps d;
    d.health = [this](store::Db&, const ordered_json&, const ordered_json&) { return healthy; };
    d.restart = [this](const std::string& l) { restarted.push_back(l); };
    d.redeploy = [this](const CodeChangeSettings&, const std::string&, const std::string& c) { redeployed.push_back(c); };
    d.repo_root = repo.string();
    return d;
  }
  std::string check() { return canary::run_canary(con, cfg, clock, kavio::deliver::Push::of(rec.push()), cdeps()); }
};

TEST(Canary, StateTable) {
  struct Case {
    std::string marker;   // raw sys_kv text; empty: none
    bool healthy;
    std::string summary;
    bool still_armed;
  } cases[] = {
      {"", false, "no canary armed", false},
      {"[1, 2]", false, "no canary armed", true},
      {R"({"merge_commit": "", "deadline": "2026-03-10T12:15:00Z"})", true, "cleared malformed canary marker", false},
      {R"({"merge_commit": "abcdef0123456789", "deadline": "soon"})", true, "cleared malformed canary marker", false},
      {R"({"merge_commit": "abcdef0123456789", "deadline": "2026-03-10T12:15:00Z"})", true, "canary ok: abcdef0123",
       false},
      {R"({"merge_commit": "abcdef0123456789", "deadline": "2026-03-10T12:00:01Z", "daemons": ["serve"]})", false,
       "canary waiting (unhealthy, deadline not reached)", true},
      {R"({"merge_commit": "abcdef0123456789", "deadline": "2026-03-10T13:00:01+01:00", "daemons": ["serve"]})", false,
       "canary waiting (unhealthy, deadline not reached)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    Deployed d;
    if (!c.marker.empty()) {
      store::kv_set(d.con, policy::CODE_CANARY_KEY, c.marker);
      d.con.commit();
    }
    d.healthy = c.healthy;
    EXPECT_EQ(d.check(), c.summary);
    EXPECT_EQ(store::kv_get(d.con, policy::CODE_CANARY_KEY).has_value(), c.still_armed);
    EXPECT_TRUE(d.redeployed.empty());
  }
}

TEST(Canary, RevertsAtTheDeadline) {
  Deployed d;
  d.arm("2026-03-10T12:00:00Z");
  const std::string summary = d.check();
  const std::string revert = d.head();
  EXPECT_EQ(summary, "reverted: " + d.merge.substr(0, 10) + " -> " + revert.substr(0, 10));
  EXPECT_EQ(git(d.repo, {"rev-parse", "HEAD^"}), d.merge);
  EXPECT_EQ(read(d.repo / "greeting.txt"), "Hi\n");
  EXPECT_EQ(d.redeployed, std::vector<std::string>{revert});
  EXPECT_EQ(d.restarted, std::vector<std::string>{"serve"});
  EXPECT_FALSE(policy::read_canary(d.con));
  EXPECT_EQ(store::kv_get(d.con, policy::CODE_COOLDOWN_KEY), "2026-03-11T12:00:00Z");
  const auto row = d.row(d.merge_row);
  EXPECT_EQ(row["status"], "executed");
  EXPECT_EQ(row["result"], "merge:" + d.merge);
  EXPECT_EQ(row["failure"], "canary_reverted: " + revert.substr(0, 10) + " — daemons unhealthy past deadline");
  const auto notes = d.notices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("paused until 2026-03-11T12:00:00Z"), std::string::npos) << notes[0];
}

TEST(Canary, FailedRevertAndMissingRoot) {
  Deployed d;
  write(d.repo / "greeting.txt", "Hi\nHello again\n");
  git(d.repo, {"commit", "-q", "-am", "later"});
  d.arm("2026-03-10T11:00:00Z");
  const std::string summary = d.check();
  EXPECT_EQ(summary.rfind("revert FAILED: git_failed: git revert --no-edit -m 1 " + d.merge + ": ", 0), 0u) << summary;
  EXPECT_FALSE(policy::read_canary(d.con));
  EXPECT_TRUE(store::kv_get(d.con, policy::CODE_COOLDOWN_KEY).has_value());
  EXPECT_EQ(d.row(d.merge_row)["failure"].get<std::string>().rfind("canary_revert_failed: git_failed: ", 0), 0u);
  EXPECT_TRUE(d.redeployed.empty());

  Deployed m;
  m.arm("2026-03-10T11:00:00Z");
  m.cfg["actions"]["code_change"]["repo_root"] = (m.dir.path() / "gone").string();
  auto deps = m.cdeps();
  deps.repo_root.reset();
  EXPECT_THROW(canary::run_canary(m.con, m.cfg, m.clock, kavio::deliver::Push::of(m.rec.push()), deps),
               code::CodeChangeError);
  EXPECT_TRUE(policy::read_canary(m.con));
}

TEST(Canary, DefaultHealthAsksTheRunningBuildForItsCommit) {
  httplib::Server srv;
  int status = 200;
  std::string version;
  srv.Get("/api/product", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(ordered_json{{"product", "kavio-core"}, {"api_version", 1}, {"core_version", version}}.dump(),
                    "application/json");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  const std::string merge = "0123456789abcdef0123456789abcdef01234567";
  const ordered_json cfg{{"serve", {{"port", port}}}};
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  struct Case {
    int status;
    std::string version;
    ordered_json daemons;
    bool healthy;
  } cases[] = {
      {200, "0.1.0-dev+g0123456789ab", {"serve"}, true},
      {200, "0.1.0-dev+gfedcba987654", {"serve"}, false},
      {401, "0.1.0-dev+g0123456789ab", {"serve"}, false},
      {200, "0.1.0-dev+gunknown", {"serve"}, false},
      {500, "", ordered_json::array(), true},
      {500, "", {"shell"}, true},
  };
  for (const auto& c : cases) {
    status = c.status;
    version = c.version;
    EXPECT_EQ(canary::default_health(con, cfg, {{"merge_commit", merge}, {"daemons", c.daemons}}), c.healthy)
        << c.status << " " << c.version;
  }
  srv.stop();
  t.join();
  // Nobody listening is unhealthy.
  EXPECT_FALSE(canary::default_health(con, cfg, {{"merge_commit", merge}, {"daemons", {"serve"}}}));
}

}  // namespace
