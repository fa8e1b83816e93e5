/*
 * Keeps containers, zones, records and subscriptions in SQLite and serves them through the
 * Database interface, with failures that can be scripted. A call on SqlDatabase first goes through
 * begin, which logs it and passes the backend's gate, and then works on the one shared connection
 * under the backend's mutex. Each save or delete of a record takes the next number of its zone's
 * counter; fetchZoneChanges compares these numbers with the one in the caller's token. FileBackend
 * keeps its script in a table, so another process can change it, while MemoryBackend keeps its
 * rules in memory under a second mutex.
 */
#include "Shared/ck.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace kavio::cloudkit::ck {

namespace {

// Run at each open, hence IF NOT EXISTS; a column added here does not reach a table that already
// exists. A fields row uses one of its two value columns. Tombstones remember deleted names with
// the change number of the deletion, so that fetchZoneChanges can report them.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS containers(
  id TEXT PRIMARY KEY, account_status INTEGER NOT NULL DEFAULT 1,
  token_epoch INTEGER NOT NULL DEFAULT 0, tag_counter INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS zones(
  container TEXT NOT NULL, name TEXT NOT NULL, seq INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(container, name));
CREATE TABLE IF NOT EXISTS records(
  container TEXT NOT NULL, zone TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL,
  change_tag TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY(container, zone, name));
CREATE INDEX IF NOT EXISTS records_by_seq ON records(container, zone, seq);
CREATE TABLE IF NOT EXISTS fields(
  container TEXT NOT NULL, zone TEXT NOT NULL, record TEXT NOT NULL, key TEXT NOT NULL,
  int_value INTEGER, bytes_value BLOB, PRIMARY KEY(container, zone, record, key));
CREATE TABLE IF NOT EXISTS tombstones(
  container TEXT NOT NULL, zone TEXT NOT NULL, name TEXT NOT NULL, seq INTEGER NOT NULL,
  PRIMARY KEY(container, zone, name));
CREATE TABLE IF NOT EXISTS subscriptions(
  container TEXT NOT NULL, id TEXT NOT NULL, zone TEXT NOT NULL, content_available INTEGER NOT NULL,
  alert INTEGER NOT NULL, sound INTEGER NOT NULL, badge INTEGER NOT NULL, PRIMARY KEY(container, id));
CREATE TABLE IF NOT EXISTS script(op TEXT PRIMARY KEY, action TEXT NOT NULL, code INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS calls(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, container TEXT NOT NULL, op TEXT NOT NULL, zone TEXT NOT NULL,
  save INTEGER NOT NULL, del INTEGER NOT NULL);
)sql";

const char* const TOKEN_PREFIX = "ckst1:";

// A code outside the list, which a script may set, gets the general text; error still carries the
// number itself.
std::string description_of(long code) {
  switch (code) {
    case INTERNAL_ERROR: return "The store failed internally.";
    case NETWORK_UNAVAILABLE: return "The network is unavailable.";
    case NETWORK_FAILURE: return "The network connection failed.";
    case SERVICE_UNAVAILABLE: return "The service is unavailable.";
    case UNKNOWN_ITEM: return "Record not found.";
    case SERVER_RECORD_CHANGED: return "The record was changed on the server.";
    case OPERATION_CANCELLED: return "The operation was cancelled.";
    case CHANGE_TOKEN_EXPIRED: return "The change token expired.";
    case BATCH_REQUEST_FAILED: return "The batch request failed.";
    case ZONE_NOT_FOUND: return "Zone not found.";
    case LIMIT_EXCEEDED: return "The request is too large.";
    default: return "The store failed.";
  }
}

}  // namespace

Error error(long code) { return Error(code, description_of(code)); }

// Adds a marker for storage: "0:5:Kavio-ab" becomes "ckst1:0:5:Kavio-ab". fetchZoneChanges takes
// the bare form and answers the marked one with CHANGE_TOKEN_EXPIRED, so unarchive first.
std::string archiveToken(const std::string& token) { return TOKEN_PREFIX + token; }

// Checks the marker alone. Whether the rest is a usable token is decided by read_token when
// changes are fetched.
std::optional<std::string> unarchiveToken(const std::string& bytes) {
  if (bytes.rfind(TOKEN_PREFIX, 0) != 0) return std::nullopt;
  return bytes.substr(std::string(TOKEN_PREFIX).size());
}

// A connection with the few statement helpers the store needs. Every value
// is bound.
class SqlBackend::Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails. The message must be copied
      // before the close, and the handle still has to be closed.
      const std::string msg = db_ ? sqlite3_errmsg(db_) : "open failed";
      sqlite3_close(db_);
      db_ = nullptr;
      throw Error(INTERNAL_ERROR, "The store could not be opened: " + msg);
    }
    // Waits up to 30 seconds for a lock held by another process on the file instead of failing at
    // once.
    sqlite3_busy_timeout(db_, 30000);
    // A mailbox's working set is a few pages: the default 2 MiB cache would
    // only grow the long-running helper as the file grows.
    exec("PRAGMA cache_size=-256");
    // Write-ahead logging lets other processes read while one writes. An in-memory database cannot
    // use it.
    if (path != ":memory:") exec("PRAGMA journal_mode=WAL");
    exec(SCHEMA);
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before being freed and thrown.
      const std::string msg = err ? err : "";
      sqlite3_free(err);
      throw Error(INTERNAL_ERROR, "The store failed: " + msg);
    }
  }

  // One prepared statement, finalized when it goes out of scope. Parameters count from 1 and
  // result columns from 0. It must be gone before its Db, since sqlite3_close refuses a connection
  // with open statements.
  class Stmt {
   public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
      if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK)
        throw Error(INTERNAL_ERROR, std::string("The store failed: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt& bind(int i, const std::string& v) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be bound and the
      // step run later.
      sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
      sqlite3_bind_int64(st_, i, v);
      return *this;
    }
    Stmt& bind_blob(int i, const std::string& v) {
      sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      return *this;
    }
    Stmt& bind_null(int i) {
      sqlite3_bind_null(st_, i);
      return *this;
    }
    // True means a row is ready to read, false that the statement has finished. One call is enough
    // to run an insert, update or delete.
    bool step() {
      const int rc = sqlite3_step(st_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      throw Error(INTERNAL_ERROR, std::string("The store failed: ") + sqlite3_errmsg(db_));
    }
    // A stepped statement must be reset before it is bound again. Resetting alone keeps the old
    // values, so they are cleared as well.
    void reset() {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
    std::int64_t integer(int c) { return sqlite3_column_int64(st_, c); }
    bool null(int c) { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
    // The length comes from SQLite, so embedded zero bytes survive. NULL reads as an empty string;
    // use null() to tell them apart.
    std::string text(int c) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
      return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, c))) : std::string();
    }
    std::string blob(int c) {
      // SQLite returns a null pointer for a zero-length blob too, so an empty value comes back as
      // an empty string.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, c));
      return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, c))) : std::string();
    }

   private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
  };

  Stmt stmt(const char* sql) { return Stmt(db_, sql); }

  // A transaction rolled back unless committed.
  class Tx {
   public:
    // Immediate takes the write lock at the start, for work that reads and then writes. The plain
    // form takes no write lock, and its reads see one snapshot from the first read on.
    Tx(Db& db, bool immediate) : db_(db) { db_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); }
    ~Tx() {
      // Calls SQLite directly rather than through exec, which could throw from a destructor while
      // another error is on its way out.
      if (!done_) sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
      // Marked done after COMMIT has succeeded; if it throws, the destructor still rolls back.
      db_.exec("COMMIT");
      done_ = true;
    }

   private:
    Db& db_;
    bool done_ = false;
  };

  // The counters live in this row. Without it the updates in next_tag and expireTokens would match
  // nothing.
  void ensure_container(const std::string& c) { stmt("INSERT OR IGNORE INTO containers(id) VALUES(?)").bind(1, c).step(); }

  void log(const std::string& container, const std::string& op, const std::string& zone, std::int64_t save,
           std::int64_t del) {
    stmt("INSERT INTO calls(container, op, zone, save, del) VALUES(?, ?, ?, ?, ?)")
        .bind(1, container).bind(2, op).bind(3, zone).bind(4, save).bind(5, del).step();
  }

 private:
  sqlite3* db_ = nullptr;
};

namespace {

using Db = SqlBackend::Db;

// The zone comes last so that colons in its name do no harm. Epoch 0, change 12 in Kavio-ab gives
// "0:12:Kavio-ab".
std::string token_text(const std::string& zone, std::int64_t seq, std::int64_t epoch) {
  return std::to_string(epoch) + ":" + std::to_string(seq) + ":" + zone;
}

// (epoch, seq, zone) of a token text.
std::optional<std::tuple<std::int64_t, std::int64_t, std::string>> read_token(const std::string& t) {
  const auto a = t.find(':');
  if (a == std::string::npos) return std::nullopt;
  const auto b = t.find(':', a + 1);
  if (b == std::string::npos) return std::nullopt;
  try {
    std::size_t used = 0;
    // Both numbers must fill their part entirely: in "3x:12:z" one of two characters is used, so
    // the token is refused. An empty or overflowing number makes stoll throw, with the same
    // outcome.
    const auto epoch = std::stoll(t.substr(0, a), &used);
    if (used != a) return std::nullopt;
    const auto seq = std::stoll(t.substr(a + 1, b - a - 1), &used);
    if (used != b - a - 1) return std::nullopt;
    return std::make_tuple(static_cast<std::int64_t>(epoch), static_cast<std::int64_t>(seq), t.substr(b + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool wanted(const std::vector<std::string>& keys, const std::string& key) {
  // An empty list asks for all fields, not for none.
  if (keys.empty()) return true;
  for (const auto& k : keys)
    if (k == key) return true;
  return false;
}

void load_fields(Db& db, const std::string& container, Record& r, const std::vector<std::string>& keys) {
  auto st = db.stmt("SELECT key, int_value, bytes_value FROM fields WHERE container = ? AND zone = ? AND record = ? "
                    "ORDER BY key");
  st.bind(1, container).bind(2, r.id.zone).bind(3, r.id.name);
  while (st.step()) {
    const std::string key = st.text(0);
    if (!wanted(keys, key)) continue;
    // A NULL integer column marks the field as bytes, which is why modifyRecords binds NULL to the
    // column it does not use.
    if (!st.null(1))
      r.fields[key] = st.integer(1);
    else
      r.fields[key] = Bytes{st.blob(2)};
  }
}

std::optional<Record> load_record(Db& db, const std::string& container, const RecordID& id,
                                  const std::vector<std::string>& keys) {
  auto st = db.stmt("SELECT type, change_tag FROM records WHERE container = ? AND zone = ? AND name = ?");
  st.bind(1, container).bind(2, id.zone).bind(3, id.name);
  if (!st.step()) return std::nullopt;
  Record r;
  r.type = st.text(0);
  r.changeTag = st.text(1);
  r.id = id;
  load_fields(db, container, r, keys);
  return r;
}

bool zone_exists(Db& db, const std::string& container, const std::string& zone) {
  auto st = db.stmt("SELECT 1 FROM zones WHERE container = ? AND name = ?");
  st.bind(1, container).bind(2, zone);
  return st.step();
}

// The zone's next change sequence number.
std::int64_t next_seq(Db& db, const std::string& container, const std::string& zone) {
  // Call this inside a write transaction: the update and the read are two statements, and another
  // process could advance the counter between them. The first change gets 1, so a starting point
  // of 0 covers everything.
  db.stmt("UPDATE zones SET seq = seq + 1 WHERE container = ? AND name = ?").bind(1, container).bind(2, zone).step();
  auto st = db.stmt("SELECT seq FROM zones WHERE container = ? AND name = ?");
  st.bind(1, container).bind(2, zone);
  st.step();
  return st.integer(0);
}

// The counter belongs to the container, not the record, so a record deleted and created again gets
// a tag that no earlier committed save had.
std::string next_tag(Db& db, const std::string& container) {
  db.stmt("UPDATE containers SET tag_counter = tag_counter + 1 WHERE id = ?").bind(1, container).step();
  auto st = db.stmt("SELECT tag_counter FROM containers WHERE id = ?");
  st.bind(1, container);
  st.step();
  return std::to_string(st.integer(0));
}

std::int64_t epoch_of(Db& db, const std::string& container) {
  auto st = db.stmt("SELECT token_epoch FROM containers WHERE id = ?");
  st.bind(1, container);
  return st.step() ? st.integer(0) : 0;
}

void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw error(OPERATION_CANCELLED);
}

}  // namespace

// Holds the backend by shared_ptr, so the connection stays open as long as a caller keeps this
// handle.
class SqlDatabase : public Database {
 public:
  SqlDatabase(std::shared_ptr<SqlBackend> backend, std::string container)
      : b_(std::move(backend)), container_(std::move(container)) {}

  void saveZone(const std::string& zone, std::stop_token stop) override {
    begin("save-zone", zone, 0, 0, stop);
    std::lock_guard lock(b_->mu_);
    auto& db = *b_->db_;
    // The lock is declared before the transaction, so on an error the rollback runs while the
    // mutex is still held and no other thread can use the connection in between.
    Db::Tx tx(db, true);
    // IGNORE keeps an existing zone's counter. Replacing the row would restart it at 0, and tokens
    // already handed out would then hide new changes.
    db.stmt("INSERT OR IGNORE INTO zones(container, name) VALUES(?, ?)").bind(1, container_).bind(2, zone).step();
    tx.commit();
  }

  void saveSubscription(const Subscription& s, std::stop_token stop) override {
    begin("save-subscription", s.zone, 0, 0, stop);
    std::lock_guard lock(b_->mu_);
    auto& db = *b_->db_;
    Db::Tx tx(db, true);
    // Throwing here leaves the transaction uncommitted, so it is rolled back.
    if (!zone_exists(db, container_, s.zone)) throw error(ZONE_NOT_FOUND);
    // The key is container and id without the zone: saving a known id for another zone moves the
    // subscription there.
    db.stmt("INSERT OR REPLACE INTO subscriptions(container, id, zone, content_available, alert, sound, badge) "
            "VALUES(?, ?, ?, ?, ?, ?, ?)")
        .bind(1, container_).bind(2, s.id).bind(3, s.zone).bind(4, std::int64_t{s.contentAvailable})
        .bind(5, std::int64_t{s.alert}).bind(6, std::int64_t{s.sound}).bind(7, std::int64_t{s.badge})
        .step();
    tx.commit();
  }

  std::vector<std::string> listZones(std::stop_token stop) override {
    begin("list-zones", "", 0, 0, stop);
    std::lock_guard lock(b_->mu_);
    auto st = b_->db_->stmt("SELECT name FROM zones WHERE container = ? ORDER BY name");
    st.bind(1, container_);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }

  ZoneChanges fetchZoneChanges(const std::string& zone, const std::optional<std::string>& token,
                               const std::vector<std::string>& keys, int limit, std::stop_token stop) override {
    begin("fetch-changes", zone, 0, 0, stop);
    // The backend may lower the limit first; the clamp then turns 0 into 1 and 1000 into 400.
    limit = std::clamp(b_->pageLimit(limit), 1, 400);
    ZoneChanges out;
    {
      std::lock_guard lock(b_->mu_);
      auto& db = *b_->db_;
      // Epoch, records, counter and tombstones must come from one snapshot. Otherwise a write by
      // another process between the queries could be covered by the new token without being
      // reported.
      Db::Tx tx(db, false);
      if (!zone_exists(db, container_, zone)) throw error(ZONE_NOT_FOUND);
      const std::int64_t epoch = epoch_of(db, container_);
      std::int64_t since = 0;
      if (token) {
        const auto t = read_token(*token);
        // An unreadable token, one from before expireTokens and one of another zone all get the
        // same answer; a call without a token starts over from 0.
        if (!t || std::get<0>(*t) != epoch || std::get<2>(*t) != zone) throw error(CHANGE_TOKEN_EXPIRED);
        since = std::get<1>(*t);
      }
      std::vector<std::pair<std::string, std::int64_t>> names;
      {
        // Asks for one row more than the limit to learn whether another page follows. A record row
        // holds its latest number alone, so a record changed twice is listed once.
        auto st = db.stmt("SELECT name, seq FROM records WHERE container = ? AND zone = ? AND seq > ? "
                          "ORDER BY seq LIMIT ?");
        st.bind(1, container_).bind(2, zone).bind(3, since).bind(4, std::int64_t{limit} + 1);
        while (st.step()) names.emplace_back(st.text(0), st.integer(1));
      }
      std::int64_t end = 0;
      if (names.size() > static_cast<std::size_t>(limit)) {
        // With a limit of 2 and changes at 4, 6 and 9, three rows arrive, the last is cut and the
        // token ends at 6. The next call then finds 9.
        names.resize(static_cast<std::size_t>(limit));
        out.moreComing = true;
        end = names.back().second;
      } else {
        // The last page ends at the zone's counter, not at its last record. With a save at 5 and a
        // deletion at 6, ending at 5 would miss the deletion.
        auto st = db.stmt("SELECT seq FROM zones WHERE container = ? AND name = ?");
        st.bind(1, container_).bind(2, zone);
        st.step();
        end = st.integer(0);
      }
      for (const auto& [name, seq] : names) {
        RecordID id{zone, name};
        // The name was listed in this same snapshot, so the record is found and the dereference
        // below holds.
        auto r = load_record(db, container_, id, keys);
        out.results.emplace_back(id, *r);
      }
      // Uses the same window as the page, above since and up to end, so a deletion appears on the
      // page its number falls in and is not repeated on the next.
      auto st = db.stmt("SELECT name FROM tombstones WHERE container = ? AND zone = ? AND seq > ? AND seq <= ? "
                        "ORDER BY seq");
      st.bind(1, container_).bind(2, zone).bind(3, since).bind(4, end);
      while (st.step()) out.deletions.push_back(RecordID{zone, st.text(0)});
      out.token = token_text(zone, end, epoch);
      tx.commit();
    }
    // The token already covers these records. A caller that goes on with it will not get a failed
    // one again until that record changes.
    for (auto& [id, result] : out.results)
      if (const auto code = b_->recordError("fetch-changes", id)) result = error(*code);
    return out;
  }

  std::vector<std::pair<RecordID, RecordResult>> fetchRecords(const std::vector<RecordID>& ids,
                                                              const std::vector<std::string>& keys,
                                                              std::stop_token stop) override {
    begin("fetch-records", ids.empty() ? "" : ids.front().zone, 0, 0, stop);
    std::vector<std::pair<RecordID, RecordResult>> out;
    std::lock_guard lock(b_->mu_);
    auto& db = *b_->db_;
    Db::Tx tx(db, false);
    // Results follow the order of the ids, and a missing or failing record fills its own place
    // without ending the call.
    for (const auto& id : ids) {
      if (const auto code = b_->recordError("fetch-records", id)) {
        out.emplace_back(id, error(*code));
        continue;
      }
      auto r = load_record(db, container_, id, keys);
      if (r)
        out.emplace_back(id, std::move(*r));
      else
        out.emplace_back(id, error(UNKNOWN_ITEM));
    }
    tx.commit();
    return out;
  }

  ModifyResult modifyRecords(const std::vector<Record>& save, const std::vector<RecordID>& remove, SavePolicy policy,
                             bool atomic, std::stop_token stop) override {
    // Only the log entry and the gate use this zone; each record below is handled in the zone of
    // its own id.
    const std::string zone = !save.empty() ? save.front().id.zone : !remove.empty() ? remove.front().zone : "";
    begin("modify", zone, static_cast<std::int64_t>(save.size()), static_cast<std::int64_t>(remove.size()), stop);
    ModifyResult out;
    std::lock_guard lock(b_->mu_);
    auto& db = *b_->db_;
    // The write lock comes before the tags are read. Otherwise two processes could both find the
    // same tag current and both save.
    Db::Tx tx(db, true);
    bool failed = false;
    for (const auto& rec : save) {
      // Notes the failure and lets the loop continue, so each record gets a result even when the
      // batch is atomic.
      const auto fail = [&](long code) {
        out.saved.emplace_back(rec.id, error(code));
        failed = true;
      };
      if (const auto code = b_->recordError("modify", rec.id)) {
        fail(*code);
        continue;
      }
      // A value of exactly MAX_FIELD_BYTES is accepted. Each bytes field is measured alone, not
      // the record's total.
      bool too_large = false;
      for (const auto& [key, value] : rec.fields)
        if (const auto* b = std::get_if<Bytes>(&value); b && b->data.size() > MAX_FIELD_BYTES) too_large = true;
      if (too_large) {
        fail(LIMIT_EXCEEDED);
        continue;
      }
      if (!zone_exists(db, container_, rec.id.zone)) {
        fail(ZONE_NOT_FOUND);
        continue;
      }
      std::optional<std::string> server_tag;
      {
        auto st = db.stmt("SELECT change_tag FROM records WHERE container = ? AND zone = ? AND name = ?");
        st.bind(1, container_).bind(2, rec.id.zone).bind(3, rec.id.name);
        if (st.step()) server_tag = st.text(0);
      }
      // With "7" in the store the caller must bring "7"; an empty tag fails too, since the record
      // already exists. With nothing stored an empty tag creates the record, while any other means
      // it is gone. The other policies skip this test.
      if (policy == SavePolicy::ifServerRecordUnchanged) {
        if (server_tag && *server_tag != rec.changeTag) {
          fail(SERVER_RECORD_CHANGED);
          continue;
        }
        if (!server_tag && !rec.changeTag.empty()) {
          fail(UNKNOWN_ITEM);
          continue;
        }
      }
      // Taken after the checks, so a refused record uses up neither a change number nor a tag.
      const std::int64_t seq = next_seq(db, container_, rec.id.zone);
      // The result echoes the fields that were sent. Under changedKeys the stored record may hold
      // more.
      Record saved = rec;
      saved.changeTag = next_tag(db, container_);
      db.stmt("INSERT OR REPLACE INTO records(container, zone, name, type, change_tag, seq) VALUES(?, ?, ?, ?, ?, ?)")
          .bind(1, container_).bind(2, rec.id.zone).bind(3, rec.id.name).bind(4, rec.type)
          .bind(5, saved.changeTag).bind(6, seq).step();
      // Fields not sent are dropped, except under changedKeys, where their rows stay and the sent
      // ones are written over them.
      if (policy != SavePolicy::changedKeys)
        db.stmt("DELETE FROM fields WHERE container = ? AND zone = ? AND record = ?")
            .bind(1, container_).bind(2, rec.id.zone).bind(3, rec.id.name).step();
      auto put = db.stmt("INSERT OR REPLACE INTO fields(container, zone, record, key, int_value, bytes_value) "
                         "VALUES(?, ?, ?, ?, ?, ?)");
      for (const auto& [key, value] : rec.fields) {
        put.reset();
        put.bind(1, container_).bind(2, rec.id.zone).bind(3, rec.id.name).bind(4, key);
        if (const auto* i = std::get_if<std::int64_t>(&value))
          put.bind(5, *i).bind_null(6);
        else
          put.bind_null(5).bind_blob(6, std::get<Bytes>(value).data);
        put.step();
      }
      // A record created again must lose its tombstone, or one fetch could report the same name
      // both as a record and as a deletion.
      db.stmt("DELETE FROM tombstones WHERE container = ? AND zone = ? AND name = ?")
          .bind(1, container_).bind(2, rec.id.zone).bind(3, rec.id.name).step();
      out.saved.emplace_back(rec.id, std::move(saved));
    }
    // Deletions run after the saves in the same transaction, so a name in both lists is saved and
    // then deleted.
    for (const auto& id : remove) {
      if (const auto code = b_->recordError("modify", id)) {
        out.deleted.emplace_back(id, error(*code));
        failed = true;
        continue;
      }
      bool present = false;
      {
        auto st = db.stmt("SELECT 1 FROM records WHERE container = ? AND zone = ? AND name = ?");
        st.bind(1, container_).bind(2, id.zone).bind(3, id.name);
        present = st.step();
      }
      // Deleting something absent is an error, not a quiet success, and in an atomic batch it
      // undoes the rest.
      if (!present) {
        out.deleted.emplace_back(id, error(UNKNOWN_ITEM));
        failed = true;
        continue;
      }
      // A deletion takes a change number like a save does, which places it in the order that
      // tokens count through.
      const std::int64_t seq = next_seq(db, container_, id.zone);
      db.stmt("DELETE FROM records WHERE container = ? AND zone = ? AND name = ?")
          .bind(1, container_).bind(2, id.zone).bind(3, id.name).step();
      db.stmt("DELETE FROM fields WHERE container = ? AND zone = ? AND record = ?")
          .bind(1, container_).bind(2, id.zone).bind(3, id.name).step();
      db.stmt("INSERT OR REPLACE INTO tombstones(container, zone, name, seq) VALUES(?, ?, ?, ?)")
          .bind(1, container_).bind(2, id.zone).bind(3, id.name).bind(4, seq).step();
      out.deleted.emplace_back(id, std::nullopt);
    }
    if (atomic && failed) {
      // All or nothing: the others fail as part of the failed batch.
      for (auto& [id, result] : out.saved)
        if (std::holds_alternative<Record>(result)) result = error(BATCH_REQUEST_FAILED);
      for (auto& [id, result] : out.deleted)
        if (!result) result = error(BATCH_REQUEST_FAILED);
      return out;   // the transaction rolls back
    }
    // Without atomic, the good records are kept and the failures are seen in the result alone.
    tx.commit();
    return out;
  }

 private:
  // The scripted gate, then the call log, each outside the other's lock.
  void begin(const std::string& op, const std::string& zone, std::int64_t save, std::int64_t del,
             const std::stop_token& stop) {
    // A call stopped before it starts leaves no log entry.
    throw_if_stopped(stop);
    {
      std::lock_guard lock(b_->mu_);
      b_->db_->ensure_container(container_);
      // Written outside the operation's own transaction, so a call that fails or rolls back later
      // stays in the log.
      b_->db_->log(container_, op, zone, save, del);
    }
    // Must run without mu_: the file store's gate locks it itself, and a scripted hang would
    // otherwise block every other use of the backend.
    b_->gate(op, stop);
    // Checked again because the stop may have come while the gate was waiting.
    throw_if_stopped(stop);
  }

  std::shared_ptr<SqlBackend> b_;
  std::string container_;
};

SqlBackend::SqlBackend(const std::string& path) : db_(std::make_unique<Db>(path)) {}
// Defined here because Db is complete in this file; a unique_ptr needs the full type to destroy
// it.
SqlBackend::~SqlBackend() = default;

// Follows the same order as SqlDatabase's begin and takes the lock again after the gate, so a
// status set during a hang is the one returned.
int SqlBackend::accountStatus(const std::string& container, std::stop_token stop) {
  throw_if_stopped(stop);
  {
    std::lock_guard lock(mu_);
    db_->ensure_container(container);
    db_->log(container, "account", "", 0, 0);
  }
  gate("account", stop);
  throw_if_stopped(stop);
  std::lock_guard lock(mu_);
  auto st = db_->stmt("SELECT account_status FROM containers WHERE id = ?");
  st.bind(1, container);
  return st.step() ? static_cast<int>(st.integer(0)) : ACCOUNT_AVAILABLE;
}

// shared_from_this needs a backend already owned by a shared_ptr, as the ones from
// FileBackend::open and MemoryBackend::create are.
std::shared_ptr<Database> SqlBackend::privateDatabase(const std::string& container) {
  return std::make_shared<SqlDatabase>(shared_from_this(), container);
}

// Like the other methods here that set or list state, it passes no gate and writes no log entry.
void SqlBackend::setAccountStatus(const std::string& container, int status) {
  std::lock_guard lock(mu_);
  db_->ensure_container(container);
  db_->stmt("UPDATE containers SET account_status = ? WHERE id = ?").bind(1, std::int64_t{status}).bind(2, container).step();
}

// Raising the epoch makes existing tokens mismatch: "0:12:Kavio-ab" is refused once the epoch is
// 1. Records and their change numbers stay as they are.
void SqlBackend::expireTokens(const std::string& container) {
  std::lock_guard lock(mu_);
  db_->ensure_container(container);
  db_->stmt("UPDATE containers SET token_epoch = token_epoch + 1 WHERE id = ?").bind(1, container).step();
}

std::vector<ZoneInfo> SqlBackend::zones(const std::string& container) {
  std::lock_guard lock(mu_);
  std::vector<ZoneInfo> out;
  auto st = db_->stmt("SELECT name FROM zones WHERE container = ? ORDER BY name");
  st.bind(1, container);
  while (st.step()) out.push_back(ZoneInfo{st.text(0), {}});
  auto subs = db_->stmt("SELECT id, content_available, alert, sound, badge FROM subscriptions "
                        "WHERE container = ? AND zone = ? ORDER BY id");
  for (auto& z : out) {
    subs.reset();
    subs.bind(1, container).bind(2, z.name);
    while (subs.step())
      z.subscriptions.push_back(Subscription{subs.text(0), z.name, subs.integer(1) != 0, subs.integer(2) != 0,
                                             subs.integer(3) != 0, subs.integer(4) != 0});
  }
  return out;
}

std::vector<Record> SqlBackend::records(const std::string& container, const std::string& zone) {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  {
    auto st = db_->stmt("SELECT name FROM records WHERE container = ? AND zone = ? ORDER BY name");
    st.bind(1, container).bind(2, zone);
    while (st.step()) names.push_back(st.text(0));
  }
  std::vector<Record> out;
  // There is no transaction around the two steps, so a record that another process deletes after
  // the names were read is skipped.
  for (const auto& n : names)
    if (auto r = load_record(*db_, container, RecordID{zone, n}, {})) out.push_back(std::move(*r));
  return out;
}

// The bound is exclusive, and the log covers all containers in the file.
std::vector<Call> SqlBackend::calls(std::int64_t after) {
  std::lock_guard lock(mu_);
  auto st = db_->stmt("SELECT seq, container, op, zone, save, del FROM calls WHERE seq > ? ORDER BY seq");
  st.bind(1, after);
  std::vector<Call> out;
  while (st.step())
    out.push_back(Call{st.integer(0), st.text(1), st.text(2), st.text(3), st.integer(4), st.integer(5)});
  return out;
}

// The base backend scripts nothing; FileBackend replaces the gate, MemoryBackend all three.
void SqlBackend::gate(const std::string&, std::stop_token) {}
std::optional<long> SqlBackend::recordError(const std::string&, const RecordID&) { return std::nullopt; }
int SqlBackend::pageLimit(int requested) { return requested; }

std::string default_store_path(const std::string& home) { return home + "/.local/share/kavio/cloudkit/store.sqlite3"; }

std::shared_ptr<FileBackend> FileBackend::open(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  const fs::path dir = file.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::path walk;
    // Makes missing folders one level at a time, open to the owner alone. EEXIST is accepted
    // because another process may make the same folder between the test and the call.
    for (const auto& part : dir) {
      walk /= part;
      if (walk.empty() || fs::exists(walk, ec)) continue;
      if (::mkdir(walk.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error(INTERNAL_ERROR, "The store folder could not be made.");
    }
    ::chmod(dir.c_str(), 0700);
  }
  // The file is created before SQLite opens it, so it starts with owner-only access instead of the
  // mode SQLite would choose. An existing file is set to the same mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(INTERNAL_ERROR, "The store could not be opened.");
  ::fchmod(fd, 0600);
  ::close(fd);
  return std::shared_ptr<FileBackend>(new FileBackend(path));
}

void FileBackend::scriptHang(const std::string& op) {
  std::lock_guard lock(mu_);
  // There is one row per operation, so a hang replaces a scripted failure and the other way round.
  db_->stmt("INSERT OR REPLACE INTO script(op, action, code) VALUES(?, 'hang', 0)").bind(1, op).step();
}

void FileBackend::scriptFail(const std::string& op, long code) {
  std::lock_guard lock(mu_);
  db_->stmt("INSERT OR REPLACE INTO script(op, action, code) VALUES(?, 'fail', ?)")
      .bind(1, op).bind(2, std::int64_t{code}).step();
}

void FileBackend::scriptClear(const std::string& op) {
  std::lock_guard lock(mu_);
  db_->stmt("DELETE FROM script WHERE op = ?").bind(1, op).step();
}

void FileBackend::gate(const std::string& op, std::stop_token stop) {
  // A scripted hang polls outside any transaction, so other processes on
  // the file (the simulator clearing the script) are never blocked by it.
  for (;;) {
    std::string action;
    std::int64_t code = 0;
    {
      // Held for the query alone and released before the sleep, so other threads can use the
      // connection while this call hangs.
      std::lock_guard lock(mu_);
      auto st = db_->stmt("SELECT action, code FROM script WHERE op = ?");
      st.bind(1, op);
      if (st.step()) {
        action = st.text(0);
        code = st.integer(1);
      }
    }
    // The row stays in place: each later call of the operation fails too, until the script is
    // cleared or replaced.
    if (action == "fail") throw error(code);
    if (action != "hang") return;
    throw_if_stopped(stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::shared_ptr<MemoryBackend> MemoryBackend::create() { return std::shared_ptr<MemoryBackend>(new MemoryBackend()); }

void MemoryBackend::hang(const std::string& op) {
  std::lock_guard lock(smu_);
  hangs_[op] = true;
}

// Ends the hang but leaves a failure rule for the operation in place; clear removes both.
void MemoryBackend::release(const std::string& op) {
  {
    std::lock_guard lock(smu_);
    hangs_.erase(op);
  }
  scv_.notify_all();
}

// Lets skip calls pass, then fails the next times calls. With skip 1 and times 2, the first call
// passes, the second and third fail, and the rule is gone. A negative times fails without end.
void MemoryBackend::fail(const std::string& op, long code, int skip, int times) {
  std::lock_guard lock(smu_);
  fails_[op] = Rule{code, skip, times};
}

void MemoryBackend::clear(const std::string& op) {
  {
    std::lock_guard lock(smu_);
    fails_.erase(op);
    hangs_.erase(op);
  }
  scv_.notify_all();
}

// Code 0 removes the rule. The name is matched without its zone, so a rule applies in all zones.
void MemoryBackend::recordFails(const std::string& op, const std::string& name, long code) {
  std::lock_guard lock(smu_);
  if (code == 0)
    recordFails_.erase({op, name});
  else
    recordFails_[{op, name}] = code;
}

void MemoryBackend::setPageSize(int size) {
  std::lock_guard lock(smu_);
  pageSize_ = size;
}

int MemoryBackend::waiting(const std::string& op) {
  std::lock_guard lock(smu_);
  return waiting_[op];
}

void MemoryBackend::gate(const std::string& op, std::stop_token stop) {
  std::unique_lock lock(smu_);
  // The failure rule is judged before the hang, so a call that a rule lets pass can still be held
  // below.
  if (const auto it = fails_.find(op); it != fails_.end()) {
    auto& rule = it->second;
    if (rule.skip > 0) {
      --rule.skip;
    } else if (rule.times != 0) {
      // Copied first because rule refers into the map entry that the next line may erase.
      const long code = rule.code;
      if (rule.times > 0 && --rule.times == 0) fails_.erase(it);
      throw error(code);
    }
  }
  if (!hangs_.count(op)) return;
  ++waiting_[op];
  scv_.notify_all();
  // Gives up the lock while waiting and wakes on release, clear or a stop request.
  scv_.wait(lock, stop, [&] { return !hangs_.count(op); });
  --waiting_[op];
  // A stop wins even if the hang was released at the same moment.
  if (stop.stop_requested()) {
    // A stopped platform call gives up a moment later, as the file store's poll does.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    throw error(OPERATION_CANCELLED);
  }
}

std::optional<long> MemoryBackend::recordError(const std::string& op, const RecordID& id) {
  std::lock_guard lock(smu_);
  const auto it = recordFails_.find({op, id.name});
  if (it == recordFails_.end()) return std::nullopt;
  return it->second;
}

int MemoryBackend::pageLimit(int requested) {
  std::lock_guard lock(smu_);
  // The page size can lower the request but not raise it; zero or less means no cap.
  return pageSize_ > 0 ? std::min(requested, pageSize_) : requested;
}

}  // namespace kavio::cloudkit::ck
