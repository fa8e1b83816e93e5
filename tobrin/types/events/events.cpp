#include "tobrin/types/events/events.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tobrin::events {

namespace {

struct ReasonText {
  int value;
  std::string_view text;
};

constexpr ReasonText CONNECT_FAILURE_TEXTS[] = {
    {401, "logged out from another device"},
    {402, "account temporarily banned"},
    {403, "primary device was logged out"},
    {405, "client is out of date"},
    {406, "logged out for unknown reason"},
    {409, "client user agent was rejected"},
    {413, "messenger crypto auth token has expired"},
    {414, "messenger crypto auth token is invalid"},
};

constexpr ReasonText TEMP_BAN_TEXTS[] = {
    {101, "you sent too many messages to people who don't have you in their address books"},
    {102, "too many people blocked you"},
    {103, "you created too many groups with people who don't have you in their address books"},
    {104, "you sent the same message to too many people"},
    {106, "you sent too many messages to a broadcast list"},
};

template <std::size_t N>
std::string_view text_of(const ReasonText (&table)[N], int value) {
  for (const auto& r : table)
    if (r.value == value) return r.text;
  return {};
}

// The fraction of v below 10^prec, written without trailing zeros after a dot.
std::string duration_fraction(uint64_t v, int prec) {
  uint64_t unit = 1;
  for (int k = 0; k < prec; ++k) unit *= 10;
  uint64_t frac = v % unit;
  if (!frac) return {};
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int k = prec - 1; k >= 0; --k) {
    digits[static_cast<std::size_t>(k)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = std::to_string(u / 1000) + duration_fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = std::to_string(u / 1000000) + duration_fraction(u, 6) + "ms";
    }
  } else {
    std::string secs = std::to_string((u / 1000000000ull) % 60) + duration_fraction(u, 9) + "s";
    uint64_t mins = u / 60000000000ull;
    if (mins == 0) {
      out = secs;
    } else {
      uint64_t hours = mins / 60;
      out = std::to_string(mins % 60) + "m" + secs;
      if (hours) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string_view ConnectFailureReasonText(int reason) { return text_of(CONNECT_FAILURE_TEXTS, reason); }

std::string ConnectFailureReason::String() const {
  std::string_view t = ConnectFailureReasonText(value);
  return std::to_string(value) + ": " + std::string(t.empty() ? "unknown error" : t);
}

bool ConnectFailureReason::IsLoggedOut() const { return value == 401 || value == 403 || value == 406; }

std::string TempBanReason::String() const {
  std::string_view t = text_of(TEMP_BAN_TEXTS, value);
  return std::to_string(value) + ": " +
         std::string(t.empty() ? "you may have violated the terms of service (unknown error)" : t);
}

std::string TemporaryBan::String() const {
  if (Expire.count() == 0) return "You've been temporarily banned: " + Code.String();
  return "You've been temporarily banned: " + Code.String() + ". The ban expires in " + FormatDuration(Expire);
}

std::string Event::TypeName() const {
  if (!record_) return "<nil>";
  return "*events." + std::string(name_);
}

FmtArg fmt_arg(const Event& e) { return FmtArg::other(e.TypeName(), "&" + std::string(e.Name()) + "{}"); }

// ---- the channel notifications' JSON --------------------------------------------

namespace {

using nlohmann::json;

Error events_json_object(std::string_view text, json& out) {
  out = json::parse(text, nullptr, false);
  if (out.is_discarded()) return Error::New("json: the text is not valid JSON");
  if (!out.is_object()) return Error::New("json: expected an object");
  return {};
}

// The string member, or nullopt when missing or null; an error for another kind.
Error events_json_text(const json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Error::New(std::string("json: cannot read \"") + key + "\": expected a string");
  out = it->get<std::string>();
  return {};
}

Error events_json_jid(const json& j, const char* key, JID& out) {
  std::optional<std::string> s;
  if (Error e = events_json_text(j, key, s)) return e;
  if (!s) return {};
  auto jid = types::ParseJID(*s);
  if (!jid) return Errorfv("json: cannot read \"%s\": %w", key, jid.error());
  out = *jid;
  return {};
}

}  // namespace

Error UnmarshalJSON(std::string_view json, NewsletterJoin& out) {
  return types::UnmarshalJSON(json, static_cast<types::NewsletterMetadata&>(out));
}

Error UnmarshalJSON(std::string_view text, NewsletterLeave& out) {
  json j;
  if (Error e = events_json_object(text, j)) return e;
  NewsletterLeave v;
  v.Mex = out.Mex;
  if (Error e = events_json_jid(j, "id", v.ID)) return e;
  std::optional<std::string> role;
  if (Error e = events_json_text(j, "role", role)) return e;
  if (role) v.Role.UnmarshalText(*role);
  out = std::move(v);
  return {};
}

Error UnmarshalJSON(std::string_view text, NewsletterMuteChange& out) {
  json j;
  if (Error e = events_json_object(text, j)) return e;
  NewsletterMuteChange v;
  v.Mex = out.Mex;
  if (Error e = events_json_jid(j, "id", v.ID)) return e;
  std::optional<std::string> mute;
  if (Error e = events_json_text(j, "mute", mute)) return e;
  if (mute) v.Mute.UnmarshalText(*mute);
  out = std::move(v);
  return {};
}

Error UnmarshalJSON(std::string_view text, NotifyAccountReachoutTimelock& out) {
  json j;
  if (Error e = events_json_object(text, j)) return e;
  NotifyAccountReachoutTimelock v;
  v.Mex = out.Mex;
  std::optional<std::string> s;
  if (Error e = events_json_text(j, "enforcement_type", s)) return e;
  if (s) v.EnforcementType = *s;
  if (auto it = j.find("is_active"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("json: cannot read \"is_active\": expected a boolean");
    v.IsActive = it->get<bool>();
  }
  s.reset();
  if (Error e = events_json_text(j, "time_enforcement_ends", s)) return e;
  if (s && !s->empty()) {
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(s->c_str(), &end, 10);
    if (errno || end != s->c_str() + s->size() || s->front() == '+' || std::isspace(static_cast<unsigned char>(s->front())))
      return Error::New("json: cannot read \"time_enforcement_ends\": expected a time inside a string");
    v.TimeEnforcementEnds = Time::Unix(n);
  }
  out = std::move(v);
  return {};
}

std::string MarshalJSON(const NotifyAccountReachoutTimelock& v) {
  json j = json::object();
  if (!v.EnforcementType.empty()) j["enforcement_type"] = v.EnforcementType;
  if (v.IsActive) j["is_active"] = true;
  if (v.TimeEnforcementEnds.set) j["time_enforcement_ends"] = std::to_string(v.TimeEnforcementEnds.sec);
  return j.dump();
}

}  // namespace tobrin::events
