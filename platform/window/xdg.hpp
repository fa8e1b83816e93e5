// Per-user folders and start at login, the XDG way: the app's data folder
// under $XDG_DATA_HOME (else ~/.local/share), the resource folder beside the
// running executable, and an autostart entry in $XDG_CONFIG_HOME/autostart
// (else ~/.config/autostart). No GUI toolkit needed; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace kavio::window {

// <data home>/<app id>; none when neither XDG_DATA_HOME (absolute) nor HOME is set.
std::optional<std::string> app_data_folder(const std::string& app_id);

// Folder of the running executable; none when it cannot be read.
std::optional<std::string> resource_folder();

// The tray icon's file lives in a folder per process, <base>/<id>-<pid>
// (base: the user's runtime folder, else the cache folder).
std::string tray_icon_folder(const std::string& base, const std::string& id, long pid);
// Removes the folders <base>/<id>-<pid> whose process no longer exists (a
// shell that was killed could not remove its own); real folders only, never
// what a link points to. Returns how many were removed.
int remove_stale_tray_folders(const std::string& base, const std::string& id);
// Removes one such folder with what it holds; true when it is gone.
bool remove_tray_folder(const std::string& folder);

class Autostart {
 public:
  // exec: absolute path of the program to start, with no extra arguments.
  Autostart(std::string app_id, std::string display_name, std::string exec);
  // None when the question cannot be answered (no home folder).
  std::optional<bool> is_enabled() const;
  bool enable() const;    // writes the entry (temp file, rename)
  bool disable() const;   // removes it; true when it is gone afterwards
  std::optional<std::string> entry_path() const;

 private:
  std::string app_id_, name_, exec_;
};

}  // namespace kavio::window
