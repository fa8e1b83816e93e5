/*
 * Checks the command line at two levels. The CommandTable tests build the parser in this process
 * and look at the outcome it returns: an exit status and texts, or a handler key with argument
 * values. The Entry tests, apart from the one on verbs, start the built kavio-core program from
 * KAVIO_BUILD_DIR on a temporary profile, compare its output and status, and then open the same
 * SQLite file to see what it stored. Fake servers for push messages, the model and Google sign-in
 * take the place of the network. Within a test the runs share one profile, so their order matters:
 * later steps count on rows and ids that earlier ones left.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/calendar_account.hpp"
#include "jobs/runner.hpp"
#include "keychain/keychain.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/peer_process.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace cli = kavio::cli;

namespace {

// The folder "profile" in `home`, named by QUENDO_DB and QUENDO_CONFIG.
std::filesystem::path use_profile(kavio::util::testing::TempHome& home) {
  // The folder is made here, but neither file is: the database appears when something first opens
  // it, and a test that needs settings writes config.yaml itself. Tests that start the program
  // without an env of their own count on the child seeing the two variables set below.
  const std::filesystem::path profile = home / "profile";
  std::filesystem::create_directories(profile);
  home.env().set("QUENDO_DB", (profile / "quendo.db").string());
  home.env().set("QUENDO_CONFIG", (profile / "config.yaml").string());
  return profile;
}

// A new parser is built for each call, so an option value or count from one command line cannot
// carry over into the next, even where a test parses dozens in a loop.
cli::ParseOutcome parse(const std::vector<std::string>& argv) { return cli::build_parser()->parse(argv); }

// Ties three views of the command table together: the count, the list the parser reports and the
// lines the help prints. Adding or hiding a command means changing the count below as well.
TEST(CommandTable, HelpShowsExactlyTheVisibleCommands) {
  auto parser = cli::build_parser();
  const auto names = parser->visible_commands();
  EXPECT_EQ(names.size(), 37u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "private-model-runtime"), 0);
  auto help = parser->parse({"--help"});
  EXPECT_TRUE(help.finished);
  EXPECT_EQ(help.status, 0);
  // Every visible command has its line in the help text; the hidden one has none.
  std::istringstream lines(help.out);
  std::string line;
  // The help has text before and after the command list, so the loop is a small state machine: it
  // skips lines until the heading, collects names after it, and stops at the first blank line.
  bool in_list = false;
  std::vector<std::string> listed;
  while (std::getline(lines, line)) {
    // rfind with position 0 can match only at the very start, so this is a starts-with test. The
    // same form recurs through these tests, with the result compared to 0.
    if (line.rfind("Subcommands:", 0) == 0) { in_list = true; continue; }
    // The blank line has to end the loop, or the closing "Also: connections" line would be taken
    // for a command and the comparison below would fail.
    if (in_list && line.empty()) break;
    // A list line has two spaces, the name, then padding and a description. For a line starting "
    // vault  " the next space after position 2 is at 7, so substr(2, 5) gives "vault". A name with
    // nothing behind it also works, as substr cuts an oversized length at the end of the line.
    if (in_list) listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  // Vectors compare element by element, so the help must also keep the order of
  // visible_commands(), not just the same set of names.
  EXPECT_EQ(listed, names);
  EXPECT_EQ(help.out.find("private-model-runtime"), std::string::npos);
  EXPECT_NE(help.out.find("quendo"), std::string::npos);
  // The command the window sends the owner to, answered before the parser.
  EXPECT_NE(help.out.find("\nAlso: connections  Your own servers"), std::string::npos) << help.out;
}

// `--help` and `-h` alone take a short way to the help text; it must be the
// text the parser gives when it meets the flag itself (here repeated).
TEST(CommandTable, ProgramHelpIsTheParsersOwnText) {
  const auto full = parse({"--help", "--help"});
  // These three are ASSERTs because the text is the yardstick for the rest of the test: if the
  // doubled flag gave an error or an empty string, comparing the short way with it would prove
  // nothing.
  ASSERT_TRUE(full.finished);
  ASSERT_EQ(full.status, 0);
  ASSERT_NE(full.out.find("Subcommands:"), std::string::npos);
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const auto quick = parse({flag});
    EXPECT_TRUE(quick.finished);
    EXPECT_EQ(quick.status, 0);
    EXPECT_EQ(quick.out, full.out);
    EXPECT_TRUE(quick.err.empty());
  }
  EXPECT_EQ(cli::program_help(), full.out) << "the help made without the parser";
}

// Pins the number of jobs and shows that each name in JOB_NAMES() is an accepted operand of `run`.
// A job added to that list but not to the parser's choices would stop at the ASSERT in the loop,
// with its name in the message.
TEST(CommandTable, RunAcceptsTheTwentyThreeJobs) {
  ASSERT_EQ(kavio::jobs::JOB_NAMES().size(), 23u);
  for (const auto& job : kavio::jobs::JOB_NAMES()) {
    auto out = parse({"run", job});
    // An outcome that is finished carries its own text and status and leaves nothing to dispatch;
    // one that is not finished names a handler and holds the arguments for it. The lines below
    // only make sense for the second kind, hence the ASSERT.
    ASSERT_FALSE(out.finished) << job << out.err;
    EXPECT_EQ(out.handler, "run");
    EXPECT_EQ(out.args["job"], job);
    EXPECT_EQ(out.args["startup_catchup"], false);
  }
  auto catchup = parse({"run", "messages", "--startup-catchup"});
  EXPECT_EQ(catchup.args["startup_catchup"], true);
  // The option parses, as the lines above show, yet it stays out of the help text, so a caller has
  // to know it by name.
  EXPECT_EQ(parse({"run", "--help"}).out.find("startup-catchup"), std::string::npos) << "hidden option";
}

// Every command line the table accepts reaches a handler of its own, never
// the no-handler fallback.
TEST(CommandTable, EveryCommandLineHasItsHandler) {
  const std::set<std::string> wired_elsewhere = {};
  const auto keys = cli::build_parser()->leaf_handlers();
  EXPECT_GT(keys.size(), 75u);
  // A sample with both shapes of key: a plain command is its own key, while a command inside a
  // group joins the two names with a dot, as `vault add` becomes "vault.add".
  for (const char* k : {"believe", "capabilities", "demo.seed", "run", "vault.add"})
    EXPECT_TRUE(std::count(keys.begin(), keys.end(), k)) << k;
  // The two loops check the match in both directions. The first finds a command line with no
  // function behind it, the second a function whose key no command line produces, such as one left
  // behind after a rename.
  const auto& table = cli::handlers();
  for (const auto& key : keys)
    if (!wired_elsewhere.count(key)) { EXPECT_TRUE(table.count(key)) << "no handler for " << key; }
  for (const auto& [key, handler] : table)
    EXPECT_TRUE(std::count(keys.begin(), keys.end(), key)) << "a handler no command line reaches: " << key;
}

TEST(CommandTable, RejectedCommandLinesExitTwoWithUsage) {
  // The rows cover the different ways to be refused: no command at all, an unknown one, a missing
  // operand, a group without its sub-command, required options left out, a value outside the
  // choices (kind "alien", sensitivity 3) and text where a number is expected ("abc", "12.5").
  // `run mcp-serve` belongs here because mcp-serve is a verb of its own and not a job.
  const std::vector<std::vector<std::string>> rejected = {
      {},
      {"nosuch"},
      {"run"},
      {"run", "nope"},
      {"run", "mcp-serve"},
      {"graph"},
      {"vault"},
      {"vault", "add", "x"},
      {"vault", "add", "x", "--kind", "alien", "--role", "r"},
      {"vault", "add", "x", "--kind", "person", "--role", "r", "--sensitivity", "3"},
      {"promise", "done", "abc"},
      {"intake", "list", "--limit", "x"},
      {"why", "x"},
      {"agency", "policy", "email", "sometimes"},
      {"private-model-runtime", "--parent", "1"},
      {"memory", "remember", "k", "v", "--confidence", "lots"},
      {"serve", "--port", "12.5"},
  };
  for (const auto& argv : rejected) {
    std::string shown;
    // The joined command line goes into the trace, so a failure in this long table says which row
    // it came from. For the empty row the trace is empty too.
    for (auto& a : argv) shown += a + " ";
    SCOPED_TRACE(shown);
    auto out = parse(argv);
    EXPECT_TRUE(out.finished);
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.err.rfind("usage: quendo", 0), 0u) << out.err;
    EXPECT_NE(out.err.find("\nquendo: error: "), std::string::npos) << out.err;
    // A refused line must leave no handler key, so code that looks only at the handler cannot
    // start a command whose arguments were rejected.
    EXPECT_TRUE(out.handler.empty());
  }
}

TEST(CommandTable, UsageAndErrorTexts) {
  // The expected text is searched for anywhere in the error output, so a row may give the whole
  // message with its usage line or just the telling part. The first row stops inside the list of
  // choices, which keeps it independent of the commands that follow "backup".
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"nosuch"}, "quendo: error: unknown command 'nosuch' (choose from vault, quarantine, backup, "},
      {{"graph", "nosuch"}, "usage: quendo graph [OPTIONS] {sync,tidy}\nquendo: error: unknown command 'nosuch' (choose from sync, tidy)\n"},
      {{"goal", "done", "1", "2", "3"},
       "usage: quendo goal done [OPTIONS] <goal_id>\nquendo: error: The following arguments were not expected: 2 3\n"},
      {{"doctor", "a"}, "usage: quendo doctor [OPTIONS]\nquendo: error: The following argument was not expected: a\n"},
      {{"serve", "--port", "70000"}, "usage: quendo serve [OPTIONS]\nquendo: error: --port: Value 70000 not in range 0 to 65535\n"},
      {{"serve", "--port", "-1"}, "quendo: error: --port: Value -1 not in range 0 to 65535\n"},
      {{"shell", "--port", "65536"}, "quendo: error: --port: Value 65536 not in range 0 to 65535\n"},
      {{"private-model-runtime", "--parent", "1", "--port", "four"}, "quendo: error: Could not convert: --port = four"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front());
    auto out = parse(c.argv);
    EXPECT_EQ(out.status, 2);
    EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
  }
  // Both ends of the port range are allowed. Together with -1, 65536 and 70000 in the table above,
  // this fixes the edges: 0 and 65535 pass, and one step beyond either of them fails.
  for (const auto& ok : std::vector<std::vector<std::string>>{{"serve", "--port", "0"}, {"serve", "--port", "65535"}})
    EXPECT_FALSE(parse(ok).finished) << ok.back();
  // Help of a sub-command spells the whole command.
  EXPECT_NE(parse({"run", "--help"}).out.find("Usage: quendo run [OPTIONS] job"), std::string::npos);
  EXPECT_NE(parse({"graph", "tidy", "--help"}).out.find("Usage: quendo graph tidy [OPTIONS]"), std::string::npos);
  EXPECT_NE(parse({"--help"}).out.find("Usage: quendo [OPTIONS]"), std::string::npos);
}

TEST(CommandTable, ParsedValuesKeepTheirKinds) {
  // One accepted command line with the handler key and the complete set of values it must give.
  // The set includes the defaults of options that were not typed, so adding an option to a command
  // changes its row here.
  struct Case {
    std::vector<std::string> argv;
    std::string handler;
    ordered_json values;
  };
  // The rows show how absence is stored. A repeatable option not given is null and one given once
  // is a list of one, as with --metric. A flag is false, while a missing text is either null or an
  // empty string, depending on the option. An option of the outer command stays beside those of
  // the inner one, as json does for `capabilities --json trust voice`. The port of
  // private-model-runtime takes 70000, which `serve` refuses.
  const std::vector<Case> cases = {
      {{"vault", "add", "Ann", "--kind", "person", "--role", "friend", "--variant", "A", "--variant", "Annie"},
       "vault.add",
       {{"real_value", "Ann"}, {"kind", "person"}, {"role", "friend"}, {"variant", {"A", "Annie"}},
        {"safe_facts", ""}, {"sensitivity", 1}}},
      {{"vault", "add", "Bo", "--kind", "org", "--role", "r", "--sensitivity", "2"},
       "vault.add",
       {{"real_value", "Bo"}, {"kind", "org"}, {"role", "r"}, {"variant", nullptr}, {"safe_facts", ""},
        {"sensitivity", 2}}},
      {{"capabilities"}, "capabilities", {{"json", false}}},
      {{"capabilities", "--json", "trust", "voice"}, "capabilities.trust",
       {{"json", true}, {"capability", "voice"}, {"note", ""}}},
      {{"believe"}, "believe", ordered_json::object()},
      {{"why"}, "why", {{"rec_id", nullptr}}},
      {{"why", "7"}, "why", {{"rec_id", 7}}},
      {{"memory", "remember", "k", "v"}, "memory.remember",
       {{"key", "k"}, {"value", "v"}, {"kind", "fact"}, {"confidence", 0.8}, {"unconfirmed", false},
        {"source_ref", ""}, {"evidence", nullptr}, {"valid_from", nullptr}, {"valid_until", nullptr}}},
      {{"memory", "remember", "k", "v", "--confidence", "1"}, "memory.remember",
       {{"key", "k"}, {"value", "v"}, {"kind", "fact"}, {"confidence", 1.0}, {"unconfirmed", false},
        {"source_ref", ""}, {"evidence", nullptr}, {"valid_from", nullptr}, {"valid_until", nullptr}}},
      {{"say-test"}, "say-test", {{"text", "Quendo voice check."}}},
      {{"private-model-runtime", "--parent", "12", "--port", "4000"}, "private-model-runtime",
       {{"parent", 12}, {"port", 4000}}},
      {{"private-model-runtime", "--parent", "12", "--port", "70000"}, "private-model-runtime",
       {{"parent", 12}, {"port", 70000}}},
      {{"serve", "--port", "8000", "--with-jobs"}, "serve", {{"port", 8000}, {"open", false}, {"with_jobs", true}}},
      {{"calendar", "plan-calendar"}, "calendar.plan-calendar", {{"calendar", nullptr}}},
      {{"agency", "policy", "email", "auto"}, "agency.policy", {{"scope", "email"}, {"mode", "auto"}, {"reason", ""}}},
      {{"backup"}, "backup", {{"to", nullptr}}},
      {{"migrate-home", "--execute"}, "migrate-home",
       {{"execute", true}, {"overwrite_fresh_destination", false}, {"source_dir", nullptr}, {"dest_dir", nullptr}}},
      {{"goal", "add", "Run", "--domain", "health", "--metric", "steps:7d:>=:8000"}, "goal.add",
       {{"title", "Run"}, {"domain", "health"}, {"priority", "medium"}, {"metric", {"steps:7d:>=:8000"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    auto out = parse(c.argv);
    ASSERT_FALSE(out.finished) << out.err;
    EXPECT_EQ(out.handler, c.handler);
    // The JSON library treats 1 and 1.0 as equal, so this comparison alone would accept an integer
    // confidence. The next check closes that gap.
    EXPECT_EQ(out.args.values, c.values) << out.args.values.dump();
    // Must come after the comparison above: operator[] on a JSON object adds a null entry for a
    // missing key, and with that extra "confidence" the values would no longer match. For commands
    // without the key the null is not a float, and the second half of the condition lets the row
    // pass.
    EXPECT_TRUE(out.args.values["confidence"].is_number_float() || !c.values.contains("confidence"));
  }
}

// Swaps each verb's entry for a stub that records its name and arguments, so cli::main can be
// called in this process without starting a server or touching a profile.
TEST(Entry, VerbsAreSeenOnlyInFirstPosition) {
  std::vector<std::string> seen;
  auto& verbs = cli::verb_entries();
  // verbs is a reference to a table shared by the whole process, so the real entries are copied
  // first and put back at the end. The checks in between are EXPECTs: a failed ASSERT would return
  // from the test with the stubs still in place for whatever test runs next.
  auto saved = verbs;
  for (auto& [name, entry] : verbs) {
    // A string of its own for the lambda to capture by value. C++17 does not let a lambda capture
    // a structured binding such as name.
    const std::string verb = name;
    entry = [&seen, verb](const std::vector<std::string>& rest) {
      seen.push_back(verb);
      for (auto& r : rest) seen.push_back(r);
      // 7 is neither success nor the 2 of a refused command line, so seeing it come back from
      // cli::main shows that the entry's return value is passed on unchanged.
      return verb == "connections" ? 7 : 0;
    };
  }
  EXPECT_EQ(cli::main({"connections", "list"}), 7);
  // The first element comes from the stub's own name and the second from rest, so the entry
  // receives what follows the verb and not the verb itself. With the verb included the list would
  // read connections, connections, list.
  EXPECT_EQ(seen, (std::vector<std::string>{"connections", "list"}));
  seen.clear();
  EXPECT_EQ(cli::main({"mcp-microsoft-action-serve", "--config", "c", "--account", "a"}), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"mcp-microsoft-action-serve", "--config", "c", "--account", "a"}));
  seen.clear();
  // In second place the word is an ordinary operand of `run`, so the parser judges it and refuses
  // it as an unknown job. The empty list confirms that no stub was called.
  EXPECT_EQ(cli::main({"run", "mcp-serve"}), 2);
  EXPECT_TRUE(seen.empty());
  verbs = saved;
}

// The program itself: exit statuses and where the texts go.
TEST(Entry, ProgramExitStatuses) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  // Checked with ASSERT before use, because building a std::string from a null pointer is
  // undefined. The tests that start the program all open with this pair of lines.
  ASSERT_NE(build, nullptr);
  const std::string exe = std::string(build) + "/core/kavio-core";
  kavio::util::testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_start;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, ""},
      {{"run", "nope"}, 2, "usage: quendo run"},
      {{"run", "mcp-serve"}, 2, "usage: quendo run"},
      {{"graph"}, 2, "usage: quendo graph"},
      // (`wa build` and `wa sender-build` would run the build tool on this
      // very tree, so neither is run here.)
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front());
    // Each command line runs twice. The first run yields standard output alone and the second has
    // standard error merged in, so text that is in the second but missing from the first must have
    // gone to standard error.
    auto plain = kavio::util::run_process(argv);
    EXPECT_EQ(plain.exit_code, c.status);
    kavio::util::ProcessOptions merged;
    merged.merge_stderr = true;
    auto both = kavio::util::run_process(argv, merged);
    // An empty stderr_start marks the help row, where the rule is the other way round: the text
    // was asked for, so it belongs on standard output.
    if (!c.stderr_start.empty()) {
      EXPECT_TRUE(plain.output.empty()) << "usage and errors go to standard error: " << plain.output;
      EXPECT_EQ(both.output.rfind(c.stderr_start, 0), 0u) << both.output;
    } else {
      EXPECT_NE(plain.output.find("Subcommands:"), std::string::npos);
    }
  }
}

// The libraries a process maps, by soname stem ("libical" for libical.so.3),
// read from the loader's trace of one run of the program.
std::set<std::string> libraries_loaded(const std::vector<std::string>& args, const std::filesystem::path& home) {
  // Starts the program with LD_DEBUG=libs, which makes the glibc loader write each library search
  // and initialiser call to standard error. That stream is merged into the output, and the names
  // are then cut out of the trace.
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  if (!build) throw std::runtime_error("KAVIO_BUILD_DIR is not set");
  kavio::util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{{"HOME", home.string()},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_DB", (home / "profile" / "quendo.db").string()},
                                                {"QUENDO_CONFIG", (home / "profile" / "config.yaml").string()},
                                                {"LD_DEBUG", "libs"}};
  opts.merge_stderr = true;
  opts.timeout = std::chrono::seconds(60);
  std::vector<std::string> argv{std::string(build) + "/core/kavio-core"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = kavio::util::run_process(argv, opts);
  // Without this check a loader that wrote no trace would give an empty set, and a test that looks
  // for forbidden libraries would pass without having looked at anything.
  if (r.output.find("calling init") == std::string::npos)
    throw std::runtime_error("the loader's trace is missing: " + r.output);
  std::set<std::string> seen;
  std::istringstream lines(r.output);
  std::string line;
  // Two passes over the same text. "find library=" names a library the loader searched for, and
  // "calling init: " gives the path of one it mapped and initialised, which also covers a library
  // opened without a search. The set removes the overlap.
  for (const char* mark : {"find library=", "calling init: "}) {
    // getline leaves the stream failed at the end of the text, and seekg does nothing on a failed
    // stream. The flags therefore have to be cleared before the rewind, or the second pass would
    // read no lines.
    lines.clear();
    lines.seekg(0);
    while (std::getline(lines, line)) {
      const auto at = line.find(mark);
      if (at == std::string::npos) continue;
      std::string name = line.substr(at + std::strlen(mark));
      // Reduces either form to the stem. "find library=libz.so.1 [0]; searching" is cut at the
      // space to libz.so.1 and then to "libz". For an initialiser line the folder is dropped
      // first, so /lib/x86_64-linux-gnu/libc.so.6 ends as "libc".
      name = name.substr(0, name.find_first_of(" \t"));
      name = std::filesystem::path(name).filename().string();
      seen.insert(name.substr(0, name.find(".so")));
    }
  }
  return seen;
}

// At start the program maps only the runtimes and the small libraries most
// commands use; everything else (HTTP, the keychain's GLib, libical, libxml2
// with ICU, ...) is opened by the command that needs it, on first use.
TEST(Entry, StartLoadsOnlyAllowedLibraries) {
  // Soname stems in the form libraries_loaded returns, without ".so" or a version. Linking a new
  // library into the program so that it is mapped at start makes this test fail until the library
  // is either opened on first use or added here.
  const std::set<std::string> allowed = {
      "ld-linux-x86-64", "libc",       "libm",          "libdl",      "libpthread", "librt",
      "libstdc++",       "libgcc_s",   "libsqlite3",    "libcrypto",  "libz",       "libyaml-cpp",
      "libdate-tz",      "libpcre2-8", "libutf8proc"};
  kavio::util::testing::TempHome home;
  std::filesystem::create_directories(home / "profile");
  std::filesystem::create_directories(home / "profile" / "spool");
  for (const char* source : {"whatsapp", "mail", "signal", "imessage"})
    std::filesystem::create_directories(home / "profile" / "spool" / source);
  // mcp-serve: the native sources server each message run starts, at end of input.
  const std::vector<std::vector<std::string>> cases = {{"--help"}, {"run", "messages"}, {"mcp-serve"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    const auto seen = libraries_loaded(args, home.dir().path());
    // libc is mapped by any run of the program, so its absence would mean that the trace or the
    // cutting of names has gone wrong, and the checks below would then say nothing.
    EXPECT_TRUE(seen.count("libc")) << "the trace names no C library";
    for (const auto& lib : seen) EXPECT_TRUE(allowed.count(lib)) << lib << " is loaded at start";
    // libcrypto is opened by the first hash, seal or random draw, SQLite by the
    // first database and the zone library by the first zone; help and a
    // server with nothing to do need none of them.
    if (args.front() != "run") {
      for (const char* lib : {"libcrypto", "libsqlite3", "libdate-tz"}) {
        EXPECT_FALSE(seen.count(lib)) << lib << " is loaded at start";
      }
    }
  }
}

// A command run in a profile whose folder already exists (0755) leaves its
// database files private.
TEST(Entry, CommandsCreatePrivateDatabaseFiles) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempHome home;
  const std::filesystem::path profile = use_profile(home);
  // The replace option sets exactly 0755 whatever mode the folder was created with, so the folder
  // is readable by others and the privacy of the files must come from the files' own modes.
  std::filesystem::permissions(profile, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  // The mask is inherited by the child. With 022 a file created with the usual 0666 ends up as
  // 0644, so the 0600 expected below can only result from the program asking for it. The old mask
  // is restored right after the run because it applies to this whole process.
  const mode_t old_mask = ::umask(022);
  auto r = kavio::util::run_process({std::string(build) + "/core/kavio-core", "goal", "list"});
  ::umask(old_mask);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> seen;
  // Walks the whole folder and not just quendo.db, so side files that SQLite may leave beside the
  // database, such as a journal, are held to the same mode.
  for (const auto& e : std::filesystem::directory_iterator(profile)) {
    const std::string name = e.path().filename().string();
    seen.push_back(name);
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // An empty folder would pass the loop without a single check, so the database file has to be
  // among the names seen.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "quendo.db"), seen.end());
}

}  // namespace

// `graph sync` on a profile with vaulted people, two thousand messages over
// WhatsApp (direct and group), Signal and mail, and calendar rows; a second
// run finds nothing to write.
TEST(Entry, GraphSyncProjectsAFixtureProfileAndARerunWritesNothing) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempDir home;
  const std::string db_path = (home.path() / "profile" / "quendo.db").string();
  std::filesystem::create_directories(home.path() / "profile");
  {
    auto con = kavio::store::open_db(db_path);
    // Twenty vaulted people, from alias [[Contact1]] with the name Person Number1 up to 20. The
    // messages below refer to the aliases, and the last check of the test searches the graph for
    // the real names.
    for (int i = 1; i <= 20; ++i)
      con.exec("INSERT INTO entities(alias, real_value, kind) VALUES (?, ?, 'contact')",
               {"[[Contact" + std::to_string(i) + "]]", "Person Number" + std::to_string(i)});
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Gives the UTC time that many hours before the start of the test. A negative number lies in
    // the future, which is how the calendar rows below are placed: stamp(-30) is thirty hours
    // ahead.
    auto stamp = [&](int hours_ago) {
      return kavio::util::iso_utc(kavio::util::Instant(now - std::chrono::hours(hours_ago)));
    };
    for (int i = 0; i < 2000; ++i) {
      // Forty senders take turns, fifty messages each. As 4 divides 40, a sender meets the same
      // branch of the switch each time: i = 1, 41 and 81 are all sender 1 and all a WhatsApp
      // group. Each branch thus has ten senders of its own.
      const int who = i % 40;
      std::string source, chat, sender, kind = "direct", alias;
      switch (i % 4) {
        case 0:
          source = "whatsapp";
          sender = "49151" + std::to_string(1000000 + who) + "@s.whatsapp.net";
          chat = sender;
          // The ten direct senders are 0, 4, 8 up to 36, and those below 20 get an alias. Five of
          // them are therefore tied to vaulted people (Contact1, 5, 9, 13 and 17) and five remain
          // unknown handles.
          if (who < 20) alias = "[[Contact" + std::to_string(who + 1) + "]]";
          break;
        case 1:
          source = "whatsapp";
          sender = "49160" + std::to_string(2000000 + who) + "@s.whatsapp.net";
          // who % 5 gives five groups. The ten group senders 1, 5, 9 up to 37 fall into them two
          // by two, for example 1 and 21 both in group 1.
          chat = "1203630" + std::to_string(who % 5) + "@g.us";
          kind = "group";
          break;
        case 2:
          source = "signal";
          sender = "+44 7700 " + std::to_string(900000 + who);
          break;
        default:
          source = "mail";
          sender = "person" + std::to_string(who) + "@example.org";
          chat = "thread-" + std::to_string(who);
          kind = "unknown";
      }
      // NULLIF stores NULL where a source has no chat id or alias, as with Signal here, instead of
      // an empty string that would look like a shared value. The times spread over 500 hours,
      // about three weeks. Messages count as the owner's in every fifth block of forty (i from 160
      // to 199, then 360 to 399), which makes 400 of the 2000.
      con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, sender_alias, ts, "
               "body, is_from_me, conversation_kind) VALUES (?, ?, NULLIF(?, ''), ?, ?, NULLIF(?, ''), ?, 'hi', ?, ?)",
               {source, "r" + std::to_string(i), chat, sender, "Display Name " + std::to_string(who), alias,
                stamp(i % 500), (i / 40) % 5 == 4 ? 1 : 0, kind});
    }
    // Three appointments with the same title, one, eight and fifteen days ahead: the hours are 24,
    // 192 and 360. The equal weekly spacing is what lets the sync treat them as one series, while
    // the single dentist entry below has nothing to fold with.
    for (int week = 0; week < 3; ++week) {
      const std::string start = stamp(-24 * (7 * week + 1));
      con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
               {start, start, R"({"source_record_id": "uid:)" + start + R"(", "calendar": "Home", "summary": "Swim with Person Number3"})"});
    }
    con.exec("INSERT INTO events(ts, source, payload) VALUES (?, 'calendar', ?)",
             {stamp(-30), R"({"source_record_id": "once", "calendar": "Home", "summary": "Dentist", "all_day": true})"});
    // The rows must be committed before the block ends. The connection closes there, and the
    // program then opens the same file from another process, where uncommitted rows would not
    // exist.
    con.commit();
  }
  kavio::util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{{"HOME", home.str()},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_DB", db_path},
                                                {"QUENDO_CONFIG", (home.path() / "profile" / "config.yaml").string()}};
  opts.timeout = std::chrono::seconds(120);
  const std::vector<std::string> argv{std::string(build) + "/core/kavio-core", "graph", "sync"};
  // Three numbers that move when the graph is written: the current revision, the number of change
  // records and the highest revision among them. MAX gives NULL on an empty table, hence the 0.
  // Comparing them before and after the rerun catches a write that the printed counts fail to
  // mention.
  auto state = [&] {
    auto con = kavio::store::open_db(db_path);
    return std::vector<std::int64_t>{*con.scalar_int("SELECT revision FROM graph_revision"),
                                     *con.scalar_int("SELECT COUNT(*) FROM graph_changes"),
                                     con.scalar_int("SELECT MAX(revision) FROM graph_changes").value_or(0)};
  };
  const auto first = kavio::util::run_process(argv, opts);
  ASSERT_EQ(first.exit_code, 0) << first.output;
  EXPECT_NE(first.output.find("entities: 20 new, 0 updated\nowner: 1 new, 0 updated\nmessages: "), std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("\nmessage_work: 0 new, 0 updated\n"), std::string::npos) << first.output;
  // One series with the owner's attendance and three part_of edges; three
  // occurrences and their attendance retired.
  EXPECT_NE(first.output.find("\nfold_events: 5 new, 6 updated\n"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("\ngraph: "), std::string::npos);
  // Ten participants are the ten senders of the group branch, each with one node although fifty
  // messages came from every one of them.
  EXPECT_NE(first.output.find("\n  nodes/participant: 10\n"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("\nidentity_links: "), std::string::npos) << first.output;
  EXPECT_NE(first.output.find(" question(s) minted, "), std::string::npos) << first.output;
  const auto before = state();

  const auto second = kavio::util::run_process(argv, opts);
  ASSERT_EQ(second.exit_code, 0) << second.output;
  std::istringstream lines(second.output);
  std::string line;
  int steps = 0;
  while (std::getline(lines, line)) {
    // Step lines are recognised by their "N new, M updated" form, and other lines of the report
    // are passed over. The minimum of 13 after the loop is needed because a report without any
    // step line would otherwise count as a clean rerun.
    if (line.find(" new, ") == std::string::npos) continue;
    ++steps;
    EXPECT_NE(line.find(": 0 new, 0 updated"), std::string::npos) << line;
  }
  EXPECT_GE(steps, 13);
  EXPECT_EQ(state(), before);

  auto con = kavio::store::open_db(db_path);
  // The graph must not copy people's identifiers into its labels: no label may equal a sender's
  // display name or raw address, and none may contain a vaulted real name. The calendar title
  // "Swim with Person Number3" puts such a name into the input on purpose of this check.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM graph_nodes n JOIN messages m ON n.label IN (m.sender_name, m.sender_raw)"),
            0);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM graph_nodes WHERE label LIKE '%Person Number%'"), 0);
}

// `goal list` as the owner runs it: each read of the goals leaves one lookup
// receipt, the table keeps the newest 5,000, and a receipt that cannot be
// written under another writer's lock is reported while the goals still print.
TEST(Entry, GoalListLeavesOneLookupReceiptThroughTheProgram) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempHome home;
  const std::string db_path = (home / "quendo.db").string();
  home.env().set("QUENDO_DB", db_path);
  home.env().set("QUENDO_CONFIG", (home / "config.yaml").string());
  const std::string exe = std::string(build) + "/core/kavio-core";
  const auto added = kavio::util::run_process({exe, "goal", "add", "Run a 5k", "--domain", "health"});
  ASSERT_EQ(added.exit_code, 0) << added.output;
  {
    auto con = kavio::store::open_db(db_path);
    // Brings the receipt table to its limit of 5,000 with rows from 2020, so that one more receipt
    // forces the oldest rows to give way. The recursive query counts i from 1 to 5000 and is
    // quicker than as many single inserts.
    con.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO graph_lookups(at, query_id, consumer) "
        "SELECT printf('2020-01-01T00:00:%02dZ', i % 60), 'old', 'x' FROM n");
    con.commit();
  }
  const auto listed = kavio::util::run_process({exe, "goal", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_EQ(listed.output.rfind("#1 [active] Run a 5k (health)", 0), 0u) << listed.output;
  {
    auto con = kavio::store::open_db(db_path);
    // The total stays at 5,000 while the old rows drop to 4,999. The listing therefore added
    // exactly one receipt and removed exactly one old row to make room for it.
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM graph_lookups"), 5000);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM graph_lookups WHERE query_id = 'old'"), 4999);
    const auto goal = con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'goal' AND node_key = 'goal:1'");
    ASSERT_TRUE(goal);
    // The seeded rows are all named 'old', so whatever else is in the table was written by the run
    // above. Its anchor is the graph node of the goal, looked up just before because a node id is
    // not the goal's own number.
    const auto row = con.query_one("SELECT * FROM graph_lookups WHERE query_id <> 'old'");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get_text("query_id"), "knowledge.goals");
    EXPECT_EQ(row->get_text("consumer"), "quendo.graph_knowledge");
    EXPECT_EQ(row->get_text("anchor_ids"), "[" + std::to_string(*goal) + "]");
    EXPECT_EQ(row->get_int("result_count"), 1);
    EXPECT_EQ(row->get_text("engine"), "sqlite");
    EXPECT_TRUE(row->is_null("turn_id"));
  }
  auto locker = kavio::store::open_db(db_path);
  // Takes SQLite's write lock at once, without waiting for a first write. Other connections can
  // still read, so the child process sees the goals but cannot store its receipt.
  locker.exec("BEGIN IMMEDIATE");
  kavio::util::ProcessOptions merged;
  merged.merge_stderr = true;
  const auto locked = kavio::util::run_process({exe, "goal", "list"}, merged);
  locker.rollback();
  EXPECT_EQ(locked.exit_code, 0) << locked.output;
  EXPECT_NE(locked.output.find("#1 [active] Run a 5k (health)"), std::string::npos) << locked.output;
  EXPECT_NE(locked.output.find("Knowledge trace unavailable ("), std::string::npos) << locked.output;
  // Still the one receipt from the first listing: the locked run printed its goals and left no
  // row. The lock is given back before the checks, so a failed one does not keep it.
  EXPECT_EQ(locker.scalar_int("SELECT COUNT(*) FROM graph_lookups WHERE query_id = 'knowledge.goals'"), 1);
}

// Zones through the program itself, which opens its zone library on first
// use: a due date is stored as the end of that day in the owner's zone and
// listed as its local day again, in winter and summer time.
TEST(Entry, PromiseDueDatesFollowTheOwnersZone) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempHome home;
  const std::filesystem::path profile = use_profile(home);
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // child process reads it. Opening the file this way also empties it, which is how the zone is
  // replaced further down.
  std::ofstream(profile / "config.yaml") << "timezone: \"Pacific/Auckland\"\n";
  const std::string exe = std::string(build) + "/core/kavio-core";
  // One date on each side of the clock change: July is winter time in Auckland (+12:00) and
  // January is summer time (+13:00). A fixed offset would get one of the two wrong.
  for (const char* due : {"2026-07-01", "2026-01-10"}) {
    const auto added = kavio::util::run_process({exe, "promise", "add", "return the drill", "--to", "Sam", "--due", due});
    ASSERT_EQ(added.exit_code, 0) << added.output;
  }
  {
    auto con = kavio::store::open_db((profile / "quendo.db").string());
    // The end of a day is the next local midnight. 2026-07-02 00:00 at +12:00 is 12:00 UTC on 1
    // July, and 2026-01-11 00:00 at +13:00 is 11:00 UTC on 10 January.
    EXPECT_EQ(con.scalar_text("SELECT due_by FROM promises WHERE id = 1"), "2026-07-01T12:00:00Z");   // +12:00
    EXPECT_EQ(con.scalar_text("SELECT due_by FROM promises WHERE id = 2"), "2026-01-10T11:00:00Z");   // +13:00
  }
  const auto listed = kavio::util::run_process({exe, "promise", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  // The stored instant is already the following day on a local clock, so a plain conversion would
  // print 2026-07-02. The listing has to give back the day that was typed.
  EXPECT_NE(listed.output.find("due 2026-07-01\n"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("due 2026-01-10\n"), std::string::npos) << listed.output;
  // A zone the database lacks: the zone library's own error reaches the
  // program's handler, which reports it, and nothing is recorded.
  std::ofstream(profile / "config.yaml") << "timezone: \"Mars/Olympus\"\n";
  kavio::util::ProcessOptions merged;
  merged.merge_stderr = true;
  const auto refused =
      kavio::util::run_process({exe, "promise", "add", "water the plants", "--to", "Sam", "--due", "2026-07-01"}, merged);
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_EQ(refused.output, "quendo: Mars/Olympus not found in timezone database\n");
  auto con = kavio::store::open_db((profile / "quendo.db").string());
  // The two promises from before are still the only ones, so the zone is resolved before anything
  // is inserted.
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM promises"), 2);
}

// The demo seed fills a fresh profile once; the watchdog job then reports a
// mail connector silent for 30 hours once through the phone channel.
TEST(Entry, DemoSeedAndTheWatchdogThroughTheProgram) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempHome home;
  const std::filesystem::path profile = use_profile(home);
  // Declared before the config is written, since the address the server listens on has to go into
  // it.
  kavio::testing::peers::FakeNtfy ntfy;
  std::ofstream(profile / "config.yaml") << "timezone: \"Europe/Berlin\"\n"
                                         << "messages:\n  imap:\n    host: imap.example.org\n    username: owner\n"
                                         << "delivery:\n  channel: ntfy\n"
                                         << "ntfy:\n  url: \"" << ntfy.base_url() << "/\"\n  topic: kavio-test\n";
  const std::string exe = std::string(build) + "/core/kavio-core";
  kavio::util::ProcessOptions merged;
  merged.merge_stderr = true;

  const auto seeded = kavio::util::run_process({exe, "demo", "seed"}, merged);
  ASSERT_EQ(seeded.exit_code, 0) << seeded.output;
  EXPECT_EQ(seeded.output.rfind("Seeded a fictional demo profile (\"Noor\", Leipzig).\n", 0), 0u) << seeded.output;
  EXPECT_EQ(std::count(seeded.output.begin(), seeded.output.end(), '\n'), 8);
  // A second seed is refused because the database already holds rows, and the counts in the
  // message are those of the first seed. This keeps invented data from being mixed into a profile
  // in use.
  const auto again = kavio::util::run_process({exe, "demo", "seed"}, merged);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.output.rfind("quendo: database is not empty (found 40 message(s) and 5 promise(s)); ", 0), 0u)
      << again.output;

  {
    auto con = kavio::store::open_db((profile / "quendo.db").string());
    // Thirty hours without a sign of life from the mail connector, written straight into the table
    // so the test does not have to wait.
    const auto old = kavio::util::iso_utc(kavio::util::SystemClock().now() - std::chrono::hours(30));
    con.exec("INSERT INTO heartbeats(connector, last_ok) VALUES ('mail', ?)", {old});
    con.commit();
  }
  const auto first = kavio::util::run_process({exe, "run", "watchdog"}, merged);
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.output, "watchdog: 1 connector(s) silent (mail) \xE2\x80\x94 notified\n");
  // Nothing has changed since the first run: the connector is still silent and still reported, but
  // the notification is held back. That the owner is told once has to be remembered in the
  // database, as the two runs are separate processes.
  const auto second = kavio::util::run_process({exe, "run", "watchdog"}, merged);
  EXPECT_EQ(second.output, "watchdog: 1 connector(s) silent (mail) \xE2\x80\x94 suppressed\n");
  std::size_t publishes = 0;
  // Counts what actually reached the push server, where the printed words "notified" and
  // "suppressed" are only the program's account of it. Requests of another method are not
  // publishes and are left out.
  for (const auto& r : ntfy.requests())
    if (r.value("method", "") == "POST") ++publishes;
  EXPECT_EQ(publishes, 1u) << ntfy.requests().dump();
  auto con = kavio::store::open_db((profile / "quendo.db").string());
  const auto rec = con.query_one("SELECT message, reason_codes, intervention_level FROM recommendations"
                                 " WHERE type = 'connector_down'");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->get_text("reason_codes"), R"(["heartbeat_stale", "stale:mail"])");
  EXPECT_EQ(rec->get_int("intervention_level"), 4);
}

namespace {

// `wa pair` on a store that already has its linked device starts no second reader.
TEST(Entry, WaPairOnALinkedStoreSaysSoAndStartsNothing) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempHome home;
  const auto data = home / "app";
  std::filesystem::create_directories(data / "wa-session");
  {
    // The session store is a separate database next to the main one. One row in its device table
    // is what makes the store count as linked; the program is expected to say so and stop.
    auto store = kavio::store::Db::open((data / "wa-session" / "session.db").string());
    store.exec("CREATE TABLE tobrin_device (jid TEXT PRIMARY KEY, registration_id BIGINT NOT NULL)");
    store.exec("INSERT INTO tobrin_device VALUES ('15550001111.0:1@x', 1)");
    store.commit();
  }
  kavio::util::ProcessOptions o;
  // Starts from this process's environment and changes two names, so the child keeps PATH and the
  // rest. The database path must lie in the same folder as wa-session, since nothing else tells
  // the program where the session is.
  o.env = kavio::util::current_environment();
  (*o.env)["QUENDO_DB"] = (data / "quendo.db").string();
  (*o.env)["QUENDO_CONFIG"] = (data / "config.yaml").string();
  const auto r = kavio::util::run_process({std::string(build) + "/core/kavio-core", "wa", "pair"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output, "WhatsApp is linked.\n");
}

}  // namespace

// The chat verbs through the program itself: what they print, where, and
// their exit statuses; only a line no local route answers calls the model.
TEST(Entry, ChatAskWhyAndHypothesisList) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempHome home;
  const std::filesystem::path profile = use_profile(home);
  const std::string exe = std::string(build) + "/core/kavio-core";
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return kavio::util::run_process(argv);
  };
  // The number of lines is checked with ASSERT before the vector is indexed, so a shorter help
  // text fails with its content instead of reading past the end.
  auto help = run({"chat", "--ask", "/help"});
  EXPECT_EQ(help.exit_code, 0) << help.output;
  std::vector<std::string> lines;
  {
    std::istringstream in(help.output);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 24u) << help.output;
  EXPECT_EQ(lines[0], "commands:");
  EXPECT_EQ(lines[13], "                /whatsapp, /signal, /mail, /imessage do the same for one source");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The rows run in order on one profile. The plain statement about Porto comes after the
  // correction to Lisbon and must not change it, since a new value needs the word "correct" in
  // front; the stored city is read back at the end. The model is not yet in the config at this
  // point.
  const std::vector<Case> cases = {
      {{"chat", "--ask", "/foo bar"}, 0, "unknown command: '/foo' \xe2\x80\x94 try /help\n"},
      {{"why"}, 1, "no such recommendation.\n"},
      {{"why", "3"}, 1, "no such recommendation.\n"},
      {{"hypothesis", "list"}, 0, "no hypotheses awaiting a verdict.\n"},
      {{"hypothesis", "reject", "999"}, 1, ""},   // the refusal goes to standard error
      {{"chat", "--ask", "/promise return the drill --to Sam --due 2026-03-29"}, 0, "promise #1 recorded\n"},
      {{"chat", "--ask", "correct my home city to Lisbon"}, 0, "Saved that profile correction.\n"},
      {{"chat", "--ask", "my home city is Porto"}, 0,
       "I have not changed that. To change it, say correct my home city to Porto.\n"},
      {{"chat", "--ask", "/correct shoe.size 44"}, 0,
       "I can't change that profile field through chat yet. Use the profile correction screen, or /correct with "
       "preferred_name, work.role, work.organisation, home.city or personal.interests.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.output, c.out);
  }
  kavio::util::ProcessOptions merged;
  merged.merge_stderr = true;
  kavio::testing::peers::FakeModelServer model;
  {
    // The inner block closes the file, and with it writes out the text, before the next run reads
    // the config.
    std::ofstream config(profile / "config.yaml");
    config << "model:\n  provider: openai_compat\n  name: gpt-x\n  base_url: " << model.base_url() << "/v1\n";
  }
  const std::string selection =
      R"({"candidate_action_id": "answer:general_knowledge", "evidence_refs": [], "rationale": "fits", "confidence": 0.9})";
  // The scripted answer has the shape of a chat completion whose content is the story followed by
  // a marked reasoning block. Only the text before the marker may reach the owner, which the
  // comparison with "Once upon a time." confirms.
  model.script("/v1/chat/completions",
               nlohmann::ordered_json::array(
                   {{{"json",
                      {{"choices",
                        nlohmann::ordered_json::array(
                            {{{"message",
                               {{"content", "Once upon a time.\n[[kavio-reasoning]]\n" + selection +
                                                "\n[[/kavio-reasoning]]"}}}}})}}}}}));
  auto story = kavio::util::run_process({exe, "chat", "--ask", "tell me a story"}, merged);
  EXPECT_EQ(story.exit_code, 0);
  EXPECT_EQ(story.output, "Once upon a time.\n");
  ASSERT_EQ(model.requests().size(), 1u);
  EXPECT_NE(model.requests()[0].body.find("You: tell me a story"), std::string::npos);
  // A question about the time is answered on the spot even though a model is now configured. Its
  // wording varies with the clock, so the test compares the start and the length: "It's HH:MM."
  // and the line break make 12 characters.
  auto clock = run({"chat", "--ask", "please, what time is it"});
  EXPECT_EQ(clock.exit_code, 0);
  EXPECT_EQ(clock.output.rfind("It's ", 0), 0u) << clock.output;
  EXPECT_EQ(clock.output.size(), std::string("It's HH:MM.\n").size()) << clock.output;
  auto con = kavio::store::open_db((profile / "quendo.db").string());
  // One recorded call over all the runs above, the one for the story. Had any of the other lines
  // gone to the model, it would show here.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM llm_calls"), 1);
  EXPECT_EQ(con.scalar_text("SELECT purpose FROM llm_calls"), "chat");
  EXPECT_EQ(con.scalar_text("SELECT value FROM person_profile WHERE key = 'home.city'"), "Lisbon");
  // The promise counts as confirmed at once, because the owner typed it as a command instead of it
  // being read out of a message.
  EXPECT_EQ(con.scalar_int("SELECT user_confirmed FROM promises WHERE id = 1"), 1);
}

// The life interview on the shipped pack, through the program: the walker's
// lines, its refusals (exit 1) and the parser's (exit 2), the personal model's
// listing, and the chat's interview phrases asking the walker's questions.
TEST(Entry, InterviewAndBeliefCommandsOnTheShippedPack) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempHome home;
  const std::filesystem::path profile = use_profile(home);
  const std::string exe = std::string(build) + "/core/kavio-core";
  kavio::util::ProcessOptions split;
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return kavio::util::run_process(argv, split);
  };
  // Has to be the first command: the lookup below reads the ids of questions from the database,
  // and they have to be there by then. The question stays unanswered until the chat picks it up at
  // the end of the test.
  auto next = run({"interview", "next"});
  EXPECT_EQ(next.exit_code, 0);
  EXPECT_EQ(next.output, "#1 [identity] What should I call you?\n  why: so I speak to you, not at a user\n"
                         "  answer: quendo interview answer 1 \"\xe2\x80\xa6\"\n");
  // Turns a seed name into the number the ledger gave it, by way of a reference such as
  // "intake:family.has_kids". The commands take the number, and looking it up keeps the test free
  // of the order of the pack. The name must exist, since the result is used without a check.
  auto ledger_id = [&](const std::string& seed_id) {
    auto con = kavio::store::open_db((profile / "quendo.db").string());
    return std::to_string(*con.scalar_int("SELECT id FROM learning_questions WHERE source_ref = ?", {"intake:" + seed_id}));
  };
  const std::string kids = ledger_id("family.has_kids");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // Each row builds on the ones before it. The answer about kids brings the gate to 1 of 8 and the
  // belief about custody to 2 of 8, so the status then names the six that remain. A belief set or
  // answered by the owner is listed as confirmed, and "Y" is stored as "yes".
  const std::vector<Case> cases = {
      {{"interview", "answer", kids, "Y"}, 0,
       "got it: yes. Kavio will remember that.\nonboarding gate: 1/8 \xe2\x80\x94 more with `quendo interview next`.\n"},
      {{"believe", "set", "family.custody_kind", "shared"}, 0, "believed (user-confirmed): family.custody_kind = shared\n"},
      {{"interview", "status"}, 0,
       "interview: 2 answered, 29 open, 33 in the seed\nonboarding gate: 2/8 done; still needs: what to call you, "
       "your wake-up time, how many kids you have, how you work, what must never be late in the morning, your main "
       "goal\n"},
      {{"believe", "confirm", "shoe.size"}, 1, "no belief named 'shoe.size'\n"},
      {{"believe", "confirm", "family.has_kids"}, 0, "confirmed.\n"},
      {{"believe"}, 0,
       "family.custody_kind      shared                   [confirmed]\nfamily.has_kids          yes                      "
       "[confirmed]\n"},
      {{"intake", "list", "--open"}, 0, "no intake decisions yet.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.output, c.out);
  }
  auto list = run({"interview", "list"});
  EXPECT_NE(list.output.find("[family] (onboarding) How many kids?\n"), std::string::npos) << list.output;
  kavio::util::ProcessOptions merged;
  merged.merge_stderr = true;
  // Shows the two levels of refusal. "maybe" is well-formed text that this yes/no question cannot
  // take, so the command itself refuses with 1. The lines below give "x" where a number belongs,
  // which the parser turns away with 2 before any command runs.
  auto refused = kavio::util::run_process({exe, "interview", "answer", ledger_id("family.school_run"), "maybe"}, merged);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.output, "quendo: family.school_run: expected yes/no, got 'maybe'\n");
  EXPECT_EQ(kavio::util::run_process({exe, "interview", "answer", "x", "y"}, merged).exit_code, 2);
  EXPECT_EQ(kavio::util::run_process({exe, "intake", "list", "--limit", "x"}, merged).exit_code, 2);
  // The chat's interview phrases now ask the walker's next question and take the next line.
  auto ask = run({"chat", "--ask", "ask me your questions"});
  EXPECT_EQ(ask.output, "What should I call you?\n(I'm asking because: so I speak to you, not at a user)\n");
  // The name is sent by a new process, so the fact that a question is waiting must have been kept
  // in the profile by the run before. Without that, "Robin" would be an ordinary chat line.
  auto took = run({"chat", "--ask", "Robin"});
  EXPECT_EQ(took.output.rfind("Noted: Robin. Next one. What time do you usually wake up?", 0), 0u) << took.output;
  auto con = kavio::store::open_db((profile / "quendo.db").string());
  EXPECT_EQ(con.scalar_text("SELECT value FROM person_profile WHERE key = 'preferred_name'"), "Robin");
}

// `chat` without --ask is the terminal loop: its prompt, local replies, and
// status 0 at /quit or at the end of input.
TEST(Entry, ChatRunsTheTerminalLoop) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempHome home;
  const std::filesystem::path profile = use_profile(home);
  struct Case {
    std::string input, starts, ends;
  };
  // The input is not echoed, so prompts stand directly side by side. In the first row the blank
  // line brings just another prompt, and nothing follows the last one because /quit ends the loop
  // before /foo is read. The second row has no line break at its end and is still answered; the
  // loop then meets the end of input at the next prompt.
  const std::vector<Case> cases = {
      {"\n/help\n/quit\n/foo\n", "you> you> commands:\n", "  anything else is asked to Kavio\nyou> "},
      {"/foo bar", "you> unknown command: '/foo' \xe2\x80\x94 try /help\nyou> ", "you> "},
      {"", "you> ", "you> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    kavio::util::ProcessOptions o;
    o.stdin_mode = kavio::util::StdinMode::Text;
    o.stdin_text = c.input;
    const auto r = kavio::util::run_process({std::string(build) + "/core/kavio-core", "chat"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    EXPECT_EQ(r.output.rfind(c.starts, 0), 0u) << r.output;
    // Needed before the subtraction in the next line: sizes are unsigned, and an output shorter
    // than the expected ending would wrap round to a huge position.
    ASSERT_GE(r.output.size(), c.ends.size());
    EXPECT_EQ(r.output.substr(r.output.size() - c.ends.size()), c.ends) << r.output;
  }
}

// `calendar connect`, `status` and `set-secret` as the owner runs them: the
// program against the identity fake's Google face, a stand-in browser that
// follows the consent's redirect, and the file secret store.
namespace calendar_commands {

namespace fs = std::filesystem;
namespace peers = kavio::testing::peers;

// What one run left behind, with standard output and standard error kept apart so a test can say
// where a message must appear.
struct CommandRun {
  int status;
  std::string out, err;
};

TEST(CalendarCommands, ConnectRecordsTheGrantAndStatusSaysSo) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  peers::PeerDir dir("kavio-calendar-connect-");
  // Both fakes are built on the one key and the folder it lives in, so these have to come first.
  peers::TokenKey key(dir.path());
  peers::FakeIdentity id(key);
  peers::FakeGoogle google(key);
  id.client("google", "desktop-client", "s3cret");
  const fs::path profile = dir.path() / "profile";
  fs::create_directories(profile);
  const std::string cfg = (profile / "config.yaml").string();
  {
    // owner_note is a key the program has no use for; it is there to show that rewriting the
    // config keeps the owner's other entries. The client secret starts out in this file so that
    // connecting can be seen to move it away.
    std::ofstream(cfg) << "owner_note: keep me\ncalendars:\n  google:\n    client_id: desktop-client\n"
                       << "    client_secret: s3cret\n"
                       << "    auth_endpoint: " << id.url("/o/oauth2/v2/auth") << "\n"
                       << "    token_endpoint: " << id.url("/token") << "\n"
                       << "    api_root: " << google.api_root() << "\n"
                       << "    ca_file: " << id.ca_file() << "\n";
  }
  const fs::path browser = dir.path() / "browser";
  {
    // The first request loads the consent page and prints the address it redirects to, without
    // going there; the second then opens that address, which delivers the code to the waiting
    // program. The fake's own certificate has to be named for the first one, as no system store
    // knows it.
    std::ofstream(browser) << "#!/bin/sh\nloc=$(curl -s --cacert '" << id.ca_file()
                           << "' -o /dev/null -w '%{redirect_url}' \"$1\")\ncurl -s -o /dev/null \"$loc\"\n";
  }
  // The program starts this file as a command through BROWSER, which fails unless the execute bit
  // is set.
  fs::permissions(browser, fs::perms::owner_all);
  const std::string items = (dir.path() / "keychain" / "items.json").string();
  auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
    kavio::util::ProcessOptions o;
    o.env = std::map<std::string, std::string>{{"HOME", dir.path().string()},
                                               {"PATH", "/usr/bin:/bin"},
                                               {"QUENDO_CONFIG", cfg},
                                               {"QUENDO_DB", (profile / "quendo.db").string()},
                                               {"KAVIO_KEYCHAIN", "file"},
                                               {"KAVIO_KEYCHAIN_FILE", items},
                                               {"BROWSER", browser.string()}};
    o.timeout = std::chrono::seconds(120);
    // An empty string leaves the standard input setting as it is. A test that means "the owner
    // just pressed Enter" therefore has to pass a line break, as the set-secret case does.
    if (!input.empty()) {
      o.stdin_mode = kavio::util::StdinMode::Text;
      o.stdin_text = input;
    }
    std::vector<std::string> argv{std::string(build) + "/core/kavio-core"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = kavio::util::run_process(argv, o);
    return CommandRun{r.exit_code, r.output, r.error_output};
  };

  const CommandRun connect = run({"calendar", "connect", "owner@example.org"});
  EXPECT_EQ(connect.status, 0) << connect.err;
  EXPECT_EQ(connect.out, "connected owner@example.org. Kavio can add events to it now — nothing left to edit.\n");
  EXPECT_NE(connect.err.find("quendo: calendars.google.client_secret moved into the secret store\n"), std::string::npos)
      << connect.err;
  // Opens the same items file the child was given in KAVIO_KEYCHAIN_FILE, so the lookups below see
  // what the program stored and not a copy made for the test.
  kavio::platform::keychain::FileKeychain store(items);
  const auto refresh = store.find("quendo-google-calendar", std::string("owner@example.org"));
  // Stops here if the token is missing, because the searches below use its value to make sure that
  // it is neither in the config nor in anything printed.
  ASSERT_TRUE(refresh);
  EXPECT_EQ(store.find("quendo-google-client", std::string("client")), std::optional<std::string>("s3cret"));
  std::ifstream in(cfg);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("owner_note: keep me"), std::string::npos);
  EXPECT_NE(text.str().find("write_provider: google"), std::string::npos);
  // The secret was copied to the store and must now be gone from the file, key included. Both
  // halves matter: without the store entry checked above, connecting would have lost it.
  EXPECT_EQ(text.str().find("client_secret"), std::string::npos);
  EXPECT_EQ(text.str().find(*refresh), std::string::npos);
  EXPECT_EQ((connect.out + connect.err).find(*refresh), std::string::npos);
  EXPECT_FALSE(fs::exists(profile / "quendo.db")) << "no command opens the database";

  const CommandRun status = run({"calendar", "status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "write provider in use: google\n  sign-in client: your own (config.yaml + Keychain)\n"
                        "  owner@example.org: connected\ncan Kavio add events? yes\n");

  // A bare line break counts as no entry and is refused with status 1, so pressing Enter by
  // mistake is not taken for a new secret.
  const CommandRun empty = run({"calendar", "set-secret"}, "\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "quendo: nothing entered\n");
  // The spaces around the text are there to show that the entry is trimmed: "  n3w-secret " is
  // stored as "n3w-secret". A blank picked up while pasting would otherwise become part of the
  // secret.
  const CommandRun stored = run({"calendar", "set-secret"}, "  n3w-secret \n");
  EXPECT_EQ(stored.status, 0);
  EXPECT_EQ(stored.out, "Google client secret (input hidden): stored in the Keychain (service 'quendo-google-client')\n");
  // store was opened before this secret was written by another process, so a lookup has to read
  // the file afresh.
  EXPECT_EQ(store.find("quendo-google-client", std::string("client")), std::optional<std::string>("n3w-secret"));
}

TEST(CalendarCommands, StatusLinesWithoutGoogle) {
  namespace ca = kavio::cli::calendar_account;
  // An empty store, so no account has a grant and no row can report itself connected. It is
  // reached through the same kind of runner that status() takes, without touching a real keychain.
  auto keys = std::make_shared<kavio::platform::keychain::MemoryKeychain>();
  const auto runner = kavio::platform::keychain::security_compat_runner(keys);
  struct Case {
    ordered_json cfg;
    const char* want;
  };
  // Three stages on the way to a working Google account: no Google settings at all, an account
  // listed without a sign-in client, and a client without an account. Each has its own next step,
  // and in none of them can events be added.
  const Case cases[] = {
      {ordered_json::object(),
       "write provider in use: caldav\n  (Google is not connected)\ncan Kavio add events? no\nnext step: fill in "
       "calendars.caldav_url / username and set $QUENDO_CALDAV_PW. This build ships no Google sign-in, so Google is "
       "not an option here.\n"},
      {{{"calendars", {{"write_provider", "google"}, {"google", {{"accounts", {"a@x.org"}}}}}}},
       "write provider in use: google\n  sign-in client: NONE — connecting will fail\n  a@x.org: NOT connected\ncan "
       "Kavio add events? no\n"},
      {{{"calendars", {{"write_provider", "google"}, {"google", {{"client_id", "id"}}}}}},
       "write provider in use: google\n  sign-in client: your own (config.yaml + Keychain)\n  no account has been "
       "granted yet\ncan Kavio add events? no\nnext step: run `quendo calendar connect <your-google-address>` and click "
       "Allow. Nothing else.\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    EXPECT_EQ(ca::status(c.cfg, runner, {}, out), 0);
    std::string want = c.want;
    // The no-client case closes with the no-client message.
    if (want.find("NONE") != std::string::npos) want += std::string(kavio::accounts::google_auth::NO_CLIENT_MESSAGE) + "\n";
    EXPECT_EQ(out.str(), want) << c.cfg.dump();
  }
}

}  // namespace calendar_commands

// The nightly identity proposals, the curiosity ledger and the overnight tidy
// as the owner meets them on the command line of a real profile.
TEST(Entry, IdentityLinksLearningQuestionsAndTheTidyOnAProfile) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempDir home;
  const auto profile = home.path() / "profile";
  std::filesystem::create_directories(profile);
  const std::string db_path = (profile / "quendo.db").string();
  {
    std::ofstream cfg(profile / "config.yaml");
    cfg << "local_model:\n  name: \"\"\n";
  }
  // Adds an active node that the owner has not confirmed and returns its row id. evidence is a
  // JSON list as text, and both times are set to created, so a test decides which of two nodes is
  // the older.
  auto node = [](kavio::store::Db& con, const std::string& type, const std::string& key, const std::string& label,
                 double confidence, const std::string& evidence, const std::string& created) {
    con.exec("INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, "
             "created_at, updated_at) VALUES (?, ?, ?, '{}', ?, ?, 0, 'active', ?, ?)",
             {type, key, label, confidence, evidence, created, created});
    return con.last_insert_rowid();
  };
  {
    auto con = kavio::store::open_db(db_path);
    int n = 0;
    // Eight senders that should give two links. "Maria " and "maria" match once spaces and case
    // are ignored, and "Jo Marsh" appears twice as written. The rest must stay unlinked: J has no
    // partner, one name is really a mail address, and the two called Ana are members of the same
    // group, where an equal name does not suggest one person.
    for (const auto& [source, sender, name, kind, chat] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>>{
             {"whatsapp", "4915100001@s.whatsapp.net", "Maria ", "direct", "4915100001@s.whatsapp.net"},
             {"mail", "maria@home.example", "maria", "unknown", "t1"},
             {"signal", "+447700900001", "Jo Marsh", "direct", ""},
             {"mail", "jo@work.example", "Jo Marsh", "unknown", "t2"},
             {"mail", "j@x.example", "J", "unknown", "t3"},
             {"mail", "other@x.example", "maria@x.example", "unknown", "t4"},
             {"whatsapp", "4916000001@s.whatsapp.net", "Ana", "group", "120363@g.us"},
             {"whatsapp", "4916000002@s.whatsapp.net", "Ana", "group", "120363@g.us"}}) {
      ++n;
      con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, ts, body, "
               "conversation_kind) VALUES (?, ?, NULLIF(?, ''), ?, ?, ?, 'hi', ?)",
               {source, "r" + std::to_string(n), chat, sender, name, "2025-01-0" + std::to_string(n % 9 + 1) + "T10:00:00Z",
                kind});
    }
    // A claim with a confidence of just 0.3 and no evidence, which the sync is expected to turn
    // into a question for the owner.
    node(con, "claim", "claim:test:jazz", "Sam likes jazz", 0.3, "[]", "2025-01-01T00:00:00Z");
    con.commit();
  }
  kavio::util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{{"HOME", home.str()},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_DB", db_path},
                                                {"QUENDO_CONFIG", (profile / "config.yaml").string()}};
  opts.timeout = std::chrono::seconds(120);
  auto core = [&](std::vector<std::string> args) {
    args.insert(args.begin(), std::string(build) + "/core/kavio-core");
    return kavio::util::run_process(args, opts);
  };

  const auto sync = core({"graph", "sync"});
  ASSERT_EQ(sync.exit_code, 0) << sync.output;
  EXPECT_NE(sync.output.find("\nidentity_links: 2 new, 0 updated\n"), std::string::npos) << sync.output;
  EXPECT_NE(sync.output.find("\ngaps: "), std::string::npos) << sync.output;
  EXPECT_NE(sync.output.find(" resolved, "), std::string::npos) << sync.output;
  std::int64_t maria = 0, question = 0;
  {
    auto con = kavio::store::open_db(db_path);
    // Sorting by confidence fixes which row is which: 0.5 is the Maria pair, sharing one word, and
    // 0.75 the Jo Marsh pair, where a name of two words is stronger evidence.
    const auto links = con.query("SELECT id, confidence, reason_codes FROM identity_links ORDER BY confidence");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_DOUBLE_EQ(links[0].get_double("confidence"), 0.5);
    EXPECT_EQ(links[0].get_text("reason_codes"), "[\"shared_display_name\"]");
    EXPECT_DOUBLE_EQ(links[1].get_double("confidence"), 0.75);
    EXPECT_EQ(links[1].get_text("reason_codes"), "[\"shared_display_name\", \"multi_token_name\"]");
    maria = links[0].get_int("id");
    question = con.scalar_int("SELECT id FROM learning_questions WHERE source_ref = 'graph:gap:6:node:claim:claim:test:jazz'")
                   .value_or(0);
    ASSERT_GT(question, 0);
    // -1 is the owner's no to this link. The syncs further down find the same two senders again
    // and must leave the refusal standing, without proposing the pair anew.
    con.exec("UPDATE identity_links SET user_confirmed = -1 WHERE id = ?", {maria});
    con.commit();
  }
  const std::string q = std::to_string(question);
  const auto list = core({"learning", "list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_NE(list.output.find("#" + q + " [review] Is \"Sam likes jazz\" right, or does it need fixing?\n"
                             "  why: so a low-confidence note doesn't quietly become treated as fact\n"),
            std::string::npos)
      << list.output;
  const auto dismissed = core({"learning", "dismiss", q});
  EXPECT_EQ(dismissed.exit_code, 0);
  EXPECT_EQ(dismissed.output, "learning question #" + q + " dismissed\n");
  // Once dismissed the question is no longer open, so a repeat gets the same answer as a number
  // that does not exist, with status 1.
  const auto again = core({"learning", "dismiss", q});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.output, "no open learning question #" + q + "\n");
  const auto missing = core({"learning", "answer", "999", "x"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.output, "no open learning question #999\n");
  EXPECT_EQ(core({"learning", "list", "--limit", "x"}).exit_code, 2);
  // Two more nights of syncing while the weak claim is still there. The question must remain a
  // single dismissed row, or the owner would be asked the same thing after each run.
  for (int night = 0; night < 2; ++night) ASSERT_EQ(core({"graph", "sync"}).exit_code, 0);
  {
    auto con = kavio::store::open_db(db_path);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM learning_questions WHERE source_ref LIKE '%claim:test:jazz'"), 1);
    EXPECT_EQ(con.scalar_text("SELECT status FROM learning_questions WHERE id = ?", {question}), "dismissed");
    EXPECT_EQ(con.scalar_int("SELECT user_confirmed FROM identity_links WHERE id = ?", {maria}), -1);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM identity_links"), 2);
  }

  std::int64_t rock = 0, climbing = 0, sam_old = 0, sam_new = 0, untitled = 0, gone = 0, view = 0;
  {
    auto con = kavio::store::open_db(db_path);
    // Each pair tests one rule. "Rock climbing" and "rock-climbing!" are equal without case and
    // punctuation, and topics like that may be merged. Two people called Sam may be different
    // people, so that pair is only proposed. "Untitled" and "a group participant" are fillers and
    // say nothing about sameness.
    rock = node(con, "topic", "topic:test:1", "Rock climbing", 0.8, "[]", "2025-01-01T00:00:00Z");
    climbing = node(con, "topic", "topic:test:2", "rock-climbing!", 0.8, "[]", "2025-01-02T00:00:00Z");
    sam_old = node(con, "person", "person:test:1", "Sam", 0.8, "[]", "2025-01-01T00:00:00Z");
    sam_new = node(con, "person", "person:test:2", "Sam", 0.8, "[]", "2025-01-02T00:00:00Z");
    untitled = node(con, "task", "task:test:1", "Untitled", 0.8, "[]", "2025-01-01T00:00:00Z");
    node(con, "task", "task:test:2", "Untitled", 0.8, "[]", "2025-01-02T00:00:00Z");
    node(con, "participant", "participant:test:1", "a group participant", 0.8, "[]", "2025-01-01T00:00:00Z");
    node(con, "participant", "participant:test:2", "a group participant", 0.8, "[]", "2025-01-02T00:00:00Z");
    // Three claims with evidence that cannot simply be looked up: a row number that was never
    // inserted, a table that does not exist and a row of memory_items. The tidy below may report
    // one stale claim in total.
    gone = node(con, "claim", "claim:test:gone", "Gone", 0.8, "[\"intake_reasoning:424242\"]", "2025-01-01T00:00:00Z");
    node(con, "claim", "claim:test:nt", "No table", 0.8, "[\"nosuchtable:1\"]", "2025-01-01T00:00:00Z");
    view = node(con, "claim", "claim:test:view", "View", 0.8, "[\"memory_items:1\"]", "2025-01-01T00:00:00Z");
    // Points at the node that is about to be merged away, to see whether the edge is carried over
    // to the surviving one.
    con.exec("INSERT INTO graph_edges(src_id, dst_id, type, created_at, updated_at) VALUES (?, ?, 'related_to', 'x', 'x')",
             {sam_old, climbing});
    con.commit();
  }
  const auto tidy = core({"graph", "tidy"});
  ASSERT_EQ(tidy.exit_code, 0) << tidy.output;
  EXPECT_EQ(tidy.output, "exact_merged: 1\nnear_proposed: 0\nstale_proposed: 1\nsame_name_proposed: 1\n"
                         "model_skipped: True\napplied: 0\n");
  // Nothing is left to merge, and the open proposals about Sam and the stale claim are not made a
  // second time although nobody has decided them.
  const auto second = core({"graph", "tidy"});
  EXPECT_EQ(second.output, "exact_merged: 0\nnear_proposed: 0\nstale_proposed: 0\nsame_name_proposed: 0\n"
                           "model_skipped: True\napplied: 0\n");
  {
    auto con = kavio::store::open_db(db_path);
    EXPECT_EQ(con.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {climbing}), "superseded");
    // The older node survives. The other keeps its row, marked superseded with the id of its
    // successor in props, so references to it can still be followed.
    EXPECT_EQ(con.scalar_int("SELECT json_extract(props, '$.merged_into') FROM graph_nodes WHERE id = ?", {climbing}), rock);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM graph_edges WHERE src_id = ? AND dst_id = ? AND status = 'active'",
                             {sam_old, rock}),
              1);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM graph_nodes WHERE node_key LIKE '%:test:%' AND status = 'active' "
                             "AND label IN ('Untitled', 'a group participant')"),
              4);
    // One proposal between these two claims, and the report above counted one in all, so the claim
    // citing the unknown table has none.
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM graph_tidy_proposals WHERE node_id IN (?, ?)", {gone, view}), 1);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM graph_tidy_proposals WHERE keep_id = ? OR drop_id = ?",
                             {untitled, untitled}),
              0);
    // Stands for the owner accepting the proposal. Applying works on accepted proposals, which is
    // why just this one is carried out and the stale claim is left alone.
    con.exec("UPDATE graph_tidy_proposals SET status = 'accepted' WHERE keep_id = ? AND drop_id = ?", {sam_old, sam_new});
    con.commit();
  }
  const auto apply = core({"graph", "tidy", "--apply"});
  EXPECT_EQ(apply.exit_code, 0);
  EXPECT_EQ(apply.output, "graph tidy: 1 applied\n");
  {
    auto con = kavio::store::open_db(db_path);
    EXPECT_EQ(con.scalar_text("SELECT status FROM graph_nodes WHERE id = ?", {sam_new}), "superseded");
    EXPECT_EQ(con.scalar_int("SELECT json_extract(props, '$.merged_into') FROM graph_nodes WHERE id = ?", {sam_new}),
              sam_old);
  }
  const auto job = core({"run", "graph-tidy"});
  EXPECT_EQ(job.exit_code, 0) << job.output;
  EXPECT_NE(job.output.find("graph-tidy: 0 merged, 0 proposed, 0 stale, 0 applied (no local model)\n"), std::string::npos)
      << job.output;
}

TEST(Entry, BehaviorLessonsThroughTheProgram) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempHome home;
  use_profile(home);
  const std::string exe = std::string(build) + "/core/kavio-core";
  kavio::util::ProcessOptions split;
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return kavio::util::run_process(argv, split);
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The rows depend on their order. A second and third add with the same cue and wish, even in
  // other letter case, return to #1 instead of opening another. The list then shows the wording of
  // the first. After retiring, the same number is refused for both commands, since they act on
  // active changes.
  const std::vector<Case> cases = {
      {{"behavior", "list"}, 0, "no active behavior changes.\n"},
      {{"behavior", "add", "--cue", "When I say later", "--desired", "Wait until the evening"},
       0,
       "behavior change #1 recorded (I opened a why-question)\n"},
      {{"behavior", "add", "--cue", "when i say LATER", "--desired", "wait until the evening"},
       0,
       "behavior change #1 recorded (I opened a why-question)\n"},
      {{"behavior", "add", "--cue", "When I say later", "--desired", "Wait until the evening"},
       0,
       "behavior change #1 recorded (I opened a why-question)\n"},
      {{"behavior", "why", "1", "It protects my focus"}, 0, "behavior change #1 updated\n"},
      {{"behavior", "list"},
       0,
       "#1 [active] when When I say later\n  do: Wait until the evening\n  why: It protects my focus\n"},
      {{"behavior", "retire", "1"}, 0, "behavior change #1 retired\n"},
      {{"behavior", "why", "1", "x"}, 1, "no active behavior change #1\n"},
      {{"behavior", "retire", "1"}, 1, "no active behavior change #1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.output, c.out);
  }
  // Leaving out a sub-command or a required option is the parser's business and gives 2. The blank
  // cue below is present as far as the parser can tell, so the command has to catch it and gives
  // 1.
  EXPECT_EQ(run({"behavior"}).exit_code, 2);
  EXPECT_EQ(run({"behavior", "add", "--cue", "x"}).exit_code, 2);
  const auto blank = run({"behavior", "add", "--cue", " ", "--desired", "x"});
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_NE(blank.error_output.find("behavior changes need both a cue and desired behavior"), std::string::npos)
      << blank.error_output;
}

TEST(Entry, RunReadyWritesAnOwnerNoteAndRefusesAnUnprovenTaintedOne) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempHome home;
  const std::filesystem::path profile = use_profile(home);
  const std::string exe = std::string(build) + "/core/kavio-core";
  kavio::util::ProcessOptions split;
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return kavio::util::run_process(argv, split);
  };
  ASSERT_EQ(run({"behavior", "list"}).exit_code, 0);   // creates and migrates the database
  std::int64_t owner = 0, tainted = 0;
  {
    auto con = kavio::store::open_db((profile / "quendo.db").string());
    con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body, conversation_kind)"
             " VALUES ('whatsapp', 'r1', '4915550001@s.whatsapp.net', '2025-03-01T08:00:00Z', 'hi', 'direct')");
    const auto message = con.last_insert_rowid();
    // Queues an approved memory note directly, past the steps that would normally propose and
    // approve one. The two notes differ in their taint flag and in the source they name, so a
    // different outcome has to come from these.
    auto note = [&](const char* params, const std::string& refs, int taint) {
      con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition, tainted,"
               " source_refs, proposed_by) VALUES ('2025-03-01T08:30:00Z', '2025-03-01T08:30:00Z', 'memory.note', ?,"
               " 'approved', 'auto', ?, ?, 'kavio')",
               {std::string(params), taint, refs});
      return con.last_insert_rowid();
    };
    owner = note(R"({"key": "tea", "body": "Prefers green tea", "user_confirmed": false})", R"(["owner:chat:1"])", 0);
    tainted = note(R"({"key": "hi", "body": "Said hi", "user_confirmed": false})",
                   "[\"message:" + std::to_string(message) + "\"]", 1);
    con.commit();
  }
  run({"action", "run-ready"});
  auto con = kavio::store::open_db((profile / "quendo.db").string());
  const auto done = con.query_one("SELECT status, result FROM action_outbox WHERE id = ?", {owner});
  EXPECT_EQ(done->get_text("status"), "executed");
  const std::string result = done->opt_text("result").value_or("");
  // The result must have the form "memory:" and a row id. The prefix has 7 characters, so
  // substr(7) of "memory:1" is "1"; without the ASSERT, other text would make stoll throw.
  ASSERT_EQ(result.rfind("memory:", 0), 0u) << result;
  EXPECT_EQ(con.query_one("SELECT value FROM memory_items WHERE id = ?", {std::stoll(result.substr(7))})->get_text("value"),
            "Prefers green tea");
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM memory_support"), 0);
  const auto failed = con.query_one("SELECT status, failure FROM action_outbox WHERE id = ?", {tainted});
  // Approval is not enough for a note drawn from someone else's message: it also needs proof in
  // the graph, and none was stored here. It ends as failed with a reason, and the single memory
  // item counted below is the owner's.
  EXPECT_EQ(failed->get_text("status"), "failed");
  EXPECT_EQ(failed->get_text("failure"), "memory_graph_proof_missing");
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM memory_items"), 1);
}

TEST(Entry, GraphSyncLearnsRelationshipProfilesOnTheLocalEngine) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::testing::peers::FakeModelServer engine;
  // The shape of a reply from the local engine: the answer is JSON written out as text inside
  // message.content, so the program has to parse twice.
  auto reply = [](const ordered_json& answer) {
    return ordered_json{{"json",
                         {{"model", "small-m"},
                          {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
                          {"done", true},
                          {"prompt_eval_count", 30},
                          {"eval_count", 7}}}};
  };
  const ordered_json roles = ordered_json::array(
      {{{"role_code", "friend"}, {"label", "friend"}, {"direction", "mutual"}, {"purposes", {"relationship_tending"}}}});
  const auto answer = [&](ordered_json confidence) {
    return ordered_json{{"roles", roles}, {"summary", "A friend"}, {"confidence", confidence}, {"reason_codes", {"warm"}}};
  };
  const auto refused = reply(answer(150));
  // Replies in the order they will be asked for. The first four give a confidence of 150, beyond
  // what a percentage can be, and the fifth gives a usable 85.
  engine.script("/api/chat", ordered_json::array({refused, refused, refused, refused, reply(answer(85))}));
  kavio::util::testing::TempDir home;
  const auto profile = home.path() / "profile";
  std::filesystem::create_directories(profile);
  const std::string db_path = (profile / "quendo.db").string();
  std::ofstream(profile / "config.yaml") << "local_model:\n  provider: ollama\n  name: small-m\n  base_url: "
                                         << engine.base_url() << "\n";
  const auto now = std::chrono::system_clock::now();
  auto add = [&](kavio::store::Db& con, const std::string& handle, bool mine, int minutes_ago) {
    // Static, so the record ids keep counting over both batches: m1 to m40 in the first and from
    // m41 on in the second. Starting again at m1 would repeat ids already stored for this source.
    static int n = 0;
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, ts, body, is_from_me, "
             "conversation_kind) VALUES ('whatsapp', ?, ?, ?, ?, 'hello there', ?, 'direct')",
             {"m" + std::to_string(++n), handle, mine ? "me" : handle,
              kavio::util::iso_utc(std::chrono::time_point_cast<std::chrono::microseconds>(now) -
                                   std::chrono::minutes(minutes_ago)),
              mine});
  };
  const std::string quiet = "4915100005@s.whatsapp.net";
  {
    auto con = kavio::store::open_db(db_path);
    // Five contacts with 9, 8, 7, 6 and 5 incoming messages and one reply each. The last one, the
    // quiet handle, has the fewest and is the one whose turn comes in the second sync. Subtracting
    // h keeps the times of different contacts apart.
    for (int h = 0; h < 5; ++h) {
      const std::string handle = "491510000" + std::to_string(h + 1) + "@s.whatsapp.net";
      for (int i = 0; i < 9 - h; ++i) add(con, handle, false, 600 - 10 * i - h);
      add(con, handle, true, 100 - h);
    }
    con.commit();
  }
  kavio::util::ProcessOptions opts;
  opts.env = std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"QUENDO_DB", db_path},
                                                {"QUENDO_CONFIG", (profile / "config.yaml").string()}};
  opts.timeout = std::chrono::seconds(120);
  opts.merge_stderr = true;
  auto core = [&](std::vector<std::string> args) {
    args.insert(args.begin(), std::string(build) + "/core/kavio-core");
    return kavio::util::run_process(args, opts);
  };
  // Counts requests by a phrase of the profiling prompt, so that calls another step makes to the
  // same endpoint are not mixed in.
  auto profiling_calls = [&] {
    long long n = 0;
    for (const auto& r : engine.requests())
      if (r.path == "/api/chat" && r.body.find("LOCAL social-memory classifier") != std::string::npos) ++n;
    return n;
  };

  auto sync = core({"graph", "sync"});
  ASSERT_EQ(sync.exit_code, 0) << sync.output;
  const std::string line = "quendo: relationship profiling failed for a whatsapp contact: ";
  std::size_t lines = 0;
  // Counts how often the message occurs. Searching on from at + 1 moves past the match just found;
  // starting at the same place again would loop forever.
  for (auto at = sync.output.find(line); at != std::string::npos; at = sync.output.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 4u) << sync.output;
  // The rejected number comes from the model's reply, and the report must not repeat any of that
  // reply. It names no contact either, just the source.
  EXPECT_EQ(sync.output.find("150"), std::string::npos) << sync.output;
  EXPECT_EQ(profiling_calls(), 4);
  {
    auto con = kavio::store::open_db(db_path);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM relationship_profiles"), 0);
  }

  sync = core({"graph", "sync"});
  ASSERT_EQ(sync.exit_code, 0) << sync.output;
  EXPECT_NE(sync.output.find("social_learning: 0 new, 1 updated\n"), std::string::npos) << sync.output;
  // One more call than before. The four contacts that failed are not tried again straight away,
  // which leaves this run to the fifth, and its reply is the good one.
  EXPECT_EQ(profiling_calls(), 5);
  {
    auto con = kavio::store::open_db(db_path);
    const auto p = con.query_one("SELECT * FROM relationship_profiles");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->get_text("sender_raw"), quiet);
    EXPECT_EQ(p->get_text("relationship_kind"), "friend");
    // The model answers in percent and the profile stores a fraction: 85 becomes 0.85.
    EXPECT_DOUBLE_EQ(p->get_double("confidence"), 0.85);
    EXPECT_EQ(p->get_text("conversation_scope"), "direct");
    EXPECT_EQ(p->get_int("user_confirmed"), 0);
    // The marker is the last incoming message, not the last of the conversation. The owner's reply
    // came later but has the sender "me", so it does not count.
    EXPECT_EQ(p->get_int("profiled_through_message_id"),
              con.scalar_int("SELECT MAX(id) FROM messages WHERE sender_raw = ? AND is_from_me = 0", {quiet}));
    EXPECT_EQ(p->get_text("evidence").rfind("[\"messages:", 0), 0u);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM relationship_roles WHERE status = 'active' AND origin = 'model'"), 1);
    // Marks the profile as confirmed and then adds 25 new messages, enough new material to make
    // another look worthwhile. The next sync must still leave it alone, as the owner's word
    // outranks the model's.
    con.exec("UPDATE relationship_profiles SET user_confirmed = 1");
    for (int i = 0; i < 25; ++i) add(con, quiet, false, 50 - i);
    con.commit();
  }
  sync = core({"graph", "sync"});
  ASSERT_EQ(sync.exit_code, 0) << sync.output;
  EXPECT_EQ(profiling_calls(), 5);   // the confirmed handle calls no model; the others still rest
  {
    auto con = kavio::store::open_db(db_path);
    EXPECT_EQ(con.scalar_text("SELECT relationship_kind || ':' || user_confirmed FROM relationship_profiles"),
              "friend:1");
  }
}


// `agenda plan --date` on the spring-forward Sunday in Berlin, with a wake
// before the missing hour: the pass lays the whole day around the owner's
// wake, no block starts or ends in the hour the clocks skip, each block starts
// where the one before ends, and the minutes fill the 23-hour day exactly. A
// date that does not read, or has passed, is a refused command line.
TEST(Entry, AgendaPlanRunsThePassForAChosenDate) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  kavio::util::testing::TempHome home;
  const std::string db_path = (home / "quendo.db").string();
  home.env().set("QUENDO_DB", db_path);
  const auto cfg = home / "config.json";
  {
    std::ofstream f(cfg);
    // JSON is also valid YAML, so the config reader can take this file as it is. The wake time of
    // 01:00 lies before the hour that the clocks skip, 02:00 to 03:00.
    f << R"({"timezone": "Europe/Berlin", "baseline": {"enabled": true, "wake_time": "01:00"}})";
  }
  home.env().set("QUENDO_CONFIG", cfg.string());
  const std::string exe = std::string(build) + "/core/kavio-core";
  const auto r = kavio::util::run_process({exe, "agenda", "plan", "--date", "2027-03-28"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.rfind("2027-03-28 (Europe/Berlin), draft:\n", 0), 0u) << r.output;
  std::istringstream lines(r.output);
  std::string line, previous;
  int blocks = 0;
  bool slept_to_wake = false;
  while (std::getline(lines, line)) {
    // Block lines are indented by two spaces; the heading and the closing summary are not and are
    // skipped.
    if (line.rfind("  ", 0) != 0) continue;
    ++blocks;
    // In "  00:00–01:00" the first time takes positions 2 to 6, the dash the three bytes 7 to 9
    // and the second time 10 to 14.
    const std::string from = line.substr(2, 5), to = line.substr(2 + 5 + 3, 5);   // "HH:MM–HH:MM", the dash 3 bytes
    EXPECT_NE(from.substr(0, 2), "02") << line;
    EXPECT_NE(to.substr(0, 2), "02") << line;
    // The first block has to begin at midnight and each later one where its predecessor ended, so
    // gaps and overlaps both fail here. previous is empty only before the first block.
    EXPECT_EQ(from, previous.empty() ? "00:00" : previous) << line;
    previous = to;
    if (line.find("Sleep") != std::string::npos && to == "01:00") slept_to_wake = true;
  }
  EXPECT_GT(blocks, 3) << r.output;
  EXPECT_TRUE(slept_to_wake) << r.output;   // the configured wake, not a fixed morning
  // 23 hours are 1380 minutes. Equal figures for the plan and its span mean that the skipped hour
  // was not counted as time to fill; a day taken as 24 hours would give 1440.
  EXPECT_NE(r.output.find("1380 minutes planned over a span of 1380 minutes, 00:00\u201300:00."), std::string::npos)
      << r.output;
  auto con = kavio::store::open_db(db_path);
  EXPECT_EQ(con.scalar_text("SELECT timezone FROM agendas WHERE local_date = '2027-03-28'"), "Europe/Berlin");

  // A day that February does not have, a word and a date in the past. All three end with the 2 of
  // a refused command line, not the 1 of a command that failed at its work.
  for (const char* bad : {"2027-02-30", "tomorrow", "2020-01-01"}) {
    const auto refused = kavio::util::run_process({exe, "agenda", "plan", "--date", bad});
    EXPECT_EQ(refused.exit_code, 2) << bad << ": " << refused.output;
  }
}
