#include "accounts/source_permissions.hpp"

#include <array>

#include "store/db.hpp"

namespace kavio::accounts {

std::optional<Permission> read(store::Db& con, std::string_view source) {
  auto row = con.query_one("SELECT source, collect, derive, proactive FROM source_permissions WHERE source = ?",
                           {source});
  if (!row) return std::nullopt;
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

void switch_on(store::Db& con, std::string_view source) {
  con.exec("INSERT INTO source_permissions VALUES (?, 1, 1, 0) ON CONFLICT(source) DO UPDATE SET collect = 1, derive = 1",
           {source});
}

void switch_off(store::Db& con, std::string_view source) {
  con.exec("INSERT INTO source_permissions VALUES (?, 0, 0, 0) ON CONFLICT(source) DO UPDATE SET collect = 0", {source});
}

void set_collect(store::Db& con, std::string_view source, bool collect) {
  con.exec("INSERT INTO source_permissions VALUES (?1, ?2, 1, 1) ON CONFLICT(source) DO UPDATE SET collect = ?2",
           {source, collect});
}

}  // namespace kavio::accounts
