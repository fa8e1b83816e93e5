// The accounts page: one row per provider, derived afresh on every read and
// never stored. This room holds the rows' rules (pure functions over what
// the flows report) and the request handling over a Host of per-provider
// adapters; the window server implements the adapters over the flows it
// runs (Google consent, WhatsApp pairing, phone pairing). The Host's Memory
// keeps only what cannot be derived again: the last failure line and failed
// operation per provider and the phone pairing code. Safe from the window
// server's connection threads: Memory is locked per call.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavio::accounts {

struct Provider {
  const char* id;
  const char* name;
  const char* control;   // sign_in, allow, scan or soon
};
const std::vector<Provider>& PROVIDERS();
const std::vector<std::string>& OPERATIONS();

inline constexpr const char* APP_LINK_LABEL = "Get the iPhone app";
inline constexpr const char* MAC_INSTRUCTION =
    "In System Settings, switch on Full Disk Access for Kavio, then come back.";
inline constexpr const char* RETRY_LINE = "That did not work. Try again";
inline constexpr const char* PENDING_LINE = "Finish signing in in your browser";

// One owner-safe line; the page shows it as the row's detail.
class AccountError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The row record with its defaults: state off, no account, nothing brought.
nlohmann::ordered_json row(const std::string& pid);
nlohmann::ordered_json soon_row(const std::string& pid);
// A remembered failure shows only while the derived row is off.
nlohmann::ordered_json with_error(nlohmann::ordered_json row, const std::optional<std::string>& line);

// --- Google ---------------------------------------------------------------
struct GoogleStatus {
  std::vector<std::string> connected;   // listed accounts with a stored grant
  std::string mail_account;             // the IMAP login among them, else ""
  bool pending = false;
  std::optional<std::string> last_error;
  bool client = true;   // a sign-in client resolves, so a sign-in can finish
};
std::string google_error_line(const std::string& error);
nlohmann::ordered_json google_row(const GoogleStatus& status);

// --- Apple: this computer and the phone ----------------------------------
struct MacPart {
  std::string state = "off";   // off, pending or on
  std::vector<std::string> brings;
  std::optional<std::string> detail;
};
// The name a browser id is shown by: the known ones by their own names,
// any other id in title case.
std::string browser_label(const std::string& id);
// What the Mac readers report: waiting while Full Disk Access is missing;
// else their last run's words and count line (none when they never ran or
// are switched off).
struct MacReaders {
  bool waiting = false;
  std::optional<std::vector<std::string>> brings;
  std::optional<std::string> line;
};
// `collect`: the browser source's collect flag; `browsers`: the labels found.
MacPart mac_part(bool collect, const std::vector<std::string>& browsers, const MacReaders& readers = {});
struct PhonePart {
  std::string state = "off";   // off, pending, on or error
  std::vector<std::string> brings;
  std::optional<std::string> account, detail, qr;
};
// `pairs`: the companion pairs, newest first, as the companion status lists
// them; `remembered`: (pair id, QR data URI) this server minted last.
PhonePart phone_part(const nlohmann::ordered_json& pairs,
                     const std::optional<std::pair<std::string, std::string>>& remembered);
nlohmann::ordered_json apple_row(const MacPart& mac, const PhonePart& phone, const std::optional<std::string>& failure,
                                 const std::string& app_url);

// --- WhatsApp ---------------------------------------------------------------
// From the pairing status, whether the session is on with its store, or an
// invalid session setting; `qr_uri` is the data URI of the pairing's code.
nlohmann::ordered_json whatsapp_row(const nlohmann::ordered_json& pairing, bool session_on, bool invalid_setting,
                                    const std::string& qr_uri);

// --- Remote sign-ins (a catalogue entry's MCP connection) ------------------
struct RemoteStatus {
  std::string connection_id;
  std::string state = "off";   // the sign-in's: off, pending, on or error
  std::optional<std::string> last_error;
  std::vector<std::string> brings;   // the catalogue's words for the entry's sources
  bool registered = false, enabled = false;
  bool import_error = false;   // the connection row has a last_error
  bool feed_waiting = false;   // a feed binding and no feed cursor yet
};
inline constexpr const char* SIGN_IN_UNAVAILABLE = "Sign-in could not start for this connection";
// Pairing refused: the companion helper program is not at its path.
inline constexpr const char* PAIRING_HELPER_MISSING = "iPhone pairing needs the companion helper, which is not at its path";
// The Google row's line when no sign-in client resolves.
inline constexpr const char* GOOGLE_NO_CLIENT =
    "Google sign-in needs a client ID: enter it and its secret on Set up \u2192 Calendars";
nlohmann::ordered_json remote_row(const std::string& pid, const RemoteStatus& status,
                                  const std::optional<std::string>& failure);

// --- Signal, read through the owner's own signal-cli ----------------------
inline constexpr const char* SIGNAL_NEEDS =
    "Signal is read through your own signal-cli: set its path and your Signal number in config.yaml, under "
    "messages.signal";
inline constexpr const char* SIGNAL_READING = "Read through your signal-cli";
// No control on the page: the file names the program and the account.
nlohmann::ordered_json signal_row(const std::string& cli_path, const std::string& account);

// --- Microsoft without a sign-in application ------------------------------
nlohmann::ordered_json microsoft_unregistered_row();

// --- requests ---------------------------------------------------------------
struct Memory {
  std::mutex mu;
  std::map<std::string, std::string> errors;       // provider -> last failure line
  std::map<std::string, std::string> failed_ops;   // provider -> operation that failed
  std::optional<std::pair<std::string, std::string>> phone_code;
};

struct Adapter {
  // The fresh row, before remembered failures apply (the row decides).
  std::function<nlohmann::ordered_json(const std::optional<std::string>& failure)> row;
  // Runs one operation; raises AccountError with the owner's line.
  std::function<void(const std::string& operation, const std::string& account)> operate;
};

struct Host {
  Memory* memory = nullptr;
  std::map<std::string, Adapter> adapters;   // providers without one are soon
  std::function<void(const std::string& line)> diagnostic;
};

std::string control(const Host& host, const std::string& pid);
nlohmann::ordered_json provider_row(Host& host, const std::string& pid);
nlohmann::ordered_json list_rows(Host& host);
// (HTTP status, body) for a parsed POST /api/accounts payload.
std::pair<int, nlohmann::ordered_json> handle(Host& host, const nlohmann::ordered_json& payload);

}  // namespace kavio::accounts
