// What the Mac lets the readers see. Full Disk Access has no prompt: status
// tries the protected files in order (the first that opens and reads one byte
// answers granted, a permission failure missing, a file not there proves
// nothing), and the owner switches it on in System Settings. The Calendar
// and Contacts frameworks have their own access state, carried here by an
// injectable bridge: this machine has neither framework, so no bridge is
// installed and the readers fall back to store copies.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::connectors::mac::access {

enum class Status { Granted, Missing, Absent };
std::string status_text(Status s);   // "granted", "missing", "absent"

// The protected files, relative to the home folder, in the order tried.
const std::vector<std::string>& PROTECTED_FILES();

// Opens a path for reading: a descriptor, or -errno. Replaceable for tests.
using OpenForRead = std::function<int(const std::filesystem::path& path)>;

// The home folder used when none is given: HOME, else the password database.
std::filesystem::path home_or_default(const std::optional<std::filesystem::path>& home);

Status status(const std::optional<std::filesystem::path>& home = std::nullopt, const OpenForRead& open = {});
bool full_disk_access(const std::optional<std::filesystem::path>& home = std::nullopt, const OpenForRead& open = {});

// Runs a command (argv, time-out) and never throws; its exit status is
// ignored. Empty: no System Settings on this machine.
using SettingsRunner = std::function<void(const std::vector<std::string>& argv, std::chrono::seconds timeout)>;
inline constexpr const char* FULL_DISK_ACCESS_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
void set_settings_runner(SettingsRunner runner);
// "opened" after handing `open <pane>` to the runner (10 s time-out),
// "not available" without one.
std::string open_full_disk_access_settings();

// The access state of a framework with its own prompt.
inline constexpr int STATUS_NOT_DETERMINED = 0;
inline constexpr int STATUS_AUTHORISED = 3;
inline constexpr int STATUS_WRITE_ONLY = 4;
inline constexpr std::chrono::seconds ACCESS_WAIT{30};

struct FrameworkBridge {
  std::function<int()> authorization_status;
  // Starts the one access request; `answer` may be called once, from any
  // thread, at any time (also after the wait gave up).
  std::function<void(std::function<void(bool granted)> answer)> request_access;
  // One step of the bounded wait; empty: a real 50 ms wait. A fake moves
  // its clock here.
  std::function<void(std::chrono::milliseconds step)> pause;
};

// "granted", "denied" or "timeout": authorised is granted; not determined
// (and write-only when `write_only_asks`) asks once and waits at most
// ACCESS_WAIT on the clock; any other status is denied without asking.
std::string authorize(const FrameworkBridge& bridge, const util::Clock& clock, bool write_only_asks);

}  // namespace kavio::connectors::mac::access
