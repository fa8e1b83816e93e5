// The owner's terminal commands for the vault and the quarantine. Each
// handler works on the connection it is given (the *_cmd forms open their
// own through store::open_db and close it), prints fixed lines to `out` and
// returns the exit status. Failures other than those the commands word
// themselves propagate as exceptions (the command line maps them to 1).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::privacy {

struct VaultAddArgs {
  std::string real_value;
  std::string kind;       // person, place, org, medical, contact or other (the parser checks)
  std::string role;
  std::vector<std::string> variants;
  std::string safe_facts;
  std::int64_t sensitivity = 1;   // 0, 1 or 2 (the parser checks)
};

// "vaulted: <alias>  (kind=..., role=..., sensitivity=..., variants=[...])"
int vault_add(store::Db& con, const VaultAddArgs& args, std::ostream& out);
// One line per entity in id order, or the empty-vault hint.
int vault_list(store::Db& con, std::ostream& out);
// The one-tap classification loop over unresolved quarantine rows; answers
// are read line by line from `in` (end of input stops the loop).
int quarantine_review(store::Db& con, std::istream& in, std::ostream& out);

int vault_add_cmd(const VaultAddArgs& args, const std::optional<std::string>& db_path = std::nullopt);
int vault_list_cmd(const std::optional<std::string>& db_path = std::nullopt);
int quarantine_review_cmd(const std::optional<std::string>& db_path = std::nullopt);

// A list of texts as the owner sees it in command output: ['a', "b'c"].
std::string text_list_repr(const std::vector<std::string>& items);

}  // namespace kavio::privacy
