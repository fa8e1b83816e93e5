/*
 * Tracks each batch as a row in native_ingress_attempts, going from pending to done, plus an
 * envelope file named after the batch id and payload digest. register_batch commits the row before
 * it puts the file; process reads the payload back, commits the apply's rows, receipt and done
 * state together, and acks the file last. A crash therefore leaves either a pending row to retry
 * or a done row whose leftover file cleanup_step reaches later. drain joins the parts: pending
 * selects due rows, process runs them, and record_failure postpones those that throw. The applies
 * and the step hook are process-wide and are set and copied out under one mutex.
 */
#include "mcp/ingress.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <regex>

#include "connectors/ingress/ingress_buffer.hpp"
#include "connectors/messages/spool.hpp"
#include "mcp/native_sources.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"
#include "util/seams.hpp"

namespace kavio::mcp::ingress {

namespace fs = std::filesystem;
namespace buffer = connectors::ingress_buffer;

namespace {

constexpr const char* INVALID_KIND = "Invalid ingress kind";
constexpr const char* INVALID_IDENTITY = "Invalid ingress identity";
constexpr const char* CONFLICT = "Ingress attempt identity conflict";
constexpr const char* DIGEST_CHANGED = "Ingress digest changed during publication";
constexpr const char* TOO_LARGE = "Ingress batch exceeds limit";
constexpr const char* UNKNOWN_ATTEMPT = "Unknown ingress attempt";
constexpr const char* MISMATCH = "Ingress source identity mismatch";
constexpr const char* INVALID_LIMIT = "Invalid ingress batch limit";
constexpr const char* NOT_PUBLISHED = "Pending ingress payload not published";
constexpr const char* UNKNOWN_SOURCE = "Unknown ingress source";
constexpr const char* ATTEMPT_FAILED = "Ingress attempt failed";

// The mutex is not recursive, so callables are copied out under the lock and run after it is
// released. An apply or hook can then call set_apply without deadlocking.
struct Registry {
  std::mutex mutex;
  std::map<std::string, Apply> applies;
  std::function<void(std::string_view)> hook;
};

Registry& registry() {
  // Built on first use, so a registration made during another source file's static initialization
  // still finds it constructed.
  static Registry r;
  return r;
}

void step(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(registry().mutex);
    hook = registry().hook;
  }
  if (hook) hook(name);
}

bool valid_kind(const std::string& kind) {
  const auto& k = KINDS();
  return std::find(k.begin(), k.end(), kind) != k.end();
}

bool valid_batch_id(const std::string& id) {
  // The id becomes part of a file name. With no slash or dot allowed, an id such as "../x" is
  // refused before any path is built from it.
  static const std::regex form("^[A-Za-z0-9_-]{1,100}$");
  return std::regex_match(id, form);
}

struct Attempt {
  std::string digest, state;
  std::int64_t attempt_count = 0;
  std::optional<std::string> receipt;
};

// Opens no transaction of its own. Read outside one, the result may be stale by the next
// statement, which is why process reads again after taking the write lock.
std::optional<Attempt> read_attempt(store::Db& con, const std::string& kind, const std::string& batch_id) {
  auto row = con.query_one(
      "SELECT payload_sha256, state, attempt_count, receipt_json FROM native_ingress_attempts"
      " WHERE kind = ? AND batch_id = ?",
      {kind, batch_id});
  if (!row) return std::nullopt;
  return Attempt{row->get_text("payload_sha256"), row->get_text("state"), row->opt_int("attempt_count").value_or(0),
                 row->opt_text("receipt_json")};
}

fs::path kind_folder(const Json& cfg, const std::string& kind) {
  return connectors::messages::read_spool_settings(cfg).root / "native-ingress" / kind;
}

fs::path published_path(const Json& cfg, const std::string& kind, const std::string& batch_id,
                        const std::string& digest) {
  // With the digest in the name, two payloads sent under one batch id map to two different files.
  return kind_folder(cfg, kind) / (batch_id + "-" + digest + ".json");
}

// A second place where the payload may lie: register_batch and drain accept a file here as well as
// at published_path.
fs::path staged(const Json& cfg, const std::string& kind, const std::string& batch_id, const std::string& digest) {
  return kind_folder(cfg, kind) / ("." + batch_id + "-" + digest + ".pending.json");
}

// Anything at the path, a symbolic link included.
bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool regular_not_link(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a regular file yields false.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string now_text(const util::Clock& clock) { return util::iso_utc(clock.now()); }

// An absent or unparsable receipt becomes an empty object, so a done attempt still gets an answer.
Json parse_receipt(const std::optional<std::string>& text) {
  if (!text) return Json::object();
  auto v = util::try_parse_strict_json(*text);
  return v ? *v : Json::object();
}

int checked_limit(const Json& limit) {
  // Booleans and fractions are no integers; a number read off the wire may be held unsigned.
  if (!limit.is_number_integer()) throw util::ValueError(INVALID_LIMIT);
  // Compared while still unsigned, so a value such as 2^63 is refused before the conversion to a
  // signed type.
  if (limit.is_number_unsigned() && limit.get<std::uint64_t>() > static_cast<std::uint64_t>(MAX_LIMIT))
    throw util::ValueError(INVALID_LIMIT);
  const std::int64_t n =
      limit.is_number_unsigned() ? static_cast<std::int64_t>(limit.get<std::uint64_t>()) : limit.get<std::int64_t>();
  // 1 and 128 pass, 0 and 129 throw; the narrowing to int below cannot overflow.
  if (n < 1 || n > MAX_LIMIT) throw util::ValueError(INVALID_LIMIT);
  return static_cast<int>(n);
}

// One step of the walk over done rows: the leftover envelopes of up to 64
// of them (a crash between a commit and its deletion), the cursor moved on.
void cleanup_step(store::Db& con, const Json& cfg) {
  // SQLite refuses a BEGIN inside an open transaction, so the caller's is ended first. Whatever
  // the caller had written so far is thereby committed.
  con.commit();
  store::ImmediateTx tx(con);
  auto cursor = con.query_one("SELECT last_updated_at, last_kind, last_batch_id FROM native_ingress_scan WHERE id = 1");
  constexpr const char* COLUMNS = "SELECT kind, batch_id, payload_sha256, updated_at FROM native_ingress_attempts";
  std::vector<store::Row> rows;
  // The row comparison goes by updated_at, then kind, then batch_id, so rows sharing one timestamp
  // are not skipped when a page ends between them.
  if (cursor && cursor->opt_text("last_updated_at"))
    rows = con.query(std::string(COLUMNS) +
                         " WHERE state = 'done' AND (updated_at, kind, batch_id) > (?, ?, ?)"
                         " ORDER BY updated_at, kind, batch_id LIMIT ?",
                     {*cursor->opt_text("last_updated_at"), cursor->opt_text("last_kind").value_or(""),
                      cursor->opt_text("last_batch_id").value_or(""), CLEANUP_ROWS});
  // Past the last row the walk starts over. With 150 done rows, successive calls take 64, 64 and
  // 22 rows, and the fourth begins again at the oldest.
  if (rows.empty())
    rows = con.query(std::string(COLUMNS) + " WHERE state = 'done' ORDER BY updated_at, kind, batch_id LIMIT ?",
                     {CLEANUP_ROWS});
  if (rows.empty()) {
    con.exec("DELETE FROM native_ingress_scan WHERE id = 1");
    tx.commit();
    return;
  }
  const fs::path base = connectors::messages::read_spool_settings(cfg).root / "native-ingress";
  // When the base folder is a symbolic link no file is touched, yet the cursor still moves on.
  if (!is_link(base))
    for (const auto& r : rows) {
      const std::string& kind = r.get_text("kind");
      // The kind read from the table is used as a folder name, so one outside KINDS is skipped.
      if (!valid_kind(kind)) continue;
      const fs::path file = base / kind / (r.get_text("batch_id") + "-" + r.get_text("payload_sha256") + ".json");
      // A missing file or folder is no error; ack refuses links itself.
      store::sync_deferred_commits();
      // If this throws, the cursor below is not written and the next call starts from the same
      // page.
      buffer::ack(file, r.get_text("payload_sha256"));
    }
  // Both queries sort ascending, so the last row is the furthest point reached. The fixed id 1
  // keeps the cursor a single row.
  const auto& last = rows.back();
  con.exec(
      "INSERT INTO native_ingress_scan (id, last_updated_at, last_kind, last_batch_id) VALUES (1, ?, ?, ?)"
      " ON CONFLICT(id) DO UPDATE SET last_updated_at = excluded.last_updated_at, last_kind = excluded.last_kind,"
      " last_batch_id = excluded.last_batch_id",
      {last.get_text("updated_at"), last.get_text("kind"), last.get_text("batch_id")});
  tx.commit();
}

void record_failure(store::Db& con, const util::Clock& clock, const std::string& kind, const std::string& batch_id) {
  // The failed attempt may have left a transaction open; its partial writes must not be kept, and
  // the new transaction could not begin inside it.
  if (con.in_transaction()) con.rollback();
  store::ImmediateTx tx(con);
  auto row = read_attempt(con, kind, batch_id);
  // process can throw after its commit, for example while acking. The row is then done and must
  // not be counted or delayed.
  if (row && row->state == "pending") {
    // A row with two earlier failures gets n = 3, so it falls due 120 seconds from now.
    const std::int64_t n = row->attempt_count + 1;
    const auto now = clock.now();
    con.exec(
        "UPDATE native_ingress_attempts SET attempt_count = ?, retry_after = ?, updated_at = ?"
        " WHERE kind = ? AND batch_id = ? AND state = 'pending'",
        {n, util::iso_utc(now + std::chrono::seconds(retry_delay(n))), util::iso_utc(now), kind, batch_id});
  }
  tx.commit();
}

}  // namespace

const std::vector<std::string>& KINDS() {
  static const std::vector<std::string> v{"observations", "companion-senses", "companion-conversations"};
  return v;
}

std::int64_t retry_delay(std::int64_t failures) {
  // The clamp keeps the shift defined for any count. Failures 1, 2 and 3 give 30, 60 and 120
  // seconds, the 10th gives 15360, and from the 11th on 30720 is cut to 21600; a count of 0 also
  // gives 30.
  const std::int64_t exponent = std::clamp<std::int64_t>(failures - 1, 0, 10);
  return std::min<std::int64_t>(21600, 30 * (std::int64_t{1} << exponent));
}

// A second call for a kind replaces the first. A drain that has already copied the old function
// finishes its current batch with it.
void set_apply(const std::string& kind, Apply apply) {
  std::lock_guard lock(registry().mutex);
  if (apply)
    registry().applies[kind] = std::move(apply);
  else
    registry().applies.erase(kind);
}
// Filled when a room above has installed the drain of at least one kind.
KAVIO_SEAM("mcp.ingress.applies", !registry().applies.empty());

void set_step_hook_for_testing(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(registry().mutex);
  registry().hook = std::move(hook);
}

Registered register_batch(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& kind,
                          const std::string& batch_id, const Json& payload) {
  if (!valid_kind(kind)) throw util::ValueError(INVALID_KIND);
  if (!valid_batch_id(batch_id)) throw util::ValueError(INVALID_IDENTITY);
  // The buffer's own cap, checked before a row exists for a batch it would refuse.
  if (util::json_text_size(payload, util::JsonForm::Canonical, util::NonAscii::Keep) > buffer::MAX_PAYLOAD_BYTES)
    throw util::ValueError(TOO_LARGE);
  const std::string digest = buffer::digest(payload);

  con.commit();
  std::string identity = digest;
  {
    store::ImmediateTx tx(con);
    const std::string now = now_text(clock);
    // Only a different payload enters this branch. The same payload sent again falls through to
    // the insert, which leaves the existing row alone.
    if (auto row = read_attempt(con, kind, batch_id); row && row->digest != digest) {
      if (row->state == "done") throw util::ValueError(CONFLICT);
      if (present(published_path(cfg, kind, batch_id, row->digest)) || present(staged(cfg, kind, batch_id, row->digest))) {
        // The first payload is still on disk: it stays the attempt's identity.
        identity = row->digest;
      } else {
        // The old file is gone, so the old payload cannot be read back; the row takes the new
        // digest and starts with no failures and no delay.
        con.exec(
            "UPDATE native_ingress_attempts SET payload_sha256 = ?, attempt_count = 0, retry_after = NULL, updated_at = ?"
            " WHERE kind = ? AND batch_id = ? AND state = 'pending' AND payload_sha256 = ?",
            {digest, now, kind, batch_id, row->digest});
      }
    }
    // On a repeat nothing changes, so registering a failing batch again does not reset its
    // attempt_count or retry_after.
    con.exec(
        "INSERT INTO native_ingress_attempts (kind, batch_id, payload_sha256, state, attempt_count, created_at, updated_at)"
        " VALUES (?, ?, ?, 'pending', 0, ?, ?) ON CONFLICT(kind, batch_id) DO NOTHING",
        {kind, batch_id, digest, now, now});
    tx.commit();
  }

  // Read again because another connection may have finished or re-keyed the attempt after the
  // commit above.
  auto row = read_attempt(con, kind, batch_id);
  // A done batch is not put again, since that would bring back an envelope already deleted. A
  // pending one is, which supplies the file when an earlier call stopped between commit and put.
  if (row && row->state != "done" && row->digest == digest) {
    auto [path, published] = buffer::put(connectors::messages::read_spool_settings(cfg).root, kind, batch_id, payload);
    // Later steps find the file through the digest in the row, so a put under another digest would
    // leave the attempt without its envelope.
    if (published != digest) throw util::ValueError(DIGEST_CHANGED);
    return {digest, path};
  }
  // Reached for a done batch, whose file may no longer exist, or when the first payload was kept.
  // In the second case the new payload is not stored, and the returned digest tells the caller so.
  return {identity, published_path(cfg, kind, batch_id, row ? row->digest : identity)};
}

Json process(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& kind,
             const std::string& batch_id, const Apply& apply, const ReadCall& read) {
  auto row = read_attempt(con, kind, batch_id);
  if (!row) throw util::ValueError(UNKNOWN_ATTEMPT);
  const std::string digest = row->digest;
  if (row->state == "done") {
    // The earlier run may have stopped between its commit and its ack, so the deletion is repeated
    // here.
    store::sync_deferred_commits();
    buffer::ack(published_path(cfg, kind, batch_id, digest), digest);
    return parse_receipt(row->receipt);
  }

  // Ends the caller's open transaction, so its write lock is not held during the tool call.
  con.commit();
  const Json reply =
      native_sources::call(con, cfg, clock, "ingress", "ingress_batch", Json{{"kind", kind}, {"batch_id", batch_id}}, read);
  // A missing or non-string field turns into a control character that no registered kind or batch
  // id can contain, so it fails the comparison below as a mismatch.
  auto text = [&](const char* key) {
    return reply.is_object() && reply.contains(key) && reply[key].is_string() ? reply[key].get<std::string>()
                                                                              : std::string("\x01");
  };
  if (text("kind") != kind || text("batch_id") != batch_id || text("sha256") != digest || !reply.contains("payload"))
    throw util::ValueError(MISMATCH);
  step("acquired");

  Json result;
  {
    store::ImmediateTx tx(con);
    // The tool call ran without the lock, so the state is checked again under it. If another
    // connection finished first, its receipt is returned and apply does not run.
    auto again = read_attempt(con, kind, batch_id);
    if (!again) throw util::ValueError(UNKNOWN_ATTEMPT);
    if (again->state == "done") {
      result = parse_receipt(again->receipt);
    } else {
      // Re-keyed since the read: the envelope acquired is not this attempt's.
      if (again->digest != digest) throw util::ValueError(MISMATCH);
      result = apply(con, reply["payload"]);
      const std::int64_t changed = con.exec(
          "UPDATE native_ingress_attempts SET state = 'done', receipt_json = ?, updated_at = ?"
          " WHERE kind = ? AND batch_id = ? AND state = 'pending' AND payload_sha256 = ?",
          {util::json_text(result, util::JsonForm::Compact, util::NonAscii::Keep), now_text(clock), kind, batch_id,
           digest});
      // Throwing before the commit also discards the rows apply just wrote, so they never stand
      // without a done state and receipt.
      if (changed != 1) throw util::ValueError(MISMATCH);
    }
    tx.commit();
  }
  step("committed");
  store::sync_deferred_commits();   // the applied batch is durable before its file goes
  // An exception here comes after the commit: the caller sees a failure although the batch is
  // applied, and a second call returns the stored receipt.
  buffer::ack(published_path(cfg, kind, batch_id, digest), digest);
  return result;
}

std::vector<Due> pending(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& limit) {
  // Checked first, so a bad limit throws before the clean-up changes anything.
  const int n = checked_limit(limit);
  cleanup_step(con, cfg);
  std::vector<Due> out;
  // Times are compared as text, which works only while they are all written in the same iso_utc
  // form. New batches and retries share one queue: one created at 10:03 goes before a retry due at
  // 10:05.
  for (const auto& r : con.query(
           "SELECT kind, batch_id FROM native_ingress_attempts"
           " WHERE state = 'pending' AND (retry_after IS NULL OR retry_after <= ?)"
           " ORDER BY COALESCE(retry_after, created_at), created_at, kind, batch_id LIMIT ?",
           {now_text(clock), n}))
    out.push_back(Due{r.get_text("kind"), r.get_text("batch_id")});
  return out;
}

Drained drain(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& limit, const ReadCall& read) {
  Drained out;
  // The list is fixed before the loop, so a batch that fails is not tried twice in one drain.
  for (const auto& due : pending(con, cfg, clock, limit)) {
    std::string reason;
    try {
      // The digest is read afresh because Due does not carry it and the row may have been
      // re-keyed. A row that has vanished counts as neither completed nor failed.
      auto row = read_attempt(con, due.kind, due.batch_id);
      if (!row) continue;
      if (!regular_not_link(published_path(cfg, due.kind, due.batch_id, row->digest)) &&
          !regular_not_link(staged(cfg, due.kind, due.batch_id, row->digest)))
        throw util::ValueError(NOT_PUBLISHED);
      Apply apply;
      {
        std::lock_guard lock(registry().mutex);
        if (auto it = registry().applies.find(due.kind); it != registry().applies.end()) apply = it->second;
      }
      if (!apply) throw util::ValueError(UNKNOWN_SOURCE);
      process(con, cfg, clock, due.kind, due.batch_id, apply, read);
      ++out.completed;
      continue;
    } catch (const util::ValueError& e) {
      // The text of a ValueError thrown by an apply also passes through here unchanged into the
      // reasons.
      reason = e.what();
    } catch (const ConnectionFailure& e) {
      reason = e.code();
    } catch (const std::exception&) {
      // Another room's failure text may carry detail; the reason stays fixed.
      reason = ATTEMPT_FAILED;
    }
    record_failure(con, clock, due.kind, due.batch_id);
    out.failed.push_back(due.kind);
    out.reasons.push_back(reason);
  }
  return out;
}

}  // namespace kavio::mcp::ingress
