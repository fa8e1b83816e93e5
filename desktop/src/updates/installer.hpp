// Installing a verified update archive over the app folder. The archive is
// unpacked into a fresh sibling folder (same parent, so the swap is a
// rename), checked to hold the program, and then swapped in place of the app
// folder; the copy it replaces is kept beside it as "<app>.previous" for
// rollback. Nothing installed is touched before the unpacked copy is
// complete. Entries may not leave the destination (absolute paths, "..",
// links that point out) and only folders, regular files and symbolic links
// are accepted. Blocking; call from an update thread. Throws InstallError
// with a fixed, data-free text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kavio::desktop {

class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InstallLimits {
  std::uint64_t max_unpacked_bytes = 2ull << 30;
  std::uint64_t max_entries = 100000;
};

// Unpacks archive bytes (any format and compression libarchive reads) into
// dest, which must not exist yet. On failure dest is removed.
void unpack_archive(std::string_view archive, const std::string& dest, const InstallLimits& limits = {});

// Unpacks next to app_folder, requires "<new>/<program_name>" to be an
// executable regular file, then swaps it in. Returns the path of the kept
// previous copy.
std::string install_archive(std::string_view archive, const std::string& app_folder,
                            const std::string& program_name, const InstallLimits& limits = {});

}  // namespace kavio::desktop
