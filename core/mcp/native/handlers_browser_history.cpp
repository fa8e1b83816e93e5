// browser_history: new visits of one configured browser profile, read from a
// copy of its history file. A page ends on a whole visit time. A missing file
// or a refused open is an answer (its status word), not a failure, so the
// core can tell the owner which one it was.
#include "connectors/browser/history_mirror.hpp"
#include "mcp/native/context.hpp"
#include "mcp/native/handlers.hpp"

namespace kavio::mcp::native_server::handlers {

namespace browser = connectors::browser;

Json browser_history(const Json& args) {
  auto id = args.find("browser");
  if (id == args.end() || !id->is_string()) throw ToolRefusal("Unconfigured browser");
  Json cursor = nullptr;
  if (auto c = args.find("cursor"); c != args.end() && c->is_number() && !c->is_boolean()) cursor = *c;
  const auto profiles = browser::default_profiles({}, call_config());
  for (const auto& p : profiles) {
    if (p.browser != id->get_ref<const std::string&>()) continue;
    if (!browser::known_browser(p.browser)) break;
    try {
      return Json{{"rows", browser::read_profile(p, cursor, browser::PAGE_ROWS)}};
    } catch (const browser::ReadError& e) {
      if (e.status() == "not_installed" || e.status() == "needs_full_disk_access")
        return Json{{"rows", Json::array()}, {"status", e.status()}};
      throw ToolRefusal("Browser history unreadable");
    }
  }
  throw ToolRefusal("Unconfigured browser");
}

}  // namespace kavio::mcp::native_server::handlers
