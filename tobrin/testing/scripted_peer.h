// A node-level scripted peer for the loopback responder: every node the
// client sends is recorded (and handed to an optional observer); an info
// query gets the first unused scripted reply of its namespace, with the
// query's id and its `to` as `from`; none left gives a 500 error answer.
// Attribute texts "<user>@<server>" on a server of the constants table
// become JID values, as the service sends them. Thread-safe: the responder
// calls `answer` on its I/O thread while the test reads `sent`.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tobrin/binary/binary.h"
#include "tobrin/testing/iq_answers.h"
#include "tobrin/types/jid.h"

namespace tobrin::test_iq {

// A text on a table server as a JID; other values unchanged.
inline bool jid_server_known(const std::string& server) {
  for (const std::string* s :
       {&types::PhoneServer(), &types::GroupChatServer(), &types::LinkedIdServer(), &types::BroadcastListServer(),
        &types::ChannelServer(), &types::BotAccountServer(), &types::HostedPhoneServer(),
        &types::HostedLinkedIdServer(), &types::LegacyPhoneServer(), &types::MessengerUserServer(),
        &types::InteropUserServer()})
    if (*s == server) return true;
  return false;
}

inline void make_jids(binary::Node& node) {
  binary::Attrs attrs;
  for (const auto& [k, v] : node.Attrs) {
    binary::AttrValue value = v;
    if (const auto* s = std::get_if<std::string>(&v); s && s->find('@') != std::string::npos) {
      auto j = types::ParseJID(*s);
      if (j && !j->User.empty() && jid_server_known(j->Server)) value = *j;
    }
    attrs.set(std::string(k), std::move(value));
  }
  node.Attrs = std::move(attrs);
  if (auto* kids = std::get_if<binary::NodeList>(&node.Content))
    for (auto& kid : *kids) make_jids(kid);
}

class ScriptedPeer {
 public:
  struct Reply {
    std::string xmlns;
    binary::Node reply;
    bool used = false;
  };

  void add(std::string xmlns, binary::Node reply) {
    std::lock_guard lk(mu_);
    make_jids(reply);
    replies_.push_back(Reply{std::move(xmlns), std::move(reply)});
  }
  // Called with every node the client sends, before it is answered.
  void observe(std::function<void(const binary::Node&)> fn) {
    std::lock_guard lk(mu_);
    observer_ = std::move(fn);
  }
  std::vector<binary::Node> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::size_t count(const std::string& xmlns = {}) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& q : sent_) n += xmlns.empty() || attr(q, "xmlns") == xmlns;
    return n;
  }

  // The answer of one query (the caller sends it back).
  std::optional<binary::Node> reply_to(const binary::Node& q) {
    std::lock_guard lk(mu_);
    sent_.push_back(q);
    if (observer_) observer_(q);
    if (q.Tag != "iq" || attr(q, "id").empty()) return std::nullopt;
    binary::Node res;
    bool found = false;
    for (auto& r : replies_)
      if (!r.used && r.xmlns == attr(q, "xmlns")) {
        r.used = true;
        res = r.reply;
        found = true;
        break;
      }
    if (!found)
      res = binary::Node{"iq", {{"type", "error"}},
                         binary::NodeList{binary::Node{"error", {{"code", "500"}, {"text", "internal-server-error"}}, {}}}};
    if (res.Tag.empty()) res.Tag = "iq";
    if (!res.Attrs.contains("type")) res.Attrs["type"] = std::string("result");
    res.Attrs["id"] = attr(q, "id");
    if (const auto* to = q.Attrs.find("to")) res.Attrs["from"] = *to;
    return res;
  }

  // For Responder::answer.
  std::function<std::vector<Frame>(const Frame&)> answer() {
    return [this](const Frame& f) -> std::vector<Frame> {
      auto q = decode(f);
      if (!q) return {};
      auto res = reply_to(*q);
      if (!res) return {};
      return {encode(*res)};
    };
  }

 private:
  mutable std::mutex mu_;
  std::vector<Reply> replies_;
  std::vector<binary::Node> sent_;
  std::function<void(const binary::Node&)> observer_;
};

}  // namespace tobrin::test_iq
