/*
 * Drives the stores mostly through runners, as a caller would, and then looks behind them with a
 * second FileKeychain or the in-memory store to see where an item really lies. The file tests work
 * in a temporary folder, and the in-memory store plays the Secret Service where moves and failures
 * are tested. Selection is tested first with a counted probe, then through the environment with no
 * session bus. The last test runs a helper program under a private session bus with a real keyring
 * daemon, and is skipped where those programs are missing.
 */
#include "keychain/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"

namespace kc = kavio::platform::keychain;

namespace {

// Asks for the secret itself (-w) of any account, since no -a is given. The full path also
// exercises the runner's comparison by file name.
kc::KeychainCommand find_cmd(const std::string& service) {
  return {{"/usr/bin/security", "find-generic-password", "-s", service, "-w"}, std::nullopt};
}

TEST(Keychain, FileStoreRoundTripIsPrivateAndSecretNeverInArgv) {
  kavio::util::testing::TempDir dir;
  const auto path = (dir / "kc" / "items.json").string();
  auto runner = kc::security_compat_runner(std::make_shared<kc::FileKeychain>(path));

  // No store file exists yet; that must read as "not found", not as a failure.
  EXPECT_EQ(runner(find_cmd("quendo-ingest")).exit_code, kc::ITEM_NOT_FOUND);
  // A write without the secret on standard input is refused.
  EXPECT_NE(runner({{"security", "add-generic-password", "-U", "-s", "quendo-ingest", "-a", "me", "-w"},
                    std::nullopt}).exit_code, 0);
  EXPECT_EQ(runner({{"security", "add-generic-password", "-U", "-s", "quendo-ingest", "-a", "me", "-w"},
                    std::string("s3cret")}).exit_code, 0);
  auto found = runner(find_cmd("quendo-ingest"));
  EXPECT_EQ(found.exit_code, 0);
  // The newline comes from the runner, not from the stored secret.
  EXPECT_EQ(found.output, "s3cret\n");

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masked to the permission bits, because st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "kc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Replace, then a second store object (another process) sees it.
  EXPECT_EQ(runner({{"security", "add-generic-password", "-U", "-s", "quendo-ingest", "-a", "me", "-w"},
                    std::string("new")}).exit_code, 0);
  // A separate object on the same path shares nothing with the first but the file, so it finds the
  // new value only if that was written out.
  kc::FileKeychain other(path);
  EXPECT_EQ(other.find("quendo-ingest", std::string("me")), "new");
  EXPECT_EQ(runner({{"security", "delete-generic-password", "-s", "quendo-ingest", "-a", "me"}, std::nullopt})
                .exit_code, 0);
  EXPECT_EQ(runner(find_cmd("quendo-ingest")).exit_code, kc::ITEM_NOT_FOUND);
}

// Without -w the tool prints the item's attributes and never its secret;
// the account is the one stored, under every store.
TEST(Keychain, AttributesListingNamesTheAccountNotTheSecret) {
  kavio::util::testing::TempDir dir;
  auto memory = std::make_shared<kc::MemoryKeychain>();
  const std::vector<std::shared_ptr<kc::Keychain>> stores = {
      std::make_shared<kc::FileKeychain>((dir / "items.json").string()), memory,
      std::make_shared<kc::MigratingKeychain>(std::make_shared<kc::MemoryKeychain>(), (dir / "legacy.json").string())};
  // Filed under another service, so the first lookup of "quendo-llm" below is still "not found" in
  // the migrating store, and storing that item leaves this one in the file.
  kc::FileKeychain((dir / "legacy.json").string()).store("old", "legacy-owner", "x");
  for (const auto& store : stores) {
    auto runner = kc::security_compat_runner(store);
    // No -w: this form must answer from find_account and leave the secret out.
    const kc::KeychainCommand attrs{{"security", "find-generic-password", "-s", "quendo-llm"}, std::nullopt};
    EXPECT_EQ(runner(attrs).exit_code, kc::ITEM_NOT_FOUND);
    store->store("quendo-llm", "owner one", "tok-value");
    const auto r = runner(attrs);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "    \"acct\"<blob>=\"owner one\"\n    \"svce\"<blob>=\"quendo-llm\"\n");
    EXPECT_EQ(r.output.find("tok-value"), std::string::npos);
  }
  // The legacy file's item is listed without being moved.
  auto migrating = kc::security_compat_runner(stores[2]);
  EXPECT_NE(migrating({{"security", "find-generic-password", "-s", "old"}, std::nullopt}).output.find("legacy-owner"),
            std::string::npos);
  // A direct look at the file: had the listing gone through find, the item would have moved to the
  // primary store and be missing here.
  EXPECT_EQ(kc::FileKeychain((dir / "legacy.json").string()).find("old", std::nullopt), "x");
  // The same object the loop filled: the item is there, yet a failing store must answer with the
  // failure text rather than "not found".
  memory->fail_all(true);
  EXPECT_EQ(kc::security_compat_runner(memory)({{"security", "find-generic-password", "-s", "quendo-llm"}, std::nullopt})
                .output,
            kc::KEYCHAIN_FAILURE);
}

// The write fails while reading the old list, before anything is saved, so the unreadable text
// stays as it was. Treating it as empty would have replaced it with a list holding just the new
// item.
TEST(Keychain, CorruptStoreIsAFailureNotAnEmptyStore) {
  kavio::util::testing::TempDir dir;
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
  // The service name in the command must not turn up in the output; comparing with the whole fixed
  // text proves that.
  auto r = kc::security_compat_runner(mem)(find_cmd("svc-with-secret-name"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, kc::KEYCHAIN_FAILURE);

  // The inner call sleeps 30 s against a deadline of 50 ms, so "late" is never what the caller
  // gets. The sleeping thread is detached and not waited for.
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
  // The child would run 5 s but is given 100 ms.
  auto slow = kc::process_runner(std::chrono::milliseconds(100))({{"sleep", "5"}, std::nullopt});
  EXPECT_EQ(slow.exit_code, 1);
  EXPECT_EQ(slow.output, kc::KEYCHAIN_FAILURE);
  // The secret reaches the child on standard input.
  auto cat = kc::process_runner()({{"cat"}, std::string("pw")});
  EXPECT_EQ(cat.exit_code, 0);
  // cat returns its input, so this shows both that the secret arrived there and that
  // process_runner added the newline.
  EXPECT_EQ(cat.output, "pw\n");
}

TEST(Keychain, DefaultPathFollowsXdgDataHome) {
  // The override must be unset, because it would win over XDG_DATA_HOME.
  kavio::util::testing::ScopedEnv env{{"KAVIO_KEYCHAIN_FILE", std::nullopt}, {"XDG_DATA_HOME", std::string("/tmp/x")}};
  EXPECT_EQ(kc::default_store_path(), "/tmp/x/kavio/keychain/items.json");
}

TEST(KeychainSelection, SettingAndProbeChooseTheBackend) {
  using B = kc::KeychainBackend;
  struct Case {
    std::optional<std::string> setting;
    bool reachable;
    B want;
    // Whether the probe may run at all, checked apart from the choice: an explicit setting could
    // give the right backend and still have asked the session bus.
    bool probed;
  };
  const Case cases[] = {
      {std::nullopt, true, B::SecretService, true},
      {std::nullopt, false, B::File, true},
      {std::string("auto"), true, B::SecretService, true},
      {std::string("auto"), false, B::File, true},
      {std::string(""), false, B::File, true},
      // Explicit settings never probe: secret-service then fails loudly
      // instead of falling back to the clear-text file.
      {std::string("file"), true, B::File, false},
      {std::string("secret-service"), false, B::SecretService, false},
  };
  for (const auto& c : cases) {
    int probes = 0;
    auto probe = [&] {
      ++probes;
      return c.reachable;
    };
    EXPECT_EQ(kc::select_backend(c.setting, probe), c.want) << c.setting.value_or("<unset>");
    // Exactly one call for the automatic settings and none for the explicit ones.
    EXPECT_EQ(probes, c.probed ? 1 : 0) << c.setting.value_or("<unset>");
  }
  // A near miss of "secret-service" must throw even though the probe would succeed.
  EXPECT_THROW(kc::select_backend(std::string("secretservice"), [] { return true; }), std::invalid_argument);
}

TEST(KeychainSelection, SecretServiceChoiceMovesLegacyItemsAndNeverMixes) {
  kavio::util::testing::TempDir dir;
  const auto path = (dir / "kc" / "items.json").string();
  kc::FileKeychain file(path);
  // Two accounts of svc-a test the move of a whole service; svc-b is for replacing, svc-c for
  // failure and removal.
  file.store("svc-a", "me", "legacy-a");
  file.store("svc-a", "you", "legacy-a2");
  file.store("svc-b", "me", "legacy-b");
  file.store("svc-c", "me", "legacy-c");

  auto secret_service = std::make_shared<kc::MemoryKeychain>();
  // Counts how often the Secret Service is opened: once for the first selection, and not again for
  // the file choice at the end.
  int opened = 0;
  kc::KeychainSelection sel;
  // sel.setting stays unset, so this probe decides.
  sel.secret_service_reachable = [] { return true; };
  sel.open_secret_service = [&] {
    ++opened;
    return std::shared_ptr<kc::Keychain>(secret_service);
  };
  sel.file_path = path;
  auto runner = kc::security_compat_runner(kc::select_keychain(sel));
  EXPECT_EQ(opened, 1);

  // Found only in the file: moved (every account of the service), then gone from the file.
  auto r = runner(find_cmd("svc-a"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "legacy-a\n");
  EXPECT_EQ(secret_service->find("svc-a", std::string("me")), "legacy-a");
  EXPECT_EQ(secret_service->find("svc-a", std::string("you")), "legacy-a2");
  EXPECT_EQ(file.find("svc-a", std::nullopt), std::nullopt);
  // A lookup moves the items of its own service and no others.
  EXPECT_EQ(file.find("svc-b", std::nullopt), "legacy-b");

  // A store replaces the file's copy instead of leaving a stale clear one.
  EXPECT_EQ(runner({{"security", "add-generic-password", "-U", "-s", "svc-b", "-a", "me", "-w"}, std::string("new-b")})
                .exit_code, 0);
  EXPECT_EQ(secret_service->find("svc-b", std::string("me")), "new-b");
  EXPECT_EQ(file.find("svc-b", std::nullopt), std::nullopt);
  EXPECT_EQ(runner(find_cmd("svc-b")).output, "new-b\n");

  // While the Secret Service fails, the call fails and the file keeps its item.
  secret_service->fail_all(true);
  // svc-c is not yet in the Secret Service, so the lookup already fails at its first step and
  // never gets to the file.
  r = runner(find_cmd("svc-c"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, kc::KEYCHAIN_FAILURE);
  EXPECT_EQ(file.find("svc-c", std::nullopt), "legacy-c");
  secret_service->fail_all(false);

  // Remove clears both; the file goes once it holds nothing.
  EXPECT_EQ(runner({{"security", "delete-generic-password", "-s", "svc-c", "-a", "me"}, std::nullopt}).exit_code, 0);
  EXPECT_EQ(file.find("svc-c", std::nullopt), std::nullopt);
  // svc-a moved out, svc-b was replaced and svc-c has just been removed, so the list is empty and
  // drop_legacy deletes the file. The lookups through `file` in between only read it.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(runner(find_cmd("svc-c")).exit_code, kc::ITEM_NOT_FOUND);
  // Nothing is left in either store, so deleting again answers "not found" instead of success.
  EXPECT_EQ(runner({{"security", "delete-generic-password", "-s", "svc-c"}, std::nullopt}).exit_code,
            kc::ITEM_NOT_FOUND);
  // Still answered with the legacy file gone, now from the Secret Service alone.
  EXPECT_EQ(runner(find_cmd("svc-a")).output, "legacy-a\n");

  // The file choice leaves the Secret Service alone.
  sel.secret_service_reachable = [] { return false; };
  auto file_runner = kc::security_compat_runner(kc::select_keychain(sel));
  EXPECT_EQ(opened, 1);
  // svc-a is in the Secret Service, but the file store does not look there.
  EXPECT_EQ(file_runner(find_cmd("svc-a")).exit_code, kc::ITEM_NOT_FOUND);
}

TEST(KeychainSelection, PlatformRunnerWithoutSessionBusUsesTheFileAndBadSettingFails) {
  kavio::util::testing::TempDir dir;
  const auto path = (dir / "items.json").string();
  // With no bus address and a runtime folder that does not exist, no session bus can be found, so
  // the unset KAVIO_KEYCHAIN leads to the file.
  kavio::util::testing::ScopedEnv env{{"KAVIO_KEYCHAIN_FILE", path},
                                {"KAVIO_KEYCHAIN", std::nullopt},
                                {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                {"XDG_RUNTIME_DIR", (dir / "no-runtime").string()}};
  EXPECT_FALSE(kc::secret_service_reachable());
  // Built once and used under three settings below: it chooses its store at each call, so the
  // later changes to the environment take effect.
  auto runner = kc::default_keychain_runner();
  EXPECT_EQ(runner({{"security", "add-generic-password", "-U", "-s", "s", "-a", "a", "-w"}, std::string("v")})
                .exit_code, 0);
  EXPECT_EQ(kc::FileKeychain(path).find("s", std::string("a")), "v");

  // Asked for the Secret Service with none there: a failure, not the file.
  env.set("KAVIO_KEYCHAIN", std::string("secret-service"));
  // Item "s" is in the file with value "v", so falling back to the file would give exit code 0
  // here.
  auto r = runner(find_cmd("s"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, kc::KEYCHAIN_FAILURE);
  env.set("KAVIO_KEYCHAIN", std::string("bogus"));
  // The unknown value throws while the store is being chosen, and the runner must answer with the
  // fixed text instead of letting the exception out.
  r = runner(find_cmd("s"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, kc::KEYCHAIN_FAILURE);
}

TEST(KeychainSecretService, RealPeerStoresFindsReplacesDeletesAndMigrates) {
  const auto dbus = kavio::util::which("dbus-run-session");
  const auto daemon = kavio::util::which("gnome-keyring-daemon");
  if (!dbus || !daemon) {
    GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon (Debian: dbus-bin, dbus-daemon, gnome-keyring)";
  }
  kavio::util::testing::TempDir dir;
  std::filesystem::create_directories(dir / "run");
  // The XDG rules require a runtime folder that only its owner can access.
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  kavio::util::ProcessOptions opts;
  // A list of its own rather than the caller's environment, with home, data and runtime folders in
  // the temporary folder, so the daemon does not touch the keyring of whoever runs the test.
  opts.env = std::map<std::string, std::string>{
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", dir.str()},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"XDG_CACHE_HOME", (dir / "cache").string()},
      {"XDG_RUNTIME_DIR", (dir / "run").string()},
      {"KAVIO_KEYCHAIN", "auto"},
      {"KAVIO_KEYCHAIN_FILE", (dir / "legacy" / "items.json").string()},
  };
  opts.timeout = std::chrono::seconds(60);
  opts.kill_grace = std::chrono::milliseconds(500);
  opts.own_process_group = true;
  // dbus-run-session starts a bus for this one command and stops it afterwards.
  const auto r = kavio::util::run_process({*dbus, "--", KAVIO_KEYCHAIN_PEER}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  // The whole transcript is compared, so order counts. 44 is the answer for an absent item and 45
  // for adding an existing one without -U. The "ä" checks that text beyond ASCII survives the
  // round trip, and the last lines that a legacy item moves while another one stays in the file.
  EXPECT_EQ(r.output,
            "reachable: [yes]\n"
            "find-missing: 44 []\n"
            "add: 0 []\n"
            "find: 0 [first säkret]\n"
            "replace: 0 []\n"
            "find-replaced: 0 [second]\n"
            "attributes: 0 [    \"acct\"<blob>=\"me\"\n    \"svce\"<blob>=\"kavio-peer\"]\n"
            "add-existing: 45 []\n"
            "direct: [second]\n"
            "in-file: none\n"
            "delete: 0 []\n"
            "find-deleted: 44 []\n"
            "attributes-deleted: 44 []\n"
            "delete-again: 44 []\n"
            "find-legacy: 0 [old secret]\n"
            "legacy-in-file: none\n"
            "legacy-direct: [old secret]\n"
            "other-in-file: [stays]\n")
      << r.error_output;
}

}  // namespace
