// Where a thread row stands for the owner: its group (something ready, a
// question waiting, nothing waiting, or ended), one lead line (the
// assistant's own act on the matter) and, when the row waits on him, the
// tap he can give; and the staleness test that closes a quiet matter.
//
// Contract: readers only, on the caller's connection and thread. A missing
// outbox row is skipped; unparseable parameters and reason codes read as
// empty; a line the wording contract refuses falls to the next rule.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "threads/index_reads.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::threads::standing {

using index_reads::IndexReads;
using index_reads::NodeRecord;

inline constexpr std::array<const char*, 4> GROUPS = {"ready", "question", "quiet", "closed"};
inline constexpr const char* NOTHING_DONE = "Nothing done yet";

// The facts of a row the standing reads.
struct RowFacts {
  int drafts = 0;   // current drafts
  std::vector<store::Row> draft_rows;
  nlohmann::ordered_json beginning;
  nlohmann::ordered_json developments = nlohmann::ordered_json::array();
  nlohmann::ordered_json resolution;
};

// Open questions by gate (kind, id), each list in id order.
using QuestionsByGate = std::map<std::pair<std::string, std::int64_t>, std::vector<store::Row>>;
// The open questions of the database, by gate (live gates only when the
// question inbox is installed).
QuestionsByGate open_questions(store::Db& con, const util::Clock& clock);

struct Standing {
  std::string group;
  std::string lead;
  nlohmann::ordered_json ask;   // null unless ready or question
};
Standing _standing(store::Db& con, const util::Clock& clock, const NodeRecord* source,
                   const std::vector<store::Row>& cases, const RowFacts& facts, const nlohmann::ordered_json& engagement,
                   const QuestionsByGate& questions, bool ended, const std::string& zone = "UTC",
                   IndexReads* reads = nullptr);

std::optional<std::string> _act_line(store::Db& con, const util::Clock& clock, const std::string& type,
                                     const nlohmann::ordered_json& params, const std::string& status,
                                     const std::string& zone, const std::vector<std::string>& reasons = {});
std::string _when(store::Db& con, const nlohmann::ordered_json& value, const util::Clock& clock,
                  const std::string& zone, bool with_time = true);
std::optional<std::string> _insight(store::Db& con, const util::Clock& clock, const NodeRecord* source,
                                    const RowFacts& facts, const std::string& zone, IndexReads* reads = nullptr);
std::optional<std::string> _in_calendar(store::Db& con, const NodeRecord& source, const std::string& zone);
bool _folded_into_series(store::Db& con, const NodeRecord& source);
bool _reply_ready(const store::Row& case_row);
std::vector<store::Row> _questions_for(const QuestionsByGate& questions, const std::vector<store::Row>& cases);
bool _stale(const RowFacts& facts, const util::Clock& clock, int days);

}  // namespace kavio::threads::standing
