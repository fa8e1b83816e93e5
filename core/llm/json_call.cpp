/*
 * Routes one structured model call and returns its parsed JSON. ollama_json first settles whether
 * the call must stay local, then hands it to the caretaker, the gateway or the local engine. On
 * the local path prepare turns the settings into a self-contained LocalCall, and run_local sends
 * it, parses the answer and logs the outcome. prepare must finish first, because it holds the
 * checks that can refuse a call before any text is sent.
 */
#include "llm/json_call.hpp"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "llm/caretaker_seam.hpp"
#include "llm/inference.hpp"
#include "llm/llm_log.hpp"
#include "llm/local_engine.hpp"
#include "llm/local_options.hpp"
#include "llm/loopback.hpp"
#include "llm/model_activity.hpp"
#include "llm/providers/providers.hpp"
#include "llm/structured.hpp"
#include "llm/usage.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/jsonschema.hpp"
#include "util/normalise.hpp"

namespace kavio::llm::json_call {

namespace {

using json = nlohmann::ordered_json;
namespace caretaker = llm::caretaker;
namespace inference = llm::inference;
namespace local_options = llm::local_options;

const char* const PROVIDER = "ollama";

// Returns a reference into cfg, or to one shared empty object when the key is missing or holds
// something other than an object. cfg must therefore outlive the result.
const json& section(const json& cfg, const char* key) {
  static const json empty = json::object();
  if (!cfg.is_object()) return empty;
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_object() ? *it : empty;
}

// Works on a copy, so the caller's configuration keeps its mode. Other entries under inference
// survive; an inference value that is not an object is replaced, since a mode could not be set on
// it.
json forced_local(const json& cfg) {
  json out = cfg.is_object() ? cfg : json::object();
  if (!out.contains("inference") || !out["inference"].is_object()) out["inference"] = json::object();
  out["inference"]["mode"] = "hybrid";
  return out;
}

std::size_t input_bytes(std::string_view system, std::string_view user, const std::optional<json>& schema) {
  return system.size() + user.size() + (schema ? util::readable_json(*schema).size() : 0);
}

// Accepts 0 and 0.0 but not false, null or the text "0", so only a numeric keep_alive of zero can
// be swapped in prepare.
bool is_zero(const json& v) {
  if (v.is_boolean() || !v.is_number()) return false;
  return v.is_number_float() ? v.get<double>() == 0.0 : v.get<std::int64_t>() == 0;
}

// The address to check: empty settings mean the engine's own default; a
// value that is no text has no host to show.
std::string configured_base(const json& seat) {
  auto it = seat.find("base_url");
  if (it == seat.end() || !util::truthy(*it)) return "";
  if (!it->is_string()) throw util::ValueError(llm::loopback::refusal(std::nullopt));
  return it->get<std::string>();
}

// Owns what run_local needs, so the configuration is not consulted again once prepare returns.
// validator stays empty unless a caretaker call brought a schema; other calls send the schema as
// format without checking the answer against it here.
struct LocalCall {
  llm::loopback::Engine engine;
  std::string model;
  json body;
  double timeout = 0;
  std::optional<util::jsonschema::Schema> validator;
};

// Everything that can refuse the call before anything is sent: the address,
// the settings, the schema a caretaker call validates against.
LocalCall prepare(const json& cfg, std::string_view system, std::string_view user, const std::optional<json>& schema,
                  const std::optional<json>& think_override, bool caretaker_call, bool local_only,
                  bool reuse_bundled_model) {
  const json& seat = section(cfg, "local_model");
  LocalCall call;
  call.engine = llm::loopback::check(configured_base(seat), DEFAULT_URL);
  llm::loopback::url(call.engine, "/api/chat");   // the joined address must still name the checked engine
  call.model = llm::providers::required_name(seat);
  json options = local_options::context_options(seat)["options"];
  // These seat settings override the same keys from context_options; an explicit null counts as
  // not set.
  for (const char* key : {"num_predict", "temperature", "seed"}) {
    auto it = seat.find(key);
    if (it != seat.end() && !it->is_null()) options[key] = *it;
  }
  // An override that is an empty object still wins over the seat's own thinking settings, and then
  // no think field is sent at all.
  const json think = think_override ? *think_override : local_options::thinking_options(seat);
  call.timeout = local_options::timeout_seconds(seat);
  if (caretaker_call && schema) call.validator = util::jsonschema::compile(*schema);

  call.body = json{{"model", call.model},
                   {"messages", json::array({json{{"role", "system"}, {"content", std::string(system)}},
                                             json{{"role", "user"}, {"content", std::string(user)}}})},
                   {"format", schema ? *schema : json("json")},
                   {"stream", false},
                   {"options", std::move(options)}};
  if (auto ka = seat.find("keep_alive"); ka != seat.end()) {
    // A caretaker call that asked to reuse the packaged small model keeps it
    // loaded briefly instead of unloading it at once.
    const bool reuse = reuse_bundled_model && local_only && caretaker_call && is_zero(*ka) &&
                       caretaker::bundled_small(call.model);
    // With all conditions met a keep_alive of 0 becomes "10s"; a value such as "5m" passes through
    // unchanged.
    call.body["keep_alive"] = reuse ? json("10s") : *ka;
  }
  if (think.contains("think")) call.body["think"] = think["think"];
  return call;
}

json run_local(const LocalCall& call, store::Db* con, std::string_view purpose, const util::Clock* clock) {
  const std::string purpose_text(purpose);
  llm::usage::Capture capture;
  const auto started = std::chrono::steady_clock::now();
  // Dereferences con, so both uses test it first. The duration and the token receipt are read when
  // the row is written, after the request has ended.
  auto row = [&](bool ok, const std::string& error) {
    llm::llm_log::CallRecord r;
    r.brain = "local";
    r.model = call.model;
    r.purpose = purpose_text;
    r.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    r.ok = ok;
    r.error = error;
    r.provider = PROVIDER;
    r.tokens = capture.receipt();
    r.endpoint_scope = "loopback";
    llm::llm_log::record(*con, r, clock);
  };

  json result;
  try {
    std::unique_ptr<llm::model_activity::Running> marker;
    // The marker lives inside the try block, so it is destroyed before the success or failure row
    // is written.
    if (con) marker = std::make_unique<llm::model_activity::Running>(*con, call.model, PROVIDER, purpose_text);
    const std::vector<std::string> pins = llm::loopback::pin(call.engine);
    const json reply = llm::local_engine::chat(call.engine.base, call.body, call.timeout, pins);
    const json& message = reply["message"];
    const std::string text = local_options::require_content(util::optional_text(message, "content"), call.model,
                                                            util::optional_text(message, "thinking"));
    // Parsing and validation sit inside the try block, so an answer that arrives but is unusable
    // is logged as a failed call.
    result = util::loads(text);
    if (call.validator && !call.validator->is_valid(result))
      throw caretaker::Unavailable("local_result_failed_schema");
  } catch (const std::exception& e) {
    if (con) {
      // A failed log write is reported and swallowed here, so that the rethrow below still carries
      // the original model error.
      try {
        row(false, util::log_reason(e));
      } catch (const std::exception& logged) {
        util::log_failure("llm_calls row not written", logged);
      }
    }
    throw;
  }
  // Outside the try block: if this write throws, the handler above cannot add a second, failed row
  // for the same call.
  if (con) row(true, "");
  return result;
}

}  // namespace

json ollama_json(const json& cfg, std::string_view system, std::string_view user, store::Db* con,
                 std::string_view purpose, const std::optional<json>& schema, const util::Clock* clock,
                 bool local_only, bool reuse_bundled_model, bool message_bodies) {
  // Raw bodies go remote only with the owner's own consent to exactly that.
  if (message_bodies && !inference::message_body_consent(cfg)) local_only = true;

  // A configuration already marked as a caretaker call skips this branch and goes on to the routes
  // below.
  if (caretaker::handles(cfg, purpose) && !caretaker::is_call(cfg))
    return caretaker::structured(con, cfg, system, user, purpose, schema, clock,
                                 local_only || !inference::remote(cfg));

  // Hybrid mode in the copy makes the remote tests below fail, which keeps a local_only call off
  // the gateway.
  json conf = local_only ? forced_local(cfg) : cfg;
  bool caretaker_call = caretaker::is_call(conf);
  std::optional<json> think_override;
  if (!inference::remote(conf) && caretaker::enabled(conf) && !caretaker_call) {
    conf = caretaker::local_config(conf);
    caretaker_call = true;
    if (input_bytes(system, user, schema) > caretaker::MAX_INPUT_BYTES) {
      caretaker::record(con, conf, purpose, "unavailable", "input_too_large", clock);
      throw caretaker::Unavailable("local_task_exceeds_small_context");
    }
    json meta;
    try {
      meta = caretaker::inspect(conf);
    } catch (const std::exception&) {
      caretaker::record(con, conf, purpose, "unavailable", "model_unavailable", clock);
      throw caretaker::Unavailable("small_local_model_unavailable");
    }
    const bool thinks = meta.is_object() && meta.contains("thinking") && util::truthy(meta["thinking"]);
    think_override = thinks ? json{{"think", false}} : json::object();
  }

  if (inference::remote(conf)) return inference::structured(con, conf, system, user, purpose, schema, clock);

  const LocalCall call =
      prepare(conf, system, user, schema, think_override, caretaker_call, local_only, reuse_bundled_model);
  return run_local(call, con, purpose, clock);
}

}  // namespace kavio::llm::json_call
