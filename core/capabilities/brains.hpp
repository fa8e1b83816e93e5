// Which brain answers the owner: the cloud model, the local model or
// neither, derived in code from the configuration and the model-call log
// (no model is asked). The caller owns the credential probe and its cache;
// the call log is read afresh every time.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "capabilities/registry.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::capabilities {

inline constexpr int BRAINS_KEY_CACHE_SECONDS = 60;

// doctor's Cloud brain row while no model is set up, which Start and
// Settings show word for word; and their words for a model never used.
inline constexpr const char* MODEL_NOT_SET_UP_ROW = "No model is set up yet \u2014 Settings \u2192 Model connection";
inline constexpr const char* MODEL_NOT_USED_YET = "not used yet";

// {cloud: {provider, model, state, last_ok, last_error, error_word,
// last_ok_word, set_up, words}, inference_mode, judgement_provider, local: {model, state},
// answering}. key_on_file: true, false or none (cannot tell; not "unset").
nlohmann::ordered_json brains_status(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                     Tri key_on_file);

// The doctor's cloud-credential check; any failure is none. Never throws.
Tri cloud_key_on_file(const nlohmann::ordered_json& cfg, const Runner& runner = {});

// A short plain phrase for a failed cloud call's logged error.
std::string brain_error_word(const std::string& error);

// The server's per-fingerprint cache of the credential probe: the model
// section's provider, name and key variable, the probe time and its answer.
class BrainsKeyCache {
 public:
  // The cached answer when the fingerprint matches and the probe is younger
  // than BRAINS_KEY_CACHE_SECONDS, else probe() afresh (and remember it).
  Tri get(const nlohmann::ordered_json& model_section, util::Instant now, const std::function<Tri()>& probe);

 private:
  std::mutex mu_;
  std::optional<std::string> fingerprint_;
  util::Instant at_{};
  Tri answer_;
};

}  // namespace kavio::capabilities
