// `kavio-core init` on a pseudo-terminal: what an owner pressing ENTER
// through the prompts, typing one key and one person, actually leaves behind.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "onboarding/onboarding.hpp"
#include "store/db.hpp"
#include "util/testing.hpp"
#include "util/yaml.hpp"

namespace kavio::onboarding {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child on the master side of a pseudo-terminal.
class Pty {
 public:
  Pty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Pty() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Reads until `text` shows after the last match; false on time-out or end.
  bool expect(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto at = seen_.find(text, cursor_);
      if (at != std::string::npos) {
        cursor_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void type(const std::string& line) {
    const std::string s = line + "\r";
    EXPECT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int wait() {
    expect("\x04never", std::chrono::seconds(30));   // drain to the end
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  const std::string& transcript() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string seen_;
  std::size_t cursor_ = 0;
};

TEST(onboarding_terminal, InitOnAPseudoTerminal) {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  ASSERT_TRUE(build) << "KAVIO_BUILD_DIR names the build with the program";
  kavio::util::testing::TempDir home;
  const std::string key = "sk-ant-terminal-5566778899";
  const fs::path cfg = home / "profile/config.yaml", db = home / "profile/quendo.db", chain = home / "keychain.json";
  fs::create_directories(home / "profile");
  Pty pty({std::string(build) + "/core/kavio-core", "init"},
          {"HOME=" + home.str(), "PATH=/usr/bin:/bin", "QUENDO_CONFIG=" + cfg.string(), "QUENDO_DB=" + db.string(),
           "KAVIO_KEYCHAIN=file", "KAVIO_KEYCHAIN_FILE=" + chain.string(), "LANG=C.UTF-8"});
  const std::string zone = _detect_timezone().value_or("Europe/London");
  // The first prompt follows the fresh database's migration, slow on a loaded machine.
  ASSERT_TRUE(pty.expect("Timezone [" + zone + "]: ", std::chrono::seconds(400))) << pty.transcript();
  pty.type("Atlantis/Nowhere");
  ASSERT_TRUE(pty.expect("unknown timezone"));
  ASSERT_TRUE(pty.expect("Timezone [" + zone + "]: "));
  pty.type("");
  for (const char* prompt : {"iCloud email for calendar (blank = skip): ",
                             "Calendar names to include (comma-separated) [Family,Work,Kids]: ",
                             "Custody calendar name [Custody]: ", "Minutes from home to school (blank = skip): "}) {
    ASSERT_TRUE(pty.expect(prompt)) << pty.transcript();
    pty.type("");
  }
  ASSERT_TRUE(pty.expect("Anthropic API key (hidden, blank = later): "));
  pty.type(key);
  ASSERT_TRUE(pty.expect("iCloud app-specific password (hidden, blank = later): "));
  pty.type("");
  ASSERT_TRUE(pty.expect("Name (blank = done): ")) << pty.transcript();
  pty.type("Mia");
  ASSERT_TRUE(pty.expect("Kind (person/place/org/medical/contact/other) [person]: "));
  pty.type("");
  ASSERT_TRUE(pty.expect("[person]: "));
  pty.type("mum of Mia");
  ASSERT_TRUE(pty.expect("Use a word for who this is to you, not a name."));
  ASSERT_TRUE(pty.expect("[person]: "));
  pty.type("daughter");
  ASSERT_TRUE(pty.expect("Nicknames, comma-separated (blank = none): "));
  pty.type("");
  ASSERT_TRUE(pty.expect("  vaulted as [[Daughter1]]")) << pty.transcript();
  ASSERT_TRUE(pty.expect("Name (blank = done): "));
  pty.type("");
  ASSERT_TRUE(pty.expect("Done. Next: ")) << pty.transcript();
  EXPECT_EQ(pty.wait(), 0) << pty.transcript();

  const json c = util::yaml_load(read_all(cfg));
  EXPECT_EQ(c["timezone"], zone);
  EXPECT_EQ(c["delivery"]["channel"], "companion");
  EXPECT_EQ(c["calendars"]["username"], "");
  EXPECT_EQ(c["calendars"]["include"], json({"Family", "Work", "Kids"}));
  EXPECT_EQ(c["calendars"]["custody_calendar"], "Custody");
  EXPECT_FALSE(c.contains("travel_minutes"));
  const json items = json::parse(read_all(chain))["items"];
  ASSERT_EQ(items.size(), 1u) << "one item: no blank password stored";
  EXPECT_EQ(items[0]["service"], "quendo-anthropic");
  EXPECT_EQ(items[0]["account"], "quendo");
  EXPECT_EQ(items[0]["secret"], key);
  EXPECT_EQ(pty.transcript().find(key), std::string::npos) << "typed with echo off";
  for (const auto& entry : fs::directory_iterator(home / "profile"))
    EXPECT_EQ(read_all(entry.path()).find(key), std::string::npos) << entry.path();
  store::Db con = store::Db::open(db.string());
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM source_permissions WHERE source = 'calendar'"));
  EXPECT_EQ(con.scalar_text("SELECT evidence FROM person_profile WHERE key = 'onboarded_at'"), "[\"quendo init\"]");
}

}  // namespace
}  // namespace kavio::onboarding
