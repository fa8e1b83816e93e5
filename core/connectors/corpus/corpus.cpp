#include "connectors/corpus/corpus.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::connectors::corpus {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using store::Db;

namespace {

// Closes a descriptor on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

fs::path without_trailing_slash(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Inside the folder, lexically: a non-empty relative rest that never
// climbs.
std::optional<fs::path> below(const fs::path& path, const fs::path& folder) {
  const fs::path rel = path.lexically_relative(folder);
  if (rel.empty() || rel == ".") return std::nullopt;
  for (const auto& part : rel)
    if (part == ".." || part == ".") return std::nullopt;
  return rel;
}

bool is_link(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> text_list(const ordered_json& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

void add_unique(std::vector<std::string>& list, const std::string& item) {
  if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

std::vector<std::string> cleaned_roots(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& r : raw) add_unique(out, util::expand_user(util::trim(r)));
  return out;
}

std::string new_uuid() {
  std::string b = util::random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto u = static_cast<unsigned char>(b[i]);
    out += hex[u >> 4];
    out += hex[u & 0x0f];
  }
  return out;
}

// Control characters other than tab, line feed and carriage return.
bool unsupported_character(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7f) return true;
  }
  return false;
}

void store_owner_roots(Db& con, const std::vector<std::string>& list) {
  store::kv_set(con, ROOTS_OVERRIDE_KEY, util::compact_json(ordered_json(list)));
}

// A regular file whose size passed the cap: its size plus one byte read,
// then up to the cap plus one, so that a file that grew after the size check
// shows as TooLarge.
FileRead read_capped(int fd, const struct stat& st, std::size_t cap_bytes) {
  FileRead out;
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > cap_bytes) break;
      bytes.resize(cap_bytes + 1, '\0');
    }
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > cap_bytes) {
    out.outcome = FileRead::Outcome::TooLarge;
    return out;
  }
  bytes.resize(got);
  out.outcome = FileRead::Outcome::Ok;
  out.bytes = std::move(bytes);
  out.modified = st.st_mtim;
  return out;
}

}  // namespace

const std::vector<std::string>& SUPPORTED_EXTENSIONS() {
  static const std::vector<std::string> v{".md", ".txt"};
  return v;
}

CorpusSettings read_corpus_settings(const ordered_json& cfg) {
  CorpusSettings out;
  if (!cfg.is_object()) return out;
  auto sec = cfg.find("corpus");
  if (sec == cfg.end() || !sec->is_object()) return out;
  if (auto r = sec->find("roots"); r != sec->end()) out.roots = cleaned_roots(text_list(*r));
  int kb = DEFAULT_MAX_FILE_KB;
  if (auto v = sec->find("max_file_kb"); v != sec->end() && v->is_number() && !v->is_boolean()) {
    const double d = v->get<double>();
    if (d != 0 && d == d) kb = static_cast<int>(std::clamp(d, -1e9, 1e9));
  }
  out.max_file_kb = std::clamp(kb, 1, MAX_FILE_KB_LIMIT);
  return out;
}

fs::path managed_notes_path(Db& con) {
  const std::string db = con.filename();
  if (db.empty()) return {};
  return fs::path(db).parent_path() / NOTES_FOLDER;
}

std::vector<std::string> owner_roots(Db& con, const CorpusSettings& corpus) {
  if (auto stored = store::kv_get(con, ROOTS_OVERRIDE_KEY)) {
    const auto v = ordered_json::parse(*stored, nullptr, false);
    if (v.is_array()) return cleaned_roots(text_list(v));
  }
  return corpus.roots;
}

std::vector<std::string> roots(Db& con, const CorpusSettings& corpus) {
  std::vector<std::string> out;
  const fs::path managed = managed_notes_path(con);
  if (!managed.empty()) out.push_back(managed.string());
  for (const auto& r : owner_roots(con, corpus)) add_unique(out, r);
  return out;
}

bool collect_allowed(Db& con) {
  const auto collect = con.scalar_int("SELECT collect FROM source_permissions WHERE source = 'corpus'");
  return !collect || *collect != 0;
}

bool admitted_folder(const fs::path& folder_in) {
  if (!folder_in.is_absolute()) return false;
  const fs::path folder = without_trailing_slash(folder_in);
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  const fs::path resolved = fs::canonical(folder, ec);
  return !ec && resolved == folder;
}

bool _eligible(const fs::path& path, const std::vector<std::string>& folders, const std::vector<std::string>& extensions) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string ext = util::ascii_lower(path.extension().string());
  if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) return false;
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return false;
  for (const auto& f : folders) {
    const fs::path folder = without_trailing_slash(f);
    if (!admitted_folder(folder)) continue;
    if (below(path, folder) && below(resolved, folder)) return true;
  }
  return false;
}

FileRead read_admitted(const fs::path& path, const std::vector<std::string>& folders, std::size_t cap_bytes) {
  FileRead out;
  std::optional<fs::path> rel;
  fs::path folder;
  for (const auto& f : folders) {
    folder = without_trailing_slash(f);
    if (!admitted_folder(folder)) continue;
    if ((rel = below(path, folder))) break;
  }
  if (!rel) return out;
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return out;
  std::vector<std::string> parts;
  for (const auto& p : *rel) parts.push_back(p.string());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    dir.reset(next);
    if (dir.fd < 0) return out;
  }
  Fd file(::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return out;
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return out;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap_bytes) {
    out.outcome = FileRead::Outcome::TooLarge;
    return out;
  }
  return read_capped(file.fd, st, cap_bytes);
}

OpenedText::OpenedText(const fs::path& path) : path_(path) {
  if (!path.is_absolute()) return;
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == "." || part == "..") return;
    parts.push_back(part.string());
  }
  if (parts.empty()) return;
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    dir.reset(::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return;
  }
  fd_ = ::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ >= 0) {
    state_ = State::Opened;
    return;
  }
  // Resolving stops at a missing name or a link; anything else (no read
  // permission, say) leaves the path as written.
  if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENAMETOOLONG) return;
  struct stat st{};
  if (::fstatat(dir.fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
    state_ = State::Unopenable;
}

OpenedText::~OpenedText() {
  if (fd_ >= 0) ::close(fd_);
}

FileRead OpenedText::read(const std::vector<std::string>& folders, const std::vector<std::string>& extensions,
                          std::size_t cap_bytes) const {
  FileRead out;
  if (fd_ < 0) return out;
  const std::string ext = util::ascii_lower(path_.extension().string());
  if (std::find(extensions.begin(), extensions.end(), ext) == extensions.end()) return out;
  // Every component was opened without following a link, so lying inside a
  // folder as written is lying inside it on the disk.
  const bool inside = std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
    const fs::path folder = without_trailing_slash(f);
    return below(path_, folder) && admitted_folder(folder);
  });
  if (!inside) return out;
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return out;
  if (static_cast<std::uint64_t>(st.st_size) > cap_bytes) {
    out.outcome = FileRead::Outcome::TooLarge;
    return out;
  }
  return read_capped(fd_, st, cap_bytes);
}

ordered_json status(Db& con, const CorpusSettings& corpus) {
  ordered_json list = ordered_json::array();
  for (const auto& r : owner_roots(con, corpus)) {
    std::error_code ec;
    list.push_back({{"path", r}, {"exists", fs::is_directory(r, ec)}});
  }
  const fs::path managed = managed_notes_path(con);
  ordered_json last_scan = nullptr;
  if (auto stored = store::kv_get(con, LAST_SCAN_KEY)) {
    last_scan = ordered_json::parse(*stored, nullptr, false);
    if (last_scan.is_discarded()) last_scan = *stored;
  }
  return {{"roots", std::move(list)},
          {"managed_notes_path", managed.empty() ? ordered_json(nullptr) : ordered_json(managed.string())},
          {"supported_extensions", SUPPORTED_EXTENSIONS()},
          {"max_file_kb", corpus.max_file_kb},
          {"last_scan", std::move(last_scan)}};
}

ordered_json change_roots(Db& con, const CorpusSettings& corpus, std::string_view operation, std::string_view folder_text,
                          const std::function<void()>& retire) {
  if (operation != "add_root" && operation != "remove_root") throw IntakeError("Choose add_root or remove_root");
  const std::string written = util::trim(folder_text);
  if (written.empty()) throw IntakeError("Choose an absolute text/Markdown folder");
  const fs::path folder = without_trailing_slash(fs::path(util::expand_user(written)));
  if (!folder.is_absolute()) throw IntakeError("Folder path must be absolute");
  std::vector<std::string> list = owner_roots(con, corpus);
  if (operation == "add_root") {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw IntakeError("That folder is not available");
    const fs::path resolved = fs::canonical(folder, ec);
    const fs::path home = without_trailing_slash(fs::path(util::home_dir()));
    const fs::path managed = managed_notes_path(con);
    if (ec || resolved != folder || is_link(folder) || folder == "/" || folder == home ||
        (!managed.empty() && folder == managed))
      throw IntakeError("Choose a real folder within your files");
    add_unique(list, folder.string());
  } else {
    std::erase_if(list, [&](const std::string& r) { return without_trailing_slash(fs::path(r)) == folder; });
  }
  store_owner_roots(con, list);
  // A walk position under no remaining folder would be refused by the index
  // and fail every later pass.
  if (auto after = store::kv_get(con, "corpus.walk_after"); after && !after->empty()) {
    bool held = false;
    for (const auto& r : roots(con, corpus))
      if (below(fs::path(*after), without_trailing_slash(fs::path(r)))) held = true;
    if (!held) store::kv_set(con, "corpus.walk_after", "");
  }
  if (operation == "remove_root" && retire) {
    con.commit();
    retire();
  }
  return status(con, corpus);
}

ordered_json save_note(Db& con, std::string_view text_in) {
  const std::string text = util::trim(text_in);
  if (text.empty() || text.size() > NOTE_MAX_BYTES) throw IntakeError("Write a note of at most 64 KB");
  if (unsupported_character(text)) throw IntakeError("That note contains an unsupported character");
  const fs::path folder = managed_notes_path(con);
  if (folder.empty()) throw IntakeError("Notes need a saved local profile");
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw IntakeError("Notes need a saved local profile");
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    if (is_link(folder)) throw IntakeError("The notes folder cannot be a link");
    throw IntakeError("Notes need a saved local profile");
  }
  ::fchmod(dir.fd, 0700);
  const std::string name = "note-" + new_uuid() + ".md";
  Fd file(::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.fd < 0) throw std::runtime_error("note not written");
  ::fchmod(file.fd, 0600);
  const std::string body = text + "\n";
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(file.fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlinkat(dir.fd, name.c_str(), 0);
      throw std::runtime_error("note not written");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.fd) != 0 || ::fsync(dir.fd) != 0) {
    ::unlinkat(dir.fd, name.c_str(), 0);
    throw std::runtime_error("note not written");
  }
  // The next pass starts from the beginning and finds the note.
  store::kv_set(con, "corpus.walk_after", "");
  return {{"path", (folder / name).string()}, {"state", "saved_awaiting_analysis"}};
}

}  // namespace kavio::connectors::corpus
