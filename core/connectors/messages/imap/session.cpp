#include "connectors/messages/imap/session.hpp"

#include <libetpan/mailimap.h>
#include <libetpan/mailimap_oauth2.h>
#include <libetpan/mailstream.h>
#include <libetpan/mailstream_low.h>

#include <cstdlib>
#include <cstring>

namespace kavio::connectors::messages::imap {

// The stream driver's data: the transport it reads, and whether libetpan has
// freed the stream (it does on some failed greetings, not on others).
struct ImapLowData {
  Transport* transport = nullptr;
  bool freed = false;
};

namespace {

ImapLowData* imap_low_of(mailstream_low* s) { return static_cast<ImapLowData*>(s->data); }

ssize_t imap_low_read(mailstream_low* s, void* buf, size_t count) {
  ImapLowData* low = imap_low_of(s);
  if (!low || !low->transport) return -1;
  return low->transport->read(static_cast<char*>(buf), count);
}
ssize_t imap_low_write(mailstream_low* s, const void* buf, size_t count) {
  ImapLowData* low = imap_low_of(s);
  if (!low || !low->transport) return -1;
  return low->transport->write(static_cast<const char*>(buf), count);
}
int imap_low_close(mailstream_low*) { return 0; }
int imap_low_fd(mailstream_low*) { return -1; }
void imap_low_free(mailstream_low* s) {
  if (ImapLowData* low = imap_low_of(s)) {
    low->freed = true;
    low->transport = nullptr;
  }
  s->data = nullptr;
  std::free(s);
}
void imap_low_cancel(mailstream_low*) {}
struct mailstream_cancel* imap_low_get_cancel(mailstream_low*) { return nullptr; }
carray* imap_low_chain(mailstream_low*) { return nullptr; }
int imap_low_idle(mailstream_low*) { return -1; }

mailstream_low_driver IMAP_LOW_DRIVER = {imap_low_read,    imap_low_write,      imap_low_close, imap_low_fd,
                                         imap_low_free,    imap_low_cancel,     imap_low_get_cancel,
                                         imap_low_chain,   imap_low_idle,       imap_low_idle,
                                         imap_low_idle};

constexpr std::size_t IMAP_STREAM_BUFFER = 8192;

}  // namespace

ImapError Session::failure(int code, ImapFailure refusal, const char* text) const {
  switch (transport_ ? transport_->fault() : Fault::Network) {
    case Fault::Tls: return ImapError(ImapFailure::Tls, "imap_tls_failed");
    case Fault::Network:
    case Fault::Deadline: return ImapError(ImapFailure::Network, "imap_unreachable");
    case Fault::Bound: return ImapError(ImapFailure::Protocol, "imap_reply_too_large");
    case Fault::None: break;
  }
  if (code == MAILIMAP_ERROR_STREAM) return ImapError(ImapFailure::Network, "imap_unreachable");
  return ImapError(refusal, text);
}

Session::Session(std::unique_ptr<Transport> transport) : transport_(std::move(transport)), low_(std::make_unique<ImapLowData>()) {
  low_->transport = transport_.get();
  imap_ = mailimap_new(0, nullptr);
  if (!imap_) throw ImapError(ImapFailure::Protocol, "imap_session_failed");
  mailstream_low* low = mailstream_low_new(low_.get(), &IMAP_LOW_DRIVER);
  mailstream* stream = low ? mailstream_new(low, IMAP_STREAM_BUFFER) : nullptr;
  if (!stream) {
    if (low) imap_low_free(low);
    mailimap_free(imap_);
    imap_ = nullptr;
    throw ImapError(ImapFailure::Protocol, "imap_session_failed");
  }
  const int r = mailimap_connect(imap_, stream);
  if (r != MAILIMAP_NO_ERROR && r != MAILIMAP_NO_ERROR_AUTHENTICATED && r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
    const ImapError e = failure(r, ImapFailure::Protocol, "imap_bad_greeting");
    if (imap_->imap_stream == stream) imap_->imap_stream = nullptr;
    if (!low_->freed) mailstream_close(stream);
    mailimap_free(imap_);
    imap_ = nullptr;
    throw e;
  }
}

Session::~Session() {
  if (!imap_) return;
  logout();
  mailimap_free(imap_);
}

void Session::login(const std::string& user, const std::string& password) {
  const int r = mailimap_login(imap_, user.c_str(), password.c_str());
  // NO answers as a failed login, BAD as a protocol error: both are refusals.
  if (r != MAILIMAP_NO_ERROR)
    throw failure(r, r == MAILIMAP_ERROR_LOGIN || r == MAILIMAP_ERROR_PROTOCOL ? ImapFailure::Refused : ImapFailure::Protocol,
                  "imap_login_failed");
}

void Session::oauth(const std::string& user, const std::string& access_token) {
  const int r = mailimap_oauth2_authenticate(imap_, user.c_str(), access_token.c_str());
  if (r != MAILIMAP_NO_ERROR)
    throw failure(r, r == MAILIMAP_ERROR_LOGIN || r == MAILIMAP_ERROR_PROTOCOL ? ImapFailure::Refused : ImapFailure::Protocol,
                  "imap_login_failed");
}

Session::Mailbox Session::examine(const std::string& folder) {
  const int r = mailimap_examine(imap_, folder.c_str());
  if (r != MAILIMAP_NO_ERROR) throw failure(r, ImapFailure::Refused, "imap_examine_failed");
  Mailbox m;
  if (imap_->imap_selection_info) {
    m.validity = imap_->imap_selection_info->sel_uidvalidity;
    m.uidnext = imap_->imap_selection_info->sel_uidnext;
  }
  return m;
}

std::vector<std::uint32_t> Session::uid_search_from(std::uint32_t first, const std::optional<SearchDate>& since) {
  struct mailimap_search_key* key = mailimap_search_key_new_multiple_empty();
  struct mailimap_set* set = mailimap_set_new_interval(first, 0);   // 0: "*"
  if (!key || !set) {
    if (key) mailimap_search_key_free(key);
    if (set) mailimap_set_free(set);
    throw ImapError(ImapFailure::Protocol, "imap_search_failed");
  }
  mailimap_search_key_multiple_add(key, mailimap_search_key_new_uid(set));
  if (since)
    mailimap_search_key_multiple_add(
        key, mailimap_search_key_new_since(mailimap_date_new(since->day, since->month, since->year)));
  return run_uid_search(key);
}

std::vector<std::uint32_t> Session::uid_search_gmail_message(std::uint64_t message_id) {
  struct mailimap_search_key* key = mailimap_search_key_new_xgmmsgid(message_id);
  if (!key) throw ImapError(ImapFailure::Protocol, "imap_search_failed");
  return run_uid_search(key);
}

std::vector<std::uint32_t> Session::run_uid_search(::mailimap_search_key* key) {
  clist* result = nullptr;
  const int r = mailimap_uid_search(imap_, nullptr, key, &result);
  mailimap_search_key_free(key);
  if (r != MAILIMAP_NO_ERROR) throw failure(r, ImapFailure::Refused, "imap_search_failed");
  std::vector<std::uint32_t> uids;
  for (clistiter* it = clist_begin(result); it; it = clist_next(it))
    if (auto* n = static_cast<uint32_t*>(clist_content(it))) uids.push_back(*n);
  mailimap_search_result_free(result);
  return uids;
}

std::optional<std::string> Session::fetch(std::uint32_t uid, bool header_only) {
  return run_fetch(uid, header_only, false).bytes;
}

Session::FetchedMessage Session::fetch_message(std::uint32_t uid) { return run_fetch(uid, false, false); }

Session::FetchedMessage Session::fetch_gmail(std::uint32_t uid) { return run_fetch(uid, false, true); }

Session::FetchedMessage Session::run_fetch(std::uint32_t uid, bool header_only, bool gmail) {
  struct mailimap_set* set = mailimap_set_new_single(uid);
  struct mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  struct mailimap_section* section = header_only ? mailimap_section_new_header() : mailimap_section_new(nullptr);
  // Only the start of the message is asked for; its size says whether more was left.
  struct mailimap_fetch_att* body =
      section ? mailimap_fetch_att_new_body_peek_section_partial(section, 0, MAX_FETCH_BYTES) : nullptr;
  struct mailimap_fetch_att* uid_att = mailimap_fetch_att_new_uid();
  struct mailimap_fetch_att* size_att = header_only ? nullptr : mailimap_fetch_att_new_rfc822_size();
  struct mailimap_fetch_att* msgid_att = gmail ? mailimap_fetch_att_new_xgmmsgid() : nullptr;
  struct mailimap_fetch_att* thrid_att = gmail ? mailimap_fetch_att_new_xgmthrid() : nullptr;
  if (!set || !type || !body || !uid_att || (!header_only && !size_att) || (gmail && (!msgid_att || !thrid_att))) {
    if (set) mailimap_set_free(set);
    if (type) mailimap_fetch_type_free(type);
    if (body) mailimap_fetch_att_free(body);
    if (uid_att) mailimap_fetch_att_free(uid_att);
    if (size_att) mailimap_fetch_att_free(size_att);
    if (msgid_att) mailimap_fetch_att_free(msgid_att);
    if (thrid_att) mailimap_fetch_att_free(thrid_att);
    throw ImapError(ImapFailure::Protocol, "imap_fetch_failed");
  }
  mailimap_fetch_type_new_fetch_att_list_add(type, uid_att);
  if (size_att) mailimap_fetch_type_new_fetch_att_list_add(type, size_att);
  if (gmail) {
    mailimap_fetch_type_new_fetch_att_list_add(type, msgid_att);
    mailimap_fetch_type_new_fetch_att_list_add(type, thrid_att);
  }
  mailimap_fetch_type_new_fetch_att_list_add(type, body);
  clist* result = nullptr;
  const int r = mailimap_uid_fetch(imap_, set, type, &result);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  if (r != MAILIMAP_NO_ERROR) throw failure(r, ImapFailure::Refused, "imap_fetch_failed");
  FetchedMessage out;
  for (clistiter* m = clist_begin(result); m; m = clist_next(m)) {
    auto* att = static_cast<struct mailimap_msg_att*>(clist_content(m));
    if (!att) continue;
    std::uint32_t seen_uid = 0;
    std::optional<std::uint32_t> size;
    FetchedMessage part;
    for (clistiter* i = clist_begin(att->att_list); i; i = clist_next(i)) {
      auto* item = static_cast<struct mailimap_msg_att_item*>(clist_content(i));
      if (!item) continue;
      if (item->att_type == MAILIMAP_MSG_ATT_ITEM_EXTENSION) {
        // Gmail's ids are extension data: a 64-bit number each.
        const auto* ext = item->att_data.att_extension_data;
        if (!ext || !ext->ext_extension || !ext->ext_data) continue;
        const auto value = *static_cast<const std::uint64_t*>(ext->ext_data);
        if (ext->ext_extension->ext_id == MAILIMAP_EXTENSION_XGMMSGID) part.message_id = value;
        if (ext->ext_extension->ext_id == MAILIMAP_EXTENSION_XGMTHRID) part.thread_id = value;
        continue;
      }
      if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) continue;
      auto* st = item->att_data.att_static;
      if (st->att_type == MAILIMAP_MSG_ATT_UID) seen_uid = st->att_data.att_uid;
      if (st->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) size = st->att_data.att_rfc822_size;
      if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && st->att_data.att_body_section &&
          st->att_data.att_body_section->sec_body_part)
        part.bytes.emplace(st->att_data.att_body_section->sec_body_part, st->att_data.att_body_section->sec_length);
    }
    // Unsolicited FETCH replies for other messages are passed over.
    if (seen_uid == uid && part.bytes) {
      // A server that sends more than was asked for is cut here as well.
      const bool over = part.bytes->size() > MAX_FETCH_BYTES;
      if (over) part.bytes->resize(MAX_FETCH_BYTES);
      part.cut = over || (size ? *size > part.bytes->size() : part.bytes->size() >= MAX_FETCH_BYTES);
      out = std::move(part);
      break;
    }
  }
  mailimap_fetch_list_free(result);
  return out;
}

std::vector<ListedMailbox> Session::list() {
  clist* result = nullptr;
  const int r = mailimap_list(imap_, "", "*", &result);
  if (r != MAILIMAP_NO_ERROR) throw failure(r, ImapFailure::Refused, "imap_list_failed");
  std::vector<ListedMailbox> out;
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    auto* mb = static_cast<struct mailimap_mailbox_list*>(clist_content(it));
    if (!mb || !mb->mb_name) continue;
    ListedMailbox l;
    l.name = mb->mb_name;
    if (mb->mb_flag) {
      switch (mb->mb_flag->mbf_sflag) {
        case MAILIMAP_MBX_LIST_SFLAG_MARKED: l.flags.emplace_back("\\Marked"); break;
        case MAILIMAP_MBX_LIST_SFLAG_NOSELECT: l.flags.emplace_back("\\Noselect"); break;
        case MAILIMAP_MBX_LIST_SFLAG_UNMARKED: l.flags.emplace_back("\\Unmarked"); break;
        default: break;
      }
      for (clistiter* f = clist_begin(mb->mb_flag->mbf_oflags); f; f = clist_next(f)) {
        auto* o = static_cast<struct mailimap_mbx_list_oflag*>(clist_content(f));
        if (o && o->of_type == MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT && o->of_flag_ext)
          l.flags.push_back(std::string("\\") + o->of_flag_ext);
      }
    }
    out.push_back(std::move(l));
  }
  mailimap_list_result_free(result);
  return out;
}

void Session::logout() noexcept {
  if (!imap_ || !imap_->imap_stream || low_->freed) return;
  if (transport_ && transport_->fault() != Fault::None) return;
  mailimap_logout(imap_);
}

}  // namespace kavio::connectors::messages::imap
