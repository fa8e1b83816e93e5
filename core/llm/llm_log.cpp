/*
 * Writes one row per model call and sums those rows into usage and egress reports. record inserts
 * the row, ties the work link and the optional exchange to its id, and commits only a transaction
 * it started itself. Both summaries read the table back through rows_since, group the rows in
 * memory and let token_sums add the token figures. The scope stored with a row later decides
 * whether the egress report lists it; endpoint_scope derives such a value from a provider and its
 * address.
 */
#include "llm/llm_log.hpp"

#include <arpa/inet.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <tuple>
#include <nlohmann/json.hpp>
#include <system_error>

#include "llm/model_connection.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/text.hpp"
#include "work/work_scheme.hpp"

namespace kavio::llm::llm_log {

namespace {

using json = nlohmann::ordered_json;

// The host of an http(s) URL (brackets of an IPv6 literal removed), or none.
std::optional<std::string> url_host(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = util::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string netloc = rest.substr(0, end);
  auto at = netloc.rfind('@');
  if (at != std::string::npos) netloc = netloc.substr(at + 1);
  std::string host;
  if (!netloc.empty() && netloc[0] == '[') {
    auto close = netloc.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = netloc.substr(1, close - 1);
  } else {
    host = netloc.substr(0, netloc.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return util::ascii_lower(host);
}

std::optional<bool> ip_loopback(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  std::string h = host;
  auto pct = h.find('%');
  if (pct != std::string::npos) h = h.substr(0, pct);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    const unsigned char* b = v6.s6_addr;
    bool mapped = true;
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    mapped = mapped && b[10] == 0xff && b[11] == 0xff;
    if (mapped) return b[12] == 127;
    bool loop = b[15] == 1;
    for (int i = 0; i < 15; ++i) loop = loop && b[i] == 0;
    return loop;
  }
  return std::nullopt;
}


std::string day_of(const util::Clock* clock) { return util::iso_utc(util::clock_or_system(clock).now()).substr(0, 10); }

// Keeps unknown apart from zero: a column with the values 10, null and 5 sums to 15, while a
// column that is null in all rows stays null.
json token_sums(const std::vector<store::Row>& rows, json entry) {
  static const char* const SUMS[] = {"input_tokens", "output_tokens", "fresh_input_tokens", "cache_read_input_tokens",
                                     "cache_creation_input_tokens"};
  for (const char* col : SUMS) {
    std::optional<std::int64_t> sum;
    for (const auto& r : rows)
      if (auto v = r.opt_int(col)) sum = sum.value_or(0) + *v;
    entry[col] = sum ? json(*sum) : json(nullptr);
  }
  // These counts show how many rows stand behind the sums. metered needs both input and output, so
  // a row with just one of them adds to a sum but not to this count.
  std::int64_t metered = 0, fresh = 0, read = 0, created = 0;
  for (const auto& r : rows) {
    if (!r.is_null("input_tokens") && !r.is_null("output_tokens")) ++metered;
    if (!r.is_null("fresh_input_tokens")) ++fresh;
    if (!r.is_null("cache_read_input_tokens")) ++read;
    if (!r.is_null("cache_creation_input_tokens")) ++created;
  }
  entry["metered_calls"] = metered;
  entry["fresh_input_calls"] = fresh;
  entry["cache_read_calls"] = read;
  entry["cache_creation_calls"] = created;
  return entry;
}

// The grouping functions read columns by name, so a column they use must also be listed here.
const char* const COLUMNS =
    "id, brain, model, provider, purpose, ok, endpoint_scope, input_tokens, output_tokens, fresh_input_tokens,"
    " cache_read_input_tokens, cache_creation_input_tokens";

// The bound is compared with ts as text, so it needs the shape iso_utc gives the stored value.
std::vector<store::Row> rows_since(store::Db& con, const std::optional<std::string>& since) {
  if (since) return con.query(std::string("SELECT ") + COLUMNS + " FROM llm_calls WHERE ts >= ? ORDER BY id", {*since});
  return con.query(std::string("SELECT ") + COLUMNS + " FROM llm_calls ORDER BY id");
}

// A null model, provider or brain is grouped with the empty text. The map sorts its keys, so
// entries come out in order of model, provider and brain, not of time.
json usage_list(const std::vector<store::Row>& rows) {
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<store::Row>> groups;
  for (const auto& r : rows)
    groups[{r.opt_text("model").value_or(""), r.opt_text("provider").value_or(""), r.opt_text("brain").value_or("")}]
        .push_back(r);
  json out = json::array();
  for (const auto& [key, members] : groups) {
    std::int64_t failures = 0;
    for (const auto& r : members) failures += r.get_int("ok") == 0;
    json e = {{"model", std::get<0>(key)},
              {"provider", std::get<1>(key)},
              {"brain", std::get<2>(key)},
              {"calls", static_cast<std::int64_t>(members.size())},
              {"failures", failures}};
    out.push_back(token_sums(members, e));
  }
  return out;
}

std::string row_scope(const store::Row& r) {
  if (auto s = r.opt_text("endpoint_scope")) return *s;
  const std::string p = r.opt_text("provider").value_or("");
  return (p == "anthropic" || p == "claude_cli" || p == "cloudflare_vesk") ? "non_loopback" : "unknown";
}

// Only rows with brain "cloud" count, and loopback ones are dropped. An unknown scope is kept, so
// a call that cannot be placed still shows up.
json egress_list(const std::vector<store::Row>& rows) {
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::vector<store::Row>> groups;
  for (const auto& r : rows) {
    if (r.opt_text("brain").value_or("") != "cloud") continue;
    const std::string scope = row_scope(r);
    if (scope == "loopback") continue;
    groups[{scope, r.opt_text("provider").value_or(""), r.opt_text("model").value_or(""),
            r.opt_text("purpose").value_or("")}]
        .push_back(r);
  }
  json out = json::array();
  for (const auto& [key, members] : groups) {
    std::int64_t okc = 0;
    for (const auto& r : members) okc += r.get_int("ok") != 0;
    json e = {{"scope", std::get<0>(key)},
              {"provider", std::get<1>(key)},
              {"model", std::get<2>(key)},
              {"purpose", std::get<3>(key)},
              {"attempted_calls", static_cast<std::int64_t>(members.size())},
              {"successful_calls", okc},
              {"failed_calls", static_cast<std::int64_t>(members.size()) - okc}};
    out.push_back(token_sums(members, e));
  }
  return out;
}

}  // namespace

std::int64_t record(store::Db& con, const CallRecord& call, const util::Clock* clock) {
  const std::string ts = util::iso_utc(util::clock_or_system(clock).now());
  const std::string error = privacy::cut_chars(privacy::valid_utf8(call.error), ERROR_CHARS);
  // Must be read before the INSERT, which opens a transaction when none is open; asked later, the
  // answer would be true either way and the commit would be skipped.
  const bool callers_transaction = con.in_transaction();
  con.exec(
      "INSERT INTO llm_calls(ts, brain, model, purpose, duration_ms, ok, error, provider, input_tokens,"
      " output_tokens, fresh_input_tokens, cache_read_input_tokens, cache_creation_input_tokens, endpoint_scope,"
      " stopped) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {ts, call.brain, call.model, call.purpose, call.duration_ms, call.ok, error, call.provider,
       usage::count(call.tokens.input_tokens), usage::count(call.tokens.output_tokens),
       usage::count(call.tokens.fresh_input_tokens), usage::count(call.tokens.cache_read_input_tokens),
       usage::count(call.tokens.cache_creation_input_tokens), call.endpoint_scope,
       call.stopped && !call.ok});
  // Taken right after the INSERT, since a later insert on this connection would change it.
  const std::int64_t id = con.last_insert_rowid();
  work::link_call(con, id);
  if (call.provider == "claude_cli") store::kv_set(con, CLAUDE_LAST_CALL_KEY, std::to_string(id));
  if (call.exchange) model_dialogue::capture(con, id, *call.exchange, clock);
  if (!callers_transaction) con.commit();
  // The row is already written here, so a std::system_error from the status update is only
  // reported and the id is still returned.
  try {
    model_connection::record(con, call.provider, call.ok, error, clock);
  } catch (const std::system_error&) {
    std::cerr << "Could not persist model connection status" << std::endl;
  }
  return id;
}

std::string endpoint_scope(const std::string& provider, const json& seat) {
  if (provider == "anthropic" || provider == "claude_cli" || provider == "cloudflare_vesk") return "non_loopback";
  if (provider != "ollama" && provider != "openai_compat") return "unknown";
  const json* url = nullptr;
  if (seat.is_object() && seat.contains("base_url") && !seat["base_url"].is_null()) url = &seat["base_url"];
  // An absent, null or empty address means the default engine for ollama, which is local;
  // openai_compat has no such default here.
  if (!url || (url->is_string() && url->get<std::string>().empty()))
    return provider == "ollama" ? "loopback" : "unknown";
  if (!url->is_string()) return "unknown";
  auto host = url_host(url->get<std::string>());
  if (!host) return "unknown";
  // Trailing dots are dropped so that "localhost." and "127.0.0.1." match their plain forms.
  std::string h = *host;
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return "loopback";
  // No name is resolved: a host name other than localhost counts as non_loopback even if it points
  // at this machine.
  if (auto loop = ip_loopback(h)) return *loop ? "loopback" : "non_loopback";
  return "non_loopback";
}

json usage_summary(store::Db& con, const util::Clock* clock) {
  // Read once, so the bound and day_utc agree even when midnight passes between the queries.
  const std::string day = day_of(clock);
  return json{{"today_utc", usage_list(rows_since(con, day + "T00:00:00Z"))},
              {"all_time", usage_list(rows_since(con, std::nullopt))},
              {"day_utc", day}};
}

json egress_summary(store::Db& con, const util::Clock* clock) {
  const std::string day = day_of(clock);
  return json{{"today_utc", egress_list(rows_since(con, day + "T00:00:00Z"))},
              {"all_time", egress_list(rows_since(con, std::nullopt))},
              {"day_utc", day}};
}

}  // namespace kavio::llm::llm_log
