// Source admission: from metadata alone (sender class, bulk headers, the
// owner's explicit class, the local mail-triage receipt), whether a stored
// message may have personal effects. No body text, no model; an explicit
// owner classification always wins.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kavio::store { class Db; class Row; }

namespace kavio::intake::admission {

struct Admission {
  bool source_only = false;
  bool personal_memory = true;
  bool human_correspondent = true;
  std::string_view reason = "personal_source";   // always one of the static codes
  bool operator==(const Admission&) const = default;
};

// The fields classify reads; the rest of a row plays no part.
struct MessageFacts {
  std::int64_t id = 0;
  std::string source;
  bool is_from_me = false;
  std::string sender_raw;
  bool is_bulk = false;
  std::string bulk_reason;
};
MessageFacts facts_of(const store::Row& row);

Admission classify(const MessageFacts& msg, std::string_view sender_class = "", std::string_view owner_class = "");

// Whether the engagement policy reports the message as handled quietly by
// the local mail triage. An empty one stands for the process default below.
using SuppressedFn = std::function<bool(store::Db&, std::int64_t message_id)>;
// The policy that answers when a caller passes none; the engagement room
// installs it at start-up. Unset: nothing is suppressed. Not thread-safe
// against concurrent readers: set it before any connection is opened.
void set_default_suppressed(SuppressedFn suppressed);

Admission for_message(store::Db& con, const store::Row& msg, const SuppressedFn& suppressed = {});

// Whether a stored mail may be read as the owner's booking: not marked bulk
// and not a source-only sender. Quiet handling by the local mail triage does
// not count against it (a booking is often handled quietly).
bool booking_mail_admitted(store::Db& con, const store::Row& msg);

using Snapshot = std::unordered_map<std::int64_t, Admission>;
// Every mail message's verdict, from one join.
Snapshot mail_snapshot(store::Db& con, const SuppressedFn& suppressed = {});

std::optional<std::int64_t> message_id(std::string_view ref);

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
};
struct NonHuman {
  std::unordered_set<std::string> aliases;
  std::unordered_set<std::pair<std::string, std::string>, PairHash> handles;   // (source, sender)
  std::unordered_set<std::pair<std::string, std::string>, PairHash> threads;   // (source, thread)
};
// Identities supported only by non-human mail. Linear in the messages.
NonHuman nonhuman_sources(store::Db& con, const Snapshot* policies = nullptr);

}  // namespace kavio::intake::admission
