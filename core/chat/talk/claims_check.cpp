#include "chat/talk/claims_check.hpp"

#include <algorithm>
#include <set>

#include "chat/agent/operator_store.hpp"
#include "chat/talk/turn.hpp"
#include "chat/tools/work_tools.hpp"
#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::claims_check {

namespace {

using nlohmann::ordered_json;
using privacy::Regex;

// The tools whose receipts stand for an outside effect.
std::string cc_effect_of_tool(const std::string& name) {
  if (name == "message_draft") return EFFECT_SEND;
  if (name == "calendar_create" || name == "calendar_update" || name == "plan_publish") return EFFECT_CALENDAR;
  if (name == "calendar_cancel") return EFFECT_DELETE;
  return "";
}

// A receipt's reason in the owner's words: the tool's own line when it has
// one, the fixed refusals of the work tools as what they mean to him.
std::string cc_reason(const std::string& status, const ordered_json& result) {
  if (const auto say = util::text_of(result, "say"); !say.empty()) return say;
  if (status == "recipient_not_found") return "no known contact matches";
  if (status == "ambiguous_recipient") return "more than one contact matches";
  if (status == "permission_denied") return "your request did not ask for it";
  if (status == "not_run" || status == "intent" || status == "uncertain") return "it did not run";
  const std::string reason = privacy::strip(util::text_of(result, "reason"));
  if (reason == work_tools::INTENT_REQUIRED || reason == work_tools::EXACT_REQUEST_REQUIRED)
    return "your request did not ask for it";
  // Lines written for the model (they tell it what to say) are not his.
  if (reason.empty() || reason.find("Say ") != std::string::npos || reason.find("Ask ") != std::string::npos ||
      reason.size() > 160)
    return "";
  return reason;
}

bool cc_waiting(const std::string& status, const ordered_json& data) {
  static const std::set<std::string> s = {"drafted", "proposed", "queued", "pending", "waiting_for_his_tap"};
  return s.contains(status) || util::text_of(data, "state") == "waiting_for_his_tap";
}

bool cc_executed(const std::string& status, const ordered_json& data) {
  const auto flag = data.is_object() ? data.find("external_action_executed") : data.end();
  const bool said_not = data.is_object() && flag != data.end() && flag->is_boolean() && !flag->get<bool>();
  if (status == "executed") return !said_not;
  if (status == "partial") return data.is_object() && flag != data.end() && flag->is_boolean() && flag->get<bool>();
  return false;
}

// ---- claim reading -------------------------------------------------------

const char* const SEND_VERBS = "(?:sent|e-?mailed|mailed|messaged|texted|forwarded|delivered)";
const char* const CALENDAR_VERBS =
    "(?:booked|scheduled|(?:added|put|placed|entered)\\b[^.!?\\n]{0,60}?\\b(?:calendar|agenda|diary))";
const char* const DELETE_VERBS = "(?:deleted|removed|cancell?ed|erased|trashed)";
const char* const UNSUBSCRIBE_VERBS = "(?:unsubscribed|opted\\s+(?:you\\s+)?out)";

// A completed deed: "I (have) (just) sent", "it has been sent", "it is now
// booked", or a sentence opened by the deed itself ("Sent: ...", "Booked!").
// A plain passive ("the meeting is scheduled for 3", "the parcel was
// delivered") reports a record, not a deed of this turn, and is no claim.
std::string cc_frame(const char* verbs) {
  const std::string adverbs = "(?:\\s+(?:just|now|already|also|successfully|gone\\s+ahead\\s+and|went\\s+ahead\\s+and))*";
  const std::string done = "(?:\\s+(?:now|just|already|successfully|all))";
  return std::string("(?:\\b(?:I|we)(?:['\\x{2019}]ve|['\\x{2019}]d|\\s+have|\\s+had)?") + adverbs + "\\s+" + verbs +
         "\\b|\\b(?:has|have|['\\x{2019}]s)" + done + "*\\s+been" + done + "*\\s+" + verbs +
         "\\b|\\b(?:was|were|is|are|['\\x{2019}]s)" + done + "+\\s+" + verbs + "\\b|^\\W*(?:all\\s+)?" +
         verbs + "\\b\\s*(?:[:!.,;\\x{2014}-]|$))";
}

struct ClaimPattern {
  const char* effect;
  Regex re;
};

const std::vector<ClaimPattern>& cc_patterns() {
  static const std::vector<ClaimPattern> p = [] {
    std::vector<ClaimPattern> v;
    v.push_back({EFFECT_SEND, Regex(cc_frame(SEND_VERBS), Regex::Caseless)});
    v.push_back({EFFECT_CALENDAR, Regex(cc_frame(CALENDAR_VERBS), Regex::Caseless)});
    v.push_back({EFFECT_DELETE, Regex(cc_frame(DELETE_VERBS), Regex::Caseless)});
    v.push_back({EFFECT_UNSUBSCRIBE, Regex(cc_frame(UNSUBSCRIBE_VERBS), Regex::Caseless)});
    return v;
  }();
  return p;
}

// A denial, plan or condition before the deed's verb claims nothing
// ("I have not sent", "I can send", "if you approve, I'll have it sent").
bool cc_hedged(std::string_view before_verb) {
  static const Regex no(
      "\\b(?:not|never|no|nothing|cannot|unless|will|would|could|can|shall|should|may|might|going\\s+to|once|if|"
      "ready\\s+to|want\\s+me|after|until|when)\\b|n['\\x{2019}]t\\b|['\\x{2019}]ll\\b",
      Regex::Caseless);
  return no.search(before_verb);
}

// Sentences with their trailing blank, so the text can be put back together.
std::vector<std::pair<std::string, std::string>> cc_sentences(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0, i = 0;
  auto flush = [&](std::size_t end, std::size_t next) {
    out.emplace_back(text.substr(start, end - start), text.substr(end, next - end));
    start = next;
  };
  while (i < text.size()) {
    const char c = text[i];
    const bool stop = c == '.' || c == '!' || c == '?';
    if (c == '\n' || (stop && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n' || text[i + 1] == '\t'))) {
      std::size_t end = c == '\n' ? i : i + 1;
      std::size_t next = end;
      while (next < text.size() && (text[next] == ' ' || text[next] == '\n' || text[next] == '\t')) ++next;
      flush(end, next);
      i = next;
      continue;
    }
    ++i;
  }
  if (start < text.size()) out.emplace_back(text.substr(start), "");
  return out;
}

std::string cc_nothing(const std::string& effect) {
  if (effect == EFFECT_SEND) return "Nothing was sent.";
  if (effect == EFFECT_CALENDAR) return "Nothing was added to your calendar.";
  if (effect == EFFECT_DELETE) return "Nothing was deleted.";
  return "You were not unsubscribed from anything.";
}

std::string cc_refused(const std::string& effect, const std::string& reason) {
  std::string head = effect == EFFECT_SEND       ? "That was not sent"
                     : effect == EFFECT_CALENDAR ? "That was not added to your calendar"
                     : effect == EFFECT_DELETE   ? "That was not deleted"
                                                 : "You were not unsubscribed";
  if (reason.empty()) return head + ".";
  std::string r = reason;
  while (!r.empty() && (r.back() == '.' || r.back() == ' ')) r.pop_back();
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z')) r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return head + ": " + r + ".";
}

// What the receipts of one effect say instead of an unbacked claim.
std::string cc_truth(const std::string& effect, const std::vector<Receipt>& receipts) {
  for (const auto& r : receipts)
    if (r.effect == effect && r.state == Receipt::State::Waiting) return DRAFT_WAITS;
  for (const auto& r : receipts)
    if (r.effect == effect && r.state == Receipt::State::Refused) return cc_refused(effect, r.reason);
  return cc_nothing(effect);
}

}  // namespace

ordered_json Replacement::as_dict() const {
  return ordered_json{{"effect", effect}, {"claim", claim}, {"replacement", replacement}};
}

std::vector<Receipt> receipts_of(const operator_store::OperatorRun& run) {
  std::vector<Receipt> out;
  for (const auto& step : run.steps) {
    if (!step.mutation) continue;
    const std::string effect = cc_effect_of_tool(step.name);
    if (effect.empty()) {
      // An inside change (a memory, a preference, parked work) may be what
      // "removed" speaks of.
      if (turn::executed_effect_step(step)) out.push_back({EFFECT_INSIDE, Receipt::State::Executed, ""});
      continue;
    }
    Receipt r;
    r.effect = effect;
    if (!step.result || !step.result->is_object()) {
      r.reason = "it did not finish";
      out.push_back(r);
      continue;
    }
    const auto& result = *step.result;
    const std::string status = util::text_of(result, "status");
    const ordered_json data = result.contains("data") ? result["data"] : ordered_json::object();
    if (cc_executed(status, data))
      r.state = Receipt::State::Executed;
    else if (cc_waiting(status, data))
      r.state = Receipt::State::Waiting;
    else
      r.reason = cc_reason(status, result);
    out.push_back(r);
  }
  return out;
}

std::string claimed_effect(const std::string& raw) {
  const std::string sentence = privacy::valid_utf8(raw);
  const std::string trimmed = privacy::strip(sentence);
  if (!trimmed.empty() && trimmed.back() == '?') return "";   // a question claims nothing
  for (const auto& p : cc_patterns()) {
    privacy::Match m;
    if (p.re.search(sentence, m) && !cc_hedged(std::string_view(sentence).substr(0, m.end()))) return p.effect;
  }
  return "";
}

Checked check(const std::string& reply, const std::vector<Receipt>& receipts) {
  Checked out;
  std::vector<std::string> emitted;
  std::string text;
  for (const auto& [sentence, gap] : cc_sentences(reply)) {
    const std::string effect = claimed_effect(sentence);
    const bool backed =
        !effect.empty() && std::any_of(receipts.begin(), receipts.end(), [&](const Receipt& r) {
          return r.state == Receipt::State::Executed &&
                 (r.effect == effect || (effect == EFFECT_DELETE && r.effect == EFFECT_INSIDE));
        });
    if (effect.empty() || backed) {
      text += sentence + gap;
      continue;
    }
    const std::string truth = cc_truth(effect, receipts);
    out.replaced.push_back({effect, privacy::strip(sentence), truth});
    if (std::find(emitted.begin(), emitted.end(), truth) != emitted.end()) continue;
    emitted.push_back(truth);
    text += truth + (gap.empty() ? std::string() : gap);
  }
  out.reply = out.replaced.empty() ? reply : privacy::strip(text);
  return out;
}

std::string without_machine_text(const std::string& text) {
  static const Regex fenced("```.*?(?:```|$)|\\[\\[[^\\]]*\\]\\]", Regex::DotAll);
  const std::string unfenced = fenced.replace(privacy::valid_utf8(text), " ");
  std::string out;
  std::size_t i = 0;
  while (i < unfenced.size()) {
    const char c = unfenced[i];
    if (c == '{' || c == '[') {
      // The balanced span from here, strings respected; dropped when it is JSON.
      int depth = 0;
      bool in_string = false, escaped = false;
      std::size_t j = i;
      for (; j < unfenced.size(); ++j) {
        const char d = unfenced[j];
        if (in_string) {
          if (escaped) escaped = false;
          else if (d == '\\') escaped = true;
          else if (d == '"') in_string = false;
          continue;
        }
        if (d == '"') in_string = true;
        else if (d == '{' || d == '[') ++depth;
        else if ((d == '}' || d == ']') && --depth == 0) break;
      }
      if (j < unfenced.size()) {
        const auto parsed = ordered_json::parse(unfenced.substr(i, j - i + 1), nullptr, false);
        if (!parsed.is_discarded() && parsed.is_structured()) {
          out += ' ';
          i = j + 1;
          continue;
        }
      } else if (c == '{') {
        break;   // an object cut off mid-way is a tool call the model did not finish
      }
    }
    out += c;
    ++i;
  }
  static const Regex blanks("\\s+");
  return privacy::strip(blanks.replace(out, " "));
}

}  // namespace kavio::chat::claims_check
