// corpus_index, corpus_file, corpus_paths: the owner-designated documents,
// listed and read only inside the caller's approved roots. They read; the
// core interprets, stores and withdraws.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mcp/native/guards.hpp"
#include "mcp/native/handlers.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"

namespace kavio::mcp::native_server::handlers {

namespace fs = std::filesystem;

namespace {

constexpr long long INDEX_MAX = 2000;
constexpr std::size_t PATHS_MAX = 5000;
constexpr long long FILE_DEFAULT_CAP = 262144;

bool document_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".md" || ext == ".txt";
}

bool inside(const fs::path& path, const std::vector<fs::path>& roots) {
  const fs::path p = path.lexically_normal();
  for (const auto& root : roots) {
    const auto rel = p.lexically_relative(root);
    if (!rel.empty() && rel != "." && *rel.begin() != "..") return true;
  }
  return false;
}

// guards::within for one path of many: a regular file, no link, whose one
// realpath lies strictly inside a root (the roots are canonical already).
bool present_within(const std::string& path, const std::vector<std::string>& roots) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return false;
  const std::string_view r(resolved);
  for (const auto& root : roots)
    if (r.size() > root.size() + 1 && r.compare(0, root.size(), root) == 0 && (root == "/" || r[root.size()] == '/'))
      return true;
  return false;
}

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Every document below the roots, by byte order of the full path; links
// are neither followed nor listed. A path that is not UTF-8 cannot travel
// in a JSON answer: it is counted in `unreadable` instead of listed.
std::vector<std::string> walk(const std::vector<fs::path>& roots, long long& unreadable) {
  std::vector<std::string> out;
  std::vector<std::string> bad;
  for (const auto& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      const auto st = it->symlink_status(e2);
      if (e2 || fs::is_symlink(st) || !fs::is_regular_file(st)) continue;
      if (!document_extension(it->path())) continue;
      std::string path = it->path().string();
      (util::is_valid_utf8(path) ? out : bad).push_back(std::move(path));
    }
  }
  std::sort(bad.begin(), bad.end());
  unreadable = static_cast<long long>(std::unique(bad.begin(), bad.end()) - bad.begin());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Json corpus_index(const Json& args) {
  long long limit = INDEX_MAX;
  if (auto it = args.find("limit"); it != args.end()) {
    if (!it->is_number_integer()) throw ToolRefusal("Invalid corpus page size");
    limit = it->get<long long>();
  }
  if (limit < 1 || limit > INDEX_MAX) throw ToolRefusal("Invalid corpus page size");
  const auto roots = guards::approved_roots(args.value("roots", Json()));
  std::string after;
  if (auto it = args.find("after"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) throw ToolRefusal("Invalid corpus cursor");
    after = it->get<std::string>();
  }
  if (!after.empty() && !inside(fs::path(after), roots)) throw ToolRefusal("Invalid corpus cursor");
  long long unreadable = 0;
  const auto all = walk(roots, unreadable);
  const std::size_t want = static_cast<std::size_t>(limit) + 1;
  auto pick = [&](const std::string& from) {
    std::vector<std::string> sel;
    auto it = from.empty() ? all.begin() : std::upper_bound(all.begin(), all.end(), from);
    for (; it != all.end() && sel.size() < want; ++it) sel.push_back(*it);
    return sel;
  };
  auto selected = pick(after);
  bool wrapped = false;
  if (selected.empty() && !after.empty()) {
    selected = pick("");
    wrapped = true;
  }
  const bool complete = selected.size() <= static_cast<std::size_t>(limit);
  if (!complete) selected.resize(static_cast<std::size_t>(limit));
  Json files = Json::array();
  for (const auto& p : selected) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(Json{{"path", p}, {"mtime", mtime_of(st)}, {"size", static_cast<long long>(st.st_size)}});
  }
  const std::string next = files.empty() ? after : files.back()["path"].get<std::string>();
  return Json{{"files", std::move(files)}, {"next_cursor", next}, {"complete", complete}, {"wrapped", wrapped},
              {"visited", static_cast<long long>(selected.size())}, {"unreadable_names", unreadable}};
}

Json corpus_file(const Json& args) {
  auto path_it = args.find("path");
  if (path_it == args.end() || !path_it->is_string()) throw ToolRefusal("Source file unavailable");
  const fs::path path(path_it->get<std::string>());
  const auto roots = guards::approved_roots(args.value("roots", Json()));
  if (!document_extension(path)) throw ToolRefusal("Unsupported document type");
  long long cap = FILE_DEFAULT_CAP;
  if (auto it = args.find("max_bytes"); it != args.end()) {
    if (!it->is_number_integer()) throw ToolRefusal("Source file unavailable");
    cap = it->get<long long>();
  }
  if (cap < 1 || cap > static_cast<long long>(guards::MAX_FILE_BYTES)) throw ToolRefusal("Source file unavailable");
  const std::string bytes = guards::read_file(path, roots, static_cast<std::size_t>(cap));
  struct stat st {};
  double mtime = 0;
  if (::lstat(path.c_str(), &st) == 0) mtime = mtime_of(st);
  return Json{{"path", path.string()},
              {"sha256", util::sha256_hex(bytes)},
              {"content_b64", util::base64_encode(bytes)},
              {"size", static_cast<long long>(bytes.size())},
              {"mtime", mtime}};
}

Json corpus_paths(const Json& args) {
  auto paths = args.find("paths");
  if (paths == args.end() || !paths->is_array() || paths->size() > PATHS_MAX)
    throw ToolRefusal("Invalid corpus path page");
  std::vector<std::string> roots;
  for (const auto& r : guards::approved_roots(args.value("roots", Json()))) roots.push_back(r.string());
  Json present = Json::array();
  for (const auto& p : *paths) {
    if (!p.is_string()) continue;
    const std::string& path = p.get_ref<const std::string&>();
    if (document_extension(fs::path(path)) && present_within(path, roots)) present.push_back(p);
  }
  return Json{{"present", std::move(present)}};
}

}  // namespace kavio::mcp::native_server::handlers
