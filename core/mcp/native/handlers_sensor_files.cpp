// sensor_files: the pending JSON envelopes of one sensor spool, read inside
// the caller's approved roots. It reads only; the core moves what it handled.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp/native/guards.hpp"
#include "mcp/native/handlers.hpp"
#include "util/crypto.hpp"

namespace kavio::mcp::native_server::handlers {

namespace fs = std::filesystem;

namespace {

constexpr const char* SENSOR_UNSUPPORTED = "Unsupported sensor source or page size";

// Hidden names such as ".tmp.json" are left out, and so is a bare ".json". The match is
// case-sensitive.
bool is_sensor_json_name(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".json") == 0;
}

// Handled (ingested/) and set-aside (rejected/) files are below the root in
// folders of those names; neither is pending.
bool in_sensor_done_folder(const fs::path& file, const fs::path& root) {
  // Only the folders between root and file count, so a root that itself lies under a folder called
  // "ingested" still yields its files. For root /s, /s/day/ingested/x.json leaves "day/ingested"
  // and is done; /s/x.json leaves nothing and is pending.
  const fs::path rel = file.lexically_relative(root).parent_path();
  for (const auto& part : rel)
    if (part == "ingested" || part == "rejected") return true;
  return false;
}

}  // namespace

// Gathers paths first, trims them to the limit and only then reads the files. There is no cursor,
// so handled files have to leave the folder before a later call can move past them. Files that
// vanish in between are dropped after the trim, so a page can hold fewer than the limit while
// has_more is true.
Json sensor_files(const Json& args) {
  const auto source_it = args.find("source");
  if (source_it == args.end() || !source_it->is_string()) throw ToolRefusal(SENSOR_UNSUPPORTED);
  const std::string source = source_it->get<std::string>();
  long long limit = 128;
  if (auto it = args.find("limit"); it != args.end()) {
    if (!it->is_number_integer()) throw ToolRefusal(SENSOR_UNSUPPORTED);
    limit = it->get<long long>();
  }
  if ((source != "phone" && source != "health" && source != "location") || limit < 1 || limit > 128)
    throw ToolRefusal(SENSOR_UNSUPPORTED);
  bool recursive = false;
  // A value that is not a boolean reads as false, whereas a bad limit is refused.
  if (auto it = args.find("recursive"); it != args.end()) recursive = it->is_boolean() && it->get<bool>();
  const auto roots = guards::approved_roots(args.value("roots", Json()));
  // One more than the page, to learn whether anything is left: with limit 1 and two files, two are
  // found, has_more is set and one is kept.
  const std::size_t want = static_cast<std::size_t>(limit) + 1;

  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& root : roots) {
    if (found.size() >= want) break;
    std::vector<fs::path> here;
    if (recursive) {
      // Stepped with increment(ec), since the ++ of a range-for would throw. An error ends the
      // walk of this root and keeps what was gathered.
      for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // is_directory follows links, so this test has to come first, or a linked folder would
        // pass for a real one below.
        if (it->is_symlink(ec)) {
          if (it->is_directory(ec)) it.disable_recursion_pending();
          continue;
        }
        if (it->is_directory(ec)) {
          const auto name = it->path().filename();
          // Not entering these folders saves walking all the files already handled.
          if (name == "ingested" || name == "rejected") it.disable_recursion_pending();
          continue;
        }
        if (is_sensor_json_name(it->path()) && !in_sensor_done_folder(it->path(), root)) here.push_back(it->path());
      }
      // Directory order is unspecified. The whole root is sorted before the cap applies, so the
      // cap keeps its lowest paths; roots stay in the order given.
      std::sort(here.begin(), here.end());
      for (const auto& p : here) {
        if (found.size() >= want) break;
        if (guards::within(p, roots)) found.push_back(p);
      }
    } else {
      for (const auto& e : fs::directory_iterator(root, ec)) {
        if (found.size() >= want) break;
        if (is_sensor_json_name(e.path()) && guards::within(e.path(), roots)) found.push_back(e.path());
      }
    }
  }
  if (!recursive) std::sort(found.begin(), found.end());
  const bool has_more = found.size() > static_cast<std::size_t>(limit);
  if (has_more) found.resize(static_cast<std::size_t>(limit));

  Json files = Json::array();
  for (const auto& p : found) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    // An oversized file is listed without content, so the core can set it
    // aside and the files beside it are still read.
    if (static_cast<std::size_t>(st.st_size) > guards::MAX_FILE_BYTES) {
      files.push_back(Json{{"path", p.string()}, {"name", p.filename().string()},
                           {"size", static_cast<long long>(st.st_size)}, {"too_large", true}});
      continue;
    }
    std::string bytes;
    try {
      // The refusal texts are part of the contract with guards::read_file: a file that grew after
      // the lstat is listed as too large, one that is gone is skipped, and any other refusal ends
      // the call. A changed text there would change the result here.
      bytes = guards::read_file(p, roots, guards::MAX_FILE_BYTES);
    } catch (const ToolRefusal& e) {
      if (std::string(e.what()) == "Source file exceeds limit") {
        files.push_back(Json{{"path", p.string()}, {"name", p.filename().string()},
                             {"size", static_cast<long long>(st.st_size)}, {"too_large", true}});
        continue;
      }
      if (std::string(e.what()) == "Source file unavailable") continue;   // gone since the listing
      throw;
    }
    Json entry = Json::object();
    entry["path"] = p.string();
    entry["name"] = p.filename().string();
    entry["sha256"] = util::sha256_hex(bytes);
    // Base64 carries any bytes, also those that are not valid UTF-8 and could not stand in a JSON
    // string.
    entry["content_b64"] = util::base64_encode(bytes);
    entry["mtime"] = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    // Taken from the bytes read, not from the lstat, so that it agrees with the digest and the
    // content.
    entry["size"] = static_cast<long long>(bytes.size());
    files.push_back(std::move(entry));
  }
  return Json{{"source", source}, {"files", files}, {"has_more", has_more}};
}

}  // namespace kavio::mcp::native_server::handlers
