// `tobrin_probe who FILE [--now UNIX] [--replies R.json]`: the client's who-is-who
// lookups, one operation per line of standard input.
//
// A Client for FILE's first device (a device of user 111 is saved when none)
// runs on a FakeClock at UNIX (default 1700000000), connected to an
// in-process loopback responder and marked logged in; no login runs. The
// command uses the default constants table with the responder's root key.
// Each node the client sends prints "sent <node text>"; an info query gets
// the first unused reply of R.json (`[{"xmlns": ..., "reply": <node in
// encode's JSON form>}]`) whose xmlns is the query's, with the query's id,
// its `to` as `from`, and attribute texts "<user>@<server>" on a table server
// made JIDs; none left gives a 500 error answer.
//
// A line is a `store` call (as `tobrin_probe store`, without statement
// counts) or an operation by its name with its arguments: a JID as text, a
// time as Unix seconds ("-" unset), bytes as hex; JID lists as the remaining
// arguments. Results print as in `store`: "ok[ <result>]" or "error: <message>";
// a list is space-separated ("-" when empty), getCachedGroupData as
// "<mode>,<flag>,<members>". Background tasks the lines started are waited
// for before the command exits. A bad line exits 2. --trace first prints
// every statement as "sql: <text>".
//
// Message operations take a `Message` as its serialized bytes in hex; a node
// result prints as its JSON (encode's form), a node list as a JSON array:
// padMessage HEX, unpadMessage HEX V, classify HEX (type, media type, edit,
// button type and button attributes k=v;..., "-" for empty),
// marshalMessage TO HEX, prepareMessageNode TO ID HEX JID...,
// encryptMessageForDevices ID HEX OWNHEX|- JID... ("<nodes> <identity flag>"),
// preparePeerMessageNode TO ID HEX, clearUntrustedIdentity JID,
// getMessageReportingToken HEX SENDER REMOTE ID, generateMsgSecretKey TYPE
// MODSENDER ORIGID ORIGSENDER SECRET (TYPE percent-decoded, "-" empty),
// encryptWASAMessage BOT ID HEX, decryptBotMessage SECRET HEX ID SENDER TARGET.
// Interop-family plaintexts: decodeArmadillo HEX ("transport=<0|1> fb=<0|1>
// ig=<0|1> message=<type name>|-"), fbAttrs HEX of a consumer application
// (type, media type, edit, decrypt-fail, poll type, "-" for empty).
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tobrin/armadillo.h"
#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/message.h"
#include "tobrin/proto/proto.h"
#include "tobrin/store/sqlstore/container.h"
#include "tobrin/testing/scripted_peer.h"
#include "tobrin/testserver/testserver.hpp"
#include "tobrin/types/constants.h"
#include "tobrin/util/rt/task.hpp"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

bool store_probe_call(const tobrin::rt::Context& ctx, tobrin::store::Device& device,
                      const std::vector<std::string>& words, std::string& out);
tobrin::Error store_probe_first_device(const tobrin::rt::Context& ctx, tobrin::sqlstore::Container& c,
                                       std::shared_ptr<tobrin::store::Device>& out);

namespace {

using namespace tobrin;
using WhoArgs = std::vector<std::string>;

types::JID who_jid(const std::string& s) {
  if (s == "-") return {};
  auto j = types::ParseJID(s);
  if (!j) throw std::invalid_argument("bad JID " + s);
  return *j;
}

std::vector<types::JID> who_jids(const WhoArgs& a, std::size_t from = 0) {
  std::vector<types::JID> out;
  for (std::size_t k = from; k < a.size(); ++k) out.push_back(who_jid(a[k]));
  return out;
}

types::Time who_time(const std::string& s) {
  if (s == "-") return {};
  std::size_t used = 0;
  long long v = std::stoll(s, &used);
  if (used != s.size()) throw std::invalid_argument("bad time " + s);
  return types::Time::Unix(v);
}

binary::Bytes who_bytes(const std::string& s) {
  if (s == "-") return {};
  if (s.size() % 2) throw std::invalid_argument("odd hex length");
  binary::Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string who_show(const types::JID& j) { return j.IsEmpty() ? "-" : j.String(); }
std::string who_show(const types::Time& t) { return t.IsZero() ? "-" : std::to_string(t.UnixSeconds()); }
std::string who_show(bool b) { return b ? "true" : "false"; }
std::string who_show(const binary::Bytes& b) {
  if (b.empty()) return "-";
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}
std::string who_show(const std::vector<types::JID>& list) {
  if (list.empty()) return "-";
  std::string out;
  for (const auto& j : list) {
    if (!out.empty()) out += ' ';
    out += j.String();
  }
  return out;
}
std::string who_text(const std::string& s) { return s.empty() ? "-" : s; }

std::string who_ok(const std::string& v) { return "ok " + v; }
std::string who_error(const Error& e) { return "error: " + e.message(); }

template <class T, class F>
std::string who_result(const Result<T>& r, F show) {
  if (!r) return who_error(r.error());
  return who_ok(show(*r));
}

std::string who_done(const Error& e) { return e ? who_error(e) : "ok"; }

using WAWebProtobufsE2E::Message;

Message who_message(const std::string& hex) {
  const binary::Bytes b = who_bytes(hex);
  Message m;
  try {
    proto::decode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), m);
  } catch (const proto::ProtoError& e) {
    throw std::invalid_argument(std::string("bad message: ") + e.what());
  }
  return m;
}

// "-" is the empty text; %XX escapes decode (a text with spaces).
std::string who_word(const std::string& s) {
  if (s == "-") return {};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string who_nodes(const binary::NodeList& list) {
  std::string out = "[";
  for (std::size_t k = 0; k < list.size(); ++k) out += (k ? "," : "") + list[k].MarshalJSON();
  return out + "]";
}

struct WhoOp {
  int args;  // -1: a list
  std::function<std::string(Client&, const rt::Ctx&, const WhoArgs&)> run;
};

const std::map<std::string, WhoOp>& who_ops() {
  using A = const WhoArgs&;
  using C = Client&;
  using X = const rt::Ctx&;
  static const std::map<std::string, WhoOp> ops = {
      {"currentTCTokenCutoffTimestamp", {0, [](C c, X, A) { return who_ok(who_show(currentTCTokenCutoffTimestamp(*c.Clock))); }}},
      {"isTCTokenExpired", {1, [](C c, X, A a) { return who_ok(who_show(isTCTokenExpired(*c.Clock, who_time(a[0])))); }}},
      {"shouldSendNewTCToken", {1, [](C c, X, A a) { return who_ok(who_show(shouldSendNewTCToken(*c.Clock, who_time(a[0])))); }}},
      {"shouldSendTCTokenInChatAction", {1, [](C, X, A a) { return who_ok(who_show(shouldSendTCTokenInChatAction(who_jid(a[0])))); }}},
      {"shouldSendCsToken", {1, [](C, X, A a) { return who_ok(who_show(shouldSendCsToken(who_jid(a[0])))); }}},
      {"resolveTCTokenStorageLID", {1, [](C c, X x, A a) { return who_ok(who_show(c.resolveTCTokenStorageLID(x, who_jid(a[0])))); }}},
      {"getTCTokenSenderTS", {1, [](C c, X, A a) { return who_ok(who_show(c.getTCTokenSenderTS(who_jid(a[0])))); }}},
      {"validateAndSetTCTokenSenderTS", {2, [](C c, X, A a) {
         return who_ok(who_show(c.validateAndSetTCTokenSenderTS(who_jid(a[0]), who_time(a[1]))));
       }}},
      {"setTCTokenSenderTS", {2, [](C c, X, A a) {
         c.setTCTokenSenderTS(who_jid(a[0]), who_time(a[1]));
         return std::string("ok");
       }}},
      {"ensureTCToken", {1, [](C c, X x, A a) {
         return who_result(c.ensureTCToken(x, who_jid(a[0])), [](const binary::Bytes& b) { return who_show(b); });
       }}},
      {"deleteExpiredPrivacyTokens", {0, [](C c, X, A) {
         c.deleteExpiredPrivacyTokens();
         return std::string("ok");
       }}},
      {"issuePrivacyToken", {2, [](C c, X x, A a) {
         auto r = c.issuePrivacyToken(x, who_jid(a[0]), who_time(a[1]));
         return r ? std::string("ok") : who_error(r.error());
       }}},
      {"issuePrivacyTokenAndSave", {2, [](C c, X, A a) {
         c.issuePrivacyTokenAndSave(who_jid(a[0]), who_time(a[1]));
         return std::string("ok");
       }}},
      {"generateCsToken", {1, [](C c, X x, A a) { return who_ok(who_show(c.generateCsToken(x, who_jid(a[0])))); }}},
      {"storeNCTSalt", {1, [](C c, X x, A a) { return who_done(c.storeNCTSalt(x, who_bytes(a[0]))); }}},
      {"clearNCTSalt", {0, [](C c, X x, A) { return who_done(c.clearNCTSalt(x)); }}},
      {"GetUserInfo", {-1, [](C c, X x, A a) {
         return who_result(c.GetUserInfo(x, who_jids(a)), [](const auto& m) {
           std::vector<std::string> items;
           for (const auto& [jid, info] : m)
             items.push_back(jid.String() + "=" + who_show(info.LID) + "," + who_text(info.PictureID) + "," +
                             who_text(info.Status) + "," + std::to_string(info.Devices.size()));
           std::sort(items.begin(), items.end());
           std::string out;
           for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
           return out.empty() ? std::string("-") : out;
         });
       }}},
      {"GetUserDevices", {-1, [](C c, X x, A a) {
         return who_result(c.GetUserDevices(x, who_jids(a)), [](const auto& l) { return who_show(l); });
       }}},
      {"participantListHashV2", {-1, [](C, X, A a) { return who_ok(participantListHashV2(who_jids(a))); }}},
      {"getGroupInfo", {1, [](C c, X x, A a) {
         auto r = c.getGroupInfo(x, who_jid(a[0]), true);
         return r ? who_ok(who_show(r->JID)) : who_error(r.error());
       }}},
      {"getCachedGroupData", {1, [](C c, X x, A a) {
         return who_result(c.getCachedGroupData(x, who_jid(a[0])), [](const groupMetaCache& g) {
           return who_text(g.AddressingMode) + "," + who_show(g.CommunityAnnouncementGroup) + "," + who_show(g.Members);
         });
       }}},
      {"GetStatusPrivacy", {0, [](C c, X x, A) {
         return who_result(c.GetStatusPrivacy(x), [](const std::vector<types::StatusPrivacy>& l) {
           std::string out;
           for (const auto& sp : l)
             out += (out.empty() ? "" : " ") + sp.Type + "," + who_show(sp.IsDefault) + "," +
                    std::to_string(sp.List.size());
           return out;
         });
       }}},
      {"getStatusBroadcastRecipients", {0, [](C c, X x, A) {
         return who_result(c.getStatusBroadcastRecipients(x), [](const auto& l) {
           auto sorted = l;
           std::sort(sorted.begin(), sorted.end(), [](const auto& p, const auto& q) { return p.String() < q.String(); });
           return who_show(sorted);
         });
       }}},
      {"getBroadcastListParticipants", {1, [](C c, X x, A a) {
         return who_result(c.getBroadcastListParticipants(x, who_jid(a[0])), [](const auto& l) { return who_show(l); });
       }}},
      {"padMessage", {1, [](C, X, A a) { return who_ok(who_show(padMessage(who_bytes(a[0])))); }}},
      {"unpadMessage", {2, [](C, X, A a) {
         return who_result(unpadMessage(who_bytes(a[0]), std::stoi(a[1])), [](const binary::Bytes& b) { return who_show(b); });
       }}},
      {"classify", {1, [](C, X, A a) {
         const Message m = who_message(a[0]);
         std::string attrs;
         for (const auto& [k, v] : getButtonAttributes(m)) attrs += (attrs.empty() ? "" : ";") + k + "=" + binary::plain_text(v);
         return who_ok(who_text(getTypeFromMessage(m)) + "," + who_text(getMediaTypeFromMessage(m)) + "," +
                       who_text(getEditAttribute(m)) + "," + who_text(getButtonTypeFromMessage(m)) + "," + who_text(attrs));
       }}},
      {"decodeArmadillo", {1, [](C, X, A a) {
         const binary::Bytes b = who_bytes(a[0]);
         auto r = decodeArmadillo(ByteView(b.data(), b.size()));
         if (!r) return who_error(r.error());
         const events::FBMessage& e = *r;
         return who_ok("transport=" + std::string(e.Transport ? "1" : "0") + " fb=" + (e.FBApplication ? "1" : "0") +
                       " ig=" + (e.IGTransport ? "1" : "0") +
                       " message=" + (e.Message ? e.Message->GetDescriptor()->name() : std::string("-")));
       }}},
      {"fbAttrs", {1, [](C, X, A a) {
         const binary::Bytes b = who_bytes(a[0]);
         WAConsumerApplication::ConsumerApplication c;
         if (!c.ParseFromArray(b.data(), static_cast<int>(b.size())))
           throw std::invalid_argument("fbAttrs takes a serialized consumer application");
         const messageAttrs m = getAttrsFromFBConsumerMessage(c);
         return who_ok(who_text(m.Type) + "," + who_text(m.MediaType) + "," + who_text(m.Edit) + "," +
                       who_text(m.DecryptFail) + "," + who_text(m.PollType));
       }}},
      {"marshalMessage", {2, [](C, X, A a) {
         const Message m = who_message(a[1]);
         return who_result(marshalMessage(who_jid(a[0]), &m), [](const marshaledMessage& mm) {
           return who_show(mm.plaintext) + " " + (mm.dsmPlaintext ? who_show(*mm.dsmPlaintext) : std::string("-"));
         });
       }}},
      {"prepareMessageNode", {-1, [](C c, X x, A a) {
         if (a.size() < 3) throw std::invalid_argument("prepareMessageNode takes TO ID HEX JID...");
         const types::JID to = who_jid(a[0]);
         const Message m = who_message(a[2]);
         auto mm = marshalMessage(to, &m);
         if (!mm) return who_error(mm.error());
         MessageDebugTimings timings;
         auto r = c.prepareMessageNode(x, to, a[1], m, who_jids(a, 3), mm->plaintext, mm->dsmPlaintext, timings, {});
         return r ? who_ok(r->first.MarshalJSON()) : who_error(r.error());
       }}},
      {"encryptMessageForDevices", {-1, [](C c, X x, A a) {
         if (a.size() < 3) throw std::invalid_argument("encryptMessageForDevices takes ID HEX OWNHEX|- JID...");
         std::optional<binary::Bytes> own;
         if (a[2] != "-") own = who_bytes(a[2]);
         auto r = c.encryptMessageForDevices(x, who_jids(a, 3), a[0], who_bytes(a[1]), own, {});
         return r ? who_ok(who_nodes(r->first) + " " + who_show(r->second)) : who_error(r.error());
       }}},
      {"preparePeerMessageNode", {3, [](C c, X x, A a) {
         MessageDebugTimings timings;
         auto r = c.preparePeerMessageNode(x, who_jid(a[0]), a[1], who_message(a[2]), timings);
         return r ? who_ok(r->MarshalJSON()) : who_error(r.error());
       }}},
      {"clearUntrustedIdentity", {1, [](C c, X x, A a) { return who_done(c.clearUntrustedIdentity(x, who_jid(a[0]))); }}},
      {"getMessageReportingToken", {4, [](C, X, A a) {
         const binary::Bytes bytes = who_bytes(a[0]);
         return who_ok(getMessageReportingToken(bytes, who_message(a[0]), who_jid(a[1]), who_jid(a[2]), a[3]).MarshalJSON());
       }}},
      {"generateMsgSecretKey", {5, [](C, X, A a) {
         auto k = generateMsgSecretKey(who_word(a[0]), who_jid(a[1]), a[2], who_jid(a[3]), who_bytes(a[4]));
         return who_ok(who_show(k.key) + " " + who_show(k.additionalData));
       }}},
      {"encryptWASAMessage", {3, [](C c, X x, A a) {
         return who_result(c.encryptWASAMessage(x, who_jid(a[0]), a[1], who_message(a[2])),
                           [](const binary::Bytes& b) { return who_show(b); });
       }}},
      {"decryptBotMessage", {5, [](C c, X x, A a) {
         const binary::Bytes ms = who_bytes(a[1]);
         WAWebProtobufsE2E::MessageSecretMessage msg;
         try {
           proto::decode(std::string_view(reinterpret_cast<const char*>(ms.data()), ms.size()), msg);
         } catch (const proto::ProtoError& e) {
           throw std::invalid_argument(std::string("bad secret message: ") + e.what());
         }
         types::MessageInfo info;
         info.Sender = who_jid(a[3]);
         return who_result(c.decryptBotMessage(x, who_bytes(a[0]), msg, a[2], info, who_jid(a[4])),
                           [](const binary::Bytes& b) { return who_show(b); });
       }}},
  };
  return ops;
}

// The scripted replies of R.json.
std::string who_load_replies(const std::string& path, test_iq::ScriptedPeer& peer) {
  std::ifstream f(path);
  if (!f) return "cannot read " + path;
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return path + ": expected a JSON array of replies";
  for (const auto& r : j) {
    if (!r.is_object() || !r.contains("xmlns") || !r["xmlns"].is_string() || !r.contains("reply"))
      return path + ": a reply wants \"xmlns\" and \"reply\"";
    binary::Node n;
    if (Error err = n.UnmarshalJSON(r["reply"].dump())) return path + ": " + err.message();
    peer.add(r["xmlns"].get<std::string>(), std::move(n));
  }
  return {};
}

std::vector<std::string> who_split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

int who_probe_main(const std::vector<std::string>& args) {
  auto usage = [] {
    std::cerr << "usage: tobrin_probe who FILE [--now UNIX] [--replies R.json] [--trace] < operations\n";
    return 2;
  };
  if (args.empty()) return usage();
  int64_t now = 1700000000;
  std::string replies;
  bool trace = false;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (args[i] == "--trace") {
      trace = true;
      --i;
      continue;
    }
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--now") {
      try {
        now = std::stoll(args[i + 1]);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (args[i] == "--replies") {
      replies = args[i + 1];
    } else {
      return usage();
    }
  }
  // The responder's root becomes the table's, before anything reads it.
  testserver::Chain chain;
  try {
    auto c = types::DefaultServiceConstants();
    c[types::ServiceRole::WACertPubKey] = chain.root_hex();
    types::SetServiceConstants(std::move(c));
  } catch (const std::logic_error&) {
    std::cout << "error: the constants table is already in use\n";
    return 1;
  }
  auto peer = std::make_shared<test_iq::ScriptedPeer>();
  if (!replies.empty())
    if (std::string err = who_load_replies(replies, *peer); !err.empty()) {
      std::cout << "error: " << err << "\n";
      return 1;
    }
  std::mutex outMu;
  peer->observe([&outMu](const binary::Node& n) {
    std::lock_guard lk(outMu);
    std::cout << "sent " << n.String() << std::endl;
  });
  testserver::Responder r;
  r.cert_chain = chain.encode(testserver::key_bytes(r.static_key.Pub));
  r.answer = peer->answer();
  testserver::Options o;
  o.noise = std::move(r);
  testserver::Server srv(std::move(o));

  auto bg = rt::Context::background();
  auto opened = sqlstore::Container::New(*bg, "sqlite3", sqldb::FileAddress(args[0]));
  if (!opened) {
    std::cout << "error: " << opened.error().message() << "\n";
    return 1;
  }
  auto container = *opened;
  std::shared_ptr<store::Device> device;
  if (Error e = store_probe_first_device(*bg, *container, device)) {
    container->Close();
    std::cout << "error: " << e.message() << "\n";
    return 1;
  }
  if (trace)
    container->DB()->SetTrace([&outMu](std::string_view sql) {
      std::lock_guard lk(outMu);
      std::cout << "sql: " << sql << std::endl;
    });
  auto clock = std::make_shared<rt::FakeClock>();
  clock->set_wall(rt::WallTime(std::chrono::seconds(now)));
  auto client = NewClient(device, nullptr);
  client->Clock = clock;
  client->WebsocketURL = srv.url();
  client->EnableAutoReconnect = false;
  if (Error err = client->Connect()) {
    container->Close();
    std::cout << "error: " << err.message() << "\n";
    return 1;
  }
  client->isLoggedIn = true;
  const std::size_t baseline = rt::running_tasks();

  int rc = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto words = who_split(line);
    if (words.empty()) continue;
    std::string out;
    try {
      if (!store_probe_call(*bg, *device, words, out)) {
        auto it = who_ops().find(words[0]);
        if (it == who_ops().end()) throw std::invalid_argument("unknown operation " + words[0]);
        const WhoArgs a(words.begin() + 1, words.end());
        if (it->second.args >= 0 && static_cast<int>(a.size()) != it->second.args)
          throw std::invalid_argument(words[0] + " takes " + std::to_string(it->second.args) + " arguments");
        out = it->second.run(*client, bg, a);
      }
    } catch (const std::exception& e) {
      std::cerr << "tobrin_probe who: " << e.what() << "\n";
      rc = 2;
      break;
    }
    std::lock_guard lk(outMu);
    std::cout << out << std::endl;
  }
  // Tasks the lines started (pruning, issuing) finish before the files close.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rt::running_tasks() > baseline && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  client->Disconnect();
  if (trace) container->DB()->SetTrace(nullptr);
  container->Close();
  return rc;
}
