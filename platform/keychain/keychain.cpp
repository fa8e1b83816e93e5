/*
 * Executes `security`-style commands against a store of secrets, in-process or through a child
 * process, and turns store failures into one fixed answer. A command's flags are parsed into
 * service, account and secret, and the verb becomes a call on a Keychain. The file-backed stores
 * share the same helpers: make the folder private, take the flock on a neighbouring ".lock" file,
 * read the whole item list, then rewrite it whole if it changed. The migrating store uses those
 * helpers directly on the legacy file while holding its lock. By default the store is chosen
 * afresh for each command, inside a worker thread with a deadline.
 */
#include "keychain/keychain.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"

namespace kavio::platform::keychain {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Holds an exclusive flock for the length of a scope. The lock is on a separate ".lock" file
// because the store itself is replaced by rename: a lock on the store would stay with the replaced
// file. Taking it twice for one path in the same thread blocks forever, since each guard opens the
// file anew, so code holding it must use read_items and write_items, not a FileKeychain on that
// path.
class FlockGuard {
 public:
  explicit FlockGuard(const std::string& path) {
    // Close-on-exec matters: a program started meanwhile would otherwise inherit the descriptor
    // and keep the lock after this guard is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("keychain store cannot be locked");
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal may interrupt the wait; that is retried, while any other error closes the
      // descriptor here, as the destructor does not run when a constructor throws.
      if (errno != EINTR) {
        ::close(fd_);
        throw std::runtime_error("keychain store cannot be locked");
      }
    }
  }
  // Closing the descriptor releases the lock; the lock file itself stays for the next user.
  ~FlockGuard() { ::close(fd_); }
  FlockGuard(const FlockGuard&) = delete;
  FlockGuard& operator=(const FlockGuard&) = delete;

 private:
  int fd_ = -1;
};

// Must run before FlockGuard, which creates its lock file in this folder and cannot create the
// folder itself. The mode is set on a folder that already existed too.
void ensure_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error("keychain folder cannot be created");
  ::chmod(folder.c_str(), 0700);
}

// Answers the "items" array of the store. A missing or empty file is a new store with no items;
// anything else must be a JSON object with such an array. Callers that go on to write must hold
// the lock from before this read until after the write, or they would overwrite another process's
// change.
ordered_json read_items(const std::string& path) {
  auto text = util::read_file(path);
  if (!text || text->empty()) return ordered_json::array();
  // With exceptions switched off, bad JSON gives a discarded value, which the next check turns
  // into the store's own error.
  ordered_json doc = ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("items") || !doc["items"].is_array()) {
    // An unreadable store is a failure, never silently an empty one that the
    // next write would persist over the owner's secrets.
    throw std::runtime_error("keychain store is unreadable");
  }
  return doc["items"];
}

void write_items(const std::string& path, const ordered_json& items) {
  ordered_json doc = ordered_json::object();
  doc["items"] = items;
  util::write_file_atomic(path, util::readable_json(doc), 0600);
}

// No account matches every account of the service. A field that is absent counts as empty text,
// but an item that is no JSON object makes value() throw, which the runner reports as a failure.
bool matches(const ordered_json& item, const std::string& service, const std::optional<std::string>& account) {
  return item.value("service", "") == service && (!account || item.value("account", "") == *account);
}

// The value after `flag` in argv, or none.
std::optional<std::string> flag_value(const std::vector<std::string>& argv, const std::string& flag) {
  // Starts after the tool name and stops one short of the end, so a trailing flag without a value
  // answers none. For {"security", "find-generic-password", "-s", "x"}, i = 2 matches and "x" is
  // returned.
  for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return std::nullopt;
}

bool has_flag(const std::vector<std::string>& argv, const std::string& flag) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

}  // namespace

FileKeychain::FileKeychain(std::string path) : path_(std::move(path)) {}

// Even a lookup takes the exclusive lock, so readers and writers queue on the same file. It also
// creates the folder if needed, but not the store.
std::optional<std::string> FileKeychain::find(const std::string& service, const std::optional<std::string>& account) {
  ensure_private_folder(fs::path(path_).parent_path());
  FlockGuard lock(path_ + ".lock");
  for (const auto& item : read_items(path_)) {
    if (matches(item, service, account)) return item.value("secret", "");
  }
  return std::nullopt;
}

std::optional<std::string> FileKeychain::find_account(const std::string& service,
                                                      const std::optional<std::string>& account) {
  ensure_private_folder(fs::path(path_).parent_path());
  FlockGuard lock(path_ + ".lock");
  for (const auto& item : read_items(path_)) {
    if (matches(item, service, account)) return item.value("account", "");
  }
  return std::nullopt;
}

// Reads, changes and rewrites the list under one lock, so an item added by another process in
// between is not lost. An unreadable store throws at the read, before anything is written.
void FileKeychain::store(const std::string& service, const std::string& account, const std::string& secret) {
  ensure_private_folder(fs::path(path_).parent_path());
  FlockGuard lock(path_ + ".lock");
  ordered_json items = read_items(path_);
  bool replaced = false;
  for (auto& item : items) {
    if (matches(item, service, account)) {
      item["secret"] = secret;
      replaced = true;
      // One match is enough: this method never adds a second item for the same service and
      // account.
      break;
    }
  }
  if (!replaced) {
    ordered_json item = ordered_json::object();
    item["service"] = service;
    item["account"] = account;
    item["secret"] = secret;
    items.push_back(std::move(item));
  }
  write_items(path_, items);
}

// Without an account, all items of the service go. When nothing matched, the file is not
// rewritten; when nothing is left, it stays with an empty list, unlike in drop_legacy.
bool FileKeychain::remove(const std::string& service, const std::optional<std::string>& account) {
  ensure_private_folder(fs::path(path_).parent_path());
  FlockGuard lock(path_ + ".lock");
  ordered_json items = read_items(path_);
  ordered_json kept = ordered_json::array();
  for (auto& item : items) {
    if (!matches(item, service, account)) kept.push_back(item);
  }
  if (kept.size() == items.size()) return false;
  write_items(path_, kept);
  return true;
}

// Same matching rule as the file store, in insertion order. The copy is made while the mutex is
// held, so a concurrent store cannot change the text under it.
std::optional<std::string> MemoryKeychain::find(const std::string& service, const std::optional<std::string>& account) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) throw std::runtime_error("keychain unavailable");
  for (const auto& [s, a, secret] : items_) {
    if (s == service && (!account || a == *account)) return secret;
  }
  return std::nullopt;
}

std::optional<std::string> MemoryKeychain::find_account(const std::string& service,
                                                        const std::optional<std::string>& account) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) throw std::runtime_error("keychain unavailable");
  for (const auto& [s, a, secret] : items_) {
    if (s == service && (!account || a == *account)) return a;
  }
  return std::nullopt;
}

void MemoryKeychain::store(const std::string& service, const std::string& account, const std::string& secret) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) throw std::runtime_error("keychain unavailable");
  for (auto& [s, a, sec] : items_) {
    if (s == service && a == account) {
      sec = secret;
      return;
    }
  }
  items_.emplace_back(service, account, secret);
}

bool MemoryKeychain::remove(const std::string& service, const std::optional<std::string>& account) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_) throw std::runtime_error("keychain unavailable");
  const auto before = items_.size();
  // Comparing sizes before and after tells whether anything matched, so a second identical remove
  // answers false.
  std::erase_if(items_, [&](const auto& it) {
    return std::get<0>(it) == service && (!account || std::get<1>(it) == *account);
  });
  return items_.size() != before;
}

void MemoryKeychain::fail_all(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = on;
}

// The legacy path is locked as path + ".lock", the same name FileKeychain uses, so a process still
// on the file store and one migrating it exclude each other.
MigratingKeychain::MigratingKeychain(std::shared_ptr<Keychain> primary, std::string legacy_path)
    : primary_(std::move(primary)), legacy_path_(std::move(legacy_path)) {}

namespace {

// Checked without the lock, so that once the file is gone, calls go straight to the primary store.
// An error during the check counts as absent.
bool legacy_present(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Drops the matching items from the legacy file, the file itself once it
// holds none; the caller holds the file's lock. True when any was dropped.
bool drop_legacy(const std::string& path, ordered_json items, const std::string& service,
                 const std::optional<std::string>& account) {
  // The list is passed in rather than read again, so it must have been read under the lock the
  // caller still holds.
  ordered_json kept = ordered_json::array();
  for (auto& item : items) {
    if (!matches(item, service, account)) kept.push_back(std::move(item));
  }
  if (kept.size() == items.size()) return false;
  if (kept.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw std::runtime_error("keychain store cannot be changed");
  } else {
    write_items(path, kept);
  }
  return true;
}

}  // namespace

std::optional<std::string> MigratingKeychain::find(const std::string& service,
                                                   const std::optional<std::string>& account) {
  // An item already in the primary store is answered without touching the legacy file or its lock.
  if (auto secret = primary_->find(service, account)) return secret;
  if (!legacy_present(legacy_path_)) return std::nullopt;
  FlockGuard lock(legacy_path_ + ".lock");
  // Again under the lock: another process may have moved or stored it since.
  if (auto secret = primary_->find(service, account)) return secret;
  ordered_json items = read_items(legacy_path_);
  // With no account given, every matching item moves, but the answer is the first in file order:
  // "me" then "you" moves both and returns the secret of "me".
  std::optional<std::string> first;
  for (const auto& item : items) {
    if (!matches(item, service, account)) continue;
    // Into the Secret Service first: the clear copy goes only once the safe
    // one exists, so a failure here loses nothing.
    const std::string secret = item.value("secret", "");
    primary_->store(item.value("service", ""), item.value("account", ""), secret);
    if (!first) first = secret;
  }
  // Reached only after all stores succeeded; an exception above leaves the file as it was.
  if (first) drop_legacy(legacy_path_, std::move(items), service, account);
  return first;
}

// Lists an item without moving it: a move would need its secret, which this call must not read.
std::optional<std::string> MigratingKeychain::find_account(const std::string& service,
                                                           const std::optional<std::string>& account) {
  if (auto found = primary_->find_account(service, account)) return found;
  if (!legacy_present(legacy_path_)) return std::nullopt;
  FlockGuard lock(legacy_path_ + ".lock");
  for (const auto& item : read_items(legacy_path_)) {
    if (matches(item, service, account)) return item.value("account", "");
  }
  return std::nullopt;
}

void MigratingKeychain::store(const std::string& service, const std::string& account, const std::string& secret) {
  if (!legacy_present(legacy_path_)) return primary_->store(service, account, secret);
  FlockGuard lock(legacy_path_ + ".lock");
  // The new value goes in first. If this throws, the old copy in the file survives; the other
  // order could lose both.
  primary_->store(service, account, secret);
  drop_legacy(legacy_path_, read_items(legacy_path_), service, account);
}

bool MigratingKeychain::remove(const std::string& service, const std::optional<std::string>& account) {
  if (!legacy_present(legacy_path_)) return primary_->remove(service, account);
  FlockGuard lock(legacy_path_ + ".lock");
  const bool removed = primary_->remove(service, account);
  // drop_legacy stands on the left so that it runs even when the primary store already removed
  // something; swapped, || would skip it and leave the clear copy.
  return drop_legacy(legacy_path_, read_items(legacy_path_), service, account) || removed;
}

KeychainBackend select_backend(const std::optional<std::string>& setting, const std::function<bool()>& reachable) {
  const std::string value = setting.value_or("");
  if (value == "file") return KeychainBackend::File;
  if (value == "secret-service") return KeychainBackend::SecretService;
  if (value.empty() || value == "auto") {
    // A missing probe counts as unreachable and gives the file.
    return reachable && reachable() ? KeychainBackend::SecretService : KeychainBackend::File;
  }
  throw std::invalid_argument("unknown KAVIO_KEYCHAIN value");
}

// The Secret Service is opened only when chosen. The same path serves as the file store and as the
// legacy file, so a change from file to Secret Service picks up the items already there.
std::shared_ptr<Keychain> select_keychain(const KeychainSelection& selection) {
  if (select_backend(selection.setting, selection.secret_service_reachable) == KeychainBackend::File) {
    return std::make_shared<FileKeychain>(selection.file_path);
  }
  return std::make_shared<MigratingKeychain>(selection.open_secret_service(), selection.file_path);
}

// An unknown setting throws from here; default_keychain_runner turns that into KEYCHAIN_FAILURE.
std::shared_ptr<Keychain> default_keychain() {
  KeychainSelection selection;
  selection.setting = util::env_nonempty("KAVIO_KEYCHAIN");
  selection.secret_service_reachable = [] { return secret_service_reachable(); };
  selection.open_secret_service = [] { return std::make_shared<SecretServiceKeychain>(); };
  selection.file_path = default_store_path();
  return select_keychain(selection);
}

std::string default_store_path() {
  // The override is a complete file path and nothing is appended to it, unlike XDG_DATA_HOME
  // below.
  if (auto over = util::env_nonempty("KAVIO_KEYCHAIN_FILE")) return *over;
  fs::path base;
  if (auto xdg = util::env_nonempty("XDG_DATA_HOME")) {
    base = *xdg;
  } else {
    base = fs::path(util::home_dir()) / ".local" / "share";
  }
  return (base / "kavio" / "keychain" / "items.json").string();
}

// The returned runner shares ownership of the store, so it may outlive the caller's pointer. A
// malformed command answers 1 with empty output, a failing store 1 with KEYCHAIN_FAILURE, and an
// absent item ITEM_NOT_FOUND, which lets callers tell the three apart.
KeychainRunner security_compat_runner(std::shared_ptr<Keychain> keychain) {
  return [keychain](const KeychainCommand& cmd) -> KeychainResult {
    const auto& argv = cmd.argv;
    if (argv.size() < 2) return {1, KEYCHAIN_FAILURE};
    // Only the file name counts, so "security" and "/usr/bin/security" are both accepted.
    const std::string tool = fs::path(argv[0]).filename().string();
    if (tool != "security") return {1, KEYCHAIN_FAILURE};
    const std::string& verb = argv[1];
    const auto service = flag_value(argv, "-s");
    const auto account = flag_value(argv, "-a");
    if (!service) return {1, ""};
    try {
      if (verb == "find-generic-password") {
        if (has_flag(argv, "-w")) {
          auto secret = keychain->find(*service, account);
          if (!secret) return {ITEM_NOT_FOUND, ""};
          // The secret is printed as a line: "s3cret" comes out as "s3cret\n", and the caller has
          // to strip the newline.
          return {0, *secret + "\n"};
        }
        // Attributes only: the secret is never read.
        auto found = keychain->find_account(*service, account);
        if (!found) return {ITEM_NOT_FOUND, ""};
        return {0, "    \"acct\"<blob>=\"" + *found + "\"\n    \"svce\"<blob>=\"" + *service + "\"\n"};
      }
      if (verb == "add-generic-password") {
        // The secret comes on standard input only; an argv copy would be
        // visible to every process on the machine.
        if (!account || !cmd.secret) return {1, ""};
        // Without -U an existing item is kept and 45 answered. Over a MigratingKeychain this
        // lookup already moves a matching legacy item.
        if (!has_flag(argv, "-U") && keychain->find(*service, account)) return {45, ""};
        keychain->store(*service, *account, *cmd.secret);
        return {0, ""};
      }
      if (verb == "delete-generic-password") {
        return {keychain->remove(*service, account) ? 0 : ITEM_NOT_FOUND, ""};
      }
    } catch (const std::exception&) {
      return {1, KEYCHAIN_FAILURE};
    }
    // A verb other than the three above.
    return {1, ""};
  };
}

KeychainRunner process_runner(std::chrono::milliseconds timeout) {
  return [timeout](const KeychainCommand& cmd) -> KeychainResult {
    util::ProcessOptions opts;
    opts.timeout = timeout;
    opts.kill_grace = std::chrono::milliseconds(500);
    // The secret is sent as one line; without one, the input options keep their defaults.
    if (cmd.secret) {
      opts.stdin_mode = util::StdinMode::Text;
      opts.stdin_text = *cmd.secret + "\n";
    }
    const auto r = util::run_process(cmd.argv, opts);
    // These outcomes say nothing about the item, so they become the fixed failure text. Other
    // statuses pass through unchanged: 44 from the child still means "not found".
    if (r.timed_out || r.exit_code == 127 || r.exit_code < 0) return {1, KEYCHAIN_FAILURE};
    return {r.exit_code, r.output};
  };
}

// The store is chosen inside the timed function, so the deadline also covers the probe and the
// opening of the Secret Service, not just the command.
KeychainRunner default_keychain_runner() {
  return with_timeout(
      [](const KeychainCommand& cmd) -> KeychainResult {
        std::shared_ptr<Keychain> keychain;
        try {
          keychain = default_keychain();
        } catch (const std::exception&) {
          return {1, KEYCHAIN_FAILURE};
        }
        return security_compat_runner(std::move(keychain))(cmd);
      },
      std::chrono::seconds(10));
}

KeychainRunner with_timeout(KeychainRunner inner, std::chrono::milliseconds timeout) {
  return [inner = std::move(inner), timeout](const KeychainCommand& cmd) -> KeychainResult {
    // Shared with the worker, which may finish after this call has returned and still needs
    // somewhere to put its result. For the same reason the worker copies inner and cmd instead of
    // referring to them.
    auto promise = std::make_shared<std::promise<KeychainResult>>();
    auto future = promise->get_future();
    // Detached: a hung store must not hold the caller past its deadline.
    std::thread([inner, cmd, promise] {
      try {
        promise->set_value(inner(cmd));
      } catch (...) {
        promise->set_value({1, KEYCHAIN_FAILURE});
      }
    }).detach();
    // A future from a promise does not wait in its destructor, as one from std::async would, so
    // leaving here is immediate. The worker keeps running: a write that timed out may still take
    // effect later.
    if (future.wait_for(timeout) != std::future_status::ready) return {1, KEYCHAIN_FAILURE};
    return future.get();
  };
}

}  // namespace kavio::platform::keychain
