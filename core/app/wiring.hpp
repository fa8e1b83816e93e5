// The wiring bodies behind the table of needs (app.cpp): each hands the
// services of one or more rooms to the rooms that use them. Private to the
// composition root; tests reach them through app::needs().
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "consequence/consequence.hpp"

namespace kavio::app::wiring {

void service_constants();
void action_server();
// The action server as `program` serves it (a test binary is no server itself).
void action_server(const std::string& program);
void action_send();
void calendar_writes();
void presence_probes();
void owner_state_loops();
void tomorrow_planner();
void planning_material();
void ledger_sweep();
void interview_walker();
void duty_seams();
void task_duration();
void voice_seams();
// Every notice's texts checked for claims no receipt backs (deliver::push).
void push_text_check();
std::string checked_push_text(const nlohmann::ordered_json& cfg, const std::string& text);
void engagement_policy(std::function<nlohmann::ordered_json()> cfg);
void prepared_documents();
void event_roles();
void gap_answer();
void terminal_check();
void wording_screen();
void plan_block_allowed();
void delegated_evidence();
void whatsapp_contacts();
void day_draft_reads();
void whole_life_grants();
void capability_listing();
// The code_change row's look at the lane's sandbox: the lane's own check, bounded.
void code_sandbox_check();
void sense_days();
void planning_questions();
void obligation_calendar();
void message_work();
void day_gate();
void caretaker_check();
void handoff_reads();
void thread_seams();
void thread_view();
void module_birth();
void mac_mirror();
// wiring_offers.cpp
void thread_care();
void judgement_route();
// The same route with `ask` as its model call (a scripted model in tests).
void judgement_route(consequence::Ask ask);
void memory_checks();
void plan_tools();
void memory_room();
void reply_room();
void ingress_drains();
// wiring_lower_reads.cpp
void decision_proposals();
void extraction_stance();
void gate_state_read();
void module_action_rules();
// wiring_seams.cpp
void chat_tool_services();
void chat_reads();
void chat_operator_services();
void tomorrow_reads();
void keychain();
void path_index();
void plan_calendar_list();
void window_routes();
void memory_local_call();
void review_slice();
void day_planner();
void caretaker();
void caretaker_off();

}  // namespace kavio::app::wiring
