// The settings page's two routes: GET /api/settings (one assembled view of
// every setting, read on one connection closed before the answer) and
// POST /api/settings (one key per request, matched against one table of key
// families in a fixed order; each row checks, stores and answers, and a
// refusal writes nothing). The helpers below are the table's validators and
// list rules. A secret sent to a key goes only to the Keychain runner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavio::store { class Db; }

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::routes::settings_routes {

using http::Exchange;
using http::RouteHost;

// Window preferences kept in sys_kv (and model.name, kept in the file).
const std::vector<std::string>& SETTINGS();
const nlohmann::ordered_json& SETTING_DEFAULTS();
const nlohmann::ordered_json& BROWSER_LABELS();
const std::vector<std::string>& SOURCES_AUTO_SCOPES();
const std::vector<std::string>& SOURCES_GRACE_SCOPES();
const std::vector<std::string>& CALENDAR_AUTO_SCOPES();
// Settings key -> (section, leaf) of the five switches.
const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& _BOOL_CFG_KEYS();

// {taint_auto_scopes, grace_scopes} after switching the eligible source
// scopes (all, or only `scope`) on or off; owner-added items keep their order.
nlohmann::ordered_json sources_scopes(const nlohmann::ordered_json& actions, bool on,
                                      const std::optional<std::string>& scope = std::nullopt);
bool _valid_ntfy_topic(const nlohmann::ordered_json& value);
bool _valid_hhmm(const nlohmann::ordered_json& value);
bool _valid_companion_link(const nlohmann::ordered_json& value);
// A browser id as the page shows it.
std::string browser_label(const std::string& id);

// {found, selected, last_ok, has_error}; never the heartbeat's error text.
nlohmann::ordered_json _browsers_payload(store::Db& con, const nlohmann::ordered_json& cfg);

void get_settings(RouteHost& server, Exchange& ex);
void post_settings(RouteHost& server, Exchange& ex);

// Binds the settings page's two rows of the window's route table.
void register_settings_routes();

}  // namespace kavio::routes::settings_routes
