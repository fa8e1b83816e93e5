#include "llm/user_facing.hpp"

#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <typeinfo>

#include "llm/gateway.hpp"
#include "llm/inference.hpp"
#include "llm/local_options.hpp"
#include "llm/providers/claude_cli.hpp"
#include "net/cancel.hpp"
#include "privacy/language_policy.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"

namespace kavio::llm::gateway {

namespace {

using json = nlohmann::ordered_json;

constexpr double CHARS_PER_TOKEN = 3.2;

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The class name of a failure without its namespaces ("ProviderTimeout").
std::string failure_class(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string full = status == 0 && name ? name.get() : typeid(e).name();
  const auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

void diagnostic(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string whole(double window) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", std::floor(window));
  return buf;
}

}  // namespace

AskCall gateway_ask(const util::Clock* clock) {
  return [clock](store::Db& con, const std::string& system, const std::string& user, const json& cfg,
                 const std::optional<std::string>& purpose) {
    return ask(con, system, user, cfg, purpose ? std::string_view(*purpose) : std::string_view("cloud"), clock);
  };
}

std::optional<json> local_fallback_cfg(const json& cfg) {
  if (inference::remote(cfg) || !cfg.is_object()) return std::nullopt;
  auto local = cfg.find("local_model");
  if (local == cfg.end() || !local->is_object()) return std::nullopt;
  auto name = local->find("name");
  if (name == local->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
  json seat = *local;
  if (!seat.contains("provider") || seat["provider"].is_null()) seat["provider"] = "ollama";
  json out = cfg;
  out["model"] = seat;
  return out;
}

std::optional<double> local_window(const json& cfg) {
  const auto fallback = local_fallback_cfg(cfg);
  const json& base = fallback ? *fallback : cfg;
  const json seat = base.is_object() && base.contains("model") ? base["model"] : json::object();
  try {
    const json opts = local_options::context_options(seat);
    return opts["options"]["num_ctx"].get<double>() / 2 * CHARS_PER_TOKEN;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool fits_local_window(const json& cfg, std::string_view system, std::string_view user) {
  const auto window = local_window(cfg);
  return window && static_cast<double>(chars(system) + chars(user)) <= *window;
}

std::string ask_user_facing(const AskCall& ask_call, store::Db& con, const std::string& system,
                            const std::string& user, const json& cfg, const std::string& purpose,
                            const Compact& compact) {
  const std::vector<std::string> phrases = privacy::load_custom_phrases(con);
  const std::string sys = system + "\n\n" + privacy::prompt_block(phrases);
  json lane = cfg;
  std::string draft;
  try {
    draft = ask_call(con, sys, user, lane, purpose);
  } catch (const std::exception& failure) {
    // A request its caller stopped is not a failing cloud: nothing falls back.
    if (dynamic_cast<const net::HttpCancelled*>(&failure)) throw;
    const auto local = local_fallback_cfg(cfg);
    if (!local) throw;
    const auto window = local_window(cfg);
    std::string note = "system " + std::to_string(chars(system)) + " + user " + std::to_string(chars(user)) + " chars";
    std::optional<std::string> local_user;
    bool compacted = false;
    if (fits_local_window(cfg, system, user)) {
      local_user = user;
    } else if (compact && window) {
      const double room = std::floor(*window) - static_cast<double>(chars(system));
      const std::string shorter = compact(room > 0 ? static_cast<std::size_t>(room) : 0);
      note += ", compact user " + std::to_string(chars(shorter)) + " chars";
      if (fits_local_window(cfg, system, shorter)) {
        local_user = shorter;
        compacted = true;
      }
    }
    const std::string head = "quendo: " + purpose + " failed on the cloud model (" + failure_class(failure) + "); ";
    if (!local_user) {
      // The explanation goes to the diagnostic line; the failure itself is
      // re-raised as it is, so callers still see its own class.
      diagnostic(head + "the packet did not fit the local window (" + note + "; window " +
                 (window ? whole(*window) + " chars" : std::string("unknown")) + ")");
      throw;
    }
    diagnostic(head + "answering on the local model with " + (compacted ? "a compact packet" : "the full packet") +
               " (" + note + ")");
    lane = *local;
    draft = ask_call(con, sys, *local_user, lane, purpose + "_local_fallback");
  }
  const auto found = privacy::violations(draft, phrases);
  if (found.empty()) return draft;
  const std::string rewrite =
      ask_call(con, sys, privacy::rewrite_prompt(draft, found), lane, purpose + "_language_rewrite");
  if (privacy::rewrite_leaked(rewrite)) return privacy::repair_generated_prose(draft, phrases);
  try {
    return privacy::ensure_allowed(rewrite, phrases);
  } catch (const privacy::LanguagePolicyError&) {
  }
  try {
    return privacy::repair_generated_prose(rewrite, phrases);
  } catch (const privacy::LanguagePolicyError&) {
  }
  return privacy::repair_generated_prose(draft, phrases);
}

bool supports_narration_stream(const json& cfg) {
  try {
    const json seat = inference::effective(cfg)["model"];
    return seat.is_object() && seat.value("provider", json()) == "claude_cli";
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::size_t> narration_boundaries(const std::string& text, std::size_t from, bool complete_blocks) {
  std::vector<std::size_t> out;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (!complete_blocks && (c == '.' || c == '!' || c == '?') && (i + 1 == text.size() || space(text[i + 1]))) {
      out.push_back(i + 1);
      continue;
    }
    // A blank line: LF, optional spaces or tabs, LF; each LF may follow a CR.
    // A CR before the LF already stood for this line end.
    if (c == '\n' && i > 0 && text[i - 1] == '\r') continue;
    std::size_t start = i, j = i;
    if (text[j] == '\r') ++j;
    if (j >= text.size() || text[j] != '\n') continue;
    ++j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && text[j] == '\r') ++j;
    if (j < text.size() && text[j] == '\n') out.push_back(start);
  }
  return out;
}

std::string ask_narration_stream(store::Db& con, const std::string& system, const std::string& user, const json& cfg,
                                 const std::function<void(const std::string&)>& on_text,
                                 const std::function<bool()>& is_cancelled,
                                 const std::function<bool(const std::string&)>& allow_partial,
                                 const std::string& purpose, const util::Clock* clock, bool complete_blocks) {
  if (!supports_narration_stream(cfg)) throw util::ValueError("This provider does not support narration streaming");
  const auto check_cancelled = [&] {
    if (is_cancelled && is_cancelled()) throw NarrationCancelled();
  };
  check_cancelled();
  const std::vector<std::string> phrases = privacy::load_custom_phrases(con);
  const std::string sys = system + "\n\n" + privacy::prompt_block(phrases);
  const TransportHook hook = [&](const Transport&, const std::string& scrubbed_system,
                                 const std::string& scrubbed_user, const json& seat_cfg) {
    const privacy::LeakChecker leak_check = privacy::vault_leak_checker(con);
    std::string accumulated, published;
    const auto on_delta = [&](const std::string& delta) {
      check_cancelled();
      accumulated += delta;
      if (chars(accumulated) > NARRATION_LIMIT) throw NarrationRejected("Narration exceeds its text limit");
      for (const std::size_t end : narration_boundaries(accumulated, published.size(), complete_blocks)) {
        if (end <= published.size()) continue;
        const std::string candidate = accumulated.substr(0, end);
        if (!allow_partial(candidate)) {
          if (complete_blocks) throw NarrationGroundingRejected("A narration block failed its evidence check", false);
          continue;
        }
        leak_check(candidate);
        privacy::ensure_allowed(candidate, phrases);
        check_cancelled();
        on_text(candidate.substr(published.size()));
        published = candidate;
      }
    };
    const std::string final_text =
        providers::claude_cli::complete_stream(scrubbed_system, scrubbed_user, seat_cfg, on_delta, check_cancelled);
    check_cancelled();
    if (chars(final_text) > NARRATION_LIMIT || final_text.compare(0, published.size(), published) != 0)
      throw NarrationRejected("Final narration does not match its streamed prefix");
    leak_check(final_text);
    privacy::ensure_allowed(final_text, phrases);
    if (!allow_partial(final_text)) throw NarrationGroundingRejected("Text is outside the verified narration", true);
    check_cancelled();
    return final_text;
  };
  return _ask(con, sys, user, cfg, purpose, clock, &hook);
}

}  // namespace kavio::llm::gateway
