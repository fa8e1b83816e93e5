// `tobrin_probe store FILE [--trace]`: one device's stores, one call per line
// of standard input.
//
// FILE is opened as a session database; its first saved device is used (a
// device of user 111 is saved when it has none). Each line is
// "<Method> <args>", the method named as in tobrin/store/store.h. Arguments:
// a JID as text, bytes as lower-case hex ("-" empty), a time as Unix seconds
// ("-" the zero time, "forever" MutedForever), a truth value as true/false, a
// text percent-decoded ("-" empty), a record as its fields joined by commas,
// a list as its remaining items. Each call prints "ok[ <result>]" or "error: <message>",
// then " stmts=<n>": the statements the pool ran since the last printed line,
// transaction control included. Results: an empty JID "-", an absent value
// "none", a map as "key=value" items sorted by key, a text percent-encoded
// ("-" empty).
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
#include <stdexcept>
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

store::Time store_probe_mute(const std::string& s) {
  if (s == "forever") return types::MutedForever();
  return store_probe_time(s);
}

bool store_probe_truth(const std::string& s) {
  if (s == "true") return true;
  if (s == "false") return false;
  throw StoreProbeBadLine{"bad truth value " + s};
}

uint64_t store_probe_u64(const std::string& s) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) throw StoreProbeBadLine{"bad number " + s};
  return n;
}

// `%XX` escapes decoded; "-" alone is the empty text.
std::string store_probe_text(const std::string& s) {
  if (s == "-") return {};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) throw StoreProbeBadLine{"bad escape"};
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw StoreProbeBadLine{"bad escape"};
    };
    out.push_back(static_cast<char>(digit(s[i + 1]) * 16 + digit(s[i + 2])));
    i += 2;
  }
  return out;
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

// Space, comma, '=' and '%' escaped, so a text stays one field; "-" empty.
std::string store_probe_show_text(const std::string& t) {
  if (t.empty()) return "-";
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char ch : t) {
    if (ch <= ' ' || ch == ',' || ch == '=' || ch == '%' || ch >= 0x7f) {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}

std::string store_probe_show(const store::AppStateSyncKey& k) {
  return store_probe_show(k.Data) + "," + store_probe_show(k.Fingerprint) + "," + std::to_string(k.Timestamp);
}

std::string store_probe_show(const types::ContactInfo& ci) {
  return std::string(ci.Found ? "true" : "false") + "," + store_probe_show_text(ci.FirstName) + "," +
         store_probe_show_text(ci.FullName) + "," + store_probe_show_text(ci.PushName) + "," +
         store_probe_show_text(ci.BusinessName) + "," + store_probe_show_text(ci.RedactedPhone);
}

std::string store_probe_show_mute(const store::Time& t) {
  if (t == types::MutedForever()) return "forever";
  return store_probe_show(t);
}

std::string store_probe_show(const store::NameChange& n) {
  return std::string(n.Changed ? "true" : "false") + "," + store_probe_show_text(n.Previous);
}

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

// The probe's methods, one family each, added in table order.
using StoreProbeTable = std::map<std::string, StoreProbeMethod>;

// Identities
void store_probe_identities(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
      {"PutIdentity", {2, [](C c, D d, const A& a) {
         return store_probe_done(d.Identities->PutIdentity(c, a[0], store_probe_array<32>(a[1])));
       }}},
      {"DeleteAllIdentities", {1, [](C c, D d, const A& a) { return store_probe_done(d.Identities->DeleteAllIdentities(c, a[0])); }}},
      {"DeleteIdentity", {1, [](C c, D d, const A& a) { return store_probe_done(d.Identities->DeleteIdentity(c, a[0])); }}},
      {"IsTrustedIdentity", {2, [](C c, D d, const A& a) {
         return store_probe_value(d.Identities->IsTrustedIdentity(c, a[0], store_probe_array<32>(a[1])), store_probe_bool);
       }}},
  });
}

// Sessions
void store_probe_sessions(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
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
  });
}

// Pre-keys
void store_probe_pre_keys(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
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
  });
}

// Sender keys
void store_probe_sender_keys(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
      {"PutSenderKey", {3, [](C c, D d, const A& a) {
         return store_probe_done(d.SenderKeys->PutSenderKey(c, a[0], a[1], store_probe_bytes(a[2])));
       }}},
      {"GetSenderKey", {2, [](C c, D d, const A& a) {
         return store_probe_value(d.SenderKeys->GetSenderKey(c, a[0], a[1]), [](const auto& v) { return store_probe_show(v); });
       }}},
  });
}

// Message secrets
void store_probe_message_secrets(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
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
  });
}

// Privacy tokens
void store_probe_privacy_tokens(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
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
  });
}

// NCT salt
void store_probe_nct_salt(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
      {"PutNCTSalt", {1, [](C c, D d, const A& a) { return store_probe_done(d.NCTSalt->PutNCTSalt(c, store_probe_bytes(a[0]))); }}},
      {"GetNCTSalt", {0, [](C c, D d, const A&) {
         return store_probe_value(d.NCTSalt->GetNCTSalt(c), [](const store::Bytes& b) { return store_probe_show(b); });
       }}},
      {"DeleteNCTSalt", {0, [](C c, D d, const A&) { return store_probe_done(d.NCTSalt->DeleteNCTSalt(c)); }}},
  });
}

// Event buffers
void store_probe_event_buffers(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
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
  });
}

// App-state sync keys
void store_probe_app_state_sync_keys(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
      {"PutAppStateSyncKey", {2, [](C c, D d, const A& a) {
         auto f = store_probe_record(a[1], 3);
         store::AppStateSyncKey k{store_probe_bytes(f[0]), store_probe_bytes(f[1]), store_probe_int(f[2])};
         return store_probe_done(d.AppStateKeys->PutAppStateSyncKey(c, store_probe_bytes(a[0]), k));
       }}},
      {"GetAppStateSyncKey", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.AppStateKeys->GetAppStateSyncKey(c, store_probe_bytes(a[0])),
                                  [](const std::optional<store::AppStateSyncKey>& k) {
                                    return k ? store_probe_show(*k) : std::string("none");
                                  });
       }}},
      {"GetLatestAppStateSyncKeyID", {0, [](C c, D d, const A&) {
         return store_probe_value(d.AppStateKeys->GetLatestAppStateSyncKeyID(c),
                                  [](const store::Bytes& b) { return store_probe_show(b); });
       }}},
      {"GetAllAppStateSyncKeys", {0, [](C c, D d, const A&) {
         return store_probe_value(d.AppStateKeys->GetAllAppStateSyncKeys(c), [](const auto& keys) {
           std::vector<std::string> items;
           for (const auto& k : keys) items.push_back(store_probe_show(k));
           return items.empty() ? std::string("-") : store_probe_join(items, ' ');
         });
       }}},
  });
}

// App-state versions and MACs
void store_probe_app_state_versions(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
      {"PutAppStateVersion", {3, [](C c, D d, const A& a) {
         return store_probe_done(d.AppState->PutAppStateVersion(c, store_probe_text(a[0]), store_probe_u64(a[1]),
                                                                store_probe_array<128>(a[2])));
       }}},
      {"GetAppStateVersion", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.AppState->GetAppStateVersion(c, store_probe_text(a[0])),
                                  [](const store::AppStateVersion& v) {
                                    return std::to_string(v.Version) + "," +
                                           store_probe_show(store::Bytes(v.Hash.begin(), v.Hash.end()));
                                  });
       }}},
      {"DeleteAppStateVersion", {1, [](C c, D d, const A& a) {
         return store_probe_done(d.AppState->DeleteAppStateVersion(c, store_probe_text(a[0])));
       }}},
      {"PutAppStateMutationMACs", {-1, [](C c, D d, const A& a) {
         if (a.size() < 2) throw StoreProbeBadLine{"PutAppStateMutationMACs takes a name and a version"};
         std::vector<store::AppStateMutationMAC> macs;
         for (size_t i = 2; i < a.size(); ++i) {
           auto f = store_probe_record(a[i], 2);
           macs.push_back({store_probe_bytes(f[0]), store_probe_bytes(f[1])});
         }
         return store_probe_done(
             d.AppState->PutAppStateMutationMACs(c, store_probe_text(a[0]), store_probe_u64(a[1]), macs));
       }}},
      {"DeleteAppStateMutationMACs", {-1, [](C c, D d, const A& a) {
         if (a.empty()) throw StoreProbeBadLine{"DeleteAppStateMutationMACs takes a name"};
         std::vector<store::Bytes> macs;
         for (size_t i = 1; i < a.size(); ++i) macs.push_back(store_probe_bytes(a[i]));
         return store_probe_done(d.AppState->DeleteAppStateMutationMACs(c, store_probe_text(a[0]), macs));
       }}},
      {"GetAppStateMutationMAC", {2, [](C c, D d, const A& a) {
         return store_probe_value(
             d.AppState->GetAppStateMutationMAC(c, store_probe_text(a[0]), store_probe_bytes(a[1])),
             [](const std::optional<store::Bytes>& b) { return store_probe_show(b); });
       }}},
  });
}

// Contacts
void store_probe_contacts(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
      {"PutPushName", {2, [](C c, D d, const A& a) {
         return store_probe_value(d.Contacts->PutPushName(c, store_probe_jid(a[0]), store_probe_text(a[1])),
                                  [](const store::NameChange& n) { return store_probe_show(n); });
       }}},
      {"PutBusinessName", {2, [](C c, D d, const A& a) {
         return store_probe_value(d.Contacts->PutBusinessName(c, store_probe_jid(a[0]), store_probe_text(a[1])),
                                  [](const store::NameChange& n) { return store_probe_show(n); });
       }}},
      {"PutContactName", {3, [](C c, D d, const A& a) {
         return store_probe_done(
             d.Contacts->PutContactName(c, store_probe_jid(a[0]), store_probe_text(a[1]), store_probe_text(a[2])));
       }}},
      {"PutAllContactNames", {-1, [](C c, D d, const A& a) {
         std::vector<store::ContactEntry> list;
         for (const auto& item : a) {
           auto f = store_probe_record(item, 3);
           list.push_back({store_probe_jid(f[0]), store_probe_text(f[1]), store_probe_text(f[2])});
         }
         return store_probe_done(d.Contacts->PutAllContactNames(c, list));
       }}},
      {"PutManyRedactedPhones", {-1, [](C c, D d, const A& a) {
         std::vector<store::RedactedPhoneEntry> list;
         for (const auto& item : a) {
           auto f = store_probe_record(item, 2);
           list.push_back({store_probe_jid(f[0]), store_probe_text(f[1])});
         }
         return store_probe_done(d.Contacts->PutManyRedactedPhones(c, list));
       }}},
      {"GetContact", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.Contacts->GetContact(c, store_probe_jid(a[0])),
                                  [](const types::ContactInfo& ci) { return store_probe_show(ci); });
       }}},
      {"GetAllContacts", {0, [](C c, D d, const A&) {
         return store_probe_value(d.Contacts->GetAllContacts(c), [](const auto& all) {
           std::map<std::string, std::string> out;
           for (const auto& [k, v] : all) out[store_probe_show(k)] = store_probe_show(v);
           return out.empty() ? std::string("-") : store_probe_show(out);
         });
       }}},
  });
}

// Chat settings
void store_probe_chat_settings(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
      {"PutMutedUntil", {2, [](C c, D d, const A& a) {
         return store_probe_done(d.ChatSettings->PutMutedUntil(c, store_probe_jid(a[0]), store_probe_mute(a[1])));
       }}},
      {"PutPinned", {2, [](C c, D d, const A& a) {
         return store_probe_done(d.ChatSettings->PutPinned(c, store_probe_jid(a[0]), store_probe_truth(a[1])));
       }}},
      {"PutArchived", {2, [](C c, D d, const A& a) {
         return store_probe_done(d.ChatSettings->PutArchived(c, store_probe_jid(a[0]), store_probe_truth(a[1])));
       }}},
      {"GetChatSettings", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.ChatSettings->GetChatSettings(c, store_probe_jid(a[0])),
                                  [](const types::LocalChatSettings& cs) {
                                    return store_probe_bool(cs.Found) + "," + store_probe_show_mute(cs.MutedUntil) +
                                           "," + store_probe_bool(cs.Pinned) + "," + store_probe_bool(cs.Archived);
                                  });
       }}},
      {"PutWASARootSecretID", {2, [](C c, D d, const A& a) {
         return store_probe_done(
             d.ChatSettings->PutWASARootSecretID(c, store_probe_jid(a[0]), store_probe_text(a[1])));
       }}},
      {"GetWASARootSecretID", {1, [](C c, D d, const A& a) {
         return store_probe_value(d.ChatSettings->GetWASARootSecretID(c, store_probe_jid(a[0])),
                                  [](const std::string& t) { return store_probe_show_text(t); });
       }}},
  });
}

// LID map
void store_probe_lid_map(StoreProbeTable& m) {
  using A = StoreProbeArgs;
  using C = const rt::Context&;
  using D = store::Device&;
  m.insert({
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
  });
}

const std::map<std::string, StoreProbeMethod>& store_probe_methods() {
  static const StoreProbeTable m = [] {
    StoreProbeTable t;
    store_probe_identities(t);
    store_probe_sessions(t);
    store_probe_pre_keys(t);
    store_probe_sender_keys(t);
    store_probe_message_secrets(t);
    store_probe_privacy_tokens(t);
    store_probe_nct_salt(t);
    store_probe_event_buffers(t);
    store_probe_app_state_sync_keys(t);
    store_probe_app_state_versions(t);
    store_probe_contacts(t);
    store_probe_chat_settings(t);
    store_probe_lid_map(t);
    return t;
  }();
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

// One store call of the probe's line form for another probe command: false
// when `words` names no store method; otherwise `out` is the printed result
// ("ok[ <result>]" or "error: <message>"). A bad argument throws std::invalid_argument.
bool store_probe_call(const tobrin::rt::Context& ctx, tobrin::store::Device& device,
                      const std::vector<std::string>& words, std::string& out) {
  if (words.empty()) return false;
  const auto& methods = store_probe_methods();
  auto it = methods.find(words[0]);
  if (it == methods.end()) return false;
  const StoreProbeArgs args(words.begin() + 1, words.end());
  if (it->second.args >= 0 && static_cast<int>(args.size()) != it->second.args)
    throw std::invalid_argument(words[0] + " takes " + std::to_string(it->second.args) + " arguments");
  StoreProbeOut res = [&] {
    try {
      return it->second.call(ctx, device, args);
    } catch (const StoreProbeBadLine& b) {
      throw std::invalid_argument(b.why);
    }
  }();
  out = !res ? "error: " + res.error().message() : (*res ? "ok " + **res : "ok");
  return true;
}

// The probe's device of a session file: the first saved one, or a device of
// user 111 saved now.
tobrin::Error store_probe_first_device(const tobrin::rt::Context& ctx, tobrin::sqlstore::Container& c,
                                       std::shared_ptr<tobrin::store::Device>& out) {
  return store_probe_open_device(ctx, c, out);
}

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
