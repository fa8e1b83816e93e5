#include "connectors/mac/access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "util/files.hpp"

namespace kavio::connectors::mac::access {

namespace fs = std::filesystem;

std::string status_text(Status s) {
  switch (s) {
    case Status::Granted: return "granted";
    case Status::Missing: return "missing";
    case Status::Absent: break;
  }
  return "absent";
}

const std::vector<std::string>& PROTECTED_FILES() {
  static const std::vector<std::string> files = {"Library/Messages/chat.db", "Library/Safari/History.db",
                                                 "Library/Application Support/AddressBook/AddressBook-v22.abcddb"};
  return files;
}

fs::path home_or_default(const std::optional<fs::path>& home) { return home ? *home : fs::path(util::home_dir()); }

namespace {

int open_for_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  return fd >= 0 ? fd : -errno;
}

enum class Probe { Opened, NotThere, Denied };

Probe probe(const fs::path& path, const OpenForRead& open) {
  const int fd = open ? open(path) : open_for_read(path);
  if (fd < 0) {
    if (-fd == ENOENT || -fd == ENOTDIR) return Probe::NotThere;
    return Probe::Denied;   // a permission failure, or any other
  }
  struct stat st {};
  Probe out = Probe::Denied;
  if (::fstat(fd, &st) != 0) {
    out = Probe::Denied;
  } else if (!S_ISREG(st.st_mode)) {
    out = Probe::NotThere;
  } else {
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    out = n >= 0 ? Probe::Opened : Probe::Denied;
  }
  ::close(fd);
  return out;
}

SettingsRunner& settings_runner() {
  static SettingsRunner runner;
  return runner;
}

}  // namespace

Status status(const std::optional<fs::path>& home, const OpenForRead& open) {
  const fs::path root = home_or_default(home);
  for (const auto& rel : PROTECTED_FILES()) {
    switch (probe(root / rel, open)) {
      case Probe::Opened: return Status::Granted;
      case Probe::Denied: return Status::Missing;
      case Probe::NotThere: break;
    }
  }
  return Status::Absent;
}

bool full_disk_access(const std::optional<fs::path>& home, const OpenForRead& open) {
  return status(home, open) == Status::Granted;
}

void set_settings_runner(SettingsRunner runner) { settings_runner() = std::move(runner); }

std::string open_full_disk_access_settings() {
  const SettingsRunner& runner = settings_runner();
  if (!runner) return "not available";
  runner({"open", FULL_DISK_ACCESS_PANE}, std::chrono::seconds(10));
  return "opened";
}

std::string authorize(const FrameworkBridge& bridge, const util::Clock& clock, bool write_only_asks) {
  const int s = bridge.authorization_status ? bridge.authorization_status() : -1;
  if (s == STATUS_AUTHORISED) return "granted";
  if (!(s == STATUS_NOT_DETERMINED || (write_only_asks && s == STATUS_WRITE_ONLY)) || !bridge.request_access)
    return "denied";
  // The answer may come after the wait gave up: the state outlives this call.
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> granted;
  };
  auto answer = std::make_shared<Answer>();
  bridge.request_access([answer](bool granted) {
    {
      std::lock_guard<std::mutex> lock(answer->m);
      if (!answer->granted) answer->granted = granted;
    }
    answer->cv.notify_all();
  });
  const util::Instant deadline = clock.now() + std::chrono::duration_cast<std::chrono::microseconds>(ACCESS_WAIT);
  const std::chrono::milliseconds step(50);
  for (;;) {
    std::unique_lock<std::mutex> lock(answer->m);
    if (answer->granted) return *answer->granted ? "granted" : "denied";
    if (clock.now() >= deadline) return "timeout";
    if (bridge.pause) {
      lock.unlock();
      bridge.pause(step);
    } else {
      answer->cv.wait_for(lock, step);
    }
  }
}

}  // namespace kavio::connectors::mac::access
