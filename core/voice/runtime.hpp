// The speech synthesis readiness of this process: an immutable snapshot that
// carries no text, voice or error detail, so it can be shown anywhere.
// Replaced under its own lock; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::voice::runtime {

enum class TTSReadiness { unknown, warming, ready, failed };
enum class TTSFailureCode { warm_failed, synthesis_failed };

const char* readiness_name(TTSReadiness r);
const char* failure_code_name(TTSFailureCode c);

class TTSRuntimeStatus {
 public:
  // util::ValueError "failed readiness requires a failure code" / "only
  // failed readiness may carry a failure code" for any other combination.
  explicit TTSRuntimeStatus(TTSReadiness readiness = TTSReadiness::unknown,
                            std::optional<TTSFailureCode> failure_code = std::nullopt);
  // From loose values: util::TypeError "readiness must be a TTSReadiness" or
  // "failure_code must be a TTSFailureCode or None" for a value of the wrong
  // kind, then the rules above.
  static TTSRuntimeStatus from_json(const nlohmann::ordered_json& readiness, const nlohmann::ordered_json& failure_code);

  TTSReadiness readiness() const { return readiness_; }
  std::optional<TTSFailureCode> failure_code() const { return failure_code_; }
  // {"readiness": ..., "failure_code": ... or null}
  nlohmann::ordered_json to_dict() const;

 private:
  TTSReadiness readiness_;
  std::optional<TTSFailureCode> failure_code_;
};

TTSRuntimeStatus tts_status();
void mark_tts_warming();
void mark_tts_ready();
void mark_tts_failed(TTSFailureCode code);
void reset_for_testing();

}  // namespace kavio::voice::runtime
