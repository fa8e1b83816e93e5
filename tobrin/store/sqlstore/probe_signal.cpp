// `tobrin_probe signal ...`: Signal state in session files, from the command line.
//
//   signal pair A B                      A sets up a session from B's stored
//                                        keys, sends 3 messages, B decrypts:
//                                        "decrypted 3"
//   signal exchange A B --each-way N     N messages each way over the stored
//                                        sessions: "decrypted <2N>"
//   signal prekeys F N                   count=<n> first=<id> last=<id>
//   signal delete-all-sessions F USER    ok (every session of USER gone)
//
// A, B and F are session database files; each gets a saved device when it
// has none (A's user 111, B's and F's 222). A failure prints
// "error: <message>" and exits 1; a bad command line exits 2.
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "tobrin/store/memstore/signal_peer.h"
#include "tobrin/store/sqlstore/container.h"
#include "waAdv/WAAdv.pb.h"

namespace {

using namespace tobrin;

int signal_usage() {
  std::cerr << "usage: tobrin_probe signal pair A B | exchange A B --each-way N | prekeys F N | "
               "delete-all-sessions F USER\n";
  return 2;
}

int signal_fail(const std::string& message) {
  std::cout << "error: " << message << "\n";
  return 1;
}

bool parse_u32(const std::string& v, uint32_t& out) {
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

// One open session file and its device.
struct Side {
  std::shared_ptr<sqlstore::Container> c;
  std::shared_ptr<store::Device> d;
  ~Side() {
    if (c) c->Close();
  }
  std::string name() const { return d->ID->SignalAddressUser(); }
};

Error open_side(const rt::Context& ctx, const std::string& path, const std::string& user, Side& side) {
  auto opened = sqlstore::Container::New(ctx, "sqlite3", sqldb::FileAddress(path));
  if (!opened) return opened.error();
  side.c = *opened;
  auto d = side.c->GetFirstDevice(ctx);
  if (!d) return d.error();
  side.d = *d;
  if (side.d->ID) return {};
  // A saved device needs an account identity of the right shape; the probe
  // never pairs with a server.
  side.d->ID = types::NewADJID(user, 0, 1);
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("probe");
  account->set_accountsignaturekey(std::string(32, '\0'));
  account->set_accountsignature(std::string(64, '\0'));
  account->set_devicesignature(std::string(64, '\0'));
  side.d->Account = std::move(account);
  return side.c->PutDevice(ctx, *side.d);
}

// One message from `from` to `to`, checked against its text.
Error send_one(const rt::Context& ctx, Side& from, Side& to, const std::string& text) {
  auto m = store::memstore::Encrypt(from.d, ctx, to.name(), text);
  if (!m) return m.error();
  auto got = store::memstore::Decrypt(to.d, ctx, from.name(), *m);
  if (!got) return got.error();
  if (*got != text) return Error::New("decrypted text differs from the sent one");
  return {};
}

}  // namespace

int signal_probe_main(const std::vector<std::string>& args) {
  if (args.empty()) return signal_usage();
  const std::string& cmd = args[0];
  auto ctx = rt::Context::background();

  if (cmd == "pair" || cmd == "exchange") {
    uint32_t each_way = 0;
    if (cmd == "pair" && args.size() != 3) return signal_usage();
    if (cmd == "exchange" &&
        (args.size() != 5 || args[3] != "--each-way" || !parse_u32(args[4], each_way)))
      return signal_usage();
    Side a, b;
    if (Error e = open_side(*ctx, args[1], "111", a)) return signal_fail(e.message());
    if (Error e = open_side(*ctx, args[2], "222", b)) return signal_fail(e.message());
    int decrypted = 0;
    if (cmd == "pair") {
      if (Error e = store::memstore::BuildSession(a.d, *ctx, b.d, b.name())) return signal_fail(e.message());
      for (int i = 0; i < 3; ++i) {
        if (Error e = send_one(*ctx, a, b, "pair " + std::to_string(i))) return signal_fail(e.message());
        ++decrypted;
      }
    } else {
      for (uint32_t i = 0; i < each_way; ++i) {
        if (Error e = send_one(*ctx, a, b, "a to b " + std::to_string(i))) return signal_fail(e.message());
        if (Error e = send_one(*ctx, b, a, "b to a " + std::to_string(i))) return signal_fail(e.message());
        decrypted += 2;
      }
    }
    std::cout << "decrypted " << decrypted << "\n";
    return 0;
  }
  if (cmd == "prekeys") {
    uint32_t n = 0;
    if (args.size() != 3 || !parse_u32(args[2], n)) return signal_usage();
    Side f;
    if (Error e = open_side(*ctx, args[1], "222", f)) return signal_fail(e.message());
    auto keys = f.d->PreKeys->GetOrGenPreKeys(*ctx, n);
    if (!keys) return signal_fail(keys.error().message());
    std::cout << "count=" << keys->size();
    if (!keys->empty()) std::cout << " first=" << keys->front().KeyID << " last=" << keys->back().KeyID;
    std::cout << "\n";
    return 0;
  }
  if (cmd == "delete-all-sessions") {
    if (args.size() != 3) return signal_usage();
    Side f;
    if (Error e = open_side(*ctx, args[1], "222", f)) return signal_fail(e.message());
    if (Error e = f.d->Sessions->DeleteAllSessions(*ctx, args[2])) return signal_fail(e.message());
    std::cout << "ok\n";
    return 0;
  }
  return signal_usage();
}
