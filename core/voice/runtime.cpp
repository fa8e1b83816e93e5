/*
 * Keeps one speech synthesis status for the process and swaps it whole under a mutex. The mark
 * functions build a complete status first, where the constructor checks that readiness and failure
 * code agree, and only then take the lock, so a reader gets a matching pair. Reading from JSON and
 * writing to it share the name functions, which keeps one spelling for both directions.
 */
#include "voice/runtime.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "util/errors.hpp"

namespace kavio::voice::runtime {
namespace {

std::mutex g_lock;
TTSRuntimeStatus g_status;

void replace(TTSRuntimeStatus s) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_status = s;
}

}  // namespace

const char* readiness_name(TTSReadiness r) {
  switch (r) {
    case TTSReadiness::unknown: return "unknown";
    case TTSReadiness::warming: return "warming";
    case TTSReadiness::ready: return "ready";
    case TTSReadiness::failed: return "failed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

const char* failure_code_name(TTSFailureCode c) {
  return c == TTSFailureCode::warm_failed ? "warm_failed" : "synthesis_failed";
}

TTSRuntimeStatus::TTSRuntimeStatus(TTSReadiness readiness, std::optional<TTSFailureCode> failure_code)
    : readiness_(readiness), failure_code_(failure_code) {
  // Together the two checks keep a code present exactly when readiness is failed.
  if (readiness == TTSReadiness::failed && !failure_code)
    throw util::ValueError("failed readiness requires a failure code");
  if (readiness != TTSReadiness::failed && failure_code)
    throw util::ValueError("only failed readiness may carry a failure code");
}

TTSRuntimeStatus TTSRuntimeStatus::from_json(const nlohmann::ordered_json& readiness,
                                             const nlohmann::ordered_json& failure_code) {
  std::optional<TTSReadiness> r;
  // The match is exact: "Ready" leaves r empty and is refused like a number.
  if (readiness.is_string()) {
    for (auto v : {TTSReadiness::unknown, TTSReadiness::warming, TTSReadiness::ready, TTSReadiness::failed})
      if (readiness.get<std::string>() == readiness_name(v)) r = v;
  }
  if (!r) throw util::TypeError("readiness must be a TTSReadiness");
  std::optional<TTSFailureCode> c;
  // Null skips this check, so "failed" with null gets through here and is refused by the
  // constructor with ValueError.
  if (!failure_code.is_null()) {
    if (failure_code.is_string()) {
      for (auto v : {TTSFailureCode::warm_failed, TTSFailureCode::synthesis_failed})
        if (failure_code.get<std::string>() == failure_code_name(v)) c = v;
    }
    if (!c) throw util::TypeError("failure_code must be a TTSFailureCode or None");
  }
  return TTSRuntimeStatus(*r, c);
}

nlohmann::ordered_json TTSRuntimeStatus::to_dict() const {
  return nlohmann::ordered_json{
      {"readiness", readiness_name(readiness_)},
      {"failure_code", failure_code_ ? nlohmann::ordered_json(failure_code_name(*failure_code_)) : nullptr}};
}

TTSRuntimeStatus tts_status() {
  // The copy to return is made before the lock is released.
  std::lock_guard<std::mutex> hold(g_lock);
  return g_status;
}

void mark_tts_warming() { replace(TTSRuntimeStatus(TTSReadiness::warming)); }
void mark_tts_ready() { replace(TTSRuntimeStatus(TTSReadiness::ready)); }
void mark_tts_failed(TTSFailureCode code) { replace(TTSRuntimeStatus(TTSReadiness::failed, code)); }
void reset_for_testing() { replace(TTSRuntimeStatus()); }

}  // namespace kavio::voice::runtime
