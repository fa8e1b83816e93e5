// Named closed decisions answered by Vesk: the model judges, code decides.
// Only "choice" questions; a batch that misses or mistypes an answer fails
// the whole decision.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kavio::store { class Db; }

namespace kavio::llm::vesk_decisions {

inline constexpr std::size_t MAX_BATCH_QUESTIONS = 24;
inline constexpr std::size_t MAX_BATCH_BYTES = 105000;

// Raises when the caller's work went stale.
using CheckCurrent = std::function<void()>;

const nlohmann::ordered_json& SENDER();
const nlohmann::ordered_json& SUPPORT();

bool enabled(const nlohmann::ordered_json& cfg);
// The Vesk model seat from the judgement section.
nlohmann::ordered_json vesk_seat(const nlohmann::ordered_json& cfg);

std::map<std::string, std::string> evaluate(store::Db& con, const nlohmann::ordered_json& cfg,
                                            const std::string& system, const nlohmann::ordered_json& state,
                                            const nlohmann::ordered_json& questions, const std::string& purpose,
                                            const CheckCurrent& check_current = {});

nlohmann::ordered_json senders(store::Db& con, const nlohmann::ordered_json& cfg, const std::string& system,
                               const nlohmann::ordered_json& items);
nlohmann::ordered_json plan_support(store::Db& con, const nlohmann::ordered_json& cfg, const std::string& system,
                                    const nlohmann::ordered_json& packets, const CheckCurrent& check_current = {});

}  // namespace kavio::llm::vesk_decisions
