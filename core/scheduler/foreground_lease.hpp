// The foreground lease: gives the owner at the machine priority on the local
// model engine. Interactive surfaces claim a short lease in sys_kv; background
// local text work asks before each unit of work and rests while it stands.
// It is a time limit stored as data, not a lock: nothing needs releasing
// after a crash. The same module answers the two other rest questions of
// local text inference: the owner's quiet hours and the boot grace.
//
// Contract:
// - Every function takes a connection owned by the caller, used on its
//   thread. claim() and release() commit the connection.
// - KeepAlive renews from a thread of its own (kavio-foreground-lease), each
//   pulse on a fresh short-lived connection; the caller's connection never
//   leaves the caller's thread. The clock must outlive the KeepAlive.
// - Unreadable lease, quiet-hours setting or boot stamp count as "not
//   present", "not quiet" and "no grace".
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::scheduler::foreground {

inline constexpr const char* LEASE_KEY = "foreground.until";
inline constexpr const char* HOLDER_KEY = "foreground.holder";
inline constexpr const char* BOOT_KEY = "core.boot_at";
inline constexpr const char* DEFAULT_HOLDER = "interactive";
inline constexpr int DEFAULT_LEASE_SECONDS = 45;
inline constexpr int RENEW_EVERY_SECONDS = DEFAULT_LEASE_SECONDS / 3;
inline constexpr int RENEW_CONNECT_TIMEOUT_MS = 100;
inline constexpr int BOOT_GRACE_SECONDS = 300;

using HolderList = std::optional<std::vector<std::string>>;

// Writes the lease (until = now + seconds, holder) and commits; with
// if_held_by only when no live lease stands or its holder is listed.
bool claim(store::Db& con, const util::Clock& clock, int seconds = DEFAULT_LEASE_SECONDS,
           const std::string& holder = DEFAULT_HOLDER, const HolderList& if_held_by = std::nullopt);
void release(store::Db& con);
bool owner_present(store::Db& con, const util::Clock& clock);
// The live lease's holder ("interactive" when none is stored), or none.
std::optional<std::string> holder(store::Db& con, const util::Clock& clock);

// Background text inference must yield now: remote mode -> no private-text
// consent; otherwise owner_present.
bool yield_text(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// Local text inference must rest: false in a remote mode; otherwise quiet
// hours or boot grace.
bool rest_text(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
bool quiet_compute(const nlohmann::ordered_json& cfg, const util::Clock& clock);
// Why local text inference rests and until when, in the owner's zone (the
// later end when both hold); none while rest_text is false. Every surface
// says it in these words: "model work rests until 06:30 (quiet hours)",
// "model work rests until 00:58 (just started)".
std::optional<std::string> rest_line(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
bool boot_grace(store::Db& con, const util::Clock& clock, int seconds = BOOT_GRACE_SECONDS);

using ConnectionFactory = std::function<std::unique_ptr<store::Db>()>;

// A held owner turn: claims at once and renews every renew_every_seconds
// until the scope ends or another surface takes the lease. Non-copyable.
class KeepAlive {
 public:
  // util::ValueError("renew_every_seconds must be positive") for a
  // non-positive interval.
  KeepAlive(store::Db& con, const util::Clock& clock, std::string holder = DEFAULT_HOLDER,
            HolderList if_held_by = std::nullopt, double renew_every_seconds = RENEW_EVERY_SECONDS,
            ConnectionFactory connection_factory = {});
  ~KeepAlive();
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Set when renewing has stopped (never started, lease lost, scope ended).
  bool finished() const { return state_->finished.load(); }
  // Whether the initial claim was written.
  bool claimed() const { return claimed_; }
  // Waits up to the timeout for the finished signal.
  bool wait_finished(std::chrono::milliseconds timeout) const;

 private:
  struct State {
    std::atomic<bool> finished{false};
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<State> state_;
  bool claimed_ = false;
  std::jthread thread_;
};

}  // namespace kavio::scheduler::foreground
