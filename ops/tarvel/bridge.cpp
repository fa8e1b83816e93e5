#include "ops/tarvel/bridge.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "tobrin/types/constants.h"
#include "tobrin/types/jid.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace tarvel {

namespace {

constexpr int NAME_ATTEMPTS = 10000;
constexpr const char* HEARTBEAT = ".heartbeat";
constexpr const char* MARKER = ".needs-pairing";

std::string sys_error(const std::string& op, const std::string& path, int e) {
  return op + " " + path + ": " + std::strerror(e);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::mutex name_source_mu;
std::function<uint32_t()> name_source;

uint32_t next_number() {
  {
    std::lock_guard lock(name_source_mu);
    if (name_source) return name_source();
  }
  thread_local std::mt19937 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
    return std::mt19937(seq);
  }());
  return static_cast<uint32_t>(gen());
}

bool write_all(int fd, const std::string& data, int* error) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sys_error("open", folder, errno);
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return sys_error("sync", folder, e);
  return std::nullopt;
}

// A complete `.part` file holding `line`, closed; fsynced when `sync`.
struct Part {
  std::string path;
};
std::variant<Part, std::string> write_part(const std::string& folder, const std::string& line, bool sync) {
  int fd = -1;
  std::string path;
  for (int attempt = 0;; ++attempt) {
    if (attempt == NAME_ATTEMPTS) return sys_error("open", path, EEXIST);
    path = join(folder, "message-" + std::to_string(next_number()) + ".part");
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return sys_error("open", path, errno);
  }
  int e = 0;
  if (::fchmod(fd, 0600) != 0 || !write_all(fd, line, &e) || (sync && ::fsync(fd) != 0)) {
    if (e == 0) e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return sys_error("write", path, e);
  }
  if (::close(fd) != 0) {
    e = errno;
    ::unlink(path.c_str());
    return sys_error("close", path, e);
  }
  return Part{path};
}

// Never onto a published name: a number drawn again would otherwise replace
// a record the core has not read yet. Such a part is published under a fresh
// number.
std::optional<std::string> publish(const Part& part, std::string* written) {
  const std::string folder = part.path.substr(0, part.path.find_last_of('/') + 1);
  std::string target = part.path.substr(0, part.path.size() - 5) + ".ndjson";
  for (int attempt = 1;; ++attempt) {
    if (::renameat2(AT_FDCWD, part.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
    const int e = errno;
    if (e != EEXIST || attempt == NAME_ATTEMPTS) {
      ::unlink(part.path.c_str());
      return "rename " + part.path + " " + target + ": " + std::strerror(e);
    }
    target = folder + "message-" + std::to_string(next_number()) + ".ndjson";
  }
  if (written) *written = target.substr(target.find_last_of('/') + 1);
  return std::nullopt;
}

// Opens an existing regular file of ours for writing, or creates it 0600;
// never follows a link and never blocks on a pipe.
int open_own_file(const std::string& path, int extra_flags, int* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
  } else if (errno == EEXIST) {
    fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags);
  }
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---- command line ------------------------------------------------------------------

std::optional<std::string> homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

std::string home(const std::string& relative) {
  const auto h = homeFolder();
  return h ? join(*h, relative) : relative;
}

std::string usageText(const Options& d) {
  return "Usage of tarvel:\n"
         "  -pair\n"
         "    \trun foreground QR pairing, then exit\n"
         "  -session string\n"
         "    \tWhatsApp session database (default \"" + d.session + "\")\n"
         "  -spool string\n"
         "    \tspool dir (default \"" + d.spool + "\")\n";
}

ParseResult parseCommandLine(const std::vector<std::string>& args, const std::function<void(const std::string&)>& err) {
  ParseResult r;
  r.options.spool = home(".quendo/spool/whatsapp");
  r.options.session = home(".quendo/wa-session/session.db");
  const Options defaults = r.options;
  auto fail = [&](const std::string& why) {
    err(why + "\n" + usageText(defaults));
    r.exit_status = 2;
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first positional argument ends the flags
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (a == "--") break;
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      err(usageText(defaults));
      r.exit_status = 0;
      return r;
    }
    if (name == "pair") {
      if (!value) {
        r.options.pair = true;
        continue;
      }
      const std::string& v = *value;
      if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") r.options.pair = true;
      else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") r.options.pair = false;
      else return fail("invalid boolean value \"" + v + "\" for -pair: parse error");
      continue;
    }
    if (name == "spool" || name == "session") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      (name == "spool" ? r.options.spool : r.options.session) = *value;
      continue;
    }
    return fail("flag provided but not defined: -" + name);
  }
  return r;
}

// ---- records -----------------------------------------------------------------------

std::string conversationKind(const std::string& server) {
  using tobrin::types::ServiceRole;
  auto is = [&](ServiceRole role) { return server == tobrin::types::service_constant(role); };
  if (is(ServiceRole::LinkedIdServer) || is(ServiceRole::PhoneServer)) return "direct";
  if (is(ServiceRole::GroupChatServer)) return "group";
  if (is(ServiceRole::BroadcastListServer)) return "broadcast";
  if (is(ServiceRole::ChannelServer)) return "newsletter";
  return "unknown";
}

std::string utcSeconds(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string jsonString(const std::string& text) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8_length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string encodeRecord(const spoolRecord& r) {
  std::string out = "{\"source\":" + jsonString(r.Source);
  out += ",\"source_record_id\":" + jsonString(r.SourceRecordID);
  out += ",\"chat_id\":" + jsonString(r.ChatID);
  out += ",\"conversation_kind\":" + jsonString(r.ConversationKind);
  out += ",\"sender_raw\":" + jsonString(r.SenderRaw);
  if (!r.SenderName.empty()) out += ",\"sender_name\":" + jsonString(r.SenderName);
  out += ",\"ts\":" + jsonString(r.TS);
  out += ",\"body\":" + jsonString(r.Body);
  out += ",\"attachments_meta\":[],\"is_from_me\":";
  out += r.IsFromMe ? "true" : "false";
  out += "}\n";
  return out;
}

std::optional<spoolRecord> messageRecord(const tobrin::events::Message& evt) {
  const auto& info = evt.Info;
  if (!evt.Message || info.ID.empty() || info.Chat.Server.empty() || !info.Timestamp.set ||
      info.Timestamp.sec <= 0)
    return std::nullopt;
  std::string body = evt.Message->conversation();
  if (body.empty() && evt.Message->has_extendedtextmessage()) body = evt.Message->extendedtextmessage().text();
  if (body.empty()) return std::nullopt;
  spoolRecord r;
  r.SourceRecordID = info.ID;
  r.ChatID = info.Chat.String();
  r.ConversationKind = conversationKind(info.Chat.Server);
  r.SenderRaw = info.Sender.User;
  r.SenderName = info.PushName;
  r.TS = utcSeconds(info.Timestamp.sec);
  r.Body = std::move(body);
  r.IsFromMe = info.IsFromMe;
  return r;
}

// ---- the spool folder --------------------------------------------------------------

std::optional<std::string> makeFolders(const std::string& folder) {
  struct stat here{};
  if (::stat(folder.c_str(), &here) == 0 && S_ISDIR(here.st_mode)) return std::nullopt;  // the common case: one call
  for (size_t next = 0; next != std::string::npos;) {
    next = folder.find('/', next + 1);
    const std::string prefix = folder.substr(0, next);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);  // whatever the umask
      continue;
    }
    const int e = errno;
    struct stat st{};
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return sys_error("mkdir", prefix, e == EEXIST ? ENOTDIR : e);
  }
  return std::nullopt;
}

void setNameSourceForTesting(std::function<uint32_t()> source) {
  std::lock_guard lock(name_source_mu);
  name_source = std::move(source);
}

std::optional<SpoolError> writeSpool(const std::string& folder, const spoolRecord& record, std::string* written) {
  if (auto e = makeFolders(folder)) return SpoolError{*e, false};
  auto part = write_part(folder, encodeRecord(record), true);
  if (auto* e = std::get_if<std::string>(&part)) return SpoolError{*e, false};
  if (auto e = publish(std::get<Part>(part), written)) return SpoolError{*e, false};
  if (auto e = sync_folder(folder)) return SpoolError{*e, true};
  if (auto e = touchHeartbeat(folder)) return SpoolError{*e, true};
  return std::nullopt;
}

std::optional<std::string> touchHeartbeat(const std::string& folder) {
  if (auto e = makeFolders(folder)) return e;
  const std::string path = join(folder, HEARTBEAT);
  int e = 0;
  const int fd = open_own_file(path, 0, &e);
  if (fd < 0) return sys_error("open", path, e);
  std::optional<std::string> result;
  if (::futimens(fd, nullptr) != 0) result = sys_error("chtimes", path, errno);
  ::close(fd);  // a close failure changes nothing: the times are set
  return result;
}

HistoryCounts spoolHistory(tobrin::Client& client, const std::string& folder,
                           const std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync>& history) {
  HistoryCounts counts;
  if (!history) return counts;
  const bool folder_ok = !makeFolders(folder);
  std::vector<Part> parts;
  for (const auto& conv : history->conversations()) {
    auto chat = tobrin::types::ParseJID(conv.id());
    if (!chat || chat->Server.empty()) {
      counts.skipped += conv.messages_size();
      continue;
    }
    for (const auto& hm : conv.messages()) {
      if (!hm.has_message() || !hm.message().has_key()) {
        ++counts.skipped;
        continue;
      }
      // The record aliases the blob: no copy per message.
      std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> web(history, &hm.message());
      auto evt = client.ParseWebMessage(*chat, std::move(web));
      if (!evt) {
        ++counts.skipped;
        continue;
      }
      auto record = messageRecord(*evt);
      if (!record) {
        ++counts.skipped;
        continue;
      }
      if (!folder_ok) {
        ++counts.failed;
        continue;
      }
      auto part = write_part(folder, encodeRecord(*record), false);
      if (std::holds_alternative<std::string>(part)) ++counts.failed;
      else parts.push_back(std::get<Part>(std::move(part)));
    }
  }
  if (parts.empty()) return counts;
  // One flush for the whole blob before any name is published.
  bool flushed = false;
  if (const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    flushed = ::syncfs(fd) == 0;
    ::close(fd);
  }
  for (const auto& p : parts) {
    if (!flushed) {
      ::unlink(p.path.c_str());
      ++counts.failed;
    } else if (publish(p, nullptr)) {
      ++counts.failed;
    } else {
      ++counts.imported;
    }
  }
  if (counts.imported > 0) {
    sync_folder(folder);
    touchHeartbeat(folder);
  }
  return counts;
}

std::string historyLine(const HistoryCounts& c) {
  return "tarvel: history imported=" + std::to_string(c.imported) + " skipped=" + std::to_string(c.skipped) +
         " failed=" + std::to_string(c.failed);
}

void writePairingMarker(const std::string& folder) {
  if (auto e = makeFolders(folder)) {
    errLine("marker dir failed: " + *e);
    return;
  }
  // Written whole: a reader sees the old marker or the new one, never a part.
  const std::string path = join(folder, MARKER);
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    errLine("marker write failed: " + sys_error("open", path, S_ISDIR(st.st_mode) ? EISDIR : EEXIST));
    return;
  }
  const std::string temp = path + "." + std::to_string(next_number()) + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    errLine("marker write failed: " + sys_error("open", temp, errno));
    return;
  }
  int e = 0;
  const std::string text = utcSeconds(std::time(nullptr)) + "\n";
  const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text, &e);
  if (!written && e == 0) e = errno;
  if (::close(fd) != 0 && written) e = errno;
  if (e != 0) {
    ::unlink(temp.c_str());
    errLine("marker write failed: " + sys_error("write", temp, e));
    return;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    e = errno;
    ::unlink(temp.c_str());
    errLine("marker write failed: " + sys_error("rename", path, e));
  }
}

void clearPairingMarker(const std::string& folder) { ::unlink(join(folder, MARKER).c_str()); }

void removeStaleParts(const std::string& folder, int64_t age_seconds) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  const std::time_t now = std::time(nullptr);
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name.rfind("message-", 0) != 0 || name.size() < 13 || name.compare(name.size() - 5, 5, ".part") != 0) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime >= age_seconds) ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

// ---- the handler -------------------------------------------------------------------

void errLine(const std::string& line) {
  const std::string text = line + "\n";
  int e = 0;
  write_all(2, text, &e);
}

tobrin::EventHandlerWithSuccessStatus handleBridgeEvent(const std::shared_ptr<tobrin::Client>& client,
                                                        std::string folder) {
  std::weak_ptr<tobrin::Client> weak = client;
  return [weak, folder = std::move(folder)](const tobrin::events::Event& evt) -> bool {
    namespace ev = tobrin::events;
    if (const auto* out = evt.As<ev::LoggedOut>()) {
      errLine("tarvel: LOGGED OUT by WhatsApp (" + out->Reason.String() + ") \xE2\x80\x94 run with -pair and scan the QR");
      writePairingMarker(folder);
    } else if (evt.Is<ev::Disconnected>()) {
      errLine("tarvel: disconnected \xE2\x80\x94 auto-reconnect will retry");
    } else if (evt.Is<ev::Connected>()) {
      errLine("tarvel: connected and logged in");
      clearPairingMarker(folder);
    } else if (const auto* hist = evt.As<ev::HistorySync>()) {
      auto cli = weak.lock();
      if (cli && hist->Data) errLine(historyLine(spoolHistory(*cli, folder, hist->Data)));
    } else if (const auto* msg = evt.As<ev::Message>()) {
      if (auto record = messageRecord(*msg)) {
        if (auto e = writeSpool(folder, *record)) {
          errLine("spool write failed: " + e->text);
          // Unpublished: no receipt, so the message comes again.
          return e->published;
        }
      }
    }
    return true;
  };
}

// ---- pairing codes -----------------------------------------------------------------

std::optional<std::string> drawQR(const std::string& text, std::string* error) {
  QRcode* code = nullptr;
  try {
    // The library opens on this first call (util's on-demand forwarders).
    code = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                             QR_ECLEVEL_L);
  } catch (const std::exception&) {
    if (error) *error = "the QR encoder library is not available";
    return std::nullopt;
  }
  if (!code) {
    if (error) *error = "the code does not fit a QR symbol";
    return std::nullopt;
  }
  static const std::string DARK = "\x1b[40m  \x1b[0m", LIGHT = "\x1b[47m  \x1b[0m";
  const int w = code->width;
  std::string out;
  out.reserve(static_cast<size_t>((w + 2) * (w + 2)) * DARK.size() + static_cast<size_t>(w + 2));
  // A quiet zone of one module on every side.
  for (int y = -1; y <= w; ++y) {
    for (int x = -1; x <= w; ++x) {
      const bool dark = y >= 0 && y < w && x >= 0 && x < w && (code->data[y * w + x] & 1);
      out += dark ? DARK : LIGHT;
    }
    out += '\n';
  }
  QRcode_free(code);
  return out;
}

}  // namespace tarvel
