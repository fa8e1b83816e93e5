// `run messages`: the message lane from the spool to a decision. Cheap when
// idle: a spool pass, the buffered-batch check and the two pending queries,
// before sender resolution or any model call. Staged like ingest.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "connectors/messages/native_call.hpp"
#include "jobs/stages.hpp"
#include "util/clock.hpp"

namespace kavio::jobs {

// The lane's stage bodies. An empty one is a stage whose subsystem is not in
// this build ("skipped: not built").
struct MessagesLane {
  StageBody external_ingress, spool, source_repair, first_threads, intake_recovery, resolve, classify;
  std::function<long long(store::Db&, int limit)> extract, decide;
  std::function<bool(store::Db&)> mail_poll_owed;   // empty: the owed poll is not built
  std::function<void(store::Db&)> poll_mail;        // throws "retry_pending" in back-off
};

inline constexpr int MESSAGES_STAGE_COUNT = 9;

// Calls under native-<source> through the native sources server.
connectors::messages::NativeCall native_mail_call();

// The lane this build has, reading the spool under cfg's root.
MessagesLane built_messages_lane(const nlohmann::ordered_json& cfg, const util::Clock& clock);


// The processing window's floor: now minus processing.lookback_hours (a
// whole number from 1 to 8760, else util::ValueError); "" when unset.
std::string processing_cutoff(const nlohmann::ordered_json& cfg, const util::Clock& clock);
// The later of that cut-off and the owner's messages.digest_from line; ""
// when neither.
std::string intake_floor(const nlohmann::ordered_json& cfg, const util::Clock& clock);

// True when message work waits beyond what the spool just delivered: rows
// after the floor, unprocessed, or processed, undecided and due (their
// retry receipt for the current revision holds no future retry time); reads
// only queue and retry data.
bool messages_pending(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// Runs the lane on con, hands the job outcome to record (nothing ran when no
// stage has a body) and prints the one summary line; returns 0.
int run_messages_job(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                     const MessagesLane& lane, const RecordOutcome& record);

}  // namespace kavio::jobs
