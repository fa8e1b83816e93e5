/*
 * Stores a payload under the digest of its own canonical text, so a repeated payload finds its
 * file already there. The bytes are written and synced under a temporary name and only then linked
 * to the final one, so the final name never shows a half-written file.
 */
#include "connectors/ingress/sensor_spool.hpp"

#include <unistd.h>

#include "connectors/ingress/spool_files.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::connectors::sensor_spool {

namespace fs = std::filesystem;

std::pair<fs::path, bool> enqueue(const fs::path& folder, const nlohmann::ordered_json& payload) {
  const std::string bytes = util::json_text(payload, util::JsonForm::Canonical, util::NonAscii::Escape);
  if (bytes.size() > MAX_ENVELOPE_BYTES) throw util::ValueError("Sensor envelope exceeds limit");
  if (spool_files::is_link(folder)) throw util::ValueError("Sensor spool cannot be a symlink");
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Tested again because the path may have become a link meanwhile, and before ec so that a link
  // is reported as such.
  if (spool_files::is_link(folder)) throw util::ValueError("Sensor spool cannot be a symlink");
  if (ec) throw fs::filesystem_error("create folder", folder, ec);
  const fs::path target = folder / (util::sha256_hex(bytes) + ".json");
  if (fs::exists(fs::symlink_status(target, ec))) return {target, false};
  const fs::path temp = folder / (".pending-" + util::random_hex(24) + ".json");
  try {
    spool_files::write_exclusive(temp, bytes);
    bool fresh = true;
    // link fails with EEXIST where rename would replace, so of two writers racing with equal
    // payloads only one reports fresh.
    if (::link(temp.c_str(), target.c_str()) != 0) {
      if (errno != EEXIST) throw fs::filesystem_error("link", target, std::error_code(errno, std::generic_category()));
      fresh = false;
    }
    ::unlink(temp.c_str());
    spool_files::fsync_dir(folder);
    return {target, fresh};
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace kavio::connectors::sensor_spool
