// The five module routes as plain functions for the window server: each
// takes the request's own connection and answers the HTTP status with the
// JSON reply ({"error": <message>} on refusal).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::modules::routes {

struct Answer {
  int status = 200;
  nlohmann::ordered_json body;
};

Answer get_modules(store::Db& con);                                                   // GET /api/modules
Answer post_modules(store::Db& con, const util::Clock& clock, std::string_view body);  // POST /api/modules
// GET /api/modules/<id>/connections, given the request path.
Answer get_connections(store::Db& con, std::string_view path);
Answer get_settings(store::Db& con, const nlohmann::ordered_json& cfg);   // GET /api/settings/modules
Answer post_settings(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& cfg,
                     std::string_view body);                                 // POST /api/settings/modules

}  // namespace kavio::modules::routes
