// ck: our own layer for the cloud record store the companion mailbox lives
// in (this machine has no platform store). Backend answers a container's
// account status and hands out its private Database; a Database offers the
// operations the mailbox uses: zones, silent zone subscriptions, zone
// changes in pages with an opaque token, records by ID and batch modify with
// the if-unchanged save policy. Every call takes a std::stop_token and gives
// up with error 20 (operation cancelled) once a stop is requested.
//
// Two backends share one SQLite schema: FileBackend on a file that the
// helper, the phone simulator and tests open at once (WAL, busy time-out),
// and MemoryBackend for unit tests, with scripted hangs, failures, per-record
// errors and page size. Every call is written to a call log (operation,
// zone, records saved and deleted). Backends and databases are safe from
// several threads; the SQL runs under one mutex, never held while a scripted
// hang waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Shared/envelope.hpp"

struct sqlite3;

namespace kavio::cloudkit::ck {

inline constexpr const char* ERROR_DOMAIN = "CKErrorDomain";
inline constexpr long INTERNAL_ERROR = 1;
inline constexpr long NETWORK_UNAVAILABLE = 3;
inline constexpr long NETWORK_FAILURE = 4;
inline constexpr long SERVICE_UNAVAILABLE = 6;
inline constexpr long UNKNOWN_ITEM = 11;
inline constexpr long SERVER_RECORD_CHANGED = 14;
inline constexpr long OPERATION_CANCELLED = 20;
inline constexpr long CHANGE_TOKEN_EXPIRED = 21;
inline constexpr long BATCH_REQUEST_FAILED = 22;
inline constexpr long ZONE_NOT_FOUND = 26;
inline constexpr long LIMIT_EXCEEDED = 27;

inline constexpr std::size_t MAX_FIELD_BYTES = 2000000;

// Account status: 0 could not determine, 1 available, 2 restricted, 3 no
// account, 4 temporarily unavailable.
inline constexpr int ACCOUNT_AVAILABLE = 1;

class Error : public Failure {
 public:
  Error(long code, const std::string& description) : Failure(ERROR_DOMAIN, code, description, true) {}
};
// The store's error of that code, with its description.
Error error(long code);

struct RecordID {
  std::string zone;
  std::string name;
  auto operator<=>(const RecordID&) const = default;
};

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};
using Field = std::variant<std::int64_t, Bytes>;

struct Record {
  std::string type;
  RecordID id;
  std::map<std::string, Field> fields;
  std::string changeTag;   // empty: never saved
  const Field* field(const std::string& key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  }
};

struct Subscription {
  std::string id;
  std::string zone;
  bool contentAvailable = false;   // silent delivery
  bool alert = false;
  bool sound = false;
  bool badge = false;
};

using RecordResult = std::variant<Record, Error>;

struct ZoneChanges {
  std::vector<std::pair<RecordID, RecordResult>> results;
  std::vector<RecordID> deletions;
  std::string token;   // the server change token (opaque)
  bool moreComing = false;
};

struct ModifyResult {
  std::vector<std::pair<RecordID, RecordResult>> saved;
  std::vector<std::pair<RecordID, std::optional<Error>>> deleted;
};

enum class SavePolicy { ifServerRecordUnchanged = 0, changedKeys = 1, allKeys = 2 };

// A server change token as bytes and back; none when the bytes are not one.
std::string archiveToken(const std::string& token);
std::optional<std::string> unarchiveToken(const std::string& bytes);

class Database {
 public:
  virtual ~Database() = default;
  // Saving an existing zone or subscription succeeds.
  virtual void saveZone(const std::string& zone, std::stop_token stop) = 0;
  virtual void saveSubscription(const Subscription& subscription, std::stop_token stop) = 0;
  virtual std::vector<std::string> listZones(std::stop_token stop) = 0;
  // Changes after `token` (none: from the zone's start), at most `limit`
  // records; error 21 for a token the store no longer honours.
  virtual ZoneChanges fetchZoneChanges(const std::string& zone, const std::optional<std::string>& token,
                                       const std::vector<std::string>& desiredKeys, int limit,
                                       std::stop_token stop) = 0;
  // Error 11 for an ID the store does not hold.
  virtual std::vector<std::pair<RecordID, RecordResult>> fetchRecords(const std::vector<RecordID>& ids,
                                                                      const std::vector<std::string>& desiredKeys,
                                                                      std::stop_token stop) = 0;
  // With ifServerRecordUnchanged a save whose change tag is not the server's
  // fails with 14; a field over MAX_FIELD_BYTES with 27; deleting an absent
  // record with 11.
  virtual ModifyResult modifyRecords(const std::vector<Record>& save, const std::vector<RecordID>& remove,
                                     SavePolicy policy, bool atomic, std::stop_token stop) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual int accountStatus(const std::string& container, std::stop_token stop) = 0;
  virtual std::shared_ptr<Database> privateDatabase(const std::string& container) = 0;
};

// One logged call.
struct Call {
  std::int64_t seq = 0;
  std::string container;
  std::string op;   // account, save-zone, save-subscription, list-zones, fetch-changes, fetch-records, modify
  std::string zone;
  std::int64_t save = 0;
  std::int64_t remove = 0;
};

struct ZoneInfo {
  std::string name;
  std::vector<Subscription> subscriptions;
};

// The SQL store both backends share. Not used directly.
class SqlBackend : public Backend, public std::enable_shared_from_this<SqlBackend> {
 public:
  ~SqlBackend() override;
  SqlBackend(const SqlBackend&) = delete;
  SqlBackend& operator=(const SqlBackend&) = delete;

  int accountStatus(const std::string& container, std::stop_token stop) override;
  std::shared_ptr<Database> privateDatabase(const std::string& container) override;

  // Inspection and set-up for the simulator and tests.
  void setAccountStatus(const std::string& container, int status);
  void expireTokens(const std::string& container);
  std::vector<ZoneInfo> zones(const std::string& container);
  std::vector<Record> records(const std::string& container, const std::string& zone);
  std::vector<Call> calls(std::int64_t after = 0);

  class Db;

 protected:
  explicit SqlBackend(const std::string& path);
  // Run before each operation, outside any transaction: wait or fail as
  // scripted; throws error 20 when stopped.
  virtual void gate(const std::string& op, std::stop_token stop);
  virtual std::optional<long> recordError(const std::string& op, const RecordID& id);
  virtual int pageLimit(int requested);

  friend class SqlDatabase;
  std::unique_ptr<Db> db_;
  std::mutex mu_;
};

// <home>/.local/share/kavio/cloudkit/store.sqlite3
std::string default_store_path(const std::string& home);

class FileBackend : public SqlBackend {
 public:
  // Creates the folder (0700) and the file (0600) when missing.
  static std::shared_ptr<FileBackend> open(const std::string& path);
  // Scripts read by every process on the file: "hang" waits until the
  // script is cleared, "fail" raises the code.
  void scriptHang(const std::string& op);
  void scriptFail(const std::string& op, long code);
  void scriptClear(const std::string& op);

 protected:
  explicit FileBackend(const std::string& path) : SqlBackend(path) {}
  void gate(const std::string& op, std::stop_token stop) override;
};

class MemoryBackend : public SqlBackend {
 public:
  static std::shared_ptr<MemoryBackend> create();
  // Calls of `op` wait until released (or stopped).
  void hang(const std::string& op);
  void release(const std::string& op);
  // After `skip` calls of `op` pass, the next `times` calls (-1: all) fail.
  void fail(const std::string& op, long code, int skip = 0, int times = -1);
  void clear(const std::string& op);
  // Per-record results of `op` for record `name` fail with `code`.
  void recordFails(const std::string& op, const std::string& name, long code);
  void setPageSize(int size);
  // How many calls of `op` are waiting in a hang now.
  int waiting(const std::string& op);

 protected:
  MemoryBackend() : SqlBackend(":memory:") {}
  void gate(const std::string& op, std::stop_token stop) override;
  std::optional<long> recordError(const std::string& op, const RecordID& id) override;
  int pageLimit(int requested) override;

 private:
  struct Rule {
    long code = 0;
    int skip = 0;
    int times = -1;
  };
  std::mutex smu_;
  std::condition_variable_any scv_;
  std::map<std::string, bool> hangs_;
  std::map<std::string, Rule> fails_;
  std::map<std::pair<std::string, std::string>, long> recordFails_;
  std::map<std::string, int> waiting_;
  int pageSize_ = 0;
};

}  // namespace kavio::cloudkit::ck
