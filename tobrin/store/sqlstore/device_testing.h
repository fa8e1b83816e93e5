// A saved device over a real session file, for the store tests: the file,
// its container, the device and its SQLStore, a statement counter and raw
// reads that bypass the library.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/sqlstore/sqlstore.h"
#include "tobrin/store/sqlstore/sqlstore_testing.h"
#include "waAdv/WAAdv.pb.h"

namespace tobrin::sqlstore::testing {

inline std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> device_filler_account() {
  auto a = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  a->set_details("d");
  a->set_accountsignaturekey(std::string(32, 'a'));
  a->set_accountsignature(std::string(64, 'a'));
  a->set_devicesignature(std::string(64, 'b'));
  return a;
}

class SqlDeviceTest : public ::testing::Test {
 protected:
  // Busy time-out of the test's connections.
  virtual int busy_timeout_ms() const { return 30000; }

  void SetUp() override {
    dir = temp_dir("sqlstore-device");
    file = dir / "session.db";
    sqldb::AddressOptions o;
    o.busy_timeout_ms = busy_timeout_ms();
    auto opened = Container::New(*bg(), "sqlite3", sqldb::FileAddress(file.string(), o));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    c = *opened;
    device = save_device("555");
    s = dynamic_cast<SQLStore*>(device->Sessions.get());
    ASSERT_TRUE(s);
  }
  void TearDown() override {
    if (c) c->Close();
  }

  static rt::Ctx bg() { return rt::Context::background(); }

  std::shared_ptr<Device> save_device(const std::string& user) {
    auto d = c->NewDevice();
    d->ID = types::NewADJID(user, 0, 1);
    d->Account = device_filler_account();
    EXPECT_TRUE(c->PutDevice(*bg(), *d).ok());
    return d;
  }
  std::vector<std::string> rows(const std::string& sql) {
    RawDb db(file);
    return db.rows(sql);
  }
  // Counts statements run on the pool from now on.
  std::shared_ptr<std::atomic<int>> count_statements() {
    auto n = std::make_shared<std::atomic<int>>(0);
    c->DB()->SetTrace([n](std::string_view) { ++*n; });
    return n;
  }

  fs::path dir, file;
  std::shared_ptr<Container> c;
  std::shared_ptr<Device> device;
  SQLStore* s = nullptr;
};

}  // namespace tobrin::sqlstore::testing
