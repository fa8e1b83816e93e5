// Scrub, leak check and rehydrate: the privacy gateway's text work.
//
// scrub() turns text into its alias form before it leaves the machine (vault
// surfaces become aliases; coordinates, e-mail addresses and phone numbers
// become fixed mask tokens; an optional recogniser parks unknown names in
// `quarantine`). leak_check() refuses a text in which any vault string
// survives. rehydrate() and the display_* functions restore real values for
// the owner's eyes only: what they return never goes to a model.
//
// The in-memory forms (Scrubber, LeakChecker, RehydrateMaps) hold no
// connection and are safe to share between threads once built. The forms
// taking a Db read the vault afresh on every call, on the caller's
// connection and thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavio::store { class Db; }

namespace kavio::privacy {

class Regex;
class SurfaceAutomaton;
class NameMatcher;

inline constexpr const char* REDACTED = "[[Redacted]]";
inline constexpr const char* COORDS_TOKEN = "[[Coords]]";
inline constexpr const char* EMAIL_TOKEN = "[[Email]]";
inline constexpr const char* PHONE_TOKEN = "[[Phone]]";
// The alias shape: "[[", ASCII letters, digits or underscores (group 1), "]]".
inline constexpr const char* ALIAS_RE = "\\[\\[([A-Za-z0-9_]+)\\]\\]";

// A vault string was still present in outbound text. The message carries
// only the secret's length in characters.
class LeakError : public std::runtime_error {
 public:
  explicit LeakError(std::size_t length);
  std::size_t length() const noexcept { return length_; }

 private:
  std::size_t length_;
};

// (surface, alias) pairs, longest surface first (the vault's replacement table).
using ReplacementTable = std::vector<std::pair<std::string, std::string>>;

// The vault matcher and its lookup tables, built once from a replacement
// table. Applying it runs normalisation, the vault replacement and the
// three masks (no recogniser). A surface matches a whole-word run of the
// text whose comparison form (vault_match.hpp) equals its own, so case,
// hidden characters and added combining marks never keep a value in place.
// A value of several words also matches in any order and joined by other
// separators, and a person's name (person[i] for table[i]) in its short
// forms (vault_match.hpp).
class Scrubber {
 public:
  explicit Scrubber(const ReplacementTable& table, const std::vector<bool>& person = {});
  Scrubber(Scrubber&&) noexcept;
  Scrubber& operator=(Scrubber&&) noexcept;
  ~Scrubber();

  std::string operator()(std::string_view text) const;
  // Vault replacement alone; the result is normalised text.
  std::string replace_vault(std::string_view text) const;
  std::size_t surface_count() const { return surfaces_; }

 private:
  std::string replace_in(std::string_view text, bool* hit, bool* spelled_hint) const;
  std::unique_ptr<SurfaceAutomaton> automaton_;
  std::unique_ptr<NameMatcher> names_;
  std::vector<std::string> by_form_;   // pattern -> alias of the last surface with that form
  std::vector<bool> several_words_;    // pattern -> its value has several words
  std::vector<std::string> name_alias_;   // NameMatcher payload -> alias (owned: the table may be a temporary)
  std::unordered_map<std::string, std::string> lookup_;   // case-folded surface -> alias
  std::size_t surfaces_ = 0;
};

// The masks, each on normalised text.
std::string mask_coords(std::string_view text);
std::string mask_emails(std::string_view text);
std::string mask_phones(std::string_view text);
std::string apply_masks(std::string_view text);   // coordinates, e-mail, phone in that order

// The leak check over one reading of the vault: the secrets are folded once
// here and every text is scanned once for all of them. Raises LeakError when
// any secret (at least 3 characters once normalised and case-folded) occurs
// as a whole word in the text's comparison form; the length reported is
// that of the first such secret in list order. The order rule and, for
// secrets flagged in `person`, the short forms count as the secret itself.
class LeakChecker {
 public:
  explicit LeakChecker(const std::vector<std::string>& secrets, const std::vector<bool>& person = {});
  LeakChecker(LeakChecker&&) noexcept;
  LeakChecker& operator=(LeakChecker&&) noexcept;
  ~LeakChecker();

  void operator()(std::string_view text) const;

 private:
  bool check(std::string_view text) const;
  std::unique_ptr<SurfaceAutomaton> automaton_;
  std::unique_ptr<NameMatcher> names_;
  std::vector<std::size_t> lengths_;   // secret index -> its length in characters
  std::vector<std::pair<std::size_t, std::size_t>> first_;   // pattern -> (secret index, its length in characters)
};

// One-off form of LeakChecker.
void leak_check_strings(const std::vector<std::string>& secrets, std::string_view text,
                        const std::vector<bool>& person = {});

// ---- Named-entity recogniser backstop --------------------------------------

// A span reported by a recogniser, in code-point offsets of the text it saw.
struct NerSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string type;   // as reported, e.g. PERSON, LOCATION
};

class NerEngine {
 public:
  virtual ~NerEngine() = default;
  // Spans of the requested types only. Must be safe to call from several threads.
  virtual std::vector<NerSpan> spans(std::string_view text, const std::vector<std::string>& types) const = 0;
};

using NerFactory = std::function<std::shared_ptr<const NerEngine>()>;

// Installs the factory that builds the process's recogniser on first use
// (none installed by default: the backstop leaves text unchanged). Replacing
// it drops an engine already built; call it at start-up (or in tests), not
// while other threads scrub.
void set_ner_factory(NerFactory factory);
// The process's recogniser, built once under a lock; null when none is installed.
std::shared_ptr<const NerEngine> ner_engine();

struct QuarantineFind {
  std::string surface_form;
  std::string guessed_kind;
  std::string context_snippet;
};

struct NerApplied {
  std::string text;
  std::vector<QuarantineFind> finds;   // in replacement order (rightmost first)
};

// Span choice and replacement without a database.
NerApplied apply_ner_spans_text(std::string_view text, std::vector<NerSpan> spans);

// ---- Rehydration -----------------------------------------------------------

struct RehydrateMaps {
  std::unordered_map<std::string, std::string> alias;   // "[[Contact3]]" -> real value
  std::unordered_map<std::string, std::string> bare;    // "contact3" -> real value
  std::vector<std::string> aliases;                      // every alias, for the residue pattern
};

RehydrateMaps build_rehydrate_maps(const std::vector<std::pair<std::string, std::string>>& alias_to_real);
std::string rehydrate_text(const RehydrateMaps& maps, std::string_view text);

// The residue pattern of display_short for the given aliases.
std::unique_ptr<Regex> build_alias_residue(const std::vector<std::string>& aliases);
// Empty text when the rehydrated text still shows an alias shape.
std::string display_short_text(const RehydrateMaps& maps, const Regex& residue, std::string_view text);

// ---- Database-backed forms -------------------------------------------------

std::string scrub(store::Db& con, std::string_view text, bool ner = true);
// The vault's scrubber as the vault is now. Inside a display scope the one
// built last is kept and handed out again while the replacement table it was
// built from is unchanged (the table is read on every call).
std::shared_ptr<const Scrubber> vault_scrubber_now(store::Db& con);
std::function<std::string(std::string_view)> local_pass_scrubber(store::Db& con);
void leak_check(store::Db& con, std::string_view text);
std::string rehydrate(store::Db& con, std::string_view text);
std::vector<std::string> rehydrate_many(store::Db& con, const std::vector<std::string>& texts);
// The maps rehydrate() reads with, as the vault is now (kept in a display
// scope while the vault is unchanged): for the many texts of one read,
// through rehydrate_text, without the vault's stamp read for each.
std::shared_ptr<const RehydrateMaps> rehydrate_maps_now(store::Db& con);
std::string display_short(store::Db& con, std::string_view text);
std::string display_short_value(store::Db& con, const nlohmann::ordered_json& value);   // non-text gives ""
nlohmann::ordered_json display_tree(store::Db& con, const nlohmann::ordered_json& value);

// One sighting of an unknown name: a new open quarantine row, or 1 added to
// seen_count of the open row with that surface form. Does not commit, so it
// can take part in the caller's transaction.
void quarantine_sighting(store::Db& con, std::string_view surface_form, std::string_view context_snippet,
                         std::string_view guessed_kind = "person");

// Recogniser replacement plus one quarantine row per replaced span; commits,
// unless a transaction was already open: the rows then join it, uncommitted.
std::string _apply_ner_spans(store::Db& con, std::string_view text, std::vector<NerSpan> spans);
// The backstop: the recogniser's PERSON and LOCATION spans applied; commits
// as _apply_ner_spans does, also when nothing was replaced. Without a
// recogniser the text is returned as is.
std::string ner_backstop(store::Db& con, std::string_view text);

// The display scope: while one is open on this thread, rehydration maps and
// the residue pattern are cached per connection. Scopes nest; leaving one
// restores the cache that was there before. Never used for model-bound text.
class DisplayBatch {
 public:
  DisplayBatch();
  // A scope whose maps for `con` are read once, as it opens: one page built
  // inside it restores every text through the same maps, with no check of
  // the file per text. This process's own vault writes are still seen at once;
  // another connection's commits, from the next scope on.
  explicit DisplayBatch(store::Db& con);
  ~DisplayBatch();
  DisplayBatch(const DisplayBatch&) = delete;
  DisplayBatch& operator=(const DisplayBatch&) = delete;

  struct Cache;

 private:
  Cache* previous_;
  std::unique_ptr<Cache> mine_;
};
// A slot for other rooms' per-batch values on this connection (name tells
// them apart); null when no scope is open on this thread.
std::shared_ptr<const void>* display_batch_slot(store::Db& con, const std::string& name);
// The function-call form: runs fn inside a scope.
template <class F>
auto display_batch(F&& fn) {
  DisplayBatch scope;
  return fn();
}
// The same with the maps of `con` read once for the whole call.
template <class F>
auto display_batch(store::Db& con, F&& fn) {
  DisplayBatch scope(con);
  return fn();
}

}  // namespace kavio::privacy
