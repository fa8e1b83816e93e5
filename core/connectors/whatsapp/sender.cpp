/*
 * Sends WhatsApp messages and pairs the sending account by running a separate program that takes
 * one JSON request on standard input and answers in JSON. Before a request goes out, the sender's
 * session is checked to be separate from the reader's. The outcome of status checks, sends and
 * finished pairings is kept as a short-lived health.json in the sender folder, and readiness is
 * judged from that record without starting the program. Pairing takes longer, so its child stays
 * in a process-wide table while a background thread turns its output lines into the state that
 * callers poll.
 */
#include "connectors/whatsapp/sender.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "connectors/whatsapp/jid.hpp"
#include "connectors/whatsapp/programs.hpp"
#include "config/profile_paths.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"
#include "util/json_values.hpp"

namespace kavio::connectors::whatsapp::sender {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// 1 << 20 is 1,048,576 bytes; a longer answer is rejected without being parsed.
constexpr std::size_t SND_MAX_OUTPUT = 1 << 20;
constexpr const char* SND_UNCERTAIN = "action_failed_or_uncertain";
constexpr const char* SND_UNAVAILABLE = "sender_unavailable";
constexpr const char* SND_NAMESPACE_INVALID = "sender_namespace_invalid";

bool snd_known(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A null clock means system time. The fallback is a static object, so the returned reference stays
// valid after the call.
const util::Clock& snd_clock(const util::Clock* clock) {
  static const util::SystemClock system;
  return clock ? *clock : system;
}

// The sender folder, created and made private again on every use.
fs::path snd_ensure_dir(const Profile& where) {
  const fs::path dir = sender_dir(where);
  std::error_code ec;
  // A failure here is not reported directly; it shows up when a caller next opens or writes a file
  // in the folder.
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
bool snd_file_exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Writes bytes to a fresh exclusive file (mode 0600), synced; false on any failure.
bool snd_write_exclusive(const fs::path& path, const std::string& bytes) {
  // O_EXCL makes the open fail if anything already has this name, links included, so existing
  // content is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  bool ok = true;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is a failure too; otherwise the loop could repeat without getting any
    // further.
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Syncing before success is reported means callers put the file under its final name only once
  // its bytes have been flushed.
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  return ok;
}

struct SndHealth {
  std::string state, account_id;
  util::Instant observed;
};

// The health record when it counts (see the header's rules), else none.
std::optional<SndHealth> snd_read_health(const fs::path& dir, const util::Clock& clock) {
  const fs::path file = dir / "health.json";
  // O_NONBLOCK keeps the open from hanging if a FIFO sits under this name. The checks that follow
  // use the open descriptor, so they describe the very file that is then read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string text;
  // Only a regular file with a single name, within the size limit and with no permission bits for
  // group or others is read at all.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            st.st_size <= static_cast<off_t>(MAX_HEALTH_BYTES) && (st.st_mode & 077) == 0;
  if (ok) {
    // One byte more than the limit, so a file that grew after the size check is seen as too long
    // and not cut to a valid length.
    char buf[MAX_HEALTH_BYTES + 1];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= MAX_HEALTH_BYTES) text.append(buf, static_cast<std::size_t>(n));
    ok = text.size() <= MAX_HEALTH_BYTES;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // fails the next test.
  const ordered_json doc = ordered_json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const std::string state = util::text_of(doc, "state");
  if (!snd_known(HEALTH_STATES(), state)) return std::nullopt;
  if (!doc.contains("account_id") || !doc["account_id"].is_string()) return std::nullopt;
  const auto observed = util::parse_iso_utc(util::text_of(doc, "observed_at"));
  if (!observed) return std::nullopt;
  const auto age = clock.now() - *observed;
  // A timestamp in the future gives a negative age and is refused; otherwise a record written
  // under a wrong clock could count as fresh for too long.
  if (age < std::chrono::seconds(0) || age > std::chrono::seconds(HEALTH_MAX_AGE_SECONDS)) return std::nullopt;
  return SndHealth{state, doc["account_id"].get<std::string>(), *observed};
}

// Keeps only the health answer's own fields.
ordered_json snd_health_result(const ordered_json& reply) {
  std::string state = util::text_of(reply, "state");
  // A state outside the known list becomes "disconnected", so callers only ever see values from
  // HEALTH_STATES().
  if (!snd_known(HEALTH_STATES(), state)) state = "disconnected";
  ordered_json out = {{"state", state}};
  const std::string account = util::text_of(reply, "account_id");
  if (!account.empty()) out["account_id"] = account;
  return out;
}

void snd_cache_quietly(const ordered_json& result, const util::Clock* clock, const Profile& where) {
  try {
    cache_health(result, clock, where);
  } catch (const std::exception&) {
    // A refused health file is never trusted anyway; the send's own answer stands.
  }
}

}  // namespace

const std::vector<std::string>& HEALTH_STATES() {
  static const std::vector<std::string> s = {"busy", "ready", "unpaired", "disconnected", "account_mismatch"};
  return s;
}

const std::vector<std::string>& PAIRING_REASONS() {
  static const std::vector<std::string> r = {"busy",          "qr_expired",          "unavailable",        "disconnected",
                                             "protocol_error", "client_outdated",     "pairing_rejected",   "passkey_required",
                                             "identity_mismatch", "connection_rejected", "session_save_failed",
                                             "multidevice_required"};
  return r;
}

std::string sender_dir(const Profile& where) {
  if (const auto root = paths::root(where.db_path, where.cfg_path)) return (fs::path(*root) / "pellis").string();
  return util::expand_user("~/.quendo/pellis");
}

std::string session_path(const Profile& where) {
  return (fs::path(sender_dir(where)) / "session.db").string();
}

// Returns the sender's and the reader's session paths, or throws if they could be the same store.
// Both sending and pairing come through here before the program is started. The reader's store may
// not lie anywhere inside the sender folder, not even under another file name.
std::pair<std::string, std::string> _safe_paths(const ordered_json& cfg, const Profile& where) {
  const fs::path dir = snd_ensure_dir(where);
  const std::string mine = (dir / "session.db").string();
  const std::string reader = paths::session(where.db_path, where.cfg_path, &cfg);
  const fs::path dir_real = util::resolve_path(dir), reader_real = util::resolve_path(reader);
  if (dir_real == reader_real || util::path_within(reader_real, dir_real))
    throw util::ValueError("sender_session_must_be_separate");
  struct stat a{}, b{};
  // Two hard links to one file have different resolved paths, so device and inode numbers are
  // compared as well. This can only tell when both files exist.
  if (::stat(mine.c_str(), &a) == 0 && ::stat(reader.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    throw util::ValueError("sender_session_must_be_separate");
  if (util::resolve_path(mine) == reader_real) throw util::ValueError("sender_session_must_be_separate");
  struct stat l{};
  // lstat looks at the entry itself, so a link is refused even when its target is a harmless
  // separate file.
  if (::lstat(mine.c_str(), &l) == 0 && S_ISLNK(l.st_mode)) throw util::ValueError("sender_session_must_be_private");
  return {mine, reader};
}

// Runs one request to completion. A timeout is reported as uncertain because the program may
// already have acted; a bad exit code, oversized output or an unreadable answer is reported as
// unavailable. A program that is not installed is not an error here but an "unpaired" reply, which
// send() then rejects because it carries no acceptance.
ordered_json _invoke(const ordered_json& cfg, const ordered_json& request, std::chrono::milliseconds timeout,
                     const Profile& where) {
  const auto [mine, reader] = _safe_paths(cfg, where);
  const auto program = find_program("pellis");
  if (!program) return {{"state", "unpaired"}};
  ordered_json line = request;
  // The paths are set after the request is copied, so the checked ones replace any that the
  // request itself carried.
  line["session_path"] = mine;
  line["reader_path"] = reader;
  util::ProcessOptions o;
  o.env = child_environment(&cfg);
  o.stdin_mode = util::StdinMode::Text;
  // Characters outside ASCII go as UTF-8, so a body at the limit still fits the request cap.
  o.stdin_text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  o.timeout = timeout;
  const auto r = util::run_process({*program}, o);
  if (r.timed_out || r.exit_code == 124) throw SenderError(SND_UNCERTAIN);
  if (r.exit_code != 0 || r.output.size() > SND_MAX_OUTPUT) throw SenderError(SND_UNAVAILABLE);
  const ordered_json reply = ordered_json::parse(r.output, nullptr, false);
  if (!reply.is_object()) throw SenderError(SND_UNAVAILABLE);
  return reply;
}

ordered_json status(const ordered_json& cfg, const std::string& expected_account, const util::Clock* clock,
                    const Profile& where) {
  // Without a session file the answer is known, so no process is started and no health record is
  // written.
  if (!snd_file_exists(session_path(where))) return {{"state", "unpaired"}};
  ordered_json reply;
  try {
    reply = _invoke(cfg, {{"mode", "status"}, {"expected_account", expected_account}}, std::chrono::seconds(12), where);
  } catch (const std::exception&) {
    // Any failure of the call is reported as "busy", so a slow or failing program is not mistaken
    // for a lost pairing.
    reply = {{"state", "busy"}};
  }
  const ordered_json result = snd_health_result(reply);
  cache_health(result, clock, where);
  return result;
}

// Replaces the health record by writing a temporary file and renaming it, so a reader finds either
// the old record or the complete new one. Throws if the record cannot be put in place; callers
// that must not fail for that reason go through snd_cache_quietly.
void cache_health(const ordered_json& result, const util::Clock* clock, const Profile& where) {
  const fs::path dir = snd_ensure_dir(where);
  const fs::path file = dir / "health.json";
  struct stat l{};
  if (::lstat(file.c_str(), &l) == 0 && S_ISLNK(l.st_mode)) throw SenderError("sender_health_invalid");
  std::string state = util::text_of(result, "state"), account = util::text_of(result, "account_id");
  if (!snd_known(HEALTH_STATES(), state)) {
    state = "disconnected";
    // An unrecognised state says nothing reliable about the account either, so the account is
    // dropped with it.
    account.clear();
  }
  ordered_json record = ordered_json::object();
  record["state"] = state;
  record["account_id"] = account;
  record["observed_at"] = util::iso_utc(snd_clock(clock).now());
  // The temporary file is in the same folder because rename cannot move a file across filesystems.
  // The random suffix keeps simultaneous writers from colliding.
  const fs::path tmp = dir / (".health-" + util::random_hex(16));
  if (!snd_write_exclusive(tmp, util::compact_json(record))) {
    ::unlink(tmp.c_str());
    throw SenderError("sender_health_invalid");
  }
  // After a successful rename the temporary name no longer exists and the unlink below does
  // nothing; after a failed one it removes the leftover.
  const bool moved = ::rename(tmp.c_str(), file.c_str()) == 0;
  ::chmod(file.c_str(), 0600);
  ::unlink(tmp.c_str());
  if (!moved) throw SenderError("sender_health_invalid");
}

// Answers from the stored record alone and starts no process. A missing, malformed or outdated
// record means not ready, as does a record for any account other than the configured one.
bool ready_account(const SenderSettings& sender, const util::Clock* clock, const Profile& where) {
  if (!sender.enabled || sender.account_id.empty()) return false;
  if (!snd_file_exists(session_path(where))) return false;
  const auto health = snd_read_health(sender_dir(where), snd_clock(clock));
  return health && health->state == "ready" && health->account_id == sender.account_id;
}

// Returns true only when a new record was written. False covers sending being off, no account,
// another holder of the lock, and a record that is still recent enough.
bool refresh_if_due(const ordered_json& cfg, const util::Clock& clock, const StatusCall& call, const Profile& where) {
  const SenderSettings sender = read_sender_settings(cfg);
  if (!sender.enabled) return false;
  const std::string& account = sender.account_id;
  if (account.empty()) return false;
  const fs::path dir = snd_ensure_dir(where);
  const int fd = ::open((dir / "health-refresh.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Closing the descriptor releases the lock, so the destructor frees it on each return and also
  // when cache_health throws.
  struct LockFd {
    int fd;
    ~LockFd() { ::close(fd); }
  } held{fd};
  // Without waiting: if someone else holds the lock, a refresh is already under way and a second
  // one would only repeat it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  // The age is checked with the lock held, so a caller arriving just after another finished sees
  // the new record and does not ask again.
  if (const auto health = snd_read_health(dir, clock);
      health && clock.now() - health->observed < std::chrono::seconds(REFRESH_AFTER_SECONDS))
    return false;
  ordered_json result;
  try {
    if (!call) throw SenderError(SND_UNAVAILABLE);
    result = snd_health_result(call(cfg, account));
  } catch (const std::exception&) {
    // A failure is recorded as well. Its fresh timestamp holds back the next attempt for
    // REFRESH_AFTER_SECONDS instead of allowing a retry on each call.
    result = {{"state", "disconnected"}, {"account_id", account}};
  }
  cache_health(result, &clock, where);
  return true;
}

// Derives the message id from the action id and 32 random bytes kept in the sender folder. The
// same action in the same folder gets the same id each time, so repeating a send does not produce
// a new one. Losing the namespace file would change the ids of all actions.
std::string request_id(std::int64_t action_id, const Profile& where) {
  const fs::path dir = snd_ensure_dir(where);
  const fs::path ns = dir / "request-namespace";
  struct stat st{};
  // Only a missing file is created. One that exists but is damaged is refused below and not
  // replaced, since new bytes would change ids already handed out.
  if (::lstat(ns.c_str(), &st) != 0 && errno == ENOENT) {
    const fs::path tmp = dir / (".namespace-" + util::random_hex(16));
    // The bytes are complete and synced under a temporary name before being linked. Unlike rename,
    // link fails when the target exists, so the first namespace is never overwritten.
    if (snd_write_exclusive(tmp, util::random_bytes(32))) {
      // Racing creators: whoever links first wins, the others use that file.
      (void)::link(tmp.c_str(), ns.c_str());
    }
    ::unlink(tmp.c_str());
  }
  const int fd = ::open(ns.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw SenderError(SND_NAMESPACE_INVALID);
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size == 32;
  if (ok) {
    // Room for 33 bytes, so a file longer than 32 shows up as too long.
    char buf[33];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && bytes.size() <= 32) bytes.append(buf, static_cast<std::size_t>(n));
    ok = bytes.size() == 32;
  }
  if (ok) ::fchmod(fd, 0600);
  ::close(fd);
  if (!ok) throw SenderError(SND_NAMESPACE_INVALID);
  // For action 7 the hash covers the 32 bytes followed by ":7". Its first 18 hex digits, in upper
  // case after the four-character prefix, make an id of 22 characters.
  std::string hex = util::sha256_hex(bytes + ":" + std::to_string(action_id)).substr(0, 18);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "3EB0" + hex;
}

// Sends one message and returns the program's reply only if it proves acceptance of exactly this
// request. Once the program has been called, any doubt ends in the uncertain error, because the
// message may have gone out even though the proof is lacking. Refusals before that point mean
// nothing was sent.
ordered_json send(const ordered_json& cfg, const std::string& account_id, const std::string& recipient_jid,
                  const std::string& body, const std::string& rid, std::int64_t action_id, const util::Clock* clock,
                  const Profile& where) {
  const SenderSettings sender = read_sender_settings(cfg);
  if (!sender.enabled || account_id.empty() || account_id != sender.account_id) throw SenderError(SND_UNAVAILABLE);
  // The limit counts bytes, not characters: an "é" in UTF-8 uses two.
  if (body.empty() || body.size() > MAX_BODY_BYTES) throw util::ValueError("invalid_message");
  const ordered_json disconnected = {{"state", "disconnected"}, {"account_id", account_id}};
  ordered_json reply;
  try {
    reply = _invoke(cfg,
                    {{"mode", "send"},
                     {"account_id", account_id},
                     {"recipient_jid", recipient_jid},
                     {"body", body},
                     {"request_id", rid},
                     {"action_id", action_id}},
                    std::chrono::seconds(35), where);
  } catch (const std::exception&) {
    // Storing "disconnected" makes ready_account() answer false until a later check or send
    // records "ready" again.
    snd_cache_quietly(disconnected, clock, where);
    throw SenderError(SND_UNCERTAIN);
  }
  const bool accepted = reply.contains("accepted") && reply["accepted"].is_boolean() && reply["accepted"].get<bool>();
  // The account, recipient, request id and action id must all come back unchanged, so an answer
  // belonging to another request cannot pass as this one's.
  const bool echoed = util::text_of(reply, "account_id") == account_id && util::text_of(reply, "recipient_jid") == recipient_jid &&
                      util::text_of(reply, "request_id") == rid && reply.contains("action_id") &&
                      reply["action_id"].is_number_integer() && reply["action_id"].get<std::int64_t>() == action_id;
  // Accepts a non-empty string or any number, because the program may give the id or timestamp in
  // either form.
  auto nonempty = [&](const char* key) {
    if (!reply.contains(key)) return false;
    const auto& v = reply[key];
    if (v.is_string()) return !v.get<std::string>().empty();
    return v.is_number();
  };
  if (!accepted || !echoed || !nonempty("provider_message_id") || !nonempty("provider_timestamp")) {
    snd_cache_quietly(disconnected, clock, where);
    throw SenderError(SND_UNCERTAIN);
  }
  snd_cache_quietly({{"state", "ready"}, {"account_id", account_id}}, clock, where);
  return reply;
}

namespace pairing {

namespace {

// One pairing attempt. The child and start time are set before the reading thread exists; the
// state fields change afterwards from several threads and are guarded by mu. Where both locks are
// held together, g_runs_mu is taken before mu, and new code has to keep that order.
struct SndRun {
  std::shared_ptr<Child> child;
  util::Instant start;
  std::string state = "pairing", qr, account_id, reason;
  util::Instant qr_deadline;
  bool health_cached = false;
  std::mutex mu;
};

std::mutex g_runs_mu;
std::map<std::string, std::shared_ptr<SndRun>>& snd_runs() {
  static std::map<std::string, std::shared_ptr<SndRun>> runs;
  return runs;
}

// Resolving the path lets different spellings of one session file lead to the same run.
std::string snd_key(const std::string& session) { return util::resolve_path(session).string(); }

bool snd_looks_like_code(const std::string& s) {
  if (s.size() < 20 || s.find(',') == std::string::npos) return false;
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// The caller must hold run.mu. An expired code is shown as "pairing" without changing the run, so
// the next code line can simply replace it.
ordered_json snd_payload_locked(const SndRun& run, util::Instant now) {
  std::string state = run.state;
  if (state == "qr_ready" && now >= run.qr_deadline) state = "pairing";
  ordered_json p = {{"state", state}};
  if (state == "qr_ready") {
    // The remaining time ends at the code's deadline or the pairing window, whichever is sooner. A
    // code given 20 seconds and asked about 5 seconds later shows 15, unless the window closes
    // first.
    const auto end = std::min(run.start + std::chrono::seconds(PAIRING_WINDOW_SECONDS), run.qr_deadline);
    p["qr"] = run.qr;
    p["expires_in_seconds"] = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(end - now).count());
  } else if (state == "ready") {
    p["account_id"] = run.account_id;
  } else if (state != "pairing" && snd_known(PAIRING_REASONS(), run.reason)) {
    p["reason"] = run.reason;
  }
  return p;
}

// Applies one output line to the run, with run.mu held by the caller. An explicit refusal is
// handled before any state in the same line. A line with an unknown state, a malformed code or an
// invalid account changes nothing.
void snd_apply_line(SndRun& run, const ordered_json& line, util::Instant now) {
  if (line.contains("accepted") && line["accepted"].is_boolean() && !line["accepted"].get<bool>()) {
    const std::string code = util::text_of(line, "code");
    run.state = code == "busy" ? "busy" : "disconnected";
    run.reason = snd_known(PAIRING_REASONS(), code) ? code : "disconnected";
    run.qr.clear();
    return;
  }
  const std::string state = util::text_of(line, "state");
  if (state == "qr_ready") {
    const std::string qr = util::text_of(line, "qr");
    if (!snd_looks_like_code(qr)) return;
    // Used when the line gives no numeric lifetime. A given one is held between 1 and 60 seconds:
    // 300 becomes 60, and 0 becomes 1.
    long long secs = 20;
    if (line.contains("expires_in_seconds") && line["expires_in_seconds"].is_number())
      secs = std::clamp<long long>(static_cast<long long>(line["expires_in_seconds"].get<double>()), 1, 60);
    run.state = "qr_ready";
    run.qr = qr;
    run.reason.clear();
    run.qr_deadline = now + std::chrono::seconds(secs);
  } else if (state == "ready") {
    const std::string account = util::text_of(line, "account_id");
    if (!phone_user_jid(account)) return;
    run.state = "ready";
    run.account_id = account;
    run.qr.clear();
  } else if (state == "busy" || state == "unpaired" || state == "disconnected") {
    std::string reason = util::text_of(line, "reason");
    // The program may put its reason under either key. One missing from the known list becomes
    // "disconnected", so unexpected text never reaches the caller.
    if (reason.empty()) reason = util::text_of(line, "code");
    if (reason.empty() || !snd_known(PAIRING_REASONS(), reason)) reason = "disconnected";
    run.state = state;
    run.reason = reason;
    run.qr.clear();
  }
}

// Runs on a detached thread until the child's output ends. The shared pointers keep the run and
// child alive even after reset() empties the table. The clock is a plain pointer, so one passed in
// must outlive this thread.
void snd_read_lines(std::shared_ptr<SndRun> run, std::shared_ptr<Child> child, const util::Clock* clock) {
  std::string pending;
  bool overlong = false;
  auto handle = [&](const std::string& text) {
    const ordered_json line = ordered_json::parse(text, nullptr, false);
    if (!line.is_object()) return;
    std::lock_guard<std::mutex> lock(run->mu);
    snd_apply_line(*run, line, snd_clock(clock).now());
  };
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child->output(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        // A line over 65,536 bytes is discarded whole up to its newline, because its beginning
        // alone would not be the message that was sent.
        if (!overlong) handle(pending);
        pending.clear();
        overlong = false;
      } else if (pending.size() < 64 * 1024) {
        pending += buf[i];
      } else {
        overlong = true;
      }
    }
  }
  // The last line still counts when the program ends without a closing newline.
  if (!pending.empty() && !overlong) handle(pending);
  {
    std::lock_guard<std::mutex> lock(run->mu);
    // Output that ends before a result means the attempt failed. A result already reached, such as
    // "ready" or an expiry set by status(), is kept.
    if (run->state == "pairing" || run->state == "qr_ready") {
      run->state = "disconnected";
      run->reason = "disconnected";
      run->qr.clear();
    }
  }
  child->wait_for(std::chrono::seconds(5));
}

}  // namespace

// Begins pairing, or returns the current state if a child for this session is still running.
// g_runs_mu is held from the lookup until the run is stored, so two simultaneous calls cannot each
// start a child.
ordered_json start(const ordered_json& cfg, const util::Clock* clock, const Profile& where) {
  const auto [mine, reader] = _safe_paths(cfg, where);
  const std::string key = snd_key(mine);
  std::lock_guard<std::mutex> lock(g_runs_mu);
  auto& runs = snd_runs();
  if (auto it = runs.find(key); it != runs.end() && it->second->child && it->second->child->running()) {
    std::lock_guard<std::mutex> run_lock(it->second->mu);
    return snd_payload_locked(*it->second, snd_clock(clock).now());
  }
  const auto program = find_program("pellis");
  if (!program) return {{"state", "unpaired"}};
  Child::Options o;
  o.pipe_stdin = true;
  o.output = Child::Output::PipeOnly;
  std::shared_ptr<Child> child = Child::start({*program}, child_environment(&cfg), o);
  if (!child) return {{"state", "disconnected"}};
  const std::string request =
      ordered_json{{"mode", "pair"}, {"session_path", mine}, {"reader_path", reader}}.dump() + "\n";
  std::size_t off = 0;
  while (off < request.size()) {
    const ssize_t n = ::write(child->input(), request.data() + off, request.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // Closing the input gives the program end-of-file, so it knows that no further request follows.
  child->close_input();
  if (off < request.size()) {
    // The child is not in the table yet, so neither cancel() nor reset() could find it; it has to
    // be stopped here.
    child->stop(std::chrono::seconds(2));
    return {{"state", "disconnected"}};
  }
  auto run = std::make_shared<SndRun>();
  run->child = child;
  run->start = snd_clock(clock).now();
  run->qr_deadline = run->start;
  // Replaces any finished run for this session, along with its old state and its health_cached
  // mark.
  runs[key] = run;
  std::thread([run, child, clock] { snd_read_lines(run, child, clock); }).detach();
  // The thread is already running and may have applied a line by now, so even this first answer
  // needs the lock.
  std::lock_guard<std::mutex> run_lock(run->mu);
  return snd_payload_locked(*run, run->start);
}

// Answers from the pairing run if there is one, finished or not. Only without a run does it look
// at the session file and ask through the supplied call.
ordered_json status(const ordered_json& cfg, const StatusCall& call, const util::Clock* clock, const Profile& where) {
  const auto [mine, reader] = _safe_paths(cfg, where);
  std::shared_ptr<SndRun> run;
  {
    std::lock_guard<std::mutex> lock(g_runs_mu);
    auto& runs = snd_runs();
    if (auto it = runs.find(snd_key(mine)); it != runs.end()) run = it->second;
  }
  if (run) {
    const auto now = snd_clock(clock).now();
    // The child is noted under the lock but stopped after its release, because stopping can take
    // seconds and the reading thread needs the same lock to finish.
    std::shared_ptr<Child> to_stop;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      if (now - run->start > std::chrono::seconds(PAIRING_WINDOW_SECONDS) && run->child && run->child->running()) {
        to_stop = run->child;
        if (run->state == "pairing" || run->state == "qr_ready") {
          run->state = "disconnected";
          // Set before the child is stopped. When its output then ends, the reading thread finds a
          // settled state and leaves "qr_expired" in place.
          run->reason = "qr_expired";
          run->qr.clear();
        }
      }
    }
    if (to_stop) to_stop->stop(std::chrono::seconds(5));
    ordered_json payload;
    bool cache = false;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      payload = snd_payload_locked(*run, now);
      const std::string s = payload["state"].get<std::string>();
      // A run's outcome is written only once. Otherwise each poll would stamp an old result with a
      // new time and keep it looking fresh.
      if ((s == "busy" || s == "ready" || s == "disconnected") && !run->health_cached) {
        run->health_cached = true;
        cache = true;
      }
    }
    if (cache) cache_health(payload, clock, where);
    return payload;
  }
  if (!snd_file_exists(mine)) return {{"state", "unpaired"}};
  ordered_json answer;
  try {
    if (!call) throw SenderError(SND_UNAVAILABLE);
    answer = snd_health_result(call(cfg, read_sender_settings(cfg).account_id));
  } catch (const std::exception&) {
    answer = {{"state", "disconnected"}};
  }
  cache_health(answer, clock, where);
  const std::string s = answer["state"].get<std::string>();
  if (s == "ready") return answer;
  if (s == "busy") return {{"state", "busy"}};
  // The remaining states, "disconnected" and "account_mismatch" among them, are shown as
  // "unpaired" here, while the health record written above keeps the exact one.
  return {{"state", "unpaired"}};
}

// Stops a running attempt and clears its code and reason. The run stays in the table, so status()
// keeps answering "unpaired" from it until start() replaces it.
ordered_json cancel(const Profile& where) {
  const std::string key = snd_key(session_path(where));
  std::shared_ptr<SndRun> run;
  {
    std::lock_guard<std::mutex> lock(g_runs_mu);
    auto& runs = snd_runs();
    if (auto it = runs.find(key); it != runs.end()) run = it->second;
  }
  if (run) {
    std::shared_ptr<Child> child;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      child = run->child;
    }
    // Called without run->mu, which the reading thread needs to handle the last of the output.
    if (child) child->stop(std::chrono::seconds(2));
    std::lock_guard<std::mutex> lock(run->mu);
    run->state = "unpaired";
    run->qr.clear();
    run->reason.clear();
  }
  return {{"state", "unpaired"}};
}

std::optional<int> child_pid(const Profile& where) {
  std::lock_guard<std::mutex> lock(g_runs_mu);
  auto& runs = snd_runs();
  auto it = runs.find(snd_key(session_path(where)));
  if (it == runs.end() || !it->second->child || !it->second->child->running()) return std::nullopt;
  return it->second->child->pid();
}

// The table is swapped for an empty one under the lock and the children are stopped afterwards, so
// other callers do not wait through a stop of up to two seconds for each child.
void reset() {
  std::map<std::string, std::shared_ptr<SndRun>> all;
  {
    std::lock_guard<std::mutex> lock(g_runs_mu);
    all.swap(snd_runs());
  }
  for (auto& [key, run] : all) {
    if (run->child) run->child->stop(std::chrono::seconds(2));
  }
}

}  // namespace pairing

}  // namespace kavio::connectors::whatsapp::sender
