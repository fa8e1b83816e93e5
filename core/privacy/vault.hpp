// The entity vault: real-world names that must never leave the machine, each
// behind a fixed alias [[<Base><n>]]. Bases are numbered from 1 by the
// `alias_seq` counter in one upsert, so two processes vaulting at once get
// different numbers and a number is never handed out twice.
//
// Every operation works on the caller's open connection and thread; nothing
// is cached, so a rename or a changed triage verdict counts from the next
// call. add_entity and rename_entity commit the caller's connection
// (including whatever it had pending); database failures pass through.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "privacy/scrub.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::privacy {

// The sender-triage prompt version whose verdicts count for the brand set.
inline constexpr const char* PROMPT_VERSION = "senders-1";
inline constexpr std::size_t MAX_REAL_VALUE_CHARS = 160;

struct Entity {
  std::int64_t id = 0;
  std::string alias;
  std::string real_value;
  std::string kind;
  std::string role;
  std::vector<std::string> variants;
  std::string safe_facts;
  std::int64_t sensitivity = 1;
};

// The alias base of a role: words capitalised and joined, everything but
// ASCII letters and digits removed, "Entity" when nothing is left.
std::string alias_base(std::string_view role);

// The sender triage's key of an entity: the first 16 hex digits of the
// SHA-256 of the readable JSON text of [real value, [addresses]], the
// addresses being up to three of its e-mail handles, stripped, case-folded,
// without repeats, sorted.
std::string sender_key_hash(std::string_view real_value, const std::vector<std::string>& variants);

// Variants as stored: a JSON array with non-ASCII escaped.
std::string variants_json(const std::vector<std::string>& variants);
// Stored variants back; anything but a list of texts reads as the texts it holds.
std::vector<std::string> parse_variants(std::string_view stored);

// A value or variants as every write path stores them: trimmed; an empty
// result is refused with util::ValueError.
std::string vault_value(std::string_view value);
std::vector<std::string> vault_variants(const std::vector<std::string>& variants);

std::string _next_alias(store::Db& con, std::string_view role);
std::string add_entity(store::Db& con, std::string_view real_value, std::string_view kind, std::string_view role,
                       const std::vector<std::string>& variants = {}, std::string_view safe_facts = "",
                       std::int64_t sensitivity = 1);
bool rename_entity(store::Db& con, std::string_view alias, std::string_view real_value);
// The same writes left pending, for a caller whose own transaction covers a
// whole pass and must undo all of it when a later step fails.
std::string stage_entity(store::Db& con, std::string_view real_value, std::string_view kind, std::string_view role,
                          const std::vector<std::string>& variants = {}, std::string_view safe_facts = "",
                          std::int64_t sensitivity = 1);
bool stage_rename(store::Db& con, std::string_view alias, std::string_view real_value);

// A display name seen at a handle that the entry `alias` already holds.
// When the vault's comparison reads the whole name as that alias (the
// person's name in another order or form: "Berg, Anna" for Anna Berg) and
// no stored surface of the entry has the name's comparison form, the name
// is appended to the entry's variants, so one person keeps one alias and
// the form as written joins the secret strings. Returns whether it was
// appended; the write is left pending on the caller's connection.
bool join_name_form(store::Db& con, std::string_view alias, std::string_view name, const Scrubber& scrubber);

// Every entity in id order.
std::vector<Entity> list_entities(store::Db& con);
std::set<std::int64_t> not_person_ids(store::Db& con);
ReplacementTable replacement_table(store::Db& con);
// The same, with person[i] set when row i belongs to a person (kind person
// or contact), whose name also matches in its short forms.
ReplacementTable replacement_table(store::Db& con, std::vector<bool>& person);
// Alias to real value of every entity (brands included), in id order.
std::vector<std::pair<std::string, std::string>> rehydrate_map(store::Db& con);
// Counts this process's writes of an alias or its real value; a rehydration
// map built under another count may be out of date.
std::uint64_t vault_generation();
std::string profile_block(store::Db& con);
std::vector<std::string> all_secret_strings(store::Db& con);
std::vector<std::string> all_secret_strings(store::Db& con, std::vector<bool>& person);
// The scrubber and leak check over one reading of the vault, persons' short
// forms included: what every model-bound text goes through.
Scrubber vault_scrubber(store::Db& con);
LeakChecker vault_leak_checker(store::Db& con);
// Whether an entity of this kind is a person.
bool person_kind(std::string_view kind);

// A role becomes the base of the alias, which goes out in every text sent to
// a model; a name in it would leave the machine inside the alias.
inline constexpr const char* ROLE_HOLDS_NAME = "Use a word for who this is to you, not a name.";
class RoleHoldsName : public util::ValueError {
 public:
  RoleHoldsName() : util::ValueError(ROLE_HOLDS_NAME) {}
};

// Raises RoleHoldsName when the role holds, as whole words in the leak
// check's comparison form, the value being vaulted, any of its words of
// three or more letters, any of `also` (its variants) or any vault secret
// string; a value or secret of several words also counts when written
// together without separators ("JaneDoe"). Reads the vault; writes nothing.
void check_role(store::Db& con, std::string_view role, std::string_view value,
                const std::vector<std::string>& also = {});

// The vault kind for a recogniser's guessed kind: PERSON person, LOCATION
// place, ORG org, anything else (intake's lower-case kinds too) other.
std::string vault_kind(std::string_view guessed_kind);

// The owner's final verdict on one waiting quarantine name: when `know`, the
// surface is vaulted (role: the given one trimmed and cut to 80 characters,
// else the kind); either way the row is resolved and committed. None when no
// unresolved row has that id. A given role that holds a name (check_role)
// raises RoleHoldsName before anything is written: the row stays open.
struct NameVerdict {
  std::optional<std::string> alias;
  std::int64_t remaining = 0;   // unresolved rows left
};
std::optional<NameVerdict> resolve_quarantine_name(store::Db& con, std::int64_t id, bool know,
                                                   const std::optional<std::string>& role = std::nullopt);
// The owner's own free text (a guided answer, a curiosity answer, a belief)
// before it is stored or quoted: every person it introduces by how they
// stand to the owner ("my sister Jo Marsh", "a friend called Sam Reed") and
// the vault does not know yet is vaulted (kind person, the relation word as
// role unless that would carry a name) when no recogniser is installed (a
// recogniser's finds go to quarantine instead), then the text is scrubbed
// with the recogniser on. Returns the aliased text; commits the connection when it
// vaults anyone.
std::string vault_owner_text(store::Db& con, std::string_view text);
// The names such a text introduces, with their relation words, in text order.
std::vector<std::pair<std::string, std::string>> introduced_names(std::string_view text);

}  // namespace kavio::privacy
