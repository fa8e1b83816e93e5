/*
 * Decides from stored metadata what a message may be used for. for_message judges one row and
 * mail_snapshot all stored mail at once; both end in the ordered rules of classify_with, taking
 * sender classes from mail_sender_class and the triage answer from a suppression callback. Where
 * no callback is given, a process-wide default answers, so it has to be set before readers start.
 * nonhuman_sources then reduces the verdicts to the identities that no human-side message shares.
 */
#include "intake/admission.hpp"

#include <nlohmann/json.hpp>

#include "intake/bulk.hpp"
#include "store/db.hpp"
#include "util/hash_mix.hpp"
#include "util/refs.hpp"
#include "util/seams.hpp"

namespace kavio::intake::admission {

namespace {

// The values are source_only, personal_memory, human_correspondent and reason.
// OWNER_CORRESPONDENCE permits the same as DEFAULT and differs only in its reason. TRANSACTIONAL
// denies personal memory without being source-only, which is why booking_mail_admitted can still
// accept it.
constexpr Admission DEFAULT{};
constexpr Admission OWNER_CORRESPONDENCE{false, true, true, "owner_correspondence"};
constexpr Admission DECLARED_BULK{true, false, false, "declared_bulk_source"};
constexpr Admission BROADCAST_ONLY{true, false, false, "broadcast_source_only"};
constexpr Admission TRANSACTIONAL{false, false, false, "transactional_source_not_personal_memory"};
constexpr Admission LOCAL_TRIAGE{true, false, false, "local_mail_triage"};

// Compares whole codes between commas, trimmed of blanks, so "list" isn't found inside
// "precedence_list" as it would be by a substring search.
bool has_code(const std::string& reasons, std::string_view code) {
  std::size_t start = 0;
  while (start <= reasons.size()) {
    auto comma = reasons.find(',', start);
    if (comma == std::string::npos) comma = reasons.size();
    std::string_view piece(reasons.data() + start, comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece == code) return true;
    start = comma + 1;
  }
  return false;
}

bool no_codes(const std::string& reasons) {
  return reasons.find_first_not_of(", \t") == std::string::npos;
}

}  // namespace

// A column that is absent or null falls back to an empty, zero or false value, so rows from
// narrower queries are accepted.
MessageFacts facts_of(const store::Row& row) {
  MessageFacts f;
  auto text = [&](const char* c) { return row.has(c) ? row.opt_text(c).value_or("") : std::string(); };
  if (row.has("id")) f.id = row.opt_int("id").value_or(0);
  f.source = text("source");
  f.is_from_me = row.has("is_from_me") && row.opt_int("is_from_me").value_or(0) != 0;
  f.sender_raw = text("sender_raw");
  f.is_bulk = bulk::row_is_bulk(row);
  f.bulk_reason = text("bulk_reason");
  return f;
}

namespace {

// The verdict with the no-human test left to the caller, who may cache it
// per sender; it is asked only when the earlier rules leave it open.
template <class NoHuman>
Admission classify_with(const MessageFacts& msg, std::string_view sender_class, std::string_view owner_class,
                        NoHuman&& no_human) {
  // The order of the rules matters. Own and non-mail messages are settled first, then an owner
  // class of correspondence beats even list headers. Any other owner class only replaces the
  // computed one: mail with list_id from a sender the owner marked triggered still ends as
  // BROADCAST_ONLY.
  if (msg.is_from_me) return DEFAULT;
  if (msg.source != "mail") return msg.is_bulk ? DECLARED_BULK : DEFAULT;
  if (owner_class == "correspondence") return OWNER_CORRESPONDENCE;
  const std::string_view cls = owner_class.empty() ? sender_class : owner_class;
  const std::string& r = msg.bulk_reason;
  // A bulk flag without any code counts as a declared list. With is_bulk set and only
  // "auto_submitted" as reason this is false, so the mail goes on to TRANSACTIONAL unless its
  // class is broadcast.
  const bool declared_list = has_code(r, "list_id") || has_code(r, "precedence_bulk") || has_code(r, "precedence_junk") ||
                             has_code(r, "precedence_list") || (msg.is_bulk && no_codes(r));
  if (cls == "broadcast" || declared_list) return BROADCAST_ONLY;
  if (cls == "triggered" || has_code(r, "auto_submitted") || no_human()) return TRANSACTIONAL;
  return DEFAULT;
}

}  // namespace

Admission classify(const MessageFacts& msg, std::string_view sender_class, std::string_view owner_class) {
  return classify_with(msg, sender_class, owner_class, [&] { return bulk::is_no_human_mailbox(msg.sender_raw); });
}

namespace {

SuppressedFn& ad_default_suppressed() {
  static SuppressedFn fn;
  return fn;
}

// Returns a reference to the caller's argument or to the static default, so given must outlive the
// use of the result.
const SuppressedFn& ad_suppressed_or_default(const SuppressedFn& given) {
  return given ? given : ad_default_suppressed();
}

}  // namespace

void set_default_suppressed(SuppressedFn suppressed) { ad_default_suppressed() = std::move(suppressed); }
KAVIO_SEAM("intake.admission.default_suppressed", ad_default_suppressed());

bool booking_mail_admitted(store::Db& con, const store::Row& msg) {
  if (msg.has("is_bulk") && !msg.is_null("is_bulk") && msg.get_int("is_bulk") != 0) return false;
  // An empty function would select the process default, and quietly handled mail would then come
  // back as LOCAL_TRIAGE, which is source-only. The lambda prevents that.
  return !for_message(con, msg, [](store::Db&, std::int64_t) { return false; }).source_only;
}

Admission for_message(store::Db& con, const store::Row& row, const SuppressedFn& given) {
  const SuppressedFn& suppressed = ad_suppressed_or_default(given);
  const MessageFacts msg = facts_of(row);
  if (msg.source != "mail" || msg.is_from_me) return classify(msg);
  if (suppressed && suppressed(con, msg.id)) return LOCAL_TRIAGE;
  auto cls = con.query_one("SELECT class, owner_class FROM mail_sender_class WHERE sender = ?",
                           {bulk::sender_key(msg.sender_raw)});
  const std::string c = cls ? cls->opt_text("class").value_or("") : "";
  const std::string o = cls ? cls->opt_text("owner_class").value_or("") : "";
  return classify(msg, c, o);
}

Snapshot mail_snapshot(store::Db& con, const SuppressedFn& given) {
  const SuppressedFn& suppressed = ad_suppressed_or_default(given);
  Snapshot out;
  out.reserve(static_cast<std::size_t>(con.scalar_int("SELECT COUNT(*) FROM messages WHERE source = 'mail'").value_or(0)));
  auto st = con.prepare(
      "SELECT m.id, m.is_from_me, m.sender_raw, m.is_bulk, m.bulk_reason, c.class, c.owner_class"
      " FROM messages m LEFT JOIN mail_sender_class c ON c.sender = lower(m.sender_raw) WHERE m.source = 'mail'");
  MessageFacts f;
  f.source = "mail";
  std::unordered_map<std::string, bool> no_human;
  while (st.step()) {
    f.id = st.get_int(0);
    f.is_from_me = st.get_int(1) != 0;
    f.sender_raw = st.get_text(2);
    f.is_bulk = st.get_int(3) != 0;
    f.bulk_reason = st.get_text(4);
    const std::string cls = st.is_null(5) ? "" : st.get_text(5), owner = st.is_null(6) ? "" : st.get_text(6);
    out.emplace(f.id, classify_with(f, cls, owner, [&] {
      // The mailbox pattern runs at most once per distinct sender_raw, however many messages share
      // it.
      auto it = no_human.find(f.sender_raw);
      if (it == no_human.end()) it = no_human.emplace(f.sender_raw, bulk::is_no_human_mailbox(f.sender_raw)).first;
      return it->second;
    }));
  }
  if (suppressed) {
    // In ASCII ';' follows ':', so this range picks the keys that begin with
    // "engagement.message:". Only receipts marked handled, for mail already in the snapshot, reach
    // the callback.
    auto handled = con.prepare("SELECT key, value FROM sys_kv WHERE key >= 'engagement.message:' AND key < 'engagement.message;'");
    while (handled.step()) {
      // Cutting the prefix turns "engagement.message:42" into "message:42", the form of reference
      // that id_of is given.
      const auto id = util::refs::id_of(handled.get_text(0).substr(std::string("engagement.").size()), "messages");
      if (!id || !out.count(*id)) continue;
      const auto v = nlohmann::json::parse(handled.is_null(1) ? std::string() : handled.get_text(1), nullptr, false);
      // The receipt writes `handled` as a boolean; older ones held 1.
      if (!v.is_object() || !v.contains("handled") || !(v["handled"] == true || v["handled"] == 1)) continue;
      if (suppressed(con, *id)) out[*id] = LOCAL_TRIAGE;
    }
  }
  return out;
}

// Both "message:" and "messages:" are accepted; a reference with no colon or of another kind gives
// none.
std::optional<std::int64_t> message_id(std::string_view ref) {
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto kind = ref.substr(0, colon);
  if (kind != "message" && kind != "messages") return std::nullopt;
  return util::refs::id_of(ref, "messages");
}

std::size_t PairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
  const std::size_t a = std::hash<std::string>{}(p.first), b = std::hash<std::string>{}(p.second);
  return util::hash_mix(a, b);
}

// Sorts the alias, handle and thread of every message into a human or a machine bucket, then
// removes from machine whatever human also holds. A sender with nine broadcast mails and one
// personal mail is therefore absent from the result. Without policies it builds its own snapshot
// under the default suppression.
NonHuman nonhuman_sources(store::Db& con, const Snapshot* policies) {
  Snapshot own;
  if (!policies) {
    own = mail_snapshot(con);
    policies = &own;
  }
  NonHuman human, machine;
  const auto n = static_cast<std::size_t>(con.scalar_int("SELECT COUNT(*) FROM messages").value_or(0));
  for (NonHuman* b : {&human, &machine}) {
    b->aliases.reserve(n / 8);
    b->handles.reserve(n / 8);
    b->threads.reserve(n / 8);
  }
  auto st = con.prepare("SELECT id, source, sender_raw, COALESCE(sender_alias, ''), COALESCE(NULLIF(chat_id, ''), sender_raw) FROM messages");
  while (st.step()) {
    const std::int64_t id = st.get_int(0);
    auto it = policies->find(id);
    // mail_snapshot holds mail only, so a message from another source isn't found in it and counts
    // as human.
    const bool is_human = it == policies->end() || it->second.human_correspondent;
    NonHuman& bucket = is_human ? human : machine;
    std::string source = st.get_text(1), sender = st.get_text(2), alias = st.get_text(3), thread = st.get_text(4);
    if (!alias.empty()) bucket.aliases.insert(std::move(alias));
    // source is copied here and moved from in the next insert, so the two lines can't simply be
    // swapped.
    bucket.handles.emplace(source, std::move(sender));
    bucket.threads.emplace(std::move(source), std::move(thread));
  }
  for (const auto& a : human.aliases) machine.aliases.erase(a);
  for (const auto& h : human.handles) machine.handles.erase(h);
  for (const auto& t : human.threads) machine.threads.erase(t);
  return machine;
}

}  // namespace kavio::intake::admission
