// Container: the library's handle on one session database file. `New` opens
// the pool and brings the schema to the latest version before anything else
// uses it; the container then reads and writes device rows and wires every
// loaded or saved device to its SQLStore.
//
// The container holds no lock of its own: its pool is safe for concurrent use
// and shared with every device's store and with `LIDMap`, the one cached LID
// map of the file, which every device's `LIDs` points to. Devices and stores must not be used
// after Close. A writer opens its transaction before it takes any in-memory
// store lock, and no store lock is held while waiting for the database.
//
// Device rows hold long-term private keys: no key column or row ever goes
// into a log line or an error text.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "tobrin/store/sqlstore/device.h"
#include "tobrin/store/sqlstore/lidmap.h"
#include "tobrin/util/rt/clock.hpp"
#include "tobrin/util/sqldb/sqldb.h"

namespace tobrin::sqlstore {

// "database returned byte array with illegal length"
const Error& ErrInvalidLength();
// "device JID must be known before accessing database"
const Error& ErrDeviceIDMustBeSet();

enum class Dialect { SQLite };

class Container : public DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // Opens `address` with driver `dialect` ("sqlite3"), then upgrades the
  // schema; on an upgrade failure the pool is closed.
  static Result<std::shared_ptr<Container>> New(const rt::Context& ctx, std::string_view dialect,
                                                std::string_view address, log::LoggerPtr log = nullptr);
  // Wraps an open pool without touching the file. PostgreSQL names fail with
  // an error naming it; an unknown name is a programming error.
  static Result<std::shared_ptr<Container>> NewWithDB(std::shared_ptr<sqldb::Pool> db, std::string_view dialect,
                                                      log::LoggerPtr log = nullptr);

  Error Upgrade(const rt::Context& ctx);

  // Every device row, in storage order, each wired to its store.
  Result<std::vector<std::shared_ptr<Device>>> GetAllDevices(const rt::Context& ctx);
  // The first stored device, or a new unsaved one when there is none.
  Result<std::shared_ptr<Device>> GetFirstDevice(const rt::Context& ctx);
  // A fresh, unpaired device: neither written nor wired.
  std::shared_ptr<Device> NewDevice();

  Error PutDevice(const rt::Context& ctx, Device& device) override;
  Error DeleteDevice(const rt::Context& ctx, Device& device) override;

  // Closes the pool; a container without one closes without error.
  Error Close();

  const std::shared_ptr<sqldb::Pool>& DB() const { return db_; }
  Dialect dialect() const { return dialect_; }
  const log::LoggerPtr& Log() const { return log_; }
  // The wall time the stores stamp rows with and prune by; set it before the
  // container is shared (tests hand in a FakeClock).
  const std::shared_ptr<rt::Clock>& Clock() const { return clock_; }
  void SetClock(std::shared_ptr<rt::Clock> clock) { clock_ = std::move(clock); }

  const std::shared_ptr<CachedLIDMap> LIDMap;

  // The contact store's bulk inserts: the own JID shared, then (contact,
  // first name, full name) per row; and (contact, redacted phone) per row.
  static const sqldb::MassInsertBuilder& ContactNameInsert();
  static const sqldb::MassInsertBuilder& RedactedPhoneInsert();

 private:
  struct Private {};

 public:
  Container(Private, std::shared_ptr<sqldb::Pool> db, Dialect dialect, log::LoggerPtr log);

 private:
  Result<std::shared_ptr<Device>> scanDevice(sqldb::Rows& row);
  void initializeDevice(Device& device);

  std::shared_ptr<sqldb::Pool> db_;
  Dialect dialect_;
  log::LoggerPtr log_;
  std::shared_ptr<rt::Clock> clock_ = rt::system_clock();
};

}  // namespace tobrin::sqlstore
