// The typed-judgement route of the consequence judge. Three stages, each run
// once per call object: a local interpretation turns the attributed
// conversation into a short checked brief with an engagement decision and up
// to three work areas; the typed-judgement service, reached only through the
// gateway, answers typed questions about which kinds of work the brief
// supports; a bounded selection picks at most one concrete operation from
// the covered entries. The service never sees a message body: it gets the
// brief, the connected-tool list and the catalogue's questions. A brief
// marked private, or one that copies wording of the conversation, goes back
// to the local judge.
//
// Contract:
// - A call object is used on one thread; its state (areas, brief, covered
//   entries, the delegated local judge) lives as long as it does.
// - Interpretations are kept as checkpoints and in the stable-input record
//   (`vesk.stable.<hex>`), coverage as receipts (`vesk.coverage.<hex>`,
//   newest 128), so an unchanged situation costs no model call. A
//   twice-invalid interpretation makes the same input fail at once
//   (llm::allowance_order::IdenticalInputRejected) until it changes.
// - Every failure propagates; model calls run with no transaction open.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consequence/work_catalogue.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::consequence::vesk_judgement {

inline constexpr std::size_t MAX_AREAS = 3;
inline constexpr const char* ALWAYS_AREA = "follow_through_and_continuing_responsibilities";
inline constexpr std::size_t BATCH_QUESTIONS = 64;
inline constexpr std::size_t BATCH_BYTES = 110000;
inline constexpr int COVERAGE_KEEP = 128;
inline constexpr const char* COVERAGE_PREFIX = "vesk.coverage.";
inline constexpr const char* PROVIDER = "cloudflare_vesk";
inline constexpr const char* PHONE_REFUSAL = "Reviewed phone conversation requires local judgement";
inline constexpr const char* INTERPRETATION_PURPOSE = "vesk_local_interpretation";
inline constexpr const char* REPAIR_PURPOSE = "vesk_local_interpretation_repair";
inline constexpr const char* COVERAGE_PURPOSE = "vesk_situation_coverage";
inline constexpr const char* SELECTION_PURPOSE = "vesk_concrete_work";

// A watch decision that names a worthwhile, improvable benefit.
bool provisional_watch(const nlohmann::ordered_json& engagement);

// The entries to ask about: those of the first three known requested areas
// and of the always-asked area; every entry when no requested area is known.
std::vector<consequence::CatalogueEntry> relevant_entries(
    const std::vector<consequence::CatalogueEntry>& catalogue, const nlohmann::ordered_json& areas);

// The requests of one coverage round: entries in catalogue order, at most 64
// questions and 110,000 bytes of state and questions per batch (one entry
// too large alone still forms its own batch).
std::vector<std::vector<consequence::CatalogueEntry>> batches(
    const std::vector<consequence::CatalogueEntry>& entries, const nlohmann::ordered_json& state,
    const std::string& instructions);

class Call {
 public:
  struct State;
  Call(std::shared_ptr<State> state);
  // Where the last answer came from ("" before any, or for "not warranted").
  const std::string& route() const;
  nlohmann::ordered_json operator()(const nlohmann::ordered_json& cfg, const std::string& system,
                                    const std::string& user, store::Db& con, const std::string& purpose,
                                    const nlohmann::ordered_json& schema);

 private:
  std::shared_ptr<State> state_;
};

// util::ValueError(PHONE_REFUSAL) when a reference resolves to a phone
// conversation. `tools`: the connected-tool index shown to the judge;
// `modules`: the owner's enabled work areas ({id, label, description}).
Call make_call(store::Db& con, const nlohmann::ordered_json& cfg, const std::vector<std::string>& evidence_refs,
               const nlohmann::ordered_json& tools, const std::vector<std::string>& context_refs = {},
               std::optional<std::string> situation = std::nullopt, const util::Clock* clock = nullptr,
               const nlohmann::ordered_json& modules = nlohmann::ordered_json::array());

// The checkpoint form of a user text: clock lines reduced to their dates and
// the source time distance to its sign.
std::string stable_user_text(const std::string& user);

}  // namespace kavio::consequence::vesk_judgement
