#include "util/zone_names.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kavio::util {

std::vector<std::string> zone_names(const std::string& root) {
  // Walked rather than asked of the zone library, so a listing does not
  // build the library's whole database in this process.
  std::vector<std::string> names;
  std::error_code ec;
  const std::filesystem::path base(root);
  for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().lexically_relative(base).generic_string();
    if (it->is_directory(ec)) {
      // The folder's posix/ and right/ copies hold no further zones.
      if (it->is_symlink(ec) || name == "posix" || name == "right") it.disable_recursion_pending();
      continue;
    }
    if (zone_file_is_known(name, root)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kavio::util
