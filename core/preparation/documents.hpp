// Prepared documents: a deliverable `prepare` case becomes a saved,
// inspectable document (rows of `prepared_drafts`, one per version, each with
// the evidence basis it was written from), and the owner's decision on it.
// A draft is an artifact, never a job: the case carries the execution state.
//
// Contract:
// - Every operation runs on the caller's connection and thread, with the
//   injected clock. No transaction is open during a model call: `produce`
//   commits before it asks the writer or the reviewer, and publishes in one
//   BEGIN IMMEDIATE guarded on the captured attempt. A case another writer
//   moved is never overwritten; its live state is returned.
// - Writer and reviewer failures are recorded on the case and never leave
//   `produce`; database errors roll back and pass on.
// - `decide` raises util::ValueError with an owner-facing message.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph/snapshot.hpp"
#include "responsibility/responsibility_work.hpp"
#include "util/clock.hpp"
#include "work_generation/work_generation.hpp"

namespace kavio::store { class Db; }

namespace kavio::preparation {

const std::vector<std::string>& DOCUMENT_KINDS();
const std::vector<std::string>& DECISIONS();
const std::vector<std::string>& REASONS();
const nlohmann::ordered_json& SCHEMA();
extern const char* const SYSTEM;

// The shape check of a document: a reason code, or none when acceptable.
std::optional<std::string> document_problem(const std::string& kind, const std::string& title, const std::string& body,
                                            const std::string& rationale = "", const std::string& next_step = "");
// Rules 2 (a) and (b) of the shape check: the text asks for a message.
bool asks_for_message(const std::string& text);

struct Situation {
  std::vector<std::string> lines;
  std::vector<std::string> evidence;
  std::vector<graph::snapshot::GraphRead> preparation_context;
};

// The model seams of one production; unset members use the local model.
struct ProduceSeams {
  work_generation::LocalExtract local_extract;
  work_generation::Routes routes;
};

// The state reached: waiting_owner, waiting_evidence, blocked, pending,
// cancelled, source_changed, or the live state of a moved case.
std::string produce(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, std::int64_t case_id,
                    const std::string& request, const Situation& situation,
                    const std::function<bool()>& source_current = {}, const ProduceSeams& seams = {});

nlohmann::ordered_json decide(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& ident,
                              const nlohmann::ordered_json& decision, const nlohmann::ordered_json& reason = "",
                              const std::optional<std::string>& body = std::nullopt);

std::optional<nlohmann::ordered_json> run_approved(store::Db& con, const nlohmann::ordered_json& cfg,
                                                   const util::Clock& clock, const ProduceSeams& seams = {});

nlohmann::ordered_json listing(store::Db& con, const util::Clock& clock,
                               std::optional<std::int64_t> source_node_id = std::nullopt);

// The used draft row (as JSON), or none.
std::optional<nlohmann::ordered_json> current_used_document(store::Db& con, const util::Clock& clock,
                                                            const nlohmann::ordered_json& case_record,
                                                            std::int64_t saved_id,
                                                            const nlohmann::ordered_json& expected_version = nullptr);

// Production, the bases, the draft check and repair admission as the
// responsibility work's hooks, which the app hands over once at start,
// before any work pass.
responsibility_work::Hooks responsibility_work_hooks();

std::vector<std::int64_t> retire_unsupported(store::Db& con, const util::Clock& clock);

// The route bodies of GET /api/drafts and POST /api/drafts/decide:
// (status, body).
std::pair<int, nlohmann::ordered_json> drafts_route(store::Db& con, const util::Clock& clock);
std::pair<int, nlohmann::ordered_json> decide_route(store::Db& con, const util::Clock& clock, const std::string& body);

}  // namespace kavio::preparation
