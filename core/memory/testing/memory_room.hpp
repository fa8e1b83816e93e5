// Tests that run the memory room with its neighbours hand its offers over as
// the program does at start-up.
#pragma once

#include "actions/executors/internal.hpp"
#include "actions/memory_policy.hpp"
#include "intake/decisions.hpp"
#include "intake/reason.hpp"
#include "memory/memory_formation.hpp"
#include "memory/owner_changes.hpp"
#include "memory/playbooks.hpp"
#include "responsibility/responsibility_work.hpp"

namespace kavio::memory {

inline void hand_over_offers() {
  actions::memory_policy::set_memory_seam(owner_change_seam());
  auto f = memory_formation::offers();
  auto lanes = intake::decisions::seams();
  lanes.form = std::move(f.decision_form);
  intake::decisions::set_seams(std::move(lanes));
  intake::reason::set_memory_reads({std::move(f.lessons), std::move(f.durable)});
  actions::executors::internal::set_note_writer(std::move(f.note_writer));
  auto guards = responsibility_work::installed_guards();
  guards.offer_playbook = playbooks::playbook_offer();
  responsibility_work::set_guards(std::move(guards));
}

}  // namespace kavio::memory
