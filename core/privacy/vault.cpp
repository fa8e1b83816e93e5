/*
 * Keeps the entities behind the aliases and turns them into what the scrubber and the leak checker
 * work with. Writes clean their input first, then run on the caller's connection: the stage
 * functions leave them pending, and add_entity and rename_entity call those and commit. Reads go
 * to the database on every call, list the entities in id order and leave out the real value,
 * though not the variants, of senders judged to be brands. The only state held in the process is a
 * generation counter that moves with each staged insert or rename. check_role guards the role
 * text, because alias_base turns it into the visible part of an alias.
 */
#include "privacy/vault.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "privacy/text.hpp"
#include "privacy/vault_match.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::privacy {

namespace {

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Upper case of a piece's first character, including the few characters
// whose upper case is longer (so "ßx" keeps its "SS", as full case mapping does).
std::string upper_full(char32_t c) {
  switch (c) {
    case 0x00DF: return "SS";
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05:
    case 0xFB06: return "ST";
    case 0x0149: return "\u02BCN";
    case 0x01F0: return "J\u030C";
    default: return upper_first(encode(c));
  }
}

// Null columns fall back to empty text, no variants and sensitivity 1, so callers never handle
// nulls. Variants that are blank after trimming are dropped.
Entity read_entity(const store::Row& r) {
  Entity e;
  e.id = r.get_int("id");
  e.alias = r.get_text("alias");
  // Values stored before writes were trimmed are trimmed here, so a stray
  // blank never keeps a surface from matching.
  e.real_value = strip(r.opt_text("real_value").value_or(""));
  e.kind = r.opt_text("kind").value_or("");
  e.role = r.opt_text("role").value_or("");
  for (const auto& v : parse_variants(r.opt_text("variants").value_or("[]"))) {
    std::string t = strip(v);
    if (!t.empty()) e.variants.push_back(std::move(t));
  }
  e.safe_facts = r.opt_text("safe_facts").value_or("");
  e.sensitivity = r.opt_int("sensitivity").value_or(1);
  return e;
}

// Integers become decimal text; null and other types become "", so such a cell fails a comparison
// with a real verdict or hash instead of throwing.
std::string text_of(const store::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return "";
}

// The words of a text's comparison form.
std::vector<std::string> text_words(std::string_view text) { return form_words(match_form(text)); }

// Decimal digits do not count, but other numeric characters do: "ab12" gives 2.
std::size_t letter_count(std::string_view word) {
  std::size_t n = 0;
  for (char32_t cp : decode(word))
    if (is_letter_or_digit(cp) && !is_decimal_digit(cp)) ++n;
  return n;
}

// Whether the needle's words stand in the haystack next to each other and in the same order. An
// empty needle is refused first, because std::search would find it everywhere.
bool contains_words(const std::vector<std::string>& hay, const std::vector<std::string>& needle) {
  if (needle.empty() || needle.size() > hay.size()) return false;
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace

// Splits the role at white space and underscores and appends each piece capitalised, so
// "older_sister of" gives "OlderSisterOf". Roles that differ only in separators or case share a
// base and therefore one number sequence.
std::string alias_base(std::string_view role) {
  std::string base;
  std::vector<char32_t> piece;
  auto flush = [&] {
    // Two separators in a row, as in "old _friend", leave an empty piece, and piece[0] below needs
    // at least one character.
    if (piece.empty()) return;
    std::string word = upper_full(piece[0]);
    std::vector<char32_t> rest(piece.begin() + 1, piece.end());
    word += to_lower(encode(rest));
    // Filtering comes after the case change, so a sharp s at the start survives as "SS". Other
    // non-ASCII letters are dropped, not transliterated: "Ärztin" gives "rztin".
    for (char32_t c : decode(word))
      if (is_ascii_alnum(c)) base.push_back(static_cast<char>(c));
    piece.clear();
  };
  for (char32_t c : decode(strip(valid_utf8(role)))) {
    if (c == U'_' || is_space(c)) {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  // The last piece has no separator after it, so it is flushed here.
  flush();
  // A role written wholly in a non-Latin script, for example, leaves nothing behind.
  return base.empty() ? "Entity" : base;
}

std::string variants_json(const std::vector<std::string>& variants) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& v : variants) arr.push_back(valid_utf8(v));
  return util::readable_json(arr);
}

std::vector<std::string> parse_variants(std::string_view stored) {
  std::vector<std::string> out;
  // With exceptions switched off, malformed text yields a discarded value, which is not an array
  // and so reads as no variants.
  auto j = nlohmann::ordered_json::parse(stored, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string sender_key_hash(std::string_view real_value, const std::vector<std::string>& variants) {
  std::vector<std::string> candidates(variants.begin(), variants.end());
  candidates.emplace_back(real_value);
  std::vector<std::string> emails;
  for (const auto& c : candidates) {
    if (c.find('@') == std::string::npos) continue;
    std::string e = casefold(strip(c));
    if (std::find(emails.begin(), emails.end(), e) == emails.end()) emails.push_back(std::move(e));
  }
  // Sorting before the cut makes the key independent of the order in which variants were added:
  // the three that sort first are kept.
  std::sort(emails.begin(), emails.end());
  if (emails.size() > 3) emails.resize(3);
  nlohmann::ordered_json addresses = nlohmann::ordered_json::array();
  for (auto& e : emails) addresses.push_back(e);
  // The real value is part of the key as well, so a rename changes the hash even when the
  // addresses stay the same.
  const nlohmann::ordered_json key = nlohmann::ordered_json::array({valid_utf8(real_value), addresses});
  return util::sha256_hex(util::readable_json(key)).substr(0, 16);
}

std::string _next_alias(store::Db& con, std::string_view role) {
  const std::string base = alias_base(role);
  // The first use of a base inserts 1 and later uses add one, so "Sister" gives [[Sister1]], then
  // [[Sister2]]. Raising and reading the number in one statement leaves no gap for another writer
  // to get the same one.
  auto n = con.scalar_int(
      "INSERT INTO alias_seq (base, last_n) VALUES (?, 1) "
      "ON CONFLICT(base) DO UPDATE SET last_n = last_n + 1 RETURNING last_n",
      {base});
  if (!n) throw std::runtime_error("alias counter returned no number");
  return "[[" + base + std::to_string(*n) + "]]";
}

std::string vault_value(std::string_view value) {
  // Trimming comes last, so a value of nothing but white space ends up empty and is refused.
  std::string v = strip(valid_utf8(value));
  if (v.empty()) throw util::ValueError("a vault value must not be empty");
  return v;
}

std::vector<std::string> vault_variants(const std::vector<std::string>& variants) {
  std::vector<std::string> out;
  out.reserve(variants.size());
  for (const auto& v : variants) {
    std::string t = strip(valid_utf8(v));
    // One blank variant refuses the whole list, unlike the read path, which skips blank ones.
    if (t.empty()) throw util::ValueError("a vault variant must not be empty");
    out.push_back(std::move(t));
  }
  return out;
}

namespace {
// Starts at 0 in each process and only goes up. It is atomic because connections on different
// threads may write at once.
std::atomic<std::uint64_t> g_vault_generation{0};
}  // namespace

std::uint64_t vault_generation() { return g_vault_generation.load(); }

std::string stage_entity(store::Db& con, std::string_view real_value, std::string_view kind, std::string_view role,
                          const std::vector<std::string>& variants, std::string_view safe_facts,
                          std::int64_t sensitivity) {
  // Checked before an alias number is taken.
  const std::string value = vault_value(real_value);
  const std::vector<std::string> clean = vault_variants(variants);
  std::string alias = _next_alias(con, role);
  con.exec(
      "INSERT INTO entities (alias, real_value, kind, role, variants, safe_facts, sensitivity) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {alias, value, valid_utf8(kind), valid_utf8(role), variants_json(clean),
       valid_utf8(safe_facts), sensitivity});
  // Counted once the statement has succeeded, without waiting for the commit; a rollback does not
  // take the count back.
  ++g_vault_generation;
  return alias;
}

std::string add_entity(store::Db& con, std::string_view real_value, std::string_view kind, std::string_view role,
                       const std::vector<std::string>& variants, std::string_view safe_facts,
                       std::int64_t sensitivity) {
  std::string alias = stage_entity(con, real_value, kind, role, variants, safe_facts, sensitivity);
  // Not reached when stage_entity throws, so a refused value commits nothing.
  con.commit();
  return alias;
}

// Gives the entry a new real value under the same alias and keeps the old one as a variant, so
// texts that use the old name still match. False means nothing was written: the new value is
// blank, the alias is unknown, or the trimmed old value already equals it.
bool stage_rename(store::Db& con, std::string_view alias, std::string_view real_value) {
  const std::string value = cut_chars(collapse_ws(valid_utf8(real_value)), MAX_REAL_VALUE_CHARS);
  if (value.empty()) return false;
  auto row = con.query_one("SELECT id, real_value, variants FROM entities WHERE alias = ?", {std::string(alias)});
  if (!row) return false;
  const std::string old = strip(row->opt_text("real_value").value_or(""));
  if (old == value) return false;
  // Rows from before values were trimmed are written back trimmed.
  std::vector<std::string> variants;
  for (const auto& v : parse_variants(row->opt_text("variants").value_or("[]")))
    if (std::string t = strip(v); !t.empty()) variants.push_back(std::move(t));
  if (!old.empty() && old != value && std::find(variants.begin(), variants.end(), old) == variants.end())
    variants.push_back(old);
  // The new value may be an old variant. Renaming "Jo Marsh" to "Jo Berg" and back ends with the
  // real value "Jo Marsh" and the single variant "Jo Berg".
  variants.erase(std::remove(variants.begin(), variants.end(), value), variants.end());
  con.exec("UPDATE entities SET real_value = ?, variants = ? WHERE id = ?",
           {value, variants_json(variants), row->get_int("id")});
  ++g_vault_generation;
  return true;
}

bool rename_entity(store::Db& con, std::string_view alias, std::string_view real_value) {
  if (!stage_rename(con, alias, real_value)) return false;
  con.commit();
  return true;
}

std::vector<Entity> list_entities(store::Db& con) {
  std::vector<Entity> out;
  for (const auto& r :
       con.query("SELECT id, alias, real_value, kind, role, variants, safe_facts, sensitivity FROM entities ORDER BY id"))
    out.push_back(read_entity(r));
  return out;
}

namespace {

// The brands among `listed`, the vault as list_entities reads it.
std::set<std::int64_t> not_person_ids_among(store::Db& con, const std::vector<Entity>& listed) {
  // An entity is a brand when a verdict of "organisation" or "automated" comes from the current
  // prompt version and carries the hash of the entity's present value and addresses. An owner's
  // class of "correspondence" then overrules the verdict.
  std::set<std::int64_t> brands;
  if (!con.has_table("sender_triage")) return brands;
  std::unordered_map<std::int64_t, const Entity*> entities;
  // The map points into `listed`, which must stay unchanged while it is in use.
  for (const auto& e : listed) entities.emplace(e.id, &e);
  // The leading blank makes the version a word of its own: "m senders-1" ends with it,
  // "m-senders-1" does not.
  const std::string suffix = std::string(" ") + PROMPT_VERSION;
  // One pass over the verdicts; the key hash is computed once per entity.
  std::unordered_map<std::int64_t, std::string> hashes;
  for (const auto& r : con.query("SELECT entity_id, key_hash, verdict, model FROM sender_triage")) {
    if (r.is_null("entity_id")) continue;
    const std::int64_t id = r.get_int("entity_id");
    const std::string model = text_of(r["model"]);
    const std::string verdict = text_of(r["verdict"]);
    if (!model.ends_with(suffix)) continue;
    if (verdict != "organisation" && verdict != "automated") continue;
    auto it = entities.find(id);
    if (it == entities.end()) continue;
    auto h = hashes.find(id);
    if (h == hashes.end()) h = hashes.emplace(id, sender_key_hash(it->second->real_value, it->second->variants)).first;
    // The hash is computed from the entity as it is now, so a verdict given before a rename, or
    // before a change to the addresses that enter the key, no longer counts.
    if (text_of(r["key_hash"]) != h->second) continue;
    brands.insert(id);
  }
  if (brands.empty() || !con.has_table("messages") || !con.has_table("mail_sender_class")) return brands;
  // The owner's "correspondence" class on any of the sender's addresses makes it a person again.
  std::unordered_set<std::string> correspondence;
  for (const auto& r : con.query("SELECT sender FROM mail_sender_class WHERE owner_class = 'correspondence'"))
    correspondence.insert(text_of(r["sender"]));
  if (correspondence.empty()) return brands;
  std::unordered_map<std::string, std::int64_t> brand_by_alias;
  // at() cannot throw here, because each id in `brands` was found in `entities` first.
  for (std::int64_t id : brands) brand_by_alias.emplace(entities.at(id)->alias, id);
  for (const auto& r : con.query(
           "SELECT DISTINCT sender_alias, sender_raw FROM messages WHERE source = 'mail' AND sender_alias IS NOT NULL")) {
    auto b = brand_by_alias.find(text_of(r["sender_alias"]));
    if (b == brand_by_alias.end()) continue;
    // Only the message's sender is lowered; the sender in the class table is compared as stored.
    // One matching address is enough, and erasing an id a second time does nothing.
    if (correspondence.count(to_lower(text_of(r["sender_raw"])))) brands.erase(b->second);
  }
  return brands;
}

}  // namespace

std::set<std::int64_t> not_person_ids(store::Db& con) { return not_person_ids_among(con, list_entities(con)); }

bool join_name_form(store::Db& con, std::string_view alias, std::string_view name, const Scrubber& scrubber) {
  const std::string written = strip(valid_utf8(name));
  if (written.empty() || char_count(written) > MAX_REAL_VALUE_CHARS) return false;
  // The entire name has to turn into this one alias. A name with words left over, or one read as
  // another entry, is not joined.
  if (strip(scrubber.replace_vault(written)) != alias) return false;
  const auto row = con.query_one("SELECT id, real_value, variants FROM entities WHERE alias = ?", {std::string(alias)});
  if (!row) return false;
  const std::string form = match_form(written);
  std::vector<std::string> variants = parse_variants(row->opt_text("variants").value_or("[]"));
  // Forms are compared, not spellings, so a name that differs from a stored surface only in ways
  // match_form levels out is not added again.
  if (match_form(row->opt_text("real_value").value_or("")) == form) return false;
  for (const auto& v : variants)
    if (match_form(v) == form) return false;
  variants.push_back(written);
  // The generation count stays as it is: rehydrate_map uses only the alias and the real value, and
  // neither changes here.
  con.exec("UPDATE entities SET variants = ? WHERE id = ?", {variants_json(variants), row->get_int("id")});
  return true;
}

bool person_kind(std::string_view kind) {
  // Trimmed and lowered, so " Person " counts too.
  const std::string k = to_lower(strip(valid_utf8(kind)));
  return k == "person" || k == "contact";
}

ReplacementTable replacement_table(store::Db& con, std::vector<bool>& person) {
  const std::vector<Entity> listed = list_entities(con);
  const auto brands = not_person_ids_among(con, listed);
  struct Row {
    std::size_t length;
    std::pair<std::string, std::string> entry;
    bool person;
  };
  std::vector<Row> rows;
  for (const auto& e : listed) {
    const bool is_person = person_kind(e.kind) && !brands.count(e.id);
    // A brand's own name stays readable in outgoing text, while its variants, such as its
    // addresses, are still replaced.
    if (!brands.count(e.id)) rows.push_back({char_count(e.real_value), {e.real_value, e.alias}, is_person});
    for (const auto& v : e.variants) rows.push_back({char_count(v), {v, e.alias}, is_person});
  }
  // Longest first, so "Anna Berg" (9) comes before a bare "Anna" (4) that it contains. The sort is
  // stable, so surfaces of equal length keep the id order and the table comes out the same each
  // time.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.length > b.length; });
  ReplacementTable out;
  out.reserve(rows.size());
  person.clear();
  person.reserve(rows.size());
  // Both outputs are filled in the same pass after sorting, which keeps person[i] in step with row
  // i.
  for (auto& r : rows) {
    out.push_back(std::move(r.entry));
    person.push_back(r.person);
  }
  return out;
}

ReplacementTable replacement_table(store::Db& con) {
  std::vector<bool> person;
  return replacement_table(con, person);
}

std::vector<std::pair<std::string, std::string>> rehydrate_map(store::Db& con) {
  std::vector<std::pair<std::string, std::string>> out;
  // Variants are left out: an alias leads back to the one real value, whichever form was replaced.
  for (const auto& r : con.query("SELECT alias, real_value FROM entities ORDER BY id"))
    out.emplace_back(r.get_text("alias"), strip(r.opt_text("real_value").value_or("")));
  return out;
}

std::string profile_block(store::Db& con) {
  std::string out;
  for (const auto& r : con.query("SELECT alias, safe_facts FROM entities ORDER BY id")) {
    std::string facts = r.opt_text("safe_facts").value_or("");
    if (facts.empty()) continue;
    // The line break goes between entries, so the block neither starts nor ends with one.
    if (!out.empty()) out.push_back('\n');
    out += r.get_text("alias") + ": " + facts;
  }
  return out;
}

std::vector<std::string> all_secret_strings(store::Db& con, std::vector<bool>& person) {
  const auto brands = not_person_ids(con);
  std::vector<std::string> out;
  person.clear();
  auto keep = [&](const std::string& s, bool is_person) {
    // Length is measured after NFKC, so a ligature counts as the letters it expands to: "ﬁn" is
    // two characters but three in this test, and is kept. The flag is pushed only together with
    // its string, so the two lists stay aligned.
    if (char_count(nfkc(s)) < 3) return;
    out.push_back(s);
    person.push_back(is_person);
  };
  for (const auto& e : list_entities(con)) {
    const bool is_person = person_kind(e.kind) && !brands.count(e.id);
    if (!brands.count(e.id)) keep(e.real_value, is_person);
    for (const auto& v : e.variants) keep(v, is_person);
  }
  return out;
}

std::vector<std::string> all_secret_strings(store::Db& con) {
  std::vector<bool> person;
  return all_secret_strings(con, person);
}

Scrubber vault_scrubber(store::Db& con) {
  std::vector<bool> person;
  // The table and the flags come from the same call; the scrubber needs them in matching order.
  const ReplacementTable table = replacement_table(con, person);
  return Scrubber(table, person);
}

LeakChecker vault_leak_checker(store::Db& con) {
  std::vector<bool> person;
  const std::vector<std::string> secrets = all_secret_strings(con, person);
  return LeakChecker(secrets, person);
}

void check_role(store::Db& con, std::string_view role, std::string_view value, const std::vector<std::string>& also) {
  const std::string role_form = match_form(valid_utf8(role));
  const std::vector<std::string> words = form_words(role_form);
  // A role without words holds no name, so the vault is not read.
  if (words.empty()) return;
  std::string together;
  for (const auto& w : words) together += w;
  // A surface is held in one of two ways: its words stand side by side among the role's words, or
  // its joined form occurs in the role's words written together. With the role "my JaneDoe",
  // `together` is "myjanedoe", and "janedoe" is found in it.
  auto holds = [&](std::string_view surface) {
    const std::string form = match_form(valid_utf8(surface));
    if (contains_words(words, form_words(form))) return true;
    // The alias base drops the blanks, so "Jane Doe" written together is the name too.
    const std::string joined = joined_form(form);
    // An empty joined form is ruled out first, since find would report it at position 0 in any
    // role.
    return !joined.empty() && together.find(joined) != std::string::npos;
  };
  if (holds(value)) throw RoleHoldsName();
  // Single words count for the value being vaulted, not for `also` or the secrets here. With "Jo
  // Marsh" this loop refuses the role "marsh" but passes over "jo", which has two letters.
  for (const auto& w : text_words(valid_utf8(value)))
    if (letter_count(w) >= 3 && contains_words(words, {w})) throw RoleHoldsName();
  for (const auto& v : also)
    if (holds(v)) throw RoleHoldsName();
  std::vector<bool> person;
  std::vector<std::string> names = all_secret_strings(con, person);
  for (const auto& secret : names)
    if (holds(secret)) throw RoleHoldsName();
  // The same names in another order, joined otherwise or in a short form;
  // the value being vaulted counts as a person's name ("Mrs Berg").
  names.emplace_back(value);
  // Each name added needs its own flag, because the checker takes the two lists side by side.
  person.push_back(true);
  for (const auto& v : also) {
    names.push_back(v);
    person.push_back(true);
  }
  try {
    LeakChecker(names, person)(role);
  } catch (const LeakError&) {
    // Translated so that callers meet one error type, whichever step found the name.
    throw RoleHoldsName();
  }
}

std::string vault_kind(std::string_view guessed_kind) {
  if (guessed_kind == "PERSON") return "person";
  if (guessed_kind == "LOCATION") return "place";
  if (guessed_kind == "ORG") return "org";
  return "other";
}

std::optional<NameVerdict> resolve_quarantine_name(store::Db& con, std::int64_t id, bool know,
                                                   const std::optional<std::string>& role) {
  // The resolved = 0 condition makes a repeated verdict harmless: a second call finds no row,
  // returns nothing and vaults nobody.
  auto row = con.query_one("SELECT surface_form, guessed_kind FROM quarantine WHERE id = ? AND resolved = 0", {id});
  if (!row) return std::nullopt;
  NameVerdict verdict;
  if (know) {
    const std::string kind = vault_kind(row->opt_text("guessed_kind").value_or(""));
    const std::string surface = row->opt_text("surface_form").value_or("");
    std::string r = role ? cut_chars(strip(valid_utf8(*role)), 80) : std::string();
    if (r.empty()) {
      // The fallback needs no name check, as vault_kind returns one of four fixed words. A person
      // without a given role gets an alias such as [[Person1]].
      r = kind;
    } else {
      // Has to run before add_entity, which commits; a throw here leaves the vault and the row
      // untouched.
      check_role(con, r, surface);
    }
    // A blank surface is refused here with util::ValueError, and the row stays open.
    verdict.alias = add_entity(con, surface, kind, r);
  }
  con.exec("UPDATE quarantine SET resolved = 1 WHERE id = ?", {id});
  con.commit();
  // Counted after the update, so the row just settled is no longer included.
  verdict.remaining = con.scalar_int("SELECT COUNT(*) FROM quarantine WHERE resolved = 0").value_or(0);
  return verdict;
}

}  // namespace kavio::privacy
