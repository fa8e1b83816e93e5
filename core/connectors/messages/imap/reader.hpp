// The native mail reader: pages of spool records from one IMAP folder, and
// one message by its mailbox coordinates, read strictly read-only (EXAMINE
// and peeking fetches). Runs inside the native sources server. Every refusal
// is a ReaderRefusal with a fixed text; nothing the server said reaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "connectors/messages/imap/transport.hpp"
#include "connectors/messages/settings.hpp"
#include "keychain/keychain.hpp"

namespace kavio::connectors::messages::imap {

inline constexpr const char* GMAIL_ALL = "@gmail-all";
inline constexpr std::size_t PAGE_SIZE = 50;
inline constexpr std::size_t MAX_HEADER_UIDS = 50;

class ReaderRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReaderDeps {
  TransportFactory factory;                         // empty: TLS per messages.imap.ca_file
  platform::keychain::KeychainRunner runner;        // empty: the platform's
  std::function<std::string(const nlohmann::ordered_json& cfg, const std::string& account)>
      google_token;                                 // empty: the refresh-token grant
};

// A folder name longer than this is refused like one holding a line break.
inline constexpr std::size_t MAX_FOLDER_NAME_BYTES = 1000;
// What the mail heartbeat (and so the doctor) says when a folder was refused.
inline constexpr const char* FOLDER_REFUSED =
    "folder_refused: a folder name holds CR, LF or NUL, or passes 1000 bytes";

// The one check of a folder name, configured or listed by the server: not
// empty, no CR, LF or NUL (each could end the command it goes in), at most
// MAX_FOLDER_NAME_BYTES. Only a name that passes is sent to the server or
// made part of a sys_kv key; a refused one costs only its own folder.
bool folder_name_ok(const std::string& name);

// messages.imap.folders (["INBOX"] by default); ["@gmail-all"] for a Google
// account that reads its history. Names are as configured: callers check
// each with folder_name_ok.
// The folders given (ImapSettings::folders) are configured; these are the
// ones read.
std::vector<std::string> folders(const ImapSettings& imap);

// SHA-256 hex of ["<host>", "<user>"], both trimmed and lower-cased; throws
// ReaderRefusal "Mail account identity unavailable" when either is empty.
std::string account_identity(const ImapSettings& imap);

// A folder name that may be sent to the server: configured, and passing
// folder_name_ok; else "Unconfigured mailbox".
void check_folder(const ImapSettings& imap, const std::string& folder);

// {records, cursor, validity, headers, has_more} and, when a message could not
// be read, `failed_uid`: the page stops before it and the cursor stays on the
// UIDs read or deliberately skipped before it.
nlohmann::ordered_json read_page(const nlohmann::ordered_json& cfg, const std::string& folder, long long cursor,
                                 const std::string& validity, const std::string& now, const std::string& since,
                                 const nlohmann::ordered_json& header_uids, const ReaderDeps& deps = {});

// For "@gmail-all" each record also carries gmail_message_id (decimal
// text), the Gmail chat id "gmail:<identity>:<thread id>" and, when the
// message is in INBOX exactly once, inbox_uid and inbox_validity.
//
// {validity, record}.
nlohmann::ordered_json read_message(const nlohmann::ordered_json& cfg, const std::string& folder, long long uid,
                                    const std::string& validity, const std::string& now, const ReaderDeps& deps = {});

// The record of one raw message (uid included) as the reader builds it.
// `cut`: raw is only the message's start (Session::MAX_FETCH_BYTES); its
// attachments_meta then ends with cut_note().
nlohmann::ordered_json mail_record(const std::string& raw, const ImapSettings& imap, const std::string& identity,
                                   std::uint32_t uid, const std::string& now, bool cut = false);

// The attachments_meta entry of a message read only in part:
// {"name": "", "type": "message/partial", "bytes_read": MAX_FETCH_BYTES}.
nlohmann::ordered_json cut_note();

}  // namespace kavio::connectors::messages::imap
