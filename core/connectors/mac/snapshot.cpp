/*
 * Copies a store and its write-ahead log into a new temporary folder and opens the copy there, so
 * queries run on the copy. The Copy constructor makes the folder, fills it through copy_bytes and
 * opens the database last, since the engine has to find the log beside the main file when it
 * opens. Both the destructor and the constructor's error path drop the database before they remove
 * the folder. columns and has probe a table's shape, and failure_class turns an exception into the
 * name to record.
 */
#include "connectors/mac/snapshot.hpp"
#include "util/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace kavio::connectors::mac {

namespace fs = std::filesystem;

// The ReaderFailure test comes first so that its own name wins: a NotFound gives
// "FileNotFoundError", although as a std::runtime_error it would otherwise end at the last line.
std::string failure_class(const std::exception& e) {
  if (const auto* r = dynamic_cast<const ReaderFailure*>(&e)) return r->class_name();
  if (dynamic_cast<const store::SqliteError*>(&e)) return "DatabaseError";
  if (dynamic_cast<const fs::filesystem_error*>(&e) || dynamic_cast<const std::system_error*>(&e)) return "OSError";
  return "RuntimeError";
}

namespace snapshot {
namespace {

using util::Fd;

[[noreturn]] void fail_open(int err, const fs::path& path) {
  if (err == ENOENT || err == ENOTDIR) throw NotFound("no such store: " + path.filename().string());
  if (err == EACCES || err == EPERM) throw PermissionFailure("store not readable: " + path.filename().string());
  throw fs::filesystem_error("store copy failed", path, std::error_code(err, std::generic_category()));
}

// Copies the bytes of `from` to a new file `to` (0600). False when `from`
// does not exist and `optional` is set.
bool copy_bytes(const fs::path& from, const fs::path& to, bool optional) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    // errno is saved at once, because a later library call may overwrite it before fail_open reads
    // it.
    const int err = errno;
    if (optional && (err == ENOENT || err == ENOTDIR)) return false;
    fail_open(err, from);
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) fail_open(errno, from);
  // open succeeds on a directory too, so the type is checked here, on the descriptor itself and
  // not on the path.
  if (!S_ISREG(st.st_mode)) {
    if (optional) return false;
    throw NotFound("no such store: " + from.filename().string());
  }
  // O_EXCL makes an existing name an error instead of overwriting it.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) throw fs::filesystem_error("store copy failed", to, std::error_code(errno, std::generic_category()));
  // The kernel's own copy first; a plain read and write where it cannot.
  bool kernel = true;
  // Taken only when the kernel cannot copy: no thread pays for it otherwise.
  constexpr std::size_t PIECE = 1 << 20;
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (kernel) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        throw fs::filesystem_error("store copy failed", from, std::error_code(errno, std::generic_category()));
      // The null offsets above let the kernel advance both descriptors' own positions, so read and
      // write carry on exactly where its copy stopped.
      kernel = false;
    }
    if (!buf) buf.reset(new char[PIECE]);
    const ssize_t n = ::read(in.get(), buf.get(), PIECE);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fs::filesystem_error("store copy failed", from, std::error_code(errno, std::generic_category()));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        throw fs::filesystem_error("store copy failed", to, std::error_code(errno, std::generic_category()));
      }
      // A write may take fewer bytes than asked, so the loop goes on from the first unwritten one.
      done += w;
    }
  }
  return true;
}

void remove_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

Copy::Copy(const fs::path& store) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / (std::string(FOLDER_PREFIX) + "XXXXXX")).string();
  // mkdtemp makes the folder 0700.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw fs::filesystem_error("store copy folder", tmp, std::error_code(errno, std::generic_category()));
  // mkdtemp has replaced the six X characters in place, so pattern now holds the real folder name.
  folder_ = pattern;
  try {
    ::chmod(folder_.c_str(), 0700);
    const fs::path copy = folder_ / store.filename();
    copy_bytes(store, copy, false);
    // The write-ahead log holds the newest rows; the index (-shm) is rebuilt
    // from it by the engine, so it is never copied.
    copy_bytes(fs::path(store.string() + "-wal"), fs::path(copy.string() + "-wal"), true);
    store::OpenFlags flags;
    // Without create, a missing copy is an error and not a new empty database.
    flags.create = false;
    db_ = store::Db::open(copy.string(), flags);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the clean-up is repeated here.
    db_ = store::Db();
    remove_quietly(folder_);
    throw;
  }
}

Copy::~Copy() {
  db_ = store::Db();
  remove_quietly(folder_);
}

std::unique_ptr<Copy> opened_copy(const fs::path& store) { return std::make_unique<Copy>(store); }

std::vector<std::string> columns(store::Db& db, const std::string& table) {
  if (table.empty()) return {};
  for (char c : table)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return {};
  std::vector<std::string> out;
  // The name is checked above: a PRAGMA takes no bound table name.
  for (const auto& row : db.query("PRAGMA table_info(" + table + ")")) out.push_back(row.get_text("name"));
  return out;
}

bool has(const std::vector<std::string>& cols, const std::string& name) {
  for (const auto& c : cols)
    if (c == name) return true;
  return false;
}

}  // namespace snapshot
}  // namespace kavio::connectors::mac
