#include "tobrin/types/jid.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <limits>
#include <mutex>

#include "tobrin/types/constants.h"

namespace tobrin::types {
namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find(sep, start);
    if (k == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, k - start));
    start = k + 1;
  }
}

// Decimal integer in the platform's 64-bit int, with the parse failures an
// integer reader reports ("strconv.Atoi: parsing %q: invalid syntax").
Result<int64_t> atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool syntax = digits.empty();
  for (char c : digits) syntax |= c < '0' || c > '9';
  if (syntax) return Errorfv("strconv.Atoi: parsing %q: invalid syntax", s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (ec != std::errc() || v > limit) return Errorfv("strconv.Atoi: parsing %q: value out of range", s);
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

struct Pattern {
  pcre2_code* code = nullptr;
  Pattern() {
    int err;
    PCRE2_SIZE off;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^1313555\\d{4}$|^131655500\\d{2}$"), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &err, &off, nullptr);
    if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
  bool match(std::string_view s) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }
};

const Pattern& bot_user_regex() {
  static const Pattern p;
  return p;
}

struct Known {
  JID server, status, psa, muse;
  JIDMap bots;
};

const Known& known() {
  static const Known k = [] {
    Known k;
    k.server = NewJID("", PhoneServer());
    k.status = NewJID("status", BroadcastListServer());
    k.psa = NewJID("0", PhoneServer());
    k.muse = NewJID("1807055946647697", BotAccountServer());
    for (const auto& [bot, phone] : service_constants().bot_rows)
      k.bots.emplace(NewJID(bot, BotAccountServer()), NewJID(phone, PhoneServer()));
    return k;
  }();
  return k;
}

}  // namespace

#define TOBRIN_SERVER(name) \
  const std::string& name() { return service_constant(ServiceRole::name); }
TOBRIN_SERVER(PhoneServer)
TOBRIN_SERVER(GroupChatServer)
TOBRIN_SERVER(LinkedIdServer)
TOBRIN_SERVER(BroadcastListServer)
TOBRIN_SERVER(ChannelServer)
TOBRIN_SERVER(BotAccountServer)
TOBRIN_SERVER(HostedPhoneServer)
TOBRIN_SERVER(HostedLinkedIdServer)
TOBRIN_SERVER(LegacyPhoneServer)
TOBRIN_SERVER(MessengerUserServer)
TOBRIN_SERVER(InteropUserServer)
#undef TOBRIN_SERVER

std::string_view sql_value_type_name(const SqlValue& v) {
  static constexpr std::string_view names[] = {"<nil>", "int64", "float64", "bool", "string", "[]uint8"};
  return names[v.index()];
}

JID NewJID(std::string user, std::string server) {
  JID j;
  j.User = std::move(user);
  j.Server = std::move(server);
  return j;
}

JID NewADJID(std::string user, uint8_t agent, uint8_t device) {
  JID j;
  j.User = std::move(user);
  j.Device = device;
  switch (agent) {
    case LIDDomain: j.Server = LinkedIdServer(); break;
    case HostedDomain: j.Server = HostedPhoneServer(); break;
    case HostedLIDDomain: j.Server = HostedLinkedIdServer(); break;
    default:
      j.Server = PhoneServer();
      j.RawAgent = agent;
  }
  return j;
}

Result<JID> ParseJID(std::string_view text) {
  auto parts = split(text, '@');
  if (parts.size() == 1) return NewJID("", std::string(text));
  JID j = NewJID(std::string(parts[0]), std::string(parts[1]));
  if (j.User.find('.') != std::string::npos) {
    auto dots = split(parts[0], '.');
    if (dots.size() != 2) return {j, Error::New("unexpected number of dots in JID")};
    j.User = std::string(dots[0]);
    auto colons = split(dots[1], ':');
    if (colons.size() > 2) return {j, Error::New("unexpected number of colons in JID")};
    auto agent = atoi(colons[0]);
    if (!agent) return {j, Errorfv("failed to parse device from JID: %w", agent.error())};
    j.RawAgent = static_cast<uint8_t>(*agent);
    if (colons.size() == 2) {
      auto device = atoi(colons[1]);
      if (!device) return {j, Errorfv("failed to parse device from JID: %w", device.error())};
      j.Device = static_cast<uint16_t>(*device);
    }
  } else if (j.User.find(':') != std::string::npos) {
    auto colons = split(parts[0], ':');
    if (colons.size() != 2) return {j, Error::New("unexpected number of colons in JID")};
    j.User = std::string(colons[0]);
    auto device = atoi(colons[1]);
    if (!device) return {j, Errorfv("failed to parse device from JID: %w", device.error())};
    j.Device = static_cast<uint16_t>(*device);
  }
  return j;
}

std::string JID::String() const {
  if (Server.empty()) return "";
  if (RawAgent) return Format("%s.%d:%d@%s", User, RawAgent, Device, Server);
  if (Device) return Format("%s:%d@%s", User, Device, Server);
  if (User.empty()) return Server;
  return User + "@" + Server;
}

std::string JID::ADString() const { return Format("%s.%d:%d@%s", User, RawAgent, Device, Server); }

uint8_t JID::ActualAgent() const {
  if (Server == PhoneServer()) return WhatsAppDomain;
  if (Server == LinkedIdServer()) return LIDDomain;
  if (Server == HostedPhoneServer()) return HostedDomain;
  if (Server == HostedLinkedIdServer()) return HostedLIDDomain;
  return RawAgent;
}

std::string JID::SignalAddressUser() const {
  uint8_t agent = ActualAgent();
  if (agent == 0) return User;
  return Format("%s_%d", User, agent);
}

SignalProtocolAddress JID::SignalAddress() const { return {SignalAddressUser(), Device}; }

JID JID::ToNonAD() const {
  JID j = *this;
  j.RawAgent = 0;
  j.Device = 0;
  return j;
}

uint64_t JID::UserInt() const {
  if (User.empty()) return 0;
  for (char c : User)
    if (c < '0' || c > '9') return 0;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(User.data(), User.data() + User.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  return v;
}

bool JID::IsBot() const {
  return (Server == PhoneServer() && Device == 0 && bot_user_regex().match(User)) || Server == BotAccountServer();
}

Error JID::UnmarshalText(std::string_view text) {
  auto r = ParseJID(text);
  if (!r) return r.error();
  *this = std::move(*r);
  return {};
}

SqlValue JID::Value() const {
  if (IsEmpty()) return SqlNull{};
  return String();
}

Error JID::Scan(const SqlValue& v) {
  if (std::holds_alternative<SqlNull>(v)) return {};
  std::string_view text;
  if (auto* s = std::get_if<std::string>(&v)) text = *s;
  else if (auto* b = std::get_if<SqlBlob>(&v)) text = {reinterpret_cast<const char*>(b->data()), b->size()};
  else return Errorfv("unsupported type %T for scanning JID", FmtArg::other(std::string(sql_value_type_name(v)), ""));
  return UnmarshalText(text);
}

const JID& EmptyJID() {
  static const JID j;
  return j;
}
const JID& ServerJID() { return known().server; }
const JID& StatusBroadcastJID() { return known().status; }
const JID& PSAJID() { return known().psa; }
const JID& MuseJID() { return known().muse; }
const JIDMap& BotJIDMap() { return known().bots; }

size_t JIDHash::operator()(const JID& j) const noexcept {
  size_t h = std::hash<std::string>()(j.User);
  h = h * 1000003 ^ std::hash<std::string>()(j.Server);
  h = h * 1000003 ^ (size_t(j.RawAgent) << 32 | size_t(j.Device) << 16 | j.Integrator);
  return h;
}

FmtArg fmt_arg(const JID& j) {
  return FmtArg::other("types.JID", j.String(), j.String(),
                       Format("types.JID{User:%q, RawAgent:0x%x, Device:0x%x, Integrator:0x%x, Server:%q}", j.User,
                              j.RawAgent, j.Device, j.Integrator, j.Server));
}

}  // namespace tobrin::types
