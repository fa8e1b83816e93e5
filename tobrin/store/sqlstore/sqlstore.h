// SQLStore: one device's view of the session database. Every statement it
// runs is scoped by the device's own JID text. It forwards saving and
// deleting its device to the container, whose pool it shares; it must not be
// used after the container is closed.
#pragma once

#include <memory>
#include <string>

#include "tobrin/store/sqlstore/device.h"

namespace tobrin::sqlstore {

class Container;

class SQLStore {
 public:
  SQLStore(std::shared_ptr<sqlstore::Container> container, std::string jid);

  Error PutDevice(const rt::Context& ctx, Device& device);
  Error DeleteDevice(const rt::Context& ctx, Device& device);

  std::shared_ptr<sqlstore::Container> Container;
  std::string JID;
};

}  // namespace tobrin::sqlstore
