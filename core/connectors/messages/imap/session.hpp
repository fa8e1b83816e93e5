// One read-only IMAP session over a Transport: the greeting, LOGIN or
// AUTHENTICATE XOAUTH2, EXAMINE, UID SEARCH, UID FETCH of BODY.PEEK[] or
// BODY.PEEK[HEADER] (each at most MAX_FETCH_BYTES from the start), LIST and
// LOGOUT; nothing else is ever sent. Failures are
// ImapError with a kind and a fixed code as its text: no server text is
// kept. A Session owns its transport, is not copyable and lives on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connectors/messages/imap/transport.hpp"

struct mailimap;
struct mailimap_search_key;

namespace kavio::connectors::messages::imap {

enum class ImapFailure { Refused, Network, Tls, Protocol };

class ImapError : public std::runtime_error {
 public:
  ImapError(ImapFailure kind, const char* code) : std::runtime_error(code), kind_(kind) {}
  ImapFailure kind() const { return kind_; }

 private:
  ImapFailure kind_;
};

// What one fetch reads of a message: its text is cut to far fewer
// characters, so a message's size never sets the reader's memory.
inline constexpr std::uint32_t MAX_FETCH_BYTES = 2u << 20;

struct SearchDate {
  int day = 1, month = 1, year = 1970;
};

struct ImapLowData;

struct ListedMailbox {
  std::string name;
  std::vector<std::string> flags;   // as the server lists them, e.g. "\All"
};

class Session {
 public:
  // Reads the greeting; throws ImapError.
  explicit Session(std::unique_ptr<Transport> transport);
  ~Session();   // a still-open session is logged out, failures ignored
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void login(const std::string& user, const std::string& password);
  void oauth(const std::string& user, const std::string& access_token);

  struct Mailbox {
    std::uint32_t validity = 0;   // 0: the server named none
    std::uint32_t uidnext = 0;
  };
  // The name must hold no CR, LF or NUL (the caller refuses such names); it
  // goes out as an atom or a quoted string.
  Mailbox examine(const std::string& folder);
  // UIDs from `first` on, as the server answers "UID first:*".
  std::vector<std::uint32_t> uid_search_from(std::uint32_t first, const std::optional<SearchDate>& since);
  // The message's bytes (its first MAX_FETCH_BYTES), or none when the
  // server returned no data for it.
  std::optional<std::string> fetch(std::uint32_t uid, bool header_only);
  // The message with its size (RFC822.SIZE) and, for Gmail, its message and
  // thread ids (X-GM-MSGID, X-GM-THRID); each part is none when the server
  // sent none. `cut`: the message is longer than the bytes read.
  struct FetchedMessage {
    std::optional<std::string> bytes;
    std::optional<std::uint64_t> message_id, thread_id;
    bool cut = false;
  };
  FetchedMessage fetch_message(std::uint32_t uid);
  FetchedMessage fetch_gmail(std::uint32_t uid);
  // UIDs of the examined mailbox holding Gmail's message id.
  std::vector<std::uint32_t> uid_search_gmail_message(std::uint64_t message_id);
  std::vector<ListedMailbox> list();
  // LOGOUT; a failure closes the connection instead.
  void logout() noexcept;

 private:
  ImapError failure(int code, ImapFailure refusal, const char* text) const;
  std::vector<std::uint32_t> run_uid_search(::mailimap_search_key* key);
  FetchedMessage run_fetch(std::uint32_t uid, bool header_only, bool gmail);

  std::unique_ptr<Transport> transport_;
  std::unique_ptr<ImapLowData> low_;
  mailimap* imap_ = nullptr;
};

}  // namespace kavio::connectors::messages::imap
