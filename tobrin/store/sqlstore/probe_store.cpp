// `tobrin_probe store FILE [--trace]`: one device's stores, one call per line
// of standard input.
//
// FILE is opened as a session database; its first saved device is used (a
// device of user 111 is saved when it has none). Each line is
// "<Method> <args>", the method named as in tobrin/store/store.h. Arguments:
// a JID as text, bytes as lower-case hex ("-" empty), a time as Unix seconds
// ("-" the zero time), a record as its fields joined by commas, a list as its
// remaining items. Each call prints "ok[ <result>]" or "error: <message>",
// then " stmts=<n>": the statements the pool ran since the last printed line,
// transaction control included. Results: an empty JID "-", an absent value
// "none", a map as "key=value" items sorted by key.
//
// "begin" (prints nothing) runs the following lines inside DoDecryptionTxn up
// to "commit" (ends with the first error a call inside gave), "fail" (ends
// with "probe failure") or "kill" (SIGKILL); commit and fail print the
// transaction's line. --trace first prints every statement as "sql: <text>".
// A bad line exits 2.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tobrin/store/sqlstore/container.h"
#include "waAdv/WAAdv.pb.h"

namespace {

using namespace tobrin;

struct StoreProbeBadLine {
  std::string why;
};

// ---- argument forms ------------------------------------------------------------

std::vector<std::string> store_probe_split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  if (sep == ' ') {
    while (in >> cur) out.push_back(cur);
    return out;
  }
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1) out.push_back(s.substr(from, at - from));
  out.push_back(s.substr(from));
  return out;
}

types::JID store_probe_jid(const std::string& s) {
  if (s == "-") return {};
  auto j = types::ParseJID(s);
  if (!j) throw StoreProbeBadLine{"bad JID " + s};
  return *j;
}

store::Bytes store_probe_bytes(const std::string& s) {
  if (s == "-") return {};
  if (s.size() % 2) throw StoreProbeBadLine{"odd hex length"};
  store::Bytes out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto digit = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      throw StoreProbeBadLine{"bad hex"};
    };
    out.push_back(static_cast<uint8_t>(digit(s[i]) * 16 + digit(s[i + 1])));
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> store_probe_array(const std::string& s) {
  store::Bytes b = store_probe_bytes(s);
  if (b.size() != N) throw StoreProbeBadLine{"want " + std::to_string(N) + " bytes"};
  std::array<uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

int64_t store_probe_int(const std::string& s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) throw StoreProbeBadLine{"bad number " + s};
  return n;
}

uint32_t store_probe_u32(const std::string& s) {
  int64_t n = store_probe_int(s);
  if (n < 0 || n > UINT32_MAX) throw StoreProbeBadLine{"out of range " + s};
  return static_cast<uint32_t>(n);
}

store::Time store_probe_time(const std::string& s) {
  if (s == "-") return {};
  return store::Time::Unix(store_probe_int(s));
}

std::vector<std::string> store_probe_record(const std::string& s, size_t fields) {
  auto f = store_probe_split(s, ',');
  if (f.size() != fields) throw StoreProbeBadLine{"record wants " + std::to_string(fields) + " fields"};
  return f;
}

// ---- result forms -----------------------------------------------------------------

std::string store_probe_show(const types::JID& j) { return j.IsEmpty() ? "-" : j.String(); }

std::string store_probe_show(const store::Bytes& b) {
  if (b.empty()) return "-";
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

std::string store_probe_show(const std::optional<store::Bytes>& b) { return b ? store_probe_show(*b) : "none"; }

std::string store_probe_show(const store::Time& t) { return t.IsZero() ? "-" : std::to_string(t.UnixSeconds()); }

std::string store_probe_join(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(sep);
    out += items[i];
  }
  return out;
}

std::string store_probe_show(const std::map<std::string, std::string>& m) {
  std::vector<std::string> items;
  for (const auto& [k, v] : m) items.push_back(k + "=" + v);
  return store_probe_join(items, ' ');
}

// ---- the calls ----------------------------------------------------------------------

// A call's printed result: absent for a bare "ok".
using StoreProbeOut = Result<std::optional<std::string>>;
using StoreProbeArgs = std::vector<std::string>;

struct StoreProbeMethod {
  // Fixed argument count, or -1 for a list of any length.
  int args;
  std::function<StoreProbeOut(const rt::Context&, store::Device&, const StoreProbeArgs&)> call;
};

StoreProbeOut store_probe_done(const Error& e) {
  if (e) return e;
  return std::optional<std::string>();
}

template <class T, class F>
StoreProbeOut store_probe_value(const Result<T>& r, F show) {
  if (!r) return r.error();
  return std::optional<std::string>(show(*r));
}

std::string store_probe_bool(bool b) { return b ? "true" : "false"; }

const std::map<std::string, StoreProbeMethod>& store_probe_methods() {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  static const std::map<std::string, StoreProbeMethod> m = {
      // Identities
      {"PutIdentity", {2, [](C c, D d, const A& a) {
         return store_probe_done(d.Identities->PutIdentity(c, a[0], store_probe_array<32>(a[1])));
       }}},
      {"DeleteAllIdentities", {1, [](C c, D d, const A& a) { return store_probe_done(d.Identities->DeleteAllIdentities(c, a[0])); }}},
      {"DeleteIdentity", {1, [](C c, D d, const A& a) { return store_probe_done(d.Identities->DeleteIdentity(c, a[0])); }}},
      {"IsTrustedIdentity", {2, [](C c, D d, const A& a) {
         return store_probe_value(d.Identities->IsTrustedIdentity(c, a[0], store_probe_array<32>(a[1])), store_probe_bool);
       }}},
      // Sessions
      {"GetSession", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.Sessions->GetSession(c, a[0]), [](const auto& v) { return store_probe_show(v); });
       }}},
      {"HasSession", {1, [](C c, D d, const A& a) { return store_probe_value(d.Sessions->HasSession(c, a[0]), store_probe_bool); }}},
      {"GetManySessions", {-1, [](C c, D d, const A& a) {
         return store_probe_value(d.Sessions->GetManySessions(c, a), [](const store::SessionMap& sm) {
           std::map<std::string, std::string> out;
           for (const auto& [k, v] : sm) out[k] = store_probe_show(v);
           return store_probe_show(out);
         });
       }}},
      {"PutSession", {2, [](C c, D d, const A& a) { return store_probe_done(d.Sessions->PutSession(c, a[0], store_probe_bytes(a[1]))); }}},
      {"PutManySessions", {-1, [](C c, D d, const A& a) {
         std::map<std::string, store::Bytes> sessions;
         for (const auto& item : a) {
           auto f = store_probe_record(item, 2);
           sessions[f[0]] = store_probe_bytes(f[1]);
         }
         return store_probe_done(d.Sessions->PutManySessions(c, sessions));
       }}},
      {"DeleteAllSessions", {1, [](C c, D d, const A& a) { return store_probe_done(d.Sessions->DeleteAllSessions(c, a[0])); }}},
      {"DeleteSession", {1, [](C c, D d, const A& a) { return store_probe_done(d.Sessions->DeleteSession(c, a[0])); }}},
      {"MigratePNToLID", {2, [](C c, D d, const A& a) {
         return store_probe_done(d.Sessions->MigratePNToLID(c, store_probe_jid(a[0]), store_probe_jid(a[1])));
       }}},
      // Pre-keys
      {"GetOrGenPreKeys", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.PreKeys->GetOrGenPreKeys(c, store_probe_u32(a[0])), [](const auto& keys) {
           std::vector<std::string> ids;
           for (const auto& k : keys) ids.push_back(std::to_string(k.KeyID));
           return store_probe_join(ids, ' ');
         });
       }}},
      {"GenOnePreKey", {0, [](C c, D d, const A&) {
         return store_probe_value(d.PreKeys->GenOnePreKey(c), [](const auto& k) { return std::to_string(k.KeyID); });
       }}},
      {"GetPreKey", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.PreKeys->GetPreKey(c, store_probe_u32(a[0])), [](const auto& k) {
           return k ? std::to_string(k->KeyID) : std::string("none");
         });
       }}},
      {"RemovePreKey", {1, [](C c, D d, const A& a) { return store_probe_done(d.PreKeys->RemovePreKey(c, store_probe_u32(a[0]))); }}},
      {"MarkPreKeysAsUploaded", {1, [](C c, D d, const A& a) {
         return store_probe_done(d.PreKeys->MarkPreKeysAsUploaded(c, store_probe_u32(a[0])));
       }}},
      {"UploadedPreKeyCount", {0, [](C c, D d, const A&) {
         return store_probe_value(d.PreKeys->UploadedPreKeyCount(c), [](int n) { return std::to_string(n); });
       }}},
      // Sender keys
      {"PutSenderKey", {3, [](C c, D d, const A& a) {
         return store_probe_done(d.SenderKeys->PutSenderKey(c, a[0], a[1], store_probe_bytes(a[2])));
       }}},
      {"GetSenderKey", {2, [](C c, D d, const A& a) {
         return store_probe_value(d.SenderKeys->GetSenderKey(c, a[0], a[1]), [](const auto& v) { return store_probe_show(v); });
       }}},
      // Message secrets
      {"PutMessageSecrets", {-1, [](C c, D d, const A& a) {
         std::vector<store::MessageSecretInsert> ins;
         for (const auto& item : a) {
           auto f = store_probe_record(item, 4);
           ins.push_back({store_probe_jid(f[0]), store_probe_jid(f[1]), f[2] == "-" ? "" : f[2], store_probe_bytes(f[3])});
         }
         return store_probe_done(d.MsgSecrets->PutMessageSecrets(c, ins));
       }}},
      {"PutMessageSecret", {4, [](C c, D d, const A& a) {
         return store_probe_done(d.MsgSecrets->PutMessageSecret(c, store_probe_jid(a[0]), store_probe_jid(a[1]), a[2],
                                                                store_probe_bytes(a[3])));
       }}},
      {"GetMessageSecret", {3, [](C c, D d, const A& a) {
         return store_probe_value(d.MsgSecrets->GetMessageSecret(c, store_probe_jid(a[0]), store_probe_jid(a[1]), a[2]),
                                  [](const store::MessageSecret& s) {
                                    return store_probe_show(s.Secret) + "," + store_probe_show(s.Sender);
                                  });
       }}},
      // Privacy tokens
      {"PutPrivacyTokens", {-1, [](C c, D d, const A& a) {
         std::vector<store::PrivacyToken> tokens;
         for (const auto& item : a) {
           auto f = store_probe_record(item, 4);
           tokens.push_back({store_probe_jid(f[0]), store_probe_bytes(f[1]), store_probe_time(f[2]), store_probe_time(f[3])});
         }
         return store_probe_done(d.PrivacyTokens->PutPrivacyTokens(c, tokens));
       }}},
      {"GetPrivacyToken", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.PrivacyTokens->GetPrivacyToken(c, store_probe_jid(a[0])), [](const auto& t) {
           if (!t) return std::string("none");
           return store_probe_show(t->User) + "," + store_probe_show(t->Token) + "," + store_probe_show(t->Timestamp) +
                  "," + store_probe_show(t->SenderTimestamp);
         });
       }}},
      {"DeleteExpiredPrivacyTokens", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.PrivacyTokens->DeleteExpiredPrivacyTokens(c, store_probe_time(a[0])),
                                  [](int64_t n) { return std::to_string(n); });
       }}},
      // NCT salt
      {"PutNCTSalt", {1, [](C c, D d, const A& a) { return store_probe_done(d.NCTSalt->PutNCTSalt(c, store_probe_bytes(a[0]))); }}},
      {"GetNCTSalt", {0, [](C c, D d, const A&) {
         return store_probe_value(d.NCTSalt->GetNCTSalt(c), [](const store::Bytes& b) { return store_probe_show(b); });
       }}},
      {"DeleteNCTSalt", {0, [](C c, D d, const A&) { return store_probe_done(d.NCTSalt->DeleteNCTSalt(c)); }}},
      // Event buffers
      {"GetBufferedEvent", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.EventBuffer->GetBufferedEvent(c, store_probe_array<32>(a[0])), [](const auto& ev) {
           if (!ev) return std::string("none");
           return store_probe_show(ev->Plaintext) + "," + store_probe_show(ev->InsertTime) + "," +
                  store_probe_show(ev->ServerTime);
         });
       }}},
      {"PutBufferedEvent", {3, [](C c, D d, const A& a) {
         return store_probe_done(d.EventBuffer->PutBufferedEvent(c, store_probe_array<32>(a[0]), store_probe_bytes(a[1]),
                                                                 store_probe_time(a[2])));
       }}},
      {"ClearBufferedEventPlaintext", {1, [](C c, D d, const A& a) {
         return store_probe_done(d.EventBuffer->ClearBufferedEventPlaintext(c, store_probe_array<32>(a[0])));
       }}},
      {"DeleteOldBufferedHashes", {0, [](C c, D d, const A&) { return store_probe_done(d.EventBuffer->DeleteOldBufferedHashes(c)); }}},
      {"GetOutgoingEvent", {3, [](C c, D d, const A& a) {
         auto r = d.EventBuffer->GetOutgoingEvent(c, store_probe_jid(a[0]), store_probe_jid(a[1]), a[2]);
         return store_probe_value(r, [](const store::OutgoingEvent& ev) {
           return (ev.Format.empty() ? std::string("-") : ev.Format) + "," + store_probe_show(ev.Plaintext);
         });
       }}},
      {"AddOutgoingEvent", {4, [](C c, D d, const A& a) {
         return store_probe_done(
             d.EventBuffer->AddOutgoingEvent(c, store_probe_jid(a[0]), a[1], a[2], store_probe_bytes(a[3])));
       }}},
      {"DeleteOldOutgoingEvents", {0, [](C c, D d, const A&) { return store_probe_done(d.EventBuffer->DeleteOldOutgoingEvents(c)); }}},
      // LID map
      {"PutManyLIDMappings", {-1, [](C c, D d, const A& a) {
         std::vector<store::LIDMapping> ms;
         for (const auto& item : a) {
           auto f = store_probe_record(item, 2);
           ms.push_back({store_probe_jid(f[0]), store_probe_jid(f[1])});
         }
         return store_probe_done(d.LIDs->PutManyLIDMappings(c, ms));
       }}},
      {"PutLIDMapping", {2, [](C c, D d, const A& a) {
         return store_probe_done(d.LIDs->PutLIDMapping(c, store_probe_jid(a[0]), store_probe_jid(a[1])));
       }}},
      {"GetPNForLID", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.LIDs->GetPNForLID(c, store_probe_jid(a[0])),
                                  [](const types::JID& j) { return store_probe_show(j); });
       }}},
      {"GetLIDForPN", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.LIDs->GetLIDForPN(c, store_probe_jid(a[0])),
                                  [](const types::JID& j) { return store_probe_show(j); });
       }}},
      {"GetManyLIDsForPNs", {-1, [](C c, D d, const A& a) {
         std::vector<types::JID> pns;
         for (const auto& item : a) pns.push_back(store_probe_jid(item));
         return store_probe_value(d.LIDs->GetManyLIDsForPNs(c, pns), [](const types::JIDMap& jm) {
           std::map<std::string, std::string> out;
           for (const auto& [k, v] : jm) out[store_probe_show(k)] = store_probe_show(v);
           return store_probe_show(out);
         });
       }}},
  };
  return m;
}

// ---- the session ----------------------------------------------------------------------

class StoreProbeSession {
 public:
  StoreProbeSession(std::shared_ptr<sqlstore::Container> c, std::shared_ptr<store::Device> d, bool trace)
      : c_(std::move(c)), d_(std::move(d)) {
    c_->DB()->SetTrace([this, trace](std::string_view sql) {
      ++stmts_;
      if (trace) std::cout << "sql: " << sql << std::endl;
    });
  }
  ~StoreProbeSession() { c_->DB()->SetTrace(nullptr); }

  // Reads lines to the end of input, or inside a transaction to its end.
  // Throws StoreProbeBadLine.
  void run(const rt::Context& ctx, bool in_tx, Error* first_error, bool* tx_fail) {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto words = store_probe_split(line, ' ');
      if (words.empty()) continue;
      const std::string& name = words[0];
      const StoreProbeArgs args(words.begin() + 1, words.end());
      if (name == "kill") {
        std::cout.flush();
        ::kill(::getpid(), SIGKILL);
      }
      if (name == "commit" || name == "fail") {
        if (!in_tx || !args.empty()) throw StoreProbeBadLine{name + " outside a transaction"};
        *tx_fail = name == "fail";
        return;
      }
      if (name == "begin") {
        if (in_tx || !args.empty()) throw StoreProbeBadLine{"nested begin"};
        begin(ctx);
        continue;
      }
      const auto& methods = store_probe_methods();
      auto it = methods.find(name);
      if (it == methods.end()) throw StoreProbeBadLine{"unknown method " + name};
      if (it->second.args >= 0 && static_cast<int>(args.size()) != it->second.args)
        throw StoreProbeBadLine{name + " takes " + std::to_string(it->second.args) + " arguments"};
      StoreProbeOut out = it->second.call(ctx, *d_, args);
      if (!out) {
        if (first_error && !*first_error) *first_error = out.error();
        print("error: " + out.error().message());
      } else {
        print(*out ? "ok " + **out : "ok");
      }
    }
    if (in_tx) throw StoreProbeBadLine{"input ended inside a transaction"};
  }

 private:
  void begin(const rt::Context& ctx) {
    std::optional<StoreProbeBadLine> bad;
    Error err = d_->EventBuffer->DoDecryptionTxn(ctx, [&](const rt::Context& tx) -> Error {
      Error first;
      bool fail = false;
      try {
        run(tx, true, &first, &fail);
      } catch (const StoreProbeBadLine& b) {
        bad = b;
        return Error::New("bad line");
      }
      if (fail) return Error::New("probe failure");
      return first;
    });
    if (bad) throw *bad;
    print(err ? "error: " + err.message() : "ok");
  }

  void print(const std::string& what) {
    std::cout << what << " stmts=" << stmts_.exchange(0) << std::endl;
  }

  std::shared_ptr<sqlstore::Container> c_;
  std::shared_ptr<store::Device> d_;
  std::atomic<int> stmts_{0};
};

Error store_probe_open_device(const rt::Context& ctx, sqlstore::Container& c, std::shared_ptr<store::Device>& out) {
  auto d = c.GetFirstDevice(ctx);
  if (!d) return d.error();
  out = *d;
  if (out->ID) return {};
  // A filler identity of the right shape: the probe never pairs.
  out->ID = types::NewADJID("111", 0, 1);
  auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  account->set_details("probe");
  account->set_accountsignaturekey(std::string(32, '\0'));
  account->set_accountsignature(std::string(64, '\0'));
  account->set_devicesignature(std::string(64, '\0'));
  out->Account = std::move(account);
  return c.PutDevice(ctx, *out);
}

}  // namespace

int store_probe_main(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--trace")) {
    std::cerr << "usage: tobrin_probe store FILE [--trace] < calls\n";
    return 2;
  }
  auto ctx = rt::Context::background();
  auto opened = sqlstore::Container::New(*ctx, "sqlite3", sqldb::FileAddress(args[0]));
  if (!opened) {
    std::cout << "error: " << opened.error().message() << "\n";
    return 1;
  }
  auto c = *opened;
  struct Closer {
    std::shared_ptr<sqlstore::Container> c;
    ~Closer() { c->Close(); }
  } closer{c};
  std::shared_ptr<store::Device> d;
  if (Error e = store_probe_open_device(*ctx, *c, d)) {
    std::cout << "error: " << e.message() << "\n";
    return 1;
  }
  StoreProbeSession session(c, d, args.size() == 2);
  try {
    session.run(*ctx, false, nullptr, nullptr);
  } catch (const StoreProbeBadLine& b) {
    std::cerr << "tobrin_probe store: " << b.why << "\n";
    return 2;
  }
  return 0;
}
