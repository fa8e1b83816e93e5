#include "tobrin/store/sqlstore/sqlstore.h"

#include "tobrin/store/sqlstore/container.h"

namespace tobrin::sqlstore {

SQLStore::SQLStore(std::shared_ptr<sqlstore::Container> container, std::string jid)
    : Container(std::move(container)), JID(std::move(jid)) {}

Error SQLStore::PutDevice(const rt::Context& ctx, Device& device) { return Container->PutDevice(ctx, device); }

Error SQLStore::DeleteDevice(const rt::Context& ctx, Device& device) { return Container->DeleteDevice(ctx, device); }

}  // namespace tobrin::sqlstore
