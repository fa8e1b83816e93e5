/*
 * Moves message records through folders of NDJSON files into the messages table. Readers call
 * write_batch, which writes a hidden-from-the-reader part file, syncs it and renames it into
 * place. ingest_spool then visits each declared source, passes the lines through Gate, keeps
 * refused lines aside, commits, and moves the file to the done folder, in that order, so a crash
 * leads to a reread and not to a loss. ingest_records sends in-memory records through the same
 * Gate. Heartbeat files carry a reader's last run by their modification time, which
 * _sync_heartbeat copies into the database.
 */
#include "connectors/messages/spool.hpp"
#include "util/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "context/heartbeats.hpp"
#include "intake/bulk.hpp"
#include "intake/conversation.hpp"
#include "intake/sources.hpp"
#include "modules/scope.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/msg_id.hpp"
#include "util/strict_json.hpp"

namespace kavio::connectors::messages::spool {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// check() walks the keys in this order, so when several are missing or mistyped the first one here
// decides the reason code.
const std::vector<std::string>& REQUIRED() {
  static const std::vector<std::string> keys = {"source", "source_record_id", "sender_raw", "ts", "body"};
  return keys;
}

namespace {

// Records are shallow; anything nested deeper is no record of ours.
constexpr std::size_t MAX_LINE_DEPTH = 64;

// The default argument reads errno at the point of the call, so nothing that may change errno
// should come between the failing system call and this. Pass a code where no system call failed.
[[noreturn]] void fail(const std::string& what, const fs::path& p, int err = errno) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

using util::Fd;

// A rename is sure to survive a power loss only once the folder holding the name has been synced
// as well.
void fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) fail("open folder", dir);
  if (::fsync(fd.get()) != 0) fail("fsync folder", dir);
}

enum class Kind { Missing, Link, Dir, File, Other };

// lstat looks at the entry itself, so a link is reported as a link whatever it points to. A path
// below something that is no folder counts as missing, other errors throw, and out is filled only
// when an entry exists.
Kind kind_of(const fs::path& p, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Kind::Missing;
    fail("lstat", p);
  }
  if (out) *out = st;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISDIR(st.st_mode)) return Kind::Dir;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::Other;
}

// Every missing folder on the way is made 0700 (set explicitly, not left
// to the umask).
void make_private_dirs(const fs::path& dir) {
  fs::path at;
  // Builds the path one part at a time: /a/b/c tries /a, then /a/b, then /a/b/c. A folder that
  // already exists keeps its mode.
  for (const auto& part : fs::absolute(dir).lexically_normal()) {
    at /= part;
    // A trailing slash yields an empty last part, and the root itself is not ours to make.
    if (part.empty() || at == at.root_path()) continue;
    if (::mkdir(at.c_str(), 0700) == 0) {
      if (::chmod(at.c_str(), 0700) != 0) fail("chmod folder", at);
    } else if (errno != EEXIST) {
      fail("create folder", at);
    }
  }
}

// The source folder, created 0700 with its parents when missing; a folder
// that is a link (or no folder) is refused rather than written through.
fs::path source_folder(const SpoolSettings& spool, const std::string& source) {
  const fs::path dir = spool.root / source;
  // A folder already there has every parent: nothing to make on the way
  // (the common case of every heartbeat touch).
  if (kind_of(dir) == Kind::Dir) return dir;
  make_private_dirs(dir);
  // Looked at again because mkdir answers EEXIST for a file or a link just as for a folder, and
  // make_private_dirs lets that pass.
  if (kind_of(dir) != Kind::Dir) fail("spool folder is not a plain folder", dir, ENOTDIR);
  return dir;
}

// No content is written: the modification time is the message. O_NOFOLLOW refuses a link under
// this name, and the explicit fchmod also covers a file that was there with another mode.
void stamp_heartbeat(const fs::path& dir) {
  const fs::path hb = dir / ".heartbeat";
  Fd fd(::open(hb.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail("open heartbeat", hb);
  if (::fchmod(fd.get(), 0600) != 0) fail("chmod heartbeat", hb);
  if (::futimens(fd.get(), nullptr) != 0) fail("stamp heartbeat", hb);
}

// write may take fewer bytes than offered, so the rest is offered again; an interrupted call is
// repeated from the same place.
void write_all(int fd, std::string_view data, const fs::path& p) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", p);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The batch grows under a .part name, which the reader does not list, and gets its .ndjson name
// only when complete and synced. A reader therefore finds either the whole batch or none.
fs::path write_one(const fs::path& dir, const std::string& body) {
  const std::string stem = util::random_hex(32);
  const fs::path part = dir / (stem + ".part");
  const fs::path done = dir / (stem + ".ndjson");
  Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail("create batch", part);
  try {
    if (::fchmod(fd.get(), 0600) != 0) fail("chmod batch", part);
    write_all(fd.get(), body, part);
    if (::fsync(fd.get()) != 0) fail("fsync batch", part);
    // release() gives up ownership first, so Fd does not close the same number a second time, and
    // an error reported by close still stops the rename.
    if (::close(fd.release()) != 0) fail("close batch", part);
    if (::rename(part.c_str(), done.c_str()) != 0) fail("rename batch", part);
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  // Kept outside the try: by now the part file bears its final name, and a failed folder sync
  // should not lead to the clean-up of a finished batch.
  fsync_dir(dir);
  return done;
}

// Python's str() of a JSON scalar that is a string or a number.
std::optional<std::string> scalar_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return util::float_repr(v.get<double>());
  // A boolean, null, array or object has no text form here; check() reports such a value in a
  // required field as the wrong type.
  return std::nullopt;
}

bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The stored time, or none unless the text is an ISO date-time with a UTC
// offset of exactly zero.
std::optional<std::string> zero_offset_time(const std::string& ts) {
  // "2026-03-01T12:00:00+00:00" passes and is stored as "2026-03-01T12:00:00Z"; the same text with
  // "+01:00" gives none. One stored form keeps times comparable as text.
  const bool zulu = !ts.empty() && ts.back() == 'Z';
  const bool plus_zero = ts.size() > 6 && (ts.compare(ts.size() - 6, 6, "+00:00") == 0 || ts.compare(ts.size() - 6, 6, "-00:00") == 0);
  if (!zulu && !plus_zero) return std::nullopt;
  const auto at = util::parse_iso_instant(ts, false);
  if (!at) return std::nullopt;
  return util::iso_utc(*at);
}

// A parsed, checked line: every column of the insert.
struct Record {
  std::string source_record_id, sender_raw, ts, body, attachments_meta, kind;
  std::optional<std::string> chat_id, sender_name, subject, provider_identity, message_id, reply_to, references;
  // Both are kept as 0 or 1, the form the insert binds.
  int is_from_me = 0;
  int headers_captured = 0;
  intake::bulk::Columns bulk;
};

// Only the pointer is stored, so reason must be a string that outlives the call, such as one of
// the fixed codes.
std::optional<Record> refuse(const char** why, const char* reason) {
  if (why) *why = reason;
  return std::nullopt;
}

// The checked record, or none with *why set to the fixed reason code.
std::optional<Record> check(std::string_view raw_line, const std::string& source, const char** why) {
  // Checked before strip(), which would mend the bytes.
  if (!util::is_valid_utf8(raw_line)) return refuse(why, REFUSED_INVALID_UTF8);
  const std::string line = privacy::strip(raw_line);
  if (line.empty()) return refuse(why, REFUSED_BLANK);
  auto parsed = util::try_parse_strict_json(line, nullptr, MAX_LINE_DEPTH);
  if (!parsed) return refuse(why, REFUSED_INVALID_JSON);
  if (!parsed->is_object()) return refuse(why, REFUSED_NOT_AN_OBJECT);
  const ordered_json& obj = *parsed;
  // The record's own source is only checked for being there and scalar. The value stored is the
  // source argument, which for spooled files is the folder's name.
  for (const auto& k : REQUIRED()) {
    auto it = obj.find(k);
    if (it == obj.end()) return refuse(why, REFUSED_MISSING_FIELD);
    // Asked before scalar_text, which accepts numbers: a ts of 1772366400 gets its own reason code
    // here instead of being taken as text.
    if (k == "ts" && it->is_number()) return refuse(why, REFUSED_TS_NOT_TEXT);
    if (!scalar_text(*it)) return refuse(why, REFUSED_WRONG_TYPE);
  }
  Record r;
  // True means there is nothing to object to, including a key that is absent or null; false means
  // a value is present that has no text form.
  auto optional_scalar = [&](const char* key, std::optional<std::string>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    out = scalar_text(*it);
    return out.has_value();
  };
  if (!optional_scalar("chat_id", r.chat_id)) return refuse(why, REFUSED_WRONG_TYPE);
  if (!optional_scalar("sender_name", r.sender_name)) return refuse(why, REFUSED_WRONG_TYPE);
  if (r.sender_name) {
    r.sender_name = privacy::strip(*r.sender_name);
    // A name made of white space counts as no name, so it cannot later be written over an empty
    // sender_name.
    if (r.sender_name->empty()) r.sender_name.reset();
  }
  // These fields are read for mail alone. Another source carrying them is not refused; they are
  // simply not looked at.
  if (source == "mail") {
    if (auto it = obj.find("subject"); it != obj.end() && !it->is_null()) {
      if (!it->is_string()) return refuse(why, REFUSED_WRONG_TYPE);
      r.subject = it->get<std::string>();
    }
    // What a reply needs: the original's Message-ID and its Reply-To.
    if (auto it = obj.find("message_id"); it != obj.end() && !it->is_null()) {
      if (!it->is_string()) return refuse(why, REFUSED_WRONG_TYPE);
      r.message_id = util::msg_id(it->get<std::string>());
    }
    if (auto it = obj.find("reply_to"); it != obj.end() && !it->is_null()) {
      if (!it->is_string()) return refuse(why, REFUSED_WRONG_TYPE);
      r.reply_to = privacy::strip(it->get<std::string>());
      if (r.reply_to->empty()) r.reply_to.reset();
    }
    if (auto it = obj.find("references"); it != obj.end() && !it->is_null()) {
      if (!it->is_string()) return refuse(why, REFUSED_WRONG_TYPE);
      r.references = util::msg_id_chain(it->get<std::string>());
    }
    if (auto it = obj.find("provider_identity"); it != obj.end() && !it->is_null()) {
      // Anything but 64 lower-case hex digits refuses the whole line, not just this field.
      if (!it->is_string() || !is_lower_hex64(it->get<std::string>())) return refuse(why, REFUSED_PROVIDER_IDENTITY);
      r.provider_identity = it->get<std::string>();
    }
  }
  const ordered_json& ts = obj["ts"];
  if (!ts.is_string()) return refuse(why, REFUSED_TS_NOT_TEXT);
  auto stored = zero_offset_time(ts.get<std::string>());
  if (!stored) {
    // Any instant is refused unless written in UTC; text that names none is another case.
    const bool instant = util::parse_iso_instant(ts.get<std::string>(), true).has_value();
    // "2026-03-01T13:00:00+01:00" names an instant and is refused as not UTC, while "yesterday" is
    // refused as invalid.
    return refuse(why, instant ? REFUSED_TS_NOT_UTC : REFUSED_TS_INVALID);
  }
  r.ts = *stored;
  r.bulk = intake::bulk::fields_from_record(obj);
  // A mail record carrying its bulk verdict was classified from its headers
  // already; only rows without one wait for the header backfill.
  r.headers_captured = source == "mail" && obj.contains("is_bulk") ? 1 : 0;
  // The three dereferences rely on the loop over REQUIRED() above, which has shown that these keys
  // exist and have a text form. A key dropped from that list would need its own test here.
  r.source_record_id = *scalar_text(obj["source_record_id"]);
  r.sender_raw = *scalar_text(obj["sender_raw"]);
  r.body = *scalar_text(obj["body"]);
  // Only a JSON true or the integer 1 say the owner sent it; "false" is text.
  if (auto it = obj.find("is_from_me"); it != obj.end()) {
    if ((it->is_boolean() && it->get<bool>()) || (it->is_number_integer() && it->get<std::int64_t>() == 1) ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() == 1))
      r.is_from_me = 1;
  }
  auto att = obj.find("attachments_meta");
  // An absent or empty value is stored as an empty JSON list, so the column always holds JSON
  // text.
  r.attachments_meta = att == obj.end() || !util::truthy(*att) ? "[]" : util::json_text(*att);
  r.kind = intake::conversation::classify(source, r.chat_id);
  return r;
}

}  // namespace

// The gate's statements, prepared once per pass. Outside the unnamed
// namespace: LineGate::Impl, which the header declares, holds one.
class Gate {
 public:
  // A row whose source and source_record_id are known is left untouched by the insert, which run()
  // reports as a duplicate. The three updates differ in how far a learnt name spreads: one chat,
  // direct and unknown conversations, or all of the sender's rows; none replaces a name already
  // there.
  explicit Gate(store::Db& con)
      : insert_(con.prepare(
            "INSERT INTO messages (source, source_record_id, chat_id, sender_raw, ts, body, is_from_me,"
            " attachments_meta, sender_name, conversation_kind, is_bulk, bulk_reason, unsubscribe_http,"
            " unsubscribe_mailto, unsubscribe_one_click, subject, provider_identity, headers_captured, message_id,"
            " reply_to, mail_references)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)"
            " ON CONFLICT(source, source_record_id) DO NOTHING")),
        name_in_chat_(con.prepare(
            "UPDATE messages SET sender_name = ?1 WHERE source = ?2 AND sender_raw = ?3 AND chat_id IS ?4"
            " AND (sender_name IS NULL OR sender_name = '')")),
        name_direct_(con.prepare(
            "UPDATE messages SET sender_name = ?1 WHERE source = ?2 AND sender_raw = ?3"
            " AND (sender_name IS NULL OR sender_name = '') AND conversation_kind IN ('direct', 'unknown')")),
        name_any_(con.prepare(
            "UPDATE messages SET sender_name = ?1 WHERE source = ?2 AND sender_raw = ?3"
            " AND (sender_name IS NULL OR sender_name = '')")) {}

  // Neither commits nor rolls back: the caller decides how many lines form one transaction. A
  // database error after a good check comes back as an outcome, with text and code in the optional
  // arguments.
  LineOutcome run(std::string_view line, const std::string& source, const char** why = nullptr,
                  std::string* db_error = nullptr, int* db_code = nullptr) {
    std::optional<Record> r;
    try {
      // Whatever check() throws is treated as a bad line, so one odd record cannot stop the batch
      // around it.
      r = check(line, source, why);
    } catch (const std::exception&) {
      r.reset();
      if (why) *why = REFUSED_INVALID_JSON;
    }
    if (!r) return LineOutcome::Rejected;
    try {
      insert_.reset();
      // The order must follow ?1 to ?21 in the insert; two values swapped here would land in each
      // other's columns.
      insert_.bind_all({source, r->source_record_id, r->chat_id, r->sender_raw, r->ts, r->body, r->is_from_me,
                        r->attachments_meta, r->sender_name, r->kind, r->bulk.is_bulk, r->bulk.bulk_reason,
                        r->bulk.unsubscribe_http, r->bulk.unsubscribe_mailto, r->bulk.unsubscribe_one_click,
                        r->subject, r->provider_identity, r->headers_captured, r->message_id, r->reply_to,
                        r->references});
      const std::int64_t added = insert_.run();
      // Also done for duplicates, and for earlier rows of the same sender that have no name yet,
      // so a name that arrives late still fills them in.
      if (r->sender_name) {
        // A name learnt in a WhatsApp group names the sender in that group only.
        const bool whatsapp = source == "whatsapp";
        store::Stmt& st = whatsapp && r->kind != intake::conversation::DIRECT ? name_in_chat_
                          : whatsapp                                          ? name_direct_
                                                                              : name_any_;
        st.reset();
        st.bind(1, *r->sender_name).bind(2, source).bind(3, r->sender_raw);
        // Only this statement has a fourth parameter. Its IS comparison also matches rows whose
        // chat_id is NULL.
        if (&st == &name_in_chat_) st.bind(4, r->chat_id);
        st.run();
      }
      // The outcome reflects the insert alone; names filled in by the update do not make a
      // duplicate count as inserted.
      return added > 0 ? LineOutcome::Inserted : LineOutcome::Duplicate;
    } catch (const store::SqliteError& e) {
      if (db_error) *db_error = e.what();
      if (db_code) *db_code = e.extended_code();
      return LineOutcome::DatabaseError;
    }
  }

 private:
  store::Stmt insert_, name_in_chat_, name_direct_, name_any_;
};

namespace {

// Whole file through a descriptor that never follows a link; none when the
// path turned out to be no regular file.
std::optional<std::string> read_plain_file(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // With O_NOFOLLOW, a link as the last part of the path makes open fail with ELOOP, which is an
    // answer here and not an error.
    if (errno == ELOOP) return std::nullopt;
    fail("open batch", p);
  }
  struct stat st {};
  // The descriptor is examined, not the path, so the answer holds for the very file that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) fail("stat batch", p);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  // The size is only a hint for the buffer; the loop reads until the end, even if the file has
  // grown.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read batch", p);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names of the entries in dir ending in suffix, ascending.
std::vector<std::string> names_ending(const fs::path& dir, std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // A name consisting of the suffix alone is left out. The sorting makes passes repeatable, but
    // batch names are random, so it says nothing about which batch was written first.
    if (ends_with(name, suffix) && name.size() > suffix.size()) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void linked(const std::string& source) {
  std::cerr << "quendo: spool " << source << ": symbolic link left in place" << std::endl;
}

void prune_done(const fs::path& done, const util::Clock& clock) {
  const auto cutoff = clock.now() - std::chrono::hours(24 * DONE_KEEP_DAYS);
  for (const auto& name : names_ending(done, ".ndjson")) {
    const fs::path p = done / name;
    struct stat st {};
    if (kind_of(p, &st) != Kind::File) continue;
    const auto mtime = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)) +
                       std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // A rename keeps the modification time, so a batch's age counts from when it was written and
    // not from when it was moved here. A file already gone is no error.
    if (mtime < cutoff && ::unlink(p.c_str()) != 0 && errno != ENOENT) fail("prune", p);
  }
}

}  // namespace

void touch_heartbeat(const SpoolSettings& spool, const std::string& source) {
  stamp_heartbeat(source_folder(spool, source));
}

// Packs records in order and starts a new file when the next line would pass the limit. With 1
// MiB, lines of 600, 300 and 200 KiB give one file of 900 KiB and one of 200 KiB. If a later write
// throws, files already written stay.
std::vector<fs::path> write_batch(const SpoolSettings& spool, const std::string& source,
                                  const std::vector<ordered_json>& records) {
  const fs::path dir = source_folder(spool, source);
  std::vector<fs::path> written;
  std::string body;
  std::size_t oversized = 0;
  for (const auto& rec : records) {
    std::string line = util::json_text(rec);
    line += '\n';
    // Such a line would not fit even in a file of its own, so it is left out and counted; the
    // newline is part of the size.
    if (line.size() > MAX_BATCH_BYTES) {
      ++oversized;
      continue;
    }
    if (!body.empty() && body.size() + line.size() > MAX_BATCH_BYTES) {
      written.push_back(write_one(dir, body));
      body.clear();
    }
    body += line;
  }
  if (!body.empty()) written.push_back(write_one(dir, body));
  if (oversized)
    std::cerr << "quendo: spool " << source << ": " << oversized << " record(s) above 1 MiB left out" << std::endl;
  // Stamped last, so a write that throws leaves the heartbeat at its old time. An empty list of
  // records still stamps it.
  stamp_heartbeat(dir);
  return written;
}

// Prepares all four statements for one line and does not commit. For many lines use LineGate,
// which keeps them prepared. The try also covers the preparing, which may throw before run() is
// reached.
LineOutcome ingest_line(store::Db& con, std::string_view line, const std::string& source) {
  try {
    Gate gate(con);
    return gate.run(line, source);
  } catch (const store::SqliteError&) {
    return LineOutcome::DatabaseError;
  }
}

struct LineGate::Impl {
  Gate gate;
};

LineGate::LineGate(store::Db& con) : impl_(new Impl{Gate(con)}) {}
LineGate::~LineGate() = default;

LineOutcome LineGate::run(std::string_view line, const std::string& source, const char** why) {
  try {
    return impl_->gate.run(line, source, why);
  } catch (const store::SqliteError&) {
    return LineOutcome::DatabaseError;
  }
}

void prune_done_folder(const fs::path& done, const util::Clock& clock) { prune_done(done, clock); }

// Tries "a.ndjson", then "a.1.ndjson", "a.2.ndjson" and so on. RENAME_NOREPLACE makes the kernel
// refuse a taken name in the same step, so no other process can slip a file in between a check and
// the move. It gives up with an error once number 10000 is taken too.
fs::path move_keeping_both(const fs::path& file, const fs::path& dir, const std::string& name) {
  const fs::path plain(name);
  const std::string stem = plain.stem().string(), ext = plain.extension().string();
  for (unsigned n = 0;; ++n) {
    const fs::path target = dir / (n == 0 ? name : stem + "." + std::to_string(n) + ext);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST || n >= 10000) fail("move batch", file);
  }
}

// Writes one JSON row per refused line, with its number, reason and text, to a file named after
// the batch. The name is fixed, so refusals of the same batch read again replace the earlier file
// instead of adding to it.
void keep_refused_lines(const fs::path& source_dir, const std::string& name, const std::vector<RefusedLine>& lines) {
  if (lines.empty()) return;
  const fs::path dir = source_dir / REJECTED_DIR;
  const Kind k = kind_of(dir);
  if (k == Kind::Missing) make_private_dirs(dir);
  else if (k != Kind::Dir) fail("rejected folder is not a plain folder", dir, ENOTDIR);
  std::string body;
  for (const auto& l : lines) {
    ordered_json row = ordered_json::object();
    row["number"] = l.number;
    row["reason"] = l.reason;
    row["line"] = l.line;
    // A line that is no UTF-8 is kept with its bad bytes replaced.
    body += row.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    body += '\n';
  }
  const fs::path target = dir / (name + REJECTED_LINES_SUFFIX);
  // The leading dot keeps a half-written file out of recent_refusals, which skips such names.
  const fs::path part = dir / ("." + util::random_hex(16) + ".part");
  Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail("create refused lines", part);
  try {
    if (::fchmod(fd.get(), 0600) != 0) fail("chmod refused lines", part);
    write_all(fd.get(), body, part);
    if (::fsync(fd.get()) != 0) fail("fsync refused lines", part);
    if (::close(fd.release()) != 0) fail("close refused lines", part);
    // A rename would replace a link without a word; here a link under the target's name stops the
    // write instead.
    if (kind_of(target) == Kind::Link) fail("refused lines file is a link", target, ELOOP);
    if (::rename(part.c_str(), target.c_str()) != 0) fail("rename refused lines", part);
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
  fsync_dir(dir);
}

// Moves a whole batch out of the spool without reading it. False means there was no regular file
// of that name, a link included, and nothing was moved.
bool set_batch_aside(const fs::path& source_dir, const std::string& name) {
  const fs::path file = source_dir / name;
  if (kind_of(file) != Kind::File) return false;
  const fs::path dir = source_dir / REJECTED_DIR;
  const Kind k = kind_of(dir);
  if (k == Kind::Missing) make_private_dirs(dir);
  else if (k != Kind::Dir) fail("rejected folder is not a plain folder", dir, ENOTDIR);
  const fs::path target = move_keeping_both(file, dir, name);
  // Kept for DONE_KEEP_DAYS from now, however long it waited in the spool.
  if (::utimensat(AT_FDCWD, target.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
    fail("stamp refused batch", target);
  return true;
}

void prune_rejected_folder(const fs::path& source_dir, const util::Clock& clock) {
  const fs::path dir = source_dir / REJECTED_DIR;
  if (kind_of(dir) != Kind::Dir) return;
  const auto cutoff = clock.now() - std::chrono::hours(24 * DONE_KEEP_DAYS);
  // Unlike in the done folder, plain files of any name are pruned here, which also clears .part
  // files left by a crash.
  for (const auto& e : fs::directory_iterator(dir)) {
    const fs::path p = e.path();
    struct stat st {};
    if (kind_of(p, &st) != Kind::File) continue;
    const auto mtime = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
    if (mtime < cutoff && ::unlink(p.c_str()) != 0 && errno != ENOENT) fail("prune", p);
  }
}

// Looks at the rejected folder's plain files of the last 24 hours by modification time. Files with
// the refused-lines suffix add their number of lines; any other file counts as one refused file.
Refusals recent_refusals(const fs::path& source_dir, const util::Clock& clock) {
  Refusals out;
  const fs::path dir = source_dir / REJECTED_DIR;
  if (kind_of(dir) != Kind::Dir) return out;
  const auto since = clock.now() - std::chrono::hours(24);
  for (const auto& e : fs::directory_iterator(dir)) {
    const fs::path p = e.path();
    const std::string name = p.filename().string();
    if (name.empty() || name[0] == '.') continue;
    struct stat st {};
    if (kind_of(p, &st) != Kind::File) continue;
    if (std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec)) < since) continue;
    if (!ends_with(name, REJECTED_LINES_SUFFIX)) {
      ++out.files;
      continue;
    }
    auto text = read_plain_file(p);
    // The newlines equal the rows, because a line break inside a refused line is escaped in its
    // JSON text.
    if (text) out.lines += std::count(text->begin(), text->end(), '\n');
  }
  return out;
}

// One file and three lines give "1 refused file(s) and 3 refused line(s) in the last day"; none of
// either gives an empty text. is_refusals_clause recognises this wording, so the two must change
// together.
std::string refusals_note(const Refusals& r) {
  std::string note;
  if (r.files > 0) note = std::to_string(r.files) + " refused file(s)";
  if (r.lines > 0) note += (note.empty() ? "" : " and ") + std::to_string(r.lines) + " refused line(s)";
  if (!note.empty()) note += " in the last day";
  return note;
}

bool is_refusals_clause(std::string_view clause) {
  static constexpr std::string_view tail = " in the last day";
  return clause.size() > tail.size() && clause.substr(clause.size() - tail.size()) == tail &&
         (clause.find(" refused file(s)") != std::string_view::npos ||
          clause.find(" refused line(s)") != std::string_view::npos);
}

// Puts the current count in place of an old one: "a; 2 refused line(s) in the last day" with a new
// count of 1 becomes "a; 1 refused line(s) in the last day". An empty refusals text just removes
// the old clause, and the other clauses keep their order.
std::string with_refusals(std::string_view note, const std::string& refusals) {
  std::string out;
  for (std::size_t at = 0; at < note.size();) {
    std::size_t end = note.find("; ", at);
    if (end == std::string_view::npos) end = note.size();
    const std::string_view clause = note.substr(at, end - at);
    if (!clause.empty() && !is_refusals_clause(clause)) {
      if (!out.empty()) out += "; ";
      out += clause;
    }
    at = end + 2;
  }
  if (!refusals.empty()) out += (out.empty() ? "" : "; ") + refusals;
  return out;
}

int inserted_from_line(store::Db& con, std::string_view line, const std::string& source) {
  return ingest_line(con, line, source) == LineOutcome::Inserted ? 1 : 0;
}

bool _collect_allowed(store::Db& con, const std::string& source) {
  return accounts::permission(con, source, accounts::Flag::Collect);
}

// The way in for records that never were files. They are turned into text and pass the same checks
// as spooled lines, but refused ones are not kept. A database error rolls back and answers 0, even
// if some rows had been added.
long long ingest_records(store::Db& con, const std::string& source, const std::vector<ordered_json>& records,
                         const util::Clock& clock) {
  if (!_collect_allowed(con, source)) return 0;
  if (!modules::scope::gate(con, clock, source)) return 0;
  long long added = 0;
  try {
    Gate gate(con);
    for (const auto& rec : records) {
      std::string line;
      try {
        line = util::json_text(rec, util::JsonForm::Compact);
      } catch (const std::exception&) {
        continue;   // no JSON text (NaN, bad UTF-8): the gate would refuse it too
      }
      switch (gate.run(line, source)) {
        case LineOutcome::Inserted: ++added; break;
        case LineOutcome::DatabaseError: con.rollback(); return 0;
        // Duplicates and refused records are passed over and do not add to the result.
        default: break;
      }
    }
    con.commit();
  } catch (const store::SqliteError&) {
    con.rollback();
    return 0;
  }
  return added;
}

// Serves both to write the note and to recognise it later, by comparing the full text. If the
// wording changes, a note already stored in the old words is no longer taken for our own.
constexpr const char* PAIRING_NOTE =
    " session logged out — re-pair with: ops/tarvel/tarvel -pair (scan from WhatsApp > Linked Devices)";

// Copies the heartbeat file's time into the connector's row. A pairing marker beside the file, of
// whatever kind, adds an error to it. Without a heartbeat file the row is touched only when the
// marker is there.
void _sync_heartbeat(store::Db& con, const std::string& source, const fs::path& hb) {
  const auto* s = intake::sources::by_id(source);
  // A source that is not declared is tracked under its own id.
  const std::string connector = s ? s->heartbeat_key() : source;
  const Kind pairing = kind_of(hb.parent_path() / ".needs-pairing");
  std::string error;
  if (pairing != Kind::Missing)
    error = source + PAIRING_NOTE;
  struct stat st {};
  if (kind_of(hb, &st) != Kind::File) {
    if (!error.empty()) context::heartbeats::failure(con, connector, error, /*empty_first_ok=*/true);
    return;
  }
  const auto mtime = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
  const std::string at = util::iso_utc(mtime);
  if (!error.empty()) {
    context::heartbeats::run(con, connector, at, error);
    return;
  }
  // A cleared marker clears only the marker's own note: an error the source's
  // reader wrote (a refused mail folder) stays until that reader reads cleanly.
  const auto row = context::heartbeats::get(con, connector);
  const bool own_note = row && row->last_error && *row->last_error == source + PAIRING_NOTE;
  // With no error stored, or just the pairing note, the run is recorded as good; with another
  // error only the time moves on.
  if (!row || !row->last_error || row->last_error->empty() || own_note)
    context::heartbeats::run(con, connector, at, std::nullopt);
  else
    context::heartbeats::touch(con, connector, at);
}

long long ingest_spool(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const SpoolHooks& hooks) {
  const fs::path root = read_spool_settings(cfg).root;
  // The root is the owner's setting and may be a link; below it nothing is followed.
  std::error_code ec;
  // The error code form keeps a missing or unreadable root from throwing; there is then simply
  // nothing to do.
  if (!fs::is_directory(root, ec)) return 0;
  std::vector<std::string> ids;
  // Only folders named after a declared source are visited, and sorting gives a fixed order.
  for (const auto& s : intake::sources::declared()) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end());
  long long total = 0;
  for (const auto& source : ids) {
    const fs::path dir = root / source;
    const Kind k = kind_of(dir);
    if (k == Kind::Link) {
      linked(source);
      continue;
    }
    if (k != Kind::Dir) continue;
    // Both permission checks come before a batch is opened, so the files of a source that is
    // switched off stay where they are and can be read once it is allowed again.
    if (!_collect_allowed(con, source)) continue;
    if (!modules::scope::gate(con, clock, source)) continue;
    const fs::path done = dir / "done";
    const Kind dk = kind_of(done);
    if (dk == Kind::Missing) {
      make_private_dirs(done);
    } else if (dk != Kind::Dir) {
      if (dk == Kind::Link) linked(source);
      continue;   // never moved through a link or onto a file
    }
    long long skipped = 0;
    Gate gate(con);
    for (const auto& name : names_ending(dir, ".ndjson")) {
      const fs::path file = dir / name;
      const Kind fk = kind_of(file);
      if (fk == Kind::Link) {
        linked(source);
        continue;
      }
      if (fk != Kind::File) continue;
      auto text = read_plain_file(file);
      if (!text) {
        linked(source);   // swapped for a link after the listing
        continue;
      }
      long long added = 0;
      std::size_t start = 0, number = 0;
      std::vector<RefusedLine> refused;
      // Each file is one transaction. number counts from 1 and includes blank lines, so it matches
      // the line as an editor shows it; a last line without a newline is read too.
      while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        std::string_view line(text->data() + start, end - start);
        start = end + 1;
        ++number;
        std::string db_error;
        int db_code = 0;
        const char* why = nullptr;
        switch (gate.run(line, source, &why, &db_error, &db_code)) {
          case LineOutcome::Inserted: ++added; break;
          case LineOutcome::Duplicate: break;
          case LineOutcome::Rejected:
            // Blank lines are refused by the gate as well, but they are neither counted nor kept.
            if (!privacy::strip(line).empty()) {
              ++skipped;
              // Drops the carriage return of a CRLF file, so the kept text is the line itself.
              if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
              // The text is copied, since the view points into a buffer that lives only as long as
              // this file's turn.
              refused.push_back({number, why ? why : REFUSED_INVALID_JSON, std::string(line)});
            }
            break;
          case LineOutcome::DatabaseError:
            // Undoes this file's rows while files committed earlier stay. The batch has not been
            // moved, so the next pass reads it again from the start; the exception ends the pass
            // for the remaining sources too.
            con.rollback();
            throw store::SqliteError(db_code, db_error);
        }
      }
      // Kept before the rows commit: a rerun after a crash rewrites it.
      keep_refused_lines(dir, name, refused);
      // Committed before the move on purpose. A crash in between leaves the file in the spool, and
      // reading it again finds its rows as duplicates; the other order could archive a batch whose
      // rows were never stored.
      con.commit();
      total += added;
      // Runs in the gap between commit and move, while the file is still at its spool path.
      if (hooks.after_commit) hooks.after_commit(file);
      move_keeping_both(file, done, name);
    }
    // The count covers all files of this source in this pass.
    if (skipped)
      std::cerr << "quendo: spool " << source << ": " << skipped << " refused line(s) kept in "
                << (dir / REJECTED_DIR).string() << std::endl;
    prune_done(done, clock);
    prune_rejected_folder(dir, clock);
    // Done even when the source had no batch, since a reader with nothing new only stamps its
    // heartbeat.
    _sync_heartbeat(con, source, dir / ".heartbeat");
  }
  // Takes in the heartbeat rows written after the last file's commit.
  con.commit();
  return total;
}

}  // namespace kavio::connectors::messages::spool
