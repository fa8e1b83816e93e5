#include "connectors/messages/resolve.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "tobrin/types/constants.h"
#include "connectors/messages/spool.hpp"
#include "config/profile_paths.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_values.hpp"

namespace kavio::connectors::messages::resolve {

using nlohmann::ordered_json;

namespace {

// The decimal digits of a text, every other character ignored.
std::u32string digits_of(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= '0' && c <= '9') out.push_back(c);
      ++i;
      continue;
    }
    const char32_t cp = privacy::next_cp(s, i);
    if (privacy::is_decimal_digit(cp)) out.push_back(cp);
  }
  return out;
}

bool ends_with(const std::u32string& a, const std::u32string& b) {
  return a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0;
}

bool has_letter(std::string_view s) {
  for (char32_t cp : privacy::decode(s))
    if (privacy::is_letter_or_digit(cp) && !privacy::is_decimal_digit(cp) && !(cp >= '0' && cp <= '9')) return true;
  return false;
}

// A bare number written as a name: digits with the usual phone punctuation.
bool only_digits(std::string_view s) {
  bool any = false;
  for (char32_t cp : privacy::decode(privacy::strip(s))) {
    if (privacy::is_decimal_digit(cp)) {
      any = true;
    } else if (!(cp == '+' || cp == '-' || cp == '(' || cp == ')' || cp == '.' || privacy::is_space(cp))) {
      return false;
    }
  }
  return any;
}

std::string user_part(const std::string& jid) {
  std::string user = jid.substr(0, jid.find('@'));
  // A device suffix ("user:3") names the same account.
  if (auto colon = user.find(':'); colon != std::string::npos) user.resize(colon);
  return user;
}

std::string server_part(const std::string& jid) {
  const auto at = jid.find('@');
  return at == std::string::npos ? "" : jid.substr(at + 1);
}

// The text without its Unicode white space at both ends (privacy::strip).
std::string text_of(const ordered_json& obj, const char* key) { return privacy::strip(util::text_of(obj, key)); }

// A handle that names a phone account: no "@", or a JID whose user part is a number.
bool phone_like(std::string_view handle) {
  const auto at = handle.find('@');
  if (at == std::string_view::npos) return true;
  std::string_view user = handle.substr(0, at);
  if (auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);
  if (!user.empty() && user.front() == '+') user.remove_prefix(1);
  return !user.empty() && std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string setting_text(const ordered_json* cfg, std::initializer_list<const char*> path) {
  if (!cfg) return "";
  const ordered_json* at = cfg;
  for (const char* key : path) {
    if (!at->is_object()) return "";
    auto it = at->find(key);
    if (it == at->end()) return "";
    at = &*it;
  }
  return at->is_string() ? privacy::strip(at->get<std::string>()) : "";
}

// The owner's own handles: every sender of the owner's own messages and the
// accounts the settings name as the owner's. The owner is never a contact
// to name, so these are never quarantined.
class OwnerHandles {
 public:
  void add(const std::string& handle) {
    const std::string h = privacy::strip(handle);
    if (h.empty()) return;
    exact_.insert(privacy::casefold(h));
    if (phone_like(h)) phones_.add(h, "owner");
  }
  bool contains(const std::string& handle) const {
    const std::string h = privacy::strip(handle);
    if (exact_.count(privacy::casefold(h))) return true;
    return phone_like(h) && phones_.match(h).has_value();
  }

 private:
  std::set<std::string> exact_;
  KnownPairs phones_;
};

}  // namespace

std::string address_key(std::string_view surface) {
  const std::string s = privacy::strip(surface);
  const auto at = s.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 >= s.size() || s.find_first_of(" \t<>\"", 0) != std::string::npos)
    return "";
  std::string domain = s.substr(at + 1);
  for (char& c : domain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Mail providers treat the local part without regard to case; Gmail also
  // ignores its dots and anything after a plus sign.
  std::string local = privacy::casefold(s.substr(0, at));
  if (domain == "gmail.com" || domain == "googlemail.com") {
    if (const auto plus = local.find('+'); plus != std::string::npos) local.resize(plus);
    local.erase(std::remove(local.begin(), local.end(), '.'), local.end());
    domain = "gmail.com";
  }
  return local + "@" + domain;
}

void KnownPairs::add(const std::string& surface, const std::string& alias) {
  const std::size_t at = pairs_.size();
  pairs_.emplace_back(surface, alias);
  digits_.push_back(digits_of(surface));
  exact_.emplace(surface, at);   // keeps the first
  if (std::string key = address_key(surface); !key.empty()) addresses_.emplace(std::move(key), at);
  const std::u32string& d = digits_.back();
  if (d.size() >= MIN_PHONE_DIGITS) tail_[d.substr(d.size() - MIN_PHONE_DIGITS)].push_back(at);
}

std::optional<std::string> KnownPairs::match(const std::string& handle) const {
  if (auto it = exact_.find(handle); it != exact_.end()) return pairs_[it->second].second;
  if (const std::string key = address_key(handle); !key.empty())
    if (auto it = addresses_.find(key); it != addresses_.end()) return pairs_[it->second].second;
  const std::u32string d = digits_of(handle);
  if (d.size() < MIN_PHONE_DIGITS) return std::nullopt;
  // Either digit string ending with the other means both end in the same seven.
  auto it = tail_.find(d.substr(d.size() - MIN_PHONE_DIGITS));
  if (it == tail_.end()) return std::nullopt;
  for (std::size_t i : it->second)
    if (ends_with(d, digits_[i]) || ends_with(digits_[i], d)) return pairs_[i].second;
  return std::nullopt;
}

KnownPairs _known_pairs(store::Db& con) {
  KnownPairs pairs;
  for (const auto& e : privacy::list_entities(con)) {
    pairs.add(e.real_value, e.alias);
    for (const auto& v : e.variants) pairs.add(v, e.alias);
  }
  return pairs;
}

std::optional<std::string> _match(const std::string& handle, const KnownPairs& pairs) { return pairs.match(handle); }

std::optional<std::string> _usable_contact_name(const std::string& name, const std::string& handle) {
  const std::string n = privacy::strip(name);
  if (privacy::char_count(n) < 2 || n.find('@') != std::string::npos || !has_letter(n)) return std::nullopt;
  const std::u32string d = digits_of(n);
  if (!d.empty() && d == digits_of(handle)) return std::nullopt;
  return privacy::cut_chars(n, 160);
}

namespace {

constexpr const char* CURSOR_KEY = "messages.resolve.cursor";
constexpr int CURSOR_VERSION = 1;

struct Group {
  std::string source, handle;
  std::int64_t waiting = 0;
};

// Where the last settled pass stopped: every message up to `through` was
// looked at with the inputs as they still are (any change to the vault, the
// quarantine or a stored sender forgets it), under the owner settings whose
// digest is `settings`.
struct Cursor {
  std::int64_t through = 0;
  std::string settings;
};

std::string settings_digest(const ordered_json* cfg) {
  std::string text;
  for (const auto& path : {std::initializer_list<const char*>{"messages", "signal", "account"},
                           std::initializer_list<const char*>{"messages", "imap", "username"},
                           std::initializer_list<const char*>{"microsoft", "account"}}) {
    const std::string v = setting_text(cfg, path);
    text += std::to_string(v.size()) + ":" + v + ";";
  }
  return util::sha256_hex(text);
}

std::optional<Cursor> read_cursor(store::Db& con) {
  const auto text = store::kv_get(con, CURSOR_KEY);
  if (!text) return std::nullopt;
  const ordered_json v = ordered_json::parse(*text, nullptr, false);
  if (!v.is_object() || v.value("version", 0) != CURSOR_VERSION) return std::nullopt;
  auto through = v.find("through");
  auto settings = v.find("settings");
  if (through == v.end() || !through->is_number_integer() || settings == v.end() || !settings->is_string())
    return std::nullopt;
  return Cursor{through->get<std::int64_t>(), settings->get<std::string>()};
}

void write_cursor(store::Db& con, const Cursor& c) {
  ordered_json v = ordered_json::object();
  v["version"] = CURSOR_VERSION;
  v["through"] = c.through;
  v["settings"] = c.settings;
  store::kv_set(con, CURSOR_KEY, v.dump());
}

std::int64_t newest_id(store::Db& con) { return con.scalar_int("SELECT MAX(id) FROM messages").value_or(0); }

// Groups of messages without an alias, in source then handle order: all of
// them, those after a given group, or those with a message after an id.
std::vector<Group> unaliased_groups(store::Db& con, const Group* after = nullptr) {
  std::vector<Group> groups;
  const std::string sql = std::string("SELECT source, sender_raw, COUNT(*) AS waiting FROM messages WHERE sender_alias IS NULL") +
                          (after ? " AND (source > ?1 OR (source = ?1 AND sender_raw > ?2))" : "") +
                          " GROUP BY source, sender_raw ORDER BY source, sender_raw";
  std::vector<store::Param> params;
  if (after) params = {after->source, after->handle};
  for (const auto& r : con.query(sql, params))
    groups.push_back({r.get_text("source"), r.get_text("sender_raw"), r.get_int("waiting")});
  return groups;
}

std::vector<Group> groups_touched_after(store::Db& con, std::int64_t through) {
  std::vector<Group> groups;
  store::Stmt waiting = con.prepare(
      "SELECT COUNT(*) FROM messages WHERE source = ?1 AND sender_raw = ?2 AND sender_alias IS NULL");
  for (const auto& r : con.query("SELECT DISTINCT source, sender_raw FROM messages WHERE id > ? AND sender_alias IS NULL"
                                 " ORDER BY source, sender_raw",
                                 {through})) {
    Group g{r.get_text("source"), r.get_text("sender_raw"), 0};
    waiting.reset();
    waiting.bind(1, g.source).bind(2, g.handle);
    if (waiting.step()) g.waiting = waiting.get_int(0);
    waiting.reset();
    groups.push_back(std::move(g));
  }
  return groups;
}

// Whether a message after `through` comes from an owner's handle that no
// earlier message had: the owner's handles are part of every group's outcome.
bool new_owner_handle(store::Db& con, std::int64_t through) {
  store::Stmt seen = con.prepare("SELECT 1 FROM messages WHERE is_from_me = 1 AND sender_raw = ? AND id <= ? LIMIT 1");
  for (const auto& r : con.query("SELECT DISTINCT sender_raw FROM messages WHERE id > ? AND is_from_me = 1"
                                 " AND sender_raw IS NOT NULL",
                                 {through})) {
    seen.reset();
    seen.bind(1, r.get_text("sender_raw")).bind(2, through);
    const bool known = seen.step();
    seen.reset();
    if (!known) return true;
  }
  return false;
}

OwnerHandles owner_handles(store::Db& con, const ordered_json* cfg) {
  OwnerHandles owner;
  for (const auto& r : con.query("SELECT DISTINCT sender_raw FROM messages WHERE is_from_me = 1 AND sender_raw IS NOT NULL"))
    owner.add(r.get_text("sender_raw"));
  // Sources whose records never say is_from_me for the owner's own account.
  owner.add(setting_text(cfg, {"messages", "signal", "account"}));
  owner.add(setting_text(cfg, {"messages", "imap", "username"}));
  owner.add(setting_text(cfg, {"microsoft", "account"}));
  return owner;
}

}  // namespace

long long resolve_senders(store::Db& con, const ordered_json* cfg, const util::Clock* clock, const NativeCall& call) {
  if (cfg) backfill_whatsapp_names(con, std::nullopt, cfg, clock, call);
  const std::string settings = settings_digest(cfg);

  // Nothing stored since the last settled pass and nothing else changed:
  // nothing to read, nothing to lock.
  if (auto c = read_cursor(con); c && c->settings == settings && newest_id(con) == c->through) return 0;

  con.commit();
  con.begin_immediate();
  const std::int64_t through = newest_id(con);
  const std::optional<Cursor> cursor = read_cursor(con);
  // Only the groups with a message after the cursor can come out otherwise
  // than they did; every other group would be looked at again for nothing.
  bool partial = cursor && cursor->settings == settings && cursor->through <= through &&
                 !new_owner_handle(con, cursor->through);
  std::vector<Group> groups = partial ? groups_touched_after(con, cursor->through) : unaliased_groups(con);

  std::optional<KnownPairs> pairs;
  std::optional<OwnerHandles> owner;
  if (!groups.empty()) {
    pairs = _known_pairs(con);
    owner = owner_handles(con, cfg);
  }
  store::Stmt newest_name = con.prepare(
      "SELECT sender_name FROM messages WHERE source = ?1 AND sender_raw = ?2 AND sender_name IS NOT NULL"
      " AND sender_name <> '' ORDER BY ts DESC, id DESC LIMIT 1");
  const auto newest_of = [&](const Group& g) {
    newest_name.reset();
    newest_name.bind(1, g.source).bind(2, g.handle);
    std::optional<std::string> name;
    if (newest_name.step()) name = newest_name.get_text(0);
    newest_name.reset();
    return name;
  };
  std::optional<privacy::Scrubber> scrubber;   // read once, when a name needs comparing
  long long resolved = 0;
  bool vaulted = false;   // the pairs grew during this pass
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Group g = groups[i];
    // No handle, nothing to vault or quarantine by.
    if (privacy::strip(g.handle).empty()) continue;
    std::optional<std::string> alias = pairs->match(g.handle);
    if (alias) {
      // The person's name written another way at a handle the entry holds
      // ("Berg, Anna" for Anna Berg) is the same person: it joins the entry.
      if (const auto name = newest_of(g))
        if (auto usable = _usable_contact_name(*name, g.handle); usable && !pairs->match(*usable)) {
          if (!scrubber) scrubber.emplace(privacy::vault_scrubber(con));
          if (privacy::join_name_form(con, *alias, *usable, *scrubber)) pairs->add(*usable, *alias);
        }
    }
    if (!alias) {
      if (const auto name = newest_of(g)) {
        if (auto usable = _usable_contact_name(*name, g.handle)) {
          // Staged, not committed: the pass commits once at its end, so a
          // failure part-way leaves no person vaulted without the aliases
          // and quarantine settlement that go with it.
          alias = privacy::stage_entity(con, *usable, "person", "contact", {g.handle});
          scrubber.reset();
          pairs->add(*usable, *alias);
          pairs->add(g.handle, *alias);
          con.exec("UPDATE quarantine SET resolved = 1 WHERE surface_form = ? AND resolved = 0", {g.handle});
          vaulted = true;
          if (partial) {
            // Every later group, touched or not, may match the new pairs.
            partial = false;
            groups.resize(i + 1);
            for (auto& later : unaliased_groups(con, &g)) groups.push_back(std::move(later));
          }
        }
      }
    }
    if (!alias && owner->contains(g.handle)) {
      // A row queued before the owner was known as such is dismissed.
      con.exec("UPDATE quarantine SET resolved = 1 WHERE surface_form = ? AND guessed_kind = 'contact' AND resolved = 0",
               {g.handle});
      continue;
    }
    if (!alias) {
      // The count says how many messages wait, never how often we looked.
      auto open = con.query_one(
          "SELECT id, seen_count FROM quarantine WHERE surface_form = ? AND resolved = 0 ORDER BY id LIMIT 1", {g.handle});
      if (open) {
        if (g.waiting > open->get_int("seen_count"))
          con.exec("UPDATE quarantine SET seen_count = ? WHERE id = ?", {g.waiting, open->get_int("id")});
      } else {
        con.exec("INSERT INTO quarantine (surface_form, guessed_kind, context_snippet, seen_count, resolved)"
                 " VALUES (?, 'contact', ?, ?, 0)",
                 {g.handle, "sender (" + g.source + ")", g.waiting});
      }
      continue;
    }
    resolved += con.exec("UPDATE messages SET sender_alias = ? WHERE source = ? AND sender_raw = ? AND sender_alias IS NULL",
                         {*alias, g.source, g.handle});
  }
  // A pass that vaulted someone is not settled: groups before the new pairs
  // were looked at without them, so the next pass looks at every group.
  if (!vaulted) write_cursor(con, Cursor{through, settings});
  con.commit();
  return resolved;
}

long long backfill_whatsapp_names(store::Db& con, const std::optional<std::string>& session_db, const ordered_json* cfg,
                                  const util::Clock* clock, const NativeCall& call) {
  if (!cfg) return 0;
  if (!spool::_collect_allowed(con, "whatsapp")) return 0;
  if (session_db && *session_db != paths::session(std::nullopt, std::nullopt, cfg)) return 0;
  const ordered_json reply = call(con, *cfg, util::clock_or_system(clock), "whatsapp", "whatsapp_contacts", ordered_json::object());

  std::map<std::string, std::string> lid_to_pn;
  if (reply.is_object() && reply.contains("lid_to_pn") && reply["lid_to_pn"].is_object())
    for (const auto& [lid, pn] : reply["lid_to_pn"].items())
      if (pn.is_string() && !pn.get<std::string>().empty()) lid_to_pn[user_part(lid)] = user_part(pn.get<std::string>());

  struct Phone {
    std::string book, profile;
    std::set<std::string> handles;
  };
  std::map<std::string, Phone> phones;
  if (reply.is_object() && reply.contains("contacts") && reply["contacts"].is_array()) {
    for (const auto& c : reply["contacts"]) {
      const std::string jid = text_of(c, "their_jid");
      if (jid.empty()) continue;
      const std::string user = user_part(jid);
      if (user.empty()) continue;
      std::string phone = user;
      if (server_part(jid) == tobrin::types::service_constant(tobrin::types::ServiceRole::LinkedIdServer))
        if (auto m = lid_to_pn.find(user); m != lid_to_pn.end()) phone = m->second;
      Phone& p = phones[phone];
      if (p.book.empty()) p.book = !text_of(c, "full_name").empty() ? text_of(c, "full_name") : text_of(c, "first_name");
      if (p.profile.empty())
        p.profile = !text_of(c, "push_name").empty() ? text_of(c, "push_name") : text_of(c, "business_name");
      p.handles.insert(user);
      p.handles.insert(phone);
    }
  }
  for (const auto& [lid, pn] : lid_to_pn)
    if (auto it = phones.find(pn); it != phones.end()) it->second.handles.insert(lid);

  long long count = 0;
  store::Stmt rows = con.prepare("SELECT id, sender_name, sender_alias FROM messages WHERE source = 'whatsapp' AND sender_raw = ? ORDER BY id");
  store::Stmt rename_row = con.prepare("UPDATE messages SET sender_name = ?1 WHERE id = ?2 AND sender_name IS ?3");
  for (const auto& [phone, p] : phones) {
    const std::string best = !p.book.empty() ? p.book : p.profile;
    if (best.empty()) continue;
    std::vector<std::string> aliases;
    for (const auto& handle : p.handles) {   // std::set: sorted
      struct Seen {
        std::int64_t id;
        std::optional<std::string> name;
      };
      std::vector<Seen> seen;
      std::optional<std::string> alias;
      rows.reset();
      rows.bind(1, handle);
      while (rows.step()) {
        seen.push_back({rows.get_int(0), rows.is_null(1) ? std::nullopt : std::optional<std::string>(rows.get_text(1))});
        if (!alias && !rows.is_null(2)) alias = rows.get_text(2);
      }
      rows.reset();
      for (const auto& s : seen) {
        const bool blank = !s.name || s.name->empty();
        const bool profile_shown = !p.book.empty() && s.name && *s.name == p.profile && *s.name != best;
        if (!blank && !profile_shown) continue;
        rename_row.reset();
        rename_row.bind(1, best).bind(2, s.id).bind(3, s.name);
        count += rename_row.run();
        rename_row.reset();
      }
      con.commit();
      if (alias && std::find(aliases.begin(), aliases.end(), *alias) == aliases.end()) aliases.push_back(*alias);
    }
    if (p.book.empty()) continue;
    std::sort(aliases.begin(), aliases.end());
    for (const auto& alias : aliases) {
      auto current = [&]() -> std::optional<std::string> {
        return con.scalar_text("SELECT real_value FROM entities WHERE alias = ?", {alias});
      };
      const std::optional<std::string> read = current();
      if (!read) continue;
      const std::string name = privacy::strip(*read);
      const bool replaceable = name == p.profile || name.find('@') != std::string::npos || only_digits(name) || p.profile.empty();
      if (name == p.book || !replaceable) continue;
      const bool own_tx = !con.in_transaction();
      if (own_tx) con.begin_immediate();
      if (current() != read) {
        if (own_tx) con.rollback();
        continue;
      }
      if (privacy::rename_entity(con, alias, p.book)) ++count;   // commits
      if (own_tx) con.commit();
    }
  }
  return count;
}

}  // namespace kavio::connectors::messages::resolve
