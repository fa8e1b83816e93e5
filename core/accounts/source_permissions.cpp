/*
 * Stores per-source collect, derive and proactive switches, and separately remembers which rows
 * the configuration granted. A source without a row is undecided and falls back to a default.
 * Configuration grants never overwrite an existing row and can be withdrawn later, while an
 * owner's switch first deletes the grant mark, so the row then survives that withdrawal.
 */
#include "accounts/source_permissions.hpp"

#include <array>

#include "store/db.hpp"

namespace kavio::accounts {

std::optional<Permission> read(store::Db& con, std::string_view source) {
  auto row = con.query_one("SELECT source, collect, derive, proactive FROM source_permissions WHERE source = ?",
                           {source});
  if (!row) return std::nullopt;
  // A NULL column counts as off.
  auto flag = [&](const char* name) { return row->opt_int(name).value_or(0) != 0; };
  return Permission{row->get_text("source"), flag("collect"), flag("derive"), flag("proactive")};
}

bool default_for(std::string_view source) {
  static constexpr std::array<std::string_view, 7> OFF = {"device",   "browser",      "calendar",    "phone_conversation",
                                                         "imessage", "mac_calendar", "mac_contacts"};
  for (auto s : OFF)
    if (s == source) return false;
  return true;
}

bool permission(store::Db& con, std::string_view source, Flag flag, std::optional<bool> absent) {
  const auto row = read(con, source);
  // The caller's absent value wins over the built-in default, and both matter only without a row:
  // "browser" with no row and no absent value gives false.
  if (!row) return absent.value_or(default_for(source));
  switch (flag) {
    case Flag::Collect: return row->collect;
    case Flag::Derive: return row->derive;
    case Flag::Proactive: return row->proactive;
  }
  return false;
}

void grant_if_undecided(store::Db& con, std::string_view source) {
  con.exec("INSERT INTO source_permissions VALUES (?, 1, 1, 1) ON CONFLICT(source) DO NOTHING", {source});
}

void grant_from_configuration(store::Db& con, std::string_view source) {
  con.exec("INSERT INTO source_permissions VALUES (?, 1, 1, 1) ON CONFLICT(source) DO NOTHING", {source});
  // Must directly follow the insert it measures. Zero changes means a row already existed, and
  // marking it would let drop_configuration_grant delete a decision made elsewhere.
  if (con.changes() > 0)
    con.exec("INSERT INTO source_permission_grants (source, grant_source) VALUES (?, ?)"
             " ON CONFLICT(source) DO UPDATE SET grant_source = excluded.grant_source",
             {source, CONFIGURATION});
}

void drop_configuration_grant(store::Db& con, std::string_view source) {
  if (grant_source(con, source) != CONFIGURATION) return;
  // Deleting the row, not clearing its flags, makes the source undecided again.
  con.exec("DELETE FROM source_permissions WHERE source = ?", {source});
  con.exec("DELETE FROM source_permission_grants WHERE source = ?", {source});
}

std::optional<std::string> grant_source(store::Db& con, std::string_view source) {
  return con.scalar_text("SELECT grant_source FROM source_permission_grants WHERE source = ?", {source});
}

namespace {

// A switch the owner turns makes the row his own, whatever made it.
void owner_decides(store::Db& con, std::string_view source) {
  con.exec("DELETE FROM source_permission_grants WHERE source = ?", {source});
}

}  // namespace

void switch_on(store::Db& con, std::string_view source) {
  owner_decides(con, source);
  // A new row starts with proactive off; an existing row keeps its proactive value.
  con.exec("INSERT INTO source_permissions VALUES (?, 1, 1, 0) ON CONFLICT(source) DO UPDATE SET collect = 1, derive = 1",
           {source});
}

void switch_off(store::Db& con, std::string_view source) {
  owner_decides(con, source);
  // On an existing row only collect is cleared, so derive and proactive keep their values.
  con.exec("INSERT INTO source_permissions VALUES (?, 0, 0, 0) ON CONFLICT(source) DO UPDATE SET collect = 0", {source});
}

void set_collect(store::Db& con, std::string_view source, bool collect) {
  owner_decides(con, source);
  // The numbered ?2 lets one bound value serve both the insert and the update.
  con.exec("INSERT INTO source_permissions VALUES (?1, ?2, 1, 1) ON CONFLICT(source) DO UPDATE SET collect = ?2",
           {source, collect});
}

}  // namespace kavio::accounts
