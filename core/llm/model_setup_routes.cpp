/*
 * Turns the model card's three requests into calls on the model_setup functions and JSON replies.
 * Each handler first reads and checks the body through one shared helper and returns at once when
 * that yields nothing. The list and test handlers then make one outgoing request with the typed or
 * stored key and turn a thrown failure into words. The save handler writes the key to the secret
 * store first and the config after it, then builds its reply from the state after the write.
 */
#include "llm/model_setup_routes.hpp"

#include <nlohmann/json.hpp>

#include "keychain/keychain.hpp"
#include "llm/model_connection_settings.hpp"
#include "llm/model_setup.hpp"
#include "http/frame.hpp"
#include "http/route_host.hpp"
#include "http/routes.hpp"
#include "http/settings_writer.hpp"

namespace kavio::llm::model_setup_routes {

using http::Exchange;
using http::LeafWrite;
using http::RouteHost;
using nlohmann::ordered_json;
namespace ms = llm::model_setup;
namespace mcs = llm::model_connection_settings;

namespace {

platform::keychain::KeychainRunner runner_of(RouteHost& server) {
  return server.keychain_runner() ? server.keychain_runner() : platform::keychain::default_keychain_runner();
}

// The checked fields, or none when the request was answered with a refusal.
std::optional<ms::Setup> read(Exchange& ex, bool need_name) {
  auto raw = ex.read_body();
  if (!raw) return std::nullopt;
  // Parsing with exceptions off gives a discarded value for malformed JSON; it is swapped for
  // null, so read_setup judges a broken body like any other.
  const ordered_json body = ordered_json::parse(*raw, nullptr, false);
  auto got = ms::read_setup(body.is_discarded() ? ordered_json() : body, need_name);
  if (auto* refusal = std::get_if<ms::Refusal>(&got)) {
    ex.json(ordered_json{{"error", refusal->message}, {"field", refusal->field}}, 400);
    return std::nullopt;
  }
  return std::get<ms::Setup>(got);
}

// The typed key, else the one on file.
std::string key_for(RouteHost& server, const ms::Setup& setup) {
  if (!setup.key.empty()) return setup.key;
  return ms::stored_key(runner_of(server), setup.provider).value_or("");
}

}  // namespace

void post_model_models(RouteHost& server, Exchange& ex) {
  const auto setup = read(ex, false);
  if (!setup) return;
  try {
    // The key lookup sits inside the try too, so an exception from it also ends as a detail in the
    // reply.
    const auto names = ms::listed_models(*setup, key_for(server, *setup), *server.cfg());
    ex.json(ordered_json{{"ok", true}, {"models", names}});
  } catch (const std::exception& e) {
    ex.json(ordered_json{{"ok", false}, {"detail", ms::failure_words(e, *setup)}});
  }
}

void post_model_test(RouteHost& server, Exchange& ex) {
  const auto setup = read(ex, true);
  if (!setup) return;
  try {
    const std::string answer = ms::test_turn(*setup, key_for(server, *setup), *server.cfg());
    ex.json(ordered_json{{"ok", true}, {"answer", answer}, {"detail", setup->name + " answered: " + answer}});
  } catch (const std::exception& e) {
    ex.json(ordered_json{{"ok", false}, {"detail", ms::failure_words(e, *setup)}});
  }
}

void post_model_save(RouteHost& server, Exchange& ex) {
  const auto setup = read(ex, true);
  if (!setup) return;
  const auto runner = runner_of(server);
  // The key first: a connection saved without the key it was typed with
  // would answer nothing.
  if (!setup->key.empty() && !ms::store_key(runner, setup->provider, setup->key)) {
    ex.json(ordered_json{{"error", ms::KEY_NOT_SAVED}, {"field", "key"}}, 500);
    return;
  }
  const auto cfg = server.cfg();
  // The switch to the chosen provider yields two parts: the section that saved_model then fills
  // with the typed fields, and the connections kept beside it.
  auto [model, connections] = mcs::switched_model_section(*cfg, setup->provider);
  std::vector<LeafWrite> leaves = {{{"model"}, ms::saved_model(model, *setup)}, {{"inference", "mode"}, "hybrid"}};
  // The connections are written when they differ from the config's, a missing entry counting as an
  // empty object. The object check comes first because value() throws on other JSON types.
  if (cfg->is_object() && connections != cfg->value("model_connections", ordered_json::object()))
    leaves.push_back({{"model_connections"}, connections});
  persist_cfg_paths(server, leaves);
  ordered_json reply = ordered_json::object();
  reply["ok"] = true;
  // The config is fetched again here, since `cfg` was taken before the write.
  reply["connection"] = mcs::model_connection(*server.cfg());
  reply["model"] = setup->name;
  // Asked of the store rather than of the request, so a save with an empty key field still reports
  // a key stored earlier.
  reply["key_on_file"] = ms::stored_key(runner, setup->provider).has_value();
  ex.json(reply);
}

void register_model_setup_routes() {
  http::register_route("POST", "/api/settings/model/models", post_model_models);
  http::register_route("POST", "/api/settings/model/test", post_model_test);
  http::register_route("POST", "/api/settings/model", post_model_save);
}

}  // namespace kavio::llm::model_setup_routes
