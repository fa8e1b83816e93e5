/*
 * Ties the window, the tray, the core process and the health watch into one running app. setup()
 * runs once the toolkit is ready: it fixes the core URL, opens the window, starts the watch and
 * then builds the tray; after a SetupError, the Exit event and the destructor end what was already
 * started. Finished core pages raise a shared counter, which is how the watch on its own thread
 * learns that a navigation succeeded.
 */
#include "lib/shell.hpp"

#include "lib/assets.hpp"
#include "lib/probe.hpp"
#include "lib/shell_clock.hpp"
#include "lib/url.hpp"

namespace kavio::desktop {

Shell::Shell(window::App& app, ShellDeps deps)
    : app_(app), deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : &system_shell_clock()) {
  if (!deps_.probe) deps_.probe = [](const std::string& url) { return core_is_compatible(url); };
}

Shell::~Shell() {
  // The watch ends before the core is stopped here, so it cannot see the core go down and send the
  // window to recovery. The join also waits for a probe still in progress.
  health_.request_stop();
  if (health_.joinable()) health_.join();
  if (core_) core_->stop();
}

void Shell::setup() {
  // 1-2: the log first, so every later decision is on record.
  if (deps_.data_folder) {
    std::string logs = *deps_.data_folder + "/logs";
    ensure_private_folder(logs);
    log_ = ShellLog(logs + "/shell.log", clock_, deps_.log_to_stderr);
  } else {
    log_ = ShellLog(std::nullopt, clock_, deps_.log_to_stderr);
  }
  log_.line(std::string("shell ") + APP_VERSION + " starting");

  // 3-4: attach only to a loopback http core; anything else is ignored.
  std::optional<std::string> attach_url;
  if (deps_.core_url_env && is_loopback_core_url(*deps_.core_url_env)) attach_url = normalize_url(*deps_.core_url_env);
  const bool attach = attach_url.has_value();
  if (attach) {
    // The window goes where the parser says, not where the text seemed to point.
    core_url_ = entry_url_ = *attach_url;
  } else {
    // Both folders are required just for starting a core; when attaching, a missing data folder
    // merely means no log file.
    if (!deps_.data_folder) throw SetupError("app data folder is not available");
    if (!deps_.resource_folder) throw SetupError("resource folder is not available");
    std::string program = find_core_program(*deps_.resource_folder);
    std::uint16_t port = 0;
    try {
      port = free_port();
    } catch (const std::exception& e) {
      // SetupError is the type run() catches around setup(), to print the message and exit with
      // code 1.
      throw SetupError(e.what());
    }
    std::string token = random_token();
    // The token goes only to the core we start, on the port we chose.
    core_ = supervise(spawn_plan(program, *deps_.data_folder, port, token), deps_.launcher, *clock_);
    // The URL without the token serves for probing and for recognising core pages; the window is
    // sent to entry_url_.
    core_url_ = "http://127.0.0.1:" + std::to_string(port) + "/";
    entry_url_ = "http://127.0.0.1:" + std::to_string(port) + "/auth?token=" + token;
  }
  log_.line((attach ? "attaching to core at " : "spawned core at ") + redact_url(core_url_));

  // 6-7: the main window on the start page.
  app_.set_local_assets(serve_local_asset);
  // By now core_url_ must be set and the local assets registered: the first page uses the local
  // scheme, and its load events reach on_page_load().
  window::WindowSpec spec{"main", "Kavio", 1280, 820, 900, 620, start_page_url(app_.local_scheme())};
  window::WindowHandlers handlers{
      [this](window::Window& w, const std::string& url, window::PageLoad kind) { on_page_load(w, url, kind); },
      [this](window::Window& w) { on_close_requested(w); }};
  window::Window* main = app_.create_window(spec, std::move(handlers));
  if (!main) throw SetupError("main window could not be built");

  // 8: the health watch.
  HealthWatchInputs inputs{main, core_url_, entry_url_, recovery_url(app_.local_scheme()), log_, pages_};
  try {
    // The thread captures copies and not this; it shares pages_ with on_page_load(), and the
    // window and clock behind the copied pointers must outlive it.
    health_ = std::jthread([inputs, probe = deps_.probe, clock = clock_](std::stop_token stop) {
      name_thread("kavio-health");
      run_health_watch(inputs, probe, *clock, stop);
    });
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }

  // 9-10: the tray and the app menu's update item.
  build_tray();
  if (deps_.check_updates) {
    // A platform without an application menu (the GTK app) has nowhere to
    // insert the item; that is not a failure, the tray item remains.
    app_.set_app_menu({{"app-check-updates", "Check for Updates\u2026"}}, [this](const std::string& id) {
      if (id == "app-check-updates" && deps_.check_updates) deps_.check_updates();
    });
  }
  if (deps_.start_updates) deps_.start_updates();
}

void Shell::stop_core() {
  // When attached, core_ is null and the foreign core is left running. The display-lost hook, the
  // updater, the Exit event and the destructor can all stop the core, so stop() has to bear
  // repeated calls.
  if (core_) core_->stop();
}

void Shell::on_page_load(window::Window&, const std::string& url, window::PageLoad kind) {
  // Counting a local page, or a load that has just started, would make the watch take a navigation
  // as successful when no core page came.
  if (kind == window::PageLoad::Finished && is_core_page(url, core_url_)) pages_->fetch_add(1);
  log_.line(std::string("page ") + (kind == window::PageLoad::Started ? "started" : "finished") + ": " +
            redact_url(url));
}

void Shell::on_close_requested(window::Window& w) {
  // The window is never closed while the app runs; the page keeps its state.
  if (auto* same = app_.find_window(w.label())) same->eval_script(HIDDEN_EVENT_JS);
  w.hide();
}

void Shell::show_main() {
  window::Window* main = app_.find_window("main");
  if (!main) return;
  main->show();
  main->eval_script(SHOWN_EVENT_JS);
  main->focus();
}

void Shell::on_run_event(window::RunEvent event) {
  switch (event) {
    case window::RunEvent::Exit:
      // Asks the watch to end without joining it, so a probe in progress does not delay stopping
      // the core; the destructor joins.
      health_.request_stop();
      if (core_) core_->stop();
      break;
    case window::RunEvent::Reopen: {
      window::Window* main = app_.find_window("main");
      if (main && !main->is_visible()) show_main();
      break;
    }
    case window::RunEvent::Ready:
      break;
  }
}

void Shell::build_tray() {
  bool registered = false;
  // No answer from the autostart service counts as not registered, so the item starts unmarked.
  if (deps_.autostart.is_enabled) registered = deps_.autostart.is_enabled().value_or(false);
  const Icon& icon = app_icon();
  if (icon.rgba.empty()) panic("bundled app icon");
  window::TraySpec spec{"kavio-tray",
                        icon.rgba,
                        icon.width,
                        icon.height,
                        {{"show", "Show Kavio"},
                         {"check-updates", "Check for Updates\u2026"},
                         {"test-notification", "Send test notification"},
                         {"toggle-autostart", "Start at login", true, registered},
                         {"quit", "Quit Kavio"}}};
  bool ok = app_.set_tray(spec, [this](const std::string& id) {
    // The ids must match those in the spec above; an unknown id does nothing.
    if (id == "show") handle_tray_action(TrayAction::Show);
    else if (id == "check-updates") handle_tray_action(TrayAction::CheckForUpdates);
    else if (id == "test-notification") handle_tray_action(TrayAction::TestNotification);
    else if (id == "toggle-autostart") handle_tray_action(TrayAction::ToggleAutostart);
    else if (id == "quit") handle_tray_action(TrayAction::Quit);
  });
  if (!ok) throw SetupError("tray could not be built");
}

void Shell::handle_tray_action(TrayAction action) {
  switch (action) {
    case TrayAction::Show:
      show_main();
      break;
    case TrayAction::TestNotification:
      app_.notify("Kavio", "Notifications reach you from the app itself.");
      break;
    case TrayAction::CheckForUpdates:
      if (deps_.check_updates) deps_.check_updates();
      break;
    case TrayAction::ToggleAutostart: {
      auto& a = deps_.autostart;
      if (!a.is_enabled || !a.enable || !a.disable) break;
      // The service's answer decides, not the mark.
      bool registered = a.is_enabled().value_or(false);
      bool now_registered = !registered;
      bool ok = registered ? a.disable() : a.enable();
      // If registered was true, a successful disable() clears the mark; if the call fails, the
      // mark is not touched.
      if (ok) app_.set_menu_item_checked("toggle-autostart", now_registered);
      break;
    }
    case TrayAction::Quit:
      // The core is not stopped here: that is done on the Exit event and in the destructor.
      app_.request_exit(0);
      break;
  }
}

}  // namespace kavio::desktop
