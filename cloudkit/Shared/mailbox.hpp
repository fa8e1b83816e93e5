// The mailbox of one pairing in the cloud store: zone "Kavio-<pair>" with a
// silent zone subscription "kavio-<pair>", one record of type KavioEnvelope
// per direction and message ("<direction>-<id>", fields `revision` and
// `envelope`). CloudKitMailbox prepares the zone once, keeps a cache of the
// records the store returned (so saves are checked against their change
// tags), puts in bounded batches, reads changes in pages from a change token
// and removes records in chunks.
//
// A mailbox is a monitor: its mutex guards the cache and the prepared
// state and is never held across a store call, so an operation abandoned by
// a time-out may run on beside the next one. Share mailboxes by shared_ptr:
// an abandoned operation keeps its mailbox alive.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Shared/ck.hpp"
#include "Shared/envelope.hpp"

namespace kavio::cloudkit {

inline constexpr const char* RECORD_TYPE = "KavioEnvelope";
inline constexpr std::size_t LOOKUP_CHUNK = 50;
inline constexpr std::size_t SAVE_BATCH_RECORDS = 50;
inline constexpr std::size_t SAVE_BATCH_BYTES = 2000000;
inline constexpr int FETCH_PAGE = 200;

// The process's command line, read by the mailbox's narration.
void set_process_arguments(std::vector<std::string> arguments);
bool narrating();
// Where narration lines go (empty: standard error).
void set_narration_sink(std::function<void(const std::string&)> sink);

class MailboxTransport {
 public:
  virtual ~MailboxTransport() = default;
  virtual void put(const std::vector<WireEnvelope>& envelopes, std::stop_token stop) = 0;
  virtual std::vector<WireEnvelope> fetch(const std::string& direction, std::stop_token stop) = 0;
  virtual void remove(const std::vector<WireEnvelope>& envelopes, std::stop_token stop) = 0;
};

struct ZoneChangesPage {
  std::vector<ck::Record> changed;
  std::vector<ck::RecordID> deleted;
  std::optional<std::string> token;   // archived server change token
  bool moreComing = false;
};

class ZoneChangesSource {
 public:
  virtual ~ZoneChangesSource() = default;
  virtual ZoneChangesPage changes(const std::optional<std::string>& token, int limit, std::stop_token stop) = 0;
};

class CloudKitZoneSource : public ZoneChangesSource {
 public:
  CloudKitZoneSource(std::shared_ptr<ck::Database> database, std::string zoneID)
      : database(std::move(database)), zoneID(std::move(zoneID)) {}
  ZoneChangesPage changes(const std::optional<std::string>& token, int limit, std::stop_token stop) override;
  std::shared_ptr<ck::Database> database;
  std::string zoneID;
};

class ChangeTokenStore {
 public:
  virtual ~ChangeTokenStore() = default;
  virtual std::optional<std::string> token(const std::string& key) = 0;
  // An empty token removes the key.
  virtual void save(const std::optional<std::string>& token, const std::string& key) = 0;
};

class MemoryTokenStore : public ChangeTokenStore {
 public:
  MemoryTokenStore() = default;
  explicit MemoryTokenStore(std::map<std::string, std::string> tokens) : tokens_(std::move(tokens)) {}
  std::optional<std::string> token(const std::string& key) override;
  void save(const std::optional<std::string>& token, const std::string& key) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
};

struct MailboxFetch {
  std::vector<WireEnvelope> envelopes;
  int pages = 0;
  bool incremental = false;
  bool tokenReset = false;
  // The change token after the last page read. The fetch stores it only
  // through commitToken, once its envelopes are safe with the caller.
  std::optional<std::string> token;
};

class CloudKitMailbox : public MailboxTransport {
 public:
  CloudKitMailbox(std::shared_ptr<ck::Backend> backend, std::string containerID, std::string pairID,
                  std::shared_ptr<ChangeTokenStore> tokens, std::shared_ptr<ZoneChangesSource> injectedSource = {});

  const std::string& containerID() const { return containerID_; }
  const std::string& pairID() const { return pairID_; }
  const std::string& zoneName() const { return zoneID_; }

  void put(const std::vector<WireEnvelope>& envelopes, std::stop_token stop) override;
  // fetchChanges with the token stored at once.
  std::vector<WireEnvelope> fetch(const std::string& direction, std::stop_token stop) override;
  MailboxFetch fetchChanges(const std::string& direction, std::stop_token stop);
  // Stores the fetch's end position, after its envelopes were taken in.
  void commitToken(const MailboxFetch& fetch);
  void remove(const std::vector<WireEnvelope>& envelopes, std::stop_token stop) override;

  bool ready();
  std::size_t cached();

 private:
  void prepare(std::stop_token stop);
  std::shared_ptr<ZoneChangesSource> source();
  std::shared_ptr<ck::Database> database();
  ck::RecordID recordID(const WireEnvelope& e) const;

  const std::shared_ptr<ck::Backend> backend_;
  const std::string containerID_;
  const std::string zoneID_;
  const std::string pairID_;
  const std::shared_ptr<ChangeTokenStore> tokens_;
  const std::shared_ptr<ZoneChangesSource> injectedSource_;

  std::mutex mu_;
  std::shared_ptr<ck::Database> database_;
  bool ready_ = false;
  std::map<ck::RecordID, ck::Record> records_;
};

}  // namespace kavio::cloudkit
