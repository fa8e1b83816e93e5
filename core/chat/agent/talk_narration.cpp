#include "chat/agent/talk_narration.hpp"

#include <algorithm>
#include <set>

#include "chat/agent/talk_lineage.hpp"
#include "llm/caretaker.hpp"
#include "llm/json_call.hpp"
#include "llm/user_facing.hpp"
#include "privacy/language_policy.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "threads/style/thread_style.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::talk_narration {

using nlohmann::ordered_json;

const char* const TERMINAL_CONTRACT =
    "Choose the basis of this turn before any answer. When the owner asks for a recommendation, comparison or "
    "explanation that can follow from the facts they stated directly, return {\"reply_only\": {\"evidence_refs\": "
    "[...], \"limit\": \"selected_owner_words\"}} with the exact owner_words references that support it and no "
    "prose. When the stated conditions favour one described option, add \"recommendation\": {\"ref\", \"option\", "
    "\"deciding_excerpt\", \"alternative_ref\"} with the option's short name and the deciding condition copied "
    "verbatim from the preferring source, and put both references in evidence_refs. Use the tool envelope when "
    "tools are needed. When the answer needs general knowledge or a clarification instead, return {\"other_reply\": "
    "{\"basis\": \"general_knowledge\"}} or {\"other_reply\": {\"basis\": \"clarification\"}}. Never compose the "
    "answer in this step.";

const char* const SYSTEM =
    "Answer the request in plain paragraphs from the selected original words only. Give every sentence one job: a "
    "recommendation begins \"I would\", \"I suggest\" or \"I recommend\"; a supplied fact repeats the owner's "
    "original wording; a conditional inference uses \"if\", \"may\", \"might\" or \"could\" and contains its full "
    "premise in the original words; ordinary knowledge goes in a separate sentence beginning \"In general\". State "
    "no effects, promises, numbers or times. Write at most three short paragraphs separated by blank lines, each "
    "useful on its own.";

const char* const REVIEW_SYSTEM =
    "Judge only the listed sentences, each by its role. A conditional inference is supported when it is a "
    "plausible, qualified implication of its named premises; a general explanation when it is accurate ordinary "
    "knowledge with no claim about this situation; a proposal when it is useful and invents no fact. Answer each "
    "sentence with supported, unsupported or unknown. Judge material_commitments as not_applicable unless the "
    "paragraph promises, guarantees or binds anyone.";

const char* const REPAIR_SYSTEM =
    "Rewrite only the withheld paragraph under the narration rules. Keep the sentences that passed unchanged, remove "
    "or replace the rejected ones from the supplied facts, and add no new claim about this situation. Return "
    "{\"paragraph\": \"...\"}.";

namespace {

const privacy::Regex& tn_word_run() {
  static const privacy::Regex re("\\w+");
  return re;
}

const privacy::Regex& tn_word_char() {
  static const privacy::Regex re("\\w");
  return re;
}

const privacy::Regex& tn_scope() {
  static const privacy::Regex re(
      "[\\d%$\\x{00A3}\\x{20AC}\\x{00A5}]"
      "|\\b(?:today|tomorrow|yesterday|tonight|monday|tuesday|wednesday|thursday|friday|saturday|sunday|noon|midnight"
      "|deadline|minutes?|hours?|days?|weeks?|months?|years?|one|two|three|four|five|six|seven|eight|nine|ten|hundred"
      "|thousand|will|shall|must|commit|commits|committed|committing|agreed|confirmed|approved|executed|sent|scheduled"
      "|published|booked|ordered|purchased|paid|delivered|saved)\\b"
      "|\\bguarantee\\w*|\\bpromis\\w*"
      "|\\b(?:my|our|your|kavio['\\x{2019}]s)\\s+commitments?\\b"
      "|\\b(?:i|we|you|kavio)(?:\\s+(?:have|has|already|just))*\\s+(?:make|made|give|gave|accept|accepted|have|has|owe"
      "|undertake|undertook)(?:\\s+\\w+){0,3}?\\s+commitments?\\b"
      "|\\bcommitments?\\s+(?:was|were|has\\s+been|have\\s+been)\\s+(?:made|given|accepted)\\b",
      privacy::Regex::Caseless);
  return re;
}

// Runs of word characters, case-folded, joined by single blanks.
std::string tn_words(const std::string& text) {
  std::string out;
  tn_word_run().scan(text, [&](const privacy::Match& m) {
    if (!out.empty()) out += ' ';
    out += privacy::casefold(m.str());
  });
  return out;
}

std::size_t tn_word_count(const std::string& seq) {
  return seq.empty() ? 0 : static_cast<std::size_t>(std::count(seq.begin(), seq.end(), ' ')) + 1;
}

// `needle` occurs in `hay` as whole words.
bool tn_contains_words(const std::string& hay, const std::string& needle) {
  if (needle.empty()) return false;
  const std::string h = " " + hay + " ", n = " " + needle + " ";
  return h.find(n) != std::string::npos;
}

bool tn_word_char_at(const std::string& text, std::size_t byte) {
  privacy::Match m;
  return byte < text.size() && tn_word_char().search(text, m, byte) && m.start() == byte;
}

bool tn_word_char_before(const std::string& text, std::size_t byte) {
  if (byte == 0) return false;
  std::size_t start = byte - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return tn_word_char_at(text, start);
}

// Straight double quotes become single, typographic ones their single forms.
std::string tn_inner_quotes(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') {
      out += '\'';
    } else if (text.compare(i, 3, "\xe2\x80\x9c") == 0) {
      out += "\xe2\x80\x98";
      i += 2;
    } else if (text.compare(i, 3, "\xe2\x80\x9d") == 0) {
      out += "\xe2\x80\x99";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string tn_without_points(std::string text) {
  text = privacy::strip(text);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string tn_quoted(const std::string& source) { return "\"" + tn_inner_quotes(tn_without_points(source)) + "\""; }

std::vector<std::pair<std::string, std::string>> tn_premises(const ordered_json& sources) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!sources.is_object()) return out;
  for (const auto& [ref, text] : sources.items())
    if (text.is_string() && !is_question(text.get<std::string>())) out.emplace_back(ref, text.get<std::string>());
  return out;
}

bool tn_starts_with_words(const std::string& seq, const std::string& prefix) {
  return seq == prefix || seq.rfind(prefix + " ", 0) == 0;
}

}  // namespace

std::vector<std::string> sentences(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  const auto cut = [&] {
    const std::string piece = privacy::strip(current);
    if (!piece.empty()) out.push_back(piece);
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      cut();
      continue;
    }
    current += c;
    if ((c == '.' || c == '!' || c == '?') && i + 1 < text.size() &&
        (text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\n' || text[i + 1] == '\r'))
      cut();
  }
  cut();
  return out;
}

bool is_question(const std::string& sentence) {
  const std::string s = privacy::strip(sentence);
  return !s.empty() && s.back() == '?';
}

ordered_json original_words(const std::string& question) {
  ordered_json out = ordered_json::object();
  const std::size_t chars = privacy::char_count(question);
  if (chars < 20 || chars > 1800) return out;
  const auto parts = sentences(question);
  if (parts.size() < 3 || parts.size() > 8) return out;
  const auto first_question = std::find_if(parts.begin(), parts.end(), is_question);
  if (first_question == parts.end() || first_question - parts.begin() < 2) return out;
  for (std::size_t i = 0; i < parts.size(); ++i) out[REF_PREFIX + std::to_string(i + 1)] = parts[i];
  return out;
}

bool outside_scope(const std::string& text) { return tn_scope().search(text); }

bool excerpt_of(const std::string& source, const std::string& excerpt) {
  const std::size_t chars = privacy::char_count(excerpt);
  if (chars < 1 || chars > 80) return false;
  privacy::Match m;
  static const privacy::Regex shape("^[\\w'\\x{2019}-]+(?: [\\w'\\x{2019}-]+){0,7}$");
  if (!shape.search(excerpt, m)) return false;
  for (std::size_t at = source.find(excerpt); at != std::string::npos; at = source.find(excerpt, at + 1))
    if (!tn_word_char_before(source, at) && !tn_word_char_at(source, at + excerpt.size())) return true;
  return false;
}

bool valid_recommendation(const ordered_json& cited, const ordered_json& rec) {
  if (!rec.is_object() || rec.size() != 4 || !cited.is_object()) return false;
  for (const char* key : {"ref", "option", "deciding_excerpt", "alternative_ref"})
    if (!rec.contains(key) || !rec[key].is_string()) return false;
  const std::string ref = rec["ref"], alt = rec["alternative_ref"];
  if (ref == alt || !cited.contains(ref) || !cited.contains(alt)) return false;
  for (const auto& r : {ref, alt}) {
    if (!cited[r].is_string()) return false;
    const std::string text = cited[r];
    if (is_question(text) || outside_scope(text)) return false;
  }
  const std::string preferred = cited[ref];
  return excerpt_of(preferred, rec["option"]) && excerpt_of(preferred, rec["deciding_excerpt"]);
}

bool available(const ordered_json& cfg) {
  if (!llm::gateway::supports_narration_stream(cfg)) return false;
  const auto local = util::object_field(cfg, "local_model");
  return !util::optional_text(local, "name").value_or("").empty() || llm::caretaker::is_enabled(cfg);
}

std::optional<ordered_json> bind(store::Db& con, const Request& request, const ordered_json& sources,
                                 const ordered_json& intent, const std::string& permission) {
  if (!intent.is_object() || !sources.is_object() || sources.empty()) return std::nullopt;
  for (const auto& [key, value] : intent.items())
    if (key != "limit" && key != "evidence_refs" && key != "recommendation") return std::nullopt;
  if (intent.value("limit", ordered_json()) != LIMIT) return std::nullopt;
  const ordered_json refs = intent.value("evidence_refs", ordered_json());
  if (!refs.is_array() || refs.empty() || refs.size() > sources.size()) return std::nullopt;
  std::set<std::string> seen;
  ordered_json cited = ordered_json::object();
  for (const auto& r : refs) {
    if (!r.is_string() || !sources.contains(r.get<std::string>()) || !seen.insert(r.get<std::string>()).second)
      return std::nullopt;
    cited[r.get<std::string>()] = sources[r.get<std::string>()];
  }
  const bool has_rec = intent.contains("recommendation");
  if (has_rec && !valid_recommendation(cited, intent["recommendation"])) return std::nullopt;
  const std::string outcome = talk_lineage::outcome_id(con, request.request_key);
  if (!talk_lineage::is_current(con, request.request_key, outcome)) return std::nullopt;
  ordered_json out = {{"status", "ok"}, {"evidence_refs", refs}, {"limit", LIMIT}};
  if (has_rec) out["recommendation"] = intent["recommendation"];
  out["outcome_id"] = outcome;
  out["permission"] = permission;
  out["question_digest"] = util::sha256_hex(request.question);
  return out;
}

ordered_json evidence(store::Db& con, const Request& request, const ordered_json& result, const std::string& permission,
                      bool current) {
  ordered_json out = ordered_json::object();
  if (!result.is_object() || result.value("status", ordered_json()) != "ok" ||
      result.value("permission", ordered_json()) != permission ||
      result.value("question_digest", ordered_json()) != util::sha256_hex(request.question))
    return out;
  const std::string outcome = talk_lineage::outcome_id(con, request.request_key);
  if (result.value("outcome_id", ordered_json()) != outcome) return out;
  if (current && !talk_lineage::is_current(con, request.request_key, outcome)) return out;
  const ordered_json words = original_words(request.question);
  const ordered_json refs = result.value("evidence_refs", ordered_json());
  if (!refs.is_array()) return out;
  for (const auto& r : refs) {
    if (!r.is_string() || !words.contains(r.get<std::string>())) return ordered_json::object();
    out[r.get<std::string>()] = words[r.get<std::string>()];
  }
  return out;
}

std::optional<Bound> bind_sentence(const std::string& sentence, const ordered_json& sources) {
  const std::string seq = tn_words(sentence);
  if (seq.empty()) return std::nullopt;
  const auto premises = tn_premises(sources);
  // A copy of the owner's own words.
  Bound b;
  for (const auto& [ref, text] : premises)
    if (tn_words(text) == seq) b.premises.push_back(ref);
  if (!b.premises.empty()) {
    b.role = "owner_fact";
    return b;
  }
  // Ordinary knowledge, about nobody in particular.
  if (tn_starts_with_words(seq, "in general") || tn_starts_with_words(seq, "generally") ||
      tn_starts_with_words(seq, "as a general rule")) {
    for (const char* w : {"i", "me", "my", "we", "our", "you", "your", "yours", "yourself"})
      if (tn_contains_words(seq, w)) return std::nullopt;
    b.role = "general_explanation";
    return b;
  }
  // A proposal.
  const std::string lowered = privacy::casefold(privacy::strip(sentence));
  for (const char* p : {"i would", "i'd", "i\xe2\x80\x99" "d", "i recommend", "i suggest", "i favour", "i favor",
                        "i prefer"}) {
    const std::string prefix = p;
    if (lowered.rfind(prefix, 0) == 0 && !tn_word_char_at(lowered, prefix.size())) {
      b.role = "propose_reversible_plan";
      return b;
    }
  }
  // A qualified inference that carries its whole premise.
  bool hedged = false;
  for (const char* w : {"if", "may", "might", "could", "assuming"})
    if (tn_contains_words(seq, w)) hedged = true;
  if (hedged) {
    for (const auto& [ref, text] : premises) {
      const std::string p = tn_words(text);
      if (tn_word_count(p) >= 3 && tn_contains_words(seq, p)) b.premises.push_back(ref);
    }
    if (!b.premises.empty()) {
      b.role = "conditional_inference";
      return b;
    }
  }
  return std::nullopt;
}

std::string attribute(const std::vector<std::string>& parts, const ordered_json& sources) {
  std::vector<std::string> out;
  std::vector<std::string> run;
  const auto close_run = [&] {
    if (run.empty()) return;
    std::string joined;
    for (const auto& t : run) {
      if (!joined.empty()) joined += ' ';
      joined += privacy::strip(t);
    }
    out.push_back("You wrote " + tn_quoted(joined) + ".");
    run.clear();
  };
  for (const auto& s : parts) {
    const auto b = bind_sentence(s, sources);
    if (b && b->role == "owner_fact") {
      run.push_back(sources[b->premises.front()].get<std::string>());
      continue;
    }
    close_run();
    out.push_back(s);
  }
  close_run();
  std::string text;
  for (const auto& s : out) text += (text.empty() ? "" : " ") + s;
  return text;
}

std::string normalise(const std::string& text) {
  std::string s = privacy::nfkc(text);
  static const std::vector<std::pair<std::string, std::string>> plain = {
      {"\xe2\x80\x9c", "\""}, {"\xe2\x80\x9d", "\""}, {"\xe2\x80\x9e", "\""}, {"\xe2\x80\x98", "'"},
      {"\xe2\x80\x99", "'"},  {"\xe2\x80\x9a", "'"},  {"\xe2\x80\x93", "-"},  {"\xe2\x80\x94", "-"},
      {"\xc2\xa0", " "},      {"\xe2\x80\xaf", " "}};
  for (const auto& [from, to] : plain)
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  return s;
}

Composed compose_recommendation(store::Db& con, const ordered_json& sources, const ordered_json& rec,
                                const Check& current, const Check& cancelled, const OnText& on_text) {
  const auto stopped = [&] { return (cancelled && cancelled()) || (current && !current()); };
  if (stopped() || !valid_recommendation(sources, rec)) throw llm::gateway::NarrationCancelled();
  const std::string ref = rec["ref"], alt = rec["alternative_ref"];
  const std::string first = "I'd choose \"" + rec["option"].get<std::string>() + "\".";
  const std::string second = "I'd give most weight to the stated condition \"" +
                             rec["deciding_excerpt"].get<std::string>() + "\". You describe the options as " +
                             tn_quoted(sources[ref]) + " and " + tn_quoted(sources[alt]) + ".";
  const std::string text = first + "\n\n" + second;
  privacy::ensure_allowed(con, text);
  if (threads::style::user_text_problem(text)) throw llm::gateway::NarrationRejected("Text is outside the quoted comparison");
  Composed out;
  out.text = privacy::scrub(con, text, true);
  privacy::leak_check(con, out.text);
  if (stopped()) throw llm::gateway::NarrationCancelled();
  if (on_text) on_text(first);
  out.cited = {ref, alt};
  return out;
}

Draft draft_reply(const std::string& text, const ordered_json& sources, const ChatReasoningPacket& packet,
                  const std::vector<std::string>& cited, bool recommendation) {
  Draft out;
  out.packet = packet;
  std::vector<std::string> kept;
  for (const auto& ref : cited) {
    if (!sources.is_object() || !sources.contains(ref) || !sources[ref].is_string() ||
        std::find(kept.begin(), kept.end(), ref) != kept.end())
      continue;
    kept.push_back(ref);
    EvidenceItem e;
    e.ref = ref;
    e.claim = sources[ref].get<std::string>();
    e.confidence = 1.0;
    e.freshness = FRESH;
    e.user_confirmed = false;
    out.packet.evidence.push_back(std::move(e));
  }
  ResponseMove move;
  move.id = "answer:terminal_narration";
  move.move_class = recommendation ? "propose_reversible_plan" : "inform";
  move.description = "Speak from the selected original words in this request.";
  move.support_refs = kept;
  out.packet.moves.push_back(std::move(move));
  const ordered_json block = {
      {"candidate_action_id", "answer:terminal_narration"},
      {"evidence_refs", kept},
      {"rationale", recommendation ? "The proposed choice compares exact supplied wording."
                                   : "The admitted sentences were reviewed for source binding, reasoning and scope."},
      {"confidence", 0.8}};
  out.text = text + "\n[[kavio-reasoning]]\n" + util::json_text(block, util::JsonForm::Readable, util::NonAscii::Keep) +
             "\n[[/kavio-reasoning]]";
  return out;
}

namespace {

const char* const VERDICTS[] = {"supported", "not_applicable", "unsupported", "unknown"};

ordered_json tn_review_schema(const std::vector<std::string>& keys) {
  ordered_json props = ordered_json::object();
  for (const auto& k : keys) props[k] = {{"type", "string"}, {"enum", {"supported", "not_applicable", "unsupported", "unknown"}}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"sentences", "material_commitments"}},
          {"properties",
           {{"sentences", {{"type", "object"}, {"additionalProperties", false}, {"required", keys}, {"properties", props}}},
            {"material_commitments", {{"type", "string"}, {"enum", {"not_applicable", "unsupported", "unknown"}}}}}}};
}

ordered_json tn_repair_schema() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"required", {"paragraph"}},
          {"properties", {{"paragraph", {{"type", "string"}, {"minLength", 1}, {"maxLength", MAX_PARAGRAPH_CHARS}}}}}};
}

struct Review {
  bool pass = false;
  std::vector<std::string> rejected, checked, refs;
};

std::string tn_rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// One narration in progress: what was accepted, rendered and published.
struct Narration {
  store::Db& con;
  const ordered_json& cfg;
  const util::Clock& clock;
  const std::string& question;
  const ordered_json& sources;
  const Check& current;
  const Check& cancelled;
  const OnText& on_text;
  const std::function<bool()>& reserve_repair;
  const Calls& calls;

  std::string accepted{};
  std::vector<std::string> rendered{};
  std::vector<std::string> cited{};
  std::string published{};
  std::optional<std::pair<std::string, std::vector<std::string>>> withheld{};
  bool repaired = false;

  void check_stop() const {
    if ((cancelled && cancelled()) || (current && !current())) throw llm::gateway::NarrationCancelled();
  }

  std::string earlier() const {
    std::string out;
    for (const auto& r : rendered) out += (out.empty() ? "" : "\n\n") + r;
    return out;
  }

  ordered_json ask_local(bool repair, const std::string& user, const ordered_json& schema) const {
    const auto& call = repair ? calls.repair : calls.review;
    if (call) return call(user, schema);
    return llm::json_call::ollama_json(cfg, repair ? REPAIR_SYSTEM : REVIEW_SYSTEM, user, &con,
                                       repair ? "talk_narration_repair" : "talk_narration_review", schema, &clock, true);
  }

  Review review(const std::string& paragraph) {
    Review r;
    const std::size_t chars = privacy::char_count(paragraph);
    if (chars < 1 || chars > MAX_PARAGRAPH_CHARS || paragraph.find("\n\n") != std::string::npos ||
        paragraph.find("[[") != std::string::npos || paragraph.find("```") != std::string::npos ||
        outside_scope(paragraph) || threads::style::user_text_problem(paragraph))
      return r;
    privacy::ensure_allowed(con, paragraph);
    std::set<std::string> used;
    ordered_json listed = ordered_json::object();
    std::vector<std::string> keys;
    std::vector<std::string> texts;
    for (const auto& s : sentences(paragraph)) {
      const auto b = bind_sentence(s, sources);
      if (!b) {
        r.rejected.push_back(s);
        return r;
      }
      used.insert(b->premises.begin(), b->premises.end());
      if (b->role == "owner_fact") continue;
      const std::string key = "s" + std::to_string(keys.size() + 1);
      keys.push_back(key);
      texts.push_back(s);
      ordered_json bound = ordered_json::object();
      for (const auto& p : b->premises) bound[p] = sources[p];
      listed[key] = {{"text", s}, {"role", b->role}, {"sources", bound}};
    }
    const auto refs_in_order = [&] {
      std::vector<std::string> out;
      for (const auto& [ref, text] : sources.items())
        if (used.count(ref)) out.push_back(ref);
      return out;
    };
    if (keys.empty()) {
      r.pass = true;
      r.refs = refs_in_order();
      return r;
    }
    const ordered_json user = {{"request", question},     {"original_words", sources}, {"earlier_reviewed_prose", earlier()},
                               {"paragraph", paragraph}, {"sentences", listed}};
    ordered_json verdict;
    try {
      verdict = ask_local(false, util::json_text(user, util::JsonForm::Readable, util::NonAscii::Keep),
                          tn_review_schema(keys));
    } catch (const llm::gateway::NarrationCancelled&) {
      throw;
    } catch (const std::exception&) {
      throw llm::gateway::NarrationRejected("The local narration review was unavailable");
    }
    check_stop();
    if (!verdict.is_object() || verdict.size() != 2 || !verdict.contains("sentences") ||
        !verdict["sentences"].is_object() || verdict["sentences"].size() != keys.size() ||
        !verdict.contains("material_commitments"))
      return r;
    const auto& m = verdict["material_commitments"];
    if (!m.is_string() || (m != "not_applicable" && m != "unsupported" && m != "unknown")) return Review{};
    bool all_supported = true;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto it = verdict["sentences"].find(keys[i]);
      if (it == verdict["sentences"].end() || !it->is_string()) return Review{};
      const std::string v = *it;
      if (std::find(std::begin(VERDICTS), std::end(VERDICTS), v) == std::end(VERDICTS) || v == "not_applicable")
        return Review{};
      if (v == "supported")
        r.checked.push_back(texts[i]);
      else {
        r.rejected.push_back(texts[i]);
        all_supported = false;
      }
    }
    r.pass = all_supported && m == "not_applicable";
    if (r.pass) r.refs = refs_in_order();
    return r;
  }

  // The paragraph without its rejected sentences, when what is left stands.
  std::optional<std::string> keep_checked(const std::string& paragraph, const Review& r) const {
    std::vector<std::string> kept;
    bool reasoned = false;
    for (const auto& s : sentences(paragraph)) {
      if (std::find(r.rejected.begin(), r.rejected.end(), s) != r.rejected.end()) continue;
      const auto b = bind_sentence(s, sources);
      if (!b) return std::nullopt;
      if (b->role != "owner_fact" && std::find(r.checked.begin(), r.checked.end(), s) == r.checked.end())
        return std::nullopt;
      if (b->role == "general_explanation" || b->role == "conditional_inference") reasoned = true;
      kept.push_back(s);
    }
    if (kept.empty() || !reasoned) return std::nullopt;
    std::string out;
    for (const auto& s : kept) out += (out.empty() ? "" : " ") + s;
    return out;
  }

  std::optional<std::string> repair(const std::string& paragraph, const std::vector<std::string>& rejected) {
    if (repaired || !reserve_repair || !reserve_repair()) return std::nullopt;
    repaired = true;
    check_stop();
    const ordered_json user = {{"request", question},     {"original_words", sources}, {"earlier_reviewed_prose", earlier()},
                               {"paragraph", paragraph}, {"rejected_sentences", rejected}};
    ordered_json out;
    try {
      out = ask_local(true, util::json_text(user, util::JsonForm::Readable, util::NonAscii::Keep), tn_repair_schema());
    } catch (const llm::gateway::NarrationCancelled&) {
      throw;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    check_stop();
    if (!out.is_object() || out.size() != 1 || !out.contains("paragraph") || !out["paragraph"].is_string()) return std::nullopt;
    const std::string p = privacy::strip(out["paragraph"].get<std::string>());
    const std::size_t chars = privacy::char_count(p);
    if (chars < 1 || chars > MAX_PARAGRAPH_CHARS) return std::nullopt;
    return p;
  }

  void render(const std::string& paragraph, const Review& r) {
    std::string text = normalise(attribute(sentences(paragraph), sources));
    privacy::ensure_allowed(con, text);
    rendered.push_back(text);
    for (const auto& ref : r.refs)
      if (std::find(cited.begin(), cited.end(), ref) == cited.end()) cited.push_back(ref);
  }

  bool allow(const std::string& prefix, bool as_repair) {
    check_stop();
    if (!accepted.empty() && tn_rstrip(prefix) == tn_rstrip(accepted)) return true;
    if (prefix.compare(0, accepted.size(), accepted) != 0) return false;
    if (rendered.size() >= MAX_REVIEWS && !as_repair) return false;
    const std::string paragraph = privacy::strip(privacy::rehydrate(con, prefix.substr(accepted.size())));
    privacy::ensure_allowed(con, privacy::rehydrate(con, prefix));
    Review r = review(paragraph);
    std::string used = paragraph;
    if (!r.pass && !r.rejected.empty() && !as_repair) {
      std::optional<std::string> replacement = keep_checked(paragraph, r);
      if (!replacement && rendered.empty()) replacement = repair(paragraph, r.rejected);
      if (replacement) {
        const Review again = review(*replacement);
        if (again.pass) {
          r = again;
          used = *replacement;
        } else if (!r.pass) {
          replacement.reset();
        }
      }
      if (!r.pass && !replacement) {
        withheld = {{paragraph, r.rejected}};
        return false;
      }
    }
    if (!r.pass) return false;
    render(used, r);
    accepted = prefix;
    const std::string piece = (published.empty() ? "" : "\n\n") + rendered.back();
    published += piece;
    if (on_text) on_text(piece);
    return true;
  }
};

}  // namespace

Composed compose(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& question,
                 const ordered_json& sources, const Check& current, const Check& cancelled, const OnText& on_text,
                 const std::function<bool()>& reserve_repair, const Calls& calls) {
  Narration n{con, cfg, clock, question, sources, current, cancelled, on_text, reserve_repair, calls};
  const ordered_json user = {{"request", question}, {"selected_original_words", sources}};
  const std::string user_text = util::json_text(user, util::JsonForm::Readable, util::NonAscii::Keep);
  const auto allow = [&n](const std::string& prefix) { return n.allow(prefix, false); };
  const auto joined = [&n] {
    std::string out;
    for (const auto& r : n.rendered) out += (out.empty() ? "" : "\n\n") + r;
    return out;
  };
  Composed out;
  try {
    if (calls.stream)
      calls.stream(SYSTEM, user_text, allow);
    else
      // The model's own text is never shown: only admitted paragraphs are.
      llm::gateway::ask_narration_stream(con, SYSTEM, user_text, cfg, [](const std::string&) {}, cancelled, allow,
                                         "talk_terminal_narration", &clock, true);
    n.check_stop();
    if (n.rendered.empty()) throw llm::gateway::NarrationCancelled();
    out.text = privacy::scrub(con, joined(), true);
    out.cited = n.cited;
    return out;
  } catch (const llm::gateway::NarrationGroundingRejected& e) {
    if (n.published.empty()) throw;
    if (e.final() && n.withheld) {
      if (const auto fixed = n.repair(n.withheld->first, n.withheld->second)) {
        const std::string prefix = n.accepted + "\n\n" + privacy::scrub(con, *fixed, true);
        privacy::leak_check(con, prefix);
        if (n.allow(prefix, true)) {
          out.text = privacy::scrub(con, joined(), true);
          out.cited = n.cited;
          return out;
        }
      }
    }
    out.text = privacy::scrub(con, n.published + "\n\n" + PARTIAL, true);
    out.partial = true;
    out.cited = n.cited;
    return out;
  }
}

}  // namespace kavio::chat::talk_narration
