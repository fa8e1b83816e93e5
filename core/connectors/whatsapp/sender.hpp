// The core's side of the sender boundary: `pellis` sends WhatsApp text from
// a session of its own, kept apart from the reader's. This room holds where
// the sender's files live, the one-request-one-reply exchange (status,
// send), the cached health that decides whether WhatsApp replies are
// offered, the per-action request id, and the owner's pairing of the
// sender's session.
//
// Several core processes may touch the sender folder at once: the health
// record is replaced by rename, refreshes are serialised by a non-blocking
// lock file and the namespace file is created once by exclusive temporary
// file and hard link. Pairing runs live in one registry per process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "connectors/whatsapp/settings.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::connectors::whatsapp::sender {

inline constexpr std::size_t MAX_BODY_BYTES = 16000;
inline constexpr std::size_t MAX_HEALTH_BYTES = 2048;
inline constexpr int HEALTH_MAX_AGE_SECONDS = 900;
inline constexpr int REFRESH_AFTER_SECONDS = 300;
inline constexpr int PAIRING_WINDOW_SECONDS = 180;

const std::vector<std::string>& HEALTH_STATES();
const std::vector<std::string>& PAIRING_REASONS();

// "action_failed_or_uncertain", "sender_unavailable", "sender_namespace_invalid",
// "sender_health_invalid": the code is also the text.
class SenderError : public util::DomainError {
 public:
  explicit SenderError(const std::string& code) : util::DomainError(code, code) {}
};

// The profile whose sender this is (none: this process's own).
struct Profile {
  std::optional<std::string> db_path, cfg_path;
};

// The native action server's `whatsapp_status` for an account: {state, account_id?}.
using StatusCall = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& cfg, const std::string& account)>;

std::string sender_dir(const Profile& where = {});
std::string session_path(const Profile& where = {});
// (sender session, reader session) after creating the folder; ValueError
// "sender_session_must_be_separate" or "sender_session_must_be_private".
std::pair<std::string, std::string> _safe_paths(const nlohmann::ordered_json& cfg, const Profile& where = {});

// One run of the sender with the request (plus both session paths) on its
// standard input; its whole output as one JSON object.
nlohmann::ordered_json _invoke(const nlohmann::ordered_json& cfg, const nlohmann::ordered_json& request,
                               std::chrono::milliseconds timeout, const Profile& where = {});

nlohmann::ordered_json status(const nlohmann::ordered_json& cfg, const std::string& expected_account = "",
                              const util::Clock* clock = nullptr, const Profile& where = {});
void cache_health(const nlohmann::ordered_json& result, const util::Clock* clock = nullptr, const Profile& where = {});
// Sending is on, an account is selected and the fresh health record says
// that account is ready.
bool ready_account(const SenderSettings& sender, const util::Clock* clock = nullptr, const Profile& where = {});
bool refresh_if_due(const nlohmann::ordered_json& cfg, const util::Clock& clock, const StatusCall& call,
                    const Profile& where = {});
std::string request_id(std::int64_t action_id, const Profile& where = {});
nlohmann::ordered_json send(const nlohmann::ordered_json& cfg, const std::string& account_id,
                            const std::string& recipient_jid, const std::string& body, const std::string& request_id,
                            std::int64_t action_id, const util::Clock* clock = nullptr, const Profile& where = {});

// The owner's pairing of the sender's session; every answer is the payload
// {state} plus qr and expires_in_seconds (qr_ready), account_id (ready) or reason.
namespace pairing {
nlohmann::ordered_json start(const nlohmann::ordered_json& cfg, const util::Clock* clock = nullptr,
                             const Profile& where = {});
nlohmann::ordered_json status(const nlohmann::ordered_json& cfg, const StatusCall& call,
                              const util::Clock* clock = nullptr, const Profile& where = {});
nlohmann::ordered_json cancel(const Profile& where = {});
// The running child's pid for the profile's sender session, if any (tests).
std::optional<int> child_pid(const Profile& where = {});
// Ends every run and forgets it.
void reset();
}  // namespace pairing

}  // namespace kavio::connectors::whatsapp::sender
