// Private folders of the store: which folders the core may lock down to 0700.
// A folder is made private when the core created it just now or when it is
// one of the core's own homes (the profile, backup and migration folders);
// never when it is shared (the root, the home folder itself, a sticky or
// world-writable folder such as /tmp, or an ordinary folder right under the
// home folder such as ~/Desktop that the core did not create).
#pragma once

#include <filesystem>
#include <string>

namespace kavio::store {

// Creates the folder with any missing parents. Sets mode 0700 when the folder
// was created now, or when designated and not shared. Errors throw
// std::filesystem::filesystem_error.
void ensure_private_dir(const std::filesystem::path& folder, bool designated);

// Whether the folder is one of the core's profile homes (the legacy home, the
// app data folder, or a folder inside the legacy home).
bool is_profile_home(const std::filesystem::path& folder);

// A new temporary folder of mode 0700 (mkdtemp); the caller removes it.
std::filesystem::path make_private_temp_dir(const std::string& prefix);

}  // namespace kavio::store
