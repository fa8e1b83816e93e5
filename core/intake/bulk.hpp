// Two deterministic classifiers of mail: the bulk verdict from the headers
// a message announces itself with, and the sender class judged over all of
// a sender's stored mail (`mail_sender_class`, where the owner's own class
// wins and survives every recomputation).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::intake::bulk {

inline constexpr int RECURS_DAYS = 4;
inline constexpr int RECURS_COUNT = 8;
const std::vector<std::string>& CAPTURED_HEADERS();
const std::vector<std::string>& CLASSES();   // correspondence, broadcast, triggered

struct BulkVerdict {
  bool is_bulk = false;
  std::vector<std::string> reasons;
  std::optional<std::string> http_uri, mailto_uri;
  bool one_click = false;
  std::string reason_text() const;
};

// The captured headers present, unfolded; names matched without case.
// Input: (name, value) pairs as they appear.
std::vector<std::pair<std::string, std::string>> headers_of(const std::vector<std::pair<std::string, std::string>>& raw);
BulkVerdict classify(const std::vector<std::pair<std::string, std::string>>& headers);
nlohmann::ordered_json record_fields(const BulkVerdict& v);

struct Columns {
  int is_bulk = 0;
  std::string bulk_reason;
  std::optional<std::string> unsubscribe_http, unsubscribe_mailto;
  int unsubscribe_one_click = 0;
};
// Never raises: absent or malformed fields read as not bulk.
Columns fields_from_record(const nlohmann::ordered_json& record);
bool row_is_bulk(const store::Row& row);
std::vector<std::string> row_reasons(const store::Row& row);
std::vector<std::string> reason_codes(const std::string& bulk_reason);

struct MailClassVerdict {
  std::string cls;
  std::vector<std::string> reasons;
  std::string reason_text() const;
};

std::string local_part(const std::string& sender);
bool is_no_human_mailbox(const std::string& sender);
MailClassVerdict classify_sender(const std::string& sender, int distinct_days, bool ever_unsubscribable,
                                 bool auto_submitted = false, int message_count = 0);
double confidence(const MailClassVerdict& v, int distinct_days);
// Senders written; one commit at the end. A cursor over message ids keeps
// what was judged: only the senders of mail stored since are judged again
// (over all their mail), and a run with no new message reads nothing. Any
// other change to stored mail or to a class row forgets the cursor, and the
// next run judges every sender.
long long recompute(store::Db& con, const util::Clock& clock);
std::string class_of(store::Db& con, const std::string& sender);
// ValueError naming the allowed classes for any other class. Commits.
void set_owner_class(store::Db& con, const util::Clock& clock, const std::string& sender, const std::string& cls);
bool is_machine(const std::string& cls);
// Trimmed and case-folded: the key of mail_sender_class lookups.
std::string sender_key(const std::string& sender);

}  // namespace kavio::intake::bulk
