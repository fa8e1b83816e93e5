// `tobrin_probe signal ...`: Signal state in session files, from the command line.
//
//   signal pair A B                      A sets up a session from B's stored
//                                        keys, sends 3 messages, B decrypts:
//                                        "decrypted 3"
//   signal exchange A B --each-way N     N messages each way over the stored
//                                        sessions: "decrypted <2N>"
//   signal prekeys F N                   count=<n> first=<id> last=<id>
//   signal delete-all-sessions F USER    ok (every session of USER gone)
//   signal decrypt F SENDER pkmsg|msg HEX
//                                        ok <plaintext hex>, as the cipher
//                                        returns it (padding kept)
//   signal encrypt F TO HEX              ok <pkmsg|msg> <ciphertext hex>
//   signal bundle F JID                  ok <the `user` node of a pre-key
//                                        answer for JID, from F's stored keys
//                                        and one new one-time pre-key, as JSON>
//
// decrypt and encrypt call the Signal library directly over F's stores; the
// peer's address is the JID's Signal address user and device.
//
// A, B and F are session database files; each gets a saved device when it
// has none (A's user 111, B's and F's 222). A failure prints
// "error: <message>" and exits 1; a bad command line exits 2.
#include <charconv>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include "tobrin/binary/node.h"
#include "tobrin/store/memstore/signal_peer.h"
#include "tobrin/store/sqlstore/container.h"
#include "waAdv/WAAdv.pb.h"

namespace {

using namespace tobrin;

int signal_usage() {
  std::cerr << "usage: tobrin_probe signal pair A B | exchange A B --each-way N | prekeys F N | "
               "delete-all-sessions F USER | decrypt F SENDER pkmsg|msg HEX | encrypt F TO HEX | bundle F JID\n";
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

bool parse_hex(const std::string& s, store::Bytes& out) {
  if (s == "-") return true;
  if (s.size() % 2) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string to_hex(const uint8_t* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    out.push_back(digits[data[k] >> 4]);
    out.push_back(digits[data[k] & 15]);
  }
  return out;
}

struct signalFree {
  void operator()(session_cipher* c) const { session_cipher_free(c); }
};

// One decrypt or encrypt with the peer `who` over F's stores.
int signal_cipher(const rt::Context& ctx, const std::vector<std::string>& args) {
  const bool decrypt = args[0] == "decrypt";
  if (args.size() != (decrypt ? 5u : 4u)) return signal_usage();
  auto who = types::ParseJID(args[2]);
  if (!who || who->Server.empty()) return signal_usage();
  store::Bytes data;
  if (!parse_hex(args.back(), data)) return signal_usage();
  if (decrypt && args[3] != "pkmsg" && args[3] != "msg") return signal_usage();
  Side f;
  if (Error e = open_side(ctx, args[1], "222", f)) return signal_fail(e.message());
  const std::string name = who->SignalAddressUser();
  const signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(who->Device)};
  store::SignalStore st(f.d, ctx);
  session_cipher* raw = nullptr;
  int rc = session_cipher_create(&raw, st.get(), &addr, keys::SignalContext());
  if (rc < 0) return signal_fail(st.Err(rc).message());
  std::unique_ptr<session_cipher, signalFree> cipher(raw);
  if (decrypt) {
    signal_buffer* plain = nullptr;
    if (args[3] == "pkmsg") {
      pre_key_signal_message* pm = nullptr;
      rc = pre_key_signal_message_deserialize(&pm, data.data(), data.size(), keys::SignalContext());
      if (rc >= 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher.get(), pm, nullptr, &plain);
      SIGNAL_UNREF(pm);
    } else {
      signal_message* sm = nullptr;
      rc = signal_message_deserialize(&sm, data.data(), data.size(), keys::SignalContext());
      if (rc >= 0) rc = session_cipher_decrypt_signal_message(cipher.get(), sm, nullptr, &plain);
      SIGNAL_UNREF(sm);
    }
    if (rc < 0) return signal_fail(st.Err(rc).message());
    std::cout << "ok " << to_hex(signal_buffer_data(plain), signal_buffer_len(plain)) << "\n";
    signal_buffer_bzero_free(plain);
    return 0;
  }
  ciphertext_message* msg = nullptr;
  rc = session_cipher_encrypt(cipher.get(), data.data(), data.size(), &msg);
  if (rc < 0) return signal_fail(st.Err(rc).message());
  signal_buffer* ser = ciphertext_message_get_serialized(msg);
  std::cout << "ok " << (ciphertext_message_get_type(msg) == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg") << " "
            << to_hex(signal_buffer_data(ser), signal_buffer_len(ser)) << "\n";
  SIGNAL_UNREF(msg);
  return 0;
}

binary::Node bytes_node(const char* tag, const uint8_t* data, std::size_t n) {
  return binary::Node{tag, {}, binary::Bytes(data, data + n)};
}

binary::Bytes big_endian(uint32_t v, int n) {
  binary::Bytes out;
  for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
  return out;
}

int signal_bundle(const rt::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 3) return signal_usage();
  auto jid = types::ParseJID(args[2]);
  if (!jid || jid->Server.empty()) return signal_usage();
  Side f;
  if (Error e = open_side(ctx, args[1], "222", f)) return signal_fail(e.message());
  auto pre = f.d->PreKeys->GenOnePreKey(ctx);
  if (!pre) return signal_fail(pre.error().message());
  const auto& spk = f.d->SignedPreKey;
  const auto reg = big_endian(f.d->RegistrationID, 4);
  const auto preID = big_endian(pre->KeyID, 3), spkID = big_endian(spk.KeyID, 3);
  const uint8_t type = keys::DJB_TYPE;
  binary::Node user{
      "user",
      {{"jid", args[2]}},
      binary::NodeList{
          bytes_node("registration", reg.data(), reg.size()), bytes_node("type", &type, 1),
          bytes_node("identity", f.d->IdentityKey.Pub.data(), 32),
          binary::Node{"key", {}, binary::NodeList{bytes_node("id", preID.data(), 3), bytes_node("value", pre->Pub.data(), 32)}},
          binary::Node{"skey", {}, binary::NodeList{bytes_node("id", spkID.data(), 3), bytes_node("value", spk.Pub.data(), 32),
                                                   bytes_node("signature", spk.Signature_->data(), 64)}}}};
  std::cout << "ok " << user.MarshalJSON() << "\n";
  return 0;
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
  if (cmd == "decrypt" || cmd == "encrypt") return signal_cipher(*ctx, args);
  if (cmd == "bundle") return signal_bundle(*ctx, args);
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
