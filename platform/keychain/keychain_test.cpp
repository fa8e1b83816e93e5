#include "keychain/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "util/files.hpp"
#include "util/testing.hpp"

namespace kc = kavio::platform::keychain;

namespace {

kc::KeychainCommand find_cmd(const std::string& service) {
  return {{"/usr/bin/security", "find-generic-password", "-s", service, "-w"}, std::nullopt};
}

TEST(Keychain, FileStoreRoundTripIsPrivateAndSecretNeverInArgv) {
  kavio::testing::TempDir dir;
  const auto path = (dir / "kc" / "items.json").string();
  auto runner = kc::security_compat_runner(std::make_shared<kc::FileKeychain>(path));

  EXPECT_EQ(runner(find_cmd("quendo-ingest")).exit_code, kc::ITEM_NOT_FOUND);
  // A write without the secret on standard input is refused.
  EXPECT_NE(runner({{"security", "add-generic-password", "-U", "-s", "quendo-ingest", "-a", "me", "-w"},
                    std::nullopt}).exit_code, 0);
  EXPECT_EQ(runner({{"security", "add-generic-password", "-U", "-s", "quendo-ingest", "-a", "me", "-w"},
                    std::string("s3cret")}).exit_code, 0);
  auto found = runner(find_cmd("quendo-ingest"));
  EXPECT_EQ(found.exit_code, 0);
  EXPECT_EQ(found.output, "s3cret\n");

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "kc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Replace, then a second store object (another process) sees it.
  EXPECT_EQ(runner({{"security", "add-generic-password", "-U", "-s", "quendo-ingest", "-a", "me", "-w"},
                    std::string("new")}).exit_code, 0);
  kc::FileKeychain other(path);
  EXPECT_EQ(other.find("quendo-ingest", std::string("me")), "new");
  EXPECT_EQ(runner({{"security", "delete-generic-password", "-s", "quendo-ingest", "-a", "me"}, std::nullopt})
                .exit_code, 0);
  EXPECT_EQ(runner(find_cmd("quendo-ingest")).exit_code, kc::ITEM_NOT_FOUND);
}

TEST(Keychain, CorruptStoreIsAFailureNotAnEmptyStore) {
  kavio::testing::TempDir dir;
  const auto path = (dir / "items.json").string();
  kavio::util::write_file_atomic(path, "not json", 0600);
  auto runner = kc::security_compat_runner(std::make_shared<kc::FileKeychain>(path));
  auto r = runner({{"security", "add-generic-password", "-U", "-s", "a", "-a", "b", "-w"}, std::string("x")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, kc::KEYCHAIN_FAILURE);
  EXPECT_EQ(*kavio::util::read_file(path), "not json");   // the owner's file is left alone
}

TEST(Keychain, FailuresAndHangsGiveTheFixedTextWithoutArguments) {
  auto mem = std::make_shared<kc::MemoryKeychain>();
  mem->fail_all(true);
  auto r = kc::security_compat_runner(mem)(find_cmd("svc-with-secret-name"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, kc::KEYCHAIN_FAILURE);

  auto hung = kc::with_timeout([](const kc::KeychainCommand&) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return kc::KeychainResult{0, "late"};
  }, std::chrono::milliseconds(50));
  r = hung(find_cmd("x"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, kc::KEYCHAIN_FAILURE);

  // A tool that cannot be started, and one that hangs past its time-out.
  auto missing = kc::process_runner()({{"/nonexistent/security", "find-generic-password"}, std::nullopt});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.output, kc::KEYCHAIN_FAILURE);
  auto slow = kc::process_runner(std::chrono::milliseconds(100))({{"sleep", "5"}, std::nullopt});
  EXPECT_EQ(slow.exit_code, 1);
  EXPECT_EQ(slow.output, kc::KEYCHAIN_FAILURE);
  // The secret reaches the child on standard input.
  auto cat = kc::process_runner()({{"cat"}, std::string("pw")});
  EXPECT_EQ(cat.exit_code, 0);
  EXPECT_EQ(cat.output, "pw\n");
}

TEST(Keychain, DefaultPathFollowsXdgDataHome) {
  kavio::testing::ScopedEnv env{{"KAVIO_KEYCHAIN_FILE", std::nullopt}, {"XDG_DATA_HOME", std::string("/tmp/x")}};
  EXPECT_EQ(kc::default_store_path(), "/tmp/x/kavio/keychain/items.json");
}

}  // namespace
