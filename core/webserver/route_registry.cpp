// The window's route table. Order matters only where two rows could match
// one request; it is kept as the table gives it all the same, so the list
// reads like the table and the dispatcher walks it top to bottom.
#include "webserver/route_registry.hpp"

namespace kavio::webserver {

namespace {

constexpr RouteRow WINDOW_ROUTE_ROWS[] = {
    {"GET", "/api/companion/", RouteMatch::Prefix, "handle in the companion api module"},
    {"GET", "/auth", RouteMatch::Path, "_get_auth"},
    {"GET", "/api/living/scene", RouteMatch::Path, "read in living_native"},
    {"GET", "/api/living/permissions", RouteMatch::Path, "read in living_native"},
    {"GET", "/api/living/duties", RouteMatch::Path, "read in living_native"},
    {"GET", "/api/living/activity", RouteMatch::Path, "read in living_native"},
    {"GET", "/api/living/activity/call", RouteMatch::Path, "read in living_native"},
    {"GET", "/api/window", RouteMatch::Target, "build_window in window"},
    {"GET", "/api/health", RouteMatch::Target, "_get_health"},
    {"GET", "/api/product", RouteMatch::Target, "_get_product"},
    {"GET", "/api/capabilities", RouteMatch::Target, "_get_capabilities"},
    {"GET", "/api/state", RouteMatch::Target, "_get_state"},
    {"GET", "/api/stage", RouteMatch::Target, "_get_stage"},
    {"GET", "/api/stage/stream", RouteMatch::Path, "_get_stage_stream"},
    {"GET", "/api/connections", RouteMatch::Target, "_get_connections"},
    {"GET", "/api/modules/<id>/connections", RouteMatch::ModulesConnections, "_get_module_connections"},
    {"GET", "/api/modules", RouteMatch::Path, "_get_modules"},
    {"GET", "/api/model-activity", RouteMatch::Target, "snapshot in model_activity"},
    {"GET", "/api/chat/interactions", RouteMatch::Path, "_chat_interactions (read)"},
    {"GET", "/api/chat/operator/pending", RouteMatch::Target, "_chat_operator_pending (read)"},
    {"GET", "/api/chat/operator", RouteMatch::Path, "operator status read of the GET dispatcher"},
    {"GET", "/api/brains", RouteMatch::Target, "_get_brains"},
    {"GET", "/api/settings", RouteMatch::Target, "_get_settings"},
    {"GET", "/api/settings/plan-calendars", RouteMatch::Target, "_get_plan_calendars"},
    {"GET", "/api/settings/modules", RouteMatch::Target, "_get_module_settings"},
    {"GET", "/api/system-map", RouteMatch::Target, "_get_system_map"},
    {"GET", "/api/setup/google-calendar/status", RouteMatch::Target, "_get_google_calendar_status"},
    {"GET", "/api/setup/links", RouteMatch::Target, "_get_setup_links"},
    {"GET", "/api/voice/status", RouteMatch::Target, "_voice_status"},
    {"GET", "/api/voice/activity", RouteMatch::Target, "_get_voice_activity"},
    {"GET", "/api/voice/fillers", RouteMatch::Target, "_get_voice_fillers"},
    {"GET", "/api/chat/outbound", RouteMatch::Target, "_get_chat_outbound"},
    {"GET", "/api/chat/bridges", RouteMatch::Target, "catalog in conversation_bridges"},
    {"GET", "/api/preferences", RouteMatch::Target, "_preferences (read)"},
    {"GET", "/api/user-insights", RouteMatch::Target, "snapshot in user_insights"},
    {"GET", "/api/arrival-progress", RouteMatch::Target, "snapshot in arrival_progress"},
    {"GET", "/api/activity", RouteMatch::Target, "activity in arrival_progress"},
    {"GET", "/api/first-scan", RouteMatch::Path, "_get_first_scan"},
    {"GET", "/api/onboarding/status", RouteMatch::Target, "_get_onboarding_status"},
    {"GET", "/api/onboarding/welcome", RouteMatch::Target, "_get_onboarding_welcome"},
    {"GET", "/api/onboarding/first-help", RouteMatch::Target, "_onboarding_first_help (read)"},
    {"GET", "/api/onboarding/timezone", RouteMatch::Target, "_get_onboarding_timezone"},
    {"GET", "/api/guided-sessions", RouteMatch::Target, "_get_guided_sessions"},
    {"GET", "/api/guided-sessions/session", RouteMatch::Path, "_get_guided_session"},
    {"GET", "/api/setup/status", RouteMatch::Target, "_get_setup_status"},
    {"GET", "/api/setup/private-ai", RouteMatch::Target, "public_status in local_model_setup"},
    {"GET", "/api/setup/info", RouteMatch::Target, "_get_setup_info"},
    {"GET", "/api/setup/whatsapp/status", RouteMatch::Target, "_get_setup_whatsapp_status"},
    {"GET", "/api/accounts", RouteMatch::Target, "_get_accounts"},
    {"GET", "/api/setup/whatsapp-sender/status", RouteMatch::Target, "_get_setup_whatsapp_sender_status"},
    {"GET", "/api/agency", RouteMatch::Target, "_get_agency"},
    {"GET", "/api/responsibilities", RouteMatch::Target, "_get_responsibilities"},
    {"GET", "/api/drafts", RouteMatch::Target, "_drafts (read)"},
    {"GET", "/api/inbox", RouteMatch::Target, "_get_inbox"},
    {"GET", "/api/mind/names", RouteMatch::Target, "_get_mind_names"},
    {"GET", "/api/review/pending", RouteMatch::Target, "_get_review_pending"},
    {"GET", "/api/intake/pending", RouteMatch::Target, "_get_intake_pending"},
    {"GET", "/api/interview/pending", RouteMatch::Path, "_get_interview_pending"},
    {"GET", "/api/interview/progress", RouteMatch::Target, "_get_interview_progress"},
    {"GET", "/api/interview/spotlight", RouteMatch::Target, "_get_interview_spotlight"},
    {"GET", "/api/mind", RouteMatch::Target, "_get_mind"},
    {"GET", "/api/mind/relationship-evidence", RouteMatch::Path, "_get_mind_relationship_evidence"},
    {"GET", "/api/chat/history", RouteMatch::Path, "_get_chat_history"},
    {"GET", "/api/agenda", RouteMatch::Target, "_get_agenda"},
    {"GET", "/api/horizon", RouteMatch::Path, "_get_horizon"},
    {"GET", "/api/graph/lookups", RouteMatch::Path, "_get_graph_lookups"},
    {"GET", "/api/calendar/edit", RouteMatch::Path, "_calendar_edit (read)"},
    {"GET", "/api/intake/files", RouteMatch::Path, "_file_intake (read)"},
    {"GET", "/api/corpus/file", RouteMatch::Path, "_get_corpus_file"},
    {"GET", "/api/inside/items", RouteMatch::Path, "_get_inside_items"},
    {"GET", "/api/inside/item", RouteMatch::Path, "_get_inside_item"},
    {"GET", "/api/graph/node", RouteMatch::Path, "_get_graph_node"},
    {"GET", "/api/graph/search", RouteMatch::Path, "_get_graph_search"},
    {"GET", "/api/graph/map", RouteMatch::Path, "_get_graph_map"},
    {"GET", "/api/day", RouteMatch::Target, "_get_day"},
    {"GET", "/api/calendar/week", RouteMatch::Path, "_get_calendar_week"},
    {"GET", "/api/calendar/view", RouteMatch::Path, "_get_calendar_week"},
    {"GET", "/api/states/series", RouteMatch::Path, "_get_state_series"},
    {"GET", "/api/states/derived", RouteMatch::Path, "_get_derived_states"},
    {"GET", "/api/day.tomorrow.work", RouteMatch::Target, "_get_tomorrow_work"},
    {"GET", "/api/day/work", RouteMatch::Target, "_get_day_work"},
    {"GET", "/api/threads", RouteMatch::Path, "_threads (read)"},
    {"GET", "/api/threads/detail", RouteMatch::Path, "_threads (read)"},
    {"GET", "/api/threads/files/", RouteMatch::Prefix, "_get_thread_file"},
    {"GET", "/api/day/work/linked", RouteMatch::Path, "_get_day_work_linked"},
    {"GET", "/api/agenda/removals", RouteMatch::Path, "_get_plan_removals"},
    {"GET", "/api/context", RouteMatch::Path, "_get_context"},
    {"GET", "/api/context/evidence", RouteMatch::Path, "_get_context"},
    {"POST", "/api/context/analyse", RouteMatch::Target, "_post_context_analyse"},
    {"POST", "/api/companion/", RouteMatch::Prefix, "handle in the companion api module"},
    {"POST", "/api/chat", RouteMatch::Target, "_post_chat"},
    {"POST", "/api/chat/interactions", RouteMatch::Target, "_chat_interactions (write)"},
    {"POST", "/api/chat/operator/pending", RouteMatch::Target, "_chat_operator_pending (write)"},
    {"POST", "/api/chat/operator/ack", RouteMatch::Target, "_post_chat_operator_ack"},
    {"POST", "/api/chat/protected-memory", RouteMatch::Target, "_post_chat_protected_memory"},
    {"POST", "/api/chat/cancel", RouteMatch::Target, "_post_chat_cancel"},
    {"POST", "/api/chat/outbound", RouteMatch::Target, "_post_chat_outbound"},
    {"POST", "/api/chat/bridge", RouteMatch::Target, "_post_chat_bridge"},
    {"POST", "/api/living/duties", RouteMatch::Target, "write in living_native"},
    {"POST", "/api/states/check", RouteMatch::Target, "_post_state_check"},
    {"POST", "/api/settings", RouteMatch::Target, "_post_settings"},
    {"POST", "/api/settings/test-notification", RouteMatch::Target, "_post_settings_test_notification"},
    {"POST", "/api/settings/model/models", RouteMatch::Target, "_post_model_models"},
    {"POST", "/api/settings/model/test", RouteMatch::Target, "_post_model_test"},
    {"POST", "/api/settings/model", RouteMatch::Target, "_post_model_save"},
    {"POST", "/api/settings/modules", RouteMatch::Target, "_post_module_settings"},
    {"POST", "/api/speak", RouteMatch::Target, "_post_speak"},
    {"POST", "/api/verbalize", RouteMatch::Target, "_post_verbalize"},
    {"POST", "/api/transcribe", RouteMatch::Target, "_post_transcribe"},
    {"POST", "/api/voice/pack/retry", RouteMatch::Target, "retry in voice_pack"},
    {"POST", "/api/voice/warm", RouteMatch::Target, "_post_voice_warm"},
    {"POST", "/api/voice/claim", RouteMatch::Target, "_post_voice_claim"},
    {"POST", "/api/onboarding/timezone", RouteMatch::Target, "_post_onboarding_timezone"},
    {"POST", "/api/onboarding/welcome", RouteMatch::Target, "_post_onboarding_welcome"},
    {"POST", "/api/onboarding/first-help", RouteMatch::Target, "_onboarding_first_help (write)"},
    {"POST", "/api/onboarding/demo", RouteMatch::Target, "_post_onboarding_demo"},
    {"POST", "/api/onboarding/demo/leave", RouteMatch::Target, "_post_onboarding_demo_leave"},
    {"POST", "/api/guided-sessions/answer", RouteMatch::Target, "_post_guided_session_answer"},
    {"POST", "/api/setup/keychain", RouteMatch::Target, "_post_setup_keychain"},
    {"POST", "/api/setup/private-ai/retry", RouteMatch::Target, "retry_download in local_model_setup"},
    {"POST", "/api/setup/phone-key", RouteMatch::Target, "answered by the dispatcher: 410"},
    {"POST", "/api/setup/calendars", RouteMatch::Target, "_post_setup_calendars"},
    {"POST", "/api/setup/sync-calendar", RouteMatch::Target, "_post_setup_sync"},
    {"POST", "/api/setup/mail/test", RouteMatch::Target, "_post_setup_mail_test"},
    {"POST", "/api/setup/mail/save", RouteMatch::Target, "_post_setup_mail_save"},
    {"POST", "/api/setup/smtp/test", RouteMatch::Target, "_post_setup_smtp_test"},
    {"POST", "/api/setup/smtp/save", RouteMatch::Target, "_post_setup_smtp_save"},
    {"POST", "/api/setup/google-calendar/connect", RouteMatch::Target, "_post_google_calendar_connect"},
    {"POST", "/api/settings/plan-calendar/create", RouteMatch::Target, "_post_create_plan_calendar"},
    {"POST", "/api/setup/google-calendar/open", RouteMatch::Target, "_post_google_calendar_open"},
    {"POST", "/api/setup/open", RouteMatch::Target, "_post_setup_open"},
    {"POST", "/api/setup/whatsapp/pair", RouteMatch::Target, "_post_setup_whatsapp_pair"},
    {"POST", "/api/accounts", RouteMatch::Target, "_post_accounts"},
    {"POST", "/api/setup/whatsapp-sender/enable", RouteMatch::Target, "_post_setup_whatsapp_sender_enable"},
    {"POST", "/api/setup/whatsapp-sender/pair", RouteMatch::Target, "_post_setup_whatsapp_sender_pair"},
    {"POST", "/api/setup/whatsapp-sender/select", RouteMatch::Target, "_post_setup_whatsapp_sender_select"},
    {"POST", "/api/setup/whatsapp-sender/cancel", RouteMatch::Target, "_post_setup_whatsapp_sender_cancel"},
    {"POST", "/api/setup/whatsapp/session", RouteMatch::Target, "_post_setup_whatsapp_session"},
    {"POST", "/api/agency/decide", RouteMatch::Target, "_post_agency_decide"},
    {"POST", "/api/agency/grant", RouteMatch::Target, "_post_agency_grant"},
    {"POST", "/api/connections/add", RouteMatch::Target, "_post_connections_add"},
    {"POST", "/api/preferences", RouteMatch::Target, "_preferences (write)"},
    {"POST", "/api/modules", RouteMatch::Target, "_post_modules"},
    {"POST", "/api/responsibilities/observe", RouteMatch::Target, "_post_responsibility_observe"},
    {"POST", "/api/threads/update", RouteMatch::Target, "_threads (write)"},
    {"POST", "/api/threads/instruct", RouteMatch::Target, "_threads (write)"},
    {"POST", "/api/threads/inputs", RouteMatch::Path, "_post_thread_input"},
    {"POST", "/api/threads/inputs/remove", RouteMatch::Path, "_post_thread_input"},
    {"POST", "/api/threads/files", RouteMatch::Path, "_post_thread_file"},
    {"POST", "/api/responsibilities/reply/decide", RouteMatch::Target, "_post_responsibility_reply_decide"},
    {"POST", "/api/responsibilities/reply", RouteMatch::Target, "_post_responsibility_reply"},
    {"POST", "/api/connections", RouteMatch::Target, "_mcp_connections (write)"},
    {"POST", "/api/drafts/decide", RouteMatch::Target, "_drafts (write)"},
    {"POST", "/api/inbox/answer", RouteMatch::Target, "_post_inbox_answer"},
    {"POST", "/api/inbox/withdraw", RouteMatch::Target, "_post_inbox_withdraw"},
    {"POST", "/api/review/decide", RouteMatch::Target, "_post_review_decide"},
    {"POST", "/api/intake/decide", RouteMatch::Target, "_post_intake_decide"},
    {"POST", "/api/interview/answer", RouteMatch::Target, "_post_interview_answer"},
    {"POST", "/api/mind/names", RouteMatch::Target, "_post_mind_names"},
    {"POST", "/api/mind/identity/confirm", RouteMatch::Target, "_post_mind_identity (same person)"},
    {"POST", "/api/mind/identity/reject", RouteMatch::Target, "_post_mind_identity (not the same person)"},
    {"POST", "/api/arrival-profile/decide", RouteMatch::Target, "_post_arrival_profile_decide"},
    {"POST", "/api/mind/correct", RouteMatch::Target, "_post_mind_correct"},
    {"POST", "/api/mind/confirm", RouteMatch::Target, "_post_mind_confirm"},
    {"POST", "/api/mind/graph/correct", RouteMatch::Target, "_post_mind_graph_correct"},
    {"POST", "/api/graph/correct", RouteMatch::Target, "_post_mind_graph_correct"},
    {"POST", "/api/mind/graph/confirm", RouteMatch::Target, "_post_mind_graph_confirm"},
    {"POST", "/api/graph/confirm", RouteMatch::Target, "_post_mind_graph_confirm"},
    {"POST", "/api/mind/graph/reject", RouteMatch::Target, "_post_mind_graph_reject"},
    {"POST", "/api/graph/reject", RouteMatch::Target, "_post_mind_graph_reject"},
    {"POST", "/api/mind/relationship/decide", RouteMatch::Target, "_post_mind_relationship_decide"},
    {"POST", "/api/mind/relationship/role", RouteMatch::Target, "_post_mind_relationship_role"},
    {"POST", "/api/agenda/remove", RouteMatch::Target, "_post_plan_removal (removal)"},
    {"POST", "/api/calendar/edit", RouteMatch::Target, "_calendar_edit (write)"},
    {"POST", "/api/calendar/refresh", RouteMatch::Target, "_post_calendar_refresh"},
    {"POST", "/api/intake/files", RouteMatch::Target, "_file_intake (write)"},
    {"POST", "/api/intake/note", RouteMatch::Target, "_file_intake (write)"},
    {"POST", "/api/agenda/removal-feedback", RouteMatch::Target, "_post_plan_removal (explanation)"},
    {"POST", "/api/agenda/removal-withdraw", RouteMatch::Target, "_post_plan_removal_withdraw"},
    {"POST", "/api/agenda/create", RouteMatch::Target, "_post_agenda_create"},
    {"POST", "/api/agenda/accept", RouteMatch::Target, "_post_agenda_accept"},
    {"POST", "/api/agenda/observe", RouteMatch::Target, "_post_agenda_observe"},
    {"POST", "/api/agenda/add", RouteMatch::Target, "_post_agenda_add"},
    {"POST", "/api/agenda/replan", RouteMatch::Target, "_post_agenda_replan"},
    {"POST", "/api/agenda/recover", RouteMatch::Target, "_post_agenda_recover"},
    {"POST", "/api/agenda/undo", RouteMatch::Target, "_post_agenda_undo"},
    {"POST", "/api/agenda/event-role", RouteMatch::Target, "_post_agenda_event_role"},
    {"POST", "/api/day/review", RouteMatch::Target, "_post_day_review"},
    {"POST", "/api/day/accept", RouteMatch::Target, "_post_day_accept"},
    {"POST", "/api/day/decline", RouteMatch::Target, "_post_day_decline"},
    {"POST", "/api/day/tomorrow/retry", RouteMatch::Target, "_post_day_tomorrow_retry"},
    {"POST", "/api/refresh", RouteMatch::Target, "_post_refresh"},
};

// Asked by the window's pages though the table has no row for them: the
// owner's capability recheck and the graph tidy proposals.
constexpr RouteRow WINDOW_EXTRA_ROUTE_ROWS[] = {
    {"GET", "/api/capabilities?recheck=1", RouteMatch::Target, "_get_capabilities (recheck)"},
    {"GET", "/api/graph/tidy", RouteMatch::Target, "_get_graph_tidy"},
    {"POST", "/api/graph/tidy/decide", RouteMatch::Target, "_post_graph_tidy_decide"},
};

}  // namespace

std::span<const RouteRow> ROUTE_TABLE() { return WINDOW_ROUTE_ROWS; }
std::span<const RouteRow> WINDOW_EXTRA_ROWS() { return WINDOW_EXTRA_ROUTE_ROWS; }

std::string row_key(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  return key;
}

bool route_matches(RouteMatch match, std::string_view path, const Request& req) {
  switch (match) {
    case RouteMatch::Target: return req.target == path;
    case RouteMatch::Path: return req.path == path;
    case RouteMatch::Prefix: return std::string_view(req.path).starts_with(path);
    case RouteMatch::ModulesConnections: {
      const std::string_view target = req.target;
      constexpr std::string_view pre = "/api/modules/", post = "/connections";
      return target.size() >= pre.size() + post.size() && target.starts_with(pre) && target.ends_with(post);
    }
  }
  return false;
}

RouteHandler built_handler(const RouteRow& row) {
  const auto& built = BUILT_HANDLERS();
  const auto it = built.find(row_key(row.method, row.path));
  return it == built.end() ? RouteHandler{} : it->second;
}

RouteRegistry::RouteRegistry(const HandlerChoice& choose) {
  std::size_t get_seen = 0;
  auto bind = [&](const RouteRow& row) {
    RouteHandler h = choose ? choose(row) : built_handler(row);
    const bool get = row.method == "GET";
    auto& rows = !get ? post_rows_ : get_seen < GET_ROWS_BEFORE_STATIC ? get_front_ : get_rows_;
    if (get) ++get_seen;
    if (h) rows.push_back(BoundRoute{&row, std::move(h)});
  };
  for (const auto& row : WINDOW_ROUTE_ROWS) bind(row);
  for (const auto& row : WINDOW_EXTRA_ROUTE_ROWS) bind(row);
}

const BoundRoute* RouteRegistry::find(const std::vector<BoundRoute>& rows, const Request& req) {
  for (const auto& r : rows) {
    if (route_matches(r.row->match, r.row->path, req)) return &r;
  }
  return nullptr;
}

}  // namespace kavio::webserver
