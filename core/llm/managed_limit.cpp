/*
 * Holds back calls to the managed connection once its allowance for the UTC day is used up, and
 * estimates how many calls a day allows. check() trusts two signs of exhaustion: the day stored by
 * record() and a refusal found in the llm_calls log. refresh() asks the service for its counters
 * and, if there is room again, removes the stored day and sets a recovery point, after which older
 * logged refusals no longer count. These functions share their state through the key-value store
 * and the call log, not through memory.
 */
#include "llm/managed_limit.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "llm/api_keys.hpp"
#include "llm/http_client.hpp"
#include "net/reply_caps.hpp"
#include "llm/inference.hpp"
#include "config/managed_cloud.hpp"
#include "llm/model_connection.hpp"
#include "llm/transport_errors.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::llm::managed_limit {

namespace {
using json = nlohmann::ordered_json;

std::string today(const util::Clock* clock) { return util::iso_utc(util::clock_or_system(clock).now()).substr(0, 10); }

// The same list drives validation in valid_status() and copying in refresh(), so a counter added
// here becomes required in replies and in the stored status.
constexpr const char* COUNTERS[] = {"daily_limit", "daily_used", "daily_remaining", "initial_remaining",
                                    "requests_today"};

bool counter(const json& v) { return v.is_number_integer() && !v.is_boolean() && v.get<std::int64_t>() >= 0; }

// The limit of 18 digits keeps std::stoll from overflowing, since the largest 64-bit value has 19.
bool digits(const std::string& s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// [00:00 UTC of the day, 00:00 UTC of the next) as stored time text.
std::pair<std::string, std::string> window(const util::Clock* clock) {
  const auto now = util::clock_or_system(clock).now();
  const auto day = std::chrono::floor<std::chrono::days>(now);
  return {util::iso_utc(day), util::iso_utc(day + std::chrono::days(1))};
}

bool refusal_logged(store::Db& con, const util::Clock* clock) {
  const auto [from, until] = window(clock);
  // Must stay identical to the text that a refused call leaves in the `error` column, or the log
  // search finds nothing.
  const std::string phrase = std::string(REFUSAL_TYPE) + ": " + REFUSAL_MESSAGE;
  std::string sql =
      "SELECT 1 FROM llm_calls WHERE ts >= ? AND ts < ? AND ok = 0 AND provider = 'openai_compat' AND model = ? "
      "AND instr(error, ?) > 0";
  std::vector<store::Param> params = {from, until, std::string(config::managed_cloud::DEFAULT_MODEL), phrase};
  const auto recovered_at = store::kv_get(con, RECOVERED_AT_KEY);
  // A recovery point from another day is ignored; the time window already excludes that day's
  // refusals.
  if (recovered_at && *recovered_at >= from && *recovered_at < until) {
    const auto call = store::kv_get(con, RECOVERED_CALL_KEY);
    if (call && digits(*call)) {
      // Ids separate calls that share the same time text. With a recovered call of 41, a refusal
      // in row 41 is forgiven and one in row 42 blocks again. Without a usable id the recovery
      // time has to do.
      sql += " AND id > ?";
      params.emplace_back(static_cast<std::int64_t>(std::stoll(*call)));
    } else {
      sql += " AND ts > ?";
      params.emplace_back(*recovered_at);
    }
  }
  return con.query_one(sql + " LIMIT 1", params).has_value();
}

std::int64_t highest_call(store::Db& con) { return con.scalar_int("SELECT coalesce(max(id), 0) FROM llm_calls").value_or(0); }
}  // namespace

bool applies(const json& cfg) {
  // The `contains` test must come first: `cfg` is const, and operator[] on a const object must not
  // be given a missing key.
  if (!cfg.is_object() || !cfg.contains("model")) return false;
  const json& seat = cfg["model"];
  if (config::managed_cloud::is_connection(seat)) return true;
  return seat.is_object() && seat.value("provider", json()).is_string() && seat["provider"] == "cloudflare_vesk" &&
         util::bool_of(seat, "managed");
}

bool dev_override(const json& cfg) {
  return cfg.is_object() && cfg.contains("managed_limit") && util::bool_of(cfg["managed_limit"], "dev_override");
}

void check(store::Db& con, const json& cfg, const util::Clock* clock) {
  // Runs for every configuration, before the allowance is considered, so its own checks also apply
  // to seats that are not managed and under the developer override.
  model_connection::check(con, cfg, clock);
  if (!applies(cfg) || dev_override(cfg)) return;
  // A day stored earlier no longer equals today, so the block lapses at midnight UTC without any
  // cleanup.
  if (store::kv_get(con, EXHAUSTED_DAY_KEY) == today(clock)) throw DailyAllowanceExceeded();
  if (refusal_logged(con, clock)) throw DailyAllowanceExceeded();
}

bool refused(const std::exception& failure) {
  auto* status = dynamic_cast<const HttpStatusError*>(&failure);
  // Status 429 alone is not proof, as it can also mean ordinary rate limiting. The type and
  // message in the body must both match; anything else leaves the day open.
  if (!status || status->status() != 429) return dynamic_cast<const DailyAllowanceExceeded*>(&failure) != nullptr;
  json body = json::parse(status->body(), nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return false;
  const json& err = body["error"];
  return err.value("type", json()) == REFUSAL_TYPE && err.value("message", json()) == REFUSAL_MESSAGE;
}

void record(store::Db& con, const util::Clock* clock) { store::kv_set(con, EXHAUSTED_DAY_KEY, today(clock)); }

}  // namespace kavio::llm::managed_limit

namespace kavio::llm::managed_limit {

// Network errors, error statuses and unparsable bodies all give nullopt, so a failed status check
// never disturbs the caller.
std::optional<json> read_status(const std::string& url, const std::string& bearer) {
  try {
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"Authorization", "Bearer " + bearer}, {"Accept", "application/json"}};
    req.timeout_seconds = STATUS_TIMEOUT_SECONDS;
    req.max_body_bytes = net::MANAGED_STATUS_MAX_BYTES;
    const HttpResponse reply = http_request(req);
    if (!reply.ok()) return std::nullopt;
    json body = json::parse(reply.body, nullptr, false);
    if (body.is_discarded()) return std::nullopt;
    return body;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool valid_status(const json& status, const std::string& day) {
  if (!status.is_object()) return false;
  auto active = status.find("active");
  // `active` may be absent, but when present it must be the boolean true.
  if (active != status.end() && !(active->is_boolean() && active->get<bool>())) return false;
  auto d = status.find("day");
  if (d == status.end() || !d->is_string() || d->get_ref<const std::string&>() != day) return false;
  for (const char* k : COUNTERS) {
    auto it = status.find(k);
    if (it == status.end() || !counter(*it)) return false;
  }
  const auto n = [&](const char* k) { return status[k].get<std::int64_t>(); };
  // The counters must agree with each other: 30 used and 70 remaining fit a limit of 100, with at
  // least 30 requests today. `initial_remaining` is a separate amount and stays out of the sum.
  return n("daily_used") + n("daily_remaining") == n("daily_limit") && n("requests_today") >= n("daily_used");
}

bool refresh(store::Db& con, const json& cfg, const util::Clock* clock, const StatusReader& reader) {
  json effective;
  try {
    effective = inference::effective(cfg);
  } catch (const std::exception&) {
    return false;
  }
  if (!applies(effective) || !config::managed_cloud::configured()) return false;
  const auto now = util::clock_or_system(clock).now();
  const std::string now_text = util::iso_utc(now);
  // Allows one attempt per REFRESH_SECONDS. A stored time that cannot be parsed or lies in the
  // future does not hold the refresh back, so a clock set back cannot block it for long.
  if (const auto checked = store::kv_get(con, CHECKED_AT_KEY)) {
    if (const auto at = util::parse_iso_utc(*checked);
        at && *at > now - std::chrono::seconds(REFRESH_SECONDS) && *at <= now)
      return false;
  }
  // Saved and committed before the request, so a failed attempt also uses up the interval and no
  // write stays pending during the network wait.
  store::kv_set(con, CHECKED_AT_KEY, now_text);
  const std::int64_t highest = highest_call(con);
  con.commit();

  const json& seat = effective["model"];
  const auto bearer = api_keys::resolve(seat, config::managed_cloud::KEYCHAIN_SERVICE);
  if (!bearer) return false;
  const auto status = reader ? reader(config::managed_cloud::base_url() + "/status", *bearer)
                             : read_status(config::managed_cloud::base_url() + "/status", *bearer);
  const std::string day = now_text.substr(0, 10);
  if (!status || !valid_status(*status, day)) return false;

  json stored = json::object();
  // Copies only the checked counters. With the day added, the stored object passes valid_status()
  // again when observed_capacity() reads it.
  for (const char* k : COUNTERS) stored[k] = (*status)[k];
  stored["day"] = day;
  stored["at"] = now_text;
  store::kv_set(con, STATUS_KEY, stored.dump());
  const std::int64_t room = (*status)["daily_remaining"].get<std::int64_t>() +
                            (*status)["initial_remaining"].get<std::int64_t>();
  // Either amount is enough: 0 daily plus 3 initial gives room of 3. If a call was logged while
  // the request ran, the counters may predate it, so the block is left as it is.
  if (room > 0 && highest_call(con) == highest) {
    if (store::kv_get(con, EXHAUSTED_DAY_KEY) == day) store::kv_delete(con, EXHAUSTED_DAY_KEY);
    store::kv_set(con, RECOVERED_AT_KEY, now_text);
    store::kv_set(con, RECOVERED_CALL_KEY, std::to_string(highest));
  }
  con.commit();
  return true;
}

// Counts successful cloud calls only. The upper bound works because "\x7f" sorts after the
// character that follows the day in a time text.
std::int64_t calls_on(store::Db& con, const std::string& day) {
  // ts is stored time text, so the UTC day is a half-open text range (which
  // the ts index serves) rather than a substring test.
  return con
      .scalar_int("SELECT count(*) FROM llm_calls WHERE ts >= ? AND ts < ? AND ok = 1 AND brain = 'cloud'",
                  {day, day + "\x7f"})
      .value_or(0);
}

std::optional<std::int64_t> observed_capacity(store::Db& con, const json& cfg, const util::Clock* clock) {
  try {
    if (!applies(inference::effective(cfg))) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string day = today(clock);
  if (const auto text = store::kv_get(con, STATUS_KEY)) {
    const json status = json::parse(*text, nullptr, false);
    // Calls made plus calls left: 12 requests today, 70 daily and 5 initial remaining give 87.
    if (valid_status(status, day))
      return status["requests_today"].get<std::int64_t>() + status["daily_remaining"].get<std::int64_t>() +
             status["initial_remaining"].get<std::int64_t>();
  }
  std::optional<std::string> earlier;
  const auto exhausted = store::kv_get(con, EXHAUSTED_DAY_KEY);
  // Text order equals date order for this fixed-width form. Today's own marker is passed over, and
  // the log is searched for the latest earlier day with a refusal.
  if (exhausted && exhausted->size() == 10 && *exhausted < day) {
    earlier = *exhausted;
  } else {
    const auto row = con.query_one(
        "SELECT substr(ts, 1, 10) AS day FROM llm_calls WHERE ts < ? AND ok = 0 AND brain = 'cloud' "
        "AND instr(error, 'reached its daily allowance') > 0 ORDER BY ts DESC LIMIT 1",
        {day});
    if (row) earlier = row->get_text("day");
  }
  if (!earlier) return std::nullopt;
  const std::int64_t n = calls_on(con, *earlier);
  // A count of zero says nothing about the allowance, so it is reported as unknown, not as a
  // capacity of 0.
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace kavio::llm::managed_limit
