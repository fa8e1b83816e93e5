// tobrin_probe: drives the library's pure parts from the command line, for
// tests that check behaviour byte for byte.
//
//   tobrin_probe [--constants FILE] constants
//   tobrin_probe [--constants FILE] jid TEXT
//   tobrin_probe [--constants FILE] encode        < node JSON
//   tobrin_probe [--constants FILE] decode [HEX]  (else hex on stdin)
//   tobrin_probe frames URL [--ca FILE] [--send HEX]... [--timeout S]
//   tobrin_probe [--constants FILE] handshake URL [--session FILE] [--ca FILE] [--send HEX]... [--timeout S]
//   tobrin_probe [--constants FILE] client FILE [--for S] [--event-delay MS] [--keepalive-ms MIN MAX DEADLINE MAXFAIL]
//   tobrin_probe noise-start
//   tobrin_probe sqlstore ...                     (the session database)
//   tobrin_probe store FILE [--trace]             (one device's stores, calls on stdin)
//   tobrin_probe who FILE [--now UNIX] [--replies R.json]  (the client's lookups, operations on stdin)
//   tobrin_probe signal ...                       (Signal state in session files)
//   tobrin_probe payload login --user U --device D
//   tobrin_probe payload register [--registration-id N]   (a fresh device)
//   tobrin_probe history FILE [--jid JID] [--lid JID]
//   tobrin_probe [--constants FILE] pair FILE [--refs R1,...] [--scan K] [--tamper hmac|signature]
//                [--rotate-at K] [--passkey padded]
//
// client runs a Client over the first device of the session file against the
// table's ChatEndpoint and prints each event as one line, "event <Type>" and
// " <Field>=<value>" per field (sleeping MS per event when asked); after S
// seconds (10) it prints "logged_in=<true|false>", disconnects and exits 0.
// payload prints the encoded client payload in hex. handshake connects as the
// client does, runs the Noise handshake for the first device of the session
// file (none: a fresh device in memory), prints "handshake ok", sends each
// frame through the Noise socket and prints each received node on one line
// until the connection ends or the time-out passes. A failure prints
// "error: <message>" first and exits 1; a bad command line exits 2.
// history decodes FILE as a history sync record and prints one "msg" line per
// stored message, in blob order, as ParseWebMessage sees it on a device whose
// own JID and LID are the options; a message that fails prints its error
// line and the next one follows (exit 0); a blob that does not decode exits 1.
// pair runs a loopback server with a fake phone (the endpoint and the root
// key go into the constants table), takes the QR channel of FILE's first
// device, connects and reads the channel on a fake clock: each code is
// printed as "code <seconds> <text>" and its time-out passed, unless the
// phone scans code K (--scan), the server asks for fresh QR material while
// code K shows (--rotate-at), or, with --passkey, sends a passkey notice whose
// challenge the device cannot read while code 1 shows. Other items print as
// "success", "timeout", "error <message>" or their kind; then the phone's
// check of the device's confirmation and "server got <node>" per iq the
// server received. Exit 0 whatever the channel gives.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tobrin/binary/binary.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/socket/frame_socket.hpp"
#include "tobrin/socket/noise_handshake.hpp"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/store/store.h"
#include "tobrin/proto/proto.h"
#include "tobrin/testserver/fake_phone.hpp"
#include "tobrin/testserver/testserver.hpp"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"
#include "tobrin/types/constants.h"
#include "tobrin/types/jid.h"
#include "tobrin/util/rt/select.hpp"

int sqlstore_probe_main(const std::vector<std::string>& args);
int signal_probe_main(const std::vector<std::string>& args);
int store_probe_main(const std::vector<std::string>& args);
int who_probe_main(const std::vector<std::string>& args);

namespace {

using namespace tobrin;
using nlohmann::json;

int usage() {
  std::cerr << "usage: tobrin_probe [--constants FILE] constants | jid TEXT | encode | decode [HEX]"
               " | frames URL [--ca FILE] [--send HEX]... [--timeout S]"
               " | handshake URL [--session FILE] [--ca FILE] [--send HEX]... [--timeout S] | noise-start"
               " | client FILE [--for S] [--event-delay MS] [--keepalive-ms MIN MAX DEADLINE MAXFAIL]"
               " | payload login --user U --device D | payload register [--registration-id N]"
               " | history FILE [--jid JID] [--lid JID]"
               " | pair FILE [--refs R1,...] [--scan K] [--tamper hmac|signature] [--rotate-at K] [--passkey padded]\n";
  return 2;
}

int fail(const std::string& message) {
  std::cout << "error: " << message << "\n";
  return 1;
}

std::string read_all(std::istream& in) { return {std::istreambuf_iterator<char>(in), {}}; }

// The table --constants set, which pair extends.
std::optional<types::ServiceConstants> probe_constants;

std::string load_constants(const std::string& path) {
  std::ifstream f(path);
  if (!f) return "cannot read " + path;
  json j = json::parse(read_all(f), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return path + ": expected a JSON object of role to value";
  types::ServiceConstants c = types::DefaultServiceConstants();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "BotJIDMap") {
      if (!it->is_object()) return "BotJIDMap: expected an object of bot user to phone user";
      c.bot_rows.clear();
      for (auto row = it->begin(); row != it->end(); ++row) {
        if (!row->is_string()) return "BotJIDMap: expected text values";
        c.bot_rows.emplace_back(row.key(), row->get<std::string>());
      }
      continue;
    }
    auto role = types::role_by_name(it.key());
    if (!role) return "unknown service role " + it.key();
    if (!it->is_string()) return it.key() + ": expected a text value";
    c[*role] = it->get<std::string>();
  }
  probe_constants = c;
  types::SetServiceConstants(std::move(c));
  return {};
}

std::string to_hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

bool from_hex(std::string_view text, std::vector<uint8_t>& out) {
  std::string digits;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2) return false;
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(digits.size() / 2);
  for (size_t k = 0; k < digits.size(); k += 2) {
    int hi = val(digits[k]), lo = val(digits[k + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// Dials URL, sends each frame, prints each received frame as a hex line until
// the connection ends or the time-out passes (then closes it with 1000).
int frames(const std::vector<std::string>& rest) {
  if (rest.empty()) return usage();
  std::string url = rest[0];
  socket::DialSettings ds;
  std::vector<std::vector<uint8_t>> sends;
  long timeout_s = 10;
  for (size_t i = 1; i < rest.size(); i += 2) {
    if (i + 1 >= rest.size()) return usage();
    const std::string& opt = rest[i];
    const std::string& val = rest[i + 1];
    if (opt == "--ca") {
      std::ifstream f(val);
      if (!f) return fail("cannot read " + val);
      ds.extra_ca_pem.push_back(read_all(f));
    } else if (opt == "--send") {
      std::vector<uint8_t> b;
      if (!from_hex(val, b)) return usage();
      sends.push_back(std::move(b));
    } else if (opt == "--timeout") {
      size_t used = 0;
      try {
        timeout_s = std::stol(val, &used);
      } catch (const std::exception&) {
        return usage();
      }
      if (used != val.size() || timeout_s <= 0) return usage();
    } else {
      return usage();
    }
  }

  struct Ended {
    rt::Event ev;
    std::atomic<bool> remote{false};
  };
  auto ended = std::make_shared<Ended>();
  auto fs = socket::FrameSocket::NewFrameSocket(nullptr, std::move(ds));
  fs->URL = url;
  fs->SetOnDisconnect([ended](const rt::Ctx&, bool remote) {
    ended->remote = remote;
    ended->ev.set();
  });
  auto [ctx, cancel] = rt::Context::with_timeout(rt::Context::background(), std::chrono::seconds(timeout_s));
  if (Error err = fs->Connect(ctx)) {
    std::cout << "error: " << err.message() << "\n";
    if (auto* st = As<socket::ErrWithStatusCode>(err)) std::cout << "status=" << st->StatusCode << "\n";
    return 1;
  }
  for (auto& b : sends)
    if (Error err = fs->SendFrame(b)) {
      fs->Close(1000);
      return fail(err.message());
    }
  for (;;) {
    std::optional<socket::Frame> f;
    auto got = fs->Frames.on_recv(f);
    auto end = rt::on_event(ended->ev);
    auto late = rt::on_done(ctx);
    size_t hit = rt::select(got, end, late);
    if (hit == 0 && f) {
      auto d = f->data();
      std::cout << to_hex(std::vector<uint8_t>(d.begin(), d.end())) << "\n" << std::flush;
      continue;
    }
    if (hit == 2) fs->Close(1000);
    break;
  }
  // The report runs as its own task; Close has queued it by now.
  auto bound = rt::Context::with_timeout(rt::Context::background(), std::chrono::seconds(30)).first;
  auto end = rt::on_event(ended->ev);
  auto late = rt::on_done(bound);
  if (rt::select(end, late) != 0) return fail("no disconnect report");
  std::cout << "closed remote=" << (ended->remote ? "true" : "false") << "\n";
  return 0;
}

int noise_start() {
  static const char kName[] = "Noise_XX_25519_AESGCM_SHA256\0\0\0\0";
  socket::NoiseHandshake hs;
  hs.Start(std::string_view(kName, sizeof kName - 1),
           socket::ByteView(socket::WAConnHeader, sizeof socket::WAConnHeader));
  const auto& h = hs.hash();
  std::cout << to_hex(std::vector<uint8_t>(h.begin(), h.end())) << "\n";
  return 0;
}

void print_jid(const types::JID& j) {
  std::cout << "user=" << j.User << " agent=" << int(j.RawAgent) << " device=" << j.Device
            << " integrator=" << j.Integrator << " server=" << j.Server << " string=" << j.String()
            << " ad=" << j.ADString() << " signal=" << j.SignalAddressUser() << "\n";
}

// A whole decimal number in [0, max]; nullopt otherwise.
std::optional<uint64_t> parse_number(const std::string& s, uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (max - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

int payload(const std::vector<std::string>& rest) {
  if (rest.empty()) return usage();
  std::map<std::string, std::string> opts;
  for (size_t i = 1; i < rest.size(); i += 2) {
    if (i + 1 >= rest.size() || rest[i].rfind("--", 0) != 0 || opts.count(rest[i])) return usage();
    opts[rest[i]] = rest[i + 1];
  }
  std::shared_ptr<store::Device> device;
  if (rest[0] == "login") {
    if (opts.size() != 2 || !opts.count("--user") || !opts.count("--device")) return usage();
    auto dev = parse_number(opts["--device"], 0xffff);
    if (!parse_number(opts["--user"], UINT64_MAX) || !dev) return usage();
    device = store::memstore::NewDevice(1);
    device->ID = types::NewADJID(opts["--user"], 0, 0);
    device->ID->Device = static_cast<uint16_t>(*dev);
  } else if (rest[0] == "register") {
    std::random_device rd;
    uint32_t reg = std::uniform_int_distribution<uint32_t>(1, 16380)(rd);
    for (const auto& [k, v] : opts) {
      if (k != "--registration-id") return usage();
      auto n = parse_number(v, UINT32_MAX);
      if (!n) return usage();
      reg = static_cast<uint32_t>(*n);
    }
    device = store::memstore::NewDevice(reg);
  } else {
    return usage();
  }
  std::string bytes;
  if (!device->GetClientPayload()->SerializeToString(&bytes)) return fail("payload does not encode");
  std::cout << to_hex(std::vector<uint8_t>(bytes.begin(), bytes.end())) << "\n";
  return 0;
}

// Connects as the client's connect does, for the first device of the session
// file, and reports the handshake; then the frames each way.
int handshake(const std::vector<std::string>& rest) {
  if (rest.empty()) return usage();
  const std::string url = rest[0];
  socket::DialSettings ds;
  std::optional<std::string> session;
  std::vector<std::vector<uint8_t>> sends;
  long timeout_s = 10;
  for (size_t i = 1; i < rest.size(); i += 2) {
    if (i + 1 >= rest.size()) return usage();
    const std::string& opt = rest[i];
    const std::string& val = rest[i + 1];
    if (opt == "--ca") {
      std::ifstream f(val);
      if (!f) return fail("cannot read " + val);
      ds.extra_ca_pem.push_back(read_all(f));
    } else if (opt == "--session") {
      if (session) return usage();
      session = val;
    } else if (opt == "--send") {
      std::vector<uint8_t> b;
      if (!from_hex(val, b)) return usage();
      sends.push_back(std::move(b));
    } else if (opt == "--timeout") {
      auto n = parse_number(val, 86400);
      if (!n || *n == 0) return usage();
      timeout_s = static_cast<long>(*n);
    } else {
      return usage();
    }
  }

  auto bg = rt::Context::background();
  std::shared_ptr<sqlstore::Container> container;
  std::shared_ptr<store::Device> device;
  if (session) {
    auto opened = sqlstore::Container::New(*bg, "sqlite3", sqldb::FileAddress(*session));
    if (!opened) return fail(opened.error().message());
    container = *opened;
    auto first = container->GetFirstDevice(*bg);
    if (!first) return fail(first.error().message());
    device = *first;
  } else {
    std::random_device rd;
    device = store::memstore::NewDevice(std::uniform_int_distribution<uint32_t>(1, 16380)(rd));
  }
  struct Closer {
    std::shared_ptr<sqlstore::Container> c;
    ~Closer() {
      if (c) c->Close();
    }
  } closer{container};

  auto client = std::make_shared<Client>();
  client->Store = device;
  // The bare handshake, outside the client's lifecycle: a close ends the run,
  // no Disconnected event and no reconnect.
  client->EnableAutoReconnect = false;
  client->expectedDisconnect.set();
  auto fs = socket::FrameSocket::NewFrameSocket(client->log().Sub("Socket"), std::move(ds));
  fs->URL = url;
  auto [ctx, cancel] = rt::Context::with_timeout(bg, std::chrono::seconds(timeout_s));
  if (Error err = fs->Connect(ctx)) {
    fs->Close(0);
    return fail(err.message());
  }
  Result<NodeQueue> queue = [&] {
    std::unique_lock lk(client->socketLock);
    return client->doHandshake(fs, keys::NewKeyPair());
  }();
  if (!queue) {
    fs->Close(0);
    return fail(Errorfv("noise handshake failed: %w", queue.error()).message());
  }
  std::cout << "handshake ok\n" << std::flush;
  std::shared_ptr<socket::NoiseSocket> ns;
  {
    std::shared_lock lk(client->socketLock);
    ns = client->socket;
  }
  for (auto& b : sends)
    if (Error err = ns ? ns->SendFrame(ctx, b) : ErrNotConnected()) {
      if (ns) ns->Stop(true, false);
      return fail(err.message());
    }
  rt::Ctx conn = fs->Context();
  for (;;) {
    std::optional<binary::Node> n;
    auto got = queue->on_recv(n);
    auto ended = rt::on_done(conn);
    auto late = rt::on_done(ctx);
    if (rt::select(got, ended, late) != 0 || !n) break;
    std::cout << n->String() << "\n" << std::flush;
  }
  // A server that closed at once has already taken the socket from the client.
  if (ns) ns->Stop(true, false);
  return 0;
}

std::string flag(bool b) { return b ? "true" : "false"; }

// The fields of an event in the order its record lists them; events with
// content this probe does not show print their name alone.
std::string event_line(const events::Event& e) {
  std::string line = "event " + std::string(e.Name());
  auto field = [&](const char* name, const std::string& value) { line += std::string(" ") + name + "=" + value; };
  if (auto* v = e.As<events::KeepAliveTimeout>()) {
    field("ErrorCount", std::to_string(v->ErrorCount));
    field("LastSuccess", v->LastSuccess.String());
  } else if (auto* v = e.As<events::LoggedOut>()) {
    field("OnConnect", flag(v->OnConnect));
    field("Reason", v->Reason.NumberString());
  } else if (auto* v = e.As<events::StreamError>()) {
    field("Code", v->Code);
    field("Raw", v->Raw.String());
  } else if (auto* v = e.As<events::ConnectFailure>()) {
    field("Reason", v->Reason.NumberString());
    field("Message", v->Message);
    field("Raw", v->Raw.String());
  } else if (auto* v = e.As<events::TemporaryBan>()) {
    field("Code", std::to_string(v->Code.value));
    field("Expire", events::FormatDuration(v->Expire));
  } else if (auto* v = e.As<events::CATRefreshError>()) {
    field("Error", v->Error.message());
  } else if (auto* v = e.As<events::OfflineSyncPreview>()) {
    field("Total", std::to_string(v->Total));
    field("AppDataChanges", std::to_string(v->AppDataChanges));
    field("Messages", std::to_string(v->Messages));
    field("Notifications", std::to_string(v->Notifications));
    field("Receipts", std::to_string(v->Receipts));
  } else if (auto* v = e.As<events::OfflineSyncCompleted>()) {
    field("Count", std::to_string(v->Count));
  } else if (auto* v = e.As<events::PairSuccess>()) {
    field("ID", v->ID.String());
    field("LID", v->LID.String());
    field("BusinessName", v->BusinessName);
    field("Platform", v->Platform);
  } else if (auto* v = e.As<events::PairError>()) {
    field("ID", v->ID.String());
    field("LID", v->LID.String());
    field("BusinessName", v->BusinessName);
    field("Platform", v->Platform);
    field("Error", v->Error.message());
  } else if (auto* v = e.As<events::PairPasskeyError>()) {
    field("Error", v->Error.message());
    field("Continuation", flag(v->Continuation));
  } else if (auto* v = e.As<events::PairPasskeyConfirmation>()) {
    field("Code", v->Code);
    field("SkipHandoffUX", flag(v->SkipHandoffUX));
  }
  return line;
}

int client_probe(const std::vector<std::string>& rest) {
  if (rest.empty()) return usage();
  const std::string file = rest[0];
  uint64_t for_s = 10, delay_ms = 0;
  for (size_t i = 1; i < rest.size(); i += 2) {
    if (i + 1 >= rest.size()) return usage();
    if (rest[i] == "--keepalive-ms") {
      // The four keepalive timings, in milliseconds.
      if (i + 4 >= rest.size()) return usage();
      uint64_t ms[4];
      for (size_t k = 0; k < 4; ++k) {
        auto n = parse_number(rest[i + 1 + k], 86400000);
        if (!n) return usage();
        ms[k] = *n;
      }
      if (ms[0] == 0 || ms[1] < ms[0] || ms[2] == 0) return usage();
      KeepAliveIntervalMin = std::chrono::milliseconds(ms[0]);
      KeepAliveIntervalMax = std::chrono::milliseconds(ms[1]);
      KeepAliveResponseDeadline = std::chrono::milliseconds(ms[2]);
      KeepAliveMaxFailTime = std::chrono::milliseconds(ms[3]);
      i += 3;
      continue;
    }
    auto n = parse_number(rest[i + 1], 86400000);
    if (!n) return usage();
    if (rest[i] == "--for" && *n > 0 && *n <= 86400)
      for_s = *n;
    else if (rest[i] == "--event-delay")
      delay_ms = *n;
    else
      return usage();
  }
  auto bg = rt::Context::background();
  auto opened = sqlstore::Container::New(*bg, "sqlite3", sqldb::FileAddress(file));
  if (!opened) return fail(opened.error().message());
  std::shared_ptr<sqlstore::Container> container = *opened;
  auto first = container->GetFirstDevice(*bg);
  if (!first) {
    container->Close();
    return fail(first.error().message());
  }
  auto client = NewClient(*first, nullptr);
  auto out_mu = std::make_shared<std::mutex>();
  client->AddEventHandler([out_mu, delay_ms](const events::Event& e) {
    std::string line = event_line(e) + "\n";
    {
      std::lock_guard lk(*out_mu);
      std::cout << line << std::flush;
    }
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  });
  if (Error err = client->Connect()) {
    container->Close();
    return fail(err.message());
  }
  std::this_thread::sleep_for(std::chrono::seconds(for_s));
  {
    std::lock_guard lk(*out_mu);
    std::cout << "logged_in=" << flag(client->IsLoggedIn()) << "\n" << std::flush;
  }
  client->EnableAutoReconnect = false;
  client->Disconnect();
  container->Close();
  // Background tasks of the client may still be winding down; the report is complete.
  std::_Exit(0);
}

// The name of the lowest-numbered set field other than the context info; "-" for none.
std::string history_kind(const WAWebProtobufsE2E::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  for (const auto* f : fields)
    if (f->number() != WAWebProtobufsE2E::Message::kMessageContextInfoFieldNumber) return f->name();
  return "-";
}

std::string history_line(const events::Message& evt) {
  const auto& info = evt.Info;
  const std::pair<bool, const char*> flags[] = {
      {evt.IsEphemeral, "IsEphemeral"},     {evt.IsViewOnce, "IsViewOnce"},
      {evt.IsViewOnceV2, "IsViewOnceV2"},   {evt.IsViewOnceV2Extension, "IsViewOnceV2Extension"},
      {evt.IsDocumentWithCaption, "IsDocumentWithCaption"}, {evt.IsLottieSticker, "IsLottieSticker"},
      {evt.IsBotInvoke, "IsBotInvoke"},     {evt.IsEdit, "IsEdit"},
  };
  std::string set;
  for (const auto& [on, name] : flags)
    if (on) set += (set.empty() ? "" : ",") + std::string(name);
  std::string ctx = "-";
  if (evt.Message && evt.Message->has_messagecontextinfo()) {
    std::string bytes = proto::encode(evt.Message->messagecontextinfo());
    ctx = to_hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  std::string dsm = "-";
  if (info.DeviceSentMeta_) dsm = info.DeviceSentMeta_->DestinationJID + "|" + info.DeviceSentMeta_->Phash;
  const std::string& thread = info.MsgMetaInfo_.ThreadMessageID;
  return "msg chat=" + info.Chat.String() + " sender=" + info.Sender.String() + " id=" + info.ID +
         " ts=" + std::to_string(info.Timestamp.UnixSeconds()) + " from_me=" + (info.IsFromMe ? "1" : "0") +
         " group=" + (info.IsGroup ? "1" : "0") + " kind=" + (evt.Message ? history_kind(*evt.Message) : "-") +
         " flags=" + (set.empty() ? "-" : set) + " ctx=" + ctx + " dsm=" + dsm +
         " thread=" + (thread.empty() ? "-" : thread);
}

int history_probe(const std::vector<std::string>& rest) {
  if (rest.empty()) return usage();
  std::optional<types::JID> own_jid, own_lid;
  for (size_t i = 1; i < rest.size(); i += 2) {
    if (i + 1 >= rest.size()) return usage();
    if (rest[i] != "--jid" && rest[i] != "--lid") return usage();
    auto& slot = rest[i] == "--jid" ? own_jid : own_lid;
    if (slot) return usage();
    auto jid = types::ParseJID(rest[i + 1]);
    if (!jid) return fail(jid.error().message());
    slot = *jid;
  }
  std::ifstream f(rest[0], std::ios::binary);
  if (!f) return fail("cannot read " + rest[0]);
  const std::string bytes = read_all(f);
  auto blob = std::make_shared<WAWebProtobufsHistorySync::HistorySync>();
  try {
    proto::decode(bytes, *blob);
  } catch (const proto::DecodeError& e) {
    return fail(e.what());
  }
  auto device = store::memstore::NewDevice(1);
  device->ID = own_jid;
  if (own_lid) device->LID = *own_lid;
  auto client = NewClient(device, nullptr);
  std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> data = blob;
  for (const auto& conv : data->conversations()) {
    auto parsed = types::ParseJID(conv.id());
    const types::JID chat = parsed ? *parsed : types::JID{};
    for (const auto& hm : conv.messages()) {
      // The record aliases the blob: no copy per message.
      std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> record(data, &hm.message());
      auto evt = client->ParseWebMessage(chat, std::move(record));
      std::cout << (evt ? history_line(*evt) : "error: " + evt.error().message()) << "\n";
    }
  }
  return 0;
}

std::vector<std::string> probe_split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

int pair_probe(const std::vector<std::string>& rest) {
  namespace ts = tobrin::testserver;
  if (rest.empty()) return usage();
  const std::string file = rest[0];
  std::vector<std::string> refs;
  uint64_t scan = 0, rotate_at = 0;
  bool passkey = false;
  auto tamper = ts::FakePhone::Tamper::none;
  for (size_t i = 1; i < rest.size(); i += 2) {
    if (i + 1 >= rest.size()) return usage();
    const std::string& opt = rest[i];
    const std::string& val = rest[i + 1];
    if (opt == "--refs") {
      refs = probe_split(val, ',');
      for (const auto& r : refs)
        if (r.empty()) return usage();
    } else if (opt == "--scan" || opt == "--rotate-at") {
      auto n = parse_number(val, 1000);
      if (!n || *n == 0) return usage();
      (opt == "--scan" ? scan : rotate_at) = *n;
    } else if (opt == "--tamper" && (val == "hmac" || val == "signature")) {
      tamper = val == "hmac" ? ts::FakePhone::Tamper::hmac : ts::FakePhone::Tamper::signature;
    } else if (opt == "--passkey" && val == "padded") {
      passkey = true;
    } else {
      return usage();
    }
  }

  // The phone first: the server's I/O thread calls into it until the process ends.
  ts::FakePhone phone(refs);
  ts::Chain chain;
  ts::Responder responder;
  responder.cert_chain = chain.encode(ts::key_bytes(responder.static_key.Pub));
  ts::Options options;
  options.noise = std::move(responder);
  ts::Server server(std::move(options));
  types::ServiceConstants constants = probe_constants ? *probe_constants : types::DefaultServiceConstants();
  constants[types::ServiceRole::ChatEndpoint] = server.url();
  constants[types::ServiceRole::WACertPubKey] = chain.root_hex();
  types::SetServiceConstants(std::move(constants));
  server.set_after_handshake({phone.pair_device_frame()});
  server.set_answer(phone.answer());
  // No keepalive while the fake clock runs through the codes.
  KeepAliveIntervalMin = KeepAliveIntervalMax = std::chrono::hours(24);

  auto bg = rt::Context::background();
  auto opened = sqlstore::Container::New(*bg, "sqlite3", sqldb::FileAddress(file));
  if (!opened) return fail(opened.error().message());
  std::shared_ptr<sqlstore::Container> container = *opened;
  auto first = container->GetFirstDevice(*bg);
  if (!first) {
    container->Close();
    return fail(first.error().message());
  }
  auto clock = std::make_shared<rt::FakeClock>();
  clock->set_wall(rt::WallTime(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch())));
  auto client = NewClient(*first, nullptr);
  client->Clock = clock;
  client->EnableAutoReconnect = false;
  auto channel = GetQRChannel(client, bg);
  if (!channel) {
    container->Close();
    return fail(channel.error().message());
  }
  if (Error err = client->Connect()) {
    container->Close();
    return fail(err.message());
  }
  uint64_t index = 0;
  bool reoffer = false, rotated = false, passkey_sent = false;
  for (;;) {
    auto [wait, cancel] = rt::Context::with_timeout(bg, std::chrono::seconds(60));
    auto item = channel->recv(wait);
    const bool late = !item && wait->err() != rt::CtxErr::none;
    cancel();
    if (!item) {
      if (late) {
        std::cout << "error: the channel gave nothing for 60 s\n" << std::flush;
        std::_Exit(1);
      }
      break;
    }
    if (item->Event != QRChannelEventCode) {
      if (item->Event == QRChannelEventError)
        std::cout << "error " << (item->Error ? item->Error.message() : "") << "\n";
      else
        std::cout << item->Event << "\n";
      std::cout << std::flush;
      continue;
    }
    // A code offered again after a rotation keeps its number.
    if (reoffer) reoffer = false;
    else ++index;
    std::cout << "code " << std::chrono::duration_cast<std::chrono::seconds>(item->Timeout).count() << " "
              << item->Code << "\n"
              << std::flush;
    if (index == scan) {
      std::string why;
      auto frame = phone.scan(item->Code, tamper, &why);
      if (!frame) {
        std::cout << "error: " << why << "\n" << std::flush;
        std::_Exit(1);
      }
      server.send_frame(*frame);
    } else if (index == rotate_at && !rotated) {
      rotated = reoffer = true;
      server.send_frame(phone.companion_reg_refresh_frame());
    } else if (passkey && index == 1 && !passkey_sent) {
      passkey_sent = reoffer = true;
      server.send_frame(phone.passkey_frame(true));
    } else {
      clock->advance(item->Timeout);
    }
  }
  client->Disconnect();
  server.wait_gone(std::chrono::seconds(30));
  if (auto c = phone.confirmation())
    std::cout << "phone: confirmation key-index=" << c->key_index
              << " account-key=" << (c->account_key_present ? "present" : "absent")
              << " device-signature=" << (c->device_signature_valid ? "valid" : "invalid") << "\n";
  for (const auto& n : phone.iqs()) std::cout << "server got " << n.String() << "\n";
  std::cout << std::flush;
  container->Close();
  // Background tasks of the client may still be winding down; the report is complete.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t k = 0;
  if (k < args.size() && args[k] == "--constants") {
    if (k + 1 >= args.size()) return usage();
    if (std::string err = load_constants(args[k + 1]); !err.empty()) return fail(err);
    k += 2;
  }
  if (k >= args.size()) return usage();
  const std::string cmd = args[k++];
  std::vector<std::string> rest(args.begin() + static_cast<long>(k), args.end());

  if (cmd == "sqlstore") return sqlstore_probe_main(rest);
  if (cmd == "signal") return signal_probe_main(rest);
  if (cmd == "store") return store_probe_main(rest);
  if (cmd == "who") return who_probe_main(rest);
  if (cmd == "constants") {
    if (!rest.empty()) return usage();
    using R = types::ServiceRole;
    for (size_t r = 0; r <= static_cast<size_t>(R::Origin); ++r) {
      auto role = static_cast<R>(r);
      std::cout << types::role_name(role) << "=" << types::service_constant(role) << "\n";
    }
    std::cout << types::role_name(R::ShortLinkHost) << "=" << types::service_constant(R::ShortLinkHost) << "\n";
    return 0;
  }
  if (cmd == "jid") {
    if (rest.size() != 1) return usage();
    auto r = types::ParseJID(rest[0]);
    if (!r) {
      std::cout << "error: " << r.error().message() << "\n";
      print_jid(*r);
      return 1;
    }
    print_jid(*r);
    return 0;
  }
  if (cmd == "encode") {
    if (!rest.empty()) return usage();
    binary::Node n;
    if (auto err = n.UnmarshalJSON(read_all(std::cin))) return fail(err.message());
    auto out = binary::Marshal(n);
    if (!out) return fail(out.error().message());
    std::cout << to_hex(*out) << "\n";
    return 0;
  }
  if (cmd == "payload") return payload(rest);
  if (cmd == "decode") {
    if (rest.size() > 1) return usage();
    std::string text = rest.empty() ? read_all(std::cin) : rest[0];
    std::vector<uint8_t> payload;
    if (!from_hex(text, payload)) return fail("input is not hexadecimal");
    auto body = binary::Unpack(payload);
    if (!body) return fail(body.error().message());
    auto node = binary::Unmarshal(*body);
    if (!node) return fail(node.error().message());
    std::cout << node->String() << "\n";
    return 0;
  }
  if (cmd == "frames") return frames(rest);
  if (cmd == "handshake") return handshake(rest);
  if (cmd == "client") return client_probe(rest);
  if (cmd == "history") return history_probe(rest);
  if (cmd == "pair") return pair_probe(rest);
  if (cmd == "noise-start") return rest.empty() ? noise_start() : usage();
  return usage();
}
