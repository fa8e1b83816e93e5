// One raw mail message turned into what the intake sees: the decoded
// subject, the From address and display name, the message instant, the text
// of its body (plain parts, else the visible text of its HTML parts) and the
// top-level headers for the bulk verdict. Parsing never throws for bad input:
// what parses gives text, the rest is left out. Safe from several threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "connectors/messages/settings.hpp"
#include "util/clock.hpp"

namespace kavio::connectors::messages::imap {

inline constexpr std::size_t MAX_MESSAGE_TEXT_CHARS = 20000;
inline constexpr std::size_t MAX_DISPLAY_NAME_CHARS = 160;
// Deeper multipart nesting than this is cut off before parsing.
inline constexpr std::size_t MAX_MULTIPART_NESTING = 100;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct AttachmentMeta {
  std::string name, type;
};

struct ParsedMail {
  Headers headers;                      // top level, unfolded values, as raw bytes
  std::string subject;                  // decoded, one line
  std::string from_address;             // the address part of From; "" when none
  std::optional<std::string> display_name;
  std::vector<std::string> to_addresses;
  std::optional<std::string> date;      // the raw Date value
  std::string body;                     // plain texts, else visible HTML text
  std::vector<AttachmentMeta> attachments;
};

ParsedMail parse_mail(std::string_view raw);

// What a reply to a mail needs from its headers: its own Message-ID (in the
// util::msg_id form), the Reply-To addresses (", " between), its References
// chain (util::msg_id_chain; In-Reply-To when it has no References), and
// the From address they are checked against when read again later.
struct ReplyHeaders {
  std::optional<std::string> message_id, reply_to, references;
  std::string from_address;
};
ReplyHeaders reply_headers(const Headers& headers);
// The record fields of a ReplyHeaders: message_id, reply_to and references,
// each only when present.
void add_reply_fields(nlohmann::ordered_json& record, const ReplyHeaders& reply);

// "<subject>\n\n<body>", cut to MAX_MESSAGE_TEXT_CHARS characters.
std::string message_text(const ParsedMail& mail);
std::string message_text(std::string_view raw);
std::string subject_text(std::string_view raw);

// The top-level header block of raw bytes: (name, unfolded value) in order.
Headers header_block(std::string_view raw);
// The first value of a header (name without case), or none.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// Display name of a From value: none for a blank or undecodable phrase, or
// one equal to the address.
std::optional<std::string> display_name(const std::string& from_value);

// A Date value as an instant when it parses with a zone offset, else none
// ("-0000" counts as no zone).
std::optional<util::Instant> parse_mail_date(std::string_view value);
// The message instant as UTC text: the Date header's, else the clock's now.
std::string _msg_datetime(const std::optional<std::string>& date, const util::Clock& clock);
// now minus mail.backfill_days days.
util::Instant _backfill_cutoff(const ImapSettings& imap, const util::Clock& clock);

// Visible text of HTML: references resolved, head/style/script/template
// dropped, line breaks at block tags, blanks collapsed, blank lines dropped.
std::string visible_text(std::string_view html);

// RFC 2047 encoded words of header text decoded, as valid UTF-8.
std::string decode_header_text(const std::string& raw);

// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);
// At most n code points of UTF-8 text.
std::string cut_chars(const std::string& text, std::size_t n);

}  // namespace kavio::connectors::messages::imap
