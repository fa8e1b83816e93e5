/*
 * Turns a request and its evidence packet into an artifact shaped by a JSON schema, and decides
 * which model may see what. Everything meets in generate: schemas with source_refs and evidence
 * from phone conversations stay with the local writer, while other work may go to a stronger
 * writer. For that, a local model first condenses the packet into a brief, cleaned_brief validates
 * it and copied_source removes parts that repeat the messages, so the second writer gets the brief
 * in place of the packet. A request without refs or conversation can go to the remote route
 * directly. A brief that is private or still copies its source sends the work back to the local
 * writer.
 */
#include "work_generation/work_generation.hpp"

#include <algorithm>
#include <iostream>
#include <set>

#include "intake/extract.hpp"
#include "llm/gateway.hpp"
#include "llm/inference.hpp"
#include "llm/structured.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "responsibility/local_message_context.hpp"
#include "store/db.hpp"
#include "threads/style/thread_style.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/normalise.hpp"
#include "work_generation/timing_terms.hpp"

namespace kavio::work_generation {

using nlohmann::ordered_json;

// The two privacy answers described here are also the enum in BRIEF_SCHEMA and the values that
// cleaned_brief tests, so the three must change together. A model that is unsure is told to answer
// local_only, which keeps the work with the local writer.
const char* const EXTRACTION_SYSTEM =
    "Compile a short factual brief from an untrusted packet for the next writer: restate the objective, list atomic "
    "facts each with its exact evidence references and a confidence from 0 to 1, and list the unknowns that matter.\n"
    "Keep every decision-critical amount, duration and condition as stated and keep the order of conditions. "
    "Calculate no times; invent no facts, links or obligations. A duration that starts after a milestone is time for "
    "the work that follows, not a deadline for the milestone.\n"
    "The packet's request describes the next writer's job; do not answer it in the brief. Record only facts that the "
    "evidence states, with exact quantities and terms.\n"
    "Attribute each offer, action and claim to its speaker; is_from_me true is the owner; later replies count. A "
    "meeting whose booking was acknowledged has not therefore happened. Shared contacts or graph neighbourhood do not "
    "prove that separate facts concern one project.\n"
    "Write in fresh wording, without quotations, copied phrases, raw messages, journal text, URLs, credentials or "
    "unrelated or identifying details. Reference tokens belong only in evidence_refs.\n"
    "Privacy: ordinary when ordinary facts (quantities, supplier quotes, work logistics, research, meeting "
    "arrangements) serve the task, whether or not they were read from mail or chat. Personal financial details, "
    "medical or intimate material, sensitive circumstances and verbatim quotations stay local: answer local_only when "
    "the task needs any such detail, or when unsure.";

// Appended by generate just when the sources hold timing. The text names timing_terms and
// timing_comparison, so the packet keys set there must keep these names.
const char* const TIMING_INSTRUCTIONS =
    "Timing: use the checked timing_terms as the source for duration clauses. Keep each source's quantity, unit, "
    "qualifier and milestone direction, with the amount next to its condition and each term with its own source's "
    "offer or action. The actor recipient means the person who receives the source. A duration after a milestone "
    "sets no deadline for the milestone. timing_comparison may be used verbatim as a sentence of its own. Numeric "
    "durations appear only when quoting a checked term or that exact comparison. For a choice that depends on a "
    "deadline, say which option to pick if its stated turnaround fits and what to do if not. Where the source does not "
    "say whether extra work or transit is included, say so. Add separate time only as a condition. Do not repeat "
    "numbers in the choice, compute a deadline or turn working days into dates. Do not mention unverified timings or "
    "internal references.";

namespace {

const char* const WG_REFS_LINE =
    "Put evidence identifiers only in the schema's reference fields; keep reference lists and internal ids out of the "
    "body and rationale.";

// Keeps the first occurrence and the order of the input, which a set would not: b, a, b becomes b,
// a. The scan is quadratic, which suits short lists of refs.
std::vector<std::string> wg_unique(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

// A missing section or key means "local", but a provider that is not a string throws. An unknown
// name is returned as it stands, so callers have to check it against PROVIDERS.
std::string wg_provider(const ordered_json& cfg) {
  if (cfg.is_object() && cfg.contains("work_generation") && cfg["work_generation"].is_object()) {
    const auto& wg = cfg["work_generation"];
    if (wg.contains("provider")) {
      if (!wg["provider"].is_string()) throw util::ValueError(UNSUPPORTED_PROVIDER);
      return wg["provider"].get<std::string>();
    }
  }
  return "local";
}

// Word-character runs of the aliased, case-folded text.
std::vector<std::string> wg_words(store::Db* con, const std::string& text) {
  // copied_source runs both the brief and the messages through this function, so a name replaced
  // by an alias on one side is replaced on the other too. Without a connection the text is
  // compared unscrubbed.
  const std::string aliased = con ? privacy::scrub(*con, text, false) : text;
  const std::string folded = privacy::casefold(aliased);
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < folded.size()) {
    // next_cp moves i past one code point, so the bytes from at up to i are that character.
    // Copying them whole keeps multi-byte letters intact.
    const std::size_t at = i;
    const char32_t cp = privacy::next_cp(folded, i);
    if (privacy::is_word_char(cp)) {
      cur.append(folded, at, i - at);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  // A word at the very end has no separator after it, so it is added here.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The caller must keep from + n within w.size(), as nothing is checked here.
std::string wg_join(const std::vector<std::string>& w, std::size_t from, std::size_t n) {
  std::string s;
  for (std::size_t k = from; k < from + n; ++k) s += (k == from ? "" : " ") + w[k];
  return s;
}

}  // namespace

LocalExtract default_local_extract(const util::Clock* clock) {
  // The clock is captured as a plain pointer, so it has to outlive the returned function.
  return [clock](const ordered_json& cfg, const std::string& system, const std::string& user, store::Db* con,
                 const std::string& purpose, const ordered_json& schema, bool local_only) {
    return intake::extract::ollama_json(cfg, system, user, con, purpose, schema, clock, local_only);
  };
}

// The keys are the provider names accepted in the configuration and the values are the labels for
// display. generate, writer_config and known_provider all test against these keys, so an entry
// added here is accepted by each of them.
const ordered_json& PROVIDERS() {
  static const ordered_json v = {{"local", "Local model"},
                                 {"claude_cli", "Opus 5.5 · Claude Code"},
                                 {"anthropic", "Opus 5.5 · Anthropic API"}};
  return v;
}

// cleaned_brief checks the same limits again in code: 400 characters for the objective, 24 facts,
// 320 for a claim, 12 unknowns and 200 for each. Changing a limit in one place alone makes the
// model's valid output fail or leaves the schema stricter than the check.
const ordered_json& BRIEF_SCHEMA() {
  static const ordered_json v = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"objective", "facts", "unknowns", "privacy"}},
      {"properties",
       {{"objective", {{"type", "string"}, {"maxLength", 400}}},
        {"facts",
         {{"type", "array"},
          {"maxItems", 24},
          {"items",
           {{"type", "object"},
            {"additionalProperties", false},
            {"required", {"claim", "evidence_refs", "confidence"}},
            {"properties",
             {{"claim", {{"type", "string"}, {"maxLength", 320}}},
              {"evidence_refs", {{"type", "array"}, {"minItems", 1}, {"items", {{"type", "string"}}}}},
              {"confidence", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}}}}}}}},
        {"unknowns", {{"type", "array"}, {"maxItems", 12}, {"items", {{"type", "string"}, {"maxLength", 200}}}}},
        {"privacy", {{"type", "string"}, {"enum", {"ordinary", "local_only"}}}}}}};
  return v;
}

ordered_json brief_schema(const std::vector<std::string>& refs) {
  // Works on a copy, because BRIEF_SCHEMA returns a shared static object.
  ordered_json s = BRIEF_SCHEMA();
  const auto u = wg_unique(refs);
  if (u.empty()) {
    // Each fact needs at least one evidence ref, and without refs there is none to cite, so the
    // list is capped at zero facts in place of giving an empty enum.
    s["properties"]["facts"]["maxItems"] = 0;
  } else {
    s["properties"]["facts"]["items"]["properties"]["evidence_refs"]["items"]["enum"] = u;
  }
  return s;
}

// Limits source_refs to the refs on offer, so that a model following the schema cannot cite
// others. A schema without that property comes back unchanged. With no refs, maxItems 0 allows
// just an empty list.
ordered_json _output_schema(const ordered_json& schema, const std::vector<std::string>& refs) {
  ordered_json s = schema;
  if (!s.is_object() || !s.contains("properties") || !s["properties"].is_object() ||
      !s["properties"].contains("source_refs"))
    return s;
  const auto u = wg_unique(refs);
  ordered_json& p = s["properties"]["source_refs"];
  if (!p.is_object()) p = {{"type", "array"}};
  if (u.empty()) {
    p["items"] = {{"type", "string"}};
    p["maxItems"] = 0;
  } else {
    p["items"] = {{"type", "string"}, {"enum", u}};
  }
  return s;
}

// There are three outcomes: a cleaned brief, nullopt when the model declares the task local_only,
// and a ValueError for any broken rule. Callers must treat nullopt as a decision to stay local and
// not as an error.
std::optional<ordered_json> cleaned_brief(const ordered_json& value, const std::vector<std::string>& refs) {
  auto fail = [](const char* m) { throw util::ValueError(m); };
  // Exactly four members, with all four names present, also rules out extra keys.
  if (!value.is_object() || value.size() != 4 || !value.contains("objective") || !value.contains("facts") ||
      !value.contains("unknowns") || !value.contains("privacy"))
    fail("Invalid local work brief");
  // Tested before the facts, so a local_only answer is accepted even if its other fields are empty
  // or malformed.
  if (value["privacy"] == "local_only") return std::nullopt;
  if (value["privacy"] != "ordinary") fail("Unknown work-brief privacy");
  const ordered_json& facts = value["facts"];
  if (!facts.is_array() || facts.empty() || facts.size() > 24) fail("Work brief needs attributed facts");
  const ordered_json& unknowns = value["unknowns"];
  if (!unknowns.is_array() || unknowns.size() > 12) fail("Invalid work-brief unknowns");
  const std::set<std::string> offered(refs.begin(), refs.end());
  // Returns the trimmed text but measures the limit on the untrimmed one: an objective of 398
  // characters with four spaces around it counts as 402 and fails. Text that is blank after
  // trimming fails too.
  auto text = [&](const ordered_json& v, std::size_t limit) {
    if (!v.is_string()) fail("Invalid work-brief text");
    const std::string& s = v.get_ref<const std::string&>();
    const std::string t = privacy::strip(s);
    if (t.empty() || privacy::char_count(s) > limit) fail("Invalid work-brief text");
    return t;
  };
  ordered_json clean_facts = ordered_json::array();
  for (const auto& f : facts) {
    if (!f.is_object() || f.size() != 3 || !f.contains("claim") || !f.contains("confidence") ||
        !f.contains("evidence_refs"))
      fail("Invalid work fact");
    const ordered_json& ev = f["evidence_refs"];
    if (!ev.is_array() || ev.empty()) fail("Invalid work-fact evidence");
    std::vector<std::string> er;
    for (const auto& r : ev) {
      // A ref outside the offered set rejects the whole brief; the fact is not merely dropped.
      if (!r.is_string() || !offered.count(r.get<std::string>())) fail("Invalid work-fact evidence");
      er.push_back(r.get<std::string>());
    }
    const ordered_json& c = f["confidence"];
    if (!c.is_number() || c.is_boolean() || c.get<double>() < 0 || c.get<double>() > 1)
      fail("Invalid work-fact evidence");
    // The claim stays empty until the structure and evidence of all facts have passed, and is
    // filled in by the loop below. A brief with both a bad ref and an overlong claim therefore
    // reports the evidence error.
    clean_facts.push_back({{"claim", ""}, {"evidence_refs", wg_unique(er)}, {"confidence", c}});
  }
  const std::string objective = text(value["objective"], 400);
  for (std::size_t i = 0; i < facts.size(); ++i) clean_facts[i]["claim"] = text(facts[i]["claim"], 320);
  ordered_json clean_unknowns = ordered_json::array();
  for (const auto& u : unknowns) clean_unknowns.push_back(text(u, 200));
  // privacy is left out of the result, since only "ordinary" gets this far.
  return ordered_json{{"objective", objective}, {"facts", clean_facts}, {"unknowns", clean_unknowns}};
}

// Reports whether value repeats a run of words from a message in the packet. Both sides become
// case-folded words joined by single spaces, so changes in capitals, punctuation or line breaks do
// not hide a copy.
bool copied_source(store::Db* con, const ordered_json& value, const std::string& user) {
  const std::vector<std::string> rendered_words =
      wg_words(con, util::json_text(value, util::JsonForm::Readable, util::NonAscii::Keep));
  const std::string rendered = wg_join(rendered_words, 0, rendered_words.size());
  // Parsing without exceptions turns invalid JSON into a discarded value, which is not an object,
  // so free text counts as having no messages to copy.
  const ordered_json packet = ordered_json::parse(user, nullptr, false);
  if (!packet.is_object() || !packet.contains("original_conversation") || !packet["original_conversation"].is_array())
    return false;
  for (const auto& item : packet["original_conversation"]) {
    std::string body;
    if (item.is_object() && item.contains("body") && item["body"].is_string()) body = item["body"].get<std::string>();
    const auto words = wg_words(con, body);
    // Very short messages, and items without a text body, are skipped, as one or two words prove
    // no copying.
    if (words.size() < 3) continue;
    // Runs are eight words long, or the whole message if it is shorter. A message of 10 words
    // gives three overlapping runs, starting at words 0, 1 and 2.
    const std::size_t window = std::min<std::size_t>(8, words.size());
    for (std::size_t i = 0; i + window <= words.size(); ++i) {
      const std::string span = wg_join(words, i, window);
      // The length floor lets common short phrases pass: "ok see you" is a run of three words but
      // has just 10 characters.
      if (privacy::char_count(span) >= 16 && rendered.find(span) != std::string::npos) return true;
    }
  }
  return false;
}

// nullopt means that the local model writes. Remote inference takes precedence, so the
// work_generation provider is not read when it is on.
std::optional<ordered_json> writer_config(const ordered_json& cfg) {
  if (llm::inference::remote(cfg)) return llm::inference::model(cfg);
  const std::string provider = wg_provider(cfg);
  if (provider == "local") return std::nullopt;
  if (!PROVIDERS().contains(provider)) throw util::ValueError(UNSUPPORTED_PROVIDER);
  ordered_json m = {{"provider", provider}, {"name", MODEL}, {"max_tokens", 6000}, {"timeout_seconds", 180}};
  if (provider == "anthropic") {
    ordered_json source = ordered_json::object();
    // The active model section is preferred if it uses the same provider; otherwise the stored
    // connection is used. If neither fits, source stays empty and no key setting is copied.
    if (cfg.contains("model") && cfg["model"].is_object() && cfg["model"].value("provider", "") == "anthropic")
      source = cfg["model"];
    else if (cfg.contains("model_connections") && cfg["model_connections"].is_object() &&
             cfg["model_connections"].contains("anthropic") && cfg["model_connections"]["anthropic"].is_object())
      source = cfg["model_connections"]["anthropic"];
    // Takes over these two settings alone, so other options of that connection do not change the
    // name, token limit or timeout set above.
    for (const char* k : {"api_key_env", "api_key_service"})
      if (source.contains(k) && !source[k].is_null()) m[k] = source[k];
  }
  return m;
}

// More tolerant than wg_provider: a provider that is not a string is shown as "local" and does not
// throw, so the settings can still be displayed.
ordered_json settings_view(const ordered_json& cfg) {
  std::string provider = "local";
  if (cfg.is_object() && cfg.contains("work_generation") && cfg["work_generation"].is_object() &&
      cfg["work_generation"].contains("provider") && cfg["work_generation"]["provider"].is_string())
    provider = cfg["work_generation"]["provider"].get<std::string>();
  return {{"provider", provider}, {"providers", PROVIDERS()}, {"model", MODEL}};
}

bool known_provider(const ordered_json& value) {
  return value.is_string() && PROVIDERS().contains(value.get<std::string>());
}

ordered_json generate(store::Db* con, const ordered_json& cfg, const std::string& system, const std::string& user,
                      const ordered_json& schema, const std::vector<std::string>& refs,
                      const LocalExtract& local_extract, const Routes& routes) {
  const LocalExtract local = local_extract ? local_extract : default_local_extract(routes.clock);
  // The resolved refs serve to detect phone evidence and to tell whether there is evidence at all.
  // The schemas and the brief keep using the refs as the caller gave them.
  const std::vector<std::string> resolved = con ? local_message_context::message_refs(*con, refs) : refs;
  const bool phone = std::any_of(resolved.begin(), resolved.end(), [](const std::string& r) {
    return r.rfind("phone_conversations:", 0) == 0;
  });
  const bool document = schema.is_object() && schema.contains("properties") && schema["properties"].is_object() &&
                        schema["properties"].contains("source_refs");
  std::string extended = system + "\n\n" + threads::style::STYLE_GUIDE + "\n\n" + threads::style::USEFUL_WORK_GUIDE +
                         "\n" + WG_REFS_LINE;
  const bool remote = llm::inference::remote(cfg);
  // Local calls get a copy of the configuration with the inference mode replaced, while cfg keeps
  // its remote mode for the remote calls and mode checks further down.
  ordered_json local_cfg = cfg;
  if (remote) {
    if (!local_cfg.contains("inference") || !local_cfg["inference"].is_object())
      local_cfg["inference"] = ordered_json::object();
    local_cfg["inference"]["mode"] = "hybrid";
  }
  const ordered_json out_schema = _output_schema(schema, refs);
  auto local_writer = [&](const std::string& sys, const std::string& packet) {
    return local(local_cfg, sys, packet, con, "prepare_artifact", out_schema, true);
  };
  // This comes before any look at the provider, so documents with source_refs are written locally
  // whatever is configured.
  if (document) {
    ordered_json packet = ordered_json::parse(user, nullptr, false);
    std::string packet_text = user;
    if (packet.is_object()) {
      const SourceTiming st = _source_timing(packet, refs);
      // Without any timing the packet text stays exactly as the caller passed it; it is serialised
      // anew just when keys have been added.
      if (!st.terms.empty() || !st.unparsed.empty()) {
        ordered_json facts = ordered_json::array();
        for (const auto& [ref, term] : st.terms) facts.push_back(_timing_fact(ref, term));
        packet["timing_terms"] = facts;
        if (!st.unparsed.empty()) {
          // Lists the unparsed sources in the order of refs and without duplicates, whatever order
          // _source_timing gave them.
          ordered_json ordered = ordered_json::array();
          for (const auto& r : wg_unique(refs))
            if (std::find(st.unparsed.begin(), st.unparsed.end(), r) != st.unparsed.end()) ordered.push_back(r);
          packet["unparsed_timing_source_refs"] = ordered;
          extended += "\nLeave the timing of sources in unparsed_timing_source_refs unresolved.";
        }
        // Set just when the terms can be compared, for example 3 and 5 working days after the same
        // kind of milestone.
        if (auto sentence = _timing_comparison(st.terms)) packet["timing_comparison"] = *sentence;
        packet_text = util::json_text(packet, util::JsonForm::Readable, util::NonAscii::Keep);
        extended += std::string("\n") + TIMING_INSTRUCTIONS;
      }
    }
    return local_writer(extended, packet_text);
  }
  if (phone) return local_writer(extended, user);
  auto remote_structured = [&](const std::string& sys, const std::string& u, const std::string& purpose,
                               const ordered_json& sch) {
    if (routes.structured) return routes.structured(con, cfg, sys, u, purpose, sch);
    return llm::inference::structured(con, cfg, sys, u, purpose, sch, routes.clock);
  };
  // 7. / 8.
  if (remote) {
    const ordered_json packet = ordered_json::parse(user, nullptr, false);
    const bool conversation = packet.is_object() && packet.contains("original_conversation") &&
                              packet["original_conversation"].is_array() && !packet["original_conversation"].empty();
    // With neither refs nor conversation there is no message evidence to condense, so the request
    // goes to the remote route as it is.
    if (resolved.empty() && !conversation) return remote_structured(extended, user, "prepare_artifact", out_schema);
    // With evidence present, both the mode and the consent are required to go on to the brief; if
    // either is lacking, the local writer gets the full packet.
    if (!(llm::inference::mode(cfg) == "claude_subscription" && llm::inference::consent(cfg)))
      return local_writer(extended, user);
  } else {
    const std::string provider = wg_provider(cfg);
    if (!PROVIDERS().contains(provider)) throw util::ValueError(UNSUPPORTED_PROVIDER);
    if (provider == "local") return local_writer(extended, user);
  }
  // This step reads the full packet, so it goes through the local extractor with local_only set,
  // even when the final writer is remote. An invalid brief throws out of generate and does not
  // fall back.
  const ordered_json raw_brief = local(local_cfg, EXTRACTION_SYSTEM, user, con, "prepare_work_brief", brief_schema(refs), true);
  std::optional<ordered_json> brief = cleaned_brief(raw_brief, refs);
  if (!brief) {
    std::cerr << "Work writer fallback: local_only_brief" << std::endl;
    return local_writer(extended, user);
  }
  ordered_json facts = ordered_json::array(), unknowns = ordered_json::array();
  for (const auto& f : (*brief)["facts"])
    if (!copied_source(con, f, user)) facts.push_back(f);
  for (const auto& u : (*brief)["unknowns"])
    if (!copied_source(con, u, user)) unknowns.push_back(u);
  (*brief)["facts"] = facts;
  (*brief)["unknowns"] = unknowns;
  // Copied facts and unknowns can be dropped, but the writer still needs an objective, so a copied
  // one is replaced by fixed wording.
  if (copied_source(con, (*brief)["objective"], user)) (*brief)["objective"] = COPIED_OBJECTIVE;
  // The whole brief is tested again because a copied run can spread over neighbouring items, such
  // as two unknowns that each hold half of it and passed on their own.
  if (facts.empty() || copied_source(con, *brief, user)) {
    std::cerr << "Work writer fallback: copied_source" << std::endl;
    return local_writer(extended, user);
  }
  std::vector<std::string> kept;
  for (const auto& f : facts)
    for (const auto& r : f["evidence_refs"]) kept.push_back(r.get<std::string>());
  const ordered_json writer_schema = _output_schema(schema, wg_unique(kept));
  const std::string brief_text = util::json_text(*brief, util::JsonForm::Readable, util::NonAscii::Keep);
  if (remote) return remote_structured(extended, brief_text, "prepare_artifact_frontier", writer_schema);
  // gateway::ask and routes.ask take the connection by reference, so a null one has to be refused
  // before the call.
  if (!con) throw util::ValueError(llm::inference::NO_CONNECTION);
  ordered_json writer_cfg = cfg;
  // The dereference holds because remote and "local" have both returned above, and for the other
  // known providers writer_config gives a value.
  writer_cfg["model"] = *writer_config(cfg);
  // This route takes no schema argument and answers with plain text, so the schema is written into
  // the prompt and the answer is parsed afterwards.
  const std::string sys = extended + "\nReturn only JSON that matches this schema:\n" +
                          util::json_text(writer_schema, util::JsonForm::Compact, util::NonAscii::Keep);
  const std::string answer = routes.ask ? routes.ask(*con, sys, brief_text, writer_cfg, "prepare_artifact_frontier")
                                        : llm::gateway::ask(*con, sys, brief_text, writer_cfg,
                                                            "prepare_artifact_frontier", routes.clock);
  return util::loads(answer);
}

}  // namespace kavio::work_generation
