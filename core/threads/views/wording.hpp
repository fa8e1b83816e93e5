// Thread titles and owner-facing wording: the title chain of a thread, the
// factual headings of a matter (a commitment by its parties and the thing
// owed, a memory by its subject and its own words, a calendar entry by its
// title and day), the second-person rewrite of memory text, and the
// code-written lines for an act, a case without showable wording and the
// reading of a message.
//
// Contract:
// - Readers only: no model call, no write; on the caller's connection and
//   thread. `reads` is optional; with it the source title is memoised per
//   (node, zone) in its `view_memo`.
// - Text the wording contract refuses falls to the next rule or to a fixed
//   text; stored data never raises here.
// - The pure text functions (_owner_in_second_person, _verb_for_you,
//   _plain_days, _short_fact, _local_weekday) are safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "threads/index_reads.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; class Row; }

namespace kavio::threads::wording {

using index_reads::IndexReads;
using index_reads::NodeRecord;

inline constexpr std::size_t CLAIM_TITLE_CHARS = 120;
inline constexpr const char* TITLE_IS_ACT = "title_is_act";

std::string _operation_label(const std::string& operation);   // _OPERATION_LABELS
std::string _matter_noun(const std::string& type);             // _MATTER_NOUNS
std::string _speech_act_words(const std::string& act);         // _SPEECH_ACT_WORDS
const std::vector<std::string>& _MODALS();
const std::vector<std::string>& _PAST();
std::optional<std::string> _irregular(const std::string& verb);   // _IRREGULAR

// ---- memory text ----
std::string _owner_in_second_person(std::string_view text);
std::optional<std::string> _verb_for_you(std::string_view verb);
std::string _plain_days(std::string_view text);
std::string _short_fact(std::string_view fact, std::size_t limit = 120);
std::string _fact_text(store::Db& con, std::string_view raw, std::size_t limit = 160);
std::string _claim_fact(store::Db& con, const NodeRecord& node);
std::vector<std::string> _about_people(store::Db& con, std::int64_t node, IndexReads* reads = nullptr);
// `beginning` null: computed here without cases.
std::string _claim_title(store::Db& con, const NodeRecord& node, const nlohmann::ordered_json& beginning,
                         const std::string& zone = "UTC", IndexReads* reads = nullptr);

// "Thu 22 Oct" (and " 13:30" with the time) of UTC text or a bare date; empty when unreadable.
std::string _local_weekday(std::string_view value, const std::string& zone = "UTC", bool with_time = false);
// "22 Oct" of UTC text; empty when unreadable.
std::string _short_day(const nlohmann::ordered_json& value, const std::string& zone);

// ---- labels ----
bool _own_wording(const NodeRecord& node);
std::optional<std::string> _name_problem(std::string_view text, const NodeRecord* node = nullptr);
std::string _named_label(store::Db& con, const NodeRecord& node, std::size_t limit = 120);

// ---- commitments ----
struct CommitmentRoles {
  std::string kind;   // request | commitment
  bool owner_owes = false;
  std::string counterparty;
  bool confirmed = false;
};
std::optional<CommitmentRoles> _commitment_roles(const NodeRecord& node);
std::string _commitment_subject(store::Db& con, const NodeRecord& node, IndexReads* reads = nullptr);
std::optional<store::Row> _opening_message(store::Db& con, const NodeRecord& node, IndexReads* reads = nullptr);
bool _read_as_question(store::Db& con, const NodeRecord& node, IndexReads* reads = nullptr);
// None for a node that is not an obligation.
std::optional<std::string> _commitment_heading(store::Db& con, const NodeRecord& node, const std::string& zone = "UTC",
                                               IndexReads* reads = nullptr);

// ---- headings ----
std::string _matter_title(store::Db& con, const NodeRecord* node, const std::string& zone = "UTC",
                          IndexReads* reads = nullptr);
std::string _source_title(store::Db& con, const NodeRecord* node, const std::string& zone = "UTC",
                          IndexReads* reads = nullptr);

// ---- acts, cases, readings ----
// The agency view's proposal title of an act (installed seam), or empty.
std::string _proposal_title(store::Db& con, const std::string& type, const nlohmann::ordered_json& params);
std::string _action_presentation(store::Db& con, const std::string& type, const nlohmann::ordered_json& params,
                                 const std::string& status, const std::string& proposal);
// The day-work view's observed-outcome words of a case row (installed seam), or empty.
std::string _outcome_words(store::Db& con, const store::Row& case_row);
std::string _case_label(const store::Row& case_row, const NodeRecord* source, const std::string& zone = "UTC");
std::string _source_context(const NodeRecord& node);
std::vector<store::Row> _reading_rows(store::Db& con, std::int64_t message, IndexReads* reads = nullptr);
nlohmann::ordered_json _reading_view(store::Db& con, const store::Row& reading);

// ---- act case ----
struct ActCase {
  const store::Row* row = nullptr;
  nlohmann::ordered_json payload;
};
std::optional<ActCase> _act_case(const std::vector<store::Row>& cases);
std::string _act_title(store::Db& con, const std::vector<store::Row>& cases);
std::string _act_status(const std::vector<store::Row>& cases, const std::string& zone = "UTC");

// ---- title chain ----
struct Presentation {
  std::string title;
  std::string summary;
  bool from_fallback = true;
};
struct OwnerSubject {
  std::string title;
  std::string summary;
  std::string status;
};
struct PresentationInputs {
  const std::vector<store::Row>* instructions = nullptr;
  const std::vector<store::Row>* drafts = nullptr;
  const std::vector<std::int64_t>* current_drafts = nullptr;
  const util::Clock* clock = nullptr;
  std::string zone = "UTC";
  bool container = false;
};
// The inputs a thread's title chain reads, as its index row and its detail hold them.
PresentationInputs presentation_inputs(const std::vector<store::Row>& instructions,
                                       const std::vector<store::Row>& drafts,
                                       const std::vector<std::int64_t>& current_drafts, const util::Clock& clock,
                                       const std::string& zone, std::string_view type);
std::optional<OwnerSubject> _owner_subject(store::Db& con, const PresentationInputs& in);
std::string _care_title(store::Db& con, const nlohmann::ordered_json& care, const NodeRecord* source,
                        const std::string& zone = "UTC", IndexReads* reads = nullptr);
std::string _care_summary(store::Db& con, const nlohmann::ordered_json& care, const util::Clock* clock,
                          const std::string& zone = "UTC");
Presentation _fallback_presentation(store::Db& con, const NodeRecord* source, const std::vector<store::Row>& cases,
                                    const PresentationInputs& in, const std::optional<OwnerSubject>* known = nullptr,
                                    IndexReads* reads = nullptr);
Presentation _presentation(store::Db& con, const NodeRecord* source, const std::vector<store::Row>& cases,
                           const nlohmann::ordered_json& care, const PresentationInputs& in,
                           IndexReads* reads = nullptr);

}  // namespace kavio::threads::wording
