// The database-backed forms of scrub, leak check and rehydration.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <tuple>

#include "privacy/checked_slot.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/model_text.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"

namespace kavio::privacy {

// ---- Display scope ---------------------------------------------------------

struct DisplayBatch::Cache {
  struct Entry {
    std::shared_ptr<const RehydrateMaps> maps;
    std::shared_ptr<const Regex> residue;
    // The vault as the maps saw it: this process's writes to it and the
    // file's commits by other connections. A different stamp rebuilds them.
    std::uint64_t generation = 0;
    std::int64_t data_version = -1;
    // Read once for the scope that pinned them (and those nested in it).
    bool pinned = false;
  };
  // Keyed by the SQLite handle and the file, so a connection opened later at
  // a recycled address on another database never sees these maps.
  std::map<std::pair<const void*, std::string>, Entry> per_connection;
  using Slots = std::map<std::tuple<const void*, std::string, std::string>, std::shared_ptr<const void>>;
  Slots slots;
  // Values that check themselves before each use, shared by every scope
  // nested in the outermost one.
  std::shared_ptr<Slots> checked;
  // The scope this one is nested in: maps rebuilt here also refresh the
  // entries the enclosing scopes keep for the same connection, so a job that
  // opens many short scopes reads a changed vault once, not once per scope.
  Cache* outer = nullptr;
};

namespace {

thread_local DisplayBatch::Cache* t_display = nullptr;

std::int64_t data_version_of(store::Db& con) {
  const auto row = con.query_one("PRAGMA data_version");
  return row ? row->get_int("data_version") : -1;
}

std::shared_ptr<const RehydrateMaps> maps_for(store::Db& con) {
  if (t_display) {
    auto& entry = t_display->per_connection[{con.handle(), con.filename()}];
    const std::uint64_t generation = vault_generation();
    if (entry.pinned && entry.maps && entry.generation == generation) return entry.maps;
    const std::int64_t version = data_version_of(con);
    if (!entry.maps || entry.generation != generation || entry.data_version != version) {
      entry.maps = std::make_shared<const RehydrateMaps>(build_rehydrate_maps(rehydrate_map(con)));
      entry.residue.reset();
      entry.generation = generation;
      entry.data_version = version;
      // Only scopes that already know this connection take the fresh maps:
      // one opened inside this scope may be gone, its address reused, when
      // the outer scope next looks.
      const std::pair<const void*, std::string> key{con.handle(), con.filename()};
      for (DisplayBatch::Cache* c = t_display->outer; c; c = c->outer)
        if (auto it = c->per_connection.find(key); it != c->per_connection.end()) {
          const bool pinned = it->second.pinned;
          it->second = entry;
          it->second.pinned = pinned;
        }
    }
    return entry.maps;
  }
  return std::make_shared<const RehydrateMaps>(build_rehydrate_maps(rehydrate_map(con)));
}

std::shared_ptr<const Regex> residue_for(store::Db& con, const RehydrateMaps& maps) {
  if (t_display) {
    auto& entry = t_display->per_connection[{con.handle(), con.filename()}];
    if (!entry.residue) entry.residue = build_alias_residue(maps.aliases);
    return entry.residue;
  }
  return build_alias_residue(maps.aliases);
}

nlohmann::ordered_json tree(const RehydrateMaps& maps, const nlohmann::ordered_json& v) {
  if (v.is_string()) return rehydrate_text(maps, v.get<std::string>());
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : v) out.push_back(tree(maps, item));
    return out;
  }
  if (v.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = tree(maps, it.value());
    return out;
  }
  return v;
}

}  // namespace

// A nested scope starts from the enclosing scope's maps: each is checked
// against the vault's stamp before use, so none is older than the vault.
DisplayBatch::DisplayBatch() : previous_(t_display), mine_(std::make_unique<Cache>()) {
  if (previous_) mine_->per_connection = previous_->per_connection;
  mine_->checked = previous_ ? previous_->checked : std::make_shared<Cache::Slots>();
  mine_->outer = previous_;
  t_display = mine_.get();
}
DisplayBatch::DisplayBatch(store::Db& con) : DisplayBatch() {
  maps_for(con);
  mine_->per_connection[{con.handle(), con.filename()}].pinned = true;
}
DisplayBatch::~DisplayBatch() { t_display = previous_; }

std::shared_ptr<const void>* display_batch_slot(store::Db& con, const std::string& name) {
  if (!t_display) return nullptr;
  return &t_display->slots[{con.handle(), con.filename(), name}];
}

std::shared_ptr<const void>* display_batch_checked_slot(store::Db& con, const std::string& name) {
  if (!t_display) return nullptr;
  return &(*t_display->checked)[{con.handle(), con.filename(), name}];
}

// ---- Scrub -----------------------------------------------------------------

void quarantine_sighting(store::Db& con, std::string_view surface_form, std::string_view context_snippet,
                         std::string_view guessed_kind) {
  const auto changed = con.exec(
      "UPDATE quarantine SET seen_count = seen_count + 1 WHERE id = "
      "(SELECT id FROM quarantine WHERE surface_form = ? AND resolved = 0 ORDER BY id LIMIT 1)",
      {surface_form});
  if (changed > 0) return;
  con.exec(
      "INSERT INTO quarantine (surface_form, guessed_kind, context_snippet, seen_count, resolved) "
      "VALUES (?, ?, ?, 1, 0)",
      {surface_form, guessed_kind, context_snippet});
}

std::string _apply_ner_spans(store::Db& con, std::string_view text, std::vector<NerSpan> spans) {
  NerApplied applied = apply_ner_spans_text(text, std::move(spans));
  // A transaction the caller holds stays the caller's: the sightings join it.
  const bool callers_transaction = con.in_transaction();
  for (const auto& f : applied.finds) {
    con.exec(
        "INSERT INTO quarantine (surface_form, guessed_kind, context_snippet, seen_count, resolved) "
        "VALUES (?, ?, ?, 1, 0)",
        {f.surface_form, f.guessed_kind, f.context_snippet});
  }
  if (!callers_transaction) con.commit();
  return applied.text;
}

std::string ner_backstop(store::Db& con, std::string_view text) {
  auto engine = ner_engine();
  if (!engine) return std::string(text);
  auto spans = engine->spans(text, {"PERSON", "LOCATION"});
  std::vector<NerSpan> wanted;
  for (auto& s : spans)
    if (s.type == "PERSON" || s.type == "LOCATION") wanted.push_back(std::move(s));
  return _apply_ner_spans(con, text, std::move(wanted));
}

namespace {

// A scrubber is made from its replacement table alone, so one kept in the
// display scope serves while the vault gives the same table: the table is read
// again each time (a few plain reads), the matcher is built once.
struct KeptScrubber {
  KeptScrubber(ReplacementTable t, std::vector<bool> p) : table(std::move(t)), person(std::move(p)), scrubber(table, person) {}
  ReplacementTable table;
  std::vector<bool> person;
  Scrubber scrubber;
};

}  // namespace

std::shared_ptr<const Scrubber> vault_scrubber_now(store::Db& con) {
  std::shared_ptr<const void>* slot = display_batch_checked_slot(con, "privacy.vault_scrubber");
  if (!slot) return std::make_shared<const Scrubber>(vault_scrubber(con));
  std::vector<bool> person;
  ReplacementTable table = replacement_table(con, person);
  if (*slot) {
    auto kept = std::static_pointer_cast<const KeptScrubber>(*slot);
    if (kept->table == table && kept->person == person) return {kept, &kept->scrubber};
  }
  auto fresh = std::make_shared<const KeptScrubber>(std::move(table), std::move(person));
  *slot = fresh;
  return {fresh, &fresh->scrubber};
}

namespace {

std::string scrub_with_vault(store::Db& con, std::string_view text) { return (*vault_scrubber_now(con))(text); }

}  // namespace

std::string scrub(store::Db& con, std::string_view text, bool ner) {
  std::string out = scrub_with_vault(con, text);
  if (ner) out = ner_backstop(con, out);
  return out;
}

std::function<std::string(std::string_view)> local_pass_scrubber(store::Db& con) {
  auto scrubber = vault_scrubber_now(con);
  return [scrubber](std::string_view text) { return (*scrubber)(text); };
}

// Outbound texts often hold serialised JSON: its literals are read decoded too.
void leak_check(store::Db& con, std::string_view text) { leak_check_model_text(vault_leak_checker(con), text); }

// ---- The owner's own free text ----------------------------------------------

namespace {
const Regex& introduced_re() {
  // A relation word after a possessive, or "named"/"called", then one to
  // three capitalised words: the owner's own way of naming someone.
  static const Regex re(
      "(?<![\\p{L}\\p{N}_])(?:(?i:my|our|his|her|their|a|an)\\s+(?:(?i:best|older|younger|little|big|late|ex)[\\s-]+)?"
      "((?i:sister|brother|mother|mum|mom|father|dad|wife|husband|partner|son|daughter|child|friend|colleague|"
      "boss|manager|neighbour|neighbor|cousin|aunt|auntie|uncle|niece|nephew|grandmother|grandfather|grandma|"
      "grandpa|granny|doctor|dentist|therapist|teacher|coach|flatmate|roommate|girlfriend|boyfriend|fiance|"
      "fiancee|stepson|stepdaughter|stepmother|stepfather|nanny|babysitter|carer|landlord|landlady|lawyer|"
      "accountant|sibling|spouse|mentor|godmother|godfather))(?:\\s*,)?\\s+(?:(?i:is|was|named|called)\\s+)?"
      "|(?i:named|called)\\s+)"
      "(\\p{Lu}[\\p{Ll}\\p{Lu}'\\x{2019}]+(?:[ \\-]\\p{Lu}[\\p{Ll}'\\x{2019}]+){0,2})(?![\\p{L}\\p{N}_])");
  return re;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> introduced_names(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string t = valid_utf8(text);
  introduced_re().scan(t, [&](const Match& m) {
    const std::string relation = m.groups[1].first == std::string::npos ? "" : to_lower(std::string(m.str(1)));
    out.emplace_back(std::string(m.str(2)), relation);
  });
  return out;
}

std::string vault_owner_text(store::Db& con, std::string_view text) {
  // A recogniser's finds wait for the owner's verdict in quarantine; without
  // one, the owner's own way of introducing someone is the name's only mark.
  if (!ner_engine()) {
    for (const auto& [name, relation] : introduced_names(text)) {
      // Known already, under any spelling the matcher knows ("Marsh, Jo"
      // read in its place in the text): nothing to add.
      if (vault_scrubber(con).replace_vault(text).find(_norm(name)) == std::string::npos) continue;
      std::string role = relation.empty() ? "contact" : relation;
      try {
        check_role(con, role, name);
      } catch (const RoleHoldsName&) {
        role = "contact";
      }
      add_entity(con, name, "person", role);
    }
  }
  return scrub(con, text, true);
}

// ---- Rehydrate and display -------------------------------------------------

std::string rehydrate(store::Db& con, std::string_view text) { return rehydrate_text(*maps_for(con), text); }

std::shared_ptr<const RehydrateMaps> rehydrate_maps_now(store::Db& con) { return maps_for(con); }

std::vector<std::string> rehydrate_many(store::Db& con, const std::vector<std::string>& texts) {
  auto maps = maps_for(con);
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(rehydrate_text(*maps, t));
  return out;
}

std::string display_short(store::Db& con, std::string_view text) {
  if (text.empty()) return "";
  auto maps = maps_for(con);
  auto residue = residue_for(con, *maps);
  return display_short_text(*maps, *residue, text);
}

std::string display_short_value(store::Db& con, const nlohmann::ordered_json& value) {
  if (!value.is_string()) return "";
  return display_short(con, value.get_ref<const std::string&>());
}

nlohmann::ordered_json display_tree(store::Db& con, const nlohmann::ordered_json& value) {
  return tree(*maps_for(con), value);
}

}  // namespace kavio::privacy
