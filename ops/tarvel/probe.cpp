// tarvel_probe: the bridge's handler parts on synthetic input, for tests.
//
//   tarvel_probe spool DIR      one event per line of standard input, a JSON
//                               object: id, chat, sender (JID texts, empty for
//                               none), push_name, t (Unix seconds, a fraction
//                               allowed, absent for none), from_me, and any of
//                               conversation, conversation_hex, extended_text,
//                               image_caption, protocol_edit; prints per event
//                               "wrote <file>", "skipped" or "error: <text>".
//   tarvel_probe history DIR BLOB [--jid JID] [--lid JID]
//                               spools one history blob for a client over an
//                               in-memory device with those own addresses and
//                               prints the history line.
// A bad line or command line exits 2.
#include <cmath>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ops/tarvel/bridge.hpp"
#include "tobrin/proto/proto.h"
#include "tobrin/store/memstore/memstore.h"
#include "tobrin/types/jid.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace {

int usage() {
  std::cerr << "usage: tarvel_probe spool DIR | history DIR BLOB [--jid JID] [--lid JID]\n";
  return 2;
}

int bad(const std::string& why) {
  std::cerr << "tarvel_probe: " << why << "\n";
  return 2;
}

std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[i + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// The event a synthetic line stands for; throws std::invalid_argument on a bad line.
tobrin::events::Message event_of(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("a line is one JSON object");
  auto text = [&](const char* key) -> std::string {
    if (!j.contains(key)) return "";
    if (!j[key].is_string()) throw std::invalid_argument(std::string(key) + " is a text");
    return j[key].get<std::string>();
  };
  auto jid = [&](const char* key) -> tobrin::types::JID {
    const std::string t = text(key);
    if (t.empty()) return {};
    auto parsed = tobrin::types::ParseJID(t);
    if (!parsed) throw std::invalid_argument(std::string(key) + ": " + parsed.error().message());
    return *parsed;
  };
  tobrin::events::Message evt;
  evt.Info.ID = text("id");
  evt.Info.Chat = jid("chat");
  evt.Info.Sender = jid("sender");
  evt.Info.PushName = text("push_name");
  evt.Info.IsGroup = evt.Info.Chat.Server == tobrin::types::GroupChatServer();
  if (j.contains("from_me")) {
    if (!j["from_me"].is_boolean()) throw std::invalid_argument("from_me is true or false");
    evt.Info.IsFromMe = j["from_me"].get<bool>();
  }
  if (j.contains("t")) {
    if (!j["t"].is_number()) throw std::invalid_argument("t is a number");
    const double t = j["t"].get<double>();
    const double whole = std::floor(t);
    evt.Info.Timestamp = tobrin::types::Time::Unix(static_cast<int64_t>(whole), std::llround((t - whole) * 1e9) % 1000000000);
  }
  auto content = std::make_shared<WAWebProtobufsE2E::Message>();
  bool any = false;
  if (j.contains("conversation")) content->set_conversation(text("conversation")), any = true;
  if (j.contains("conversation_hex")) {
    auto bytes = from_hex(text("conversation_hex"));
    if (!bytes) throw std::invalid_argument("conversation_hex is hexadecimal");
    content->set_conversation(*bytes);
    any = true;
  }
  if (j.contains("extended_text")) content->mutable_extendedtextmessage()->set_text(text("extended_text")), any = true;
  if (j.contains("image_caption")) content->mutable_imagemessage()->set_caption(text("image_caption")), any = true;
  if (j.contains("protocol_edit")) {
    auto* p = content->mutable_protocolmessage();
    p->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
    p->mutable_key()->set_id(evt.Info.ID + "-edited");
    p->mutable_editedmessage()->set_conversation(text("protocol_edit"));
    any = true;
  }
  if (any) {
    evt.RawMessage = content;
    evt.UnwrapRaw();
  }
  return evt;
}

int spool_probe(const std::string& dir) {
  std::string line;
  while (std::getline(std::cin, line)) {
    tobrin::events::Message evt;
    try {
      evt = event_of(nlohmann::json::parse(line));
    } catch (const std::exception& e) {
      return bad(e.what());
    }
    auto record = tarvel::messageRecord(evt);
    if (!record) {
      std::cout << "skipped\n";
      continue;
    }
    std::string written;
    if (auto err = tarvel::writeSpool(dir, *record, &written)) std::cout << "error: " << err->text << "\n";
    else std::cout << "wrote " << written << "\n";
  }
  return 0;
}

int history_probe(const std::vector<std::string>& rest) {
  if (rest.size() < 2) return usage();
  std::optional<tobrin::types::JID> own_jid, own_lid;
  for (size_t i = 2; i < rest.size(); i += 2) {
    if (i + 1 >= rest.size() || (rest[i] != "--jid" && rest[i] != "--lid")) return usage();
    auto jid = tobrin::types::ParseJID(rest[i + 1]);
    if (!jid) return bad(jid.error().message());
    (rest[i] == "--jid" ? own_jid : own_lid) = *jid;
  }
  std::ifstream f(rest[1], std::ios::binary);
  if (!f) return bad("cannot read " + rest[1]);
  std::stringstream ss;
  ss << f.rdbuf();
  auto blob = std::make_shared<WAWebProtobufsHistorySync::HistorySync>();
  try {
    tobrin::proto::decode(ss.str(), *blob);
  } catch (const tobrin::proto::DecodeError& e) {
    std::cout << "error: " << e.what() << "\n";
    return 1;
  }
  auto device = tobrin::store::memstore::NewDevice(1);
  device->ID = own_jid;
  if (own_lid) device->LID = *own_lid;
  auto client = tobrin::NewClient(device, nullptr);
  std::cout << tarvel::historyLine(tarvel::spoolHistory(*client, rest[0], blob)) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "spool" && args.size() == 2) return spool_probe(args[1]);
  if (args[0] == "history") return history_probe({args.begin() + 1, args.end()});
  return usage();
}
