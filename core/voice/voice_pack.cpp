/*
 * Obtains a voice pack described by a JSON descriptor, checks it file by file and makes it the
 * active voice component. A start request runs one background thread, which takes a file lock
 * shared between processes, looks for a usable pack that is already present, and otherwise
 * downloads, unpacks, verifies and links a new one. Progress and errors travel through status.json
 * in the state folder, so any process can report them. Failures are raised as PackError codes,
 * which the thread turns into the error_code of that file. The state folder must exist before the
 * thread runs, as the lock, the partial archive and the status file all live there.
 */
#include "voice/voice_pack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "components/components.hpp"
#include "net/http_client.hpp"
#include "net/loopback.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "config/config.hpp"

namespace kavio::voice::voice_pack {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// States that mean work is under way. A state from this set read back from disk is believed only
// while some thread or process is really working; see status().
const std::set<std::string> ACTIVE_STATES = {"starting", "downloading", "verifying", "extracting", "installing"};
// Paths relative to the pack root that must be among the verified files, whatever else the
// manifest lists.
const char* REQUIRED_FILES[] = {"bin/ffmpeg", "models/whisper/base.pt", "models/kokoro/config.json",
                                "models/kokoro/kokoro-v1_0.safetensors"};
constexpr const char* MANIFEST = "voice-pack.json";
// Caches the runtime writes beside its components; never part of the manifest.
const std::set<std::string> CACHE_DIRS = {"__pycache__", ".cache"};

// Guards g_thread and g_started. The worker never takes it, which is what allows start() to join
// an old worker while holding it.
std::mutex g_lock;
std::thread g_thread;
// Atomic because status() reads it without g_lock and the worker clears it as its last step.
std::atomic<bool> g_running{false};
// Set by the first start in this process and kept after the worker ends, so that automatic starts
// do not repeat after a failure; an explicit retry ignores it.
bool g_started = false;

// Owns one file descriptor and closes it on every way out, exceptions included. It can't be
// copied, since two owners would close the same number twice. A negative value means nothing is
// open; callers test it after open().
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

fs::path state_dir() { return fs::path(components::components_dir()) / ".voice-pack"; }

// Accepts lowercase digits only, because the value is compared as text with the lowercase output
// of sha256_file. It also becomes part of file names, and 64 hex digits can hold no path
// separator.
bool is_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The version becomes part of a folder name under packs, so only alphanumeric characters, dots and
// hyphens pass; a slash or a space is refused.
bool valid_version(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

// Refuses a missing key, a fraction, zero and negatives. An unsigned value too large for int64
// turns negative in the conversion and is refused as well: 18446744073709551615 reads as -1.
std::int64_t positive_int(const ordered_json& d, const char* key) {
  const auto it = d.find(key);
  if (it == d.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0) throw PackError("invalid_distribution");
  return it->get<std::int64_t>();
}

// A missing or non-text value is refused.
std::string text_field(const ordered_json& d, const char* key, const char* code) {
  return util::required_text(d, key, [&] { throw PackError(code); });
}

// Hashes in BLOCK-sized reads, so a large archive is never held in memory whole. A link as the
// last path component makes the open fail and is reported as an integrity error, like an
// unreadable file.
std::string sha256_file(const fs::path& p) {
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) throw PackError("pack_integrity_error");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string buf(BLOCK, '\0');
  while (true) {
    const ssize_t n = ::read(f.fd, buf.data(), buf.size());
    // A read broken off by a signal is repeated; it is neither an error nor the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      EVP_MD_CTX_free(ctx);
      throw PackError("pack_integrity_error");
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first, then the low half: 0xaf gives hex[10] and hex[15], which is
    // "af".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Gives null when the file is missing, is not valid JSON or is not an object, so callers have one
// case for "no usable status".
ordered_json read_raw_status() {
  const auto text = util::read_file(state_dir() / "status.json");
  if (!text) return nullptr;
  ordered_json s = ordered_json::parse(*text, nullptr, false);
  return s.is_object() ? s : ordered_json(nullptr);
}

// Writes a temporary file and renames it over status.json, so a reader sees the old text or the
// new one, never half of it. It throws no PackError when the file can't be written: a lost
// progress report does not stop the installation.
void write_status(const std::string& state, const Descriptor* d, std::int64_t downloaded,
                  const std::string& error_code = "", const std::string& installed_version = "") {
  nlohmann::json s;   // sorted keys
  s["state"] = state;
  s["version"] = d ? d->version : "";
  s["downloaded_bytes"] = downloaded;
  s["total_bytes"] = d ? d->size : 0;
  s["updated_at"] = util::iso_utc(util::SystemClock().now());
  s["error_code"] = error_code;
  s["ready"] = state == "ready";
  if (state == "ready") s["installed_version"] = installed_version;
  const fs::path dir = state_dir();
  // Process id plus thread id keeps two writers running at the same time from sharing a temporary
  // file.
  const fs::path tmp = dir / (".status-" + std::to_string(::getpid()) + "-" + std::to_string(::syscall(SYS_gettid)) + ".tmp");
  const std::string text = s.dump(2) + "\n";
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0) return;
    std::size_t off = 0;
    while (off < text.size()) {
      // write() may take only part of the text, so the loop goes on from the offset reached.
      const ssize_t n = ::write(f.fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
    ::fsync(f.fd);
  }
  std::error_code ec;
  fs::rename(tmp, dir / "status.json", ec);
  if (ec) fs::remove(tmp, ec);
}

// Whether another process holds the download lock now.
bool lock_held_elsewhere() {
  Fd f(::open((state_dir() / "download.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return false;
  // Getting the lock proves that nobody else had it, and it is given back at once. The test uses a
  // descriptor of its own, and flock ties the lock to the open file, so a worker in this same
  // process would also count as a holder; status() asks g_running first.
  if (::flock(f.fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(f.fd, LOCK_UN);
    return false;
  }
  // Only a refusal because of a holder counts as held; other flock errors report false.
  return errno == EWOULDBLOCK;
}

// The state folder, made 0700; PackError unsafe_component_path when it is a link.
void make_state_dir() {
  // The link test is done again after mkdir because mkdir answers EEXIST for a link as well as for
  // an existing folder, and that answer is accepted here.
  const fs::path dir = state_dir();
  std::error_code ec;
  if (fs::is_symlink(dir, ec)) throw PackError("unsafe_component_path");
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw PackError("download_failed");
  if (fs::is_symlink(dir, ec)) throw PackError("unsafe_component_path");
  ::chmod(dir.c_str(), 0700);
}

// Uses forward slashes, the form in which the manifest keys are looked up.
std::string relative_name(const fs::path& p, const fs::path& root) { return p.lexically_relative(root).generic_string(); }

// Wall-clock nanoseconds since the epoch, used as a suffix so that folders moved aside at
// different times get different names.
std::string nanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Points "voice" at the target by making a link under a temporary name and renaming it over the
// old one, so an existing link is replaced in one step. components::activate() runs only after the
// rename has succeeded.
void activate_link(const fs::path& target) {
  const fs::path comps = components::components_dir();
  const fs::path voice = comps / "voice";
  std::error_code ec;
  // A real folder named "voice" can't be replaced by renaming a link over it, so it is first moved
  // into the state folder under a "previous-" name, which keeps its content. An existing link is
  // left for the rename below to replace.
  if (fs::exists(fs::symlink_status(voice, ec)) && !fs::is_symlink(voice, ec))
    fs::rename(voice, state_dir() / ("previous-" + nanos()), ec);
  const fs::path tmp = comps / (".voice-link-" + std::to_string(::getpid()));
  // A link left behind under the same process id would make the creation below fail.
  fs::remove(tmp, ec);
  fs::create_directory_symlink(target, tmp, ec);
  if (ec) throw PackError("download_failed");
  fs::rename(tmp, voice, ec);
  // Clean-up has its own error code, so that it can't overwrite the result of the rename tested
  // next.
  std::error_code ec2;
  fs::remove(tmp, ec2);
  if (ec) throw PackError("download_failed");
  components::activate();
}

// Runs on the worker thread with download.lock held. It returns only after "ready" has been
// written; every failure leaves as an exception, which run_thread records.
void do_work(const Descriptor& d) {
  if (machine_architecture() != d.architecture || d.runtime_version != RUNTIME_VERSION)
    throw PackError("incompatible_voice_component");
  // A pack already present under any component root ends the work without a download. The version
  // is not compared here, so a pack of another version is accepted if its runtime version,
  // architecture and files agree.
  for (const auto& root : components::component_roots()) {
    const fs::path voice = fs::path(root) / "voice";
    std::error_code ec;
    if (!fs::is_directory(voice, ec)) continue;
    write_status("verifying", &d, 0);
    try {
      verify_pack(voice, d, false);
    } catch (const PackError&) {
      // A pack that fails the check is left as it is, and the next root is tried.
      continue;
    }
    const auto manifest = ordered_json::parse(util::read_file(voice / MANIFEST).value_or(""), nullptr, false);
    components::activate();
    // Reports the version from the manifest found, which may differ from the one in the
    // descriptor.
    write_status("ready", &d, d.size, "", manifest.value("version", d.version));
    return;
  }
  const fs::path dir = state_dir();
  // At most three tries, with a pause of 1 second after the first failure and 2 after the second.
  // The partial file stays between tries, so a broken transfer goes on where it stopped.
  for (int attempt = 1;; ++attempt) {
    try {
      download(d, dir);
      break;
    } catch (const PackError& e) {
      // Only these codes are worth another try. Others, such as a refused redirect or a wrong
      // range, leave the loop at once.
      const bool again = e.code() == "download_incomplete" || e.code() == "download_digest_mismatch" ||
                         e.code() == "download_failed";
      if (!again || attempt >= 3) throw;
    } catch (const net::HttpError&) {
      if (attempt >= 3) throw PackError("download_failed");
    }
    std::this_thread::sleep_for(std::chrono::seconds(attempt));
  }
  write_status("extracting", &d, d.size);
  // A fresh random name inside the state folder, near "packs", so that publishing the result is a
  // rename and not a copy.
  const fs::path extract = dir / (".extract-" + util::random_hex(16));
  std::error_code ec;
  // Removes the extraction folder on success and failure alike. After the rename only the emptied
  // parent is left to delete; if a sound copy was already installed, the newly unpacked one goes
  // with it.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{extract};
  // mkdir, unlike create_directories, fails if the folder exists, so unpacking starts from an
  // empty one.
  if (::mkdir(extract.c_str(), 0700) != 0) throw PackError("download_failed");
  unpack(dir / (d.sha256 + ".partial"), extract, d);
  // The unpacked files are checked before they get their final name, so a pack that fails never
  // reaches "packs". Here the version must match too.
  verify_pack(extract / "voice", d, true);
  write_status("installing", &d, d.size);
  fs::create_directories(dir / "packs", ec);
  // Version plus the first 16 digits of the archive hash: two archives with the same version but
  // different content get different folders.
  const fs::path target = dir / "packs" / (d.version + "-" + d.sha256.substr(0, 16));
  if (fs::exists(fs::symlink_status(target, ec))) {
    // The same pack may be there from an earlier run. It is verified again and, if sound, kept and
    // merely linked.
    bool sound = true;
    try {
      verify_pack(target, d, true);
    } catch (const PackError&) {
      sound = false;
    }
    // A damaged installed copy is moved aside, never trusted or deleted.
    if (!sound) {
      fs::rename(target, dir / ("damaged-" + nanos()), ec);
      if (ec) throw PackError("download_failed");
      fs::rename(extract / "voice", target, ec);
      if (ec) throw PackError("download_failed");
    }
  } else {
    fs::rename(extract / "voice", target, ec);
    if (ec) throw PackError("download_failed");
  }
  activate_link(target);
  write_status("ready", &d, d.size, "", d.version);
}

// Takes the descriptor by value, so the thread has its own copy after start() returns. Every
// exception is caught, since one leaving a thread function would end the whole process.
void run_thread(Descriptor d) {
  pthread_setname_np(pthread_self(), "voice-pack");
  try {
    Fd lock(::open((state_dir() / "download.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) throw PackError("download_failed");
    // Waits until any other process has finished. The search for an installed pack comes after
    // this, so it sees what that process left behind.
    while (::flock(lock.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    write_status("starting", &d, 0);
    try {
      do_work(d);
    } catch (const PackError& e) {
      // Reports how much of the archive is on disk, so the error status still shows the progress
      // made; 0 if there is no partial file.
      struct stat st {};
      const auto partial = state_dir() / (d.sha256 + ".partial");
      write_status("error", &d, ::lstat(partial.c_str(), &st) == 0 ? st.st_size : 0, e.code());
    } catch (...) {
      write_status("error", &d, 0, "download_failed");
    }
  } catch (const PackError& e) {
    write_status("error", &d, 0, e.code());
  } catch (...) {
    write_status("error", &d, 0, "download_failed");
  }
  // Cleared after the last status is written. Earlier, status() could see an active state with no
  // worker and report an interruption.
  g_running = false;
}

// Returns the current status without starting anything when no valid descriptor exists, a worker
// is running, or this process has already started once and the call is not an explicit retry.
ordered_json start(bool explicit_retry) {
  Descriptor d;
  try {
    d = load_descriptor();
  } catch (const PackError&) {
    return status();
  }
  {
    // Held until the thread is stored, so two callers at once can't both start a worker. status()
    // does not take this lock and can be called under it.
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_running || (g_started && !explicit_retry)) return status();
    g_started = true;
    try {
      make_state_dir();
    } catch (const PackError& e) {
      return ordered_json{{"state", "error"}, {"active", false}, {"ready", false}, {"error_code", e.code()}};
    }
    {
      Fd lock(::open((state_dir() / "download.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      // "starting" is written only if the lock is free; otherwise it would overwrite the progress
      // of the process that holds it. The worker takes the lock again for itself.
      if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) == 0) {
        write_status("starting", &d, 0);
        ::flock(lock.fd, LOCK_UN);
      }
    }
    // A finished thread is still joinable, and assigning to a joinable std::thread ends the
    // program. g_running is false here, so the join waits for little more than the thread's exit.
    if (g_thread.joinable()) g_thread.join();
    // Set before the thread exists; set afterwards, it could overwrite the false written by a
    // worker that finished quickly.
    g_running = true;
    g_thread = std::thread(run_thread, d);
  }
  return status();
}

}  // namespace

std::string machine_architecture() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.machine;
}

// Reads the descriptor afresh on each call. No path, an unreadable file or broken JSON gives
// distribution_unavailable; a document that parses but breaks a rule gives invalid_distribution.
Descriptor load_descriptor() {
  const auto path = util::env_nonempty(DESCRIPTOR_ENV);
  if (!path) throw PackError("distribution_unavailable");
  const auto text = util::read_file(*path);
  if (!text) throw PackError("distribution_unavailable");
  const ordered_json j = ordered_json::parse(*text, nullptr, false);
  if (j.is_discarded()) throw PackError("distribution_unavailable");
  if (!j.is_object()) throw PackError("invalid_distribution");
  Descriptor d;
  d.url = text_field(j, "url", "invalid_distribution");
  const auto a = net::loopback::parse(d.url);
  // This build ships no distribution: only a loopback test host is honoured.
  if (a.scheme != std::optional<std::string>("https") || !a.host || a.userinfo ||
      !net::loopback::is_loopback_url(d.url))
    throw PackError("invalid_distribution");
  // The path begins at the first slash after the host. It must start with "/voice/" and end with
  // ".tar.gz", each 7 characters, hence the minimum of 14: "/voice/a.tar.gz" has 15 and passes.
  // Queries, fragments and "/../" are refused.
  const auto scheme_end = d.url.find("://");
  const auto path_start = d.url.find('/', scheme_end + 3);
  const std::string url_path = path_start == std::string::npos ? "" : d.url.substr(path_start);
  if (d.url.find_first_of("?#") != std::string::npos || url_path.rfind("/voice/", 0) != 0 ||
      url_path.size() < 7 + 7 || url_path.compare(url_path.size() - 7, 7, ".tar.gz") != 0 ||
      url_path.find("/../") != std::string::npos)
    throw PackError("invalid_distribution");
  d.sha256 = text_field(j, "sha256", "invalid_distribution");
  if (!is_hex64(d.sha256)) throw PackError("invalid_distribution");
  d.version = text_field(j, "version", "invalid_distribution");
  if (!valid_version(d.version)) throw PackError("invalid_distribution");
  d.size = positive_int(j, "size");
  d.unpacked_size = positive_int(j, "unpacked_size");
  d.runtime_version = text_field(j, RUNTIME_VERSION_KEY, "invalid_distribution");
  d.architecture = text_field(j, "architecture", "invalid_distribution");
  if (d.architecture.empty() || d.runtime_version.empty()) throw PackError("invalid_distribution");
  d.ca_file = util::env_nonempty(CA_FILE_ENV).value_or("");
  return d;
}

// Combines the file on disk with what is known about running workers. With no usable file the
// state is "idle" if a valid descriptor exists and "unavailable" if not; missing fields get
// defaults.
ordered_json status() {
  std::optional<Descriptor> d;
  try {
    d = load_descriptor();
  } catch (const PackError&) {
  }
  ordered_json raw = read_raw_status();
  ordered_json s = ordered_json::object();
  if (raw.is_null()) {
    s["state"] = d ? "idle" : "unavailable";
    s["version"] = d ? d->version : "";
    s["downloaded_bytes"] = 0;
    s["total_bytes"] = d ? d->size : 0;
  } else {
    for (const auto& [k, v] : raw.items()) s[k] = v;
  }
  if (!s.contains("downloaded_bytes")) s["downloaded_bytes"] = 0;
  if (!s.contains("updated_at")) s["updated_at"] = nullptr;
  if (!s.contains("error_code")) s["error_code"] = "";
  if (!s.contains("ready")) s["ready"] = false;
  const std::string state = s.value("state", "idle");
  // An active state with no worker here and no lock holder elsewhere was left by a process that
  // stopped midway, so "downloading" becomes "error" with download_interrupted. Only the answer
  // changes, not the file.
  if (ACTIVE_STATES.count(state) && !g_running && !lock_held_elsewhere()) {
    s["state"] = "error";
    s["error_code"] = "download_interrupted";
    s["ready"] = false;
  }
  s["active"] = ACTIVE_STATES.count(s["state"].get<std::string>()) > 0;
  return s;
}

// Automatic start, for packaged runs only; later calls in the same process just report the status.
ordered_json ensure_started() {
  if (!config::packaged_run()) return status();
  return start(false);
}

ordered_json retry() { return start(true); }

// Fills the partial file named after the expected hash, resuming if bytes are already there, then
// checks size and digest. On return the file is complete and matches the descriptor; otherwise it
// throws.
void download(const Descriptor& d, const fs::path& dir) {
  const fs::path partial = dir / (d.sha256 + ".partial");
  Fd f(::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // With O_NOFOLLOW, ELOOP means the name is a link, which gets its own code and is not retried.
  if (f.fd < 0) throw PackError(errno == ELOOP ? "unsafe_download_file" : "download_failed");
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw PackError("unsafe_download_file");
  std::int64_t offset = st.st_size;
  // More bytes than the archive has can't be a prefix of it, so the download starts again from
  // zero. A file of exactly the right size skips the request and goes straight to the digest.
  if (offset > d.size) {
    if (::ftruncate(f.fd, 0) != 0) throw PackError("download_failed");
    offset = 0;
  }
  if (offset < d.size) {
    net::HttpRequest req;
    req.method = "GET";
    req.url = d.url;
    req.headers = {{"User-Agent", "KavioVoicePack/1"}};
    if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    req.timeout_seconds = 30;
    req.follow_redirects = false;
    req.ca_file = d.ca_file;
    req.max_body_bytes = 65536;   // an answer that is not the archive
    std::int64_t written = offset;
    std::string block;
    auto last_progress = std::chrono::steady_clock::now();
    // "written" already counts the bytes waiting in the block, so the block begins at written
    // minus its size. With written at 5000 and 2000 bytes waiting, it goes to offset 3000.
    const auto flush_block = [&] {
      std::size_t off = 0;
      while (off < block.size()) {
        const ssize_t n = ::pwrite(f.fd, block.data() + off, block.size() - off,
                                   static_cast<off_t>(written - static_cast<std::int64_t>(block.size()) + off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw PackError("download_failed");
        off += static_cast<std::size_t>(n);
      }
      block.clear();
    };
    const auto on_head = [&](const net::HttpResponse& head) {
      // 200 means the server sends the whole archive even if a range was asked for, so the old
      // bytes are dropped and counting restarts at 0.
      if (head.status == 200) {
        if (::ftruncate(f.fd, 0) != 0) throw PackError("download_failed");
        written = 0;
      } else if (head.status == 206) {
        // The range must be exactly the missing rest, or the new bytes would land in the wrong
        // place. For offset 1000 and size 5000 the header must read "bytes 1000-4999/5000".
        const std::string want = "bytes " + std::to_string(offset) + "-" + std::to_string(d.size - 1) + "/" +
                                 std::to_string(d.size);
        if (head.header("Content-Range") != want) throw PackError("invalid_download_range");
      } else {
        throw PackError("download_http_error");
      }
      write_status("downloading", &d, written);
      return true;
    };
    const auto on_chunk = [&](std::string_view bytes) {
      // Tested before the chunk is stored, so the file can't grow beyond the size in the
      // descriptor.
      if (written + static_cast<std::int64_t>(bytes.size()) > d.size) throw PackError("download_size_mismatch");
      block.append(bytes);
      written += static_cast<std::int64_t>(bytes.size());
      if (block.size() >= BLOCK) flush_block();
      const auto now = std::chrono::steady_clock::now();
      // At most one status write per half second, since each one costs a file sync and a rename.
      if (now - last_progress >= std::chrono::milliseconds(500)) {
        last_progress = now;
        write_status("downloading", &d, written);
      }
      return true;
    };
    net::HttpResponse r;
    try {
      r = net::http_request_stream(req, on_head, on_chunk);
    } catch (const net::HttpError& e) {
      if (e.error_class() == "RedirectRefused") throw PackError("distribution_redirect_rejected");
      // Bytes received before the connection failed are saved first, so that the next try can
      // resume after them.
      flush_block();
      ::fsync(f.fd);
      throw;
    }
    if (r.status >= 300 && r.status < 400) throw PackError("distribution_redirect_rejected");
    if (r.status >= 400) throw net::HttpError("error status", "HttpError");
    if (r.status < 200) throw PackError("download_http_error");
    flush_block();
    if (::fsync(f.fd) != 0) throw PackError("download_failed");
  }
  // Catches a transfer that ended early without an error. The partial file is kept, and the
  // caller's retry asks only for the rest.
  if (::fstat(f.fd, &st) != 0 || st.st_size != d.size) throw PackError("download_incomplete");
  write_status("verifying", &d, d.size);
  if (sha256_file(partial) != d.sha256) {
    std::error_code ec;
    // A file of full size but wrong content must go: the next try would find nothing left to fetch
    // and fail on the same digest.
    fs::remove(partial, ec);
    throw PackError("download_digest_mismatch");
  }
}

namespace {

// Opens a gzip-compressed tar for reading and frees the libarchive handle at the end. The
// constructor frees it itself before throwing, because a destructor does not run for an object
// that was never fully built.
struct Reader {
  archive* a = nullptr;
  explicit Reader(const fs::path& p) {
    a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, p.c_str(), BLOCK) != ARCHIVE_OK) {
      archive_read_free(a);
      a = nullptr;
      throw PackError("invalid_archive");
    }
  }
  ~Reader() {
    if (a) archive_read_free(a);
  }
};

// Walks the name part by part. The first must be "voice" and none may be "..": "voice/bin/ffmpeg"
// passes, while "voice/../x", "/voice/a" and "voices/a" fail. Backslashes are refused anywhere.
bool safe_name(const std::string& name) {
  if (name.empty() || name.find('\\') != std::string::npos || name[0] == '/') return false;
  std::size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return false;
    if (first && part != "voice") return false;
    first = false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

// Drops trailing slashes, so that "voice/bin/" and "voice/bin" count as the same name in the
// duplicate check.
std::string normal_name(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

}  // namespace

// Reads the archive twice. The first pass examines every header and writes nothing, so a bad entry
// near the end is found before any file exists; the second pass extracts.
void unpack(const fs::path& archive_path, const fs::path& dest, const Descriptor& d) {
  {
    Reader r(archive_path);
    std::set<std::string> seen;
    std::int64_t total = 0;
    archive_entry* e = nullptr;
    int rc = 0;
    while ((rc = archive_read_next_header(r.a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      const char* raw = archive_entry_pathname(e);
      const std::string name = raw ? normal_name(raw) : "";
      if (!safe_name(name)) throw PackError("unsafe_archive_path");
      const auto type = archive_entry_filetype(e);
      // Only plain files and folders are allowed. A link could make a later entry land outside the
      // destination.
      if ((type != AE_IFDIR && type != AE_IFREG) || archive_entry_hardlink(e) || archive_entry_symlink(e))
        throw PackError("unsafe_archive_entry");
      if (!seen.insert(name).second) throw PackError("unsafe_archive_entry");
      const std::int64_t size = archive_entry_size(e);
      if (size < 0 || archive_entry_sparse_count(e) > 0) throw PackError("unsafe_archive_entry");
      total += size;
      // Checked after each entry, so the pass stops as soon as the entry count or the sum of
      // declared sizes passes its limit.
      if (static_cast<std::int64_t>(seen.size()) > MAX_ENTRIES || total > d.unpacked_size + UNPACK_SLACK)
        throw PackError("archive_size_limit");
    }
    // The loop also ends on read errors; only a proper end of archive counts as success.
    if (rc != ARCHIVE_EOF) throw PackError("invalid_archive");
  }
  Reader r(archive_path);
  archive_entry* e = nullptr;
  int rc = 0;
  std::string buf(BLOCK, '\0');
  while ((rc = archive_read_next_header(r.a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const std::string name = normal_name(archive_entry_pathname(e));
    const fs::path out = dest / name;
    std::error_code ec;
    if (archive_entry_filetype(e) == AE_IFDIR) {
      fs::create_directories(out, ec);
      if (ec) throw PackError("invalid_archive");
      continue;
    }
    fs::create_directories(out.parent_path(), ec);
    // Only the question whether any execute bit is set is taken from the archive: 0700 becomes
    // 0755 and 0600 becomes 0644. Other bits, such as setuid, are dropped.
    const unsigned mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    // O_EXCL refuses a path that exists already. This catches names that differ as text but mean
    // the same file, such as "voice/a" and "voice//a", which pass the duplicate check.
    Fd f(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (f.fd < 0) throw PackError("unsafe_archive_entry");
    const std::int64_t want = archive_entry_size(e);
    std::int64_t got = 0;
    while (true) {
      const la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
      if (n < 0) throw PackError("invalid_archive");
      if (n == 0) break;
      got += n;
      // The limits of the first pass rest on declared sizes, so the real data may neither exceed
      // the declared size here nor fall short of it below.
      if (got > want) throw PackError("invalid_archive");
      std::size_t off = 0;
      while (off < static_cast<std::size_t>(n)) {
        const ssize_t w = ::write(f.fd, buf.data() + off, static_cast<std::size_t>(n) - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw PackError("download_failed");
        off += static_cast<std::size_t>(w);
      }
    }
    if (got != want) throw PackError("invalid_archive");
    ::fchmod(f.fd, mode);
    ::fsync(f.fd);
  }
  if (rc != ARCHIVE_EOF) throw PackError("invalid_archive");
}

// Compares the folder with its manifest in both directions: each file found must be listed with
// the right size and hash, and each listed file must be found. With check_version false, a pack of
// any version can pass.
void verify_pack(const fs::path& pack, const Descriptor& d, bool check_version) {
  const auto text = util::read_file(pack / MANIFEST);
  if (!text) throw PackError("invalid_pack_manifest");
  const ordered_json m = ordered_json::parse(*text, nullptr, false);
  if (!m.is_object() || m.value("schema", ordered_json()) != 1 ||
      m.value(RUNTIME_VERSION_KEY, ordered_json()) != d.runtime_version ||
      m.value("architecture", ordered_json()) != d.architecture ||
      (check_version && m.value("version", ordered_json()) != d.version) || !m.contains("files") ||
      !m["files"].is_object() || m["files"].empty())
    throw PackError("invalid_pack_manifest");
  std::error_code ec;
  if (fs::is_symlink(pack, ec)) {
    // The active link itself is the one link allowed: check what it names.
  }
  // Resolves the "voice" link first, so that the walk starts in the real folder and any link met
  // inside it can be refused.
  const fs::path root = fs::canonical(pack, ec);
  if (ec) throw PackError("invalid_pack_manifest");
  std::set<std::string> found;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code sec;
    if (it->is_symlink(sec)) throw PackError("unsafe_pack_link");
    if (it->is_directory(sec)) {
      // Cache folders are not entered, so files the runtime put there need no manifest entry.
      if (CACHE_DIRS.count(it->path().filename().string())) it.disable_recursion_pending();
      continue;
    }
    const std::string rel = relative_name(it->path(), root);
    if (rel == MANIFEST) continue;
    const auto entry = m["files"].find(rel);
    if (entry == m["files"].end() || !entry->is_object()) throw PackError("pack_integrity_error");
    const auto bytes = entry->value("bytes", ordered_json());
    const auto digest = entry->value("sha256", ordered_json());
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw PackError("pack_integrity_error");
    // The cheap type and size tests come first; the file is hashed only if they pass.
    if (!bytes.is_number_integer() || bytes.get<std::int64_t>() != st.st_size || !digest.is_string() ||
        digest.get<std::string>() != sha256_file(it->path()))
      throw PackError("pack_integrity_error");
    found.insert(rel);
  }
  if (ec) throw PackError("pack_integrity_error");
  // Every name in the set was found in the manifest, so equal counts mean that no listed file is
  // missing.
  if (found.size() != m["files"].size()) throw PackError("pack_integrity_error");
  for (const char* req : REQUIRED_FILES)
    if (!found.count(req)) throw PackError("pack_assets_missing");
}

namespace {

// Guards g_verified only. It is not held during the slow check, so two threads may verify the same
// pack at once; both then insert the same fingerprint.
std::mutex g_verified_lock;
std::set<std::string> g_verified;   // fingerprints that passed in this process

// Condenses the metadata of the tree and the manifest text into one hash without reading the other
// files. Inode and change time are included, so replacing or rewriting a file gives a new value.
// Cache folders count too, so new entries there lead to another full check. An empty result means
// the tree could not be read.
std::string fingerprint(const fs::path& root, const std::string& manifest_text) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return "";
    lines.push_back(relative_name(it->path(), root) + "\t" + std::to_string(st.st_mode) + "\t" +
                    std::to_string(st.st_size) + "\t" + std::to_string(st.st_ino) + "\t" +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
  }
  if (ec) return "";
  // Directory order is not fixed, so the lines are sorted to give the same tree the same hash each
  // time.
  std::sort(lines.begin(), lines.end());
  std::string all = util::sha256_hex(manifest_text) + "\n";
  for (const auto& l : lines) all += l + "\n";
  return util::sha256_hex(all);
}

}  // namespace

// Tries the cheapest proof first: the fingerprint in memory, then the one recorded on disk, then a
// full verify_pack. Any failure gives false, and no exception gets out.
bool verify_installed(const std::string& voice_dir) {
  try {
    std::error_code ec;
    const fs::path root = fs::canonical(voice_dir, ec);
    if (ec) return false;
    const auto text = util::read_file(root / MANIFEST);
    if (!text) return false;
    const ordered_json m = ordered_json::parse(*text, nullptr, false);
    if (!m.is_object()) return false;
    const std::string fp = fingerprint(root, *text);
    if (fp.empty()) return false;
    // The record sits in the state folder beside the voice folder, outside the pack, so writing it
    // does not change the fingerprint.
    const fs::path record = fs::path(voice_dir).parent_path() / ".voice-pack" / "verified";
    {
      std::lock_guard<std::mutex> hold(g_verified_lock);
      if (g_verified.count(fp)) return true;
    }
    if (util::read_file(record).value_or("") == fp + "\n") {
      std::lock_guard<std::mutex> hold(g_verified_lock);
      g_verified.insert(fp);
      return true;
    }
    // Only the two fields that verify_pack reads when the version is not checked are filled in.
    Descriptor d;
    d.runtime_version = RUNTIME_VERSION;
    d.architecture = machine_architecture();
    verify_pack(root, d, false);
    {
      std::lock_guard<std::mutex> hold(g_verified_lock);
      g_verified.insert(fp);
    }
    std::error_code dec;
    // The record is written only if the state folder already exists and is not a link. A failed
    // write is ignored, as it only costs a full check in a later process.
    if (fs::is_directory(record.parent_path(), dec) && !fs::is_symlink(record.parent_path(), dec)) {
      try {
        util::write_file_atomic(record, fp + "\n", 0600);
      } catch (...) {
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Takes the thread out under the lock but joins after releasing it, so other callers of start()
// are not held up during the wait.
void wait_for_testing() {
  std::thread t;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    t = std::move(g_thread);
  }
  if (t.joinable()) t.join();
}

// Waits for the worker first, then allows an automatic start again.
void reset_for_testing() {
  wait_for_testing();
  std::lock_guard<std::mutex> hold(g_lock);
  g_started = false;
}

}  // namespace kavio::voice::voice_pack
