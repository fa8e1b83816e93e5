#include "connectors/whatsapp/pairing.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "config/profile_paths.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace kavio::connectors::whatsapp::pairing {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* ANNOUNCE = "Scan with WhatsApp > Linked Devices:";
constexpr const char* BUILD_REASON = "the WhatsApp bridge has not been built yet";
constexpr const char* BUILD_STEP = "Build the WhatsApp bridge first (`quendo wa build`), then connect again.";
constexpr std::size_t MAX_LINE = 64 * 1024;

struct PairTexts {
  State state;
  const char* name;
  const char* message;
  const char* next_step;
};

const PairTexts PAIR_TEXTS[] = {
    {State::Idle, "idle", "WhatsApp is not being set up right now.", "Start WhatsApp pairing to link your account."},
    {State::WaitingQr, "waiting_qr", "Starting WhatsApp pairing \xE2\x80\x94 waiting for the code...", ""},
    {State::QrReady, "qr_ready",
     "Scan this code in WhatsApp: open WhatsApp on your phone, then Settings > Linked Devices > Link a Device.",
     "Scan the code with your phone."},
    {State::Paired, "paired", "WhatsApp is linked.", "Nothing \xE2\x80\x94 Kavio is reading WhatsApp again."},
    {State::Failed, "failed", "WhatsApp pairing did not finish.", "Try connecting WhatsApp again."},
    {State::TimedOut, "timed_out", "The pairing window closed before the code was scanned.",
     "Start again to get a fresh code."},
};

const PairTexts& pair_texts(State s) {
  for (const auto& t : PAIR_TEXTS)
    if (t.state == s) return t;
  return PAIR_TEXTS[0];
}

std::string pair_event_reason(const std::string& event) {
  if (event == "err-client-outdated") return "WhatsApp needs the bridge rebuilt before it can link";
  if (event == "err-scanned-without-multidevice") return "turn on multi-device in WhatsApp, then try again";
  if (event == "err-unexpected-state") return "WhatsApp reported an unexpected state \xE2\x80\x94 try again";
  return "pairing did not complete";
}

bool pair_looks_like_code(const std::string& line) {
  if (line.size() < 20 || line.find(',') == std::string::npos) return false;
  for (unsigned char c : line)
    if (std::isspace(c)) return false;
  return true;
}

ordered_json pair_payload(State s, const std::string& qr, std::optional<long long> expires,
                          const std::optional<std::string>& next_step, const std::optional<std::string>& reason) {
  const PairTexts& t = pair_texts(s);
  ordered_json p = ordered_json::object();
  p["state"] = t.name;
  p["qr"] = s == State::QrReady ? ordered_json(qr) : ordered_json();
  p["message"] = t.message;
  p["expires_in_seconds"] = s == State::QrReady && expires ? ordered_json(*expires) : ordered_json();
  p["next_step"] = next_step ? *next_step : std::string(t.next_step);
  p["reason"] = (s == State::Failed || s == State::TimedOut) && reason ? ordered_json(*reason) : ordered_json();
  return p;
}

class SystemRestarter final : public ServiceRestarter {
 public:
  bool restart() override {
    util::ProcessOptions o;
    o.timeout = std::chrono::seconds(10);
    o.merge_stderr = true;
#ifdef __APPLE__
    const auto r = util::run_process({"/bin/launchctl", "kickstart", "-k",
                                      "gui/" + std::to_string(::getuid()) + "/" + BRIDGE_LABEL}, o);
#else
    const auto r = util::run_process({"systemctl", "--user", "restart", std::string(BRIDGE_LABEL) + ".service"}, o);
#endif
    return r.exit_code == 0;
  }
  std::string manual_command() const override {
#ifdef __APPLE__
    return std::string("launchctl kickstart -k gui/$UID/").append(BRIDGE_LABEL);
#else
    return std::string("systemctl --user restart ").append(BRIDGE_LABEL).append(".service");
#endif
  }
};

std::mutex g_restarter_mu;
std::shared_ptr<ServiceRestarter> g_restarter;

std::mutex g_registry_mu;
std::map<std::string, std::shared_ptr<PairingSession>>& pair_registry() {
  static std::map<std::string, std::shared_ptr<PairingSession>> r;
  return r;
}

std::string pair_store_or_default(const std::optional<std::string>& store) {
  return store && !store->empty() ? *store : paths::LEGACY_SESSION();
}

}  // namespace

const char* state_name(State s) { return pair_texts(s).name; }

std::optional<bool> already_paired(const std::optional<std::string>& store) {
  const std::string path = pair_store_or_default(store);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  sqlite3* db = nullptr;
  // Read-only: a running bridge is never locked out and no file is created.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    if (db) sqlite3_close_v2(db);
    return std::nullopt;
  }
  sqlite3_busy_timeout(db, 1000);
  std::optional<bool> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM tobrin_device WHERE jid IS NOT NULL", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_int64(st, 0) > 0;
  if (st) sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

std::shared_ptr<ServiceRestarter> system_restarter() { return std::make_shared<SystemRestarter>(); }

void set_restarter_for_testing(std::shared_ptr<ServiceRestarter> restarter) {
  std::lock_guard<std::mutex> lock(g_restarter_mu);
  g_restarter = std::move(restarter);
}

PairingSession::PairingSession(Options options)
    : store_(pair_store_or_default(options.store)),
      clock_(options.clock),
      window_(options.window),
      starter_(std::move(options.starter)),
      restarter_(std::move(options.restarter)) {
  if (options.bridge) bridge_ = *options.bridge;
  else bridge_ = find_program("tarvel").value_or("");
  spool_ = options.spool && !options.spool->empty() ? *options.spool
                                                     : (fs::path(paths::LEGACY_SPOOL()) / "whatsapp").string();
  if (!clock_) clock_ = std::make_shared<util::SystemClock>();
  if (!restarter_) {
    std::lock_guard<std::mutex> lock(g_restarter_mu);
    restarter_ = g_restarter ? g_restarter : system_restarter();
  }
  if (!starter_) {
    starter_ = [](const std::vector<std::string>& argv, int* error) {
      Child::Options o;
      o.output = Child::Output::PipeMerged;
      return Child::start(argv, child_environment(), o, error);
    };
  }
}

PairingSession::~PairingSession() = default;

bool PairingSession::terminal_locked() const {
  return state_ == State::Paired || state_ == State::Failed || state_ == State::TimedOut;
}

State PairingSession::state() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

bool PairingSession::running() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::WaitingQr || state_ == State::QrReady;
}

std::optional<int> PairingSession::child_pid() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

std::shared_ptr<PairingSession> PairingSession::start() {
  auto self = shared_from_this();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ != State::Idle) return self;
  }
  if (already_paired(store_) == true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      state_ = State::Paired;
      cv_.notify_all();
    }
    after_pairing();
    return self;
  }
  // The bridge creates its store on this first run; its folder is private.
  std::error_code ec;
  const fs::path folder = fs::path(store_).parent_path();
  if (!folder.empty() && !fs::exists(folder, ec) && fs::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
  std::shared_ptr<Child> child;
  if (!bridge_.empty()) {
    int error = 0;
    child = starter_({bridge_, "-pair", "-session", store_, "-spool", spool_}, &error);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!child) {
    state_ = State::Failed;
    reason_ = BUILD_REASON;
    next_step_ = BUILD_STEP;
    cv_.notify_all();
    return self;
  }
  child_ = child;
  started_ = clock_->now();
  state_ = State::WaitingQr;
  cv_.notify_all();
  std::thread([self, child] { self->read_output(child); }).detach();
  return self;
}

void PairingSession::read_output(std::shared_ptr<Child> child) {
  std::string pending;
  bool announced = false;
  bool overlong = false;
  auto handle = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool was_announced = announced;
    announced = false;
    if (line == ANNOUNCE) {
      announced = true;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (was_announced && pair_looks_like_code(line)) {
      if (!terminal_locked()) {
        state_ = State::QrReady;
        qr_ = line;
        cv_.notify_all();
      }
      return;
    }
    if (line.rfind("pairing:", 0) == 0) {
      if (terminal_locked()) return;
      const std::string event = util::trim(line.substr(8));
      if (event == "success") {
        state_ = State::Paired;
        qr_.clear();
      } else if (event == "timeout") {
        state_ = State::TimedOut;
        reason_ = "the pairing window expired";
      } else {
        state_ = State::Failed;
        reason_ = pair_event_reason(event);
      }
      cv_.notify_all();
    }
    // Anything else (diagnostics, the drawn QR, closing remarks) is never shown.
  };
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child->output(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!overlong) handle(pending);
        pending.clear();
        overlong = false;
      } else if (pending.size() < MAX_LINE) {
        pending += buf[i];
      } else {
        overlong = true;
      }
    }
  }
  if (!pending.empty() && !overlong) handle(pending);
  bool paired = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    paired = state_ == State::Paired;
    if (terminal_locked()) {
      cv_.notify_all();
    }
  }
  if (!paired) {
    bool terminal = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      terminal = terminal_locked();
    }
    if (!terminal) {
      const auto status = child->wait_for(std::chrono::seconds(5));
      std::lock_guard<std::mutex> lock(mu_);
      if (!terminal_locked()) {
        if (status && *status != 0) {
          state_ = State::Failed;
          reason_ = "the WhatsApp bridge stopped unexpectedly";
        } else {
          state_ = State::TimedOut;
          reason_ = "pairing ended before the code was scanned";
        }
        cv_.notify_all();
      }
    }
  }
  if (paired) after_pairing();
  child->wait_for(std::chrono::seconds(5));
}

void PairingSession::after_pairing() {
  // Only the home-folder store's bridge runs under its own service; any
  // other store's reader is started by the core's supervisor at its next tick.
  if (store_ != paths::LEGACY_SESSION()) return;
  if (restarter_->restart()) return;
  std::lock_guard<std::mutex> lock(mu_);
  next_step_ = "I couldn't restart my WhatsApp reader myself \xE2\x80\x94 quit and reopen Kavio, or run: " +
               restarter_->manual_command();
  cv_.notify_all();
}

ordered_json PairingSession::status() {
  std::shared_ptr<Child> to_stop;
  ordered_json payload;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = clock_->now();
    std::optional<long long> left;
    if ((state_ == State::WaitingQr || state_ == State::QrReady) && started_) {
      const auto elapsed = now - *started_;
      if (elapsed > window_) {
        state_ = State::TimedOut;
        reason_ = "the pairing window expired";
        qr_.clear();
        to_stop = child_;
        cv_.notify_all();
      } else {
        const auto rest = std::chrono::duration_cast<std::chrono::seconds>(window_ - elapsed).count();
        left = std::max<long long>(0, rest);
      }
    }
    payload = pair_payload(state_, qr_, left, next_step_, reason_);
  }
  if (to_stop) to_stop->stop(std::chrono::seconds(5));
  return payload;
}

void PairingSession::cancel() {
  std::shared_ptr<Child> to_stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::WaitingQr && state_ != State::QrReady) return;
    state_ = State::Failed;
    reason_ = "pairing was cancelled";
    qr_.clear();
    to_stop = child_;
    cv_.notify_all();
  }
  if (to_stop) to_stop->stop(std::chrono::seconds(5));
}

bool PairingSession::wait(const std::function<bool(State)>& predicate, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return predicate(state_); });
}

std::shared_ptr<PairingSession> start_pairing(Options options) {
  const std::string key = pair_store_or_default(options.store);
  options.store = key;
  std::lock_guard<std::mutex> lock(g_registry_mu);
  auto& reg = pair_registry();
  if (auto it = reg.find(key); it != reg.end() && it->second->running()) return it->second;
  auto session = std::make_shared<PairingSession>(std::move(options));
  reg[key] = session;
  return session->start();
}

std::shared_ptr<PairingSession> current_session(const std::optional<std::string>& store) {
  std::lock_guard<std::mutex> lock(g_registry_mu);
  auto& reg = pair_registry();
  auto it = reg.find(pair_store_or_default(store));
  return it == reg.end() ? nullptr : it->second;
}

ordered_json status(const std::optional<std::string>& store) {
  if (auto s = current_session(store); s && s->state() != State::Idle) return s->status();
  const State s = already_paired(pair_store_or_default(store)) == true ? State::Paired : State::Idle;
  return pair_payload(s, "", std::nullopt, std::nullopt, std::nullopt);
}

void reset() {
  std::map<std::string, std::shared_ptr<PairingSession>> all;
  {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    all.swap(pair_registry());
  }
  for (auto& [store, session] : all) session->cancel();
}

}  // namespace kavio::connectors::whatsapp::pairing
