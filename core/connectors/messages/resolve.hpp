// Sender resolution: every stored message gets its sender's vault alias, so
// every model path sees the alias and never the number, address or name.
// Connector-supplied names are identity metadata and are vaulted as they
// come; a sender with no usable name and no vault match waits in the
// quarantine for the owner. Message bodies are never read here.
//
// Runs on the caller's connection. resolve_senders commits once, at its end,
// with the persons it vaulted; the WhatsApp name refresh commits as the vault
// does. Name updates are conditional on the value read and vault renames
// re-read under an immediate transaction, so concurrent edits win.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connectors/messages/native_call.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::connectors::messages::resolve {

inline constexpr std::size_t MIN_PHONE_DIGITS = 7;

// The (surface, alias) pairs of the vault in table order (each entity's real
// value, then its variants), indexed for matching: exact surfaces, and
// surfaces with enough digits by their last seven.
class KnownPairs {
 public:
  void add(const std::string& surface, const std::string& alias);
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  std::optional<std::string> match(const std::string& handle) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<std::u32string> digits_;
  std::unordered_map<std::string, std::size_t> exact_;                 // first pair per surface
  std::unordered_map<std::string, std::size_t> addresses_;             // first pair per address_key
  std::unordered_map<std::u32string, std::vector<std::size_t>> tail_;  // last 7 digits -> pairs
};

// The form under which two spellings of one mail address are the same
// address: the domain in lower case, the local part case-folded, and for the
// providers that ignore them (Gmail) its dots and "+" tag dropped. Empty for
// a surface that is not an address.
std::string address_key(std::string_view surface);

KnownPairs _known_pairs(store::Db& con);
// The first exact surface; else the first address with the same
// address_key; else, for a handle of at least 7 digits, the
// first surface of at least 7 digits where either digit string ends with the
// other; else none.
std::optional<std::string> _match(const std::string& handle, const KnownPairs& pairs);

// The name to vault for a handle, or none (too short, an address, no letter,
// or the handle's own number written as a name). At most 160 characters.
std::optional<std::string> _usable_contact_name(const std::string& name, const std::string& handle);

// Rows that received an alias. With a configuration, WhatsApp names are
// refreshed first through call. A settled pass leaves a cursor over message
// ids: the next pass looks only at the groups with a message stored since,
// and one with no new message reads nothing. Any change to the vault, the
// quarantine, a stored sender or the owner's accounts forgets it, as does a
// pass that vaulted someone; the next pass then looks at every group.
long long resolve_senders(store::Db& con, const nlohmann::ordered_json* cfg = nullptr,
                          const util::Clock* clock = nullptr, const NativeCall& call = built_native_call());

// Message rows renamed plus vault entities renamed, from the WhatsApp
// contact labels of the native-source server.
long long backfill_whatsapp_names(store::Db& con, const std::optional<std::string>& session_db = std::nullopt,
                                  const nlohmann::ordered_json* cfg = nullptr, const util::Clock* clock = nullptr,
                                  const NativeCall& call = built_native_call());

}  // namespace kavio::connectors::messages::resolve
