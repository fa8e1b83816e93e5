/*
 * Decodes one JSON request and carries it out as a status, send or pairing run on a session kept
 * in an SQLite store, answering in JSON lines. `run` checks the paths, hands pairing to `runPair`,
 * and otherwise takes the lock, opens the store, connects and waits for login before it reports or
 * sends. The order matters: the lock is taken after the path checks, and the store is opened only
 * under the lock. A local `session` object owns lock, store and client, so early returns release
 * them. Replies go through `emit`, whose sink and line counter share one mutex.
 */
#include "ops/pellis/sender.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tobrin/errors.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/types/jid.h"
#include "tobrin/util/sqldb/sqldb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ops::pellis {

using json = nlohmann::json;
namespace rt = tobrin::rt;

// ---- the request ------------------------------------------------------------------

namespace {

enum class field { none, text, integer };

// The member a key names, matched as the decoder of the core's writer does:
// ASCII letters in either case, and the two letters whose folds reach ASCII
// (U+017F to "s", U+212A to "k").
std::string fold_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Held as unsigned, since the comparisons with 0xC5 and 0xE2 would fail where plain char is
    // signed.
    const unsigned char c = key[i];
    // The length is tested before looking ahead, so a key that ends in a lone 0xC5 falls to the
    // last branch and keeps that byte. C5 BF followed by "ession_path" becomes "session_path".
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out.push_back('s');
      ++i;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else {
      // Only A to Z change, whatever the locale; other UTF-8 bytes pass through, so a key that
      // contains them matches no member.
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    }
  }
  return out;
}

// Expects a key already passed through fold_key, as the names are compared exactly. The pointer
// leads into `r` and lives no longer than it; nullptr marks a key without a text field, which the
// caller ignores.
std::string* text_member(request& r, const std::string& folded) {
  if (folded == "mode") return &r.Mode;
  if (folded == "session_path") return &r.SessionPath;
  if (folded == "reader_path") return &r.ReaderPath;
  if (folded == "expected_account") return &r.ExpectedAccount;
  if (folded == "account_id") return &r.AccountID;
  if (folded == "recipient_jid") return &r.RecipientJID;
  if (folded == "body") return &r.Body;
  if (folded == "request_id") return &r.RequestID;
  return nullptr;
}

// Reads the top-level object member by member in text order, so the last of
// several spellings wins; nested values only count for their type.
class requestReader : public nlohmann::json_sax<json> {
 public:
  // Filled while parsing, so it can hold half a request; decodeRequest hands it out only when the
  // parse succeeded and `bad` is unset.
  request out;
  bool bad = false;
  bool isNull = false;

  bool null() override { return scalar(kind::null); }
  bool boolean(bool) override { return scalar(kind::other); }
  bool number_integer(number_integer_t v) override {
    integer_ = v;
    return scalar(kind::integer);
  }
  // The parser reports integers without a minus sign here, so an ordinary action_id such as 7
  // takes this way and negative ones take number_integer.
  bool number_unsigned(number_unsigned_t v) override {
    // 9223372036854775808 is one past INT64_MAX and would turn negative in the cast. As
    // kind::other it spoils an action_id but does no harm under an unknown key.
    if (v > static_cast<number_unsigned_t>(INT64_MAX)) return scalar(kind::other);
    integer_ = static_cast<int64_t>(v);
    return scalar(kind::integer);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(kind::other); }
  bool string(string_t& v) override {
    text_ = std::move(v);
    return scalar(kind::text);
  }
  bool binary(binary_t&) override { return scalar(kind::other); }
  bool start_object(std::size_t) override {
    // The top-level object has no key of its own, so it is counted without a call to member().
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    // An object is judged by the key it stands under before the depth grows: under "body" it makes
    // the request invalid, under an unknown key it is walked through and dropped.
    if (depth_ == 1) member(kind::other);
    ++depth_;
    return !bad;
  }
  bool key(string_t& k) override {
    // Keys of nested objects are let go, so key_ always names a direct member of the request.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // Refusing an array at the top means that depth 1 can only be the inside of the request
    // object.
    if (depth_ == 0) {
      bad = true;
      return false;
    }
    if (depth_ == 1) member(kind::other);
    ++depth_;
    return !bad;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    bad = true;
    return false;
  }

 private:
  // `other` gathers the values that fit no field: booleans, fractions, integers past 64 bits
  // signed, objects and arrays. One of them under a known name sets `bad`.
  enum class kind { null, text, integer, other };
  // Count of open objects and arrays: 0 outside the value, 1 among the request's own members, more
  // inside nested values that are skipped. A counter is enough because nothing nested is stored.
  int depth_ = 0;
  std::string key_, text_;
  int64_t integer_ = 0;

  bool scalar(kind k) {
    if (depth_ == 0) {
      // Only an object or null is a request.
      if (k == kind::null) isNull = true;
      else bad = true;
      return !bad;
    }
    if (depth_ == 1) member(k);
    // Returning false stops the parser at once, so nothing after the first wrong member is read.
    return !bad;
  }
  void member(kind k) {
    const std::string folded = fold_key(key_);
    // null leaves a member as it was.
    if (k == kind::null) return;
    // The one integer member is handled before text_member, which knows nothing of it. The range
    // is not checked here: -3 decodes, and `run` refuses a send whose action_id is below 1.
    if (folded == "action_id") {
      if (k != kind::integer) bad = true;
      else out.ActionID = integer_;
      return;
    }
    if (std::string* t = text_member(out, folded)) {
      if (k != kind::text) bad = true;
      else *t = text_;
    }
  }
};

}  // namespace

std::optional<request> decodeRequest(std::string_view input) {
  requestReader reader;
  bool ok = false;
  try {
    // The final `true` asks for strict parsing, which turns text after the value into a parse
    // error. Empty input ends in parse_error as well.
    ok = json::sax_parse(input.begin(), input.end(), &reader, json::input_format_t::json, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ok || reader.bad) return std::nullopt;
  // For a plain `null` no member was ever visited, so this is the default request with empty texts
  // and ActionID 0.
  return reader.out;
}

// ---- checks ---------------------------------------------------------------------------

bool validPhoneUser(std::string_view user) {
  if (user.size() < 5 || user.size() > 20) return false;
  for (char c : user)
    if (c < '0' || c > '9') return false;
  return true;
}

bool validRequestID(std::string_view id) {
  // 22 characters are the four of the prefix plus 18 hex digits. The length test comes first, so
  // both substr calls stay within the text; lower-case digits are refused below.
  if (id.size() != 22 || id.substr(0, 4) != "3EB0") return false;
  for (char c : id.substr(4))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool validDirectRecipient(const std::string& text) {
  auto jid = tobrin::types::ParseJID(text);
  if (!jid) return false;
  // Comparing the printed form with the input refuses other spellings of the same address:
  // "15550002:0@..." may parse to device 0, yet it does not print back with the ":0".
  return jid->Server == tobrin::types::PhoneServer() && jid->Device == 0 && validPhoneUser(jid->User) &&
         jid->String() == text;
}

std::string accountID(const tobrin::Client& client) {
  if (!client.Store || !client.Store->ID) return {};
  // Leaves out the device number, so the result can be compared with the request's account_id and
  // pass validDirectRecipient.
  return client.Store->ID->User + "@" + client.Store->ID->Server;
}

std::string pairFailureReason(const tobrin::QRChannelItem& item) {
  if (item.Event == tobrin::QRChannelEventError) {
    // As and Is also look through wrapped errors, so a database error inside a "saving: ..." error
    // is still found. An error that matches none of the tests is "pairing_rejected".
    if (tobrin::As<tobrin::PairDatabaseError>(item.Error)) return "session_save_failed";
    if (tobrin::As<tobrin::PairProtoError>(item.Error)) return "protocol_error";
    if (tobrin::Is(item.Error, tobrin::ErrPairInvalidDeviceIdentityHMAC()) ||
        tobrin::Is(item.Error, tobrin::ErrPairInvalidDeviceSignature()))
      return "identity_mismatch";
    return "pairing_rejected";
  }
  if (item.Event == tobrin::QRChannelEventPasskeyRequest || item.Event == tobrin::QRChannelEventPasskeyConfirmation)
    return "passkey_required";
  if (item.Event == tobrin::QRChannelClientOutdated().Event) return "client_outdated";
  if (item.Event == tobrin::QRChannelErrUnexpectedEvent().Event) return "connection_rejected";
  if (item.Event == tobrin::QRChannelScannedWithoutMultidevice().Event) return "multidevice_required";
  // Timeouts and event names not listed above end here.
  return "disconnected";
}

std::string providerTimestamp(const tobrin::types::Time& t) { return t.String(); }

// ---- paths and the lock ---------------------------------------------------------------

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    // Skips the empty pieces left by a leading, doubled or trailing slash: "/a//b/./c/../d/" keeps
    // a, b and d and gives "/a/b/d".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A relative path keeps its leading ".." pieces, since there is nothing to remove them
      // against; in a rooted path they vanish, so "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {

// Needs a path from cleanPath: a trailing slash would make the last folder count as the file name.
// "/x" gives "/" and a bare name gives ".".
std::string dir_of(const std::string& cleaned) {
  const auto slash = cleaned.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : cleaned.substr(0, slash);
}

// How a folder resolves when no component may be a symbolic link: walked
// from "/" one component at a time, each opened with O_NOFOLLOW, so a link
// anywhere on the way fails the walk instead of being followed.
enum class Walk { Ok, Missing, Linked };

Walk walkFolder(const std::string& cleaned) {
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Walk::Missing;
  // Starts behind the leading slash, so the path must be absolute; for "/" itself the loop never
  // runs and the answer is Ok.
  std::size_t i = 1;
  Walk out = Walk::Ok;
  while (i < cleaned.size()) {
    std::size_t j = cleaned.find('/', i);
    if (j == std::string::npos) j = cleaned.size();
    const std::string part = cleaned.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    // O_DIRECTORY is needed beside O_NOFOLLOW: with O_PATH alone, opening a link would succeed and
    // yield a descriptor for the link itself.
    const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      struct stat st{};
      // The failed open does not tell a link from a plain file, so the entry is looked at without
      // following it. A plain file or a folder that cannot be entered counts as Missing.
      out = ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? Walk::Linked
                                                                                             : Walk::Missing;
      break;
    }
    ::close(fd);
    // One descriptor is held at a time. When the loop breaks, `fd` is still the last folder
    // opened, and the close after the loop releases it.
    fd = next;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> validatePaths(const std::string& sessionPathIn, const std::string& readerPathIn) {
  if (sessionPathIn.empty() || readerPathIn.empty() || sessionPathIn[0] != '/' || readerPathIn[0] != '/')
    return "bad paths";
  // Cleaned lexically; with no link on either path the cleaned folders are
  // the resolved ones, so the overlap check compares real places.
  const std::string sessionPath = cleanPath(sessionPathIn), readerPath = cleanPath(readerPathIn);
  const std::string senderDir = dir_of(sessionPath), readerDir = dir_of(readerPath);
  // Without the reader's real folder the stores cannot be told apart.
  if (walkFolder(readerDir) != Walk::Ok) return std::string(READER_PATH_UNRESOLVED);
  switch (walkFolder(senderDir)) {
    case Walk::Missing: return "bad sender directory";
    case Walk::Linked: return "linked sender path";
    case Walk::Ok: break;
  }
  // The added slash makes this a test of whole components: "/d/sender/" does not begin with
  // "/d/send/", while "/d/reader/inside/" does begin with "/d/reader/". Only a sender folder equal
  // to or below the reader's is refused; a reader folder below the sender's passes.
  if ((senderDir == "/" ? std::string("/") : senderDir + "/").rfind(readerDir == "/" ? "/" : readerDir + "/", 0) == 0)
    return "overlapping stores";
  struct stat st{};
  // The walk covered the folders only, so the last component is tested here. A session file that
  // does not exist yet passes.
  if (::lstat(sessionPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return "linked sender path";
  struct stat a{}, b{};
  // Device and inode together reveal two names of one file, such as hard links, which the path
  // comparison cannot see. With either file absent the test is passed over.
  if (::stat(sessionPath.c_str(), &a) == 0 && ::stat(readerPath.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return "linked stores";
  return std::nullopt;
}

std::optional<int> lockSession(const std::string& sessionPath, bool* busy) {
  if (busy) *busy = false;
  const std::string folder = dir_of(cleanPath(sessionPath));
  std::error_code ec;
  // An error is not examined here; if the folder is absent afterwards, the open below fails and
  // none is returned.
  std::filesystem::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  // Never through a link: the lock file is ours to create and chmod.
  const int fd = ::open((sessionPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  // The mode given to open counts only for a newly created file, so one left by an earlier run is
  // set to 0600 here.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close, which may overwrite it. Any other flock failure leaves `busy`
    // false.
    if (busy) *busy = errno == EWOULDBLOCK;
    ::close(fd);
    return std::nullopt;
  }
  // The caller owns the descriptor, and the lock lasts until it is closed. The lock file itself
  // stays on disk.
  return fd;
}

std::optional<openedClient> openClient(const rt::Ctx& ctx, const std::string& sessionPath, bool create) {
  struct stat st{};
  // Tested before Container::New, so a status or send run without a database never gets as far as
  // opening one.
  if (!create && ::stat(sessionPath.c_str(), &st) != 0) return std::nullopt;
  auto container = tobrin::sqlstore::Container::New(
      *ctx, "sqlite3", tobrin::sqldb::FileAddress(sessionPath, {.busy_timeout_ms = 3000}), tobrin::log::Noop());
  if (!container) return std::nullopt;
  ::chmod(sessionPath.c_str(), 0600);
  auto device = (*container)->GetFirstDevice(*ctx);
  // No `session` owns the container yet, so it has to be closed here. After a successful return
  // the caller must close it.
  if (!device) {
    (*container)->Close();
    return std::nullopt;
  }
  return openedClient{*container, tobrin::NewClient(*device, tobrin::log::Noop())};
}

// ---- replies ----------------------------------------------------------------------------

namespace {

std::mutex stdoutMu;
std::function<void(const std::string&)> testSink;
std::size_t written = 0;

}  // namespace

std::string replyLine(const json& value) {
  // The default json object keeps its keys sorted, and the compact dump escapes line breaks inside
  // texts, so the newline added at the end is the only one in the reply.
  const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Works on the finished text: these characters can occur only inside JSON strings, never in
    // the structure, so an escape may replace them directly.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

void emit(const json& value) {
  const std::string line = replyLine(value);
  std::lock_guard lk(stdoutMu);
  ++written;
  // The sink runs with stdoutMu held, so it must not call emit, linesWritten or
  // setOutputForTesting, which would lock the same mutex again.
  if (testSink) return testSink(line);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed line by line, because a pairing run goes on after each code and a buffered pipe would
  // hold the line back.
  std::fflush(stdout);
}

std::size_t linesWritten() {
  std::lock_guard lk(stdoutMu);
  return written;
}

void setOutputForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(stdoutMu);
  // An empty function sends later lines to standard output again.
  testSink = std::move(sink);
}

// ---- the runs ----------------------------------------------------------------------------

namespace {

json refusal(const char* code) { return json{{"accepted", false}, {"code", code}}; }
json state(const char* s) { return json{{"state", s}}; }
json unavailableBecause(const std::string& reason) {
  return json{{"accepted", false}, {"code", "unavailable"}, {"reason", reason}};
}

// Closes the lock, disconnects the client and closes the store on every way out.
struct session {
  int lockFd = -1;
  std::optional<openedClient> opened;
  bool connected = false;
  // Runs after the reply is written, as the runs return through emit. The lock goes last, so no
  // other run can get it while this store is open; a run started right after reading the reply may
  // still find it busy.
  ~session() {
    if (opened) {
      if (connected) {
        opened->client->EnableAutoReconnect = false;
        opened->client->Disconnect();
      }
      opened->store->Close();
    }
    if (lockFd >= 0) ::close(lockFd);
  }
};

// Connected and logged in within `limit`, tested at least every 100 ms. The
// logged-in flag is set when the server's success node arrives, while the
// library's connection wake-up comes only after its post-login queries (the
// pre-key count, maybe an upload, the passive query): the flag is tested
// every few milliseconds so a run answers once it holds. False also when
// `ctx` ends first.
bool waitLogin(const rt::Ctx& ctx, tobrin::Client& client, rt::Duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so a client already logged in passes even with a limit of zero.
    if (client.IsConnected() && client.IsLoggedIn()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end || ctx->err() != rt::CtxErr::none) return false;
    // Never waits past the end: with 1 ms left the step is 1 ms, not 2.
    const rt::Duration step = std::min<rt::Duration>(std::chrono::milliseconds(2), end - now);
    if (client.WaitForConnection(step)) return true;
  }
}

}  // namespace

void run(const request& req) {
  if (const auto failed = validatePaths(req.SessionPath, req.ReaderPath))
    return emit(*failed == READER_PATH_UNRESOLVED ? unavailableBecause(*failed) : refusal("unavailable"));
  if (req.Mode == "pair") return runPair(req);
  if (req.Mode != "status" && req.Mode != "send") return emit(refusal("unavailable"));
  const bool send = req.Mode == "send";
  struct stat st{};
  // A status run without a database answers before the lock is taken, so it leaves no lock file
  // behind.
  if (!send && ::stat(req.SessionPath.c_str(), &st) != 0) return emit(state("unpaired"));

  session s;
  bool busy = false;
  auto fd = lockSession(req.SessionPath, &busy);
  if (!fd) return emit(state("busy"));
  s.lockFd = *fd;
  auto [runCtx, cancelRun] = rt::Context::with_timeout(rt::Context::background(), limits.run);

  s.opened = openClient(runCtx, req.SessionPath, false);
  // A store without a device ID was created but never paired, which gives the same answer as no
  // store.
  if (!s.opened || !s.opened->client->Store->ID) {
    cancelRun();
    return emit(state("unpaired"));
  }
  tobrin::Client& client = *s.opened->client;
  const std::string account = accountID(client);
  // Compared before connecting, so a send meant for another account never goes online.
  if (send && account != req.AccountID) {
    cancelRun();
    return emit(refusal("account_mismatch"));
  }
  // Comes after the local checks, so "unpaired" and a wrong account_id are still reported when
  // connecting is refused.
  if (connectRefusal) {
    cancelRun();
    return emit(unavailableBecause(*connectRefusal));
  }
  // A true result is an error here. `connected` stays false then, and the session closes the store
  // without a Disconnect.
  if (client.ConnectContext(client.BackgroundEventCtx)) {
    cancelRun();
    return emit(state("disconnected"));
  }
  s.connected = true;
  if (!waitLogin(runCtx, client, limits.login)) {
    cancelRun();
    return emit(state("disconnected"));
  }
  if (!send) {
    cancelRun();
    if (req.ExpectedAccount.empty() || req.ExpectedAccount == account)
      return emit(json{{"account_id", account}, {"state", "ready"}});
    return emit(json{{"account_id", account}, {"state", "account_mismatch"}});
  }

  // The size is in bytes, not characters: 16000 ASCII letters fit, but only 8000 letters of two
  // bytes each. These tests come before the recipient's, so a request wrong in both ways gets
  // "invalid_request".
  if (!validDirectRecipient(account) || !validDirectRecipient(req.AccountID) || req.ActionID < 1 ||
      !validRequestID(req.RequestID) || req.Body.empty() || req.Body.size() > MAX_BODY_BYTES) {
    cancelRun();
    return emit(refusal("invalid_request"));
  }
  if (!validDirectRecipient(req.RecipientJID)) {
    cancelRun();
    return emit(refusal("invalid_recipient"));
  }
  if (!req.ExpectedAccount.empty() && req.ExpectedAccount != account) {
    cancelRun();
    return emit(refusal("account_mismatch"));
  }

  // Made from runCtx, so the send's 28 s count inside the run's 30: after a login of 5 s, 25 s of
  // the run are left.
  auto [sendCtx, cancelSend] = rt::Context::with_timeout(runCtx, limits.send);
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation(req.Body);
  tobrin::SendRequestExtra extra;
  extra.ID = req.RequestID;
  extra.Timeout = limits.ack;
  // Dereferenced below without a test, because validDirectRecipient has already parsed the same
  // text.
  auto to = tobrin::types::ParseJID(req.RecipientJID);
  auto sent = client.SendMessage(sendCtx, *to, msg, {extra});
  cancelSend();
  cancelRun();
  // From here on a failure cannot prove that nothing was delivered, so it is reported as an
  // unknown outcome and not as a plain refusal. A reply with another ID or no timestamp counts the
  // same.
  if (!sent || !sent.has_value() || sent->ID != req.RequestID || sent->Timestamp.IsZero())
    return emit(refusal("unknown_outcome"));
  emit(json{{"accepted", true},
            {"account_id", account},
            {"action_id", req.ActionID},
            {"provider_message_id", sent->ID},
            {"provider_timestamp", providerTimestamp(sent->Timestamp)},
            {"recipient_jid", req.RecipientJID},
            {"request_id", req.RequestID}});
}

void runPair(const request& req) {
  if (const auto failed = validatePaths(req.SessionPath, req.ReaderPath))
    return emit(*failed == READER_PATH_UNRESOLVED ? unavailableBecause(*failed) : refusal("unavailable"));
  session s;
  bool busy = false;
  auto fd = lockSession(req.SessionPath, &busy);
  // The shape differs from `run`: pairing answers a refusal with code "busy", the other modes a
  // state "busy".
  if (!fd) return emit(refusal("busy"));
  s.lockFd = *fd;
  auto [pairCtx, cancelPair] = rt::Context::with_timeout(rt::Context::background(), limits.pair);
  // Declared after `s` and so destroyed before it: the context is cancelled first, then the client
  // and store are shut down.
  struct cancelAtEnd {
    rt::CancelFn fn;
    ~cancelAtEnd() { fn(); }
  } cancelGuard{cancelPair};

  // Tested before the store is opened with `create` on, so a refused pairing leaves no new
  // database, though the lock file exists by now.
  if (connectRefusal) return emit(unavailableBecause(*connectRefusal));
  s.opened = openClient(pairCtx, req.SessionPath, true);
  if (!s.opened) return emit(refusal("unavailable"));
  tobrin::Client& client = *s.opened->client;
  auto loggedIn = [&] {
    // Uses a fresh context with its own 12 s limit, so a code scanned near the end of the 240 s
    // still gets the full time to log in.
    if (waitLogin(rt::Context::background(), client, limits.pairLogin))
      return emit(json{{"account_id", accountID(client)}, {"state", "ready"}});
    emit(refusal("disconnected"));
  };
  // An already paired session shows no code; it connects and reports "ready" like a new one.
  if (client.Store->ID) {
    if (client.ConnectContext(client.BackgroundEventCtx)) return emit(refusal("disconnected"));
    s.connected = true;
    return loggedIn();
  }
  // Requested before connecting, so that the channel is listening when the first codes arrive.
  auto feed = client.GetQRChannel(pairCtx);
  if (!feed) return emit(refusal("unavailable"));
  if (client.ConnectContext(client.BackgroundEventCtx)) return emit(refusal("disconnected"));
  s.connected = true;
  auto ch = *feed;
  for (;;) {
    auto item = ch.recv(pairCtx);
    if (!item) return emit(state("disconnected"));
    if (item->Event == tobrin::QRChannelEventCode) {
      // The cast drops fractions, so 19.9 s is announced as 19 and never as more time than the
      // code has.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(item->Timeout).count();
      emit(json{{"expires_in_seconds", secs}, {"qr", item->Code}, {"state", "qr_ready"}});
      continue;
    }
    // Success on the channel is not yet the final reply; loggedIn still has to see the client
    // connected and logged in.
    if (item->Event == tobrin::QRChannelSuccess().Event) return loggedIn();
    return emit(json{{"reason", pairFailureReason(*item)}, {"state", "disconnected"}});
  }
}

}  // namespace ops::pellis
