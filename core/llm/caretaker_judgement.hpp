// The caretaker's structured judgement: a bounded job on the small local
// model, validated by code, and handed to a remote model only by code, only
// in a remote mode with consent and never for a local-only call. Every
// failure leaves its receipt before it is raised.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/caretaker.hpp"

namespace kavio::llm::caretaker {

// The validated result object, or a raise (Unavailable and its kinds,
// the consent refusal, a delegation failure). `skip_local` names a reason to
// go straight to delegation without asking the local model.
json judge(store::Db* con, const json& cfg, std::string_view system, std::string_view user,
           std::string_view purpose, const std::optional<json>& schema, const util::Clock* clock,
           bool local_only = false, std::string_view skip_local = "");

// The envelope the local model must answer with around a task schema.
json envelope_schema(const json& task_schema);

// A source check of existing work before a full operation, local-only:
// {"next_step", "reason", "evidence_refs"}. Outside observation an escalate
// answer is refused as protected work that needs a large model.
json check_consequence(store::Db* con, const json& cfg, std::string_view user, const std::vector<std::string>& refs,
                       const util::Clock* clock, bool observe = false);

// Whether the proactive read grants allow reading every reference: the
// background assistant's citation test under the proactive grant, which the
// assistant room installs at start-up. Without one nothing is allowed.
using ProactiveReadsCheck =
    std::function<bool(store::Db& con, const std::vector<std::string>& refs, const util::Clock* clock)>;
void set_proactive_reads_check(ProactiveReadsCheck check);
bool proactive_reads_allowed(store::Db& con, const std::vector<std::string>& refs, const util::Clock* clock);

// The side check: stores a disposition and decides nothing. Returns the new
// observation's id; none without a connection, inside an open transaction,
// with observation off, without references or without read grants.
std::optional<std::int64_t> observe_consequence(store::Db* con, const json& cfg, std::string_view user,
                                                const std::vector<std::string>& refs, const util::Clock* clock);

// Every caretaker operation of the seam, the judgement included.
Hooks caretaker_hooks();

}  // namespace kavio::llm::caretaker
