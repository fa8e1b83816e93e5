// graph_admission: automatically projected knowledge whose only support is
// broadcast or machine mail is retired, and restored when the verdict on
// its messages changes back. Source messages and past decisions are never
// touched; explicit owner confirmation or correction wins. The plan can be
// read before it is applied; every transition carries its reason and the
// prior status in props._admission.
//
// Contract: plan reads only. reconcile commits its transitions before the
// work that relied on retired nodes is retired through the hooks (an empty
// hook retires nothing); a failure there leaves the graph
// transitions in place. Nothing here queues a feed entry or calls a model.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/routes.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::graph::admission {

inline constexpr const char* SOURCE_NOT_PERSONAL_MEMORY = "source_not_personal_memory";
inline constexpr const char* BROADCAST_NOT_A_COMMITMENT = "broadcast_not_a_commitment";
inline constexpr const char* MACHINE_SENDER_NOT_A_PERSON = "machine_sender_not_a_person";
inline constexpr const char* MACHINE_MAIL_NOT_A_CONVERSATION = "machine_mail_not_a_conversation";
inline constexpr const char* SOURCE_ADMISSION_RESTORED = "source_admission_restored";
inline constexpr const char* RETIRED_DETAIL = "Automatic source admission: broadcast or machine-mail provenance.";

struct Transition {
  std::int64_t id = 0;
  std::string type;
  std::string status;   // the status the node is given
  std::string reason;
  std::vector<std::int64_t> message_ids;   // sorted
  std::optional<std::string> previous_status;   // retirements only
};

std::vector<Transition> plan(store::Db& con);

struct Counts {
  long long retired = 0;
  long long restored = 0;
};
Counts reconcile(store::Db& con, const util::Clock& clock, const CorrectionHooks& hooks = {});

}  // namespace kavio::graph::admission
