// The owner's custom feeds: each enabled connection with a poll binding has
// its read tool called on schedule and the result mapped by a typed adapter.
// messages_v1 and observations_v1 pages are in the core's own shape and go
// through the message spool's record gate or the observation receiver, one
// page per transaction; notes_v1 and tasks_v1 results are mapped into the
// fixed fields of `external_items`. Everything read is outside text, stored
// as data and never followed as an instruction. Without a binding nothing is
// imported.
//
// Every call runs on the caller's connection and thread and commits its own
// changes; only the tool call leaves the machine.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/invoke.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::mcp::feeds {

const std::vector<std::string>& ADAPTERS();   // notes_v1, tasks_v1
std::string KIND(const std::string& adapter);   // notes, tasks; "" for others
inline constexpr std::size_t MAX_ITEMS = 256;
inline constexpr std::size_t MAX_EXCERPT = 280;
inline constexpr std::size_t MAX_TITLE = 300;
inline constexpr std::size_t MAX_PARENT = 300;
inline constexpr std::size_t MAX_ID = 200;
inline constexpr std::size_t MAX_STATE = 80;
inline constexpr std::size_t MAX_IDENTIFIER = 40;
inline constexpr std::size_t MAX_URL = 2000;
inline constexpr std::size_t MAX_CURSOR = 4096;
inline constexpr const char* STREAM = "feed";
// A finished task by its lower-cased, trimmed state.
const std::vector<std::string>& CLOSED_STATES();

// A provider result that breaks an adapter's contract; code() is the reason.
class FeedFailure : public std::runtime_error {
 public:
  explicit FeedFailure(const std::string& code) : std::runtime_error(code) {}
  const char* code() const noexcept { return what(); }
};

// The connection's binding: the manifest's own `poll`, else the catalogue's
// for this id; none without either.
std::optional<Json> binding(const std::string& connection_id, const Json& manifest);

// What the observation receiver did with one envelope.
enum class Landed { Inserted, Duplicate, Refused };
// Lands one observation envelope without committing. Supplied by the
// observation room.
using ObservationIntake = std::function<Landed(store::Db& con, const Json& envelope, const util::Clock& clock)>;

struct Intakes {
  ObservationIntake observation;
  ReadCall read = default_read_call();
};

// What one poll did: the feeds it read (enabled, bound, allowed), and each
// one that failed with its reason (a failure code such as "result_limit",
// "cursor_limit" or "feed_contract_mismatch").
struct FeedFault {
  std::string connection_id, reason;
};
struct PollReport {
  std::size_t polled = 0;
  std::vector<FeedFault> failed;
};

// Polls every enabled connection with a binding, in id order; the rows
// imported (messages and observations inserted, external items new or
// changed). ConnectionFailure "one_or_more_feeds_failed" after all were
// tried when a messages_v1 or observations_v1 feed failed. Given a report,
// it is filled as the feeds are read, also when the poll raises.
long long poll(store::Db& con, const Json& cfg, const util::Clock& clock, const Intakes& intakes = {},
               PollReport* report = nullptr);

struct ConnectionRow {
  std::string id;
  Json inventory = Json::object();
};

// One notes_v1 or tasks_v1 read; the external_items rows new or changed.
// A provider-side fault is recorded on the connection and never raised;
// given `fault`, its reason is put there.
long long poll_connection(store::Db& con, const util::Clock& clock, const ConnectionRow& row, const Json& manifest,
                          const Json& spec, const ReadCall& read = default_read_call(), std::string* fault = nullptr);

// True without an `oauth` block; else whether the grant of its account is
// still held (no grant store in this build: false).
bool has_grant(const Json& manifest);

struct Parsed {
  std::vector<Json> items;           // mapped fields, `id` first
  std::optional<std::string> next;   // next-page cursor
};

// FeedFailure "feed_contract_mismatch" for a result outside the contract.
Parsed parse(const std::string& adapter, const Json& value, const Json& spec);
Json map_note(const Json& item);
Json map_task(const Json& item, bool owner_only);
std::optional<std::string> next_cursor(const Json& value);
// The binding's arguments with the state's `since` and `page` put at the
// binding's dotted paths.
Json arguments(const Json& spec, const Json& state);

// The row's payload: the mapped fields but the id, keys sorted, non-ASCII kept.
std::string payload(const Json& mapped);

// The owner's reconcile of records refused as changed: their receipts take
// the new fingerprints and the conflicts are cleared; the stored copies keep
// their first content. The number reconciled; connections::InvalidRequest
// "Unknown connection" without a row.
long long reconcile(store::Db& con, const util::Clock& clock, const std::string& connection_id);

}  // namespace kavio::mcp::feeds
