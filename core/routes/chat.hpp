// The window's chat routes: POST /api/chat (one owner turn), the transcript
// (GET /api/chat/history), stopping a turn, the saved-conversation pointer,
// the lead-in bridge and the owner's chat drafts. What they keep for the
// life of a server (the model history and the history lock that serialises
// turns, for the owner's profile and the demo's, and the turns generating or
// stopped) is a ChatRoutes object the server holds as its route state.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http/route_host.hpp"

namespace kavio::http {
class Exchange;
}

namespace kavio::routes::chat_routes {

using http::Exchange;
using http::RouteHost;
using http::TalkCapture;

inline constexpr const char* INTERRUPTED_REPLY = "interrupted";
inline constexpr const char* INFERENCE_CHANGED_REPLY = "The reply stopped because inference settings changed.";
inline constexpr int CHAT_REPLAY_MAX_AGE_HOURS = 24;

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

// One server's chat state and turn bookkeeping. Safe from several threads;
// a ChatState's fields are guarded by its own history lock.
class ChatRoutes final : public http::HostState {
 public:
  // The state of the profile shown: the demo's while it is shown.
  ChatState& state(const RouteHost& host);
  // Empties the demo's history, before the demo is shown afresh.
  void forget_demo();

  void cancel_turn(const std::string& turn_id);
  void begin_generation(const std::string& turn_id, const std::string& message);
  void end_generation(const std::string& turn_id);
  bool is_cancelled(const std::string& turn_id) const;
  void forget_cancelled(const std::string& turn_id);
  bool is_generating(const std::string& turn_id) const;
  // The bridge of a generating turn, claimable once per generation: the
  // turn's message when this call claimed it; otherwise none, with `retry`
  // true only when the turn is neither generating yet nor cancelled.
  std::optional<std::string> claim_bridge(const std::string& turn_id, bool& retry);

 private:
  ChatState owner_;
  ChatState demo_;
  mutable std::mutex cancel_mu_;
  std::set<std::string> cancelled_turns_;
  std::map<std::string, std::pair<std::string, bool>> generating_turns_;
};

// The host's chat routes object, made on first ask.
ChatRoutes& chat_of(RouteHost& host);

// Stores the last HANDOVER_PAIRS pairs of history under the selection; a new
// selection beyond HANDOVER_SELECTIONS drops the earliest added one. Call
// with the history lock held.
void store_handover_history(ChatState& state, const std::string& ref, const std::string& revision,
                            const std::vector<std::pair<std::string, std::string>>& history);

// The start-up history: replayable rows of the last 24 hours, at most
// chat.history_rehydrate, each question stamped "[Ddd HH:MM] ".
void load_chat_history(RouteHost& server);

void post_chat(RouteHost& server, Exchange& ex);
void get_chat_history(RouteHost& server, Exchange& ex);
void post_chat_cancel(RouteHost& server, Exchange& ex);
void get_chat_operator(RouteHost& server, Exchange& ex);
void post_chat_operator_ack(RouteHost& server, Exchange& ex);
void get_chat_operator_pending(RouteHost& server, Exchange& ex);
void post_chat_operator_pending(RouteHost& server, Exchange& ex);
void post_chat_bridge(RouteHost& server, Exchange& ex);
// The owner's chat drafts (chat_outbound.cpp).
void get_chat_outbound(RouteHost& server, Exchange& ex);
void post_chat_outbound(RouteHost& server, Exchange& ex);
void get_chat_interactions(RouteHost& server, Exchange& ex);
void post_chat_interactions(RouteHost& server, Exchange& ex);
void get_chat_bridges(RouteHost& server, Exchange& ex);

// Called by POST /api/chat right after a turn's row is committed (tests use
// it to change settings at that moment); none by default.
void set_chat_stored_probe_for_testing(std::function<void(RouteHost&)> probe);

// Binds the chat rows of the window's route table, and the load of the
// start-up history every server makes before it serves.
void register_chat_routes();

}  // namespace kavio::routes::chat_routes
