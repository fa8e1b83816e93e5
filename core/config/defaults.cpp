// Built-in defaults: the vocabulary of every setting the core knows.
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/managed_cloud.hpp"

namespace kavio::config {

namespace {

// Kept as JSON text so whole numbers, fractions and booleans keep their kinds
// and the sections keep their order.
constexpr const char* DEFAULTS_JSON = R"JSON({
  "timezone": "Europe/London",
  "persona": "kavio",
  "model": {"provider": "anthropic", "name": "claude-sonnet-5", "max_tokens": 1200,
            "api_key_env": "ANTHROPIC_API_KEY", "base_url": ""},
  "workers_ai": {"account_id": "",
                 "base_url": "https://api.cloudflare.com/client/v4/accounts/{account_id}/ai/v1"},
  "local_model": {"provider": "ollama", "name": "qwen3.5:2b-q4_K_M", "num_ctx": 8192, "think": false},
  "caretaker": {"enabled": true, "name": "qwen3.5:2b-q4_K_M", "base_url": ""},
  "work_generation": {"provider": "local"},
  "judgement": {"provider": "single_model", "managed": true},
  "standing_duties": {"local_mail_triage": true, "routine_notices": true},
  "memory": {"local_chat_catch_up_consent": false},
  "inference": {"mode": "hybrid", "private_text_consent": false, "message_body_consent": false},
  "delivery": {"channel": "auto"},
  "companion": {"container": "iCloud.app.kavio.desktop", "helper_path": "", "app_url": "",
                "pair_page_url": ""},
  "ntfy": {"url": "", "topic": "", "full_text": false},
  "calendars": {"caldav_url": "", "username": "", "app_password_env": "QUENDO_CALDAV_PW",
                "include": [], "custody_calendar": "Custody", "ics": [], "regions": {},
                "defaults": {}, "owner_aliases": [], "kavio_calendar": "", "ca_file": "",
                "google": {"api_root": "https://www.googleapis.com/calendar/v3", "ca_file": ""}},
  "plan_calendar": {"days": 7, "max_writes_per_pass": 40, "backoff_minutes": 15},
  "travel_minutes": {},
  "chat_plan": {"commitment_minutes": 120, "travel_estimate_minutes": 30,
                "conversation_minutes": 30, "whole_day_enabled": false,
                "ordinary_frontier_consent": false},
  "web_lookup": {"public_page_reads": true},
  "brief": {"deliver_at": "06:45", "max_priorities": 3, "nudge_offsets_min": [15, 5],
            "catchup_minutes": 10, "generation": "morning"},
  "quiet_hours": ["22:30", "06:30"],
  "interventions": {"max_per_day": 0, "max_pushbacks_per_week": 3,
                    "cooldown_after_dismiss_hours": 0, "spontaneous": false},
  "event_detail": {"enabled": true, "lookahead_days": 21, "lookback_hours": 72,
                   "max_messages_per_pass": 2},
  "unanswered": {"enabled": true, "grace_hours": 4, "horizon_days": 14, "max_threads_per_pass": 2},
  "wait_answer": {"max_per_pass": 8},
  "background": {"revisit_base_minutes": 15, "revisit_max_minutes": 1440, "max_revisits": 6,
                 "ordered_jobs": false, "min_wake_minutes": 5, "max_wait_days": 7},
  "consequence": {"enabled": true, "max_considered_per_pass": 12, "min_neighbours": 1,
                  "second_look": true, "fresh_days": 2},
  "gaps": {"enabled": true, "proposed_level": 2, "salience_bar": 0.5, "state_release": 0.15,
           "midnight_grace_minutes": 60, "max_lines": 6, "max_hold_hours": 12, "retry_minutes": 30},
  "inbox": {"repeat_days": 14, "max_choices": 6, "max_choice_chars": 60},
  "feedback": {"control_topic": ""},
  "presence": {"enabled": true, "checkin_interval_minutes": 180, "active_hours": ["08:30", "21:30"],
               "max_checkins_per_day": 3, "surface_learning_questions": false,
               "baseline_requires_upcoming": true, "baseline_lookahead_minutes": 180},
  "consistency": {"lookahead_days": 21,
                  "travel_keywords": ["flight", "airport", "trip", "travel", "abroad"],
                  "local_event_keywords": ["custody", "handover", "school", "kita", "camping", "pickup"]},
  "actions": {
    "whatsapp_sender": {"enabled": false, "account_id": ""},
    "smtp": {"host": "", "port": 465, "username": "", "password_env": "QUENDO_SMTP_PW", "from_addr": "",
             "ca_file": ""},
    "grace_scopes": [], "taint_auto_scopes": [], "module_auto_threshold": 0.1, "grace_minutes": 120,
    "default_event_minutes": 60, "max_proposed_event_minutes": 480,
    "code_change": {"max_diff_lines": 400, "daily_budget": 5, "cooldown_hours": 24,
                    "canary_minutes": 15, "work_dir": "~/.quendo/selfmod", "repo_root": "",
                    "agent": ["claude"],
                    "build_cmd": [["cmake", "-S", ".", "-B", "build", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                                  ["cmake", "--build", "build", "-j2"]],
                    "test_cmd": ["ctest", "--test-dir", "build", "-j2", "--timeout", "600"],
                    "lint_cmd": ["scripts/check-layers", "."],
                    "build_dir": "build", "install_dir": "",
                    "install_files": ["core/kavio-core", "desktop/kavio-desktop", "ops/tarvel/tarvel",
                                      "ops/pellis/pellis", "core/webui"],
                    "agent_timeout_seconds": 3600, "gate_timeout_seconds": 1800, "address_space_mb": 16384,
                    "sandbox": "bwrap"},
    "unsubscribe": {"enabled": true, "min_messages": 8, "lookback_days": 30, "max_per_run": 3,
                    "grace_minutes": 120, "auto_senders": [], "http_timeout_seconds": 15}
  },
  "managed_limit": {"dev_override": false},
  "processing": {"lookback_hours": 72, "historical_reviews_per_day": 24,
                 "birth_attach_requires_link": true, "allowance_reserve_calls": 10,
                 "useful_work_reserve_calls": 40, "useful_work_reserve_release_hour_utc": 14,
                 "stall_days": 14},
  "messages": {
    "spool_dir": "~/.quendo/spool",
    "imap": {"host": "", "username": "", "app_password_env": "QUENDO_IMAP_PW", "folders": ["INBOX"],
             "keychain_password": false, "auth": "", "ca_file": ""},
    "signal": {"signal_cli_path": "", "account": ""},
    "whatsapp": {"enabled": false, "session_db": "", "constants_file": ""},
    "fresh_days": 7
  },
  "mail": {"backfill_days": 3},
  "voice": {"enabled": false, "voice_name": "", "airplay_output": "", "chime_before": true,
            "hours": ["08:00", "21:30"], "min_level": 3, "require_alone": true,
            "focus_protection": true, "answer_window_sec": 10, "speak_brief": true,
            "speak_triage": true, "ambient_listening": null, "ambient_threshold": 0.012,
            "wake_word": "", "wake_threshold": 0.02, "wake_aliases": [], "stt_model": "", "stt_grammar": ""},
  "backup": {"dir": "~/.quendo/backups", "age_recipient": ""},
  "serve": {"port": 63372},
  "ingest": {"bind_ip": "", "port": 8477, "token_env": "QUENDO_INGEST_TOKEN"},
  "corpus": {"roots": [], "extensions": [".md", ".txt"], "max_file_kb": 256},
  "health": {"spool_dir": "~/Library/Mobile Documents/com~apple~CloudDocs/AutoExport/Kavio Health"},
  "phone_events": {"spool_dir": "~/Library/Mobile Documents/com~apple~CloudDocs/Quendo/phone"},
  "location": {"spool_dir": "~/.quendo/spool/location"},
  "lab": {"min_n": 14, "fdr_alpha": 0.1, "min_rho": 0.4},
  "graph": {"max_open_questions": 10, "recommendation_days": 14},
  "browser": {"browsers": []},
  "browser_insights": {"enabled": true, "lookback_days": 30, "max_visits": 60, "max_insights": 8,
                       "valid_days": 21},
  "graph_engine": {"enabled": true, "path": ""},
  "graph_walk": {"enabled": true, "max_hops": 3, "max_lines": 12, "max_anchors": 4, "max_edge_types": 6},
  "relationships": {"window_days": 180, "min_messages": 3, "episode_gap_hours": 6,
                    "night_start_hour": 22, "night_end_hour": 6,
                    "weights": {"volume": 0.25, "reciprocity": 0.25, "recency": 0.2,
                                "owner_opens": 0.15, "reply_speed": 0.15},
                    "scales": {"volume_messages": 200, "recency_half_life_days": 30, "reply_minutes": 60},
                    "min_tie_strength": 0.2},
  "chat": {"history_rehydrate": 30, "operator_enabled": true, "operator_slice_seconds": 150},
  "worker": {"units_per_day": 24, "backlog_batch": 25},
  "baseline": {"enabled": true, "wake_time": "07:00", "work_days": [0, 1, 2, 3, 4]},
  "planning": {"window_days": 7}
})JSON";

}  // namespace

const nlohmann::ordered_json& DEFAULTS() {
  static const nlohmann::ordered_json table = nlohmann::ordered_json::parse(DEFAULTS_JSON);
  return table;
}

}  // namespace kavio::config
