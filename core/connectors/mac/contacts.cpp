#include "connectors/mac/contacts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "connectors/mac/snapshot.hpp"
#include "connectors/messages/resolve.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"

namespace kavio::connectors::mac::contacts {

namespace fs = std::filesystem;

namespace {

// The message sources whose senders get names.
constexpr const char* NAMED_SOURCES = "('imessage', 'mail', 'signal')";

std::optional<ContactsBridge>& installed_bridge() {
  static std::optional<ContactsBridge> bridge;
  return bridge;
}

bool is_store_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  return false;
}

std::optional<std::string> text_or_none(const store::Row& row, std::string_view name) {
  const store::Value* v = row.find(name);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return privacy::valid_utf8(*s);
  return std::nullopt;
}

std::vector<std::string> sorted_distinct(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// It holds "@", or is non-empty and has no letter: a number or an address
// shown where a name belongs.
bool identity_shaped(const std::string& value) {
  if (value.find('@') != std::string::npos) return true;
  if (value.empty()) return false;
  for (std::size_t i = 0; i < value.size();) {
    const char32_t cp = privacy::next_cp(value, i);
    if (privacy::is_letter_or_digit(cp) && !privacy::is_decimal_digit(cp)) return false;
  }
  return true;
}

void add_unique(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

void set_framework_bridge(std::optional<ContactsBridge> bridge) { installed_bridge() = std::move(bridge); }
bool framework_available() { return installed_bridge().has_value(); }

std::vector<fs::path> store_paths(const fs::path& home) {
  std::vector<fs::path> out;
  const fs::path folder = home / STORE_FOLDER;
  if (is_store_file(folder / STORE_FILE)) out.push_back(folder / STORE_FILE);
  std::vector<fs::path> accounts;
  std::error_code ec;
  const fs::path sources = folder / "Sources";
  if (fs::is_directory(sources, ec))
    for (const auto& e : fs::directory_iterator(sources, ec)) {
      const fs::path p = e.path() / STORE_FILE;
      if (is_store_file(p)) accounts.push_back(p);
    }
  std::sort(accounts.begin(), accounts.end());
  out.insert(out.end(), accounts.begin(), accounts.end());
  return out;
}

std::optional<std::string> phone_key(const std::string& value) {
  std::string digits;
  for (char c : value)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() < PHONE_KEY_DIGITS) return std::nullopt;
  return digits.substr(digits.size() - PHONE_KEY_DIGITS);
}

std::optional<Contact> to_contact(const Person& p) {
  const auto part = [](const std::optional<std::string>& v) { return v ? privacy::strip(privacy::valid_utf8(*v)) : ""; };
  std::string name;
  const std::string first = part(p.first), last = part(p.last);
  if (!first.empty() && !last.empty()) name = first + " " + last;
  else name = !first.empty() ? first : last;
  if (name.empty()) name = part(p.organization);
  if (name.empty()) name = part(p.nickname);
  name = privacy::cut_chars(privacy::collapse_ws(name), MAX_NAME_CHARS);
  if (name.empty()) return std::nullopt;
  Contact c;
  c.name = name;
  for (const auto& ph : p.phones)
    if (std::string t = privacy::strip(privacy::valid_utf8(ph)); !t.empty()) c.phones.push_back(std::move(t));
  for (const auto& em : p.emails)
    if (std::string t = privacy::to_lower(privacy::strip(privacy::valid_utf8(em))); t.find('@') != std::string::npos)
      c.emails.push_back(std::move(t));
  c.phones = sorted_distinct(std::move(c.phones));
  c.emails = sorted_distinct(std::move(c.emails));
  if (c.phones.empty() && c.emails.empty()) return std::nullopt;
  return c;
}

std::vector<Person> _store_people(store::Db& db) {
  using snapshot::columns;
  using snapshot::has;
  const auto record = columns(db, "ZABCDRECORD");
  if (record.empty()) throw DatabaseFailure("no ZABCDRECORD table");
  // Column names come from these lists, never from the store.
  std::string sql = "SELECT Z_PK";
  for (const char* c : {"ZFIRSTNAME", "ZLASTNAME", "ZORGANIZATION", "ZNICKNAME"})
    sql += has(record, c) ? std::string(", ") + c : std::string(", NULL AS ") + c;
  sql += " FROM ZABCDRECORD ORDER BY Z_PK";
  std::map<std::int64_t, Person> people;
  std::vector<std::int64_t> order;
  for (const auto& r : db.query(sql)) {
    if (r.is_null("Z_PK")) continue;
    const std::int64_t id = r.get_int("Z_PK");
    Person& p = people[id];
    order.push_back(id);
    p.first = text_or_none(r, "ZFIRSTNAME");
    p.last = text_or_none(r, "ZLASTNAME");
    p.organization = text_or_none(r, "ZORGANIZATION");
    p.nickname = text_or_none(r, "ZNICKNAME");
  }
  const auto owner_of = [](const store::Row& r) -> std::optional<std::int64_t> {
    const store::Value* v = r.find("ZOWNER");
    if (const auto* i = v ? std::get_if<std::int64_t>(v) : nullptr) return *i;
    return std::nullopt;
  };
  const auto phones = columns(db, "ZABCDPHONENUMBER");
  if (has(phones, "ZOWNER") && has(phones, "ZFULLNUMBER"))
    for (const auto& r : db.query("SELECT ZOWNER, ZFULLNUMBER FROM ZABCDPHONENUMBER ORDER BY Z_PK")) {
      const auto owner = owner_of(r);
      const auto number = text_or_none(r, "ZFULLNUMBER");
      if (owner && number)
        if (auto it = people.find(*owner); it != people.end()) it->second.phones.push_back(*number);
    }
  const auto mails = columns(db, "ZABCDEMAILADDRESS");
  const char* address = has(mails, "ZADDRESS") ? "ZADDRESS" : has(mails, "ZADDRESSNORMALIZED") ? "ZADDRESSNORMALIZED" : nullptr;
  if (has(mails, "ZOWNER") && address)
    for (const auto& r : db.query(std::string("SELECT ZOWNER, ") + address + " AS address FROM ZABCDEMAILADDRESS")) {
      const auto owner = owner_of(r);
      const auto value = text_or_none(r, "address");
      if (owner && value)
        if (auto it = people.find(*owner); it != people.end()) it->second.emails.push_back(*value);
    }
  std::vector<Person> out;
  for (auto id : order) out.push_back(people[id]);
  return out;
}

std::vector<Contact> read_contacts(const std::optional<fs::path>& home, const Record& record,
                                   std::optional<bool> use_framework, const util::Clock* clock) {
  std::vector<Person> people;
  if (use_framework.value_or(framework_available()) && installed_bridge()) {
    const ContactsBridge& bridge = *installed_bridge();
    const std::string outcome = access::authorize(bridge.access, util::clock_or_system(clock), false);
    if (record) record(outcome);
    if (outcome != "granted") throw PermissionFailure("contacts access " + outcome);
    if (bridge.people) people = bridge.people();
  } else {
    const auto paths = store_paths(access::home_or_default(home));
    if (paths.empty()) throw NotFound("no Contacts store on this Mac");
    for (const auto& path : paths) {
      auto copy = snapshot::opened_copy(path);
      for (auto& p : _store_people(copy->db())) people.push_back(std::move(p));
    }
  }
  std::vector<Contact> out;
  for (const auto& p : people)
    if (auto c = to_contact(p); c && std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(std::move(*c));
  return out;
}

Applied apply(store::Db& con, const std::vector<Contact>& contacts) {
  Applied out;
  // One transaction for the whole pass, under the write lock from the start:
  // a failure anywhere leaves the frame's rollback nothing half written, and
  // vault rows are appended against what was read under the same lock.
  con.commit();
  con.begin_immediate();
  std::map<std::string, std::vector<std::string>> by_address, by_phone;
  for (const auto& r : con.query(std::string("SELECT DISTINCT sender_raw FROM messages WHERE source IN ") + NAMED_SOURCES +
                                 " AND is_from_me = 0 AND sender_raw IS NOT NULL ORDER BY sender_raw")) {
    const std::string raw = r.get_text("sender_raw");
    const std::string handle = privacy::strip(raw);
    if (handle.empty()) continue;
    if (handle.find('@') != std::string::npos) by_address[privacy::to_lower(handle)].push_back(raw);
    else if (auto key = phone_key(handle)) by_phone[*key].push_back(raw);
  }
  messages::resolve::KnownPairs pairs = messages::resolve::_known_pairs(con);
  std::optional<privacy::Scrubber> scrubber;   // read once, when a name needs comparing
  store::Stmt name_rows = con.prepare(std::string("UPDATE messages SET sender_name = ?1 WHERE source IN ") + NAMED_SOURCES +
                                      " AND sender_raw = ?2 AND is_from_me = 0 AND (sender_name IS NULL OR sender_name = '')");
  for (const Contact& c : contacts) {
    std::vector<std::string> handles;
    for (const auto& e : c.emails)
      if (auto it = by_address.find(e); it != by_address.end())
        for (const auto& h : it->second) add_unique(handles, h);
    for (const auto& ph : c.phones)
      if (auto key = phone_key(ph))
        if (auto it = by_phone.find(*key); it != by_phone.end())
          for (const auto& h : it->second) add_unique(handles, h);
    if (handles.empty()) continue;
    for (const auto& h : handles) {
      name_rows.reset();
      name_rows.bind(1, c.name).bind(2, h);
      out.named += name_rows.run();
    }
    name_rows.reset();

    std::vector<std::string> identifiers;
    for (const auto& list : {handles, c.phones, c.emails})
      for (const auto& v : list)
        if (std::string t = privacy::strip(v); !t.empty()) add_unique(identifiers, t);
    std::optional<std::string> alias;
    for (const auto& id : identifiers)
      if ((alias = pairs.match(id))) break;
    if (!alias) {
      const std::string made = privacy::stage_entity(con, c.name, "person", "contact", identifiers, "", 1);
      pairs.add(c.name, made);
      for (const auto& id : identifiers) pairs.add(id, made);
      ++out.people;
      continue;
    }
    const auto row = con.query_one("SELECT real_value, variants FROM entities WHERE alias = ?", {*alias});
    if (!row) continue;
    const std::string real = privacy::strip(row->opt_text("real_value").value_or(""));
    std::vector<std::string> variants = privacy::parse_variants(row->opt_text("variants").value_or("[]"));
    bool grew = false;
    for (const auto& id : identifiers)
      if (id != real && std::find(variants.begin(), variants.end(), id) == variants.end()) {
        variants.push_back(id);
        pairs.add(id, *alias);
        grew = true;
      }
    if (grew) con.exec("UPDATE entities SET variants = ? WHERE alias = ?", {privacy::variants_json(variants), *alias});
    if (identity_shaped(real) && privacy::stage_rename(con, *alias, c.name)) {
      ++out.people;
      continue;
    }
    // The address book writing the person's name another way ("Berg, Anna")
    // keeps one entry: the form joins its variants.
    if (!scrubber) scrubber.emplace(privacy::vault_scrubber(con));
    privacy::join_name_form(con, *alias, c.name, *scrubber);
  }
  con.commit();
  return out;
}

}  // namespace kavio::connectors::mac::contacts
