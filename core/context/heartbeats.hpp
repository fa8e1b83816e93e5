// The one liveness table of every connector (`heartbeats`): five write
// forms, each an upsert on the connector (or a delete), and the stale rule.
// Writes open the implicit transaction; the writer commits with its own
// unit of work. The table holds times and short notes, never content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::context::heartbeats {

inline constexpr const char* EPOCH = "1970-01-01T00:00:00Z";

struct Heartbeat {
  std::string connector;
  std::string last_ok;                    // "" reads as never seen
  std::optional<std::string> last_error;
};

// Seen working now: last_ok moves, the note clears.
void success(store::Db& con, const util::Clock& clock, std::string_view connector);
// A failure note; an earlier last_ok survives. A first row carries the
// epoch, or the empty text where the writer asks for it.
void failure(store::Db& con, std::string_view connector, std::string_view note, bool empty_first_ok = false);
// A run that worked at `at` with an optional note: both columns replaced.
void run(store::Db& con, std::string_view connector, std::string_view at, const std::optional<std::string>& note);
// last_ok moves to `at`; an earlier note stays.
void touch(store::Db& con, std::string_view connector, std::string_view at);
// Forgets the connector: the next read is never seen.
void reset(store::Db& con, std::string_view connector);

std::optional<Heartbeat> get(store::Db& con, std::string_view connector);
std::vector<Heartbeat> all(store::Db& con);   // by connector

// Silent for a day or more: no row, an empty or unreadable last_ok, or one
// more than 24 hours before now. Enabled and idle-by-choice are the
// caller's tests.
bool stale(const std::optional<Heartbeat>& row, const util::Clock& clock);

// What the owner reads for a connector: "Mail", "WhatsApp", "Computer
// activity". A native tool server reads as its source's tools. A connector
// with no label reads "something Kavio noticed", and the missing label is
// logged once per process. Safe from any thread.
inline constexpr const char* UNLABELLED = "something Kavio noticed";
std::string label(std::string_view connector);

}  // namespace kavio::context::heartbeats
