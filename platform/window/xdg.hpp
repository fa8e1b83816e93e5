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
