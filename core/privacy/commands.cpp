/*
 * Carries out the owner's vault and quarantine commands as text dialogues over streams. The
 * handlers take a connection and streams, which lets tests drive them with strings, and the *_cmd
 * forms supply an opened database and the standard streams. Adding an entity checks its role
 * before storing it. The review loop takes each waiting row through prompts and commits each
 * decision by itself, so stopping midway keeps the answers already given.
 */
#include "privacy/commands.hpp"

#include <cstdio>
#include <iostream>
#include <istream>
#include <ostream>

#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"

namespace kavio::privacy {

namespace {

// Left-aligned in `width` characters (code points); longer text is kept whole.
std::string pad(const std::string& s, std::size_t width) {
  // "Zoë" is four bytes but three characters; padding by bytes would pull the next column one
  // place left. The subtraction below runs only when n is smaller than width, so it cannot wrap.
  std::size_t n = char_count(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// Double quotes are chosen only when the text has a single quote and no double one: it's becomes
// "it's". With both kinds present, single quotes are used and the inner single ones get a
// backslash.
std::string repr_one(const std::string& s) {
  const bool has_single = s.find('\'') != std::string::npos;
  const bool has_double = s.find('"') != std::string::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char32_t cp : decode(s)) {
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp == static_cast<char32_t>(q)) {
          out.push_back('\\');
          out.push_back(q);
        } else if (cp < 0x20 || cp == 0x7F) {
          // An escape such as \x1f takes four characters and the terminator, which fits in eight
          // bytes.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out += encode(cp);
        }
    }
  }
  out.push_back(q);
  return out;
}

// Returns false at end of input, which callers treat as a stop. The carriage return of a CRLF line
// is dropped, so an empty answer from such input really is empty.
bool ask(std::istream& in, std::ostream& out, const char* prompt, std::string& answer) {
  out << prompt << std::flush;
  if (!std::getline(in, answer)) return false;
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return true;
}

}  // namespace

std::string text_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr_one(items[i]);
  }
  return out + "]";
}

// check_role throws before add_entity runs, so a refused role leaves no row and no output. The
// same cleaned variants are checked, stored and printed.
int vault_add(store::Db& con, const VaultAddArgs& a, std::ostream& out) {
  const std::vector<std::string> variants = vault_variants(a.variants);
  check_role(con, a.role, a.real_value, variants);
  std::string alias = add_entity(con, a.real_value, a.kind, a.role, variants, a.safe_facts, a.sensitivity);
  out << "vaulted: " << alias << "  (kind=" << a.kind << ", role=" << a.role << ", sensitivity=" << a.sensitivity
      << ", variants=" << text_list_repr(variants) << ")\n";
  return 0;
}

int vault_list(store::Db& con, std::ostream& out) {
  auto rows = con.query("SELECT alias, real_value, kind, role, sensitivity FROM entities ORDER BY id");
  if (rows.empty()) {
    out << "vault is empty \u2014 add entities with: quendo vault add ...\n";
    return 0;
  }
  for (const auto& r : rows) {
    // A null sensitivity prints as tNone; the t is added below.
    std::string sens = r.is_null("sensitivity") ? "None" : std::to_string(r.get_int("sensitivity"));
    out << pad(r.get_text("alias"), 20) << ' ' << pad(r.opt_text("real_value").value_or(""), 25)
        << pad(r.opt_text("kind").value_or(""), 8) << pad(r.opt_text("role").value_or(""), 12) << 't' << sens << '\n';
  }
  return 0;
}

int quarantine_review(store::Db& con, std::istream& in, std::ostream& out) {
  auto rows = con.query(
      "SELECT id, surface_form, guessed_kind, context_snippet, seen_count FROM quarantine "
      "WHERE resolved = 0 ORDER BY seen_count DESC, id");
  if (rows.empty()) {
    out << "quarantine is empty.\n";
    return 0;
  }
  for (const auto& r : rows) {
    const std::int64_t id = r.get_int("id");
    const std::string surface = r.opt_text("surface_form").value_or("");
    out << "\n'" << surface << "' (" << r.opt_text("guessed_kind").value_or("") << ", seen "
        << r.opt_int("seen_count").value_or(0) << "x)\n";
    out << "  context: " << r.opt_text("context_snippet").value_or("") << "\n";
    std::string answer;
    // End of input at this or a later prompt leaves the loop before add_entity, so a half-answered
    // row stays unresolved.
    if (!ask(in, out, "[v]ault / [i]gnore / [s]kip / [q]uit: ", answer)) break;
    answer = to_lower(strip(answer));
    if (answer == "q") break;
    if (answer == "i") {
      con.exec("UPDATE quarantine SET resolved = 1 WHERE id = ?", {id});
      con.commit();
    } else if (answer == "v") {
      std::string kind, role, facts;
      if (!ask(in, out, "kind (person/place/org/medical/contact/other): ", kind)) break;
      kind = strip(kind);
      if (kind.empty()) kind = "other";
      if (!ask(in, out, "role (e.g. teacher, school, doctor): ", role)) break;
      role = strip(role);
      // Pressing Enter at both prompts gives kind and role "other", and an alias such as
      // [[Other1]].
      if (role.empty()) {
        role = kind;
      } else {
        try {
          check_role(con, role, surface);
        } catch (const RoleHoldsName& e) {
          out << "  " << e.what() << "\n";   // the row stays waiting
          continue;
        }
      }
      if (!ask(in, out, "safe facts the model may know (optional): ", facts)) break;
      facts = strip(facts);
      std::string alias = add_entity(con, surface, kind, role, {}, facts);
      // Marked only after the entity has been added. If add_entity throws, the row is still
      // waiting at the next review.
      con.exec("UPDATE quarantine SET resolved = 1 WHERE id = ?", {id});
      con.commit();
      out << "  vaulted as " << alias << "\n";
    }
    // "s", an empty answer or anything else: next row, unchanged.
  }
  return 0;
}

int vault_add_cmd(const VaultAddArgs& args, const std::optional<std::string>& db_path) {
  store::Db con = store::open_db(db_path);
  return vault_add(con, args, std::cout);
}

int vault_list_cmd(const std::optional<std::string>& db_path) {
  store::Db con = store::open_db(db_path);
  return vault_list(con, std::cout);
}

int quarantine_review_cmd(const std::optional<std::string>& db_path) {
  store::Db con = store::open_db(db_path);
  return quarantine_review(con, std::cin, std::cout);
}

}  // namespace kavio::privacy
