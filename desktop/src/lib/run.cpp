#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/shell.hpp"
#include "updates/client.hpp"
#include "updates/updates.hpp"
#include "window/xdg.hpp"

namespace kavio::desktop {

namespace {

// The toolkit ends the process at once when it loses its display; the core's
// group must still be stopped then, so the display-lost hook reaches the live
// shell.
std::atomic<Shell*> g_live_shell{nullptr};

void stop_live_core() {
  if (Shell* shell = g_live_shell.exchange(nullptr)) shell->stop_core();
}

}  // namespace

int run() {
  std::string why;
  auto app = window::make_gtk_app(APP_ID, &why);
  if (!app) {
    // Building the app is the step that fails without a display; the second
    // line says why.
    std::fprintf(stderr, "error while building Kavio Desktop\nkavio-desktop: %s\n", why.c_str());
    return 1;
  }
  std::optional<std::string> data_folder = window::app_data_folder(APP_ID);
  std::optional<std::string> resource_folder = window::resource_folder();
  std::string program = resource_folder.value_or(".") + "/kavio-desktop";
  std::atomic<bool> restart{false};
  int code = 0;
  {
    ShellDeps deps;
    if (const char* url = std::getenv("KAVIO_CORE_URL")) deps.core_url_env = url;
    deps.data_folder = data_folder;
    deps.resource_folder = resource_folder;
    auto autostart = std::make_shared<window::Autostart>(APP_ID, "Kavio", program);
    deps.autostart = {[autostart] { return autostart->is_enabled(); }, [autostart] { return autostart->enable(); },
                      [autostart] { return autostart->disable(); }};
    Updates* updates_ptr = nullptr;  // set below; both die before the loop could call them
    deps.check_updates = [&updates_ptr] {
      if (updates_ptr) updates_ptr->check(true);
    };
    deps.start_updates = [&updates_ptr] {
      if (updates_ptr) updates_ptr->start_loop();
    };
    Shell shell(*app, std::move(deps));
    g_live_shell = &shell;
    window::set_display_lost_hook(stop_live_core);

    // Declared after the shell: its threads reach the shell's core handle,
    // so it is joined first.
    UpdatesDeps ud;
    ud.app = app.get();
    ud.data_folder = data_folder;
    ud.current_version = APP_VERSION;
    ud.make_client = [settings = default_updater_settings(APP_VERSION, resource_folder.value_or(""))] {
      return make_update_client(settings);
    };
    ud.stop_core = [&shell] { shell.stop_core(); };
    // The new copy starts once this process has left its event loop.
    ud.restart = [&restart, &app] {
      restart = true;
      app->request_exit(0);
    };
    ud.download_host = update_download_host();
    Updates updates(std::move(ud));
    updates_ptr = &updates;

    code = app->run([&](window::RunEvent event) {
      if (event == window::RunEvent::Ready) {
        try {
          shell.setup();
        } catch (const SetupError& e) {
          std::fprintf(stderr, "kavio-desktop: %s\n", e.what());
          app->request_exit(1);
        }
      }
      shell.on_run_event(event);
    });
    g_live_shell = nullptr;
  }
  if (!restart) return code;
  app.reset();
  char* argv[] = {program.data(), nullptr};
  ::execv(program.c_str(), argv);
  std::fprintf(stderr, "kavio-desktop: could not restart: %s\n", std::strerror(errno));
  return 1;
}

}  // namespace kavio::desktop
