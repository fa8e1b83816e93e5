/*
 * Keeps each batch as one file named after its id and the SHA-256 of its canonical payload, so a
 * directory listing is enough to tell a repeat from a conflict. put checks identity and size,
 * prepares the folders, looks for an earlier file, takes the folder's lock and looks again, then
 * writes a staged file and links it to its final name. ack works under the same lock and removes
 * both names. The folder on disk is the only shared state, and its lock holds between processes as
 * well as threads.
 */
#include "connectors/ingress/ingress_buffer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include "connectors/ingress/spool_files.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::connectors::ingress_buffer {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* CONFLICT = "Ingress identity conflict";

// The kind becomes a folder name, so only these three fixed values may reach a path.
bool valid_kind(const std::string& kind) {
  return kind == "companion-senses" || kind == "companion-conversations" || kind == "observations";
}

// Neither a slash nor a dot can occur, so an id cannot leave its folder or look like a staged
// file, whose name starts with a dot.
bool valid_batch_id(const std::string& id) {
  static const std::regex form("^[A-Za-z0-9_-]{1,100}$");
  return std::regex_match(id, form);
}

bool valid_digest(const std::string& sha) {
  return sha.size() == 64 && sha.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Sorted keys make the bytes independent of insertion order: {"z":1,"a":2} and {"a":2,"z":1} give
// the same digest.
std::string canonical(const ordered_json& v) {
  return util::json_text(v, util::JsonForm::Canonical, util::NonAscii::Keep);
}

// The published files of one batch in a kind folder.
std::vector<std::string> published(const fs::path& folder, const std::string& batch_id) {
  std::vector<std::string> out;
  // With an error code the iterator does not throw on a folder it cannot open, and the result is
  // empty.
  std::error_code ec;
  const std::string head = batch_id + "-";
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    // The 5 is the length of ".json". The size test comes first, as it keeps the subtractions
    // below from wrapping around.
    if (name.size() > head.size() + 5 && name.compare(0, head.size(), head) == 0 &&
        name.compare(name.size() - 5, 5, ".json") == 0 && name.find(".pending.json") == std::string::npos) {
      // "<id>-<64 hex>.json" only: another id with this one as its prefix is not ours.
      const std::string rest = name.substr(head.size(), name.size() - head.size() - 5);
      // For id "b-1", the name "b-1-2-<digest>.json" also passes the prefix test, but leaves
      // "2-<digest>", which is 66 characters and no digest.
      if (valid_digest(rest)) out.push_back(name);
    }
  }
  return out;
}

// Whether the batch is already there as exactly target; a conflict otherwise.
bool already_there(const fs::path& folder, const std::string& batch_id, const fs::path& target) {
  auto names = published(folder, batch_id);
  if (names.empty()) return false;
  // Another digest, more than one file, or a link in the target's place all count as a conflict.
  if (names.size() == 1 && names[0] == target.filename().string() && !spool_files::is_link(target)) return true;
  throw util::ValueError(CONFLICT);
}

// Holds an exclusive lock for as long as the object lives. Callers must ask held() before they
// touch the folder, since a failed lock does not throw.
class KindLock {
 public:
  // False from open() when the folder has gone.
  explicit KindLock(const fs::path& folder) {
    // O_NOFOLLOW refuses a link in place of the lock file, and O_CLOEXEC keeps a started program
    // from inheriting the descriptor and with it the lock.
    fd_ = ::open((folder / ".write.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    ::fchmod(fd_, 0600);
    // Waits until the lock is free. A signal merely restarts the wait; other errors give up and
    // leave the object not held.
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
  }
  ~KindLock() {
    // Closing releases the lock. The lock file stays, because deleting it could let two writers
    // lock two different files.
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::string digest(const ordered_json& payload) { return util::sha256_hex(canonical(payload)); }

fs::path staged_path(const fs::path& spool, const std::string& kind, const std::string& batch_id,
                     const std::string& sha) {
  if (!valid_kind(kind) || !valid_batch_id(batch_id)) throw util::ValueError("Invalid ingress identity");
  if (!valid_digest(sha)) throw util::ValueError("Invalid ingress digest");
  return spool / "native-ingress" / kind / ("." + batch_id + "-" + sha + ".pending.json");
}

std::pair<fs::path, std::string> put(const fs::path& spool, const std::string& kind, const std::string& batch_id,
                                     const ordered_json& payload) {
  if (!valid_kind(kind) || !valid_batch_id(batch_id)) throw util::ValueError("Invalid ingress identity");
  const std::string payload_bytes = canonical(payload);
  // The limit applies to the payload alone, not to the envelope around it; exactly 2,000,000 bytes
  // still pass.
  if (payload_bytes.size() > MAX_PAYLOAD_BYTES) throw util::ValueError("Ingress batch exceeds limit");
  const std::string sha = util::sha256_hex(payload_bytes);

  if (spool_files::is_link(spool)) throw util::ValueError("Ingress root cannot be a symlink");
  spool_files::make_private_dir(spool);
  const fs::path base = spool / "native-ingress";
  const fs::path folder = base / kind;
  for (const auto& dir : {base, folder}) {
    if (spool_files::is_link(dir)) throw util::ValueError("Ingress directory cannot be a symlink");
    spool_files::make_private_dir(dir);
    // Asked again after creation, as the path may have changed between the first check and the
    // call.
    if (spool_files::is_link(dir)) throw util::ValueError("Ingress directory cannot be a symlink");
  }
  const fs::path target = folder / (batch_id + "-" + sha + ".json");
  // A repeat of a published batch returns here without waiting for the lock.
  if (already_there(folder, batch_id, target)) return {target, sha};

  KindLock lock(folder);
  if (!lock.held()) throw fs::filesystem_error("lock", folder / ".write.lock", std::error_code(errno, std::generic_category()));
  // Another writer may have published while this one waited, so the answer from before the lock
  // cannot be relied on.
  if (already_there(folder, batch_id, target)) return {target, sha};
  // The staged name is the same for every attempt at this batch, so a file left by an interrupted
  // put is removed before the exclusive write.
  const fs::path temp = staged_path(spool, kind, batch_id, sha);
  ::unlink(temp.c_str());
  const ordered_json record = {{"batch_id", batch_id}, {"kind", kind}, {"payload", payload}, {"sha256", sha}};
  spool_files::write_exclusive(temp, canonical(record));
  // A hard link never replaces an existing target, as a rename would, and readers see the finished
  // file at once. EEXIST is let through for the listing below to judge.
  if (::link(temp.c_str(), target.c_str()) != 0 && errno != EEXIST) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    throw fs::filesystem_error("link", target, std::error_code(err, std::generic_category()));
  }
  ::unlink(temp.c_str());
  // Comes after both the link and the unlink, so one sync covers both changes before put returns.
  spool_files::fsync_dir(folder);
  auto names = published(folder, batch_id);
  if (names.size() != 1 || names[0] != target.filename().string()) throw util::ValueError(CONFLICT);
  return {target, sha};
}

// Rebuilds the identity from the path, <spool>/native-ingress/<kind>/<id>-<sha>.json, and answers
// false where it does not fit instead of throwing.
bool ack(const fs::path& file, const std::string& sha) {
  if (!valid_digest(sha)) return false;
  const fs::path folder = file.parent_path();
  const fs::path base = folder.parent_path();
  const fs::path spool = base.parent_path();
  const std::string kind = folder.filename().string();
  const std::string name = file.filename().string();
  const std::string tail = "-" + sha + ".json";
  std::error_code ec;
  if (!valid_kind(kind) || spool_files::is_link(folder) || base.filename() != "native-ingress" ||
      spool_files::is_link(base) || spool_files::is_link(spool) || !fs::is_directory(folder, ec) ||
      name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string batch_id = name.substr(0, name.size() - tail.size());
  KindLock lock(folder);
  if (!lock.held()) return false;
  struct stat st {};
  bool removed = false;
  if (::lstat(file.c_str(), &st) == 0) {
    // A link ends the call with nothing removed, not even the staged file.
    if (S_ISLNK(st.st_mode)) return false;
    if (S_ISREG(st.st_mode) && ::unlink(file.c_str()) == 0) removed = true;
  }
  const fs::path temp = folder / ("." + batch_id + "-" + sha + ".pending.json");
  // Removed even when the published file is already gone, and that alone makes the result true.
  if (::lstat(temp.c_str(), &st) == 0 && ::unlink(temp.c_str()) == 0) removed = true;
  if (removed) spool_files::fsync_dir(folder);
  return removed;
}

}  // namespace kavio::connectors::ingress_buffer
