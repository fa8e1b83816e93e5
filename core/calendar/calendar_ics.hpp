// ICS feeds: calendars read through their secret iCalendar addresses, one
// Keychain item per calendar (service "quendo-ics", account = the display
// name). The address lives only inside _fetch_one: no failure, log line,
// heartbeat or feed record carries it; failures name the calendar only.
// Each feed is read in turn and isolated: a failed one is recorded and
// left out of the reconcile, so its rows stay.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/calendar_caldav.hpp"
#include "calendar/raw_occurrence.hpp"
#include "keychain/keychain.hpp"
#include "net/reply_caps.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::ics {

inline constexpr const char* KEYCHAIN_SERVICE = "quendo-ics";
inline constexpr std::size_t MAX_FEED_BYTES = net::ICS_FEED_MAX_BYTES;
inline constexpr std::size_t MAX_NAME_CHARS = 100;

// One calendar's failure: `reason` is no_keychain_entry, http_status,
// fetch_failed or parse_failed; `error_class` a code word, never a text.
class FeedError : public ConnectorError {
 public:
  FeedError(const std::string& message, std::string reason, std::optional<std::string> error_class)
      : ConnectorError(message), reason_(std::move(reason)), error_class_(std::move(error_class)) {}
  const std::string& reason() const { return reason_; }
  const std::optional<std::string>& error_class() const { return error_class_; }

 private:
  std::string reason_;
  std::optional<std::string> error_class_;
};

// 'name', or "name" when the name holds a single quote.
std::string quoted_name(const std::string& name);

struct HttpReply {
  int status = 0;
  std::string body;
};
// GET of an address; throws net::HttpError for a transport failure.
using HttpGetter = std::function<HttpReply(const std::string& url)>;
using Runner = platform::keychain::KeychainRunner;

// The default getter: 20 s, redirects to https only (loopback http only
// from loopback), at most 5, bodies up to 16 MiB, trust from ca_file.
HttpGetter default_getter(const std::string& ca_file);
// The platform's Keychain runner with a 10 s deadline.
Runner default_runner();

// `left_out` (when given) counts the events left out for repeating too often.
std::vector<RawOccurrence> _fetch_one(const std::string& name, util::Instant start, util::Instant end,
                                      const Runner& runner, const HttpGetter& getter, const std::string& zone = "UTC",
                                      std::size_t* left_out = nullptr);

// The line for each event a read left out; names the calendar only.
void report_left_out(const std::string& name, std::size_t count);

// With neither a runner nor a getter, each feed is read through the native
// sources server; otherwise _fetch_one runs here with the given or default
// runner and getter.
long long sync_calendar(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                        const Runner& runner = {}, const HttpGetter& getter = {}, int window_days = 7);

}  // namespace kavio::calendar::ics
