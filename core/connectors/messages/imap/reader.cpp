/*
 * Reads mail from one IMAP folder and turns each message into a JSON record, either as a page
 * above a UID cursor (read_page) or as one known message (read_message). Both validate their
 * arguments first; open_mailbox then checks the folder, finds a credential, logs in and examines
 * the mailbox. The raw bytes pass through mail_record, which builds the common fields for both. A
 * UID has meaning only together with the mailbox's validity number, so a page starts over when
 * that number changes, while a single read is refused.
 */
#include "connectors/messages/imap/reader.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>

#include "connectors/messages/imap/login.hpp"
#include "connectors/messages/imap/mime.hpp"
#include "connectors/messages/imap/session.hpp"
#include "intake/bulk.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::connectors::messages::imap {

using nlohmann::ordered_json;

namespace {

// Ten digits is the length of the largest 32-bit number, so std::stoull cannot overflow on text
// that passes. 9999999999 still passes, which is why read_page checks the range after converting.
bool reader_digits(const std::string& s) {
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

// An open, examined mailbox; logged out when it goes.
struct OpenMailbox {
  std::unique_ptr<Session> session;
  Session::Mailbox box;
};

// Gmail's history: the mailbox LIST flags \All, under whatever name the
// server gives it.
std::string reader_all_mail(Session& session) {
  std::vector<ListedMailbox> listed;
  try {
    listed = session.list();
  } catch (const std::exception&) {
    throw ReaderRefusal("Could not discover Gmail history mailbox");
  }
  for (const auto& l : listed)
    for (const auto& f : l.flags) {
      // IMAP flags are case-insensitive, so they are compared in lower case. A flagged mailbox
      // whose name fails folder_name_ok is passed over and the search goes on.
      std::string lower = f;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "\\all" && folder_name_ok(l.name)) return l.name;
    }
  throw ReaderRefusal("Gmail All Mail is not available through IMAP");
}

// A refused folder or a missing credential ends the call before the mail connection is made.
// Failures of the token, the login and the examine are caught and replaced by fixed texts.
OpenMailbox open_mailbox(const ordered_json& cfg, const ImapSettings& imap, const std::string& folder,
                         const ReaderDeps& deps) {
  check_folder(imap, folder);
  const std::string& host = imap.host;
  const std::string& user = imap.username;
  const bool google = imap.auth == "google";
  const auto runner = deps.runner ? deps.runner : platform::keychain::default_keychain_runner();
  // Google accounts log in with a token, so no password is looked up for them. The check that
  // follows ensures password holds a value wherever it is dereferenced.
  std::optional<std::string> password = google ? std::nullopt : mail_password(imap, runner);
  if (host.empty() || user.empty() || (!google && !password)) throw ReaderRefusal("Mail credentials unavailable");
  std::string token;
  if (google) {
    try {
      token = (deps.google_token ? deps.google_token : default_google_token())(cfg, user);
    } catch (const std::exception&) {
      // No grant, or one Google no longer refreshes: no credential to log in with.
      throw ReaderRefusal("Mail credentials unavailable");
    }
  }
  const TransportFactory factory = deps.factory ? deps.factory : configured_transport(imap);
  OpenMailbox m;
  try {
    // The timeout becomes one fixed point in time counted from here, so time spent on the keychain
    // or the token does not use it up.
    m.session = std::make_unique<Session>(factory(host, std::chrono::steady_clock::now() + READER_TIMEOUT));
    if (google) m.session->oauth(user, token);
    else m.session->login(user, *password);
  } catch (const std::exception&) {
    throw ReaderRefusal("Mail login failed");
  }
  // GMAIL_ALL is a marker, not a mailbox name. The real name comes from the server's list, so it
  // can be found only after login.
  const std::string name = folder == GMAIL_ALL ? reader_all_mail(*m.session) : folder;
  try {
    m.box = m.session->examine(name);
  } catch (const std::exception&) {
    throw ReaderRefusal("Mailbox unavailable");
  }
  if (m.box.validity == 0) throw ReaderRefusal("Mailbox identity unavailable");
  return m;
}

// Gives Gmail records their INBOX copy's coordinates: exactly one INBOX
// message holding the same Gmail message id.
void reader_inbox_copies(Session& session, ordered_json& records, const std::vector<std::uint64_t>& message_ids) {
  // Examining INBOX replaces the folder selected on this session, so this must run after every
  // fetch by the other folder's UIDs.
  Session::Mailbox inbox;
  try {
    inbox = session.examine("INBOX");
  } catch (const std::exception&) {
    throw ReaderRefusal("Inbox identity lookup unavailable");
  }
  if (inbox.validity == 0) throw ReaderRefusal("Inbox identity lookup unavailable");
  for (std::size_t i = 0; i < records.size() && i < message_ids.size(); ++i) {
    std::vector<std::uint32_t> hits;
    try {
      hits = session.uid_search_gmail_message(message_ids[i]);
    } catch (const std::exception&) {
      throw ReaderRefusal("Inbox message lookup failed");
    }
    // With no hit or several, the copy is not certain and the record stays without inbox fields.
    if (hits.size() != 1 || hits.front() == 0) continue;
    records[i]["inbox_uid"] = hits.front();
    records[i]["inbox_validity"] = std::to_string(inbox.validity);
  }
}

// Cuts an instant down to its UTC day, because IMAP date searches ignore the time. A cutoff of
// 17:30 on the 5th searches from the 5th, so read_page still has to drop that day's earlier
// messages itself.
SearchDate reader_search_date(util::Instant at) {
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day ymd{day};
  return SearchDate{static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(static_cast<unsigned>(ymd.month())),
                    static_cast<int>(ymd.year())};
}

util::Instant reader_now(const std::string& now) {
  auto at = util::parse_iso_utc(now);
  if (!at) at = util::read_iso_instant(now);
  if (!at) throw ReaderRefusal("Invalid time");
  return *at;
}

}  // namespace

std::vector<std::string> folders(const ImapSettings& imap) {
  // Only a list of exactly INBOX is replaced by the history; an account with any other folder list
  // keeps that list.
  if (imap.auth == "google" && imap.include_history && imap.folders == std::vector<std::string>{"INBOX"})
    return {GMAIL_ALL};
  return imap.folders;
}

std::string account_identity(const ImapSettings& imap) {
  const std::string host = util::lower_trim(imap.host);
  const std::string user = util::lower_trim(imap.username);
  if (host.empty() || user.empty()) throw ReaderRefusal("Mail account identity unavailable");
  // Repair compares this hash with the one stored on a row, so a change to the order, trimming or
  // JSON form would make stored rows look like another account's.
  return util::sha256_hex(util::json_text(ordered_json::array({host, user}), util::JsonForm::Readable));
}

bool folder_name_ok(const std::string& name) {
  // The explicit length 3 keeps the NUL in the search set; without it the string would end before
  // the NUL.
  return !name.empty() && name.size() <= MAX_FOLDER_NAME_BYTES &&
         name.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

void check_folder(const ImapSettings& imap, const std::string& folder) {
  if (!folder_name_ok(folder)) throw ReaderRefusal("Unconfigured mailbox");
  for (const auto& f : folders(imap))
    if (f == folder) return;
  // The configured names stay valid beside the ones read. When a Google account reads its history,
  // folders gives only the marker, yet a message known by INBOX coordinates can still be fetched.
  for (const auto& f : imap.folders)
    if (f == folder) return;
  throw ReaderRefusal("Unconfigured mailbox");
}

ordered_json cut_note() {
  return ordered_json{{"name", ""}, {"type", "message/partial"}, {"bytes_read", MAX_FETCH_BYTES}};
}

ordered_json mail_record(const std::string& raw, const ImapSettings& imap, const std::string& identity, std::uint32_t uid,
                         const std::string& now, bool cut) {
  const ParsedMail mail = parse_mail(raw);
  const util::FixedClock at(reader_now(now));
  const std::string user = util::lower_trim(imap.username);
  std::string from_lower = mail.from_address;
  for (auto& c : from_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool from_me = !from_lower.empty() && from_lower == user;
  std::string chat = from_lower;
  // The chat is the other party. Mail from Bob goes under Bob, and mail the user sent to Bob and
  // Ann goes under Bob too, the first recipient. Sent mail without a recipient stays under the
  // user's own address.
  if (from_me && !mail.to_addresses.empty()) {
    chat = mail.to_addresses.front();
    for (auto& c : chat) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  ordered_json attachments = ordered_json::array();
  for (const auto& a : mail.attachments) attachments.push_back(ordered_json{{"name", a.name}, {"type", a.type}});
  // What lay past the bytes read (text, attachments) is unknown.
  if (cut) attachments.push_back(cut_note());
  ordered_json r = ordered_json::object();
  r["uid"] = uid;
  r["source"] = "mail";
  r["sender_raw"] = mail.from_address;
  r["sender_name"] = mail.display_name ? ordered_json(*mail.display_name) : ordered_json();
  r["chat_id"] = chat;
  r["ts"] = _msg_datetime(mail.date, at);
  r["body"] = message_text(mail);
  r["subject"] = mail.subject;
  r["provider_identity"] = identity;
  r["is_from_me"] = from_me;
  r["attachments_meta"] = attachments;
  add_reply_fields(r, reply_headers(mail.headers));
  const ordered_json bulk =
      intake::bulk::record_fields(intake::bulk::classify(intake::bulk::headers_of(mail.headers)));
  // Bulk fields are merged last, so one with the same key would replace a field set above.
  for (auto it = bulk.begin(); it != bulk.end(); ++it) r[it.key()] = it.value();
  return r;
}

ordered_json read_page(const ordered_json& cfg, const std::string& folder, long long cursor, const std::string& validity,
                       const std::string& now, const std::string& since, const ordered_json& header_uids,
                       const ReaderDeps& deps) {
  std::vector<std::uint32_t> wanted_headers;
  if (!header_uids.is_null()) {
    if (!header_uids.is_array() || header_uids.size() > MAX_HEADER_UIDS) throw ReaderRefusal("Invalid header page");
    for (const auto& u : header_uids) {
      // UIDs must come as text: "12" is accepted and the number 12 is refused. The whole list is
      // checked before connecting, and one bad entry refuses the page.
      if (!u.is_string() || !reader_digits(u.get<std::string>())) throw ReaderRefusal("Invalid header page");
      const unsigned long long v = std::stoull(u.get<std::string>());
      if (v == 0 || v > 0xFFFFFFFFull) throw ReaderRefusal("Invalid header page");
      wanted_headers.push_back(static_cast<std::uint32_t>(v));
    }
  }
  if (cursor < 0 || cursor > 0xFFFFFFFFll) throw ReaderRefusal("Invalid cursor");
  const util::Instant now_at = reader_now(now);
  const ImapSettings imap = read_imap_settings(cfg);
  const std::string identity = account_identity(imap);
  OpenMailbox m = open_mailbox(cfg, imap, folder, deps);
  const std::string current = std::to_string(m.box.validity);
  // An empty validity means the caller has no earlier one, which is not a reset. After a real
  // change the old cursor counts in a numbering that no longer exists, so reading restarts from 0.
  const bool reset = !validity.empty() && validity != current;
  std::uint32_t last = reset ? 0 : static_cast<std::uint32_t>(cursor);
  std::optional<util::Instant> cutoff;
  // An explicit since wins even on a reset. An ordinary next page has no cutoff and relies on the
  // cursor alone.
  if (!since.empty()) cutoff = reader_now(since);
  else if (reset) cutoff = _backfill_cutoff(imap, util::FixedClock(now_at));

  std::vector<std::uint32_t> uids;
  try {
    const std::optional<SearchDate> day = cutoff ? std::optional<SearchDate>(reader_search_date(*cutoff)) : std::nullopt;
    // In IMAP a range n:* matches the newest message even when its UID is below n, so UIDs at or
    // below the cursor are filtered out here.
    for (std::uint32_t u : m.session->uid_search_from(last + 1, day))
      if (u > last) uids.push_back(u);
  } catch (const std::exception&) {
    throw ReaderRefusal("Mailbox search failed");
  }
  // The cursor moves up with each message read, so UIDs must be ascending, and a repeated one
  // would give two records.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  // Nothing is recent enough, so the cursor jumps over the older mail: with uidnext 501 and last 0
  // it becomes 500. Mail that arrived after the examine has UID 501 or higher and stays ahead of
  // it.
  if (uids.empty() && cutoff) {
    if (m.box.uidnext == 0) throw ReaderRefusal("Mailbox high-water mark unavailable");
    if (m.box.uidnext - 1 > last) last = m.box.uidnext - 1;
  }

  const bool gmail = folder == GMAIL_ALL;
  ordered_json records = ordered_json::array();
  std::vector<std::uint64_t> gmail_ids;   // beside records, one each
  ordered_json failed = nullptr;
  const bool has_more = uids.size() > PAGE_SIZE;
  for (std::size_t i = 0; i < uids.size() && i < PAGE_SIZE; ++i) {
    const std::uint32_t uid = uids[i];
    Session::FetchedMessage fetched;
    try {
      fetched = gmail ? m.session->fetch_gmail(uid) : m.session->fetch_message(uid);
    } catch (const std::exception&) {
      fetched = {};
    }
    const std::optional<std::string>& raw = fetched.bytes;
    // A message that cannot be read ends the page before it, so the cursor
    // never passes it unread; the caller decides when to give up on it.
    if (!raw) {
      failed = uid;
      break;
    }
    // Set before the cutoff test, so a message skipped as too old is not fetched again on the next
    // page.
    last = uid;
    ordered_json record = mail_record(*raw, imap, identity, uid, now, fetched.cut);
    if (cutoff) {
      const auto ts = util::parse_iso_utc(record["ts"].get<std::string>());
      // A timestamp that does not parse cannot be compared, and the message is kept.
      if (ts && *ts < *cutoff) continue;
    }
    if (gmail) {
      // One row per Gmail message however many labels show it.
      if (!fetched.message_id || !fetched.thread_id) throw ReaderRefusal("Gmail message identity unavailable");
      record["gmail_message_id"] = std::to_string(*fetched.message_id);
      record["chat_id"] = "gmail:" + identity + ":" + std::to_string(*fetched.thread_id);
      // Added only together with its record, since reader_inbox_copies pairs the two lists by
      // index.
      gmail_ids.push_back(*fetched.message_id);
    }
    records.push_back(std::move(record));
  }

  ordered_json headers = ordered_json::object();
  // After a reset the requested UIDs belong to the old numbering, so no headers are read for them.
  // A UID without a header gives null.
  if (!reset && failed.is_null()) {
    for (std::uint32_t uid : wanted_headers) {
      std::optional<std::string> h;
      try {
        h = m.session->fetch(uid, true);
      } catch (const std::exception&) {
        throw ReaderRefusal("Header read failed");
      }
      headers[std::to_string(uid)] = h ? ordered_json(latin1_to_utf8(*h)) : ordered_json();
    }
  }
  // Comes after the message and header fetches because it leaves INBOX selected.
  if (gmail && !records.empty()) reader_inbox_copies(*m.session, records, gmail_ids);
  m.session->logout();
  // A failed message also sets has_more: if UID 8 fails after 7, the cursor is 7 and the next page
  // meets 8 first.
  ordered_json reply{{"records", std::move(records)}, {"cursor", last},        {"validity", current},
                     {"headers", std::move(headers)}, {"has_more", has_more || !failed.is_null()}};
  if (!failed.is_null()) reply["failed_uid"] = failed;
  return reply;
}

ordered_json read_message(const ordered_json& cfg, const std::string& folder, long long uid, const std::string& validity,
                          const std::string& now, const ReaderDeps& deps) {
  if (uid <= 0 || uid > 0xFFFFFFFFll || !reader_digits(validity)) throw ReaderRefusal("Known message identity required");
  // Called only for its refusal, so a bad time fails before any connection.
  reader_now(now);
  const ImapSettings imap = read_imap_settings(cfg);
  const std::string identity = account_identity(imap);
  OpenMailbox m = open_mailbox(cfg, imap, folder, deps);
  if (std::to_string(m.box.validity) != validity) throw ReaderRefusal("Mailbox identity changed");
  Session::FetchedMessage fetched;
  try {
    // The plain fetch is used for the Gmail history too, so this record has no Gmail ids and its
    // chat id is the correspondent's address.
    fetched = m.session->fetch_message(static_cast<std::uint32_t>(uid));
  } catch (const std::exception&) {
    fetched = {};
  }
  if (!fetched.bytes) throw ReaderRefusal("Message unavailable");
  ordered_json record = mail_record(*fetched.bytes, imap, identity, static_cast<std::uint32_t>(uid), now, fetched.cut);
  m.session->logout();
  return ordered_json{{"validity", std::to_string(m.box.validity)}, {"record", std::move(record)}};
}

}  // namespace kavio::connectors::messages::imap
