// The sender boundary against the stand-in sender: separate paths, the
// exchange, the cached health, the request id and the owner's pairing run.
#include "connectors/whatsapp/sender.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "connectors/whatsapp/programs.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_tools.hpp"
#include "testing/peers/peer_process.hpp"
#include "tobrin/types/jid.h"
#include "util/clock.hpp"

namespace wa_sender_test {

namespace fs = std::filesystem;
namespace sender = kavio::connectors::whatsapp::sender;
using kavio::connectors::whatsapp::read_sender_settings;
using kavio::testing::peers::FakeTool;
using kavio::testing::peers::PeerDir;
using kavio::testing::peers::wait_until;
using nlohmann::ordered_json;

std::string account() { return "15550001111@" + tobrin::types::PhoneServer(); }
std::string recipient() { return "4915550001@" + tobrin::types::PhoneServer(); }

std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const sender::SenderError& e) {
    return e.code();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "app");
    where_.db_path = kavio::store::testing::fresh_db_copy(dir_ / "app");
    where_.cfg_path = (dir_ / "app" / "config.yaml").string();
    tool_ = std::make_unique<FakeTool>(kavio::testing::peers::fake_pellis(dir_ / "bin"));
    kavio::connectors::whatsapp::set_program_dir_for_testing((dir_ / "bin").string());
    cfg_ = kavio::config::DEFAULTS();
    cfg_["actions"]["whatsapp_sender"] = {{"enabled", true}, {"account_id", account()}};
    clock_ = std::make_unique<kavio::util::FixedClock>(kavio::util::parse_iso_utc("2026-12-15T09:00:00Z").value());
  }
  void TearDown() override {
    sender::pairing::reset();
    kavio::connectors::whatsapp::set_program_dir_for_testing(std::nullopt);
  }
  fs::path folder() const { return dir_ / "app" / "pellis"; }
  void paired() {
    fs::create_directories(folder());
    kavio::testing::peers::write_file(folder() / "session.db", "paired\n");
  }
  ordered_json health() { return ordered_json::parse(kavio::testing::peers::read_file(folder() / "health.json")); }

  PeerDir dir_{"kavio-wa-sender-"};
  sender::Profile where_;
  std::unique_ptr<FakeTool> tool_;
  ordered_json cfg_;
  std::unique_ptr<kavio::util::FixedClock> clock_;
};

TEST_F(Sender, RequestIdsAreStablePerNamespaceAcrossProcesses) {
  const std::string id = sender::request_id(42, where_);
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(id.rfind("3EB0", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF", 4), std::string::npos);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string other;
    try {
      other = sender::request_id(42, where_);
    } catch (...) {
    }
    (void)!::write(fds[1], other.data(), other.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[64] = {0};
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), id);
  EXPECT_NE(sender::request_id(43, where_), id);
  struct stat st{};
  ASSERT_EQ(::stat((folder() / "request-namespace").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove(folder() / "request-namespace");
  EXPECT_NE(sender::request_id(42, where_), id);
}

TEST_F(Sender, ABrokenNamespaceIsRefused) {
  const fs::path ns = folder() / "request-namespace";
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"31 bytes", [&] { kavio::testing::peers::write_file(ns, std::string(31, 'n')); }},
      {"a link", [&] {
         kavio::testing::peers::write_file(dir_ / "elsewhere", std::string(32, 'n'));
         fs::create_symlink(dir_ / "elsewhere", ns);
       }},
      {"two names", [&] {
         kavio::testing::peers::write_file(ns, std::string(32, 'n'));
         fs::create_hard_link(ns, folder() / "second-name");
       }},
      {"a folder", [&] { fs::create_directories(ns); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.spoil();
    EXPECT_EQ(code_of([&] { sender::request_id(42, where_); }), "sender_namespace_invalid") << c.name;
  }
}

TEST_F(Sender, ReadyAccountTrustsOnlyASoundFreshHealthRecord) {
  paired();
  sender::cache_health({{"state", "ready"}, {"account_id", account()}}, clock_.get(), where_);
  EXPECT_TRUE(sender::ready_account(read_sender_settings(cfg_), clock_.get(), where_));
  const fs::path file = folder() / "health.json";
  const std::string sound = kavio::testing::peers::read_file(file);
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"mode 0644", [&] { ::chmod(file.c_str(), 0644); }},
      {"a link", [&] {
         fs::rename(file, dir_ / "kept.json");
         fs::create_symlink(dir_ / "kept.json", file);
       }},
      {"two names", [&] { fs::create_hard_link(file, folder() / "again.json"); }},
      {"over 2,048 bytes", [&] {
         auto doc = ordered_json::parse(sound);
         doc["pad"] = std::string(2100, 'p');
         kavio::testing::peers::write_file(file, doc.dump());
       }},
      {"older than 900 s", [&] { clock_->advance({.seconds = 901}); }},
      {"another account", [&] {
         sender::cache_health({{"state", "ready"}, {"account_id", recipient()}}, clock_.get(), where_);
       }},
      {"an unknown state", [&] {
         auto doc = ordered_json::parse(sound);
         doc["state"] = "pairing";
         kavio::testing::peers::write_file(file, doc.dump());
       }},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "kept.json");
    fs::remove(folder() / "again.json");
    fs::remove(file);
    kavio::testing::peers::write_file(file, sound);
    clock_ = std::make_unique<kavio::util::FixedClock>(kavio::util::parse_iso_utc("2026-12-15T09:00:00Z").value());
    ASSERT_TRUE(sender::ready_account(read_sender_settings(cfg_), clock_.get(), where_)) << c.name;
    c.spoil();
    EXPECT_FALSE(sender::ready_account(read_sender_settings(cfg_), clock_.get(), where_)) << c.name;
  }
}

TEST_F(Sender, AStatusRunPastTwelveSecondsReadsBusy) {
  paired();
  tool_->script({{"hold_ms", 14000}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(sender::status(cfg_, account(), clock_.get(), where_), ordered_json({{"state", "busy"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  EXPECT_EQ(health()["state"], "busy");
}

TEST_F(Sender, StatusAnswersAndIsCached) {
  EXPECT_EQ(sender::status(cfg_, account(), clock_.get(), where_), ordered_json({{"state", "unpaired"}}));
  EXPECT_TRUE(tool_->runs().empty()) << "no session file: no run";
  paired();
  EXPECT_EQ(sender::status(cfg_, account(), clock_.get(), where_),
            ordered_json({{"state", "ready"}, {"account_id", account()}}));
  EXPECT_EQ(health(), ordered_json({{"state", "ready"}, {"account_id", account()}, {"observed_at", "2026-12-15T09:00:00Z"}}));
  const auto request = tool_->runs().back()["request"];
  EXPECT_EQ(request["session_path"], (folder() / "session.db").string());
  EXPECT_EQ(request["reader_path"], (dir_ / "app" / "wa-session" / "session.db").string());
  EXPECT_EQ(sender::status(cfg_, recipient(), clock_.get(), where_), ordered_json({{"state", "account_mismatch"}}));
}

TEST_F(Sender, SendsAreCheckedAndAnUnconfirmedOneMarksTheSenderDisconnected) {
  paired();
  const std::string rid = sender::request_id(7, where_);
  EXPECT_EQ(code_of([&] { sender::send(cfg_, account(), recipient(), std::string(16001, 'b'), rid, 7, clock_.get(), where_); }),
            "invalid_message");
  EXPECT_TRUE(tool_->runs().empty()) << "refused before any program runs";
  const auto reply = sender::send(cfg_, account(), recipient(), std::string(16000, 'b'), rid, 7, clock_.get(), where_);
  EXPECT_EQ(reply["accepted"], true);
  EXPECT_EQ(health()["state"], "ready");

  tool_->script({{"echo_request_id", "3EB0" + std::string(18, 'F')}});
  EXPECT_EQ(code_of([&] { sender::send(cfg_, account(), recipient(), "hello", rid, 7, clock_.get(), where_); }),
            "action_failed_or_uncertain");
  EXPECT_EQ(health(), ordered_json({{"state", "disconnected"}, {"account_id", account()}, {"observed_at", "2026-12-15T09:00:00Z"}}));

  ordered_json other = cfg_;
  other["actions"]["whatsapp_sender"]["account_id"] = recipient();
  EXPECT_EQ(code_of([&] { sender::send(other, account(), recipient(), "hello", rid, 7, clock_.get(), where_); }),
            "sender_unavailable");
}

TEST_F(Sender, TheSenderFolderMustStayApartFromTheReaderSession) {
  ordered_json inside = cfg_;
  inside["messages"]["whatsapp"]["session_db"] = (folder() / "reader" / "session.db").string();
  EXPECT_EQ(code_of([&] { sender::_safe_paths(inside, where_); }), "sender_session_must_be_separate");
  ordered_json same = cfg_;
  same["messages"]["whatsapp"]["session_db"] = (folder() / "session.db").string();
  EXPECT_EQ(code_of([&] { sender::_safe_paths(same, where_); }), "sender_session_must_be_separate");
  fs::create_directories(folder());
  fs::create_symlink(dir_ / "somewhere.db", folder() / "session.db");
  EXPECT_EQ(code_of([&] { sender::_safe_paths(cfg_, where_); }), "sender_session_must_be_private");
  // A status check turns the refusal into busy; a send into an uncertain failure.
  EXPECT_EQ(sender::status(inside, account(), clock_.get(), where_)["state"], "busy");
}

TEST_F(Sender, RefreshRunsAtMostEveryFiveMinutes) {
  paired();
  int calls = 0;
  const sender::StatusCall call = [&](const ordered_json&, const std::string& acc) {
    ++calls;
    return ordered_json{{"state", "ready"}, {"account_id", acc}};
  };
  EXPECT_TRUE(sender::refresh_if_due(cfg_, *clock_, call, where_));
  EXPECT_FALSE(sender::refresh_if_due(cfg_, *clock_, call, where_));
  clock_->advance({.seconds = 301});
  EXPECT_TRUE(sender::refresh_if_due(cfg_, *clock_, call, where_));
  EXPECT_EQ(calls, 2);
  const sender::StatusCall failing = [](const ordered_json&, const std::string&) -> ordered_json {
    throw std::runtime_error("action_tool_unavailable");
  };
  clock_->advance({.seconds = 301});
  EXPECT_TRUE(sender::refresh_if_due(cfg_, *clock_, failing, where_));
  EXPECT_EQ(health()["state"], "disconnected");
  ordered_json off = cfg_;
  off["actions"]["whatsapp_sender"]["enabled"] = false;
  clock_->advance({.seconds = 301});
  EXPECT_FALSE(sender::refresh_if_due(off, *clock_, call, where_));
}

TEST_F(Sender, PairingShowsTheCodeWithinItsWindow) {
  tool_->script({{"qr_expires", 300}, {"pair_wait_ms", 60000}});
  sender::pairing::start(cfg_, clock_.get(), where_);
  ordered_json shown;
  ASSERT_TRUE(wait_until([&] {
    shown = sender::pairing::status(cfg_, {}, clock_.get(), where_);
    return shown["state"] == "qr_ready";
  }));
  EXPECT_LE(shown["expires_in_seconds"].get<int>(), 60);
  const auto request = tool_->runs().back()["request"];
  EXPECT_EQ(request, ordered_json({{"mode", "pair"},
                                   {"session_path", (folder() / "session.db").string()},
                                   {"reader_path", (dir_ / "app" / "wa-session" / "session.db").string()}}));
  struct stat st{};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  clock_->advance({.seconds = 61});
  EXPECT_EQ(sender::pairing::status(cfg_, {}, clock_.get(), where_), ordered_json({{"state", "pairing"}}));
  const int pid = sender::pairing::child_pid(where_).value();
  clock_->advance({.seconds = 120});
  EXPECT_EQ(sender::pairing::status(cfg_, {}, clock_.get(), where_),
            ordered_json({{"state", "disconnected"}, {"reason", "qr_expired"}}));
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(health()["state"], "disconnected");
}

TEST_F(Sender, PairingEndsReadyOrCancelled) {
  sender::pairing::start(cfg_, clock_.get(), where_);
  ordered_json shown;
  ASSERT_TRUE(wait_until([&] {
    shown = sender::pairing::status(cfg_, {}, clock_.get(), where_);
    return shown["state"] == "ready";
  }));
  EXPECT_EQ(shown, ordered_json({{"state", "ready"}, {"account_id", account()}}));
  EXPECT_EQ(health()["state"], "ready");

  sender::pairing::reset();
  fs::remove(folder() / "session.db");
  tool_->script({{"pair_wait_ms", 60000}});
  sender::pairing::start(cfg_, clock_.get(), where_);
  ASSERT_TRUE(wait_until([&] { return sender::pairing::child_pid(where_).has_value(); }));
  const int pid = *sender::pairing::child_pid(where_);
  EXPECT_EQ(sender::pairing::cancel(where_), ordered_json({{"state", "unpaired"}}));
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(sender::pairing::status(cfg_, {}, clock_.get(), where_), ordered_json({{"state", "unpaired"}}));
}

TEST_F(Sender, AMissingProgramReadsUnpaired) {
  kavio::connectors::whatsapp::set_program_dir_for_testing((dir_ / "nothing-here").string());
  paired();
  EXPECT_EQ(sender::pairing::start(cfg_, clock_.get(), where_), ordered_json({{"state", "unpaired"}}));
  EXPECT_EQ(sender::status(cfg_, account(), clock_.get(), where_), ordered_json({{"state", "unpaired"}}));
}

TEST_F(Sender, AProgramOthersMayWriteIsNotBuilt) {
  ::chmod(tool_->path().c_str(), 0772);
  EXPECT_FALSE(kavio::connectors::whatsapp::find_program("pellis"));
  ::chmod(tool_->path().c_str(), 0700);
  ::chmod((dir_ / "bin").c_str(), 0777);
  EXPECT_FALSE(kavio::connectors::whatsapp::find_program("pellis"));
  ::chmod((dir_ / "bin").c_str(), 0700);
  EXPECT_TRUE(kavio::connectors::whatsapp::find_program("pellis"));
}

}  // namespace wa_sender_test
