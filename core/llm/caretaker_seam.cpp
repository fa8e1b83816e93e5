/*
 * Keeps one process-wide set of caretaker operations and forwards each public call to it. A call
 * copies the set under the mutex and runs the operation after the lock is released, so a slow
 * model call does not hold up other threads and an operation may call back into the seam. An
 * absent operation yields false, an Unavailable error, no action or, for the local configuration,
 * a marked hybrid copy.
 */
#include "llm/caretaker_seam.hpp"

#include <mutex>

#include "util/crypto.hpp"
#include "util/seams.hpp"

namespace kavio::llm::caretaker {

namespace {

std::mutex hooks_mutex;
// Callers must hold hooks_mutex while they use the returned reference.
Hooks& slot() {
  static Hooks hooks;
  return hooks;
}
Hooks current() {
  std::lock_guard lock(hooks_mutex);
  return slot();
}

// Created at first use and then constant for the life of the process, so a mark saved by an
// earlier run does not match.
const std::string& process_token() {
  static const std::string token = util::random_hex(32);
  return token;
}

}  // namespace

void install(Hooks hooks) {
  std::lock_guard lock(hooks_mutex);
  slot() = std::move(hooks);
}
KAVIO_SEAM("llm.caretaker.enabled", current().enabled);
KAVIO_SEAM("llm.caretaker.handles", current().handles);
KAVIO_SEAM("llm.caretaker.structured", current().structured);
KAVIO_SEAM("llm.caretaker.local_config", current().local_config);
KAVIO_SEAM("llm.caretaker.inspect", current().inspect);
KAVIO_SEAM("llm.caretaker.bundled_small", current().bundled_small);
KAVIO_SEAM("llm.caretaker.record", current().record);

bool enabled(const json& cfg) {
  const Hooks h = current();
  return h.enabled && h.enabled(cfg);
}

bool handles(const json& cfg, std::string_view purpose) {
  const Hooks h = current();
  return h.handles && h.handles(cfg, purpose);
}

json structured(store::Db* con, const json& cfg, std::string_view system, std::string_view user,
                std::string_view purpose, const std::optional<json>& schema, const util::Clock* clock,
                bool local_only) {
  const Hooks h = current();
  if (!h.structured) throw Unavailable("small_local_model_unavailable");
  return h.structured(con, cfg, system, user, purpose, schema, clock, local_only);
}

json local_config(const json& cfg) {
  const Hooks h = current();
  if (h.local_config) return h.local_config(cfg);
  json out = mark_call(cfg);
  // Creates the inference section if it is absent; a section that is a string or number makes the
  // JSON library throw.
  out["inference"]["mode"] = "hybrid";
  return out;
}

json inspect(const json& cfg) {
  const Hooks h = current();
  if (!h.inspect) throw Unavailable("small_local_model_unavailable");
  return h.inspect(cfg);
}

bool bundled_small(const std::string& name) {
  const Hooks h = current();
  return h.bundled_small && h.bundled_small(name);
}

void record(store::Db* con, const json& cfg, std::string_view purpose, std::string_view status,
            std::string_view reason, const util::Clock* clock, bool protected_) {
  if (!con) return;
  const Hooks h = current();
  if (h.record) h.record(con, cfg, purpose, status, reason, clock, protected_);
}

json mark_call(json cfg) {
  // Indexing a string or array by key would throw, so such input is replaced by an empty object
  // first.
  if (!cfg.is_object()) cfg = json::object();
  cfg[CALL_KEY] = process_token();
  return cfg;
}

bool is_call(const json& cfg) {
  if (!cfg.is_object()) return false;
  auto it = cfg.find(CALL_KEY);
  return it != cfg.end() && it->is_string() && it->get_ref<const std::string&>() == process_token();
}

}  // namespace kavio::llm::caretaker
