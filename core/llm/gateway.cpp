/*
 * Prepares a model request, sends it through the configured provider and logs the outcome. _ask
 * checks the seat and the daily limit, scrubs and leak-checks both texts, syncs deferred commits,
 * and only then hands over to _complete. For the Vesk provider vesk_branch stands between the two,
 * calling _complete for each batch without a checkpoint and merging the answers. _complete does no
 * scrubbing of its own, so its callers must pass texts that are already scrubbed.
 */
#include "llm/gateway.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "llm/checkpoints.hpp"
#include "llm/inference.hpp"
#include "llm/llm_log.hpp"
#include "llm/local_options.hpp"
#include "llm/managed_limit.hpp"
#include "llm/model_activity.hpp"
#include "llm/providers/claude_cli.hpp"
#include "llm/providers/providers.hpp"
#include "llm/transport_errors.hpp"
#include "llm/usage.hpp"
#include "llm/vesk.hpp"
#include "net/cancel.hpp"
#include "privacy/model_text.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/deferred_sync.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::llm::gateway {

namespace {

using json = nlohmann::ordered_json;

// Built on first use and never changed afterwards, so the pointers transport hands out into it
// stay valid.
const std::vector<Transport>& registry() {
  static const std::vector<Transport> table = {
      {"anthropic", &providers::anthropic_complete},
      {"openai_compat", &providers::openai_compat_complete},
      {"ollama", &providers::ollama_complete},
      {"claude_cli", &providers::claude_cli::complete},
      {"cloudflare_vesk", &vesk::complete},
  };
  return table;
}

// Returns a reference into cfg, or to a shared empty object when there is no model object, so
// callers can look up fields without testing first. cfg must outlive the result.
const json& seat_of(const json& cfg) {
  static const json empty = json::object();
  return cfg.is_object() && cfg.contains("model") && cfg["model"].is_object() ? cfg["model"] : empty;
}

std::string vesk_branch(store::Db& con, const std::string& system, const std::string& user, const json& cfg,
                        const std::string& purpose, const util::Clock* clock, const TransportHook* hook) {
  json packet = json::parse(user, nullptr, false);
  // The packet is the provider's own body: one that does not parse never leaves.
  if (packet.is_discarded()) throw privacy::PayloadInvalid(privacy::PAYLOAD_UNPARSABLE);
  const bool coverage = purpose == "vesk_situation_coverage";
  json merged = json::object();
  for (const json& batch : vesk::batches(system, packet)) {
    const std::string request = util::readable_json(batch);
    // Prompt, batch and seat all go into the key, so a reply saved under another model name or
    // wording is not taken for this one.
    const std::string k = checkpoints::key("vesk", json::array({system, batch, seat_of(cfg)}));
    std::optional<json> saved;
    if (coverage) saved = checkpoints::get(con, k, clock);
    json result;
    if (saved) {
      result = *saved;
    } else {
      // Each batch is a call of its own with its own log row: 70 questions split into 64 and 6
      // leave two rows.
      const std::string text = _complete(con, system, request, cfg, purpose, clock, hook);
      result = json::parse(text, nullptr, false);
      if (result.is_discarded()) throw util::ValueError("Vesk reply is not valid JSON");
    }
    std::set<std::string> expected, got;
    for (const auto& [name, q] : batch["questions"].items()) expected.insert(name);
    const json* answers = result.is_object() && result.contains("answers") ? &result["answers"] : nullptr;
    if (!answers || !answers->is_object()) throw util::ValueError("Incomplete Vesk answers");
    for (const auto& [name, a] : answers->items()) got.insert(name);
    // The names must match exactly. With q1 and q2 asked, a reply holding only q1 is refused, and
    // so is one that adds q3. A saved reply passes through the same test.
    if (got != expected) throw util::ValueError("Incomplete Vesk answers");
    for (const auto& [name, a] : answers->items()) merged[name] = a;
    // Saved only after the test above, so an incomplete reply never becomes a checkpoint and the
    // batch can be asked again.
    if (coverage && !saved) checkpoints::put(con, k, result, clock);
  }
  return util::readable_json(json{{"answers", merged}});
}

}  // namespace

const Transport* transport(std::string_view name) {
  for (const auto& t : registry())
    if (t.name == name) return &t;
  return nullptr;
}

std::string routing_notice(const std::string& route) {
  return "Runtime routing: the owner enabled " + route +
         " for text processing. Interpretation, reasoning and writing run remotely through the scrubbing gateway. "
         "Local text inference and local fallback are off. Older capability snapshots about a local text model do "
         "not describe this trial. Do not claim private source text always stays on the Mac. Do not mention "
         "routing unless relevant.";
}

std::string ask(store::Db& con, std::string_view system, std::string_view user, const json& cfg,
                std::string_view purpose, const util::Clock* clock) {
  return _ask(con, system, user, cfg, purpose, clock, nullptr);
}

std::string _ask(store::Db& con, std::string_view system, std::string_view user, const json& config,
                 std::string_view purpose_view, const util::Clock* clock, const TransportHook* hook) {
  const std::string purpose(purpose_view);
  // A seat without an address is never called: nothing is looked up or sent.
  if (!inference::model_set_up(config)) throw privacy::ModelNotSetUp();
  const json cfg = inference::effective(config);
  // Judged on the effective config, because that decides which service is called. A day already
  // recorded as used up ends here, before any scrubbing, request or log row.
  managed_limit::check(con, cfg, clock);
  const std::string provider = util::text_or_json(seat_of(cfg), "provider", "anthropic");
  std::string sys(system);
  // The notice joins the prompt before the scrub, so the route label taken from the config is
  // scrubbed and checked like the rest of the text.
  if (inference::remote(cfg) && provider != "cloudflare_vesk")
    sys += "\n" + routing_notice(inference::route_label(seat_of(cfg)));
  // A text that cannot be read safely is refused before the vault is read.
  privacy::check_model_text(sys);
  privacy::check_model_text(user);
  // The vault is read once for both texts: the recogniser backstop only parks
  // names in quarantine, so the table and the secrets cannot change between
  // them. Scrub and leak check judge the text as the model reads it: JSON
  // string literals inside it decoded.
  const auto scrubber = privacy::vault_scrubber_now(con);
  const std::string scrubbed_system = privacy::ner_backstop(con, privacy::scrub_model_text(*scrubber, sys));
  const std::string scrubbed_user = privacy::ner_backstop(con, privacy::scrub_model_text(*scrubber, user));
  const privacy::LeakChecker leak_check = privacy::vault_leak_checker(con);
  // Scrubbing puts aliases in place of what it can replace; this pass throws if a vault value is
  // still there. Both texts are checked before either is handed on.
  privacy::leak_check_model_text(leak_check, scrubbed_system);
  privacy::leak_check_model_text(leak_check, scrubbed_user);
  // What led to the call is on disk before the text leaves the machine.
  store::sync_deferred_commits();
  if (provider == "cloudflare_vesk")
    return vesk_branch(con, scrubbed_system, scrubbed_user, cfg, purpose, clock, hook);
  return _complete(con, scrubbed_system, scrubbed_user, cfg, purpose, clock, hook);
}

std::string _complete(store::Db& con, const std::string& system, const std::string& user, const json& cfg,
                      const std::string& purpose, const util::Clock* clock, const TransportHook* hook) {
  const std::string provider = util::text_or_json(seat_of(cfg), "provider", "anthropic");
  const Transport* t = transport(provider);
  // Thrown before the marker and the row exist, so an unknown provider leaves no trace in the log.
  if (!t)
    throw util::ValueError("unknown model.provider " + local_options::literal(json(provider)) +
                           " \u2014 valid: anthropic, ollama, openai_compat, claude_cli");
  const std::string model = util::text_or_json(seat_of(cfg), "name");
  const std::string scope = llm_log::endpoint_scope(provider, seat_of(cfg));
  // A steady clock, so that setting the system time during a call cannot distort the logged
  // duration.
  const auto started = std::chrono::steady_clock::now();
  // Taken before the gateway writes anything of its own: a transaction the
  // caller holds stays the caller's to commit or roll back; one the gateway's
  // writes opened is committed with the row.
  const bool callers_transaction = con.in_transaction();

  // The receipt and the marker must both be alive while the transport runs: row reads the token
  // counts from the first, and the second shows the call as running.
  usage::Capture receipt;
  model_activity::Running marker(con, model, provider, purpose);
  // Writes the one log row of this call. It is used on each way out of the transport, and measures
  // the duration at that moment.
  auto row = [&](bool ok, const std::string& error, const std::optional<std::string>& response,
                 bool stopped = false) {
    llm_log::CallRecord r;
    r.brain = "cloud";
    r.model = model;
    r.purpose = purpose;
    r.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    r.ok = ok;
    r.error = error;
    r.provider = provider;
    r.tokens = receipt.receipt();
    r.exchange = model_dialogue::Exchange{system, user, response};
    r.endpoint_scope = scope;
    r.stopped = stopped;
    llm_log::record(con, r, clock);
    if (!callers_transaction) con.commit();
  };

  std::string text;
  try {
    // A hook replaces the provider's function alone; the receipt, the marker and the log row apply
    // to it just the same.
    text = hook ? (*hook)(*t, system, user, cfg) : t->complete(system, user, cfg);
  } catch (const net::HttpCancelled& e) {
    // This handler has to stand before the general one, which would log a stopped call as an
    // ordinary failure.
    row(false, e.what(), std::nullopt, true);
    throw;
  } catch (const std::exception& e) {
    const bool daily = managed_limit::applies(cfg) && managed_limit::refused(e);
    // The used-up day is recorded before the row is written, so the commit in row covers both. The
    // row keeps the provider's own message, while the caller gets DailyAllowanceExceeded.
    if (daily) managed_limit::record(con, clock);
    row(false, e.what(), std::nullopt);
    if (daily) throw DailyAllowanceExceeded();
    throw;
  } catch (...) {
    // An exception of an unknown type carries no message to log, hence the fixed text.
    row(false, "model call failed", std::nullopt);
    throw;
  }
  row(true, "", text);
  return text;
}

}  // namespace kavio::llm::gateway
