// Linking the reader's WhatsApp session from the window: one pairing run of
// `tarvel -pair` per session store, its output read line by line into an
// owner-safe status (the QR payload, fixed texts, reasons). Nothing here
// sends anything; the store is only counted, read-only.
//
// Every transition of a session happens under its own lock and condition
// variable; the registry of sessions (one per store path) has one lock for
// the process. The pairing window is enforced lazily by status(), against
// the injected clock. Sessions are shared objects: the registry and the
// run's reader thread each hold one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "connectors/whatsapp/programs.hpp"
#include "util/clock.hpp"

namespace kavio::connectors::whatsapp::pairing {

// The per-user service label of the home-folder bridge.
inline constexpr const char* BRIDGE_LABEL = "com.quendo.tarvel";
inline constexpr std::chrono::seconds WINDOW{180};

// Whether the store holds a linked device: true, false, or none (cannot tell).
std::optional<bool> already_paired(const std::optional<std::string>& store = std::nullopt);

// Restarts the home-folder bridge after pairing (its own per-user service).
class ServiceRestarter {
 public:
  virtual ~ServiceRestarter() = default;
  virtual bool restart() = 0;
  // The owner's own way when restart() failed, as a command.
  virtual std::string manual_command() const = 0;
};
// The platform's service manager (launchd on the Mac, a systemd user unit elsewhere).
std::shared_ptr<ServiceRestarter> system_restarter();
// Replaces the restarter every later session uses; none restores the system's.
void set_restarter_for_testing(std::shared_ptr<ServiceRestarter> restarter);

// Starts `argv` with its output on a pipe that also carries standard error.
using ProcessStarter =
    std::function<std::unique_ptr<Child>(const std::vector<std::string>& argv, int* error)>;

struct Options {
  std::optional<std::string> bridge;   // none: find_program("tarvel")
  std::optional<std::string> store;    // none: the home-folder session
  std::optional<std::string> spool;    // none: the home-folder spool's whatsapp folder
  std::shared_ptr<const util::Clock> clock;   // none: the system clock
  std::chrono::seconds window = WINDOW;
  ProcessStarter starter;              // empty: a real child, allow-listed environment
  std::shared_ptr<ServiceRestarter> restarter;   // empty: the system's
};

enum class State { Idle, WaitingQr, QrReady, Paired, Failed, TimedOut };
const char* state_name(State s);

class PairingSession : public std::enable_shared_from_this<PairingSession> {
 public:
  explicit PairingSession(Options options);
  ~PairingSession();
  PairingSession(const PairingSession&) = delete;
  PairingSession& operator=(const PairingSession&) = delete;

  // A no-op unless idle.
  std::shared_ptr<PairingSession> start();
  // Always the six keys: state, qr, message, expires_in_seconds, next_step, reason.
  nlohmann::ordered_json status();
  void cancel();
  // Whether the predicate over the state became true within the timeout.
  bool wait(const std::function<bool(State)>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(2));

  State state();
  bool running();
  const std::string& store() const { return store_; }
  // The child's pid while a run holds one (tests watch it).
  std::optional<int> child_pid();

 private:
  void read_output(std::shared_ptr<Child> child);
  void after_pairing();
  void end_child_locked(std::unique_lock<std::mutex>& lock);
  bool terminal_locked() const;

  std::string bridge_, store_, spool_;
  std::shared_ptr<const util::Clock> clock_;
  std::chrono::seconds window_;
  ProcessStarter starter_;
  std::shared_ptr<ServiceRestarter> restarter_;

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Idle;
  std::string qr_;
  std::optional<std::string> reason_, next_step_;
  std::optional<util::Instant> started_;
  std::shared_ptr<Child> child_;
};

// The running session for the store unchanged, or a new one (replacing a
// terminal one), started and registered.
std::shared_ptr<PairingSession> start_pairing(Options options);
std::shared_ptr<PairingSession> current_session(const std::optional<std::string>& store = std::nullopt);
// A registered session's payload once it left idle; else paired or idle by the store.
nlohmann::ordered_json status(const std::optional<std::string>& store = std::nullopt);
// Cancels and forgets every session (and so ends every pairing child).
void reset();

}  // namespace kavio::connectors::whatsapp::pairing
