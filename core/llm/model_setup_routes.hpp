// The Settings model card's three requests, each a JSON body {provider,
// base_url, name, key}: the provider's listed models, one test turn, and the
// save. A refusal names its field ({"error", "field"}, 400) and changes
// nothing; the key goes only to the secret store, never to config.yaml. The
// list and the test answer {"ok": false, "detail"} in words when the server
// typed does not answer as a model server.
#pragma once

namespace kavio::http {
class Exchange;
class RouteHost;
}

namespace kavio::llm::model_setup_routes {

void post_model_models(http::RouteHost& server, http::Exchange& ex);
void post_model_test(http::RouteHost& server, http::Exchange& ex);
void post_model_save(http::RouteHost& server, http::Exchange& ex);

// Binds the model card's rows of the window's route table.
void register_model_setup_routes();

}  // namespace kavio::llm::model_setup_routes
