// Event roles: what a calendar entry asks of the owner (the claim) and whose
// life it is about (the subject), as stored in agenda_event_roles. Readers
// here never ask a model; an unknown claim counts as `attend`, so a day is
// over-blocked rather than an appointment silently dropped.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "calendar/occurrences.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::event_roles {

struct Judgement {
  std::string claim;                     // attend, do or notice
  std::optional<std::string> subject;    // owner, child, other, household; none: unknown
  double confidence = 0;
  bool user_confirmed = false;
};
using Judgements = std::map<std::string, Judgement>;   // by "event:<id>"

const std::vector<std::string>& SUBJECTS();
const std::vector<std::string>& CLAIMS();

// Request-local cached reads: the whole agenda_event_roles table read once,
// on first use, then answered from memory. Lives on the caller's thread;
// rows written after the first use are not seen. The thread index's bulk
// reads override event_roles with their own read of the table.
class IndexReads {
 public:
  explicit IndexReads(store::Db& con) : con_(con) {}
  IndexReads(const IndexReads&) = delete;
  IndexReads& operator=(const IndexReads&) = delete;
  virtual ~IndexReads() = default;
  // The stored rows of the references, each once; missing ones left out.
  virtual Judgements event_roles(const std::vector<std::string>& refs);

 private:
  store::Db& con_;
  std::optional<Judgements> all_;
};

// Stored judgements of the given references (rows with a null subject too);
// with index reads the rows come from their cached read.
Judgements stored(store::Db& con, const std::vector<std::string>& refs, IndexReads* reads = nullptr);

std::string claim_of(const Judgements& j, const std::string& ref);
std::optional<std::string> subject_of(const Judgements& j, const std::string& ref);
bool occupies_time(const Judgements& j, const std::string& ref);
bool is_his(const Judgements& j, const std::string& ref);

struct CalendarDefault {
  std::optional<std::string> subject, claim;
};
// calendars.defaults by calendar display name; values outside their sets are
// dropped, and so is a calendar left with neither axis.
std::map<std::string, CalendarDefault> calendar_defaults(const nlohmann::ordered_json& cfg);
// calendars.owner_aliases, trimmed, empty ones dropped.
std::vector<std::string> owner_aliases(const nlohmann::ordered_json& cfg);

// What the owner stated wins over the model: (subject, claim) after the
// aliases and the calendar's defaults.
std::pair<std::optional<std::string>, std::string> _settle(const std::optional<std::string>& subject,
                                                           const std::string& claim, const std::string& summary,
                                                           const std::optional<CalendarDefault>& def,
                                                           const std::vector<std::string>& aliases);

inline constexpr std::size_t JUDGE_LIMIT = 40;
inline constexpr std::size_t JUDGE_BATCH = 8;
inline constexpr const char* JUDGE_PURPOSE = "calendar-subject-and-claim";

// One model call: (system, user) to the parsed JSON reply.
using Ask = std::function<nlohmann::ordered_json(const std::string& system, const std::string& user)>;

// The rows' payloads as the caller already parsed them (objects), in row
// order; none: each row's payload text is parsed where it is read.
using Payloads = std::vector<const nlohmann::ordered_json*>;

// Stored (resettled), newly judged and default-filled judgements of the
// rows. Model failures cost only their batch; the background deferral is
// passed up. Commits per batch. Do not call inside a transaction.
// stored_now: the stored judgements as the caller has just read them (at
// least the rows' references); none: they are read here.
Judgements judge(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                 const std::vector<calendar::occurrences::EventRow>& rows, const Ask& ask = {},
                 const std::function<bool()>& should_yield = {}, const Judgements* stored_now = nullptr,
                 const Payloads* payloads = nullptr);

// What judge() would return for the rows when it would neither ask the
// model nor change a stored row, from the stored judgements as just read;
// none when it would do either. Writes nothing.
std::optional<Judgements> settled_without_model(store::Db& con, const nlohmann::ordered_json& cfg,
                                                const util::Clock& clock,
                                                const std::vector<calendar::occurrences::EventRow>& rows,
                                                const Judgements& stored_now, const Payloads* payloads = nullptr);

// The owner's correction of one entry's claim: user_confirmed 1, subject
// kept as it was. No commit.
void correct(store::Db& con, const std::string& event_ref, const std::string& claim, const std::string& judged_at);

}  // namespace kavio::agenda::event_roles

namespace kavio::agenda::calendar_constraints {

// A calendar time with its zone; ValueError "calendar timestamp must be
// aware" for one without.
util::Instant instant(const std::string& text);

// Calendar rows that bind the owner's presence in the next 24 hours, by
// (ts, id); reads stored roles only.
std::vector<calendar::occurrences::EventRow> attendance(store::Db& con, const nlohmann::ordered_json& cfg,
                                                        const util::Clock& clock);

}  // namespace kavio::agenda::calendar_constraints
