// The browser opener: the command a $BROWSER value gives, the credential
// variables kept from the browser, and a real run of a stand-in browser.
#include "browser/browser_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavio::platform::browser {
namespace {

TEST(Browser, TheCommandOfABrowserValue) {
  const std::string url = "https://example.org/a?b=c&d=e";
  struct Case {
    const char* var;
    std::vector<std::string> want;
  };
  // The first entry before a colon is taken and split at blanks, then the address fills "%s" or
  // goes last. So "first %s:second" gives {"first", url}, with "second" unused.
  const Case cases[] = {
      {"", {"xdg-open", url}},
      {"firefox", {"firefox", url}},
      {"firefox --new-tab", {"firefox", "--new-tab", url}},
      {"open-it --url=%s --quiet", {"open-it", "--url=" + url, "--quiet"}},
      {"first %s:second", {"first", url}},
      {"  spaced   out  ", {"spaced", "out", url}},
      // A shell's characters are plain words here.
      {"sh -c 'rm -rf /'", {"sh", "-c", "'rm", "-rf", "/'", url}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_for(c.var, url), c.want) << c.var;
  // The entry before the colon is blank, so the value names no command, and the later "second" is
  // not tried instead.
  EXPECT_TRUE(command_for(" :second", url).empty());
}

TEST(Browser, CredentialVariablesNeverReachTheBrowser) {
  // The lower-case "db_password" shows that the case of the name does not matter.
  for (const char* name : {"GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "QUENDO_CALDAV_PW", "OPENAI_API_KEY", "db_password",
                           "SSH_PRIVATE_KEY", "GOOGLE_CREDENTIALS"})
    EXPECT_TRUE(is_credential_variable(name)) << name;
  // KAVIO_KEYCHAIN contains "KEY" yet must pass: a bare substring match on that word would fail
  // here.
  for (const char* name : {"HOME", "PATH", "LANG", "DISPLAY", "KAVIO_KEYCHAIN", "KAVIO_KEYCHAIN_FILE", "XDG_RUNTIME_DIR"})
    EXPECT_FALSE(is_credential_variable(name)) << name;
}

TEST(Browser, OpenRunsTheStandInWithoutCredentials) {
  namespace fs = std::filesystem;
  // The process id keeps parallel test runs out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("kavio-browser-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "fake-browser";
  const fs::path out = dir / "seen";
  {
    // The script writes to seen.tmp and renames it, so the wait below never sees a half-written
    // file. The temporary stream closes at the end of this statement, before the script is run.
    std::ofstream(script) << "#!/bin/sh\n{ echo \"$1\"; env; } > '" << (dir / "seen.tmp").string() << "'\nmv '"
                          << (dir / "seen.tmp").string() << "' '" << out.string() << "'\n";
  }
  ::chmod(script.c_str(), 0700);
  ::setenv("BROWSER", script.c_str(), 1);
  ::setenv("KAVIO_TEST_TOKEN", "do-not-pass", 1);
  EXPECT_EQ(open_url("https://example.org/consent?x=1"), "");
  // open_url does not wait for the browser, so the test polls for its output.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().substr(0, text.str().find('\n')), "https://example.org/consent?x=1");
  EXPECT_EQ(text.str().find("do-not-pass"), std::string::npos);
  // PATH must arrive: without this check an empty environment would also pass the token check
  // above.
  EXPECT_NE(text.str().find("PATH="), std::string::npos);

  ::setenv("BROWSER", (dir / "no-such-browser").c_str(), 1);
  EXPECT_EQ(open_url("https://example.org/"), BROWSER_UNAVAILABLE);
  ::unsetenv("BROWSER");
  ::unsetenv("KAVIO_TEST_TOKEN");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavio::platform::browser
