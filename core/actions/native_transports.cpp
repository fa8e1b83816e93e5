/*
 * Sends plain-text mail over SMTPS and one-click unsubscribe POSTs over HTTPS. For mail, smtp_send
 * picks the server, account and password from the settings, checks the parameters, has
 * compose_message build the full text, and passes an SmtpEnvelope to the given connection or to
 * smtps_deliver, which drives libcurl. For unsubscribing, unsubscribe_post first has
 * check_one_click_endpoint vet the URL and its addresses, and without an injected client it
 * connects to those same addresses. Both report failure by throwing TransportError and return a
 * short line on success. The keychain helpers run the macOS security tool and turn its failures
 * into an empty or false result.
 */
#include "actions/native_transports.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "actions/registry.hpp"
#include "connectors/messages/imap/login.hpp"
#include "keychain/keychain.hpp"
#include "net/http_client.hpp"
#include "util/environment.hpp"
#include "util/msg_id.hpp"
#include "util/crypto.hpp"
#include "util/curl_on_demand.hpp"
#include "util/text.hpp"

using nlohmann::ordered_json;

namespace kavio::actions::native_transports {

namespace {

// A given map replaces the process environment completely: a name missing from it yields nullopt,
// with no second look in the real environment.
std::optional<std::string> nt_env(const std::optional<std::map<std::string, std::string>>& env,
                                  const std::string& name) {
  if (env) {
    auto it = env->find(name);
    if (it == env->end()) return std::nullopt;
    return it->second;
  }
  return util::env_get(name);
}

const char NT_B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each 3 input bytes become 4 characters, and a rest of 1 or 2 bytes is padded with "=". "M" (77)
// gives indexes 77 >> 2 = 19 and (77 << 4) & 63 = 16, hence "TQ==". Empty input gives an empty
// string.
std::string nt_base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += NT_B64[(v >> 18) & 63];
    out += NT_B64[(v >> 12) & 63];
    out += NT_B64[(v >> 6) & 63];
    out += NT_B64[v & 63];
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += NT_B64[(v >> 18) & 63];
    out += NT_B64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += NT_B64[(v >> 18) & 63];
    out += NT_B64[(v >> 12) & 63];
    out += NT_B64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

constexpr std::size_t NT_LINE_PREFERRED = 78;
constexpr std::size_t NT_LINE_LIMIT = 998;

// Encoded words of at most 42 bytes of text each (68 characters with the
// frame, so "Subject: " and one word stay within 78), never splitting a code
// point, one to a line.
std::string nt_encoded_words(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // While the byte just after the cut is a UTF-8 continuation byte, the cut moves back to the
    // start of that code point. A two-byte letter at offsets 41 and 42 moves it from 42 to 41, so
    // the whole letter opens the next word.
    std::size_t end = std::min(text.size(), at + 42);
    while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end == at) end = std::min(text.size(), at + 42);   // not UTF-8 there: cut by bytes
    // Decoders drop the blank between two adjacent encoded words, so this fold adds nothing to the
    // decoded text.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?" + nt_base64(std::string_view(text).substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

// "Name: value" folded (RFC 5322): a line break goes before a blank that
// starts a new word, so unfolding gives the value back byte for byte. Lines
// keep to 78 octets where the words allow and never pass 998. Text that is
// not ASCII, that could be read as an encoded word, or that has a word too
// long for one line travels as encoded words instead (when `encodable`);
// a header that must stay plain (addresses) is refused rather than cut.
std::string nt_header(const std::string& name, const std::string& value, bool encodable) {
  const std::string prefix = name + ": ";
  const bool ascii =
      std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (encodable && (!ascii || value.find("=?") != std::string::npos)) return prefix + nt_encoded_words(value);
  std::vector<std::string> pieces;   // each but the first starts with the blank it folds at
  std::size_t start = 0;
  // "Hello big world" becomes "Hello", " big" and " world". In a run of blanks the split falls
  // before the last one. The test i - 1 > start keeps a leading blank with the first word instead
  // of producing an empty piece.
  for (std::size_t i = 1; i < value.size(); ++i)
    if (value[i - 1] == ' ' && value[i] != ' ' && i - 1 > start) {
      pieces.push_back(value.substr(start, i - 1 - start));
      start = i - 1;
    }
  pieces.push_back(value.substr(start));
  std::string out = prefix;
  // The count starts with the header name and its colon, since they share the first line with the
  // value.
  std::size_t line = prefix.size();
  bool line_has_text = false;
  for (const auto& piece : pieces) {
    // The first piece stays beside the header name even past 78 octets, because a break before it
    // would leave the name on a line without text.
    if (line_has_text && line + piece.size() > NT_LINE_PREFERRED) {
      out += "\r\n";
      line = 0;
    }
    // Checked after a possible fold, so this catches a single piece that no break can shorten.
    // Recipients that passed check_headers are at most 320 octets and cannot get here; a sender
    // has no such cap.
    if (line + piece.size() > NT_LINE_LIMIT) {
      if (encodable) return prefix + nt_encoded_words(value);
      throw TransportError(UNSAFE_HEADER);
    }
    out += piece;
    line += piece.size();
    line_has_text = true;
  }
  return out;
}

// Takes text with LF or CRLF line ends and writes CRLF throughout. A carriage return elsewhere in
// a line is encoded as =0D. An empty body yields one empty line, and a last line without a break
// gets one.
std::string nt_quoted_printable(const std::string& body) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out;
  std::size_t start = 0;
  // The bound includes body.size() so that an empty body still passes through once. For "a\n" the
  // second pass starts at 2, the size, and the check below ends the loop.
  while (start <= body.size()) {
    std::size_t nl = body.find('\n', start);
    const bool last = nl == std::string::npos;
    // A final line break ends the last line; it opens no empty one.
    if (last && start == body.size() && start > 0) break;
    std::string line = body.substr(start, last ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string encoded;
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      const bool end_of_line = i + 1 == line.size();
      std::string piece;
      // A blank at the end of a line is encoded, since mail systems may strip trailing white
      // space. A dot that opens a line is encoded too, because a lone dot ends the message in
      // SMTP.
      if ((c == ' ' || c == '\t') && !end_of_line) piece = std::string(1, static_cast<char>(c));
      else if (c >= 33 && c <= 126 && c != '=' && !(c == '.' && i == 0)) piece = std::string(1, static_cast<char>(c));
      else piece = {'=', HEX[c >> 4], HEX[c & 15]};
      // The limit of 75 leaves room for the "=" of a soft break within the 76 characters
      // quoted-printable allows. A piece is measured whole, so an escape such as =3D is never
      // split over two lines.
      if (width + piece.size() > 75) {
        encoded += "=\r\n";
        width = 0;
      }
      encoded += piece;
      width += piece.size();
    }
    out += encoded;
    out += "\r\n";
    if (last) break;
    start = nl + 1;
  }
  return out;
}

// The day and month names come from fixed tables because mail dates need English names, which
// strftime does not give in every locale. The +0000 zone holds because the time is broken down as
// UTC.
std::string nt_mail_date(long long now_seconds) {
  static const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(now_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", DAYS[tm.tm_wday], tm.tm_mday,
                MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Tells whether a character may stand unquoted in the local part of an address. The dot is left
// out because plain_address has rules of its own for it.
bool nt_atext(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Read position over a message owned elsewhere. The string must stay alive and unchanged until the
// transfer ends.
struct NtUpload {
  const std::string* data;
  std::size_t at = 0;
};

// Upload callback for libcurl: copies at most size * n bytes and moves the position on. Once
// nothing is left it returns 0, which libcurl takes as the end of the message.
std::size_t nt_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* up = static_cast<NtUpload*>(user);
  const std::size_t left = up->data->size() - up->at;
  const std::size_t take = std::min(left, size * n);
  std::copy_n(up->data->data() + up->at, take, buffer);
  up->at += take;
  return take;
}

// A colon marks an IPv6 literal, which needs brackets in a URL so that its colons are not mistaken
// for the one before the port.
std::string nt_url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// Accepts an array or a single comma-separated text. "a,, b" gives "a" and "b", as blank entries
// are dropped; duplicates stay. Array items are not split at commas, so an item holding two
// addresses stays one entry and later fails plain_address. Null gives an empty list.
std::vector<std::string> recipient_list(const ordered_json& to) {
  std::vector<std::string> out;
  if (to.is_array()) {
    for (const auto& item : to)
      if (auto s = util::trim(registry::as_text(item), util::kLineBlanks); !s.empty()) out.push_back(s);
    return out;
  }
  if (to.is_null()) return out;
  const std::string text = registry::as_text(to);
  std::size_t at = 0;
  // The last entry sets comma to text.size(), so at becomes size + 1 and the loop ends.
  while (at <= text.size()) {
    auto comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    if (auto s = util::trim(text.substr(at, comma - at), util::kLineBlanks); !s.empty()) out.push_back(s);
    at = comma + 1;
  }
  return out;
}

bool unsafe_header_text(const std::string& value) {
  // The explicit length of 3 keeps the NUL in the set; a string built from the bare literal would
  // stop before it.
  return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Accepts a deliberately narrow form: one "@", a dotted local part of unquoted characters, and a
// domain of letters, digits, hyphens and dots. Quoted local parts and bracketed IP domains fail.
// The limits add up: 64 + 1 + 255 = 320. A domain without a dot passes.
bool plain_address(const std::string& address) {
  if (address.size() > 320) return false;
  const auto at = address.find('@');
  // Refusing an "@" at position 0 also guarantees that local is not empty, which front() and
  // back() below rely on.
  if (at == std::string::npos || at == 0 || address.find('@', at + 1) != std::string::npos) return false;
  const std::string local = address.substr(0, at), domain = address.substr(at + 1);
  if (local.size() > 64 || local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos)
    return false;
  for (char c : local)
    if (c != '.' && !nt_atext(c)) return false;
  if (domain.empty() || domain.size() > 255 || domain.front() == '.' || domain.back() == '.' ||
      domain.find("..") != std::string::npos)
    return false;
  for (char c : domain)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  return true;
}

// Throws on the first bad value. The subject may hold non-ASCII text, which nt_header encodes
// later, but a line break in it could start a header of its own and is refused.
void check_headers(const std::vector<std::string>& recipients, const std::string& subject) {
  if (unsafe_header_text(subject)) throw TransportError(UNSAFE_HEADER);
  for (const auto& r : recipients)
    if (unsafe_header_text(r) || !plain_address(r)) throw TransportError(UNSAFE_HEADER);
}

bool plain_msg_id(const std::string& id) { return util::plain_msg_id(id); }

// Builds the headers, the blank line and the encoded body, all with CRLF ends. It does not check
// the sender or recipients for line breaks itself, so the caller must do that first, as smtp_send
// does. A malformed in_reply_to is not an error here: both threading headers are left out.
std::string compose_message(const std::string& from, const std::vector<std::string>& to, const std::string& subject,
                            const std::string& body, long long now_seconds, const std::string& in_reply_to,
                            const std::string& references) {
  std::string joined;
  for (const auto& r : to) joined += (joined.empty() ? "" : ", ") + r;
  const auto at = from.rfind('@');
  std::string domain = at == std::string::npos ? "" : from.substr(at + 1);
  // The domain is tested behind a dummy local part so that plain_address can judge it. If it
  // fails, a fixed name under the reserved .invalid domain keeps the Message-ID well formed.
  if (domain.empty() || !plain_address("x@" + domain)) domain = "kavio.invalid";
  std::string m;
  m += nt_header("From", from, false) + "\r\n";
  m += nt_header("To", joined, false) + "\r\n";
  m += nt_header("Subject", subject, true) + "\r\n";
  m += "Date: " + nt_mail_date(now_seconds) + "\r\n";
  m += "Message-ID: <" + util::random_hex(32) + "@" + domain + ">\r\n";
  if (plain_msg_id(in_reply_to)) {
    // The answered mail's own id: the recipient's program threads by it.
    m += "In-Reply-To: " + in_reply_to + "\r\n";
    // The answered mail's chain, then its id; one id a line, folded.
    std::string chain;
    // When no chain can be made from the two values, chain stays empty and References carries just
    // the answered id.
    if (auto ids = util::msg_id_chain(references + " " + in_reply_to)) chain = *ids;
    std::string folded;
    for (std::size_t at = 0; at < chain.size();) {
      const auto blank = chain.find(' ', at);
      const std::string id = chain.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
      // The answered id is skipped wherever it occurs and added once at the end, as the last entry
      // must name the direct parent. A chain of ids A and B in reply to B gives A, a fold, then B.
      if (id != in_reply_to) folded += id + "\r\n ";
      at = blank == std::string::npos ? chain.size() : blank + 1;
    }
    m += "References: " + folded + in_reply_to + "\r\n";
  }
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  m += "\r\n";
  m += nt_quoted_printable(body);
  return m;
}

// Reduces server text to one printable ASCII line. Bytes outside 0x20 to 0x7e are dropped and do
// not count toward SERVER_REPLY_LIMIT. Outer spaces are trimmed after the cut, so the result can
// be shorter than the limit; text without printable characters gives an empty string.
std::string server_reply_line(const std::string& raw) {
  std::string out;
  for (char c : raw) {
    if (out.size() >= SERVER_REPLY_LIMIT) break;
    if (c >= 0x20 && c <= 0x7e) out += c;
  }
  const auto b = out.find_first_not_of(' ');
  return b == std::string::npos ? "" : out.substr(b, out.find_last_not_of(' ') - b + 1);
}

namespace {

// libcurl hands every SMTP reply line to the header callback; only the
// latest is kept, already cut, so a server that talks without end holds no
// more than one short line here.
std::size_t nt_reply_line(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* last = static_cast<std::string*>(user);
  const std::size_t bytes = size * n;
  *last = server_reply_line(std::string(buffer, std::min(bytes, SERVER_REPLY_LIMIT * 2)));
  // The full count is returned even though the line was cut, because libcurl treats any other
  // number as a failed write and aborts the transfer.
  return bytes;
}

}  // namespace

// Sends one message with TLS from the first byte and returns the server's last reply before
// closing. Failures throw fixed texts without the server's words or the login data.
std::string smtps_deliver(const SmtpEnvelope& e) {
  // Declared before the handle, so it outlives the reply that closing reads.
  std::string last_reply;
  static std::once_flag once;
  // Global setup was not thread-safe in every libcurl version, so it runs once, before the first
  // handle is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw TransportError("SMTP client could not start");
  CURL* h = curl.get();
  // The path names our side in EHLO, so the machine's own name stays here.
  const std::string url = "smtps://" + nt_url_host(e.host) + ":" + std::to_string(e.port) + "/localhost";
  const std::string from = "<" + e.from + ">";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtps");
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy and the "*" exception turn off proxies, including those named in environment
  // variables, so the connection goes straight to the configured host.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name; VERIFYPEER alone checks just its chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!e.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, e.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(e.timeout_seconds) * 1000L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(e.timeout_seconds) * 1000L);
  // Each server reply, and the QUIT that closing sends after a failure, waits
  // at most as long too (libcurl's own default is 120 s, past every limit).
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(e.timeout_seconds));
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  struct curl_slist* rcpt = nullptr;
  for (const auto& r : e.recipients) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
  // libcurl keeps the pointer to this list and does not copy it, so the owner must live until the
  // transfer is over. The appended strings are copied, which is why the temporaries above may go.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt_list(rcpt, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt_list.get());
  // Without a user name no login data is set at all, whatever password the envelope holds.
  // smtp_send never fills oauth_token, so its logins take the password branch.
  if (!e.username.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, e.username.c_str());
    if (!e.oauth_token.empty()) {
      curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, e.oauth_token.c_str());
      curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
    } else {
      curl_easy_setopt(h, CURLOPT_PASSWORD, e.password.c_str());
    }
  }
  NtUpload up{&e.message, 0};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &nt_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &up);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(e.message.size()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &nt_reply_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &last_reply);
  const CURLcode rc = curl_easy_perform(h);
  // Read before the handle closes: the QUIT on cleanup has a reply of its own.
  const std::string final_reply = last_reply;
  if (rc == CURLE_LOGIN_DENIED) throw TransportError("SMTP login was refused");
  if (rc == CURLE_OPERATION_TIMEDOUT) throw TransportError("SMTP send timed out");
  if (rc != CURLE_OK) throw TransportError("SMTP send failed");
  return final_reply;
}

bool google_smtp_available(const SmtpSettings&) {
  // Needs the Google sign-in's connected accounts and tokens, which this
  // build does not have: the XOAUTH2 path is never taken.
  return false;
}

// Names the account whose stored IMAP password can also serve Gmail's SMTP server, or returns an
// empty string if the fallback does not apply. It needs password login, the Gmail IMAP host and a
// password kept in the keychain. The host is lowered before comparing, so GMAIL_IMAP_HOST must be
// lower case.
std::string gmail_password_account(const SmtpSettings& set) {
  if (util::ascii_lower(set.imap_auth) == "google") return "";
  if (util::ascii_lower(set.imap_host) != GMAIL_IMAP_HOST) return "";
  if (!set.imap_keychain_password) return "";
  return set.imap_username;
}

// Reads the password to find out whether one exists; an error from the keychain counts as none.
bool gmail_password_available(const SmtpSettings& set) {
  const std::string account = gmail_password_account(set);
  if (account.empty()) return false;
  try {
    auto pw = connectors::messages::imap::read_mail_password(account, platform::keychain::default_keychain_runner());
    return pw && !pw->empty();
  } catch (const std::exception&) {
    return false;
  }
}

// Runs security with a bare -w, which prints just the password. A nonzero exit, an exception and
// an empty password all give nullopt, so the caller cannot tell them apart.
std::optional<std::string> smtp_keychain_password(const std::string& user) {
  if (user.empty()) return std::nullopt;
  try {
    const auto r = platform::keychain::default_keychain_runner()(
        {{"security", "find-generic-password", "-s", SMTP_KEYCHAIN_SERVICE, "-a", user, "-w"}, std::nullopt});
    if (r.exit_code != 0) return std::nullopt;
    std::string pw = r.output;
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    if (pw.empty()) return std::nullopt;
    return pw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// With -U an existing entry is updated; without it a second save for the same user would fail. The
// password travels apart from the arguments, since a process's argument list can be seen by
// others.
bool store_smtp_password(const std::string& user, const std::string& password) {
  try {
    return platform::keychain::default_keychain_runner()(
               {{"security", "add-generic-password", "-U", "-s", SMTP_KEYCHAIN_SERVICE, "-a", user, "-w"}, password})
               .exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Validates everything before connecting, so a refused parameter leaves no mail half sent. An
// empty host selects the Gmail fallback where the IMAP settings allow it; then port 465, the IMAP
// user as sender and the default certificates replace the SMTP settings.
std::string smtp_send(const SmtpSettings& set, const ordered_json& params, const SmtpConnection& connection,
               const std::optional<std::map<std::string, std::string>>& env) {
  std::string host = set.host;
  bool google = false, app_password = false;
  std::string app_account;
  if (host.empty()) {
    if (google_smtp_available(set)) {
      google = true;
    } else {
      app_account = gmail_password_account(set);
      app_password = !app_account.empty();
    }
    if (google || app_password) host = GMAIL_SMTP_HOST;
  }
  if (host.empty()) throw TransportError("actions.smtp.host is not configured");
  const bool fallback = google || app_password;
  const int port = fallback ? 465 : set.port;
  const std::string user = fallback ? set.imap_username : set.username;
  const std::string& password_env = set.password_env;
  // For a configured host the environment variable wins, and the keychain is asked if the variable
  // is missing or empty.
  std::string password = nt_env(env, password_env).value_or("");
  const bool stored = !fallback && set.keychain_password;
  if (password.empty() && stored) password = smtp_keychain_password(user).value_or("");
  // In the fallback the mail password replaces whatever the environment gave, and a failed read
  // clears it, so an SMTP password meant for another server is not sent to Gmail.
  if (app_password) {
    try {
      password = connectors::messages::imap::read_mail_password(app_account,
                                                                 platform::keychain::default_keychain_runner())
                     .value_or("");
    } catch (const std::exception&) {
      password.clear();
    }
  }
  std::string from = fallback ? user : set.from_addr;
  if (from.empty()) from = user;
  // contains() must come first: params is const, and operator[] on a const object is undefined for
  // a missing key. A missing "to" becomes null and so an empty list, refused below.
  const auto to = recipient_list(params.is_object() && params.contains("to") ? params["to"] : ordered_json());
  const std::string subject =
      params.is_object() && params.contains("subject") ? registry::as_text(params["subject"]) : "";
  const std::string body = params.is_object() && params.contains("body") ? registry::as_text(params["body"]) : "";
  std::string in_reply_to;
  if (params.is_object() && params.contains("in_reply_to") && !params["in_reply_to"].is_null()) {
    if (!params["in_reply_to"].is_string() || !plain_msg_id(params["in_reply_to"].get<std::string>()))
      throw TransportError(UNSAFE_HEADER);
    in_reply_to = params["in_reply_to"].get<std::string>();
  }
  std::string references;
  // References count only beside in_reply_to and are otherwise ignored. A nonempty in_reply_to
  // also proves that params is an object.
  if (!in_reply_to.empty() && params.contains("references") && !params["references"].is_null()) {
    // Only a chain already in its plain form: nothing else reaches a header.
    if (!params["references"].is_string() ||
        util::msg_id_chain(params["references"].get<std::string>()) != params["references"].get<std::string>())
      throw TransportError(UNSAFE_HEADER);
    references = params["references"].get<std::string>();
  }
  if (from.empty()) throw TransportError("actions.smtp.from_addr is not configured");
  if (to.empty()) throw TransportError("email.send has no recipients");
  // An empty user means a server without login, so no password is demanded; from_addr must then be
  // set, as there is no user to stand in for it.
  if (!user.empty() && password.empty() && !google)
    throw TransportError(stored ? "no SMTP password is saved for " + user + " \u2014 save it on Set up \u2192 Mail"
                                : password_env + " is not set");
  check_headers(to, subject);
  if (unsafe_header_text(from)) throw TransportError(UNSAFE_HEADER);

  SmtpEnvelope e;
  e.host = host;
  e.port = port;
  e.username = user;
  e.password = password;
  e.from = from;
  e.recipients = to;
  e.ca_file = fallback ? "" : set.ca_file;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  e.message = compose_message(from, to, subject, body, now, in_reply_to, references);
  // The Google token would be fetched here; google_smtp_available never
  // lets this path start without it.
  if (google) throw TransportError("Google sign-in is not available");
  // An empty connection means smtps_deliver. The reply is cleaned again because an injected
  // connection may return any text.
  return server_reply_line((connection ? connection : SmtpConnection(&smtps_deliver))(e));
}

// Returns the distinct IPv4 and IPv6 addresses in the resolver's order. A failed lookup gives an
// empty list, which check_one_click_endpoint refuses.
std::vector<std::string> system_resolve(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type stops getaddrinfo from listing an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &res) != 0 || !res) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = nullptr;
    if (a->ai_family == AF_INET) src = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6) src = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!src || !::inet_ntop(a->ai_family, src, buf, sizeof buf)) continue;
    const std::string addr = buf;
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  ::freeaddrinfo(res);
  return out;
}

// Returns the lower-case host and the addresses that passed. Callers should connect to these and
// not look the name up again, since a second lookup could answer differently.
std::pair<std::string, std::vector<std::string>> check_one_click_endpoint(const std::string& endpoint,
                                                                          const OneClickRoute& route) {
  if (util::ascii_lower(endpoint.substr(0, 8)) != "https://")
    throw TransportError("one-click unsubscribe requires an https:// endpoint");
  const std::string rest = endpoint.substr(8);
  // The authority ends at the first slash, question mark or hash, so a URL with a query but no
  // path is split correctly.
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials in the address, a blank or a control byte: nothing to connect to.
  if (authority.empty() || authority.find_first_of("@ \t\r\n\\") != std::string::npos)
    throw TransportError(NOT_PUBLIC_ENDPOINT);
  std::string host, port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw TransportError(NOT_PUBLIC_ENDPOINT);
    host = authority.substr(1, close - 1);
    const std::string tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') throw TransportError(NOT_PUBLIC_ENDPOINT);
      port = tail.substr(1);
    }
  } else {
    // An IPv6 literal without brackets is cut at its first colon, leaving an empty host or a port
    // other than 443, and is refused below.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  // An empty port passes, whether absent or just a trailing colon, because https then means 443.
  if (host.empty() || (!port.empty() && port != "443")) throw TransportError(NOT_PUBLIC_ENDPOINT);
  host = util::ascii_lower(host);
  std::vector<std::string> addresses;
  unsigned char probe[16];
  // inet_pton takes strict literals alone. A short form such as "127.1" goes to the resolver, and
  // its answers face the same test as any name's.
  if (::inet_pton(AF_INET, host.c_str(), probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), probe) == 1)
    addresses = {host};
  else
    addresses = route.resolve ? route.resolve(host) : system_resolve(host);
  if (addresses.empty()) throw TransportError(NOT_PUBLIC_ENDPOINT);
  // One non-public or unreadable address refuses the whole endpoint, as the connection might pick
  // any address in the list.
  for (const auto& a : addresses)
    if (registry::non_public_ip_literal(a) ||
        (::inet_pton(AF_INET, a.c_str(), probe) != 1 && ::inet_pton(AF_INET6, a.c_str(), probe) != 1))
      throw TransportError(NOT_PUBLIC_ENDPOINT);
  return {host, addresses};
}

// Checks the endpoint before any request, also when a client is injected. Exceptions from the
// request become one fixed error; the status is judged outside the try, so its message is not
// swallowed.
std::string unsubscribe_post(const UnsubscribeSettings& set, const std::string& endpoint, const OneClickHttp& http,
                             const OneClickRoute& route) {
  const auto [host, addresses] = check_one_click_endpoint(endpoint, route);
  const double timeout = set.http_timeout_seconds;
  std::pair<int, std::string> answer;
  try {
    if (http) {
      answer = http(endpoint, ONE_CLICK_BODY, timeout);
    } else {
      net::HttpRequest req;
      req.method = "POST";
      req.url = endpoint;
      req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
      req.body = ONE_CLICK_BODY;
      req.timeout_seconds = timeout;
      // A redirect could lead to a host that was never checked, so it is not followed.
      req.follow_redirects = false;
      req.max_body_bytes = 65536;
      if (route.pin) {
        route.pin(req, host, addresses);
      } else {
        std::string list;
        for (const auto& a : addresses) list += (list.empty() ? "" : ",") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
        // Ties the name to the checked addresses in libcurl's form, host:443:first,second with
        // IPv6 in brackets, so no new lookup takes place.
        req.resolve = {host + ":443:" + list};
      }
      const auto res = net::http_request(req);
      answer = {res.status, res.reason};
    }
  } catch (const std::exception&) {
    throw TransportError("unsubscribe POST failed");
  }
  // With an empty reason the outer trim removes the joining blank, giving "204" instead of "204 ".
  const std::string detail = util::trim(std::to_string(answer.first) + " " + util::trim(answer.second, util::kLineBlanks), util::kLineBlanks);
  // 3xx counts as accepted: the POST reached the endpoint, and the redirect only says where to
  // look next.
  if (answer.first >= 200 && answer.first <= 399) return "one-click POST accepted (" + detail + ")";
  throw TransportError("unsubscribe endpoint answered " + detail);
}

}  // namespace kavio::actions::native_transports
