// `tobrin_probe sqlstore ...`: the session database from the command line.
//
//   sqlstore open ADDR            ok version=<v> compat=<c> devices=<n>
//   sqlstore first-device ADDR    saved <jid> | new registration_id=<n>
//   sqlstore put-device ADDR --jid JID [--registration-id N] [--push-name S]
//   sqlstore delete-device ADDR --jid JID
//   sqlstore file-address PATH
//
// A failure prints "error: <message>" and exits 1; a bad command line exits 2.
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/sqlstore/upgrades.h"
#include "waAdv/WAAdv.pb.h"

namespace {

using namespace tobrin;

int sqlstore_usage() {
  std::cerr << "usage: tobrin_probe sqlstore open ADDR | first-device ADDR | "
               "put-device ADDR --jid JID [--registration-id N] [--push-name S] | "
               "delete-device ADDR --jid JID | file-address PATH\n";
  return 2;
}

int sqlstore_fail(const std::string& message) {
  std::cout << "error: " << message << "\n";
  return 1;
}

struct Flags {
  std::optional<std::string> jid, push_name;
  std::optional<uint32_t> registration_id;
};

bool parse_flags(const std::vector<std::string>& a, size_t from, Flags& f) {
  for (size_t i = from; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) return false;
    const std::string& v = a[i + 1];
    if (a[i] == "--jid") {
      f.jid = v;
    } else if (a[i] == "--push-name") {
      f.push_name = v;
    } else if (a[i] == "--registration-id") {
      uint32_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size()) return false;
      f.registration_id = n;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int sqlstore_probe_main(const std::vector<std::string>& args) {
  if (args.size() < 2) return sqlstore_usage();
  const std::string& cmd = args[0];
  const std::string& target = args[1];
  if (cmd == "file-address") {
    if (args.size() != 2) return sqlstore_usage();
    std::cout << sqldb::FileAddress(target) << "\n";
    return 0;
  }
  Flags flags;
  if (!parse_flags(args, 2, flags)) return sqlstore_usage();
  const bool needs_jid = cmd == "put-device" || cmd == "delete-device";
  if (needs_jid != flags.jid.has_value()) return sqlstore_usage();
  if (cmd != "put-device" && (flags.push_name || flags.registration_id)) return sqlstore_usage();
  if (cmd != "open" && cmd != "first-device" && !needs_jid) return sqlstore_usage();

  auto ctx = rt::Context::background();
  auto opened = sqlstore::Container::New(*ctx, "sqlite3", target);
  if (!opened) return sqlstore_fail(opened.error().message());
  auto c = *opened;
  struct Closer {
    std::shared_ptr<sqlstore::Container> c;
    ~Closer() { c->Close(); }
  } closer{c};

  if (cmd == "open") {
    auto v = sqldb::ReadSchemaVersion(*ctx, *c->DB(), sqlstore::VERSION_TABLE);
    if (!v) return sqlstore_fail(v.error().message());
    auto devices = c->GetAllDevices(*ctx);
    if (!devices) return sqlstore_fail(devices.error().message());
    std::cout << "ok version=" << v->version << " compat=" << v->compat << " devices=" << devices->size() << "\n";
    return 0;
  }
  if (cmd == "first-device") {
    auto d = c->GetFirstDevice(*ctx);
    if (!d) return sqlstore_fail(d.error().message());
    if ((*d)->ID) std::cout << "saved " << (*d)->ID->String() << "\n";
    else std::cout << "new registration_id=" << (*d)->RegistrationID << "\n";
    return 0;
  }
  auto jid = types::ParseJID(*flags.jid);
  if (!jid) return sqlstore_fail(jid.error().message());
  if (cmd == "delete-device") {
    sqlstore::Device d;
    d.ID = *jid;
    if (Error e = c->DeleteDevice(*ctx, d)) return sqlstore_fail(e.message());
    std::cout << "deleted " << jid->String() << "\n";
    return 0;
  }
  auto d = c->NewDevice();
  d->ID = *jid;
  if (flags.registration_id) d->RegistrationID = *flags.registration_id;
  if (flags.push_name) d->PushName = *flags.push_name;
  // A filler identity of the right shape: the probe never pairs.
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("probe");
  account->set_accountsignaturekey(std::string(32, '\0'));
  account->set_accountsignature(std::string(64, '\0'));
  account->set_devicesignature(std::string(64, '\0'));
  d->Account = std::move(account);
  if (Error e = c->PutDevice(*ctx, *d)) return sqlstore_fail(e.message());
  std::cout << "saved " << jid->String() << "\n";
  return 0;
}
