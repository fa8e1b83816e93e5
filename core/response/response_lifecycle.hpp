// Response lifecycles: one persisted state per owner-facing response (or
// action) and an append-only journal of every change. Semantic state only:
// no executor, no transport, no grant. Each creation and each change is one
// BEGIN IMMEDIATE transaction that inserts the event before the
// state_version-guarded row update, so a crash leaves all of a change or none.
//
// Writers expect no open transaction on the connection, except where a
// function says it joins one (the outcome refresh writes an outcome, a trust
// weight and the lifecycle's completion together). Reads take no transaction.
// Refusals are LifecycleError (a util::ValueError); database errors pass
// through after the rollback.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::response {

class LifecycleError : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};
class LifecycleNotFound : public LifecycleError {
 public:
  using LifecycleError::LifecycleError;
};
class InvalidTransition : public LifecycleError {
 public:
  using LifecycleError::LifecycleError;
};

const std::set<std::string>& STATES();
const std::set<std::string>& INITIAL_STATES();    // pending, scheduled, awaiting_clarification
const std::set<std::string>& TERMINAL_STATES();   // expired, reversed, completed
// Ordinary transitions; staying in a state is never one.
const std::map<std::string, std::set<std::string>>& ALLOWED_TRANSITIONS();

struct LifecycleRecord {
  std::string lifecycle_id;
  std::string lifecycle_kind;
  std::string subject;
  std::string state;
  std::int64_t state_version = 0;
  std::vector<std::string> evidence_refs;
  std::optional<std::string> option_ref;
  std::optional<std::string> delivery_ref;
  std::optional<std::string> outcome_ref;
  std::optional<std::string> scheduled_for;
  std::optional<std::string> expires_at;
  std::string failure;
  std::string created_at;
  std::string updated_at;
};

struct LifecycleEvent {
  std::int64_t id = 0;
  std::string lifecycle_id;
  std::int64_t sequence = 0;
  std::string event_kind;   // created, transition, delivery_suppressed
  std::optional<std::string> from_state;
  std::string to_state;
  std::string reason_code;
  std::vector<std::string> evidence_refs;
  std::optional<std::string> option_ref;
  std::optional<std::string> delivery_ref;
  std::optional<std::string> outcome_ref;
  std::optional<std::string> scheduled_for;
  std::optional<std::string> expires_at;
  std::string failure;
  std::string occurred_at;
};

struct CreateArgs {
  std::string initial_state = "pending";
  std::vector<std::string> evidence_refs;
  std::optional<std::string> option_ref;
  std::optional<std::string> scheduled_for;
  std::optional<std::string> expires_at;
};

struct TransitionArgs {
  std::vector<std::string> evidence_refs;
  std::optional<std::string> option_ref;
  std::optional<std::string> delivery_ref;
  std::optional<std::string> outcome_ref;
  std::optional<std::string> scheduled_for;
  std::optional<std::string> expires_at;
  std::string failure;
};

LifecycleRecord create(store::Db& con, const util::Clock& clock, const std::string& lifecycle_id,
                       const std::string& lifecycle_kind, const std::string& subject, const CreateArgs& args = {});

std::optional<LifecycleRecord> get(store::Db& con, const std::string& lifecycle_id);
std::vector<LifecycleEvent> history(store::Db& con, const std::string& lifecycle_id);

// join_transaction: write inside the caller's open transaction and leave the
// commit to it (no transaction open means one of its own, as usual).
LifecycleRecord transition(store::Db& con, const util::Clock& clock, const std::string& lifecycle_id,
                           const std::string& to_state, const std::string& reason_code,
                           const TransitionArgs& args = {}, bool join_transaction = false);

LifecycleRecord record_suppressed_delivery(store::Db& con, const util::Clock& clock, const std::string& lifecycle_id,
                                           const std::string& reason_code, const std::string& delivery_ref,
                                           const std::vector<std::string>& evidence_refs = {});

std::vector<LifecycleRecord> list_due(store::Db& con, const util::Clock& clock, int limit = 100);
std::vector<std::string> expire_due(store::Db& con, const util::Clock& clock, int limit = 100);

}  // namespace kavio::response
