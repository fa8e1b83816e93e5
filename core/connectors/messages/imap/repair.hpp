// The mail enrichment repair: a recent mail row without its subject (or with
// a retry due) is read again through the native mail reader, proved to be
// the very message stored, and revised under audit (one
// message_source_revisions row with before and after snapshots). A body
// already interpreted, or one other rows point at, is never replaced: the
// change is recorded as deferred instead. The network read happens before
// the write transaction; apply() re-reads and compares fingerprints, so a
// concurrent writer makes it give up rather than overwrite.
#pragma once

#include <functional>

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "connectors/messages/native_call.hpp"
#include "connectors/messages/settings.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::connectors::messages::imap::repair {

inline constexpr const char* ADAPTER = "mail_visible_text_v2";
inline constexpr int MAX_ROWS = 5;

struct Coordinates {
  std::string folder;
  long long uid = 0;
  std::string epoch;
  bool operator==(const Coordinates&) const = default;
};

// SHA-256 hex of the value's JSON with sorted keys, ", " and ": ", non-ASCII kept.
std::string fingerprint(const nlohmann::ordered_json& value);
// The nine audited fields of a messages row.
nlohmann::ordered_json snapshot(const store::Row& row);

// ValueError "mail_identity_unknown" or "mail_account_changed".
Coordinates coordinates(store::Db& con, const ImapSettings& imap, const store::Row& row);

// "repaired", "source_changed", "permission_revoked", "content_deferred" or
// "source_verified"; ValueError for a packet that does not prove the row.
std::string apply(store::Db& con, const ImapSettings& imap, const util::Clock& clock, long long message_id,
                  const std::string& expected_fingerprint, const nlohmann::ordered_json& packet,
                  const Coordinates& coords);

// Rows repaired this run (at most min(limit, MAX_ROWS) candidates).
long long pending(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock, const NativeCall& native,
                  int limit = MAX_ROWS);

// Prepared replies that point at a revised message are withdrawn inside the
// repair's own transaction: (message id, reason). Filled by the reply room
// at start; unset, a revision touches no reply.
using ReplyInvalidation =
    std::function<void(store::Db& con, const util::Clock& clock, long long message_id, const std::string& reason)>;
void set_reply_invalidation(ReplyInvalidation invalidate);

// Whether the old body is the new one with its raw Subject as first line.
bool same_payload(const std::string& old_body, const std::string& new_body, const std::string& subject);

}  // namespace kavio::connectors::messages::imap::repair
