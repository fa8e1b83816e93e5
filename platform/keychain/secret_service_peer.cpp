// Run by keychain_test as `dbus-run-session -- keychain_secret_service_peer`
// with HOME, XDG_* and KAVIO_KEYCHAIN_FILE pointing into a temporary folder:
// starts a Secret Service on the private bus, drives the platform's runner
// against it and prints one transcript line per step for the test to compare.
#include <iostream>
#include <thread>

#include "keychain/keychain.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

namespace kc = kavio::platform::keychain;

namespace {

// Strips one trailing newline at most, so each step stays on one transcript line: step "find" with
// exit code 0 and output "x\n" prints "find: 0 [x]". The brackets make empty output visible as
// "[]".
void show(const std::string& step, const kc::KeychainResult& r) {
  std::string out = r.output;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  std::cout << step << ": " << r.exit_code << " [" << out << "]\n";
}

// An absent value prints a bare none, while a stored empty string prints "[]", so the two stay
// distinct.
void show(const std::string& step, const std::optional<std::string>& v) {
  std::cout << step << ": " << (v ? "[" + *v + "]" : std::string("none")) << "\n";
}

// Puts "security" in front as argv[0], so callers list only the subcommand and its flags. The
// secret travels beside argv, never in it, which is why the add commands end in a bare "-w".
kc::KeychainCommand cmd(std::vector<std::string> argv, std::optional<std::string> secret = std::nullopt) {
  argv.insert(argv.begin(), "security");
  return {std::move(argv), std::move(secret)};
}

}  // namespace

// The steps share one keyring and one file and depend on their order. Exit codes 3 (daemon did not
// start) and 4 (service never appeared) tell setup failures apart from a finished transcript,
// which returns 0.
int main() {
  kavio::util::ProcessOptions daemon;
  daemon.stdin_mode = kavio::util::StdinMode::Text;
  daemon.stdin_text = "peer-login-password";   // unlocks (creates) the login keyring
  daemon.timeout = std::chrono::seconds(15);
  daemon.kill_grace = std::chrono::milliseconds(500);
  auto started = kavio::util::run_process({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, daemon);
  if (started.exit_code != 0) {
    std::cerr << "gnome-keyring-daemon did not start: " << started.exit_code << "\n";
    return 3;
  }
  // The daemon takes its bus name a moment after it forks away.
  bool up = false;
  // At most 200 probes with 50 ms pauses, so about 10 s of sleeping plus the time spent in the
  // probes. The bound is tested first, so after the last try up still holds the final result.
  for (int i = 0; i < 200 && !(up = kc::secret_service_reachable()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  show("reachable", std::optional<std::string>(up ? "yes" : "no"));
  if (!up) return 4;

  const std::string legacy = kc::default_store_path();
  kc::FileKeychain file(legacy);
  file.store("kavio-peer-legacy", "me", "old secret");
  file.store("kavio-peer-other", "me", "stays");

  auto runner = kc::default_keychain_runner();
  kc::SecretServiceKeychain direct;
  const std::vector<std::string> find = {"find-generic-password", "-s", "kavio-peer", "-a", "me", "-w"};
  const std::vector<std::string> add = {"add-generic-password", "-U", "-s", "kavio-peer", "-a", "me", "-w"};

  show("find-missing", runner(cmd(find)));
  show("add", runner(cmd(add, "first säkret")));
  show("find", runner(cmd(find)));
  show("replace", runner(cmd(add, "second")));
  show("find-replaced", runner(cmd(find)));
  show("attributes", runner(cmd({"find-generic-password", "-s", "kavio-peer"})));
  show("add-existing", runner(cmd({"add-generic-password", "-s", "kavio-peer", "-a", "me", "-w"}, "third")));
  // Reads each store without the runner, which shows where the item really lives.
  show("direct", direct.find("kavio-peer", std::string("me")));
  show("in-file", file.find("kavio-peer", std::nullopt));
  show("delete", runner(cmd({"delete-generic-password", "-s", "kavio-peer", "-a", "me"})));
  show("find-deleted", runner(cmd(find)));
  show("attributes-deleted", runner(cmd({"find-generic-password", "-s", "kavio-peer"})));
  show("delete-again", runner(cmd({"delete-generic-password", "-s", "kavio-peer", "-a", "me"})));

  show("find-legacy", runner(cmd({"find-generic-password", "-s", "kavio-peer-legacy", "-w"})));
  show("legacy-in-file", file.find("kavio-peer-legacy", std::nullopt));
  show("legacy-direct", direct.find("kavio-peer-legacy", std::string("me")));
  // No runner command names this service, so a change here would be a side effect of the steps
  // above.
  show("other-in-file", file.find("kavio-peer-other", std::nullopt));
  return 0;
}
