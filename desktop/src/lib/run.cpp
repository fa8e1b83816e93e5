#include <cstdio>
#include <cstdlib>

#include "lib/shell.hpp"
#include "window/xdg.hpp"

namespace kavio::desktop {

int run() {
  std::string why;
  auto app = window::make_gtk_app(APP_ID, &why);
  if (!app) {
    std::fprintf(stderr, "kavio-desktop: %s\n", why.c_str());
    return 1;
  }
  ShellDeps deps;
  if (const char* url = std::getenv("KAVIO_CORE_URL")) deps.core_url_env = url;
  deps.data_folder = window::app_data_folder(APP_ID);
  deps.resource_folder = window::resource_folder();
  auto autostart = std::make_shared<window::Autostart>(
      APP_ID, "Kavio", deps.resource_folder.value_or(".") + "/kavio-desktop");
  deps.autostart = {[autostart] { return autostart->is_enabled(); }, [autostart] { return autostart->enable(); },
                    [autostart] { return autostart->disable(); }};
  Shell shell(*app, std::move(deps));
  return app->run([&](window::RunEvent event) {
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
}

}  // namespace kavio::desktop
