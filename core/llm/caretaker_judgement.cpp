/*
 * Carries one bounded judgement through successive models: the local one gets up to two attempts,
 * then a remote configuration may pass the job to a medium model and finally to the large seat.
 * Each answer must satisfy the task schema and validate_result before it is returned. The latest
 * local failure travels as a reason and a description, into the handoff or the final error. The
 * work checks further down run through the same path with delegation switched off, and observation
 * stores their outcome as a row instead of acting on it.
 */
#include "llm/caretaker_judgement.hpp"

#include "llm/allowance_order.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "llm/json_call.hpp"
#include "llm/inference.hpp"
#include "llm/structured.hpp"
#include "llm/transport_errors.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/jsonschema.hpp"
#include "util/seams.hpp"

namespace kavio::llm::caretaker {

namespace {

const char* const RETRY_SUFFIX = "The previous response failed code validation. Return a complete valid result.";

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// The unqualified class name of a failure, for a receipt that must carry no text.
std::string class_name(const std::exception& e) {
  // The demangler allocates with malloc, hence std::free as the deleter. If it fails, the raw type
  // name is used. A name such as "a::b::Failure" is cut to "Failure".
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : typeid(e).name();
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

void check_schema(const util::jsonschema::Schema& schema, const json& value) {
  // The schema errors themselves are dropped for one fixed text. Being a ValueError, it earns a
  // second local attempt, or moves a medium answer on to the large model.
  if (!schema.validate(value, 1).empty()) throw util::ValueError("schema_validation_failed");
}

// Provider refusals that end delegation at once: a larger model of the same
// provider would be refused alike.
bool ends_delegation(const std::exception& e) {
  return dynamic_cast<const privacy::ProviderAuthenticationRequired*>(&e) ||
         dynamic_cast<const privacy::ProviderCapacityExceeded*>(&e) ||
         dynamic_cast<const privacy::ProviderInstallationRequired*>(&e) ||
         dynamic_cast<const privacy::ProviderRateLimited*>(&e);
}

}  // namespace

// The result may be null so that a model which escalates need not invent one. This also admits
// "complete" with null, which is why judge checks the result against the task schema separately.
// All three keys are required, so judge can read them directly afterwards.
json envelope_schema(const json& task_schema) {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"disposition", "missing", "result"}},
          {"properties",
           {{"disposition", {{"type", "string"}, {"enum", {"complete", "escalate", "unavailable"}}}},
            {"missing", {{"type", "string"}, {"maxLength", 240}}},
            {"result", {{"anyOf", json::array({task_schema, json{{"type", "null"}}})}}}}}};
}

json judge(store::Db* con, const json& cfg, std::string_view system, std::string_view user,
           std::string_view purpose, const std::optional<json>& schema_in, const util::Clock* clock,
           bool local_only, std::string_view skip_local) {
  if (!schema_in) throw Unavailable("caretaker_requires_a_task_schema");
  const std::string purpose_text(purpose);
  json schema = *schema_in;
  if (purpose == "standing-duty-mail-triage") {
    // This purpose has one admissible reference, so the schema is narrowed to it: a source_ref of
    // "m1" gives an array of exactly one item with enum ["m1"]. Without a source the enum holds
    // null, and validate_result then rejects the answer.
    const json evidence = json::parse(user, nullptr, false);
    const json source = evidence.is_object() && evidence.contains("source_ref") ? evidence["source_ref"] : json();
    if (!schema.is_object()) schema = json::object();
    schema["properties"]["evidence_refs"] = {
        {"type", "array"}, {"minItems", 1}, {"maxItems", 1}, {"items", {{"enum", json::array({source})}}}};
  }
  // Compiled after the narrowing, and applied to local and delegated answers alike.
  const util::jsonschema::Schema task = util::jsonschema::compile(schema);
  // The local model receives the task as data inside this packet, under the caretaker's own system
  // text. A delegated model gets the task as its system text instead.
  const json packet_json = {{"job", purpose_text}, {"task", std::string(system)}, {"evidence", std::string(user)},
                            {"result_schema", schema}};
  const std::string packet = packet_json.dump();
  const json envelope = envelope_schema(schema);
  const util::jsonschema::Schema envelope_check = util::jsonschema::compile(envelope);

  // These values stand only if neither branch below runs, that is, when the input is over the
  // bound.
  std::string reason = "input_too_large";
  std::string missing = "The job exceeds the bounded local context.";
  // A caller's skip reason wins over the size test and avoids even inspecting the model. The size
  // test counts bytes, not tokens, and includes the schema and the JSON escaping of the packet.
  if (!skip_local.empty()) {
    reason = std::string(skip_local);
    missing = "The job exceeds this local task's candidate bound.";
  } else if (system_text().size() + packet.size() <= MAX_INPUT_BYTES) {
    try {
      const json meta = inspect_model(cfg);
      json conf = make_local_config(cfg);
      // The engine's reported capability overrides the setting made by name: a thinking model is
      // told not to think, and for others the key is removed.
      if (meta.value("thinking", false)) conf["local_model"]["think"] = false;
      else conf["local_model"].erase("think");
      // Only validation failures reach the second attempt, which adds the retry sentence. Runtime
      // failures leave the loop at once.
      for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string sys = attempt == 0 ? system_text() : system_text() + "\n" + RETRY_SUFFIX;
        try {
          const json answer = json_call::ollama_json(conf, sys, packet, con, "caretaker:" + purpose_text,
                                                           envelope, clock, true);
          check_schema(envelope_check, answer);
          const std::string disposition = answer["disposition"].get<std::string>();
          // Declining the job is a valid answer, so it ends the loop without a retry. The model's
          // own words go into the handoff, and a blank explanation counts as an invalid result.
          if (disposition != "complete") {
            const std::string said = answer["missing"].get<std::string>();
            if (blank(said)) throw util::ValueError("blank_missing");
            reason = disposition == "escalate" ? "model_escalate" : "model_unavailable";
            missing = said;
            break;
          }
          const json& result = answer["result"];
          check_schema(task, result);
          validate_result(purpose, result, user);
          // The receipt is written only after both checks have passed, so "local" stands for a
          // validated result.
          write_receipt(con, cfg, purpose, "local", "", clock);
          return result;
        } catch (const util::ValueError&) {
        } catch (const Unavailable& e) {
          // The schema failure is recognised by its message, so this text must stay equal to the
          // one thrown. Any other Unavailable goes to the outer handlers and is not retried.
          if (std::string_view(e.what()) != "local_result_failed_schema") throw;
        }
        // Reached only after a caught validation failure. When both attempts fail, these values
        // describe the local outcome.
        reason = "invalid_result";
        missing = "The local result failed task validation.";
      }
    } catch (const allowance_order::BackgroundDeferred&) {
      throw;   // the held work stays pending: no receipt
    } catch (const std::exception& e) {
      // Only the type name is kept, because an exception's message could carry text from the job.
      // A model refused by inspect_model therefore shows as "Unavailable".
      reason = class_name(e);
      missing = "The local runtime did not produce a valid result.";
    }
  }

  // A local-only call skips this whole block, whatever the configuration says, and goes to the
  // final receipt.
  if (!local_only && inference::remote(cfg)) {
    json seat;
    try {
      // The large seat is resolved before the medium model is considered, so a consent refusal
      // stops both tiers.
      seat = inference::model(cfg);
    } catch (const util::ValueError&) {
      write_receipt(con, cfg, purpose, "unavailable", "remote_consent_missing", clock);
      throw;
    }
    // The status reads "unavailable" even when the local model chose to escalate; the reason tells
    // the cases apart, for example "model_escalate" or "invalid_result". The evidence is passed on
    // in full.
    const std::string handoff =
        json{{"job", purpose_text},
             {"local_result", {{"status", "unavailable"}, {"reason", reason}, {"missing", missing}}},
             {"permitted_evidence", std::string(user)}}
            .dump();
    // The "delegated" receipt is committed before the call, so an interrupted delegation leaves a
    // trace. It is replaced once the answer has passed both checks, or by a failure receipt
    // further down.
    auto delegate = [&](const json& model, const char* tier, bool medium) {
      write_receipt(con, cfg, purpose, "delegated", "", clock,
                    {{"delegated_model", model.value("name", "")}, {"tier", tier}});
      const json conf = medium ? inference::with_medium(cfg, purpose_text) : cfg;
      const json result = inference::structured(con, conf, system, handoff, purpose, schema, clock, medium);
      check_schema(task, result);
      validate_result(purpose, result, user);
      write_receipt(con, cfg, purpose, "delegated_complete", "", clock,
                    {{"delegated_model", model.value("name", "")}, {"tier", tier}});
      return result;
    };
    try {
      if (const auto medium = inference::medium_model(cfg, purpose_text)) {
        try {
          return delegate(*medium, "medium", true);
        } catch (const std::exception& e) {
          // The refusals named in ends_delegation are tested first and stop the job. A medium
          // answer that fails its schema moves on to the large model, while a rate limit does not.
          const bool falls_through = !ends_delegation(e) &&
                                     (dynamic_cast<const privacy::ModelServiceError*>(&e) ||
                                      dynamic_cast<const util::ValueError*>(&e));
          if (!falls_through) throw;
        }
      }
      return delegate(seat, "large", false);
    } catch (const allowance_order::BackgroundDeferred&) {
      // Handled apart from other failures so that the caller still sees the deferral itself, not
      // caretaker_delegation_failed.
      write_receipt(con, cfg, purpose, "deferred", "background_allowance", clock);
      throw;
    } catch (const std::exception&) {
      write_receipt(con, cfg, purpose, "unavailable", "delegation_failed", clock);
      throw Unavailable("caretaker_delegation_failed");
    }
  }

  // The receipt holds a SHA-256 of the evidence in place of its text, so repeats of the same input
  // can be recognised without storing it.
  write_receipt(con, cfg, purpose, "unavailable", reason, clock,
                {{"protected", local_only}, {"job_fingerprint", util::sha256_hex(user)}});
  throw LocalJobUnavailable(reason);
}

namespace {

// The three choices named here must match the next_step enum in check_consequence.
const char* const CHECK_TASK =
    "Check the existing matter and actual work receipts. Choose wait if no useful unresolved step is supported, "
    "including work already completed. An executed calendar.create settles that calendar entry, not attendance or "
    "the whole situation. A prepared draft does not prove a message was sent. A new observation or missing detail "
    "alone does not create work. Choose continue for a concrete supported useful next step that the existing "
    "operation chooser can handle. Choose escalate for complex interpretation or substantial writing. Do not invent "
    "needs, obligations, success, permission or facts. Cite exact supplied source references. This is a source "
    "check, not a decision about contact dosage.";

}  // namespace

json check_consequence(store::Db* con, const json& cfg, std::string_view user, const std::vector<std::string>& refs,
                       const util::Clock* clock, bool observe) {
  // With no references the enum below would be empty, and since at least one citation is required,
  // no answer could satisfy the schema.
  if (refs.empty()) throw Unavailable("protected_check_needs_source_references");
  // Citations are limited to the supplied references, between one and eight of them, so an
  // invented reference fails the schema.
  const json schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"next_step", "reason", "evidence_refs"}},
      {"properties",
       {{"next_step", {{"type", "string"}, {"enum", {"continue", "wait", "escalate"}}}},
        {"reason", {{"type", "string"}, {"minLength", 1}, {"maxLength", 240}}},
        {"evidence_refs",
         {{"type", "array"}, {"minItems", 1}, {"maxItems", 8}, {"items", {{"type", "string"}, {"enum", refs}}}}}}}};
  // Separate purposes give separate receipt keys, so an observation does not overwrite the status
  // of routine work.
  const char* purpose = observe ? "observe-work-check" : "routine-work-check";
  json result = judge(con, cfg, CHECK_TASK, user, purpose, schema, clock, true);
  // This catches a completed answer whose next step is "escalate"; a model that escalates through
  // the envelope has already made judge throw. The new receipt replaces the "local" one judge has
  // just written. An observation gets the answer back unchanged.
  if (!observe && result["next_step"] == "escalate") {
    write_receipt(con, cfg, "routine-work-check", "unavailable", "protected_work_needs_large_model", clock,
                  {{"protected", true}});
    throw Unavailable("protected_work_needs_large_model");
  }
  return result;
}

namespace {
// A function-local static is built on first use, so the registration at namespace scope below can
// reach it regardless of initialisation order.
ProactiveReadsCheck& judgement_proactive_check() {
  static ProactiveReadsCheck check;
  return check;
}
}  // namespace

void set_proactive_reads_check(ProactiveReadsCheck check) { judgement_proactive_check() = std::move(check); }
KAVIO_SEAM("llm.caretaker.proactive_reads_check", judgement_proactive_check());

bool proactive_reads_allowed(store::Db& con, const std::vector<std::string>& refs, const util::Clock* clock) {
  // Calling an empty std::function would throw, so an uninstalled check is answered as a refusal.
  const auto& check = judgement_proactive_check();
  return check && check(con, refs, clock);
}

std::optional<std::int64_t> observe_consequence(store::Db* con, const json& cfg, std::string_view user,
                                                const std::vector<std::string>& refs, const util::Clock* clock) {
  // An open transaction is refused because receipts commit on this connection and the failure path
  // rolls back; either would take the caller's pending work with it.
  if (!con || con->in_transaction() || !observation_enabled(cfg)) return std::nullopt;
  // Duplicates are dropped and first-seen order is kept: a, b, a becomes a, b. The same list is
  // used for the grant test, the citations and the stored row.
  std::vector<std::string> unique;
  for (const auto& ref : refs)
    if (std::find(unique.begin(), unique.end(), ref) == unique.end()) unique.push_back(ref);
  // The grants are tested before any model is asked.
  if (unique.empty() || !proactive_reads_allowed(*con, unique, clock)) return std::nullopt;
  std::string disposition;
  try {
    // A valid answer stores its next step: continue, wait or escalate. An escalation through the
    // envelope arrives as LocalJobUnavailable and is stored as "escalate" too; every other failure
    // becomes "unavailable", so a failed check still leaves a row.
    disposition = check_consequence(con, cfg, user, unique, clock, true)["next_step"].get<std::string>();
  } catch (const LocalJobUnavailable& e) {
    disposition = e.local_reason == "model_escalate" ? "escalate" : "unavailable";
  } catch (const std::exception&) {
    disposition = "unavailable";
  }
  util::SystemClock system;
  const util::Clock& c = clock ? *clock : static_cast<const util::Clock&>(system);
  try {
    con->exec("INSERT INTO caretaker_observations(ts, model, evidence_refs, disposition) VALUES (?, ?, ?, ?)",
                 {util::iso_utc(c.now()), model_name(cfg), json(unique).dump(), disposition});
    // Read straight after the insert, before another insert on this connection could change it.
    const std::int64_t id = con->last_insert_rowid();
    con->commit();
    return id;
  } catch (const std::exception&) {
    // Ends the failed transaction so the connection stays usable. The caller gets no id rather
    // than an exception, since a lost observation must not stop its work.
    con->rollback();
    std::cerr << "Could not save caretaker observation" << std::endl;
    return std::nullopt;
  }
}

Hooks caretaker_hooks() {
  Hooks hooks = base_hooks();
  hooks.enabled = is_enabled;
  hooks.handles = is_handled;
  // The seam offers no skip reason, so jobs arriving this way take the default and are tried
  // locally first when they fit the bound.
  hooks.structured = [](store::Db* con, const json& cfg, std::string_view system, std::string_view user,
                        std::string_view purpose, const std::optional<json>& schema, const util::Clock* clock,
                        bool local_only) { return judge(con, cfg, system, user, purpose, schema, clock, local_only); };
  return hooks;
}

}  // namespace kavio::llm::caretaker
