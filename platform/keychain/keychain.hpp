// The Keychain seam: every Keychain call of the core is a `security`-style
// command handed to a KeychainRunner, which never throws and never echoes
// its arguments. Secrets travel on the command's standard input (`secret`),
// never in its argument list.
//
// Implementations:
// - process_runner: runs the command as a child with a time-out (the Mac's
//   /usr/bin/security).
// - security_compat_runner: interprets the same commands in-process against
//   a Keychain store; default_keychain_runner() uses it with FileKeychain on
//   this platform.
// - FileKeychain: a JSON file of mode 0600 in a 0700 folder, written by temp
//   file and rename under an flock, so concurrent processes never lose items.
// - MemoryKeychain: the test double; it can be told to fail every call.
// All runners and stores are safe to call from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kavio::platform::keychain {

inline constexpr const char* KEYCHAIN_FAILURE = "keychain call failed or timed out";
// Exit status of the `security` tool when an item is not there.
inline constexpr int ITEM_NOT_FOUND = 44;

struct KeychainCommand {
  std::vector<std::string> argv;        // {"security", "find-generic-password", ...}
  std::optional<std::string> secret;    // fed on standard input
};

struct KeychainResult {
  int exit_code = 1;
  std::string output;   // standard output; error output is dropped
};

using KeychainRunner = std::function<KeychainResult(const KeychainCommand&)>;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret of the first item of the service (and account, when given).
  virtual std::optional<std::string> find(const std::string& service, const std::optional<std::string>& account) = 0;
  // Adds or replaces the item (service, account).
  virtual void store(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removes matching items; false when none matched.
  virtual bool remove(const std::string& service, const std::optional<std::string>& account) = 0;
};

class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::string path);
  std::optional<std::string> find(const std::string& service, const std::optional<std::string>& account) override;
  void store(const std::string& service, const std::string& account, const std::string& secret) override;
  bool remove(const std::string& service, const std::optional<std::string>& account) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class MemoryKeychain final : public Keychain {
 public:
  std::optional<std::string> find(const std::string& service, const std::optional<std::string>& account) override;
  void store(const std::string& service, const std::string& account, const std::string& secret) override;
  bool remove(const std::string& service, const std::optional<std::string>& account) override;
  void fail_all(bool on);   // every call throws std::runtime_error

 private:
  std::mutex mu_;
  std::vector<std::tuple<std::string, std::string, std::string>> items_;
  bool fail_ = false;
};

// <XDG_DATA_HOME or ~/.local/share>/kavio/keychain/items.json; KAVIO_KEYCHAIN_FILE overrides.
std::string default_store_path();

KeychainRunner security_compat_runner(std::shared_ptr<Keychain> keychain);
KeychainRunner process_runner(std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The platform's runner: the in-process layer over FileKeychain at the
// default path (resolved at each call, so a changed HOME is honoured).
KeychainRunner default_keychain_runner();
// The same runner with a deadline: a call past it answers KEYCHAIN_FAILURE.
KeychainRunner with_timeout(KeychainRunner inner, std::chrono::milliseconds timeout);

}  // namespace kavio::platform::keychain
