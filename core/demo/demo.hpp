// The demo profile: a fresh database filled with one fictional week of an
// owner's life, so the assistant can be shown without real data. The seed
// drives the real promise ledger and day agenda with a fixed clock and calls
// no model. It refuses any database that already holds a message or a
// promise, and it marks the database as a demo (`sys_kv` `demo.profile`)
// before writing anything, so a seed that fails part-way still reads as
// fiction and still blocks a second seed. No message or chat turn is dated
// after the clock's instant.
//
// Runs on the caller's connection and thread; each step commits its own rows.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::demo {

inline constexpr std::uint32_t DEFAULT_SEED = 20260718;
inline constexpr const char* MARK_KEY = "demo.profile";
inline constexpr const char* SEEDING = "seeding";

struct DemoSummary {
  std::string owner, place;
  std::int64_t messages = 0, chats = 0, promises = 0, promises_open = 0, promises_kept = 0,
               promises_renegotiated = 0, relationship_profiles = 0, calendar_events = 0, agenda_id = 0,
               agenda_blocks = 0, protected_intentions = 0, chat_turns = 0;
  std::string seeded_at;
  std::string describe() const;
};

class DemoRefused : public util::DomainError {
 public:
  explicit DemoRefused(const std::string& message) : util::DomainError("demo_refused", message) {}
};

DemoSummary seed(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                 std::uint32_t seed = DEFAULT_SEED);

// The `demo seed` command: the summary on standard output and 0, or
// "quendo: <refusal>" on standard error and 1.
int seed_command(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::ostream& out,
                 std::ostream& err);

}  // namespace kavio::demo
