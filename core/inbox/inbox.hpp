// The question inbox: the one road for questions to the owner. A question is
// stored only while it gates a live decision, offers 2..max_choices short
// tap choices and names the reading that stands while it is unanswered. An
// answer is handed once to the gated decision's revision step, in the same
// commit as the answer itself.
//
// Every function runs on the caller's connection and thread and only reads
// and writes the database. Texts are stored in alias form (vault-scrubbed,
// no name recogniser) and shown with real values put back.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::inbox {

const std::vector<std::string>& GATE_KINDS();
const std::vector<std::string>& STAGES();
const std::vector<std::string>& REFUSALS();
inline constexpr const char* PLANNING_PROTOCOL = "tomorrow-plan-v1";
inline constexpr int MAX_SOURCE_REFS = 20;

struct Settings {
  int repeat_days = 14;
  int max_choices = 6;
  int max_choice_chars = 60;
};
// The `inbox` section laid over the defaults key by key.
Settings settings(const nlohmann::ordered_json& cfg);

struct ChoiceCheck {
  std::vector<std::string> labels;
  std::string reading;
  std::optional<std::string> reason;   // a refusal, none when admissible
};
ChoiceCheck question_options(const nlohmann::ordered_json& choices, const std::string& default_reading,
                             const nlohmann::ordered_json& cfg);

struct Gate {
  std::string kind;
  std::int64_t id = 0;
  bool operator==(const Gate&) const = default;
};
// "<kind>:<id>" text or a [kind, id] pair; none when unreadable.
std::optional<Gate> parse_gate(const nlohmann::ordered_json& gates);

struct GateState {
  std::string state;   // live, missing, settled, expired
  std::string kind;    // the effective kind
};
GateState gate_state(store::Db& con, const util::Clock& clock, const std::string& kind, std::int64_t gate_id);

// Exactly one of id and reason is set.
struct Admission {
  std::optional<std::int64_t> id;
  std::optional<std::string> reason;
};
Admission admit(store::Db& con, const util::Clock& clock, const std::string& question,
                const nlohmann::ordered_json& gates, const nlohmann::ordered_json& choices,
                const std::string& default_reading, const nlohmann::ordered_json& source_refs,
                const std::string& asker, const nlohmann::ordered_json& cfg, bool commit = true);

// True when the question was open and is now withdrawn.
bool withdraw(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& question_id,
              const std::string& reason = "withdrawn", bool commit = true);

// Why the gated case no longer needs the question, or none.
std::optional<std::string> carried_reason(store::Db& con, const store::Row& question, const std::string& kind);

// Closes the open questions whose gate is no longer live or whose case
// dropped them; the number closed.
int reconcile(store::Db& con, const util::Clock& clock, bool commit = true);

class InboxError : public util::ValueError {
 public:
  InboxError(int status, const std::string& message) : util::ValueError(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// {ok, id, answer (display form), revision}; raises InboxError.
nlohmann::ordered_json answer(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& question_id,
                              const nlohmann::ordered_json& choice);

// Answered questions on one gate, oldest first, in stored (alias) form.
nlohmann::ordered_json answers(store::Db& con, const nlohmann::ordered_json& gates);
std::optional<std::string> latest_answer(store::Db& con, const std::string& asker, const std::string& source_ref);

// {as_of, questions, counts}, texts in display form; writes nothing.
nlohmann::ordered_json digest(store::Db& con, const util::Clock& clock, int days = 7, int limit = 50);

std::int64_t open_count(store::Db& con);

}  // namespace kavio::inbox
