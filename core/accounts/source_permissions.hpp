// The owner's consent per source (`source_permissions`): the four write
// forms and the one reader every part of the core asks.
//
// Writes follow the store's transaction model: they open the implicit
// transaction and the caller commits. Reads are single-row lookups.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavio::store { class Db; }

namespace kavio::accounts {

enum class Flag { Collect, Derive, Proactive };

struct Permission {
  std::string source;
  bool collect = false, derive = false, proactive = false;
};

// The row of a source, none when the owner never decided.
std::optional<Permission> read(store::Db& con, std::string_view source);

// What an absent row means: off for the senses that read this machine of
// their own accord and for calendar acquisition, on for every other source.
bool default_for(std::string_view source);

// One flag of a source; an absent row reads as `absent` when given, else
// as default_for(source).
bool permission(store::Db& con, std::string_view source, Flag flag, std::optional<bool> absent = std::nullopt);

// Insert (source, 1, 1, 1); an existing row stays exactly as it is.
void grant_if_undecided(store::Db& con, std::string_view source);
// The grant source of a row the configuration made.
inline constexpr const char* CONFIGURATION = "configuration";
// A source named in config.yaml is the owner's explicit choice: with no row
// yet, insert (source, 1, 1, 1) with its grant source "configuration"; an
// existing row stays exactly as it is.
void grant_from_configuration(store::Db& con, std::string_view source);
// The configuration no longer names the source: a row it made goes; a row
// the owner decided stays.
void drop_configuration_grant(store::Db& con, std::string_view source);
// The grant source of the source's row, none when the owner decided it.
std::optional<std::string> grant_source(store::Db& con, std::string_view source);

// Insert (source, 1, 1, 0); an existing row gets collect and derive on.
void switch_on(store::Db& con, std::string_view source);
// Insert (source, 0, 0, 0); an existing row gets collect off only.
void switch_off(store::Db& con, std::string_view source);
// Insert (source, c, 1, 1); an existing row gets collect set to c.
void set_collect(store::Db& con, std::string_view source, bool collect);

}  // namespace kavio::accounts
