// The Keychain seam: every Keychain call of the core is a `security`-style
// command handed to a KeychainRunner, which never throws and never echoes
// its arguments. Secrets travel on the command's standard input (`secret`),
// never in its argument list.
//
// Implementations:
// find-generic-password without -w prints the item's attributes in the
// `security` tool's form (`"acct"<blob>="<account>"`, `"svce"<blob>="<service>"`).
// - process_runner: runs the command as a child with a time-out (the Mac's
//   /usr/bin/security).
// - security_compat_runner: interprets the same commands in-process against
//   a Keychain store; default_keychain_runner() uses it with
//   default_keychain().
// - SecretServiceKeychain: the session's Secret Service (org.freedesktop.secrets
//   on the session bus, e.g. gnome-keyring) through libsecret; the safe store.
// - FileKeychain: a JSON file of mode 0600 in a 0700 folder, written by temp
//   file and rename under an flock, so concurrent processes never lose items.
//   Secrets sit in it in the clear: the fallback for machines without a
//   Secret Service (headless, CI).
// - MigratingKeychain: a Secret Service store over the legacy file; items
//   still in the file move into the Secret Service when touched.
// - MemoryKeychain: the test double; it can be told to fail every call.
// The platform's choice: KAVIO_KEYCHAIN=file|secret-service|auto (default
// auto: the Secret Service when one owns its bus name, else the file). The
// file choice never reads the Secret Service: items moved there stay there.
// Store failures are exceptions; the runners turn them into KEYCHAIN_FAILURE,
// never into "not found". All runners and stores are safe to call from
// several threads.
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
  // The account of the item find would answer, without reading its secret.
  virtual std::optional<std::string> find_account(const std::string& service,
                                                  const std::optional<std::string>& account) = 0;
};

class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::string path);
  std::optional<std::string> find(const std::string& service, const std::optional<std::string>& account) override;
  void store(const std::string& service, const std::string& account, const std::string& secret) override;
  bool remove(const std::string& service, const std::optional<std::string>& account) override;
  std::optional<std::string> find_account(const std::string& service,
                                          const std::optional<std::string>& account) override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class MemoryKeychain final : public Keychain {
 public:
  std::optional<std::string> find(const std::string& service, const std::optional<std::string>& account) override;
  void store(const std::string& service, const std::string& account, const std::string& secret) override;
  bool remove(const std::string& service, const std::optional<std::string>& account) override;
  std::optional<std::string> find_account(const std::string& service,
                                          const std::optional<std::string>& account) override;
  void fail_all(bool on);   // every call throws std::runtime_error

 private:
  std::mutex mu_;
  std::vector<std::tuple<std::string, std::string, std::string>> items_;
  bool fail_ = false;
};

// Items carry the schema "org.kavio.keychain.GenericPassword" with the
// attributes `service` and `account`, and go to the default collection.
// Each call talks to the session bus; a hung Secret Service is bounded by
// the runner's with_timeout.
class SecretServiceKeychain final : public Keychain {
 public:
  std::optional<std::string> find(const std::string& service, const std::optional<std::string>& account) override;
  void store(const std::string& service, const std::string& account, const std::string& secret) override;
  bool remove(const std::string& service, const std::optional<std::string>& account) override;
  std::optional<std::string> find_account(const std::string& service,
                                          const std::optional<std::string>& account) override;
};

// True when a session bus is reachable and a Secret Service owns
// org.freedesktop.secrets now. A merely activatable service does not count:
// on a headless machine it would start with a locked keyring and no prompter.
// Never starts a bus of its own.
bool secret_service_reachable();

// `primary` (the Secret Service) over the legacy file at `legacy_path`, so
// that no item lives in both: find moves an item found only in the file into
// `primary` and then drops it from the file; store and remove also clear the
// file's copy. The file's flock is held across both stores, so a concurrent
// migration never overwrites a newer value. A failing `primary` leaves the
// file untouched and the call fails.
class MigratingKeychain final : public Keychain {
 public:
  MigratingKeychain(std::shared_ptr<Keychain> primary, std::string legacy_path);
  std::optional<std::string> find(const std::string& service, const std::optional<std::string>& account) override;
  void store(const std::string& service, const std::string& account, const std::string& secret) override;
  bool remove(const std::string& service, const std::optional<std::string>& account) override;
  std::optional<std::string> find_account(const std::string& service,
                                          const std::optional<std::string>& account) override;

 private:
  std::shared_ptr<Keychain> primary_;
  std::string legacy_path_;
};

enum class KeychainBackend { File, SecretService };

// The backend for a KAVIO_KEYCHAIN value: "file", "secret-service", or
// "auto"/unset/empty (the probe decides). Anything else throws
// std::invalid_argument: a mistyped setting must not quietly pick the
// clear-text store. The probe runs only for auto.
KeychainBackend select_backend(const std::optional<std::string>& setting, const std::function<bool()>& reachable);

struct KeychainSelection {
  std::optional<std::string> setting;                          // KAVIO_KEYCHAIN
  std::function<bool()> secret_service_reachable;
  std::function<std::shared_ptr<Keychain>()> open_secret_service;
  std::string file_path;                                       // the (legacy) file store
};
// FileKeychain, or MigratingKeychain over the opened Secret Service.
std::shared_ptr<Keychain> select_keychain(const KeychainSelection& selection);
// select_keychain with the environment, the real probe and libsecret.
std::shared_ptr<Keychain> default_keychain();

// <XDG_DATA_HOME or ~/.local/share>/kavio/keychain/items.json; KAVIO_KEYCHAIN_FILE overrides.
std::string default_store_path();

KeychainRunner security_compat_runner(std::shared_ptr<Keychain> keychain);
KeychainRunner process_runner(std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The platform's runner: the in-process layer over default_keychain()
// (chosen at each call, so a changed HOME or a Secret Service that started
// later is honoured).
KeychainRunner default_keychain_runner();
// The same runner with a deadline: a call past it answers KEYCHAIN_FAILURE.
KeychainRunner with_timeout(KeychainRunner inner, std::chrono::milliseconds timeout);

}  // namespace kavio::platform::keychain
