/*
 * Answers the Talk requests of the window: it takes a posted message, answers it from local data
 * or through the model, stores the turn, and serves history, cancellation and run status. A post
 * is first checked by ChatPostRequest, then ChatPostTurn takes it through its stages under the
 * foreground lease and the history lock, while ChatAttempt and ChatGeneration clean up in their
 * destructors on each way out. The running and cancelled turn ids sit in ChatRoutes under a
 * separate mutex, so a cancel request can reach a turn that is still holding the history lock.
 * Replies are stored in aliased form and turned back into plain text when shown. The model history
 * in memory is filled at server start and afterwards grows with replayable turns.
 */
#include "routes/chat.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "chat/chat_turns.hpp"
#include "chat/verify/continuity.hpp"
#include "chat/agent/handover_chat.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "chat/talk/local_answers.hpp"
#include "chat/agent/operator.hpp"
#include "chat/agent/operator_status.hpp"
#include "chat/agent/operator_store.hpp"
#include "chat/verify/reasoning_cases.hpp"
#include "chat/verify/response_policy.hpp"
#include "chat/talk/talk_continuation.hpp"
#include "chat/agent/talk_lineage.hpp"
#include "chat/talk/turn.hpp"
#include "net/cancel.hpp"
#include "privacy/scrub.hpp"
#include "scheduler/foreground_lease.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"
#include "routes/chat_stream.hpp"
#include "http/frame.hpp"
#include "http/query.hpp"
#include "http/routes.hpp"
#include "work/work_scheme.hpp"
#include "util/text.hpp"

namespace kavio::routes::chat_routes {

namespace {

using http::log_line;
using http::parse_query;
using nlohmann::ordered_json;

// Counted in characters, not bytes. Posting and cancelling cut the id in the same way, so an
// overlong id still names one turn in both.
constexpr std::size_t CHAT_TURN_ID_CHARS = 120;
constexpr const char* UNAVAILABLE_CONTEXT = "This earlier message is unavailable. Refresh before replying.";
constexpr const char* RECOVERING_TURN = "Check the saved turn\xe2\x80\x99s status in Talk before trying again.";
constexpr const char* LIVE_REPLY_INTERRUPTED = "The live reply was interrupted. Saved work is still available.";
// The line of a grounded reply whose run is gone.
constexpr const char* GROUNDED_UNAVAILABLE =
    "I could not check that reply against the facts you gave me. Ask again to try a fresh reply.";

// Keeps at most the given number of UTF-8 characters and never splits one, because only bytes that
// are not continuation bytes are counted. For "aéb" and 2 the bytes are a, two for é, and b; at b
// two characters are already counted, so the first three bytes are returned. Callers also compare
// the result with the input to test for excess length.
std::string chat_cut(const std::string& s, std::size_t chars) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == chars) return s.substr(0, i);
      ++n;
    }
  }
  return s;
}

// Lets a client send an id as something other than a string: the number 7 becomes "7", null
// becomes empty, and an object becomes its JSON text.
std::string chat_text_of(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Accepts integers only; 1.0 is a float in JSON terms and is refused, as are booleans and strings.
// The type test comes first, so the conversion never runs on another type.
bool chat_whole(const ordered_json& v, std::int64_t minimum) {
  return (v.is_number_integer() || v.is_number_unsigned()) && !v.is_boolean() && v.get<std::int64_t>() >= minimum;
}

// Sets both the size of a history page and the number of turns loaded for the model. A missing
// setting gives 30, 0 becomes 1 and 500 becomes 100.
std::int64_t chat_page_size(const ordered_json& cfg) {
  std::int64_t n = 30;
  const auto chat = util::object_field(cfg, "chat");
  if (auto v = util::optional_int(chat, "history_rehydrate")) n = *v;
  return std::clamp<std::int64_t>(n, 1, 100);
}

// An unreadable timestamp and a zone that cannot be applied both give none, so one bad row or
// setting does not fail a whole history page.
std::optional<util::LocalTime> chat_local(const std::string& iso, const ordered_json& cfg) {
  const auto t = util::parse_iso_utc(iso);
  if (!t) return std::nullopt;
  try {
    return util::to_local(*t, util::configured_zone(cfg));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const char* const CHAT_MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct ChatParts {
  std::chrono::year_month_day ymd;
  unsigned hour, minute;
};
// Splits local wall time by flooring to the day first and to the minute next. Seconds are dropped,
// not rounded: 14:05:59 gives 14 and 5.
ChatParts chat_parts(const util::LocalTime& local) {
  const auto day = std::chrono::floor<std::chrono::days>(local.wall);
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::minutes>(local.wall - day)};
  return {std::chrono::year_month_day{day}, static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count())};
}

std::string chat_two(unsigned v) { return std::string(v < 10 ? "0" : "").append(std::to_string(v)); }

// "[Mon 07:26] ", or "" when the instant cannot be read.
std::string chat_stamp(const std::string& iso, const ordered_json& cfg) {
  return chat::chat_turns::stamp(iso, util::configured_zone(cfg));
}

// "07 Mar 2026 · 14:05".
std::optional<std::string> chat_display_time(const std::string& iso, const ordered_json& cfg) {
  const auto local = chat_local(iso, cfg);
  if (!local) return std::nullopt;
  const auto p = chat_parts(*local);
  // Calendar months count from 1 and the table from 0, hence the subtraction: March is 3 and reads
  // entry 2.
  return chat_two(static_cast<unsigned>(p.ymd.day())) + " " + CHAT_MONTHS[static_cast<unsigned>(p.ymd.month()) - 1] +
         " " + std::to_string(static_cast<int>(p.ymd.year())) + " \xc2\xb7 " + chat_two(p.hour) + ":" +
         chat_two(p.minute);
}

// Measured on the steady clock from the start of the request, so a change of the system time does
// not distort it.
long long chat_ms(const Exchange& ex) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                        ex.request().started)
                      .count();
  return ms < 0 ? 0 : ms;
}

// The time of the first words appears only for a stream that has sent some; a missing field
// therefore means that nothing was streamed.
ordered_json chat_timings(const Exchange& ex, const ChatReplyStream* stream = nullptr) {
  ordered_json t = {{"chat_ms", chat_ms(ex)}};
  if (stream && stream->first_words_ms()) t["first_useful_words_ms"] = *stream->first_words_ms();
  return t;
}

ordered_json chat_purpose(const std::optional<chat::PurposeDecision>& d) {
  if (!d) return nullptr;
  return {{"purpose", d->purpose}, {"accepted", d->accepted}, {"source", d->source}, {"reason_codes", d->reason_codes}};
}

ordered_json chat_reasoning(const std::optional<chat::ReasoningAssessment>& a,
                            const std::optional<std::int64_t>& case_id) {
  // A turn without an assessment reports null, and an assessment that was not recorded as a case
  // reports a null case_id.
  if (!a) return nullptr;
  ordered_json out = {{"case_id", case_id ? ordered_json(*case_id) : ordered_json(nullptr)},
          {"decision", a->disposition},
          {"confidence", a->confidence},
          {"evidence_refs", a->evidence_refs},
          {"disputed_claims", a->disputed_claims},
          {"required_capabilities", a->required_capabilities},
          {"next_move", a->next_move},
          {"next_move_class", a->next_move_class},
          {"candidate_action_id", a->candidate_action_id},
          {"brain", a->brain},
          {"verified", a->verified}};
  // Added only when a claim was replaced, so most clients see the field absent and not empty.
  if (!a->claims_replaced.empty()) out["claims_replaced"] = ordered_json(a->claims_replaced);
  return out;
}

// The body, or none after answering 400 "expected JSON {...}".
std::optional<ordered_json> chat_body(Exchange& ex, const char* expected) {
  auto raw = ex.read_body();
  if (!raw) return std::nullopt;
  // Parsing runs with exceptions off: malformed text comes back as a discarded value, which is
  // refused together with valid JSON that is not an object.
  auto body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    ex.deny(400, expected);
    return std::nullopt;
  }
  return body;
}

// Exactly three keys are allowed: with the size fixed at 3 and each of the three names required,
// no further key can be present. The receipt is checked only for its length of 32 bytes.
bool chat_plan_change_ref_ok(const ordered_json& v) {
  if (!v.is_object() || v.size() != 3) return false;
  for (const char* k : {"agenda_id", "revision_id"}) {
    auto it = v.find(k);
    if (it == v.end() || !chat_whole(*it, 1)) return false;
  }
  auto r = v.find("change_receipt");
  return r != v.end() && r->is_string() && r->get_ref<const std::string&>().size() == 32;
}

// Checks the shape only, and extra keys are allowed. Whether the case exists and the fingerprint
// fits is decided later in check_plan_context, where a mismatch is not an error.
bool chat_plan_context_ok(const ordered_json& v) {
  if (!v.is_object()) return false;
  auto id = v.find("case_id");
  auto fp = v.find("fingerprint");
  return id != v.end() && chat_whole(*id, 1) && fp != v.end() && fp->is_string();
}

// An effect receipt attempt never fails the reply.
void chat_receipt_fields(RouteHost& server, const std::optional<std::string>& request_key, ordered_json& body) {
  // With neither a turn id nor a companion id there is nothing a receipt could be looked up by.
  if (!request_key) return;
  try {
    // Opens its own connection, because the callers have closed or left the turn's connection by
    // the time they build this answer.
    store::Db con = server.con();
    if (auto r = chat::turn::write_effect_receipt(con, *server.cfg(), server.clock(), request_key)) {
      body["effect_receipt"] = r->words;
      body["chat_turn_id"] = r->chat_turn_id;
    }
  } catch (const std::exception& e) {
    // Only the kind of failure is logged, not its message text.
    log_line(std::string("quendo serve: turn receipt failed: ") +
             (dynamic_cast<const store::SqliteError*>(&e) ? "SqliteError" : "Error"));
  }
}

// Any brain other than "local" is looked up under the cloud model's settings; a missing name gives
// an empty string.
std::string chat_model_name(const ordered_json& cfg, const std::string& brain) {
  const auto seat = util::object_field(cfg, brain == "local" ? "local_model" : "model");
  return util::optional_text(seat, "name").value_or("");
}

// Commits the stored row; a verified assessment is recorded as a reasoning
// case in the same transaction. Its id, or none.
std::optional<std::int64_t> chat_commit_row(store::Db& con, const util::Clock& clock, const ordered_json& cfg,
                                            const std::optional<chat::ReasoningAssessment>& assessment,
                                            const std::string& turn_id, std::int64_t row_id,
                                            const std::optional<std::string>& seat_name = std::nullopt) {
  if (assessment && assessment->verified) {
    try {
      // The case needs a source even when the client sent no turn id: row 42 is then recorded as
      // "chat-turn:42". This branch returns without reaching the commit below.
      const auto source = turn_id.empty() ? "chat-turn:" + std::to_string(row_id) : turn_id;
      return chat::record_assessment(con, clock, *assessment, "chat_request", source, "chat",
                                                      std::to_string(row_id),
                                                      seat_name ? *seat_name : chat_model_name(cfg, assessment->brain));
    } catch (const util::ValueError&) {
      // An assessment the case table refuses leaves the turn stored without one.
    }
  }
  con.commit();
  return std::nullopt;
}

// A static inside the function is created at first use, so the probe does not depend on the order
// in which files are initialised. It stays empty unless a test sets it.
std::function<void(RouteHost&)>& chat_stored_probe() {
  static std::function<void(RouteHost&)> probe;
  return probe;
}

// A continuation attempt the turn did not settle is released on every other
// way out: on the turn's connection while it is open (its unsaved writes
// rolled back first), else on a fresh one.
struct ChatAttempt {
  RouteHost& server;
  store::Db& con;
  // Filled once the turn has been frozen for recovery. While it holds a value, this object owes
  // the attempt a release.
  std::optional<chat::talk_continuation::Attempt> attempt;
  std::optional<work::WorkContext> scope;
  ~ChatAttempt() { release(); }
  // Before any reply goes out: the owner's next look must find the turn
  // released, not still running.
  void release() {
    // The work scope ends before the attempt is aborted, and it ends even when there is no
    // attempt.
    scope.reset();
    if (!attempt) return;
    try {
      // Which branch runs depends on the caller: an exception usually arrives with the connection
      // still open, while the 409 and interrupted answers close it before they send.
      if (con.is_open()) {
        chat::talk_continuation::abort_foreground(con, server.clock(), *attempt);
      } else {
        store::Db fresh = server.con();
        chat::talk_continuation::abort_foreground(fresh, server.clock(), *attempt);
        fresh.close();
      }
    } catch (const std::exception& e) {
      // Nothing may escape here, since the destructor calls this too and an exception leaving a
      // destructor ends the process.
      log_line(std::string("quendo serve: turn release failed: ") +
               (dynamic_cast<const store::SqliteError*>(&e) ? "SqliteError" : "Error"));
    }
    // Clearing it makes a second call do nothing. That is needed because send releases before the
    // reply and the destructor releases once more.
    attempt.reset();
  }
  // For an attempt that has already been finished or interrupted: it is dropped without being
  // aborted, so the destructor leaves the recorded outcome alone.
  void settle() {
    scope.reset();
    attempt.reset();
  }
};

// Takes the turn out of the generating set whatever happens.
struct ChatGeneration {
  RouteHost& server;
  std::string id;
  ~ChatGeneration() {
    if (!id.empty()) chat_of(server).end_generation(id);
  }
};

}  // namespace

// The demo and the owner's data have separate histories and locks. The choice is made at the time
// of the call, so callers ask again for each request.
ChatState& ChatRoutes::state(const RouteHost& host) { return host.demo_shown() ? demo_ : owner_; }

void ChatRoutes::forget_demo() {
  std::lock_guard<std::mutex> history(demo_.history_lock);
  demo_.model_history.clear();
  demo_.handover_history.clear();
  demo_.handover_order.clear();
  // Without this, load_chat_history would return early and the emptied history would stay empty.
  demo_.loaded = false;
}

// One lock covers both changes, so no other thread sees the turn as cancelled and still
// generating. The id is remembered even when no such turn is running: a cancel that arrives before
// its post still stops that post.
void ChatRoutes::cancel_turn(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(cancel_mu_);
  cancelled_turns_.insert(id);
  generating_turns_.erase(id);
}

void ChatRoutes::begin_generation(const std::string& id, const std::string& message) {
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(cancel_mu_);
  // A stop can land between the check in post_chat and this point; such a turn must not be listed
  // as generating again.
  if (cancelled_turns_.count(id)) return;
  // Keeps the message for claim_bridge, with a flag that says no bridge has been claimed yet.
  generating_turns_[id] = {message, false};
}

// Hands out the message of a generating turn once. A second claim gets none with retry false. An
// id that is not generating gets none too, with retry true unless it is empty or cancelled,
// because its post may simply not have got that far yet.
std::optional<std::string> ChatRoutes::claim_bridge(const std::string& id, bool& retry) {
  std::lock_guard<std::mutex> lock(cancel_mu_);
  retry = false;
  auto it = generating_turns_.find(id);
  if (it == generating_turns_.end()) {
    retry = !id.empty() && !cancelled_turns_.count(id);
    return std::nullopt;
  }
  if (it->second.second) return std::nullopt;
  it->second.second = true;
  return it->second.first;
}

void ChatRoutes::end_generation(const std::string& id) {
  std::lock_guard<std::mutex> lock(cancel_mu_);
  generating_turns_.erase(id);
}

bool ChatRoutes::is_cancelled(const std::string& id) const {
  if (id.empty()) return false;
  std::lock_guard<std::mutex> lock(cancel_mu_);
  return cancelled_turns_.count(id) > 0;
}

// Uses up the cancellation, so that a later post with the same id is not stopped by it.
void ChatRoutes::forget_cancelled(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(cancel_mu_);
  cancelled_turns_.erase(id);
}

bool ChatRoutes::is_generating(const std::string& id) const {
  std::lock_guard<std::mutex> lock(cancel_mu_);
  return generating_turns_.count(id) > 0;
}

ChatRoutes& chat_of(RouteHost& host) { return host.state<ChatRoutes>(); }

// Keeps a bounded number of conversations, each keyed by reference and revision. Room is made only
// for a new key, by dropping the one added first. Saving to a known key does not move it in the
// queue, so the order is that of first use and not of last use.
void store_handover_history(ChatState& state, const std::string& ref, const std::string& revision,
                            const std::vector<std::pair<std::string, std::string>>& history) {
  const auto key = std::make_pair(ref, revision);
  if (!state.handover_history.contains(key)) {
    while (state.handover_order.size() >= HANDOVER_SELECTIONS) {
      state.handover_history.erase(state.handover_order.front());
      state.handover_order.pop_front();
    }
    state.handover_order.push_back(key);
  }
  // Only the newest pairs are kept: with two more than HANDOVER_PAIRS, copying starts at index 2
  // and the two oldest fall away.
  const std::size_t from = history.size() > HANDOVER_PAIRS ? history.size() - HANDOVER_PAIRS : 0;
  state.handover_history[key].assign(history.begin() + static_cast<std::ptrdiff_t>(from), history.end());
}

// An empty function removes the probe again.
void set_chat_stored_probe_for_testing(std::function<void(RouteHost&)> probe) {
  chat_stored_probe() = std::move(probe);
}

void load_chat_history(RouteHost& server) {
  auto& state = chat_of(server).state(server);
  std::lock_guard lock(state.history_lock);
  // Loading happens once per state until forget_demo clears the flag. A second load would replace
  // the turns added in memory since the first.
  if (state.loaded) return;
  const auto cfg = server.cfg();
  store::Db con = server.con();
  const auto since = util::iso_utc(server.clock().now() - std::chrono::hours(CHAT_REPLAY_MAX_AGE_HOURS));
  state.model_history.clear();
  // Questions get their local time in front, while replies stay in aliased form, which is the form
  // the model history holds throughout.
  for (const auto& row : chat::chat_turns::replayable_since(con, since, chat_page_size(*cfg)))
    state.model_history.emplace_back(chat_stamp(row.created_at, *cfg) + row.question, row.reply_aliased);
  // Set last: if reading fails, the state counts as not loaded and a later call tries again.
  state.loaded = true;
}

namespace {

// What a posted Talk turn asks, read and checked before any reply starts.
struct ChatPostRequest {
  RouteHost& server;
  Exchange& ex;
  // Initialised from server, so server has to stay declared above it; members are initialised in
  // the order of their declaration.
  ChatRoutes& book = chat_of(server);
  ordered_json body{};
  std::string message{}, turn_id{}, companion{}, channel{}, response_mode{}, steer_from{};
  bool has_plan_change = false, has_plan_context = false, has_handover = false, has_interaction = false;
  std::optional<std::string> request_key{};
  // Only a plain typed turn with its own id can be resumed or answered again.
  bool resumable = false;

  // False once the request has been denied.
  bool read() {
    auto body_opt = chat_body(ex, "expected JSON {message}");
    if (!body_opt) return false;
    body = std::move(*body_opt);
    auto message_it = body.find("message");
    if (message_it == body.end() || !message_it->is_string()) return deny(400, "expected JSON {message}");
    // Trimmed here but tested for emptiness further down, so a faulty selection is reported before
    // an empty message.
    message = util::trim(message_it->get<std::string>());
    if (auto it = body.find("turn_id"); it != body.end() && !it->is_null())
      turn_id = chat_cut(chat_text_of(*it), CHAT_TURN_ID_CHARS);
    if (auto it = body.find("companion_request_id"); it != body.end() && !it->is_null())
      companion = chat_cut(chat_text_of(*it), chat::chat_turns::MAX_COMPANION_REQUEST_CHARS);
    // Any value other than "voice" counts as text. response_mode below is stricter: once the key
    // is present, anything but the two words is refused, null included.
    channel = body.value("channel", ordered_json()) == "voice" ? "voice" : "text";
    response_mode = channel;
    if (auto it = body.find("response_mode"); it != body.end()) {
      if (!it->is_string() || (*it != "voice" && *it != "text"))
        return deny(400, "response_mode must be voice or text");
      response_mode = it->get<std::string>();
    }
    // For these selections an explicit null means the same as a missing key.
    has_plan_change = body.contains("plan_change_ref") && !body["plan_change_ref"].is_null();
    if (has_plan_change && !chat_plan_change_ref_ok(body["plan_change_ref"]))
      return deny(400, "Invalid plan change selection");
    has_plan_context = body.contains("plan_context") && !body["plan_context"].is_null();
    has_handover = body.contains("handover_ref") && !body["handover_ref"].is_null();
    has_interaction = body.contains("interaction_id") && !body["interaction_id"].is_null();
    // Must follow the flags above, because steering is refused when any of them is set.
    if (!read_steering()) return false;
    if (has_interaction && !chat_whole(body["interaction_id"], 1)) return deny(400, "Invalid interaction selection");
    if (has_interaction && has_handover) return deny(400, "Select one conversation context");
    if (message.empty()) return deny(400, "empty message");
    // The plan case the owner answers is checked before anything sees it.
    if (has_plan_context && !chat_plan_context_ok(body["plan_context"])) return deny(400, "Invalid plan context");
    // The turn id wins over the companion id. With neither, the turn has no key and no receipt or
    // run can be tied to it.
    request_key = !turn_id.empty() ? std::optional<std::string>(turn_id)
                                   : (!companion.empty() ? std::optional<std::string>(companion) : std::nullopt);
    // Recovery and the repeated answer match a turn by its id and message alone, so a turn that
    // depends on any further context is left out.
    resumable = !turn_id.empty() && channel == "text" && response_mode == "text" && !has_handover &&
                !has_interaction && companion.empty() && !has_plan_context && !has_plan_change;
    return true;
  }

  // Applies only when steer_from is present and not null. The turn must then be plain typed text
  // with its own id, on a server that has a token, and the predecessor must be a non-empty string.
  bool read_steering() {
    if (!body.contains("steer_from") || body["steer_from"].is_null()) return true;
    const auto& s = body["steer_from"];
    const bool ordinary = server.token() && channel == "text" && response_mode == "text" && !turn_id.empty() &&
                          companion.empty() && !has_handover && !has_interaction && !has_plan_context &&
                          !has_plan_change && s.is_string() && !s.get_ref<const std::string&>().empty();
    if (!ordinary) return deny(400, "Steering requires an authenticated ordinary Talk turn");
    // Too long an id is refused and not cut, since a cut one would name a different predecessor.
    if (chat_cut(s.get<std::string>(), CHAT_TURN_ID_CHARS) != s.get<std::string>())
      return deny(400, "Invalid steering predecessor");
    steer_from = s.get<std::string>();
    return true;
  }

  // Gives back false so that read can deny and leave in one statement.
  bool deny(int code, const char* text) {
    ex.deny(code, text);
    return false;
  }
};

// One admitted turn on its connection, under the foreground lease and the
// history lock its caller holds. Each stage returns false once it has replied.
struct ChatPostTurn : ChatPostRequest {
  ChatReplyStream& stream;
  store::Db& con;
  ChatState& state;
  ChatAttempt& recovery;

  std::optional<chat::handover_chat::Selection> selection;
  // Stays null unless check_plan_context confirms the posted handle, so later stages never see an
  // unconfirmed one.
  ordered_json plan_context = nullptr;
  std::shared_ptr<const ordered_json> cfg;
  // Holding a value means that the turn is answered without the model.
  std::optional<std::string> local_reply;
  // Decides whether the turn joins the history given to the model for later questions; the row
  // stores the same flag.
  bool replayable = false;
  std::optional<chat::PurposeDecision> decision;
  std::optional<chat::ReasoningAssessment> assessment;
  // The scrubbed text of the reply. It goes into the row and the model history, while reply keeps
  // the plain text for the owner.
  std::string aliased;
  bool planning_changed = false;
  std::vector<std::string> routes;
  std::string route_name = "answer_planning";
  std::string reply;
  std::optional<ordered_json> run_status;
  // The extended history is built aside and replaces the shared one only when the turn is being
  // stored, so an interrupted turn leaves the shared history as it was.
  chat::turn::History new_history;
  ordered_json answer;
  bool inference_changed = false;

  // Takes a copy of the request. post_chat keeps its own, which it still needs for the receipt if
  // the turn throws.
  ChatPostTurn(ChatPostRequest request, ChatReplyStream& reply_stream, store::Db& turn_con, ChatState& chat_state,
               ChatAttempt& attempt)
      : ChatPostRequest(std::move(request)), stream(reply_stream), con(turn_con), state(chat_state), recovery(attempt) {}

  // Every reply of the turn goes out only after its attempt is released.
  void send(ordered_json out, int code = 200) {
    recovery.release();
    stream.reply(std::move(out), code);
  }

  // The stages run from left to right and the first one that has replied ends the turn. Answers
  // that already exist are looked for before local answers, and the model comes last. True means
  // that answer is filled in and post_chat still has to send it.
  bool run() {
    if (!keep_steering_lineage() || !answer_companion_retry() || !resolve_handover() || !admit_interaction() ||
        !answer_completed_turn_again())
      return false;
    check_plan_context();
    cfg = server.cfg();
    try_local_answers();
    if (local_reply) {
      accept_local_reply();
    } else if (!ask_model()) {
      return false;
    }
    // A model turn has already been stored inside ask_model; only the local one is left to store.
    if (local_reply) store_local_turn();
    return true;
  }

  // Closing the connection first means that send releases an attempt over a fresh one.
  bool conflict(ordered_json out) {
    con.close();
    send(std::move(out), 409);
    return false;
  }

  // Steering: a turn keeps the parent it was first bound under.
  bool keep_steering_lineage() {
    if (!turn_id.empty()) {
      // The bound parent must equal the one in this request. A turn bound under A and sent again
      // without steer_from is refused, because an empty parent differs from A.
      if (const auto bound = chat::talk_lineage::binding(con, turn_id);
          bound && (bound->ancestors.empty() || bound->ancestors.front() != steer_from))
        return conflict({{"error", "This turn belongs to an existing steering request"}});
    }
    if (!steer_from.empty()) {
      // A turn about a notification conversation keeps that context.
      if (chat::chat_operator::saved_interaction(con, steer_from))
        return conflict({{"error", "Keep the selected conversation context when steering"}});
      try {
        chat::talk_lineage::bind(con, turn_id, steer_from, message);
      } catch (const util::ValueError& e) {
        return conflict({{"error", e.what()}});
      }
    }
    return true;
  }

  // A companion that repeats its request gets the stored reply again, and no second turn is made.
  bool answer_companion_retry() {
    if (companion.empty()) return true;
    auto row = chat::chat_turns::by_companion_request(con, companion);
    if (!row) return true;
    // Needs the connection, so it comes before the close.
    const auto kept = privacy::rehydrate(con, row->reply_aliased);
    con.close();
    send({{"reply", kept}});
    return false;
  }

  bool resolve_handover() {
    if (!has_handover) return true;
    const auto& ref = body["handover_ref"];
    // A revision that is not a string is passed on as its JSON text, so it is resolve that accepts
    // or refuses it.
    std::optional<std::string> revision;
    if (auto it = body.find("handover_revision"); it != body.end() && !it->is_null())
      revision = it->is_string() ? it->get<std::string>() : it->dump();
    try {
      selection = chat::handover_chat::resolve(con, server.clock(), ref.is_string() ? ref.get<std::string>() : ref.dump(),
                                               revision, *server.cfg());
    } catch (const chat::handover_chat::Unavailable& e) {
      return conflict({{"error", e.what()}});
    }
    return true;
  }

  // A reply to an earlier notice is admitted only while it is still open.
  bool admit_interaction() {
    if (!has_interaction) return true;
    bool open = false;
    try {
      const auto snap = chat::continuity::snapshot(con, *server.cfg(), server.clock(), 1, body["interaction_id"], 0);
      // Both a missing item and one in another state count as closed, and so does a selection the
      // snapshot refuses with a ValueError.
      open = !snap["items"].empty() && snap["items"][0]["state"] == "open";
    } catch (const util::ValueError&) {
      open = false;
    }
    // A retry of the same selection is the same turn, not a new reading of the interaction.
    if (!open && !turn_id.empty())
      open = chat::operator_status::interaction_context_matches(con, ordered_json(turn_id), body["interaction_id"]);
    if (!open) return conflict({{"error", UNAVAILABLE_CONTEXT}});
    return true;
  }

  // A resumable turn already answered is answered again, not asked anew.
  bool answer_completed_turn_again() {
    if (!resumable) return true;
    // Found by id and message together, so a reused id with different words is not answered with
    // the old reply.
    const auto done = chat::talk_continuation::completed_turn(con, turn_id, message);
    if (!done) return true;
    // A grounded reply is shown again only while its evidence still reads the same.
    if (done->grounded && !chat::operator_status::grounded_replay_permitted(con, *server.cfg(), server.clock(), turn_id)) {
      const auto line = chat::operator_status::grounded_unavailable(con, turn_id);
      return conflict({{"error", line}, {"operator", nullptr}});
    }
    const auto kept = privacy::rehydrate(con, done->reply_aliased);
    con.close();
    send({{"reply", kept},
                  {"spoken_reply", kept},
                  {"chat_turn_id", done->id},
                  {"operator", nullptr},
                  {"plan_context", nullptr},
                  {"timings", chat_timings(ex)}});
    return false;
  }

  // A handle reaches the planning seam only while its tomorrow case
  // exists with that exact draft.
  void check_plan_context() {
    // A handle that does not fit is dropped without an error: the message is then answered as if
    // no plan had been selected.
    if (!has_plan_context) return;
    const auto& pc = body["plan_context"];
    const auto case_id = chat_whole(pc["case_id"], 1) ? agenda::tomorrow_work::to_int(pc["case_id"]) : std::nullopt;
    if (!case_id) return;
    auto row = con.query_one("SELECT agenda_id FROM responsibilities WHERE id = ? AND work_key LIKE 'tomorrow-plan:%'",
                             {*case_id});
    // The draft's fingerprint is computed again from the store. If the plan was edited after the
    // window loaded it, the two differ and plan_context stays null.
    if (row && !row->is_null("agenda_id") &&
        agenda::tomorrow_work::fingerprint(con, row->get_int("agenda_id")) == pc["fingerprint"].get<std::string>())
      plan_context = pc;
  }

  void try_local_answers() {
    // A message about a changed plan or a handover goes past the planning answers, and one about a
    // handover goes past the local answers as well.
    if (!has_plan_change && !selection) {
      const std::optional<std::string> planning_turn =
          !turn_id.empty() ? std::optional<std::string>(turn_id)
                           : !companion.empty() ? std::optional<std::string>(companion) : std::nullopt;
      const auto planned =
          chat::local_answers::answer_planning(con, *cfg, server.clock(), message, plan_context, planning_turn);
      if (planned.handled) local_reply = planned.reply;
    }
    if (!local_reply && !selection) {
      // Changed before the attempt, which does no harm when nothing is found, as the name is read
      // only for a local reply.
      route_name = "answer_locally";
      local_reply = chat::local_answers::answer_locally(con, *cfg, server.clock(), message, &routes, channel);
      if (local_reply) {
        // No route at all means not replayable, and a single route outside the permitted set is
        // enough to rule it out: two routes with one outside give false.
        replayable = !routes.empty();
        for (const auto& r : routes)
          if (!chat::local_answers::REPLAYABLE_LOCAL_ROUTES().contains(r)) replayable = false;
      }
    }
  }

  void accept_local_reply() {
    const auto accepted = chat::accept_local_reply(*local_reply, route_name);
    reply = accepted.reply;
    // Scrubbed from the accepted text, which may differ from what the local answer first returned.
    aliased = privacy::scrub(con, accepted.reply, false);
    decision = accepted.decision;
    assessment = accepted.reasoning;
    new_history = state.model_history;
    new_history.emplace_back(message, aliased);
  }

  void store_local_turn() {
    if (replayable) state.model_history = new_history;
    const auto id = store_turn();
    const auto case_id = chat_commit_row(con, server.clock(), *cfg, assessment, turn_id, id);
    answer = stored_answer(id, case_id);
  }

  // The turn's row, with its receipt marked.
  std::int64_t store_turn() {
    chat::chat_turns::ChatTurn row;
    row.created_at = util::iso_utc(server.clock().now());
    row.question = message;
    row.reply_aliased = aliased;
    row.model_replayable = replayable;
    if (!companion.empty()) row.companion_request_id = companion;
    const auto id = chat::chat_turns::insert(con, row);
    chat::turn::mark_turn_receipt(con, request_key, id);
    // Only resumable turns are tied to their row by id, which matches what
    // answer_completed_turn_again looks for.
    if (resumable) chat::talk_continuation::bind_turn(con, turn_id, id);
    // The last argument marks the reply as grounded. That takes an attempt, a server token and a
    // grounded step stored under the attempt's key.
    chat::talk_continuation::bind_foreground_turn(
        con, recovery.attempt, id,
        recovery.attempt && server.token() && chat::operator_status::grounded_step(con, recovery.attempt->request_key));
    return id;
  }

  // Carries the plain reply, not the aliased one. Fields without a value are sent as null, so the
  // answer has the same keys for local and model turns.
  ordered_json stored_answer(std::int64_t id, const std::optional<std::int64_t>& case_id) {
    return ordered_json{{"reply", reply},
                        {"spoken_reply", reply},
                        {"chat_turn_id", id},
                        {"plan_context", nullptr},
                        {"response_purpose", chat_purpose(decision)},
                        {"reasoning", chat_reasoning(assessment, case_id)},
                        {"operator", run_status ? *run_status : ordered_json(nullptr)}};
  }

  void interrupt_for_inference() {
    if (!recovery.attempt) return;
    // Unsaved writes of the turn go first, so that the interruption is recorded without them.
    // settle then keeps the destructor from aborting the same attempt again.
    con.rollback();
    recovery.scope.reset();
    chat::talk_continuation::interrupt_foreground(con, server.clock(), *recovery.attempt, "inference_changed");
    recovery.settle();
  }

  // Ends a turn whose model settings changed while it ran: the reply is discarded, but an effect
  // that was already carried out is still reported.
  bool reply_inference_changed(const ordered_json& model_cfg) {
    interrupt_for_inference();
    std::optional<ordered_json> effect;
    // Read before the close, because it needs the turn's connection; the receipt afterwards opens
    // its own.
    if (request_key) effect = chat::operator_status::saved_effect(con, model_cfg, server.clock(), *request_key);
    con.close();
    ordered_json out = {{"reply", INFERENCE_CHANGED_REPLY}, {"interrupted", true}, {"timings", chat_timings(ex)}};
    if (effect) out["saved_effect"] = *effect;
    chat_receipt_fields(server, request_key, out);
    send(out);
    return false;
  }

  bool ask_model() {
    // The configuration and the capture are taken together. The turn works with this one
    // configuration throughout, and the capture is compared later to find out whether the settings
    // have moved on.
    const auto [model_cfg, capture] = server.talk_inference_snapshot();
    // Must precede the generating mark: a turn refused here as already running must not appear as
    // a new one.
    if (!freeze_for_recovery(*model_cfg)) return false;
    ChatGeneration generation{server, turn_id};
    book.begin_generation(turn_id, message);
    const auto options = ask_options(capture);
    // A copy, so the shared history does not change while the model is working.
    chat::turn::History prior = state.model_history;
    if (selection) {
      // A handover talks from its own history. A new revision of the same work has a different key
      // and therefore starts with none.
      const auto kept = state.handover_history.find({selection->ref, selection->revision});
      prior = kept != state.handover_history.end() ? kept->second : chat::turn::History{};
    }
    chat::turn::AskResult result;
    // The owner's Stop reaches the model request itself (ask_once closes its
    // connection), so the turn ends at once instead of when the model is done.
    bool transport_stopped = false;
    try {
      result = chat::turn::ask_once(con, *model_cfg, server.clock(), message, prior, options);
    } catch (const net::HttpCancelled&) {
      transport_stopped = true;
    } catch (const chat::handover_chat::Unavailable& e) {
      return conflict({{"error", e.what()}});
    } catch (const chat::turn::InferenceRouteChanged&) {
      return reply_inference_changed(*model_cfg);
    }
    if (transport_stopped) {
      // The request can be cancelled by a stop, a lost connection or changed settings. The
      // settings are checked first, since that case has to interrupt the attempt and give a
      // different reply.
      if (!server.talk_inference_current(capture)) {
        interrupt_for_inference();
        con.close();
        ordered_json out = {{"reply", INFERENCE_CHANGED_REPLY}, {"interrupted", true}, {"timings", chat_timings(ex)}};
        chat_receipt_fields(server, request_key, out);
        send(out);
        return false;
      }
      // Nothing of a reply came back, so nothing is stored or claimed.
      if (!turn_id.empty()) book.forget_cancelled(turn_id);
      con.close();
      ordered_json out = {{"reply", INTERRUPTED_REPLY},
                          {"interrupted", true},
                          {"operator", nullptr},
                          {"plan_context", nullptr},
                          {"timings", chat_timings(ex)}};
      chat_receipt_fields(server, request_key, out);
      send(out);
      return false;
    }
    reply = result.reply;
    decision = result.decision;
    assessment = result.assessment;
    new_history = result.history;
    // The newest pair is this turn, and its second half is the aliased reply. An empty history
    // gives an empty text.
    aliased = new_history.empty() ? std::string() : new_history.back().second;
    // Replies that rest on a handover, a notification or an operator run stay out of the history
    // for later questions.
    replayable = !selection && !has_interaction && !result.run_status;
    run_status = result.run_status;
    // Replaces the raw run status by the public one, read from the store under the turn id.
    if (run_status && server.token() && !turn_id.empty() && companion.empty()) {
      run_status = chat::operator_status::public_status(con, turn_id, *model_cfg, &server.clock(), true);
    }
    // Checked before anything is stored, so a reply made under the old settings leaves no row. A
    // change after storing is handled differently: the row stands and the answer is only marked.
    if (!server.talk_inference_current(capture)) return reply_inference_changed(*model_cfg);
    inference_changed = false;
    // Catches a stop that came too late to break off the model request but before the turn was
    // stored; the finished reply is then discarded.
    if (!turn_id.empty() && book.is_cancelled(turn_id) && !planning_changed) {
      book.forget_cancelled(turn_id);
      con.close();
      ordered_json out = {{"reply", INTERRUPTED_REPLY},
                          {"interrupted", true},
                          {"operator", result.run_status ? *result.run_status : ordered_json(nullptr)},
                          {"plan_context", nullptr},
                          {"timings", chat_timings(ex)}};
      chat_receipt_fields(server, request_key, out);
      send(out);
      return false;
    }
    return store_model_turn(*model_cfg, capture);
  }

  // A turn the agent loop answers is frozen for recovery before generation.
  bool freeze_for_recovery(const ordered_json& model_cfg) {
    // Turns that cannot be resumed, or that the agent loop does not handle, continue without an
    // attempt.
    if (!resumable || !chat::turn::agent_loop_enabled(model_cfg)) return true;
    try {
      recovery.attempt = chat::talk_continuation::begin_foreground(con, model_cfg, server.clock(), request_key,
                                                                   message, state.model_history);
    } catch (const chat::talk_continuation::InProgress&) {
      // Another run already holds this turn, so the window is told to look at its status and
      // nothing is asked twice.
      return conflict({{"error", RECOVERING_TURN}});
    }
    // Opened only with an attempt, and tied to the attempt's work item until the attempt is
    // settled or released.
    if (recovery.attempt) recovery.scope.emplace(con, recovery.attempt->item);
    return true;
  }

  chat::turn::AskOptions ask_options(const TalkCapture& capture) {
    chat::turn::AskOptions options;
    options.channel = channel;
    options.response_mode = response_mode;
    options.request_key = request_key;
    // Asked repeatedly while the model works. It reads the cancelled set under that set's own
    // lock, so a stop gets through although this turn holds the history lock.
    options.is_cancelled = [this, capture] {
      return (!turn_id.empty() && book.is_cancelled(turn_id)) || stream.disconnected() ||
             !server.talk_inference_current(capture);
    };
    options.inference_current = [&server = server, capture] { return server.talk_inference_current(capture); };
    options.handover = selection;
    // The conversion cannot meet a wrong type, because read has already required a whole number of
    // at least 1.
    if (has_interaction) options.interaction_context = body["interaction_id"].get<std::int64_t>();
    options.grounded_read = resumable && server.token() && recovery.attempt.has_value();
    // Without streaming no callback is set. With it, words that arrive after a change of settings
    // are dropped and never reach the window.
    if (stream.enabled())
      options.stream_text = [&stream = stream, &server = server, capture](const std::string& text) {
        if (server.talk_inference_current(capture)) stream.words(text);
      };
    return options;
  }

  bool store_model_turn(const ordered_json& model_cfg, const TalkCapture& capture) {
    // The turn is stored even if settings change from here on.
    const auto capture_after = capture;
    if (replayable) state.model_history = new_history;
    if (selection) {
      // The work must still be the one discussed.
      try {
        // Resolved without a revision, which gives the current one, and then compared with the
        // revision the talk began with. Both a vanished and a changed piece of work end in the
        // same 409, before the row is written.
        const auto again = chat::handover_chat::resolve(con, server.clock(), selection->ref, std::nullopt, *server.cfg());
        if (again.revision != selection->revision)
          throw chat::handover_chat::Unavailable(chat::handover_chat::CHANGED_WHILE_TALKING);
      } catch (const chat::handover_chat::Unavailable& e) {
        return conflict({{"error", e.what()}});
      }
      store_handover_history(state, selection->ref, selection->revision, new_history);
    }
    const auto id = store_turn();
    // None and empty differ here: none lets chat_commit_row look the name up in the ordinary
    // settings, while an empty string is recorded as it is.
    std::optional<std::string> seat_name;
    if (selection) {
      // A handover turn names the model of its own seat.
      try {
        seat_name = util::optional_text(util::object_field(chat::handover_chat::model_config(model_cfg), "model"),
                                        "name")
                        .value_or("");
      } catch (const chat::handover_chat::Unavailable&) {
        seat_name = "";
      }
    }
    const auto case_id = chat_commit_row(con, server.clock(), model_cfg, assessment, turn_id, id, seat_name);
    if (recovery.attempt) {
      // The scope closes and the row is committed before the attempt is marked finished, so a
      // finished attempt has its row in the store. Only then does settle keep the destructor from
      // aborting it.
      recovery.scope.reset();
      con.commit();
      chat::talk_continuation::finish_foreground(con, server.clock(), recovery.attempt, id);
      recovery.settle();
    }
    // Runs after storing and before the settings are compared, so a test can change the settings
    // in exactly that gap.
    if (chat_stored_probe()) chat_stored_probe()(server);
    inference_changed = !server.talk_inference_current(capture_after);
    answer = stored_answer(id, case_id);
    // A grounded reply that no longer belongs to the current direction is not shown.
    if (run_status && !turn_id.empty() && chat::operator_status::grounded_step(con, turn_id) &&
        !chat::operator_status::grounded_replay_permitted(con, model_cfg, server.clock(), turn_id, false, true)) {
      // The row stays stored; only the answer is exchanged for the line that says it is
      // unavailable, and its reasoning is removed with it.
      answer["reply"] = answer["spoken_reply"] = chat::operator_status::grounded_unavailable(con, turn_id);
      answer["reasoning"] = nullptr;
    }
    return true;
  }
};

}  // namespace

void post_chat(RouteHost& server, Exchange& ex) {
  ChatPostRequest request{server, ex};
  if (!request.read()) return;
  const auto& turn_id = request.turn_id;

  ChatReplyStream stream(ex, ex.request().started);
  // A stop that arrived ahead of its post is used up here. Posting the same id once more
  // afterwards runs normally.
  if (!turn_id.empty() && chat_of(server).is_cancelled(turn_id)) {
    chat_of(server).forget_cancelled(turn_id);
    return stream.reply({{"reply", INTERRUPTED_REPLY}, {"interrupted", true}, {"timings", chat_timings(ex)}});
  }

  ordered_json answer;
  bool inference_changed = false;
  try {
    store::Db con = server.con();
    if (request.resumable) {
      // Turns away a turn that the recovery already holds before waiting for the lease and the
      // lock. One that has a finished reply is let through, because a later stage sends that reply
      // again.
      const auto recovery = chat::talk_continuation::state(con, turn_id);
      if (recovery && (*recovery == "ready" || *recovery == "running") &&
          !chat::talk_continuation::completed_turn(con, turn_id, request.message)) {
        con.close();
        return stream.reply({{"error", RECOVERING_TURN}}, 409);
      }
    }
    auto& state = chat_of(server).state(server);
    // Holds the foreground lease for the length of the turn. Renewals get a connection from the
    // factory, since the turn is using its own.
    scheduler::foreground::KeepAlive lease(
        con, server.clock(), scheduler::foreground::DEFAULT_HOLDER, std::nullopt, state.lease_renew_seconds,
        [&server] { return std::make_unique<store::Db>(server.con()); });
    // One turn at a time for each state; a second post waits here until the first has left.
    std::lock_guard history_guard(state.history_lock);
    // Declared after the connection, the lease and the lock, so it is destroyed before them: an
    // attempt is released while the connection still exists and before the next turn may start.
    ChatAttempt recovery{server, con, std::nullopt, std::nullopt};
    ChatPostTurn turn(request, stream, con, state, recovery);
    // False means that a stage has already replied, and a second reply must not follow.
    if (!turn.run()) return;
    answer = std::move(turn.answer);
    inference_changed = turn.inference_changed;
    con.close();
  } catch (const std::exception&) {
    // The turn's scopes are left by now: its attempt released, the history
    // lock and the lease let go, its connection handed back.
    ordered_json out = ordered_json::object();
    out["error"] = LIVE_REPLY_INTERRUPTED;
    chat_receipt_fields(server, request.request_key, out);
    // Before any words the frame's failure mapping answers (503 for a busy store).
    if (!stream.began()) throw;
    // After them the status is already 200: only the closing line can tell the window.
    stream.reply(std::move(out), 500);
    return;
  }
  // A stop that arrived after the turn was stored has nothing left to stop; it is dropped so that
  // it does not hit a later post of the same id.
  if (!turn_id.empty()) chat_of(server).forget_cancelled(turn_id);
  // Settings changed after the row was stored: the stored reply stands.
  if (inference_changed) answer["inference_changed"] = true;
  answer["timings"] = chat_timings(ex, &stream);
  stream.reply(answer);
}

// Without parameters it gives the newest turns in a short form. With page=1 or a before cursor the
// rows also carry id and times, and the answer carries the cursor for the next older page.
void get_chat_history(RouteHost& server, Exchange& ex) {
  std::optional<std::int64_t> before;
  bool paged = false;
  for (const auto& [key, value] : parse_query(ex.request().query)) {
    if (key == "page" && value == "1") paged = true;
    if (key == "before") {
      paged = true;
      // The largest signed 64-bit number has 19 digits, so longer input is refused at once.
      // Nineteen nines still overflow; stoll then throws and the cursor is refused with a 400 as
      // well.
      const bool digits = !value.empty() && value.size() <= 19 && value.find_first_not_of("0123456789") == std::string::npos;
      std::int64_t n = 0;
      bool ok = digits;
      if (digits) {
        try {
          n = std::stoll(value);
        } catch (const std::exception&) {
          ok = false;
        }
      }
      if (!ok || n <= 0) return ex.json({{"error", "Invalid history cursor"}}, 400);
      before = n;
    }
  }
  const auto cfg = server.cfg();
  const auto size = chat_page_size(*cfg);
  store::Db con = server.con();
  // Asks for one row more than a page holds. With a page of 30, a 31st row proves that older turns
  // exist, and it is cut off again below.
  auto rows = chat::chat_turns::newest(con, before, size + 1);
  const bool more = static_cast<std::int64_t>(rows.size()) > size;
  if (more) rows.resize(static_cast<std::size_t>(size));
  ordered_json turns = ordered_json::array();
  // The rows come newest first and are walked backwards, so the window gets them in reading order.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const auto grounded = store::kv_get(con, chat::talk_continuation::GROUNDED_PREFIX + std::to_string(it->id));
    std::string shown;
    // Three cases: no entry is an ordinary reply; an entry with a request key is a grounded reply,
    // shown only while a replay is permitted; an empty entry is a grounded reply whose run can no
    // longer be asked, and it gets the fixed line.
    if (!grounded)
      shown = privacy::rehydrate(con, it->reply_aliased);
    else if (!grounded->empty() && chat::operator_status::grounded_replay_permitted(con, *cfg, server.clock(), *grounded))
      shown = privacy::rehydrate(con, it->reply_aliased);
    else
      shown = grounded->empty() ? std::string(GROUNDED_UNAVAILABLE) : chat::operator_status::grounded_unavailable(con, *grounded);
    ordered_json t = {{"question", it->question},
                      {"reply", shown},
                      {"channel", it->channel}};
    if (paged) {
      t["id"] = it->id;
      t["created_at"] = it->created_at;
      const auto shown = chat_display_time(it->created_at, *cfg);
      t["display_time"] = shown ? ordered_json(*shown) : ordered_json(nullptr);
    }
    turns.push_back(std::move(t));
  }
  con.close();
  ordered_json out = {{"turns", turns}};
  // rows is still ordered newest first, so its last element is the oldest turn shown and becomes
  // the next cursor. Null tells the client that there is no older page.
  if (paged) out["before"] = more && !rows.empty() ? ordered_json(rows.back().id) : ordered_json(nullptr);
  ex.json(out);
}

void post_chat_cancel(RouteHost& server, Exchange& ex) {
  auto body = chat_body(ex, "expected JSON {turn_id}");
  if (!body) return;
  const std::string turn_id = chat_cut(chat_text_of(body->value("turn_id", ordered_json())), CHAT_TURN_ID_CHARS);
  if (turn_id.empty()) return ex.deny(400, "empty turn_id");
  // Only a literal true counts as a stop; a missing key, 1 or "true" is an ordinary cancel.
  const bool stop = body->value("stop", ordered_json()) == true;
  store::Db con = server.con();
  // An ordinary cancel leaves a run alone once it has carried out an effect and is still running
  // or waiting; the answer then says that it is finishing. A stop skips this check.
  if (!stop) {
    if (const auto run = chat::operator_store::load(con, turn_id);
        run && (run->status == "running" || run->status == "waiting") && chat::turn::has_executed_effect(*run)) {
      con.close();
      return ex.json({{"ok", false}, {"reason", "finishing"}});
    }
  }
  // Has to be read before cancel_turn, which removes the id from the generating set and would make
  // this false each time.
  const bool generating = chat_of(server).is_generating(turn_id);
  chat_of(server).cancel_turn(turn_id);
  // The mark in memory reaches a turn in this process, while this one is written to the store for
  // the saved run.
  chat::operator_store::request_cancel(con, server.clock(), turn_id);
  // A generating turn writes its receipt itself when it notices the cancellation. For one that is
  // no longer generating it is written here, and a failure is logged without failing the cancel.
  if (!generating) {
    try {
      chat::turn::write_effect_receipt(con, *server.cfg(), server.clock(), turn_id);
    } catch (const std::exception& e) {
      log_line(std::string("quendo serve: receipt for stopped turn failed: ") +
               (dynamic_cast<const store::SqliteError*>(&e) ? "SqliteError" : "Error"));
    }
  }
  con.close();
  ex.json({{"ok", true}});
}

// Combines the stored run status with what this process knows, namely whether the turn is
// generating now and how far its recovery is. The stored status alone would still say running
// after a turn was lost.
void get_chat_operator(RouteHost& server, Exchange& ex) {
  std::string request_key;
  bool key_seen = false, recover = false;
  for (const auto& [key, value] : parse_query(ex.request().query)) {
    // The first request_key counts and repeated ones are ignored.
    if (key == "request_key" && !key_seen) {
      request_key = value;
      key_seen = true;
    }
    if (key == "recover" && value == "1") recover = true;
  }
  const auto cfg = server.cfg();
  const bool token = server.token().has_value();
  store::Db con = server.con();
  ordered_json out = chat::operator_status::public_status(con, request_key, *cfg, &server.clock(), token);
  const bool active = chat_of(server).is_generating(request_key);
  const auto recovery = request_key.empty() ? std::nullopt : chat::talk_continuation::state(con, request_key);
  const bool recovering = recovery && (*recovery == "ready" || *recovery == "running");
  const std::string status = out.value("status", std::string());
  if (recovering && !active) out["scheduled_recovery"] = true;
  // A stored running status is believed only when this process is generating the turn or the
  // recovery is running it. With recovery merely ready, the answer is interrupted together with
  // scheduled_recovery.
  if (status == "running" && !active && !(recovery && *recovery == "running")) out["status"] = "interrupted";
  // A blocked or cancelled recovery will not continue by itself, so the window is told not to wait
  // for one.
  if (recovery && (*recovery == "blocked" || *recovery == "cancelled") && status != "finished" && status != "starting") {
    out["scheduled_recovery"] = false;
    out["recovery_safe"] = false;
  }
  // A reply the background recovery saved after the window lost the turn,
  // or the answer of a plain turn stored after the window let go of it.
  if (recover && !request_key.empty()) {
    std::optional<chat::talk_continuation::CompletedTurn> done;
    // With a saved run its question must match the stored turn. Without one, a plain turn is found
    // by the link store_turn made for its id.
    if (const auto run = chat::operator_store::load(con, request_key)) {
      if (status != "starting") done = chat::talk_continuation::completed_turn(con, request_key, run->question);
    } else {
      done = chat::talk_continuation::linked_turn(con, request_key);
    }
    // Grounded replies are held back here, because they need the permission check in the next
    // block.
    if (done && !done->grounded) {
      out["saved_reply"] = privacy::rehydrate(con, done->reply_aliased);
      out["chat_turn_id"] = done->id;
    }
  }
  // status is the value read at the beginning, while the branches below look at out again, where
  // it may have been changed to interrupted meanwhile.
  if (token && recover && status != "starting") {
    const auto run = chat::operator_store::load(con, request_key);
    const auto done = run ? chat::talk_continuation::completed_turn(con, request_key, run->question) : std::nullopt;
    const bool grounded = chat::operator_status::grounded_step(con, request_key);
    if (done && done->grounded) {
      out["status"] = "finished";
      out["saved_grounded_reply"] =
          chat::operator_status::grounded_replay_permitted(con, *cfg, server.clock(), request_key)
              ? privacy::rehydrate(con, done->reply_aliased)
              : chat::operator_status::grounded_unavailable(con, request_key);
    } else if (out.value("status", std::string()) == "cancelled" && grounded) {
      out["saved_grounded_reply"] = chat::operator_status::stopped_grounded_reply(con, request_key);
    } else if (out.value("status", std::string()) == "finished" && (active || recovering) && grounded) {
      // The run says finished but no grounded reply has been saved and the turn or its recovery is
      // still at work, so the window keeps waiting.
      out["status"] = "waiting";
    }
  }
  con.close();
  ex.json(out);
}

// Records whether the window really opened what a run step asked it to open. Wrong types and a
// step the store refuses get the same 400 text.
void post_chat_operator_ack(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  const char* bad = "Invalid navigation receipt";
  auto body = ordered_json::parse(*raw, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return ex.deny(400, bad);
  const auto rk = body.value("request_key", ordered_json());
  const auto sk = body.value("step_key", ordered_json());
  const auto opened = body.value("opened", ordered_json());
  if (!rk.is_string() || !sk.is_string() || !opened.is_boolean()) return ex.deny(400, bad);
  store::Db con = server.con();
  try {
    const auto out = chat::operator_status::acknowledge_navigation(con, server.clock(), rk.get<std::string>(),
                                                                   sk.get<std::string>(), opened);
    con.close();
    ex.json(out);
  } catch (const util::ValueError&) {
    con.close();
    ex.deny(400, bad);
  }
}

void get_chat_operator_pending(RouteHost& server, Exchange& ex) {
  store::Db con = server.con();
  const auto saved = chat::operator_store::pending(con);
  con.close();
  ex.json({{"pending", saved ? *saved : ordered_json(nullptr)}});
}

void post_chat_operator_pending(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  auto body = ordered_json::parse(*raw, nullptr, false);
  // The key itself must be present. An explicit null is valid and is passed on as no value, while
  // a body that lacks the key is refused.
  if (body.is_discarded() || !body.is_object() || !body.contains("pending"))
    return ex.deny(400, "Invalid saved conversation");
  store::Db con = server.con();
  try {
    std::optional<ordered_json> value;
    if (!body["pending"].is_null()) value = body["pending"];
    std::optional<std::string> key;
    // A request_key that is not a string is ignored, not refused.
    if (auto it = body.find("request_key"); it != body.end() && it->is_string()) key = it->get<std::string>();
    const auto saved = chat::operator_store::save_pending(con, value, key);
    con.close();
    ex.json({{"pending", saved ? *saved : ordered_json(nullptr)}});
  } catch (const util::ValueError&) {
    con.close();
    ex.deny(400, "Invalid saved conversation");
  }
}

void post_chat_bridge(RouteHost& server, Exchange& ex) {
  auto raw = ex.read_body();
  if (!raw) return;
  auto body = ordered_json::parse(*raw, nullptr, false);
  const char* bad = "expected turn_id and at most six candidate IDs";
  if (body.is_discarded() || !body.is_object()) return ex.deny(400, bad);
  const auto turn = body.find("turn_id");
  const auto candidates = body.find("candidates");
  // The turn id must be a string within the length limit, and one to six candidates are required.
  // An overlong id is refused here, whereas post_chat would cut it.
  if (turn == body.end() || !turn->is_string() ||
      chat_cut(turn->get<std::string>(), CHAT_TURN_ID_CHARS) != turn->get<std::string>() ||
      candidates == body.end() || !candidates->is_array() || candidates->empty() || candidates->size() > 6)
    return ex.deny(400, bad);
  // Every candidate is checked before the claim, so a malformed request does not use up the turn's
  // single claim.
  for (const auto& c : *candidates)
    if (!c.is_string() || chat_cut(c.get<std::string>(), 60) != c.get<std::string>()) return ex.deny(400, bad);
  bool retry = false;
  const auto claimed = chat_of(server).claim_bridge(turn->get<std::string>(), retry);
  // retry tells the client whether asking again can help: true while the turn is not known yet,
  // false once it was claimed or cancelled.
  if (!claimed) return ex.json({{"bridge", nullptr}, {"retry", retry}});
  // The selection chooses no line.
  ex.json({{"bridge", nullptr}});
}

namespace {

// A server that cannot read its history starts with none.
void load_history_at_start(RouteHost& server) {
  try {
    load_chat_history(server);
  } catch (const std::exception&) {
    // The failure is only logged. The loaded flag is still false then, so the history is not taken
    // for an empty one.
    log_line("quendo: chat history not loaded");
  }
}

}  // namespace

void register_chat_routes() {
  http::register_route("GET", "/api/chat/interactions", get_chat_interactions);
  http::register_route("GET", "/api/chat/operator/pending", get_chat_operator_pending);
  http::register_route("GET", "/api/chat/operator", get_chat_operator);
  http::register_route("GET", "/api/chat/outbound", get_chat_outbound);
  http::register_route("GET", "/api/chat/bridges", get_chat_bridges);
  http::register_route("GET", "/api/chat/history", get_chat_history);
  http::register_route("POST", "/api/chat", post_chat);
  http::register_route("POST", "/api/chat/interactions", post_chat_interactions);
  http::register_route("POST", "/api/chat/operator/pending", post_chat_operator_pending);
  http::register_route("POST", "/api/chat/operator/ack", post_chat_operator_ack);
  http::register_route("POST", "/api/chat/cancel", post_chat_cancel);
  http::register_route("POST", "/api/chat/outbound", post_chat_outbound);
  http::register_route("POST", "/api/chat/bridge", post_chat_bridge);
  // Runs when a server starts, so the model history is in place before the first question needs
  // it.
  http::register_server_start(load_history_at_start);
}

}  // namespace kavio::routes::chat_routes
