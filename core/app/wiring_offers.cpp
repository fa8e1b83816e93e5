// Rooms' offers handed to the rooms that read them: each room below offers a
// value and the app puts it in place, so no room fills another's seam.
#include "app/wiring.hpp"

#include <nlohmann/json.hpp>

#include "actions/executors/internal.hpp"
#include "actions/ledger.hpp"
#include "actions/memory_policy.hpp"
#include "assistant/loop.hpp"
#include "chat/plan/plan_tools.hpp"
#include "chat/verify/grants.hpp"
#include "companion/conversations.hpp"
#include "companion/senses.hpp"
#include "connectors/messages/imap/repair.hpp"
#include "consequence/consequence.hpp"
#include "engagement/engagement.hpp"
#include "intake/decisions.hpp"
#include "intake/reason.hpp"
#include "mcp/ingress.hpp"
#include "memory/memory.hpp"
#include "memory/memory_formation.hpp"
#include "memory/owner_changes.hpp"
#include "memory/playbooks.hpp"
#include "observations/observations.hpp"
#include "preparation/attention.hpp"
#include "preparation/replies.hpp"
#include "responsibility/case_jobs.hpp"
#include "responsibility/responsibility_work.hpp"
#include "threads/care/care_seams.hpp"

namespace kavio::app::wiring {

void thread_care() { threads::thread_care::set_engagement_seam(engagement::thread_care_part()); }

void judgement_route() { judgement_route(consequence::Ask{}); }

void judgement_route(consequence::Ask ask) {
  consequence::set_handoff_capture(assistant::loop::handoff_capture());
  consequence::set_assistant_loop(assistant::loop::judgement_route(std::move(ask)));
}

void plan_tools() { chat::plan_tools::install(); }

void memory_checks() {
  auto checks = chat::grants::memory_checks();
  memory::set_citation_check(std::move(checks.citation));
  memory::set_citation_batch(std::move(checks.citation_batch));
  memory::memory_formation::seams().refs_allowed = std::move(checks.refs_allowed);
}

// The ingress coordinator's drain retries a batch left pending through the
// apply of the room that registered its kind.
// The memory ledger behind the action policy's owner changes, formation in
// the decision ladder, the reasoning packet and the note executor, and the
// playbook offer of the responsibility lane.
void memory_room() {
  actions::memory_policy::set_memory_seam(memory::owner_change_seam());
  auto f = memory::memory_formation::offers();
  auto lanes = intake::decisions::seams();
  lanes.form = std::move(f.decision_form);
  intake::decisions::set_seams(std::move(lanes));
  intake::reason::set_memory_reads({std::move(f.lessons), std::move(f.durable)});
  actions::executors::internal::set_note_writer(std::move(f.note_writer));
  auto guards = responsibility_work::installed_guards();
  guards.offer_playbook = memory::playbooks::playbook_offer();
  responsibility_work::set_guards(std::move(guards));
}

void reply_room() {
  auto o = preparation::replies::offers();
  actions::ledger::set_reply_check(std::move(o.reply_check));
  responsibility::set_stale_reply_retirement(std::move(o.stale_reply_retirement));
  connectors::messages::imap::repair::set_reply_invalidation(std::move(o.reply_invalidation));
  preparation::attention::set_reply_care(std::move(o.reply_care));
}

void ingress_drains() {
  mcp::ingress::set_apply(observations::INGRESS_KIND, observations::drain_apply());
  mcp::ingress::set_apply(companion::senses::INGRESS_KIND, companion::senses::drain_apply());
  mcp::ingress::set_apply(companion::conversations::INGRESS_KIND, companion::conversations::drain_apply());
}

}  // namespace kavio::app::wiring
