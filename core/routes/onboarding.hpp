// The onboarding routes: GET /api/first-scan (what the machine already shows
// about the owner, scanned afresh on every call), GET/POST
// /api/onboarding/first-help (the first-help intention), the first-run
// detection with its setup guide, the time-zone step and the demo profile.
// The markers live in `sys_kv` and only move forward; first-run detection is
// computed on every read and never stored.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/route_host.hpp"

namespace kavio::store { class Db; }
namespace kavio::http { class Exchange; }

namespace kavio::routes::onboarding_routes {

using http::Exchange;
using http::RouteHost;

inline constexpr int SETUP_GUIDE_STEPS = 3;
// Asked in this order, one row each; the owner's own person node is no content.
inline constexpr std::array<const char*, 7> ONBOARDING_CONTENT_TABLES = {
    "messages", "events", "promises", "person_profile", "chat_turns", "memory_items", "graph_nodes"};

// {"first_run", "demo", "first_use_started", "first_use_complete"}; reads only.
nlohmann::ordered_json onboarding_status(store::Db& con, const nlohmann::ordered_json& cfg);
// The guide progress to show: the stored one, the older guide's carried
// over, else the default.
nlohmann::ordered_json onboarding_welcome(store::Db& con, const nlohmann::ordered_json& cfg);
bool _db_has_content(store::Db& con);
bool _sources_configured(const nlohmann::ordered_json& cfg, store::Db& con);
// The machine's own zone (the /etc/localtime link), else the configured one, else UTC.
std::string _system_timezone(const nlohmann::ordered_json& cfg);

// Handlers of the route table's onboarding rows.
void get_first_scan(RouteHost& server, Exchange& ex);
void get_first_help(RouteHost& server, Exchange& ex);
void post_first_help(RouteHost& server, Exchange& ex);
void get_onboarding_status(RouteHost& server, Exchange& ex);
void get_onboarding_welcome(RouteHost& server, Exchange& ex);
void post_onboarding_welcome(RouteHost& server, Exchange& ex);
void get_onboarding_timezone(RouteHost& server, Exchange& ex);
void post_onboarding_timezone(RouteHost& server, Exchange& ex);
void post_onboarding_demo(RouteHost& server, Exchange& ex);
void post_onboarding_demo_leave(RouteHost& server, Exchange& ex);

// Binds the onboarding rows of the window's route table.
void register_onboarding_routes();

}  // namespace kavio::routes::onboarding_routes
