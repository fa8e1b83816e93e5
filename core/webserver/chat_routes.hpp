// The window's chat routes: POST /api/chat (one owner turn), the transcript
// (GET /api/chat/history), stopping a turn, the saved-conversation pointer
// and the lead-in bridge. The server's chat state (the model history, the
// history lock that serialises turns) lives in ChatState, owned by the
// WindowServer; the route handlers are its only users.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavio::http {
class Exchange;
}

namespace kavio::webserver {

class WindowServer;
using http::Exchange;

inline constexpr const char* INTERRUPTED_REPLY = "interrupted";
inline constexpr const char* INFERENCE_CHANGED_REPLY = "The reply stopped because inference settings changed.";

struct ChatState {
  // Held for the whole of a turn: turns run one at a time and the model
  // history changes only under it.
  std::mutex history_lock;
  std::vector<std::pair<std::string, std::string>> model_history;
  bool loaded = false;
  // The conversation about each selected piece of work, keyed by (ref,
  // revision): the last HANDOVER_PAIRS pairs, at most HANDOVER_SELECTIONS
  // selections, the earliest added dropped first. Changed under the lock.
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, std::string>>> handover_history;
  std::deque<std::pair<std::string, std::string>> handover_order;
  // How often a running turn renews its foreground lease.
  double lease_renew_seconds = 15;
};

inline constexpr std::size_t HANDOVER_SELECTIONS = 20;
inline constexpr std::size_t HANDOVER_PAIRS = 12;

// Stores the last HANDOVER_PAIRS pairs of history under the selection; a new
// selection beyond HANDOVER_SELECTIONS drops the earliest added one. Call
// with the history lock held.
void store_handover_history(ChatState& state, const std::string& ref, const std::string& revision,
                            const std::vector<std::pair<std::string, std::string>>& history);

// The start-up history: replayable rows of the last 24 hours, at most
// chat.history_rehydrate, each question stamped "[Ddd HH:MM] ".
void load_chat_history(WindowServer& server);

void post_chat(WindowServer& server, Exchange& ex);
void get_chat_history(WindowServer& server, Exchange& ex);
void post_chat_cancel(WindowServer& server, Exchange& ex);
void get_chat_operator(WindowServer& server, Exchange& ex);
void post_chat_operator_ack(WindowServer& server, Exchange& ex);
void get_chat_operator_pending(WindowServer& server, Exchange& ex);
void post_chat_operator_pending(WindowServer& server, Exchange& ex);
void post_chat_bridge(WindowServer& server, Exchange& ex);
// The owner's chat drafts (chat_routes_outbound.cpp).
void get_chat_outbound(WindowServer& server, Exchange& ex);
void post_chat_outbound(WindowServer& server, Exchange& ex);
void get_chat_interactions(WindowServer& server, Exchange& ex);
void post_chat_interactions(WindowServer& server, Exchange& ex);
void get_chat_bridges(WindowServer& server, Exchange& ex);

// Called by POST /api/chat right after a turn's row is committed (tests use
// it to change settings at that moment); none by default.
void set_chat_stored_probe_for_testing(std::function<void(WindowServer&)> probe);

}  // namespace kavio::webserver
