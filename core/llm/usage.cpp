#include "llm/usage.hpp"

#include <nlohmann/json.hpp>

namespace kavio::llm::usage {

namespace {

thread_local Receipt* current = nullptr;

using json = nlohmann::ordered_json;

std::optional<std::int64_t> member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return count(*it);
}

bool has(const json& obj, const char* key) { return obj.contains(key); }

}  // namespace

std::optional<std::int64_t> count(const json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(MAX_COUNT)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return count(std::optional<std::int64_t>(value.get<std::int64_t>()));
  return std::nullopt;
}

std::optional<std::int64_t> count(std::optional<std::int64_t> value) {
  if (!value || *value < 0 || *value > MAX_COUNT) return std::nullopt;
  return value;
}

Capture::Capture() : previous_(current) { current = &receipt_; }
Capture::~Capture() { current = previous_; }

void observe(std::optional<std::int64_t> input, std::optional<std::int64_t> output,
             const std::optional<Split>& split) {
  if (!current) return;
  current->input_tokens = count(input);
  current->output_tokens = count(output);
  if (split) {
    current->fresh_input_tokens = count(split->fresh);
    current->cache_read_input_tokens = count(split->cache_read);
    current->cache_creation_input_tokens = count(split->cache_creation);
  }
}

std::optional<Split> _split(std::optional<std::int64_t> total, std::optional<std::int64_t> cached,
                            std::optional<std::int64_t> created) {
  total = count(total);
  cached = count(cached);
  created = count(created);
  if (!cached && !created) return std::nullopt;
  if (total && cached.value_or(0) + created.value_or(0) > *total) return std::nullopt;
  Split s;
  if (total && cached && created) s.fresh = *total - *cached - *created;
  s.cache_read = cached;
  s.cache_creation = created;
  return s;
}

void openai(const json& body) {
  if (!body.is_object()) return;
  auto it = body.find("usage");
  if (it == body.end() || !it->is_object()) return;
  const json& u = *it;
  const bool prompt = has(u, "prompt_tokens");
  const auto total = prompt ? member(u, "prompt_tokens") : member(u, "input_tokens");
  std::optional<Split> split;
  auto details = u.find(prompt ? "prompt_tokens_details" : "input_tokens_details");
  if (details != u.end() && details->is_object())
    split = _split(total, member(*details, "cached_tokens"), member(*details, "cache_write_tokens"));
  const auto output = has(u, "completion_tokens") ? member(u, "completion_tokens") : member(u, "output_tokens");
  observe(total, output, split);
}

void ollama(const json& body) {
  if (!body.is_object()) return;
  const auto total = member(body, "prompt_eval_count");
  observe(total, member(body, "eval_count"), _split(total, member(body, "prompt_eval_cached_count"), std::nullopt));
}

void anthropic(const json& body) {
  if (!body.is_object()) return;
  auto it = body.find("usage");
  if (it == body.end() || !it->is_object()) return;
  const json& u = *it;
  const auto input = member(u, "input_tokens");
  const auto read = has(u, "cache_read_input_tokens") ? member(u, "cache_read_input_tokens") : std::optional<std::int64_t>(0);
  const auto created =
      has(u, "cache_creation_input_tokens") ? member(u, "cache_creation_input_tokens") : std::optional<std::int64_t>(0);
  std::optional<std::int64_t> total;
  if (input && read && created) total = *input + *read + *created;
  auto split = _split(total, member(u, "cache_read_input_tokens"), member(u, "cache_creation_input_tokens"));
  if (input) {
    if (!split) split = Split{};
    split->fresh = input;
    // Without a reported cache count the split carries only the fresh count.
    if (!has(u, "cache_read_input_tokens") && !has(u, "cache_creation_input_tokens")) {
      split->cache_read = std::nullopt;
      split->cache_creation = std::nullopt;
    }
  }
  observe(total, member(u, "output_tokens"), split);
}

}  // namespace kavio::llm::usage
