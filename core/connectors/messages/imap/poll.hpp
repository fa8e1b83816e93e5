// The core's side of mail over IMAP: the native mail poll (one page per
// folder through the native sources server, cursors and the proof of which
// mailbox was read), when the 60-second job owes that poll, and the header
// backfill that classifies mail rows stored without their bulk headers.
// Every function runs on the caller's connection and thread; network reads
// happen outside any write transaction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "connectors/messages/imap/transport.hpp"
#include "connectors/messages/native_call.hpp"
#include "connectors/messages/settings.hpp"
#include "keychain/keychain.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::messages::imap {

// How many polls retry a message that does not fetch before it is passed over.
inline constexpr int FETCH_RETRIES = 3;

struct PendingHeader {
  long long id;
  std::string source_record_id;
};

// Mail rows of the folder whose headers were never read, oldest first.
std::vector<PendingHeader> pending(store::Db& con, const std::string& folder, int limit = 200);
// Marks the row as captured with the bulk verdict of the headers (the
// not-bulk values without them); returns whether it is bulk. Does not commit.
bool apply_headers(store::Db& con, long long message_id, const std::optional<std::string>& raw_headers);
// (rows marked, rows found bulk); commits after every row.
std::pair<long long, long long> backfill_folder(
    store::Db& con, const std::function<std::optional<std::string>(const std::string& uid)>& fetch_headers,
    const std::string& folder, int limit = 200);

// Records spooled from one page per folder; 0 when mail is off or has no
// host. A Gmail history record whose message is already stored from INBOX
// (same time, text, sender and direction, INBOX epoch unchanged) re-keys
// that row instead of making a second. A failed call ends the poll at once
// (the error propagates; folders already done stay committed).
long long poll_mail(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const NativeCall& native);

// The mail poll: with neither a transport factory nor a secret-store runner
// injected, poll_mail through `native`; otherwise the direct poll over one
// connection of this process. Failures of the direct poll are one line on
// standard error; the count spooled so far is returned.
long long poll_imap(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const NativeCall& native,
                    const TransportFactory& factory = {}, const platform::keychain::KeychainRunner& runner = {});

// Whether the `messages` job must poll mail itself this run. `module_reads`
// answers whether an enabled module reads the source mail.
bool mail_poll_owed(store::Db& con, const ImapSettings& imap, const std::function<bool(store::Db&)>& module_reads);

// Deletes the `mail` heartbeat; the caller commits.
void forget_mail_proof(store::Db& con);

}  // namespace kavio::connectors::messages::imap
