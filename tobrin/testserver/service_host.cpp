/*
 * Plays the messaging service: it pairs and logs in devices, answers info queries, relays messages
 * and receipts, and can run a library client as device 0 of each account. The server's hooks bring
 * frames to a directory of accounts, devices and groups under one mutex, mu. A relayed message
 * waits in its device's queue until a receipt or ack for it comes. Deliveries to the library
 * clients pass to a worker thread, which decrypts them and answers over the client's socket.
 * Control requests change the directory or make a client send; none waits for a client with mu
 * held, as its frames need mu.
 */
#include "tobrin/testserver/service_host.hpp"

#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/protocol.h>
#include <signal/session_cipher.h>
#include <signal/signal_protocol.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>
#include <thread>
#include <tuple>
#include <vector>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/message.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/signal.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/store.h"
#include "tobrin/testing/scripted_peer.h"
#include "tobrin/testserver/fake_phone.hpp"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/types/jid.h"
#include "tobrin/util/base64/base64.h"
#include "tobrin/util/keys/signal_context.h"
#include "tobrin/whois.h"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace tobrin::testserver {

namespace {

using json = nlohmann::ordered_json;
using types::JID;
using binary::Node;
using binary::NodeList;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::string now_s() { return std::to_string(now_ms() / 1000); }

// High nibble first and in lower case: the byte 0xAF becomes "af". The node log and the key IDs
// shown by the received route share this form.
std::string sh_hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Accepts both letter cases. An odd length or a character outside hex gives nullopt, so "0aF" and
// "zz" are refused, while "0aFF" gives the bytes 10 and 255. An empty text gives empty bytes.
std::optional<Bytes> sh_unhex(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() % 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// An absent attribute and one with an empty text both come back as an empty string, so callers
// that test for empty treat the two alike.
std::string sh_attr(const Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  return v ? binary::plain_text(*v) : std::string();
}

// Takes both forms an attribute may have: a JID value as it is, and a text that parses as one. An
// absent attribute, another value type or a text that does not parse gives nullopt, which callers
// use to skip or refuse the element.
std::optional<JID> sh_jid(const Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  if (!v) return std::nullopt;
  if (const auto* j = std::get_if<JID>(v)) return *j;
  if (const auto* s = std::get_if<std::string>(v)) {
    auto p = types::ParseJID(*s);
    if (p) return *p;
  }
  return std::nullopt;
}

// A node as one log line: attributes in name order, byte contents in full hex.
void sh_text(const Node& n, std::string& out) {
  out += '<';
  out += n.Tag;
  for (const auto& [k, v] : n.Attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    out += binary::plain_text(v);
    out += '"';
  }
  if (std::holds_alternative<std::monostate>(n.Content)) {
    out += "/>";
    return;
  }
  out += '>';
  if (const auto* kids = std::get_if<NodeList>(&n.Content)) {
    for (const auto& k : *kids) sh_text(k, out);
  } else if (const auto* b = std::get_if<Bytes>(&n.Content)) {
    out += sh_hex(*b);
  } else if (const auto* s = std::get_if<std::string>(&n.Content)) {
    // A newline in text content is written as a backslash and an n, so that it does not split the
    // entry for readers that take the log line by line.
    for (char c : *s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  } else if (const auto* j = std::get_if<JID>(&n.Content)) {
    out += j->String();
  }
  out += "</" + n.Tag + ">";
}

void sh_server_jids(Node& n) {
  // Gathered first and written afterwards, so the attributes are not changed while the loop walks
  // them. A text qualifies if it has no @ and names a known server; other values stay as they are.
  std::vector<std::pair<std::string, std::string>> servers;
  for (const auto& [k, v] : n.Attrs)
    if (const auto* s = std::get_if<std::string>(&v); s && s->find('@') == std::string::npos && test_iq::jid_server_known(*s))
      servers.emplace_back(k, *s);
  for (const auto& [k, server] : servers) n.Attrs[k] = types::NewJID("", server);
  if (auto* kids = std::get_if<NodeList>(&n.Content))
    for (auto& kid : *kids) sh_server_jids(kid);
}

// Counts on n being a node the encoder accepts, since the result is taken without a check.
Bytes sh_frame(const Node& n) { return *binary::Marshal(n); }

// Undoes the frame's outer wrapping, then parses the node. If either step fails the result is
// nullopt: on_frame then drops the connection, while the calls made for the log just leave the
// entry out.
std::optional<Node> sh_decode(const Bytes& frame) {
  auto body = binary::Unpack(frame);
  if (!body) return std::nullopt;
  auto node = binary::Unmarshal(*body);
  if (!node) return std::nullopt;
  return std::move(*node);
}

// Big-endian, the lowest n bytes of v: 300 with n = 3 gives 00 01 2C. Key IDs travel in 3 bytes
// and registration IDs in 4; bits above the n bytes are cut off.
Bytes sh_be(std::uint32_t v, int n) {
  Bytes out;
  for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  return out;
}

// The result points into n, so the node must outlive it. Null covers two cases: no child with the
// tag, and a first such child whose content is not bytes. A later child with the same tag is not
// looked at.
const Bytes* sh_child_bytes(const Node& n, std::string_view tag) {
  if (const auto* kids = std::get_if<NodeList>(&n.Content))
    for (const auto& k : *kids)
      if (k.Tag == tag) return std::get_if<Bytes>(&k.Content);
  return nullptr;
}

Node sh_bytes_node(std::string tag, Bytes b) { return Node{std::move(tag), {}, std::move(b)}; }

ControlReply sh_reply(int status, const json& body) { return {status, body.dump()}; }
// The reason goes under the key "error". Callers use 400 for a request that is wrong in itself,
// 409 for one the present state does not allow, and 500 when a client failed to do its part.
ControlReply sh_bad(int status, const std::string& why) { return sh_reply(status, json{{"error", why}}); }

}  // namespace

// ---- the directory -----------------------------------------------------------
// Outside the unnamed namespace: ServiceHost::Impl, which the header declares,
// holds these.

struct SignedKey {
  std::uint32_t id = 0;
  Bytes pub, sig;
};

// The frame is encoded once, when the message is relayed, and the same bytes serve for the first
// sending, for the repeat at login and for a replay. Its t attribute therefore stays that of the
// relay.
struct Delivery {
  std::string id;
  Bytes frame;
  JID sender;  // the sending device, for the receipts relayed back
};

// The record outlives its connections: keys, queue and answered deliveries stay while link comes
// and goes. For a linked device identity is filled from the pairing; for device 0 it is empty
// until its client uploads keys, and until then no bundle is served for it.
struct DeviceState {
  std::uint16_t id = 0;
  bool peer = false;  // device 0 of an account once its library client runs in this service
  std::shared_ptr<Link> link;
  bool online = false;
  Bytes registration, identity;
  SignedKey skey;
  // One-time keys by ID that have not been handed out. The ordered map makes the lowest ID go
  // first, and a key is erased as it is handed out.
  std::map<std::uint32_t, Bytes> unused;
  // Grows with each upload, also for an ID that comes twice, and does not shrink when keys are
  // handed out. Control reports it beside the number still unused.
  std::size_t uploaded = 0;
  std::deque<Delivery> queue;     // waiting for the device's answer, in order
  std::deque<Delivery> answered;  // kept for replay, bounded like the queue
};

// The privacy categories a "privacy" "get" query is answered with, in this order.
const std::vector<std::string>& sh_privacy_names() {
  static const std::vector<std::string> names = {"groupadd", "last",    "status",   "profile", "readreceipts",
                                                 "online",   "calladd", "messages", "defense", "stickers"};
  return names;
}

// Either user, the phone number, or lid finds the account. The accounts sit in a vector that is
// filled in the constructor and not resized later, so references to an account stay valid.
struct Account {
  std::string user, lid, name;
  std::map<std::uint16_t, DeviceState> devices;
  // Starts with an entry for each of the names. Control may change values but refuses unknown
  // names, so the at() lookup in privacy_answer finds its entry.
  std::map<std::string, std::string> privacy = [] {
    std::map<std::string, std::string> all;
    for (const auto& n : sh_privacy_names()) all[n] = "all";
    return all;
  }();
};

// Kept from the pairing login until the confirmation turns it into a DeviceState, because the
// device has no ID before its code is scanned.
struct Registration {
  std::uint32_t reg = 0;
  Bytes identity;
  SignedKey skey;
};

// Leads one of two lives: a pairing connection holds phone and the refs of its codes, a logged-in
// one holds device. on_frame tests phone first. Frames on a connection with neither, such as one
// refused at login, are logged and otherwise ignored.
struct Conn {
  std::shared_ptr<Link> link;
  std::optional<JID> device;  // once logged in
  std::unique_ptr<FakePhone> phone;
  std::vector<std::string> refs;
  Registration registration;
  bool paired = false;
};

struct Group {
  std::string subject;
  // The group route resolves each member to its account's number before storing it. The relay
  // expands members to devices when a message comes, so a device linked after the group was made
  // is reached too.
  std::vector<std::string> members;  // phone-number users
  std::int64_t created = 0;
};

// Good for a single message: on_message takes it out with the next message stanza, whichever
// device sends it. error wins over the rest and stops the relay. withhold and drop_after both
// relay the message and send no ack. phash replaces the participant hash in the ack.
struct AckScript {
  std::optional<int> error;
  bool withhold = false;
  std::optional<std::string> phash;
  bool drop_after = false;
};

struct Received {
  // from keeps the sending device, chat does not carry one for a direct message. text is empty for
  // a message without a text body, and type is that of the last enc opened.
  std::string id, from, chat, text, type;
  int protocol = -1;                 // the protocol message's type; -1: none
  std::vector<std::string> key_ids{};  // an app-state key request's IDs, in hex
};

// One app-state collection as control set it: the snapshot's blob reference
// (absent: none) and the patches in version order, served `page` at a time.
struct AppStateCollection {
  std::optional<Bytes> snapshot;
  std::vector<std::pair<std::uint64_t, Bytes>> patches;
  // Control refuses 0: no patch would fit in such a page, yet has_more_patches would be set, and a
  // client following it would get no further.
  std::size_t page = 100;
};

// The library client that plays device 0 of an account. Users of a Peer copy its shared pointers
// out under mu and go on without the lock, so client and mutex stay alive for them.
struct Peer {
  std::string user;
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  std::shared_ptr<Client> client;
  std::set<std::string> opened;  // ids already opened (a redelivery is only receipted again)
  // Held across each use of the peer's Signal stores: a send and an opening, or two sends, never interleave.
  std::shared_ptr<std::mutex> signal_mu = std::make_shared<std::mutex>();
  std::vector<Received> received;
};

// Names the user and holds no pointer to the Peer: the worker looks the peer up under mu when it
// gets to the task, and drops the task if there is none.
struct DecryptTask {
  std::string user;
  Bytes frame;
};

namespace {

// A peer client's log on standard error, warnings and worse (all with
// TOBRIN_FAKE_SERVICE_DEBUG set).
class PeerLog : public log::Logger {
 public:
  explicit PeerLog(std::string module) : module_(std::move(module)) {
    // Read once for each logger, as it is built, so setting the variable later does not touch
    // loggers already made. Any value turns debug on, even an empty one.
    min_ = std::getenv("TOBRIN_FAKE_SERVICE_DEBUG") ? log::Level::Debug : log::Level::Warn;
  }
  bool Enabled(log::Level level) const override { return level >= min_; }
  void Write(log::Level level, std::string line) override {
    std::fprintf(stderr, "peer %s [%s] %s\n", module_.c_str(), std::string(log::level_name(level)).c_str(), line.c_str());
  }
  // Names are joined with a slash: the sub-logger Recv of the peer 15550002 prints as "peer
  // 15550002/Recv".
  log::LoggerPtr Sub(std::string_view module) override {
    return std::make_shared<PeerLog>(module_ + "/" + std::string(module));
  }

 private:
  std::string module_;
  log::Level min_;
};

std::string sh_random_ref(std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  keys::KeyPair k = keys::NewKeyPair();  // 32 random bytes
  // The prefix comes on top of n, so n = 24 gives 26 characters. The key's 32 bytes are used in
  // turn, so a text longer than 32 would start to repeat.
  std::string out = "2@";
  for (std::size_t i = 0; i < n; ++i) out += a[k.Priv[i % 32] % 62];
  return out;
}

}  // namespace

// Locks are taken in this order: a peer's signal_mu, then mu, then work_mu, log_mu or a
// PendingSend's m. sends_mu is taken without mu, and a PendingSend's m inside it. mu is not
// recursive, and on_login, on_frame and on_gone hold it for all they call, so the helpers they use
// must not lock it again.
struct ServiceHost::Impl {
  Options opt;
  Chain chain;
  keys::KeyPair owner_key = keys::NewKeyPair();
  std::unique_ptr<Server> server;

  // Guards the directory and what goes with it: connections, groups, app state, the ack script,
  // peers, pending sends and the counters for IDs.
  std::mutex mu;
  std::vector<Account> accounts;
  std::map<std::uint64_t, Conn> conns;
  // The highest id a linked device of the owner was given: an id is never
  // given twice, so a peer's session with a logged-out device is never met
  // by a new device under its address.
  std::uint16_t last_linked = 6;
  std::map<std::string, Group> groups;
  std::map<std::string, std::map<std::string, AppStateCollection>> app_state;  // by account user, then name
  std::optional<AckScript> ack_script;
  std::map<std::string, Peer> peers;
  std::set<std::string> answer_retries;  // peers whose clients get the retry receipts for their messages
  std::uint64_t next_id = 1;
  // A peer's send through SendMessage, from its start on a task to the
  // stanza's arrival here (or the task's end without one).
  struct PendingSend {
    std::mutex m;
    std::condition_variable cv;
    // arrived is set by on_message when the stanza comes in, done by the sending thread when
    // SendMessage returns. Whichever is first wakes the control route.
    bool arrived = false, done = false;
    Error err;
  };
  std::map<std::string, std::shared_ptr<PendingSend>> pending_sends;  // by message ID, under mu

  // The library sends under way, each on a thread of its own: stop()
  // cancels their context (a send waiting for a withheld acknowledgement
  // ends at once) and joins them; a finished one is joined when the next starts.
  struct SendTask {
    std::thread thread;
    std::shared_ptr<PendingSend> pending;
  };
  std::mutex sends_mu;
  std::vector<SendTask> sends;
  // Tested under sends_mu before a thread is started. Without it, a send could begin after stop()
  // had taken the list, and its thread would still run while the service goes down.
  bool sends_stopped = false;
  rt::Ctx sends_ctx;
  rt::CancelFn cancel_sends;

  std::mutex log_mu;
  std::FILE* log = nullptr;

  std::mutex work_mu;
  std::condition_variable work_cv;
  std::deque<DecryptTask> work;
  bool stopping = false;
  std::thread worker;

  // ---- the node log
  void log_node(const std::optional<JID>& dev, bool in, const Node& n) {
    // Put together before log_mu is taken, so the lock covers just the write. A "-" stands for a
    // connection without a device. The file is flushed after each line, so a test that polls it
    // sees the entry promptly; with no open file the entry is dropped.
    std::string line = std::to_string(now_ms()) + " " + (dev ? dev->String() : std::string("-")) + (in ? " in " : " out ");
    sh_text(n, line);
    line += '\n';
    std::lock_guard lk(log_mu);
    if (log) {
      std::fwrite(line.data(), 1, line.size(), log);
      std::fflush(log);
    }
  }
  void note(const std::string& text) {
    std::fprintf(stderr, "tobrin_fake_service: %s\n", text.c_str());
    std::fflush(stderr);
  }

  // ---- lookups (mu held)
  Account* account_of(const std::string& user) {
    // Matches the number or the LID, so callers may pass the user part of either address form.
    // That is why they go on with a->user where the number itself is needed.
    for (auto& a : accounts)
      if (a.user == user || a.lid == user) return &a;
    return nullptr;
  }
  // Looks at the user and the device number and not at the server, so the LID address and the
  // number address of a device meet the same record. The pointer is good while mu is held, since a
  // logout erases the record.
  DeviceState* device_of(const JID& j) {
    Account* a = account_of(j.User);
    if (!a) return nullptr;
    auto it = a->devices.find(j.Device);
    return it == a->devices.end() ? nullptr : &it->second;
  }
  static JID pn_jid(const std::string& user, std::uint16_t device) {
    JID j = types::NewJID(user, types::PhoneServer());
    j.Device = device;
    return j;
  }
  static JID lid_jid(const std::string& user, std::uint16_t device) {
    JID j = types::NewJID(user, types::LinkedIdServer());
    j.Device = device;
    return j;
  }

  void send(Conn& c, const Node& n) {
    log_node(c.device, false, n);
    c.link->send_frame(sh_frame(n));
  }
  // The node is logged even when the device has no link, but then it is neither sent nor queued.
  // What has to outlast a missing connection goes through deliver.
  void send_to(const JID& dev, DeviceState& d, const Node& n) {
    log_node(dev, false, n);
    if (d.link) d.link->send_frame(sh_frame(n));
  }

  // ---- connections (the server's I/O thread)
  void on_login(const std::shared_ptr<Link>& link, const Bytes& payload) {
    std::lock_guard lk(mu);
    // The entry is made here at the link's first payload. References into a std::map stay valid
    // when another entry is erased, so c outlives the removal of a replaced connection further
    // down.
    Conn& c = conns[link->id()];
    c.link = link;
    WAWebProtobufsWa6::ClientPayload p;
    if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      note("a client payload that does not decode; connection dropped");
      link->drop();
      return;
    }
    // Pairing data marks a device that has no ID yet. Its keys are kept on the connection, and a
    // FakePhone acting for the owner, account 0, offers opt.refs codes. From here the exchange
    // goes on in on_pairing_frame.
    if (p.has_devicepairingdata()) {
      const auto& r = p.devicepairingdata();
      // Reads a big-endian number: the bytes 01 2C give 300. Of a text longer than four bytes the
      // last four count.
      auto be = [](const std::string& s) {
        std::uint32_t v = 0;
        for (unsigned char ch : s) v = (v << 8) | ch;
        return v;
      };
      c.registration.reg = be(r.eregid());
      c.registration.identity.assign(r.eident().begin(), r.eident().end());
      c.registration.skey = SignedKey{be(r.eskeyid()), Bytes(r.eskeyval().begin(), r.eskeyval().end()),
                                      Bytes(r.eskeysig().begin(), r.eskeysig().end())};
      for (int k = 0; k < opt.refs; ++k) c.refs.push_back(sh_random_ref(24));
      c.phone = std::make_unique<FakePhone>(c.refs);
      c.phone->pn_user = accounts[0].user;
      c.phone->lid_user = accounts[0].lid;
      c.phone->account_key = owner_key;
      auto frame = c.phone->pair_device_frame();
      if (auto n = sh_decode(frame)) log_node(std::nullopt, false, *n);
      link->send_frame(frame);
      return;
    }
    const JID dev = pn_jid(std::to_string(p.username()), static_cast<std::uint16_t>(p.device()));
    DeviceState* d = device_of(dev);
    // A device that was not paired and one that was logged out look the same here: there is no
    // record, and the login is answered 401.
    if (!d) {
      // The client ends the connection itself once it has read the failure
      // (a drop right behind the frame could end its stream before it is read).
      Node failure{"failure", {{"reason", std::string("401")}}, {}};
      log_node(dev, false, failure);
      link->send_frame(sh_frame(failure));
      return;
    }
    // A second login of the device replaces the first connection.
    if (d->link && d->link->id() != link->id()) {
      // Erased before the drop, so that on_gone finds no entry for the old link and leaves the
      // device, by then online on the new one, alone.
      conns.erase(d->link->id());
      d->link->drop();
    }
    c.device = dev;
    d->link = link;
    d->online = true;
    Account* a = account_of(dev.User);
    Node success{"success", {{"lid", lid_jid(a->lid, dev.Device)}, {"t", now_s()}}, {}};
    send(c, success);
    // After the success node comes what still waits for an answer, oldest first. Entries leave the
    // queue in on_answer and not on sending, so a delivery cut off before its receipt is sent
    // again here.
    for (const auto& del : d->queue) send_delivery(dev, *d, del);
  }

  // The device goes offline only if this link is still its current one, as a newer login may have
  // put its own there. Keys and queue stay for the next login. A link that was replaced or logged
  // out is no longer in conns and needs nothing more.
  void on_gone(const std::shared_ptr<Link>& link) {
    std::lock_guard lk(mu);
    auto it = conns.find(link->id());
    if (it == conns.end()) return;
    if (it->second.device)
      if (DeviceState* d = device_of(*it->second.device); d && d->link && d->link->id() == link->id()) {
        d->link.reset();
        d->online = false;
      }
    conns.erase(it);
  }

  // Finds the device's name for the report and changes nothing; the records are put right in
  // on_gone. mu is released before the write to standard error.
  void on_error(const std::shared_ptr<Link>& link, const std::string& why) {
    std::optional<JID> dev;
    {
      std::lock_guard lk(mu);
      if (auto it = conns.find(link->id()); it != conns.end()) dev = it->second.device;
    }
    note("connection " + (dev ? dev->String() : std::string("-")) + ": " + why + "; dropped");
  }

  // Decoding touches nothing shared and is done before mu is taken. A frame from a link no longer
  // in conns is ignored, and one that does not decode costs the connection. Pairing connections
  // have their own handler; the rest need a logged-in device and go by tag, where a tag not listed
  // is just logged.
  void on_frame(const std::shared_ptr<Link>& link, const Bytes& frame) {
    auto node = sh_decode(frame);
    std::lock_guard lk(mu);
    auto it = conns.find(link->id());
    if (it == conns.end()) return;
    Conn& c = it->second;
    if (!node) {
      note("connection " + (c.device ? c.device->String() : std::string("-")) +
           ": a frame that does not decode; dropped");
      link->drop();
      return;
    }
    log_node(c.device, true, *node);
    if (c.phone) return on_pairing_frame(c, frame);
    if (!c.device) return;
    const std::string& tag = node->Tag;
    if (tag == "iq") return on_iq(c, *node);
    if (tag == "message") return on_message(c, *node);
    if (tag == "receipt") return on_answer(c, *node, true);
    if (tag == "ack") return on_answer(c, *node, false);
  }

  // FakePhone works out the replies and this passes them on. Once its confirmation is there and
  // checks out, the device joins the owner's account with the keys kept at login, and the stream
  // is ended so that it logs in as that device.
  void on_pairing_frame(Conn& c, const Bytes& frame) {
    for (const auto& f : c.phone->answer()(frame)) {
      if (auto n = sh_decode(f)) log_node(std::nullopt, false, *n);
      c.link->send_frame(f);
    }
    auto conf = c.phone->confirmation();
    if (!conf || c.paired) return;
    if (!conf->device_signature_valid || conf->account_key_present) {
      note("a pairing confirmation that does not check out; the device is not added");
      return;
    }
    // Later frames on this connection may find the confirmation again. The flag keeps them from
    // entering the device a second time, which would wipe its queue and keys, and it takes the
    // connection out of the scan route's choice.
    c.paired = true;
    Account& owner = accounts[0];
    DeviceState d;
    // The ID was chosen by the scan route, the keys come from the registration. There are no
    // one-time keys until the device logs in and uploads some, so a bundle served before then has
    // the signed key alone.
    d.id = c.phone->device;
    d.registration = sh_be(c.registration.reg, 4);
    d.identity = c.registration.identity;
    d.skey = c.registration.skey;
    owner.devices[d.id] = std::move(d);
    device_list_changed(owner);
    // The client reconnects on its own after reading it.
    Node end{"stream:error", {{"code", std::string("515")}}, {}};
    log_node(std::nullopt, false, end);
    c.link->send_frame(sh_frame(end));
  }

  // The other accounts' clients keep the device lists they fetched; told
  // that the owner's changed, they drop theirs (under both of its
  // addresses) and fetch it again before they next encrypt for it.
  void device_list_changed(const Account& a) {
    for (auto& [id, other] : conns) {
      // The account's own connections are left out, and so are those still pairing, which have no
      // device.
      if (!other.device || other.device->User == a.user) continue;
      for (const JID& from : {pn_jid(a.user, 0), lid_jid(a.lid, 0)}) {
        Node n{"notification",
               {{"from", from}, {"type", std::string("devices")}, {"id", "devices-" + std::to_string(next_id++)}, {"t", now_s()}},
               NodeList{Node{"update", {}, {}}}};
        send(other, n);
      }
    }
  }

  // ---- info queries
  Node result(const Node& q, NodeList kids = {}) {
    Node r{"iq", {{"from", types::ServerJID()}, {"id", sh_attr(q, "id")}, {"type", std::string("result")}}, {}};
    // A query addressed to something other than the service, a group for example, is answered from
    // that address. Without a to, the service's own JID stands.
    if (const auto* to = q.Attrs.find("to"); to && !std::holds_alternative<std::monostate>(*to)) r.Attrs["from"] = *to;
    if (!kids.empty()) r.Content = std::move(kids);
    return r;
  }
  // Made as a result and then relabelled, so id and from follow the query in the same way for both
  // kinds of answer.
  Node error(const Node& q, int code, const std::string& text) {
    Node r = result(q, {Node{"error", {{"code", std::to_string(code)}, {"text", text}}, {}}});
    r.Attrs["type"] = std::string("error");
    return r;
  }

  // The order of the tests matters: the privacy read has to come before the line that answers
  // other privacy queries with an empty result. A w:m query falls through to 501 when no
  // media_conn hook was given. Nodes of type result or error return at once, or the service would
  // answer answers.
  void on_iq(Conn& c, const Node& q) {
    const std::string xmlns = sh_attr(q, "xmlns"), type = sh_attr(q, "type");
    if (type == "result" || type == "error") return;  // answers to the service's own queries
    if (xmlns == "usync") return send(c, usync(q));
    if (xmlns == "fbid:devices") return send(c, result(q, {Node{"users", {}, {}}}));
    if (xmlns == "encrypt") return send(c, encrypt(c, q, type));
    if (xmlns == "privacy" && type == "get") return send(c, privacy_answer(c, q));
    if (xmlns == "passive" || xmlns == "w:p" || xmlns == "privacy") return send(c, result(q));
    if (xmlns == "w:g2") return send(c, group_query(q));
    if (xmlns == "w:m" && opt.media_conn) return send(c, result(q, {opt.media_conn()}));
    if (xmlns == "w:sync:app:state") return send(c, app_state_answer(c, q));
    note("query " + xmlns + " " + type + " from " + c.device->String() + " is not served: answered 501");
    send(c, error(q, 501, "feature-not-implemented"));
  }

  // The account's categories in a <privacy> answer.
  Node privacy_answer(Conn& c, const Node& q) {
    const Account* a = account_of(c.device->User);
    NodeList cats;
    for (const auto& n : sh_privacy_names())
      cats.push_back(Node{"category", {{"name", n}, {"value", a ? a->privacy.at(n) : std::string("all")}}, {}});
    return result(q, {Node{"privacy", {}, std::move(cats)}});
  }

  // One <collection> asked in <sync>: the snapshot when asked for and the
  // patches above the version, at most a page of them.
  Node app_state_answer(Conn& c, const Node& q) {
    auto [want, found] = q.GetOptionalChildByTag({"sync", "collection"});
    if (!found) return error(q, 400, "bad-request");
    const std::string name = sh_attr(want, "name");
    const bool snapshot = sh_attr(want, "return_snapshot") == "true";
    std::uint64_t from = 0;
    // Whoever asks for the snapshot starts from nothing, so the version is not read and patches
    // count from 0. Otherwise version must be plain digits; an empty one or one with a sign is
    // answered 400.
    if (!snapshot) {
      const std::string v = sh_attr(want, "version");
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return error(q, 400, "bad-request");
      from = std::stoull(v);
    }
    Node col{"collection", {{"name", name}}, {}};
    const Account* a = account_of(c.device->User);
    auto acc = a ? app_state.find(a->user) : app_state.end();
    if (acc != app_state.end())
      if (auto it = acc->second.find(name); it != acc->second.end()) {
        const AppStateCollection& set = it->second;
        NodeList kids;
        if (snapshot && set.snapshot) kids.push_back(sh_bytes_node("snapshot", *set.snapshot));
        NodeList patches;
        std::size_t left = 0;
        // Patches 1 to 250 with a page of 100, asked from version 0: 1 to 100 are sent, 150 are
        // left, and has_more_patches is set. Asked from 100, 101 to 200 follow, and from 200 the
        // last 50 without the flag. This needs the patches sorted by version, which the control
        // route sees to.
        for (const auto& [version, bytes] : set.patches) {
          if (version <= from) continue;
          if (patches.size() < set.page) patches.push_back(sh_bytes_node("patch", bytes));
          else ++left;
        }
        if (!patches.empty()) kids.push_back(Node{"patches", {}, std::move(patches)});
        if (left) col.Attrs["has_more_patches"] = std::string("true");
        if (!kids.empty()) col.Content = std::move(kids);
      }
    // A collection that control has not set is answered with its name alone: no snapshot, no
    // patches and no error.
    return result(q, {Node{"sync", {}, NodeList{std::move(col)}}});
  }

  NodeList device_list(const Account& a) {
    NodeList list;
    for (const auto& [id, d] : a.devices) {
      // Device 0 goes without a key-index. A linked device repeats its own ID there, so device 7
      // has key-index 7.
      Node dev{"device", {{"id", std::to_string(id)}}, {}};
      if (id != 0) dev.Attrs["key-index"] = std::to_string(id);
      list.push_back(std::move(dev));
    }
    return list;
  }

  // Answers each listed user with its devices and its LID. A user the directory does not know
  // still gets an entry, with an empty device list, so the asker learns there is nobody to encrypt
  // for. Entries with another tag or without a JID are skipped, and the query's own usync
  // attributes are copied back.
  Node usync(const Node& q) {
    NodeList users;
    auto [list, found] = q.GetOptionalChildByTag({"usync", "list"});
    for (const auto& u : list.GetChildren()) {
      auto jid = sh_jid(u, "jid");
      if (u.Tag != "user" || !jid) continue;
      Node user{"user", {{"jid", jid->ToNonAD()}}, {}};
      NodeList kids;
      if (const Account* a = account_of(jid->User)) {
        kids.push_back(Node{"devices", {}, NodeList{Node{"device-list", {}, device_list(*a)}}});
        kids.push_back(Node{"lid", {{"val", lid_jid(a->lid, 0)}}, {}});
      } else {
        kids.push_back(Node{"devices", {}, NodeList{Node{"device-list", {}, {}}}});
      }
      user.Content = std::move(kids);
      users.push_back(std::move(user));
    }
    Node usyncNode{"usync", {}, NodeList{Node{"list", {}, std::move(users)}}};
    for (const char* k : {"sid", "mode", "context", "index", "last"})
      if (auto v = sh_attr(q.GetChildByTag({"usync"}), k); !v.empty()) usyncNode.Attrs[k] = v;
    return result(q, {std::move(usyncNode)});
  }

  // Three queries share this namespace: a set stores a device's key upload, count tells how many
  // one-time keys are left, and key hands out bundles for the devices listed.
  Node encrypt(Conn& c, const Node& q, const std::string& type) {
    DeviceState* self = device_of(*c.device);
    if (type == "set") {
      const Bytes* reg = sh_child_bytes(q, "registration");
      const Bytes* identity = sh_child_bytes(q, "identity");
      auto [list, hasList] = q.GetOptionalChildByTag({"list"});
      auto [skey, hasSkey] = q.GetOptionalChildByTag({"skey"});
      if (!self || !reg || reg->size() != 4 || !identity || identity->size() != 32 || !hasList || !hasSkey)
        return error(q, 400, "bad-request");
      // The keys are parsed before anything is stored, so one bad key refuses the upload and
      // leaves the device's earlier keys as they were.
      std::vector<keys::PreKey> keys;
      for (const auto& k : list.GetChildren()) {
        auto pk = nodeToPreKey(k);
        if (!pk) return error(q, 400, "bad-request");
        keys.push_back(*pk);
      }
      auto sk = nodeToPreKey(skey);
      if (!sk || !sk->Signature_) return error(q, 400, "bad-request");
      self->registration = *reg;
      self->identity = *identity;
      self->skey = SignedKey{sk->KeyID, Bytes(sk->Pub.begin(), sk->Pub.end()),
                             Bytes(sk->Signature_->begin(), sk->Signature_->end())};
      for (const auto& k : keys) self->unused[k.KeyID] = Bytes(k.Pub.begin(), k.Pub.end());
      self->uploaded += keys.size();
      return result(q);
    }
    if (q.GetOptionalChildByTag({"count"}).second)
      return result(q, {Node{"count", {{"value", std::to_string(self ? self->unused.size() : 0)}}, {}}});
    auto [key, hasKey] = q.GetOptionalChildByTag({"key"});
    if (!hasKey) return error(q, 400, "bad-request");
    NodeList users;
    for (const auto& u : key.GetChildren()) {
      auto jid = sh_jid(u, "jid");
      if (u.Tag != "user" || !jid) continue;
      DeviceState* d = device_of(*jid);
      // An unknown device and one without an uploaded identity look the same to the asker. The
      // error stands for that device alone, and the others in the list are still served.
      if (!d || d->identity.empty()) {
        users.push_back(Node{"user", {{"jid", *jid}},
                             NodeList{Node{"error", {{"code", std::string("404")}, {"text", std::string("item-not-found")}}, {}}}});
        continue;
      }
      NodeList kids{sh_bytes_node("registration", d->registration), sh_bytes_node("type", Bytes{5}),
                    sh_bytes_node("identity", d->identity)};
      // Handing a one-time key out uses it up, the lowest ID first. With none left the bundle goes
      // without a key element, and the session is then built on the signed key alone.
      if (!d->unused.empty()) {
        auto first = d->unused.begin();
        kids.push_back(Node{"key", {}, NodeList{sh_bytes_node("id", sh_be(first->first, 3)),
                                                sh_bytes_node("value", first->second)}});
        d->unused.erase(first);
      }
      kids.push_back(Node{"skey", {}, NodeList{sh_bytes_node("id", sh_be(d->skey.id, 3)),
                                               sh_bytes_node("value", d->skey.pub),
                                               sh_bytes_node("signature", d->skey.sig)}});
      users.push_back(Node{"user", {{"jid", *jid}}, std::move(kids)});
    }
    return result(q, {Node{"list", {}, std::move(users)}});
  }

  // Whatever is asked of a known group, the answer is its full node. An unknown group and a to
  // that is no JID both give 404.
  Node group_query(const Node& q) {
    auto to = sh_jid(q, "to");
    auto it = to ? groups.find(to->User) : groups.end();
    if (it == groups.end()) return error(q, 404, "item-not-found");
    return result(q, {group_node(it->first, it->second)});
  }
  Node group_node(const std::string& id, const Group& g) {
    NodeList members;
    for (const auto& m : g.members) members.push_back(Node{"participant", {{"jid", pn_jid(m, 0)}}, {}});
    return Node{"group",
                {{"id", id},
                 {"subject", g.subject},
                 {"creation", std::to_string(g.created)},
                 {"addressing_mode", std::string("pn")},
                 {"size", std::to_string(g.members.size())}},
                std::move(members)};
  }

  // ---- the relay
  std::vector<JID> member_devices(const Group& g) {
    std::vector<JID> out;
    // Devices come under their number addresses and include the sender's own. The relay leaves the
    // sending device out itself, while the participant hash in the ack is taken over the full
    // list.
    for (const auto& m : g.members)
      if (const Account* a = account_of(m))
        for (const auto& [id, d] : a->devices) out.push_back(pn_jid(a->user, id));
    return out;
  }

  // Works out which device gets which enc, queues one message for each, and acks the sender.
  // Targets come from an enc directly in the stanza, from the to entries under participants and,
  // for a group's skmsg, from the member devices. encs holds the contents; order keeps the devices
  // as they were first met, since the unordered map has no order of its own.
  void on_message(Conn& c, const Node& m) {
    const JID sender = *c.device;
    const std::string id = sh_attr(m, "id");
    // Wakes the control route waiting in send_through_library. The stanza being here is enough for
    // it, whatever becomes of the ack.
    if (auto p = pending_sends.find(id); p != pending_sends.end()) {
      {
        std::lock_guard lk(p->second->m);
        p->second->arrived = true;
      }
      p->second->cv.notify_all();
    }
    auto to = sh_jid(m, "to");
    std::optional<AckScript> script;
    // Taken out before any return, so the script is spent on this message even if the message is
    // then refused.
    std::swap(script, ack_script);
    Node ack{"ack", {{"class", std::string("message")}, {"id", id}, {"t", now_s()}}, {}};
    if (to) ack.Attrs["from"] = *to;
    if (script && script->error) {
      ack.Attrs["error"] = std::to_string(*script->error);
      return send(c, ack);
    }
    if (!to || id.empty()) {
      ack.Attrs["error"] = std::string("400");
      return send(c, ack);
    }
    const bool group = to->Server == types::GroupChatServer();
    const Group* g = nullptr;
    if (group) {
      auto it = groups.find(to->User);
      if (it == groups.end()) {
        ack.Attrs["error"] = std::string("404");
        return send(c, ack);
      }
      g = &it->second;
    }
    const Account* from_account = account_of(sender.User);
    NodeList shared;  // device-identity, and the group's skmsg
    std::optional<Node> skmsg;
    std::unordered_map<JID, NodeList> encs;
    std::vector<JID> order;
    // A peer message carries its enc directly and goes to the addressed device alone.
    bool direct = false;
    // A resend answering a retry receipt: its enc directly, to one device
    // (in a group, the device is the participant); shaped as a delivery of its chat.
    const auto resendTo = group ? sh_jid(m, "participant") : std::optional<JID>(*to);
    const bool resend = resendTo && resendTo->Device != 0 && sh_attr(m, "category") != "peer";
    for (const auto& kid : m.GetChildren())
      if (kid.Tag == "enc" && sh_attr(kid, "type") != "skmsg" && (!group || resend)) {
        const JID target = group ? *resendTo : *to;
        // A stanza may carry several direct encs, but they have one target, which is entered once.
        if (!direct) order.push_back(target);
        direct = true;
        encs[target].push_back(kid);
      }
    for (const auto& kid : m.GetChildren()) {
      if (kid.Tag == "device-identity") shared.push_back(kid);
      if (kid.Tag == "enc" && sh_attr(kid, "type") == "skmsg") skmsg = kid;
      if (kid.Tag != "participants") continue;
      for (const auto& t : kid.GetChildren()) {
        auto d = sh_jid(t, "jid");
        if (t.Tag != "to" || !d) continue;
        if (!encs.count(*d)) order.push_back(*d);
        for (const auto& e : t.GetChildren())
          if (e.Tag == "enc") encs[*d].push_back(e);
      }
    }
    if (group && skmsg)
      for (const auto& d : member_devices(*g))
        if (!(d.User == sender.User && d.Device == sender.Device) && !encs.count(d)) {
          // A member device without a pairwise enc is entered with an empty list, so that it still
          // gets the skmsg below, which it can open with a sender key received earlier. The
          // sending device is left out.
          order.push_back(d);
          encs[d];
        }
    // A stanza addressed by LID is delivered from the sender's LID, its number beside it.
    // (A peer message rides on the session with the sender's LID.)
    const bool byLID = (to->Server == types::LinkedIdServer() || (direct && !resend)) && from_account;
    // When the owner's device 7 writes to a contact's LID, from becomes the owner's LID with
    // device 7, and sender_pn gives the owner's number without a device.
    const JID fromJID = byLID ? lid_jid(from_account->lid, sender.Device) : sender;
    for (const auto& d : order) {
      DeviceState* dev = device_of(d);
      if (!dev) {
        // One missing device does not stop the rest: the others still get the message, and the ack
        // carries no error for it.
        note("message " + id + ": no device " + d.String() + "; not relayed to it");
        continue;
      }
      Node out{"message",
               {{"id", id},
                {"from", group ? binary::AttrValue(*to) : binary::AttrValue(fromJID)},
                {"t", now_s()},
                {"type", sh_attr(m, "type").empty() ? std::string("text") : sh_attr(m, "type")},
                {"notify", from_account ? from_account->name : std::string()}},
               {}};
      if (group) out.Attrs["participant"] = sender;
      // A copy to a device of the sender's own account names the chat in recipient, because from
      // shows just the sender.
      if (!group && account_of(d.User) == from_account) out.Attrs["recipient"] = *to;
      if (byLID) out.Attrs["sender_pn"] = sender.ToNonAD();
      // The pairwise encs go before the skmsg. They may carry the sender key that the skmsg needs,
      // and open_delivery takes the children in this order.
      NodeList kids = encs[d];
      if (group && skmsg) kids.push_back(*skmsg);
      kids.insert(kids.end(), shared.begin(), shared.end());
      out.Content = std::move(kids);
      // Present, because device_of found a device for the same user. The delivery is filed under
      // the number address even if the stanza named the LID, so log entries use one name for the
      // device.
      Account* acc = account_of(d.User);
      deliver(pn_jid(acc->user, d.Device), *dev, Delivery{id, sh_frame(out), sender});
    }
    // A scripted hash wins. Otherwise the ack to a group message that brought a hash carries one
    // made from the devices this service knows, not an echo, so a sender with an outdated list can
    // see the difference.
    if (script && script->phash) ack.Attrs["phash"] = *script->phash;
    else if (group && m.Attrs.contains("phash")) ack.Attrs["phash"] = participantListHashV2(member_devices(*g));
    // drop_after drops the connection in place of the ack: the sender's frame comes again after its reconnect.
    if (!(script && (script->withhold || script->drop_after))) send(c, ack);
    if (script && script->drop_after) c.link->drop();
  }

  // At the limit the oldest waiting delivery is given up to make room. The new one is queued first
  // and then sent from the queue; for an offline device it waits there until on_login. Callers
  // hold mu.
  void deliver(const JID& dev, DeviceState& d, Delivery del) {
    if (d.queue.size() >= kDeviceQueueLimit) {
      note("queue of " + dev.String() + " full: dropped delivery " + d.queue.front().id);
      d.queue.pop_front();
    }
    d.queue.push_back(std::move(del));
    if (d.online) send_delivery(dev, d, d.queue.back());
  }

  void send_delivery(const JID& dev, DeviceState& d, const Delivery& del) {
    if (auto n = sh_decode(del.frame)) log_node(dev, false, *n);
    // A library client's deliveries go to the worker and not over its socket, so the service opens
    // the message itself and can report what was in it. work_mu is taken inside mu here, so the
    // worker must not hold work_mu while it asks for mu.
    if (d.peer) {
      {
        std::lock_guard lk(work_mu);
        work.push_back(DecryptTask{dev.User, del.frame});
      }
      work_cv.notify_one();
      return;
    }
    if (d.link) d.link->send_frame(del.frame);
  }

  // A retry receipt for a peer's message, to the peer's client over its
  // socket: from the asking device, or from the group with the asking
  // device as participant.
  void forward_retry(const JID& asking, const Node& n, const JID& sender, Account& a) {
    // The device has to be connected at this moment: a retry receipt is not queued, and without a
    // link it is given up with a note.
    auto it = a.devices.find(sender.Device);
    if (it == a.devices.end() || !it->second.link) {
      note("retry receipt " + sh_attr(n, "id") + " for " + sender.String() + ": the device is not connected");
      return;
    }
    // Content and the remaining attributes, the id among them, pass unchanged. The addressing is
    // written anew as the peer's client expects to see it, and t is renewed.
    Node out{"receipt", {{"t", now_s()}}, n.Content};
    for (const auto& [k, v] : n.Attrs)
      if (k != "to" && k != "participant" && k != "from" && k != "t") out.Attrs[k] = v;
    auto to = sh_jid(n, "to");
    if (to && to->Server == types::GroupChatServer()) {
      out.Attrs["from"] = *to;
      out.Attrs["participant"] = asking;
    } else {
      out.Attrs["from"] = asking;
    }
    send_to(pn_jid(a.user, sender.Device), it->second, out);
  }

  // A receipt or an ack of a delivery: it leaves the queue; receipts go on to the sender's devices.
  void on_answer(Conn& c, const Node& n, bool receipt) {
    const std::string id = sh_attr(n, "id");
    DeviceState* d = device_of(*c.device);
    if (!d) return;
    std::optional<JID> sender;
    // An answer moves the delivery from queue to answered, where replays and later retries find
    // it. The sender is copied before the entry is moved, and the limit is applied before the
    // push, so answered does not grow past it.
    for (auto it = d->queue.begin(); it != d->queue.end(); ++it)
      if (it->id == id) {
        sender = it->sender;
        if (d->answered.size() >= kDeviceQueueLimit) d->answered.pop_front();
        d->answered.push_back(std::move(*it));
        d->queue.erase(it);
        break;
      }
    if (!receipt) return;
    const bool retry = sh_attr(n, "type") == "retry";
    // A retry may come after an earlier ack or receipt has already taken the delivery out of the
    // queue, so the answered ones are searched as well. The newest goes first, since a resent
    // message has the ID of the one before it.
    if (!sender && retry)
      for (auto it = d->answered.rbegin(); it != d->answered.rend(); ++it)
        if (it->id == id) {
          sender = it->sender;
          break;
        }
    // A receipt gets its ack even if the delivery is unknown. A plain receipt that comes twice is
    // acked both times but relayed once, as the second finds no sender.
    Node ack{"ack", {{"class", std::string("receipt")}, {"id", id}}, {}};
    if (auto to = sh_jid(n, "to")) ack.Attrs["from"] = *to;
    if (auto t = sh_attr(n, "type"); !t.empty()) ack.Attrs["type"] = t;
    send(c, ack);
    if (!sender) return;
    Account* a = account_of(sender->User);
    if (!a) return;
    if (retry && answer_retries.count(a->user)) forward_retry(*c.device, n, *sender, *a);
    // Receipts go to the sender's connected devices and are not kept for offline ones. Library
    // clients are passed over; they get retry receipts alone, through forward_retry, if control
    // asked for that.
    for (auto& [devId, sd] : a->devices) {
      if (!sd.online || sd.peer) continue;
      Node out{"receipt", {{"from", *c.device}, {"id", id}, {"t", now_s()}}, {}};
      if (auto t = sh_attr(n, "type"); !t.empty()) out.Attrs["type"] = t;
      send_to(pn_jid(a->user, devId), sd, out);
    }
  }

  // ---- the peers' decryptor (worker thread)
  void work_loop() {
    for (;;) {
      DecryptTask t;
      {
        std::unique_lock lk(work_mu);
        // stopping goes before waiting tasks, so what is still in the queue at shutdown stays
        // unopened. The lock is released before open_delivery, which takes mu.
        work_cv.wait(lk, [&] { return stopping || !work.empty(); });
        if (stopping) return;
        t = std::move(work.front());
        work.pop_front();
      }
      open_delivery(t);
    }
  }

  // Opens a delivery as the peer's client would, records it for the received route and sends a
  // receipt, which comes back through on_answer and takes the entry out of the queue. If opening
  // fails there is no receipt, so the delivery stays queued and comes again at the peer's next
  // login.
  void open_delivery(const DecryptTask& t) {
    auto node = sh_decode(t.frame);
    if (!node) return;
    std::shared_ptr<Client> client;
    std::shared_ptr<store::Device> device;
    std::shared_ptr<std::mutex> signal_mu;
    bool seen = false;
    const std::string id = sh_attr(*node, "id");
    auto from = sh_jid(*node, "from");
    auto participant = sh_jid(*node, "participant");
    if (!from) return;
    const bool group = from->Server == types::GroupChatServer();
    const JID sender = group && participant ? *participant : *from;
    std::string sender_lid;
    {
      std::lock_guard lk(mu);
      auto it = peers.find(t.user);
      if (it == peers.end()) return;
      // Copied out so that mu is free again during the decryption and the sending. It also keeps
      // the lock order, as signal_mu has to be taken before mu and not inside it.
      client = it->second.client;
      device = it->second.device;
      signal_mu = it->second.signal_mu;
      seen = it->second.opened.count(id) > 0;
      if (sender.Server == types::PhoneServer())
        if (const Account* a = account_of(sender.User)) sender_lid = a->lid;
    }
    // Held to the end of the function. A library send of the same peer holds it as well, so
    // opening waits until that send has returned.
    std::unique_lock signal_lock(*signal_mu);
    Received rec{id, sender.String(), group ? from->String() : from->ToNonAD().String(), "", ""};
    // An ID already opened is not decrypted again, since the session has moved on and would refuse
    // the old message. It goes straight to the receipt, as the first one may have been lost.
    if (!seen) {
      std::string failure;
      auto ctx = rt::Context::background();
      // As a client opens it: a pairwise message from a phone number rides the
      // session of the sender's LID once one was made (a direct message
      // addressed by LID makes it), and that of the number otherwise.
      JID pair_sender = sender;
      if (!sender_lid.empty()) {
        JID lid = sender;
        lid.User = sender_lid;
        lid.Server = types::LinkedIdServer();
        const std::string address = lid.SignalAddressUser() + ":" + std::to_string(lid.Device);
        if (auto has = device->Sessions->HasSession(*ctx, address); has && *has) pair_sender = lid;
      }
      for (const auto& e : node->GetChildren()) {
        if (e.Tag != "enc") continue;
        const std::string type = sh_attr(e, "type");
        const auto* data = std::get_if<Bytes>(&e.Content);
        if (!data) continue;
        auto plain = type == "skmsg" ? group_open(device, *ctx, from->String(), sender, *data)
                                     : pair_open(device, *ctx, pair_sender, type == "pkmsg", *data);
        if (!plain) {
          failure = type + ": " + plain.error().message();
          break;
        }
        // An enc without a v attribute is unpadded as version 2.
        int v = 2;
        if (auto vs = sh_attr(e, "v"); !vs.empty()) v = std::atoi(vs.c_str());
        auto unpadded = unpadMessage(std::move(*plain), v);
        if (!unpadded) {
          failure = type + ": " + unpadded.error().message();
          break;
        }
        WAWebProtobufsE2E::Message msg;
        if (!msg.ParseFromArray(unpadded->data(), static_cast<int>(unpadded->size()))) {
          failure = type + ": the message does not decode";
          break;
        }
        // Done inside the loop because the group's text follows in a later skmsg child, which can
        // be opened only once this key is in the store. If it fails the loop goes on, but the
        // message is then reported as not opened.
        if (msg.has_senderkeydistributionmessage() && group) {
          const auto& skd = msg.senderkeydistributionmessage().axolotlsenderkeydistributionmessage();
          if (Error err = install_sender_key(device, *ctx, from->String(), sender, Bytes(skd.begin(), skd.end())))
            failure = "sender key: " + err.message();
        }
        if (msg.has_protocolmessage()) {
          rec.protocol = msg.protocolmessage().type();
          for (const auto& k : msg.protocolmessage().appstatesynckeyrequest().keyids())
            rec.key_ids.push_back(sh_hex(Bytes(k.keyid().begin(), k.keyid().end())));
        }
        const WAWebProtobufsE2E::Message* body = &msg;
        // A copy of what another device of the same account sent: the chat and the body are taken
        // from inside the wrapper.
        if (msg.has_devicesentmessage()) {
          rec.chat = msg.devicesentmessage().destinationjid();
          body = &msg.devicesentmessage().message();
        }
        std::string text = body->conversation();
        if (text.empty() && body->has_extendedtextmessage()) text = body->extendedtextmessage().text();
        // A later enc without text does not wipe an earlier one. In a group message the pkmsg with
        // the sender key gives an empty text, and the skmsg then sets "hello"; had they come the
        // other way round, "hello" would have stayed.
        if (!text.empty() || rec.text.empty()) rec.text = text;
        rec.type = type;
      }
      if (!failure.empty()) {
        note("peer " + t.user + " could not open " + id + " from " + sender.String() + ": " + failure);
        return;
      }
      // The peer is looked up again because mu was free during the decryption. The ID and the
      // record are entered under one lock, so a reader does not see one without the other.
      std::lock_guard lk(mu);
      auto it = peers.find(t.user);
      if (it == peers.end()) return;
      it->second.opened.insert(id);
      it->second.received.push_back(rec);
    }
    // A direct receipt goes to the sender's account without a device, a group one to the group
    // with the sending device as participant. It travels over the client's socket and so reaches
    // on_answer like a receipt from a linked device.
    Node receipt{"receipt", {{"id", id}, {"to", group ? *from : from->ToNonAD()}}, {}};
    if (group) receipt.Attrs["participant"] = sender;
    if (Error err = client->sendNode(rt::Context::background(), receipt))
      note("peer " + t.user + " could not send the receipt of " + id + ": " + err.message());
  }

  static Result<Bytes> pair_open(const std::shared_ptr<store::Device>& dev, const rt::Context& ctx, const JID& from,
                                 bool prekey, const Bytes& data) {
    store::SignalStore st(dev, ctx);
    // addr holds a pointer to these characters, so the text must be a local that lives as long as
    // the cipher.
    const std::string name = from.SignalAddressUser();
    signal_protocol_address addr{name.c_str(), name.size(), static_cast<int32_t>(from.Device)};
    session_cipher* cipher = nullptr;
    int rc = session_cipher_create(&cipher, st.get(), &addr, keys::SignalContext());
    if (rc < 0) return st.Err(rc);
    signal_buffer* plain = nullptr;
    // A pre-key message can set up the session as it is opened; the other kind needs one already
    // in the store. A failed parse skips the decryption and leaves plain null, and the test of rc
    // below returns before it would be read.
    if (prekey) {
      pre_key_signal_message* pm = nullptr;
      rc = pre_key_signal_message_deserialize(&pm, data.data(), data.size(), keys::SignalContext());
      if (rc >= 0) rc = session_cipher_decrypt_pre_key_signal_message(cipher, pm, nullptr, &plain);
      SIGNAL_UNREF(pm);
    } else {
      signal_message* sm = nullptr;
      rc = signal_message_deserialize(&sm, data.data(), data.size(), keys::SignalContext());
      if (rc >= 0) rc = session_cipher_decrypt_signal_message(cipher, sm, nullptr, &plain);
      SIGNAL_UNREF(sm);
    }
    session_cipher_free(cipher);
    if (rc < 0) return st.Err(rc);
    Bytes out(signal_buffer_data(plain), signal_buffer_data(plain) + signal_buffer_len(plain));
    signal_buffer_free(plain);
    return out;
  }

  static Error install_sender_key(const std::shared_ptr<store::Device>& dev, const rt::Context& ctx,
                                  const std::string& group, const JID& sender, const Bytes& dist) {
    sender_key_distribution_message* msg = nullptr;
    int rc = sender_key_distribution_message_deserialize(&msg, dist.data(), dist.size(), keys::SignalContext());
    if (rc < 0) return Errorfv("distribution message: %d", rc);
    store::SignalStore st(dev, ctx);
    const std::string name = sender.SignalAddressUser();
    // The key is stored under the group and the sending device. group_open builds its name from
    // the same texts, and if the two differed the skmsg would find no key.
    signal_protocol_sender_key_name key{group.c_str(), group.size(),
                                        {name.c_str(), name.size(), static_cast<int32_t>(sender.Device)}};
    group_session_builder* builder = nullptr;
    rc = group_session_builder_create(&builder, st.get(), keys::SignalContext());
    if (rc >= 0) rc = group_session_builder_process_session(builder, &key, msg);
    group_session_builder_free(builder);
    SIGNAL_UNREF(msg);
    return rc < 0 ? st.Err(rc) : Error{};
  }

  static Result<Bytes> group_open(const std::shared_ptr<store::Device>& dev, const rt::Context& ctx,
                                  const std::string& group, const JID& sender, const Bytes& data) {
    sender_key_message* msg = nullptr;
    int rc = sender_key_message_deserialize(&msg, data.data(), data.size(), keys::SignalContext());
    // With a message that parses but no sender key stored for it, the failure comes from the
    // decryption below. That happens when the distribution message has not been installed first.
    if (rc < 0) return Errorfv("sender key message: %d", rc);
    store::SignalStore st(dev, ctx);
    const std::string name = sender.SignalAddressUser();
    signal_protocol_sender_key_name key{group.c_str(), group.size(),
                                        {name.c_str(), name.size(), static_cast<int32_t>(sender.Device)}};
    group_cipher* cipher = nullptr;
    rc = group_cipher_create(&cipher, st.get(), &key, keys::SignalContext());
    signal_buffer* plain = nullptr;
    if (rc >= 0) rc = group_cipher_decrypt(cipher, msg, nullptr, &plain);
    group_cipher_free(cipher);
    SIGNAL_UNREF(msg);
    if (rc < 0) return st.Err(rc);
    Bytes out(signal_buffer_data(plain), signal_buffer_data(plain) + signal_buffer_len(plain));
    signal_buffer_free(plain);
    return out;
  }

  // ---- the peers' sends (control threads; mu not held while the client works)
  ControlReply peer_send(const json& body) {
    if (!body.contains("from") || !body["from"].is_string() || !body.contains("to") || !body["to"].is_string() ||
        !body.contains("text") || !body["text"].is_string())
      return sh_bad(400, "from, to and text are required texts");
    const std::string from = body["from"];
    auto to = types::ParseJID(body["to"].get<std::string>());
    if (!to || to->User.empty()) return sh_bad(400, "to is no JID");
    const bool corrupt = body.value("corrupt", false);
    std::shared_ptr<Client> client;
    std::shared_ptr<std::mutex> signal_mu;
    std::vector<JID> participants;
    {
      std::lock_guard lk(mu);
      auto it = peers.find(from);
      if (it == peers.end()) return sh_bad(400, "no peer " + from);
      client = it->second.client;
      signal_mu = it->second.signal_mu;
      if (to->Server == types::GroupChatServer()) {
        auto g = groups.find(to->User);
        if (g == groups.end()) return sh_bad(400, "no group " + to->User);
        for (const auto& m : g->second.members) participants.push_back(pn_jid(m, 0));
      } else {
        if (!account_of(to->User)) return sh_bad(400, "no user " + to->User);
        // The recipient and the peer's own number, so that the sending account is covered as well.
        // participants is used just for stanzas made by hand; SendMessage is not given it.
        participants = {to->ToNonAD(), pn_jid(from, 0)};
      }
    }
    const std::string id = client->GenerateMessageID();
    WAWebProtobufsE2E::Message msg;
    msg.set_conversation(body["text"].get<std::string>());
    // An ordinary send leaves the work to the client. A corrupt one is put together here, because
    // the encs have to be changed between encrypting and sending.
    if (!corrupt) return send_through_library(client, signal_mu, *to, id, std::move(msg));
    auto ctx = rt::Context::background();
    std::lock_guard signal_lock(*signal_mu);
    Result<Node> stanza = to->Server == types::GroupChatServer()
                              ? group_stanza(*client, ctx, *to, id, msg, participants)
                              : direct_stanza(*client, ctx, *to, id, msg, participants);
    if (!stanza) return sh_bad(500, "the peer could not make the stanza: " + stanza.error().message());
    // The intact message is kept under its ID before the damaged stanza goes out, so the client
    // has a good copy with which to answer a retry receipt.
    if (Error err = client->addRecentMessage(ctx, *to, id, std::make_shared<const WAWebProtobufsE2E::Message>(msg), nullptr))
      return sh_bad(500, "the peer could not keep the message: " + err.message());
    corrupt_encs(*stanza);
    if (Error err = client->sendNode(ctx, *stanza)) return sh_bad(500, "the peer could not send: " + err.message());
    return sh_reply(200, json{{"id", id}});
  }

  // The harness phone's history-sync notice to one of the owner's devices:
  // a peer protocol message under a fresh session from the device's bundle.
  ControlReply peer_history(const json& body) {
    if (!body.contains("jid") || !body["jid"].is_string() || !body.contains("notification") ||
        !body["notification"].is_object())
      return sh_bad(400, "jid and notification are required");
    auto j = types::ParseJID(body["jid"].get<std::string>());
    // Device 0 is the phone, which is the sender here, so the target has to be a linked device.
    if (!j || j->User.empty() || j->Device == 0) return sh_bad(400, "jid is no companion device");
    WAWebProtobufsE2E::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    google::protobuf::util::JsonParseOptions jo;
    if (!google::protobuf::util::JsonStringToMessage(body["notification"].dump(), pm->mutable_historysyncnotification(),
                                                     jo)
             .ok())
      return sh_bad(400, "notification is no HistorySyncNotification");
    return phone_to_device(*j, msg);
  }

  // The harness phone's app-state key share to one of the owner's devices.
  ControlReply peer_keyshare(const json& body) {
    if (!body.contains("jid") || !body["jid"].is_string() || !body.contains("keys") || !body["keys"].is_array())
      return sh_bad(400, "jid and keys are required");
    auto j = types::ParseJID(body["jid"].get<std::string>());
    if (!j || j->User.empty() || j->Device == 0) return sh_bad(400, "jid is no companion device");
    WAWebProtobufsE2E::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
    // One bad key refuses the whole request, since nothing is sent until the loop is through. A
    // key without a timestamp gets 0.
    for (const auto& k : body["keys"]) {
      if (!k.is_object() || !k.contains("id") || !k["id"].is_string() || !k.contains("data") || !k["data"].is_string())
        return sh_bad(400, "each key has an id (hex) and data (base64)");
      auto id = sh_unhex(k["id"].get<std::string>());
      auto data = util::base64::Decode(k["data"].get<std::string>());
      if (!id || !data) return sh_bad(400, "a key's id is no hex or its data no base64");
      auto* key = pm->mutable_appstatesynckeyshare()->add_keys();
      key->mutable_keyid()->set_keyid(std::string(id->begin(), id->end()));
      key->mutable_keydata()->set_keydata(std::string(data->begin(), data->end()));
      key->mutable_keydata()->set_timestamp(k.value("timestamp", std::int64_t{0}));
      key->mutable_keydata()->mutable_fingerprint()->set_rawid(1);
    }
    return phone_to_device(*j, msg);
  }

  // The harness phone's answer with a snapshot recovery (peer data operation type 8).
  ControlReply peer_recovery(const json& body) {
    if (!body.contains("jid") || !body["jid"].is_string() || !body.contains("recovery") || !body["recovery"].is_string())
      return sh_bad(400, "jid and recovery are required");
    auto j = types::ParseJID(body["jid"].get<std::string>());
    if (!j || j->User.empty() || j->Device == 0) return sh_bad(400, "jid is no companion device");
    auto data = util::base64::Decode(body["recovery"].get<std::string>());
    if (!data) return sh_bad(400, "recovery is no base64");
    WAWebProtobufsE2E::Message msg;
    auto* pm = msg.mutable_protocolmessage();
    pm->set_type(WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
    auto* resp = pm->mutable_peerdataoperationrequestresponsemessage();
    resp->set_peerdataoperationrequesttype(
        WAWebProtobufsE2E::PeerDataOperationRequestType::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
    // Ties the answer to the stanza ID of the request it belongs to; left empty when the caller
    // gives none.
    resp->set_stanzaid(body.value("request_id", ""));
    auto* rec = resp->add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse();
    rec->set_collectionsnapshot(std::string(data->begin(), data->end()));
    rec->set_iscompressed(body.value("compressed", false));
    return phone_to_device(*j, msg);
  }

  // A protocol message of the harness phone (device 0) to one of the owner's
  // devices, under a fresh session from the device's bundle.
  ControlReply phone_to_device(const JID& target, const WAWebProtobufsE2E::Message& msg) {
    const JID* j = &target;
    std::shared_ptr<Client> client;
    std::shared_ptr<std::mutex> signal_mu;
    binary::Node user;
    JID dev, lid;
    std::string owner_name;
    {
      // First of two spells under mu: it checks the target and builds the key bundle, using up a
      // one-time key just as a served key query does. mu is then free while the client encrypts
      // under signal_mu.
      std::lock_guard lk(mu);
      Account& owner = accounts[0];
      if (j->User != owner.user && j->User != owner.lid) return sh_bad(400, "jid is no device of the owner");
      dev = pn_jid(owner.user, j->Device);
      lid = lid_jid(owner.lid, j->Device);
      owner_name = owner.name;
      DeviceState* d = device_of(dev);
      if (!d || d->identity.empty()) return sh_bad(400, "no device " + dev.String() + " with keys");
      auto it = peers.find(owner.user);
      if (it == peers.end()) return sh_bad(409, "the phone is not running");
      client = it->second.client;
      signal_mu = it->second.signal_mu;
      NodeList kids{sh_bytes_node("registration", d->registration), sh_bytes_node("type", Bytes{5}),
                    sh_bytes_node("identity", d->identity)};
      if (!d->unused.empty()) {
        auto first = d->unused.begin();
        kids.push_back(Node{"key", {}, NodeList{sh_bytes_node("id", sh_be(first->first, 3)),
                                                sh_bytes_node("value", first->second)}});
        d->unused.erase(first);
      }
      kids.push_back(Node{"skey", {}, NodeList{sh_bytes_node("id", sh_be(d->skey.id, 3)),
                                               sh_bytes_node("value", d->skey.pub),
                                               sh_bytes_node("signature", d->skey.sig)}});
      user = Node{"user", {{"jid", dev}}, std::move(kids)};
    }
    auto bundle = nodeToPreKeyBundle(dev.Device, user);
    if (!bundle) return sh_bad(500, "the device's bundle: " + bundle.error().message());
    const std::string id = client->GenerateMessageID();
    std::string plain;
    proto::encode(msg, plain);
    Node out;
    {
      std::lock_guard signal_lock(*signal_mu);
      auto ctx = rt::Context::background();
      // Encrypted for the LID address, so the phone's session is filed under the device's LID,
      // though the stanza is queued under its number. The device identity goes along when the
      // second part of the result asks for it.
      auto enc = client->encryptMessageForDevice(ctx, Bytes(plain.begin(), plain.end()), lid, *bundle, {}, nullptr);
      if (!enc) return sh_bad(500, "the phone could not encrypt: " + enc.error().message());
      NodeList kids{std::move(enc->first)};
      if (enc->second) kids.push_back(client->makeDeviceIdentityNode());
      out = Node{"message",
                 {{"id", id},
                  {"from", pn_jid(accounts[0].user, 0)},
                  {"t", now_s()},
                  {"type", std::string("text")},
                  {"category", std::string("peer")},
                  {"notify", owner_name}},
                 std::move(kids)};
    }
    // The device may have been logged out while mu was free, so it is looked up again. The stanza
    // goes into the queue directly and passes neither the phone's socket nor on_message, which is
    // why from, t and notify are filled in above.
    std::lock_guard lk(mu);
    DeviceState* d = device_of(dev);
    if (!d) return sh_bad(409, "device " + dev.String() + " is gone");
    deliver(dev, *d, Delivery{id, sh_frame(out), pn_jid(accounts[0].user, 0)});
    return sh_reply(200, json{{"id", id}});
  }

  // SendMessage on a task of its own (its acknowledgement comes through this
  // service); answered once the stanza is here, so a withheld or dropped
  // acknowledgement does not hold the control route.
  ControlReply send_through_library(std::shared_ptr<Client> client, std::shared_ptr<std::mutex> signal_mu,
                                    const JID& to, const std::string& id, WAWebProtobufsE2E::Message msg) {
    auto pending = std::make_shared<PendingSend>();
    {
      // Entered before the thread starts; otherwise the stanza could reach on_message before there
      // was an entry to mark.
      std::lock_guard lk(mu);
      pending_sends[id] = pending;
    }
    {
      std::lock_guard lk(sends_mu);
      if (sends_stopped) return sh_bad(503, "the service is stopping");
      // Finished threads are joined here, so the list does not grow with the number of sends. A
      // thread that has set done has just its notification left, so the join is short.
      for (auto it = sends.begin(); it != sends.end();) {
        bool done = false;
        {
          std::lock_guard plk(it->pending->m);
          done = it->pending->done;
        }
        if (!done) {
          ++it;
          continue;
        }
        it->thread.join();
        it = sends.erase(it);
      }
      // The thread holds shared pointers to what it uses, since it may run on after this call has
      // returned. signal_mu is held through SendMessage, including the wait of up to 5 s for the
      // ack, so the peer's openings and other sends wait that long too. The context is the one
      // stop() cancels.
      sends.push_back(SendTask{std::thread([client, signal_mu, to, id, pending, ctx = sends_ctx, msg = std::move(msg)]() mutable {
                                 SendRequestExtra extra;
                                 extra.ID = id;
                                 extra.Timeout = std::chrono::seconds(5);
                                 Error err;
                                 {
                                   std::lock_guard signal_lock(*signal_mu);
                                   err = client->SendMessage(ctx, to, msg, {extra}).error();
                                 }
                                 {
                                   std::lock_guard lk(pending->m);
                                   pending->done = true;
                                   pending->err = err;
                                 }
                                 pending->cv.notify_all();
                               }),
                               pending});
    }
    bool arrived = false;
    Error err;
    {
      std::unique_lock lk(pending->m);
      // Ends with the stanza's arrival, with the end of the send, or after 20 s. Arrival alone
      // makes the answer 200, so a send whose ack is withheld or carries an error still counts as
      // made.
      pending->cv.wait_for(lk, std::chrono::seconds(20), [&] { return pending->arrived || pending->done; });
      arrived = pending->arrived;
      err = pending->err;
    }
    {
      std::lock_guard lk(mu);
      // The thread has its own pointer to the entry and may still set done after it is gone from
      // the map.
      pending_sends.erase(id);
    }
    if (!arrived) return sh_bad(500, "the peer could not send: " + (err ? err.message() : std::string("no stanza")));
    return sh_reply(200, json{{"id", id}});
  }

  // Walks the whole stanza, so pairwise encs under participants are changed as well as a group's
  // skmsg. In an enc of 100 bytes the lowest bit of bytes 99 and 50 is flipped, and the length
  // stays the same.
  static void corrupt_encs(Node& n) {
    if (n.Tag == "enc")
      if (auto* b = std::get_if<Bytes>(&n.Content); b && !b->empty()) {
        b->back() ^= 0x01;
        // A pre-key message ends in fields no MAC covers; its middle is the sealed message.
        (*b)[b->size() / 2] ^= 0x01;
      }
    if (auto* kids = std::get_if<NodeList>(&n.Content))
      for (auto& k : *kids) corrupt_encs(k);
  }

  static Result<Node> direct_stanza(Client& client, const rt::Ctx& ctx, const JID& to, const std::string& id,
                                    const WAWebProtobufsE2E::Message& msg, const std::vector<JID>& participants) {
    // Prepares the message as far as the finished stanza and leaves the sending to the caller,
    // which first wants to change it. An error in either step is passed up.
    auto marshaled = marshalMessage(to, &msg);
    if (!marshaled) return marshaled.error();
    MessageDebugTimings timings;
    auto r = client.prepareMessageNode(ctx, to, id, msg, participants, marshaled->plaintext,
                                       marshaled->dsmPlaintext, timings, {});
    if (!r) return r.error();
    return std::move(r->first);
  }

  // A group send: the text under the sender's own sender key (skmsg), its
  // distribution message pairwise to every member device.
  static Result<Node> group_stanza(Client& client, const rt::Ctx& ctx, const JID& to, const std::string& id,
                                   const WAWebProtobufsE2E::Message& msg, const std::vector<JID>& participants) {
    const std::string group = to.String();
    const JID self = client.Store->ID->ToNonAD();
    std::string selfName = client.Store->ID->SignalAddressUser();
    // Made before the text is encrypted. Encrypting moves the sender key chain on, and a
    // distribution message made afterwards would start beyond this text, so the receivers could
    // not open it.
    Bytes dist;
    {
      store::SignalStore st(client.Store, *ctx);
      signal_protocol_sender_key_name key{group.c_str(), group.size(),
                                          {selfName.c_str(), selfName.size(), static_cast<int32_t>(client.Store->ID->Device)}};
      group_session_builder* builder = nullptr;
      int rc = group_session_builder_create(&builder, st.get(), keys::SignalContext());
      sender_key_distribution_message* d = nullptr;
      if (rc >= 0) rc = group_session_builder_create_session(builder, &d, &key);
      group_session_builder_free(builder);
      if (rc < 0) return st.Err(rc);
      signal_buffer* ser = ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(d));
      dist.assign(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser));
      SIGNAL_UNREF(d);
    }
    std::string plain;
    proto::encode(msg, plain);
    Bytes padded = padMessage(Bytes(plain.begin(), plain.end()));
    Bytes sk;
    {
      store::SignalStore st(client.Store, *ctx);
      // Has to be the same name as for the distribution message above, so that the cipher finds
      // the key set up there.
      signal_protocol_sender_key_name key{group.c_str(), group.size(),
                                          {selfName.c_str(), selfName.size(), static_cast<int32_t>(client.Store->ID->Device)}};
      group_cipher* cipher = nullptr;
      int rc = group_cipher_create(&cipher, st.get(), &key, keys::SignalContext());
      ciphertext_message* out = nullptr;
      if (rc >= 0) rc = group_cipher_encrypt(cipher, padded.data(), padded.size(), &out);
      group_cipher_free(cipher);
      if (rc < 0) return st.Err(rc);
      signal_buffer* ser = ciphertext_message_get_serialized(out);
      sk.assign(signal_buffer_data(ser), signal_buffer_data(ser) + signal_buffer_len(ser));
      SIGNAL_UNREF(out);
    }
    // prepareMessageNode gets the distribution message as its plaintext in place of the text. The
    // member devices thus receive the sender key pairwise, and the text goes once, in the skmsg.
    WAWebProtobufsE2E::Message skd;
    skd.mutable_senderkeydistributionmessage()->set_groupid(group);
    skd.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
        std::string(dist.begin(), dist.end()));
    std::string skdPlain;
    proto::encode(skd, skdPlain);
    MessageDebugTimings timings;
    auto r = client.prepareMessageNode(ctx, to, id, msg, participants, Bytes(skdPlain.begin(), skdPlain.end()),
                                       std::nullopt, timings, {});
    if (!r) return r.error();
    Node node = std::move(r->first);
    auto* kids = std::get_if<NodeList>(&node.Content);
    Node enc{"enc", {{"type", std::string("skmsg")}, {"v", std::string("2")}}, std::move(sk)};
    // Placed right after the first child, so the content must have at least one.
    if (kids) kids->insert(kids->begin() + 1, std::move(enc));
    node.Attrs["phash"] = participantListHashV2(r->second);
    (void)self;
    return node;
  }
};

namespace {

// The peers' account record: the harness phone's account key signs nothing
// the service checks, so a placeholder of the right shape serves.
std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> peer_account() {
  auto a = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  a->set_details("fake service peer");
  a->set_accountsignaturekey(std::string(32, '\0'));
  a->set_accountsignature(std::string(64, '\0'));
  a->set_devicesignature(std::string(64, '\0'));
  return a;
}

}  // namespace

// The chain's root goes into the process-wide constants first, since the peers' clients need it to
// accept this server. Accounts and log are set up before the server whose hooks use them, and the
// worker starts at the end.
ServiceHost::ServiceHost(Options o) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opt = std::move(o);
  auto constants = types::DefaultServiceConstants();
  constants[types::ServiceRole::WACertPubKey] = m.chain.root_hex();
  types::SetServiceConstants(constants);

  m.accounts.push_back(Account{"15550001", "99990001", "Olwen Marsh", {}});
  // With contacts = 2 the numbers are 15550002 and 15550003, the LIDs 99990002 and 99990003, and
  // the names Contact 2 and Contact 3. The owner has to be entered before them, as accounts[0]
  // stands for the owner elsewhere.
  for (int k = 0; k < m.opt.contacts; ++k)
    m.accounts.push_back(Account{std::to_string(15550002 + k), std::to_string(99990002 + k),
                                 "Contact " + std::to_string(k + 2), {}});
  // Each account has its device 0 from the start, offline and without keys until start_peers logs
  // its client in.
  for (auto& a : m.accounts) a.devices[0] = DeviceState{};
  std::filesystem::create_directories(m.opt.dir);
  std::filesystem::permissions(m.opt.dir, std::filesystem::perms::owner_all);
  // Opened for appending, so a later run in the same folder adds to the log. If it cannot be
  // opened the service runs without one.
  m.log = std::fopen((m.opt.dir / "nodes.log").c_str(), "a");
  if (m.log) std::filesystem::permissions(m.opt.dir / "nodes.log", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  Responder r;
  r.cert_chain = m.chain.encode(key_bytes(r.static_key.Pub));
  ServiceHooks hooks;
  // The hooks hold a reference to Impl, so the server must be gone before Impl's members are; the
  // destructor resets it by hand for that reason.
  hooks.on_login = [&m](const std::shared_ptr<Link>& l, const Bytes& p) { m.on_login(l, p); };
  hooks.on_frame = [&m](const std::shared_ptr<Link>& l, const Bytes& f) { m.on_frame(l, f); };
  hooks.on_error = [&m](const std::shared_ptr<Link>& l, const std::string& why) { m.on_error(l, why); };
  hooks.on_gone = [&m](const std::shared_ptr<Link>& l) { m.on_gone(l); };
  testserver::Options so;
  so.noise = std::move(r);
  so.service = std::move(hooks);
  m.server = std::make_unique<Server>(std::move(so));
  std::tie(m.sends_ctx, m.cancel_sends) = rt::Context::cancellable(rt::Context::background());
  m.worker = std::thread([&m] { m.work_loop(); });
}

// The flag is set and the list taken under one lock, so a send is either in the list or refused
// with 503. The cancel comes before the joins, which would otherwise sit out a withheld ack. A
// second call, such as the destructor's, finds nothing to join.
void ServiceHost::stop() {
  Impl& m = *impl_;
  std::vector<Impl::SendTask> sends;
  {
    std::lock_guard lk(m.sends_mu);
    m.sends_stopped = true;
    sends.swap(m.sends);
  }
  m.cancel_sends();
  for (auto& s : sends) s.thread.join();
}

// The order counts. Sends end first, and the clients disconnect while the server is still up. The
// worker is joined before the clients and containers it uses are let go. The server goes before
// the log that its hooks write to, and a container is closed after its client has been released.
ServiceHost::~ServiceHost() {
  Impl& m = *impl_;
  stop();
  for (auto& [user, p] : m.peers) {
    // Switched off before the disconnect, so that the client does not log in again while the
    // service is going down.
    p.client->EnableAutoReconnect = false;
    p.client->Disconnect();
  }
  {
    std::lock_guard lk(m.work_mu);
    m.stopping = true;
  }
  m.work_cv.notify_all();
  m.worker.join();
  m.server.reset();
  for (auto& [user, p] : m.peers) {
    p.client.reset();
    p.container->Close();
  }
  if (m.log) std::fclose(m.log);
}

std::uint16_t ServiceHost::port() const { return impl_->server->port(); }
std::string ServiceHost::url() const { return impl_->server->url(); }
std::string ServiceHost::root_hex() const { return impl_->chain.root_hex(); }
const Chain& ServiceHost::chain() const { return impl_->chain; }

// Opens a session file for each account, logs a client in as its device 0 and returns true once
// they are connected. A failure ends it at once, with the reason in why unless that is null. Peers
// entered by then stay in the map, and the destructor disconnects them.
bool ServiceHost::start_peers(std::string* why) {
  Impl& m = *impl_;
  auto ctx = rt::Context::background();
  auto fail = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  std::vector<std::pair<std::shared_ptr<Client>, std::shared_ptr<std::atomic<bool>>>> started;
  std::filesystem::create_directories(m.opt.dir / "peers");
  std::filesystem::permissions(m.opt.dir / "peers", std::filesystem::perms::owner_all);
  for (const auto& a : m.accounts) {
    const auto path = m.opt.dir / "peers" / (a.user + ".db");
    auto container = sqlstore::Container::New(*ctx, "sqlite3", sqldb::FileAddress(path.string()));
    if (!container) return fail("session file of " + a.user + ": " + container.error().message());
    auto device = (*container)->GetFirstDevice(*ctx);
    if (!device) return fail("device of " + a.user + ": " + device.error().message());
    // A device without an ID is new and takes the account's number before it is saved. A session
    // file from an earlier run keeps the device it holds.
    if (!(*device)->ID) {
      (*device)->ID = Impl::pn_jid(a.user, 0);
      (*device)->Account = peer_account();
      if (Error err = (*container)->PutDevice(*ctx, **device))
        return fail("saving the device of " + a.user + ": " + err.message());
    }
    auto client = NewClient(*device, std::make_shared<PeerLog>(a.user));
    client->WebsocketURL = m.server->url();
    // Shared with the event handler, which the client keeps after this function has returned.
    auto connected = std::make_shared<std::atomic<bool>>(false);
    client->AddEventHandler([connected](const events::Event& e) {
      if (e.Is<events::Connected>()) *connected = true;
    });
    {
      // The peer is entered and its device marked before Connect. The login may follow at once,
      // and the deliveries it sets off have to go to the worker and not to the socket.
      std::lock_guard lk(m.mu);
      Peer p;
      p.user = a.user;
      p.container = *container;
      p.device = *device;
      p.client = client;
      m.peers[a.user] = std::move(p);
      if (Account* acc = m.account_of(a.user)) acc->devices[0].peer = true;
    }
    if (Error err = client->Connect()) return fail("login of " + a.user + ": " + err.message());
    started.emplace_back(client, connected);
  }
  // One deadline for the whole group, not 20 s for each client. They log in side by side, so
  // waiting for them in turn takes no longer than the slowest needs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto& [client, connected] : started)
    while (!*connected) {
      if (std::chrono::steady_clock::now() > deadline) return fail("a peer did not log in within 20 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  return true;
}

// Two reads come first, then the POST routes, whose body must be a JSON object. Routes placed
// before the function-wide lock take mu themselves or call helpers that do; those after it run
// with mu held. A path that matches none gives 404.
ControlReply ServiceHost::control(const std::string& method, const std::string& path, const std::string& user,
                                  const std::string& body) {
  Impl& m = *impl_;
  if (method == "GET" && path == "/_peer/accounts") {
    std::lock_guard lk(m.mu);
    json out = json::array();
    for (const auto& a : m.accounts) {
      json devices = json::array();
      for (const auto& [id, d] : a.devices)
        devices.push_back({{"device", id}, {"online", d.online}, {"uploaded", d.uploaded}, {"unused", d.unused.size()}});
      out.push_back({{"user", a.user}, {"lid", a.lid}, {"name", a.name}, {"devices", devices}});
    }
    return sh_reply(200, out);
  }
  if (method == "GET" && path == "/_peer/received") {
    std::lock_guard lk(m.mu);
    auto it = m.peers.find(user);
    if (it == m.peers.end()) return sh_bad(400, "no peer " + user);
    json out = json::array();
    // Reading does not empty the list, so a test can poll and sees the messages in the order they
    // were opened. protocol and key_ids are left out where there is nothing to show.
    for (const auto& r : it->second.received) {
      json one{{"id", r.id}, {"from", r.from}, {"chat", r.chat}, {"text", r.text}, {"type", r.type}};
      if (r.protocol >= 0) one["protocol"] = r.protocol;
      if (!r.key_ids.empty()) one["key_ids"] = r.key_ids;
      out.push_back(std::move(one));
    }
    return sh_reply(200, out);
  }
  if (method != "POST") return sh_bad(404, "no such route");
  // Parsed with exceptions off: malformed JSON comes back as a discarded value and is answered
  // 400.
  json b = json::parse(body, nullptr, false);
  if (b.is_discarded() || !b.is_object()) return sh_bad(400, "the body is no JSON object");
  // Needs mu held, since d points into the directory. An empty result means success, and a reply
  // means the request is to be refused with it. out is in the number form even when the request
  // named the LID.
  auto device_arg = [&](JID& out, DeviceState*& d) -> std::optional<ControlReply> {
    if (!b.contains("jid") || !b["jid"].is_string()) return sh_bad(400, "jid is required");
    auto j = types::ParseJID(b["jid"].get<std::string>());
    if (!j || j->User.empty()) return sh_bad(400, "jid is no JID");
    d = m.device_of(*j);
    if (!d) return sh_bad(400, "no device " + j->String());
    out = Impl::pn_jid(m.account_of(j->User)->user, j->Device);
    return std::nullopt;
  };
  // Called without mu, because the send waits for a stanza that on_message can take in only while
  // mu is free.
  if (path == "/_peer/send") return m.peer_send(b);
  if (path == "/_peer/retries") {
    if (!b.contains("user") || !b["user"].is_string() || !b.contains("answer") || !b["answer"].is_boolean())
      return sh_bad(400, "user (a text) and answer (a boolean) are required");
    std::lock_guard lk(m.mu);
    const Account* a = m.account_of(b["user"].get<std::string>());
    if (!a || !m.peers.count(a->user)) return sh_bad(400, "no peer " + b["user"].get<std::string>());
    // Stored by account number even if the request gave the LID, as on_answer looks it up by
    // a->user.
    if (b["answer"].get<bool>()) m.answer_retries.insert(a->user);
    else m.answer_retries.erase(a->user);
    return sh_reply(200, json::object());
  }
  if (path == "/_peer/history") return m.peer_history(b);
  if (path == "/_peer/keyshare") return m.peer_keyshare(b);
  if (path == "/_peer/recovery") return m.peer_recovery(b);
  if (path == "/_peer/appstate") {
    if (!b.contains("name") || !b["name"].is_string()) return sh_bad(400, "name is required");
    // Filled in completely before mu is taken and then stored in one move. A refused request
    // changes nothing, and a valid one replaces the earlier collection of that name, patches
    // included.
    AppStateCollection col;
    if (b.contains("snapshot") && !b["snapshot"].is_null()) {
      if (!b["snapshot"].is_string()) return sh_bad(400, "snapshot is base64 or null");
      auto snap = util::base64::Decode(b["snapshot"].get<std::string>());
      if (!snap) return sh_bad(400, "snapshot is no base64");
      col.snapshot = std::move(*snap);
    }
    if (b.contains("patches")) {
      if (!b["patches"].is_array()) return sh_bad(400, "patches is a list");
      for (const auto& p : b["patches"]) {
        if (!p.is_object() || !p.contains("version") || !p["version"].is_number_unsigned() || !p.contains("bytes") ||
            !p["bytes"].is_string())
          return sh_bad(400, "each patch has a version and bytes");
        auto bytes = util::base64::Decode(p["bytes"].get<std::string>());
        if (!bytes) return sh_bad(400, "a patch's bytes are no base64");
        col.patches.emplace_back(p["version"].get<std::uint64_t>(), std::move(*bytes));
      }
      // The request may list patches in any order; app_state_answer cuts its pages on the
      // understanding that versions ascend.
      std::sort(col.patches.begin(), col.patches.end(),
                [](const auto& x, const auto& y) { return x.first < y.first; });
    }
    if (b.contains("page")) {
      if (!b["page"].is_number_unsigned() || b["page"].get<std::size_t>() == 0) return sh_bad(400, "page is a count");
      col.page = b["page"].get<std::size_t>();
    }
    std::lock_guard lk(m.mu);
    const std::string who = user.empty() ? m.accounts[0].user : user;
    Account* a = m.account_of(who);
    if (!a) return sh_bad(400, "no user " + who);
    m.app_state[a->user][b["name"].get<std::string>()] = std::move(col);
    return sh_reply(200, json::object());
  }
  // Held to the end of the function, so what device_arg hands out stays valid. Code below must
  // neither wait for a client nor lock mu again.
  std::lock_guard lk(m.mu);
  if (path == "/_peer/scan") {
    if (!b.contains("code") || !b["code"].is_string()) return sh_bad(400, "code is required");
    const std::string code = b["code"];
    const auto hash = code.find('#');
    // The reference stands between the # and the next comma: in "u#2@Ab,x" the # is at 1 and the
    // comma at 6, so 6 - 1 - 1 = 4 characters give "2@Ab". Without a comma the rest of the code
    // counts. Without a # it is empty and matches no reference, as those begin with "2@".
    const std::string ref = hash == std::string::npos ? "" : code.substr(hash + 1, code.find(',', hash) - hash - 1);
    for (auto& [id, c] : m.conns) {
      // Qualifies if it is pairing, not yet paired and was given this reference. Once a connection
      // is gone, its codes are no longer found.
      if (!c.phone || c.paired || std::find(c.refs.begin(), c.refs.end(), ref) == c.refs.end()) continue;
      // With last_linked at 6 the first scan gives device 7. If 7 is then logged out, the next
      // scan gives 8 although 7 is free. last_linked moves on after the scan has succeeded, so a
      // refused code uses up no number.
      std::uint16_t next = m.last_linked + 1;
      for (const auto& [devId, d] : m.accounts[0].devices) next = std::max<std::uint16_t>(next, devId + 1);
      c.phone->device = next;
      std::string err;
      auto frame = c.phone->scan(code, FakePhone::Tamper::none, &err);
      if (!frame) return sh_bad(409, err);
      m.last_linked = next;
      if (auto n = sh_decode(*frame)) m.log_node(std::nullopt, false, *n);
      c.link->send_frame(*frame);
      return sh_reply(200, json{{"jid", Impl::pn_jid(m.accounts[0].user, next).String()}});
    }
    return sh_bad(409, "no code with that reference is shown");
  }
  if (path == "/_peer/drop" || path == "/_peer/logout") {
    JID j;
    DeviceState* d = nullptr;
    if (auto bad = device_arg(j, d)) return *bad;
    if (path == "/_peer/drop" && !d->link) return sh_bad(409, "device " + j.String() + " is not connected");
    if (d->link) d->link->drop();
    // A dropped device keeps its record and gets its queue at the next login. A logout erases the
    // record with keys and queue, so the next login is answered 401. The connection is taken out
    // of conns as well, so frames still coming from it are ignored.
    if (path == "/_peer/logout") {
      if (d->link) m.conns.erase(d->link->id());
      m.account_of(j.User)->devices.erase(j.Device);
    }
    return sh_reply(200, json::object());
  }
  if (path == "/_peer/ack") {
    AckScript s;
    if (b.contains("error")) {
      if (!b["error"].is_number_integer()) return sh_bad(400, "error is a number");
      s.error = b["error"].get<int>();
    }
    if (b.contains("phash")) {
      if (!b["phash"].is_string()) return sh_bad(400, "phash is a text");
      s.phash = b["phash"].get<std::string>();
    }
    s.withhold = b.value("withhold", false);
    s.drop_after = b.value("drop_after", false);
    if (!s.error && !s.phash && !s.withhold && !s.drop_after) return sh_bad(400, "nothing scripted");
    // Replaces a script that has not been used yet, since there is room for one.
    m.ack_script = s;
    return sh_reply(200, json::object());
  }
  if (path == "/_peer/replay") {
    JID j;
    DeviceState* d = nullptr;
    if (auto bad = device_arg(j, d)) return *bad;
    const std::string id = b.value("id", "");
    for (auto it = d->answered.begin(); it != d->answered.end(); ++it)
      if (it->id == id) {
        // Copied before the erase, which destroys the entry that it refers to. deliver then treats
        // it as new: an offline device gets it at login, and once answered it is back among the
        // answered ones and can be replayed again.
        Delivery del = *it;
        d->answered.erase(it);
        m.deliver(j, *d, std::move(del));
        return sh_reply(200, json::object());
      }
    return sh_bad(400, "no answered delivery " + id + " to " + j.String());
  }
  if (path == "/_peer/inject") {
    JID j;
    DeviceState* d = nullptr;
    if (auto bad = device_arg(j, d)) return *bad;
    if (!b.contains("node")) return sh_bad(400, "node is required");
    Node n;
    const std::string text = b["node"].is_string() ? b["node"].get<std::string>() : b["node"].dump();
    if (Error err = n.UnmarshalJSON(text)) return sh_bad(400, "node: " + err.message());
    // Attribute texts naming a JID on a known server arrive as JIDs, a LID's
    // too, and a bare server name (the server's own address) as that server.
    test_iq::make_jids(n);
    sh_server_jids(n);
    if (!d->link) return sh_bad(409, "device " + j.String() + " is not connected");
    // Goes past the queue: an injected node is sent once, is not repeated at login and waits for
    // no answer.
    m.send_to(j, *d, n);
    return sh_reply(200, json::object());
  }
  if (path == "/_peer/prekeys") {
    JID j;
    DeviceState* d = nullptr;
    if (auto bad = device_arg(j, d)) return *bad;
    if (!b.contains("unused") || !b["unused"].is_number_unsigned()) return sh_bad(400, "unused is a count");
    // The number can be lowered but not raised. Keys are taken from the high end: with IDs 5 to 9
    // and a count of 2, keys 5 and 6 stay, which are the next to be handed out. uploaded is left
    // as it is.
    const std::size_t want = b["unused"].get<std::size_t>();
    if (want > d->unused.size())
      return sh_bad(409, "device " + j.String() + " has only " + std::to_string(d->unused.size()) + " unused keys");
    while (d->unused.size() > want) d->unused.erase(std::prev(d->unused.end()));
    return sh_reply(200, json::object());
  }
  if (path == "/_peer/privacy") {
    if (!b.contains("categories") || !b["categories"].is_object()) return sh_bad(400, "categories is an object");
    const std::string who = user.empty() ? m.accounts[0].user : user;
    Account* a = m.account_of(who);
    if (!a) return sh_bad(400, "no user " + who);
    // The changes are made on a copy and moved in at the end, so one unknown name or one value
    // that is no text leaves the account's settings untouched.
    auto next = a->privacy;
    for (const auto& [name, value] : b["categories"].items()) {
      if (!next.contains(name)) return sh_bad(400, "no privacy category " + name);
      if (!value.is_string()) return sh_bad(400, "a category's value is a text");
      next[name] = value.get<std::string>();
    }
    a->privacy = std::move(next);
    return sh_reply(200, json::object());
  }
  if (path == "/_peer/group") {
    if (!b.contains("id") || !b["id"].is_string() || !b.contains("members") || !b["members"].is_array())
      return sh_bad(400, "id and members are required");
    Group g;
    g.subject = b.value("subject", "");
    g.created = now_ms() / 1000;
    for (const auto& mem : b["members"]) {
      if (!mem.is_string()) return sh_bad(400, "members are texts");
      auto j = types::ParseJID(mem.get<std::string>());
      // A member may be given as a JID or as a bare user, by number or by LID; the account's
      // number is what gets stored. One unknown member refuses the whole group.
      const std::string u = j && !j->User.empty() ? j->User : mem.get<std::string>();
      const Account* a = m.account_of(u);
      if (!a) return sh_bad(400, "no user " + u);
      g.members.push_back(a->user);
    }
    // A group already stored under this ID is replaced entirely, with its subject, members and
    // creation time.
    m.groups[b["id"].get<std::string>()] = std::move(g);
    return sh_reply(200, json{{"jid", types::NewJID(b["id"].get<std::string>(), types::GroupChatServer()).String()}});
  }
  return sh_bad(404, "no such route");
}

}  // namespace tobrin::testserver
