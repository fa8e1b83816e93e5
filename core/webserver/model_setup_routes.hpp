// The Settings model card's three requests, each a JSON body {provider,
// base_url, name, key}: the provider's listed models, one test turn, and the
// save. A refusal names its field ({"error", "field"}, 400) and changes
// nothing; the key goes only to the secret store, never to config.yaml. The
// list and the test answer {"ok": false, "detail"} in words when the server
// typed does not answer as a model server.
#pragma once

namespace kavio::webserver {
class WindowServer;
class Exchange;
}  // namespace kavio::webserver

namespace kavio::webserver::model_setup_routes {

void post_model_models(WindowServer& server, Exchange& ex);
void post_model_test(WindowServer& server, Exchange& ex);
void post_model_save(WindowServer& server, Exchange& ex);

}  // namespace kavio::webserver::model_setup_routes
