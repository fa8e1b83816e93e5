/*
 * Takes an update from request to restart. check() and the periodic loop claim busy_ and hand over
 * to start_run(), which puts run() on a thread through spawn(); from then on run() owns the flag
 * and clears it through BusyRelease. A run builds a client of its own and reaches the owner
 * through ask() and tell(), which hold up its thread while a dialog is open.
 */
#include "updates/updates.hpp"

#include "lib/shell_clock.hpp"
#include "shell_log/shell_log.hpp"
#include "supervisor/supervisor.hpp"

namespace kavio::desktop {
namespace {

// Clears BUSY when the run leaves, by any path, unless it is restarting.
struct BusyRelease {
  std::atomic<bool>& busy;
  bool keep = false;
  ~BusyRelease() {
    if (!keep) busy.store(false, std::memory_order_release);
  }
};

}  // namespace

// deps has been moved from by the time clock_ is set, so the clock is read from deps_. This relies
// on deps_ being declared before clock_.
Updates::Updates(UpdatesDeps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : &system_shell_clock()) {}

// The loop goes first, since it can still add workers. The joins wait for a run that has a dialog
// open. Threads started through deps_.spawn are not in workers_, so whoever supplied it has to
// join them before this object goes.
Updates::~Updates() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

bool Updates::claim() {
  bool expected = false;
  // The strong form is needed: a weak exchange may fail with the flag clear and report an idle
  // updater as busy.
  return busy_.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
}

bool Updates::spawn(const char* name, std::function<void()> body) {
  if (deps_.spawn) return deps_.spawn(name, std::move(body));
  std::lock_guard lock(workers_mu_);
  // Finished threads are joined here; each has already left its body.
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // name is kept as a bare pointer, so it must outlive the thread's start; the callers here pass
    // literals. done is shared because the thread and its Worker both use it, and it is set last
    // so that a later join is short.
    std::jthread t([name, body = std::move(body), done] {
      name_thread(name);
      body();
      done->store(true);
    });
    workers_.push_back({std::move(t), done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Updates::start_run(bool interactive) {
  bool started = spawn("kavio-update", [this, interactive] {
    // An exception leaving the thread's function would end the process. When one arrives here,
    // BusyRelease has already cleared the flag.
    try {
      run(interactive);
    } catch (const std::exception& e) {
      log(std::string("updater: ") + e.what());
    } catch (...) {
      log("updater: unexpected failure");
    }
  });
  if (!started) {
    // Nobody else would ever clear the flag: every later check would be refused.
    busy_.store(false, std::memory_order_release);
    log("updater: failed to spawn thread");
  }
}

void Updates::check(bool interactive) {
  if (!claim()) {
    if (interactive && !spawn("kavio-upd-busy", [this] { tell(BUSY_TEXT); }))
      log("updater: failed to spawn thread");
    return;
  }
  start_run(interactive);
}

void Updates::periodic_attempt() {
  if (claim()) start_run(false);
}

void Updates::start_loop() {
  try {
    loop_ = std::jthread([this](std::stop_token stop) {
      name_thread("kavio-updates");
      loop(stop);
    });
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
}

void Updates::loop(std::stop_token stop) {
  auto wake = [&stop] { return stop.stop_requested(); };
  clock_->sleep_for(FIRST_CHECK_DELAY, wake);
  while (!stop.stop_requested()) {
    // If an attempt takes 2 s, the sleep after it is 21,598 s. When nothing is left of the period,
    // the next attempt follows at once.
    auto started = clock_->now();
    periodic_attempt();
    // The period runs from the start of one attempt to the next.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + CHECK_PERIOD - clock_->now());
    if (left.count() > 0) clock_->sleep_for(left, wake);
  }
}

// interactive decides only whether "up to date" and a failed check are shown. The offer and all
// that follows it look the same for a background run.
void Updates::run(bool interactive) {
  // Declared first and so destroyed last: when busy_ turns false, this run's client and offer are
  // already gone.
  BusyRelease release{busy_};
  std::unique_ptr<UpdateClient> client;
  std::optional<UpdateOffer> offer;
  auto fail = [&](const std::exception& e, bool show) {
    log(std::string("updater: ") + e.what());
    if (show) tell(FAILED_TEXT);
  };

  try {
    if (!deps_.make_client) throw UpdateError("this build has no update client");
    client = deps_.make_client();
    if (!client) throw UpdateError("the update client could not be built");
    offer = client->check();
  } catch (const std::exception& e) {
    fail(e, interactive);
    return;
  }
  if (!offer) {
    log("updater: current version is up to date");
    if (interactive) tell("Kavio " + deps_.current_version + " is up to date.");
    return;
  }

  // Notes made of blanks count as missing: "  " leads to the standard sentence. Other notes are
  // shown untrimmed.
  bool has_notes = offer->notes && offer->notes->find_first_not_of(" \t\r\n") != std::string::npos;
  std::string text = "Kavio " + offer->version + " is available.\n\n" +
                     (has_notes ? *offer->notes : std::string("A new Kavio update is available.")) +
                     "\n\nYou can keep using Kavio while it downloads.";
  // A refusal is not remembered, so the next check makes the same offer again.
  if (!ask(text, "Download update")) return;

  log("updater: downloading " + offer->version);
  std::string archive;
  try {
    archive = client->download(*offer);
  } catch (const std::exception& e) {
    fail(e, true);  // the owner asked for this download
    return;
  }
  log("updater: download signature verified");
  if (!ask(READY_TEXT, "Install & Restart")) return;

  // Stopping the core also ends its supervisor, so nothing relaunches it
  // while the app folder is replaced.
  if (deps_.stop_core) deps_.stop_core();
  // The core may be down from here on, so a failed install must not return early; it has to reach
  // the restart below.
  try {
    client->install(*offer, archive);
    log("updater: installed " + offer->version);
  } catch (const std::exception& e) {
    log(std::string("updater: installation failed: ") + e.what());
    tell("The update could not be installed. Kavio will restart. If this continues, download the latest copy from " +
         deps_.download_host + ".");
  }
  // A restart either way, so the new shell starts a fresh core; BUSY goes
  // with the process.
  release.keep = true;
  if (deps_.restart) deps_.restart();
}

window::DialogSpec Updates::dialog(const std::string& text) const {
  // A hidden window comes back so the dialog has something to sit on.
  window::App* app = deps_.app;
  // Captures app and not this, so the closure does not depend on this object still existing when
  // it is run.
  app->dispatch([app] {
    if (auto* main = app->find_window("main")) main->show();
  });
  window::DialogSpec spec;
  spec.title = UPDATES_TITLE;
  spec.text = text;
  spec.parent_label = "main";
  return spec;
}

bool Updates::ask(const std::string& text, const std::string& action) const {
  window::DialogSpec spec = dialog(text);
  spec.confirm_label = action;
  spec.cancel_label = "Later";
  return deps_.app->message_dialog(spec);
}

void Updates::tell(const std::string& text) const { deps_.app->message_dialog(dialog(text)); }

void Updates::log(const std::string& text) const {
  if (deps_.data_folder) {
    std::string logs = *deps_.data_folder + "/logs";
    ensure_private_folder(logs);
    ShellLog(logs + "/shell.log", clock_, deps_.log_to_stderr).line(text);
  } else {
    ShellLog(std::nullopt, clock_, deps_.log_to_stderr).line(text);
  }
}

}  // namespace kavio::desktop
