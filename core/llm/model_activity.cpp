#include "llm/model_activity.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "llm/inference.hpp"
#include "llm/vesk.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/one_transaction.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "work/work_scheme.hpp"
#include "util/json_values.hpp"

namespace kavio::llm::model_activity {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::size_t READ_LIMIT = 4096;

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct ModelRow {
  std::string model, provider;
  json roles = json::array();
  bool enabled = false;
  json requests = json::array();
};

void add_row(std::vector<ModelRow>& rows, const std::string& model, const std::string& provider,
             const std::string& role, bool permitted) {
  if (model.empty()) return;
  for (auto& r : rows) {
    if (r.model == model && r.provider == provider) {
      r.roles.push_back(role);
      r.enabled = r.enabled || permitted;
      return;
    }
  }
  ModelRow r;
  r.model = model;
  r.provider = provider;
  r.roles.push_back(role);
  r.enabled = permitted;
  rows.push_back(std::move(r));
}

}  // namespace

const json& LABELS() {
  static const json labels = {
      {"conversation-bridge", "Choosing a conversational bridge"},
      {"chat", "Answering you"},
      {"chat_semantic_rewrite", "Checking a reply"},
      {"talk_terminal_narration", "Writing your reply"},
      {"talk_narration_review", "Checking your reply against its sources"},
      {"talk_narration_repair", "Reworking the last paragraph of your reply"},
      {"message-extract", "Extracting message facts"},
      {"message-reasoning", "Interpreting messages"},
      {"sender-triage", "Classifying mail senders"},
      {"commitment-triage", "Reviewing commitments"},
      {"graph-tidy", "Checking for duplicate entries"},
      {"planning-source-support", "Checking plan evidence"},
      {"day-planning", "Building a plan"},
      {"vesk_local_interpretation", "Interpreting a situation"},
      {"vesk_local_interpretation_repair", "Checking situation evidence"},
      {"vesk_situation_coverage", "Evaluating useful work"},
      {"vesk_concrete_work", "Constructing a work step"},
      {"consequence", "Choosing a next step"},
      {"consequence_opportunities", "Developing work candidates"},
      {"prepared_work_review", "Reviewing a work product"},
      {"prepared_reply_review", "Reviewing reply options"},
      {"prepare_artifact", "Writing a work product"},
      {"prepare_artifact_frontier", "Writing a work product"},
      {"calendar-subject-and-claim", "Interpreting a calendar event"},
      {"event-detail", "Reading event details"},
      {"evening_triage", "Reviewing the day"},
      {"morning_brief", "Preparing your briefing"}};
  return labels;
}

std::string label(const std::string& purpose) {
  auto it = LABELS().find(purpose);
  if (it != LABELS().end()) return it->get<std::string>();
  std::string out = purpose;
  for (char& c : out)
    if (c == '_' || c == '-') c = ' ';
  return out;
}

double monotonic_seconds() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<std::string> directory(const store::Db* con) {
  if (!con || !con->is_open()) return std::nullopt;
  const std::string file = con->filename();
  if (file.empty()) return std::nullopt;
  const fs::path p(file);
  return (p.parent_path() / (p.filename().string() + ".model-activity")).string();
}

Running::Running(store::Db& con, const std::string& model, const std::string& provider, const std::string& purpose) {
  // No write transaction is held across the call: what a pass's one
  // transaction holds commits first.
  store::commit_held_transaction();
  if (con.is_open() && con.in_transaction())
    std::cerr << "Model entered with pending database transaction: purpose=" << purpose
              << " caller_stack=unavailable" << std::endl;
  auto dir = directory(&con);
  if (!dir) return;
  std::string tmp;
  try {
    const std::string id = util::random_hex(32);
    tmp = *dir + "/" + id + ".tmp";
    fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The folder is made when first needed: only a create that finds it
    // missing looks for it.
    if (fd_ < 0 && errno == ENOENT) {
      if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) return;
      fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd_ < 0) return;
    const std::string final_path = *dir + "/" + id + ".json";
    json attempt = nullptr;
    if (auto a = work::current_attempt_id(con)) attempt = *a;
    json content = {{"id", id},
                    {"model", privacy::cut_chars(privacy::valid_utf8(model), 160)},
                    {"provider", privacy::cut_chars(privacy::valid_utf8(provider), 80)},
                    {"purpose", privacy::cut_chars(privacy::valid_utf8(purpose), 100)},
                    {"started", monotonic_seconds()},
                    {"attempt_id", attempt}};
    if (::fchmod(fd_, 0600) != 0 || ::flock(fd_, LOCK_EX) != 0 || !write_all(fd_, util::readable_json(content)) ||
        ::rename(tmp.c_str(), final_path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      ::close(fd_);
      fd_ = -1;
      return;
    }
    path_ = final_path;
  } catch (const std::exception&) {
    if (fd_ >= 0) {
      if (!tmp.empty()) ::unlink(tmp.c_str());
      ::close(fd_);
      fd_ = -1;
    }
    path_.clear();
  }
}

Running::~Running() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

json snapshot(const store::Db& con, const json& cfg) {
  bool available = false;
  json live = json::array();
  if (auto dir = directory(&con)) {
    available = true;
    std::error_code ec;
    if (fs::exists(*dir, ec)) {
      try {
        for (const auto& entry : fs::directory_iterator(*dir)) {
          const fs::path p = entry.path();
          if (p.extension() != ".json") continue;
          const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            if (errno == ENOENT) continue;
            available = false;
            break;
          }
          if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(p.c_str());   // its holder is gone
            ::close(fd);
            continue;
          }
          std::string buf(READ_LIMIT, '\0');
          ssize_t n = ::read(fd, buf.data(), buf.size());
          ::close(fd);
          if (n < 0) {
            available = false;
            break;
          }
          buf.resize(static_cast<std::size_t>(n));
          json marker = json::parse(buf, nullptr, false);
          if (!marker.is_object() || !marker.contains("started") || !marker["started"].is_number() ||
              !marker.contains("model") || !marker.contains("provider") || !marker.contains("purpose")) {
            available = false;
            break;
          }
          const double started = marker["started"].get<double>();
          marker.erase("started");
          json row = json::object();
          for (auto& [k, v] : marker.items()) row[k] = v;
          row["elapsed_seconds"] =
              static_cast<std::int64_t>(std::max(0.0, std::floor(monotonic_seconds() - started)));
          row["activity"] = label(util::text_of(marker, "purpose"));
          live.push_back(row);
        }
      } catch (const std::exception&) {
        available = false;
      }
    }
  }
  if (!available) live = json::array();

  std::vector<ModelRow> rows;
  const bool is_remote = inference::remote(cfg);
  const json seat = inference::configured_model(cfg);
  // A seat with no address is no model of the owner's: it is not listed.
  if (inference::model_set_up(cfg))
    add_row(rows, util::text_of(seat, "name"), util::text_of(seat, "provider", "anthropic"),
            is_remote ? "Interpretation and writing" : "Conversation", !(is_remote && !inference::consent(cfg)));
  if (!is_remote) {
    const json local = cfg.is_object() && cfg.contains("local_model") ? cfg["local_model"] : json::object();
    add_row(rows, util::text_of(local, "name"), util::text_of(local, "provider", "ollama"), "Local interpretation", true);
  }
  const json judgement = cfg.is_object() && cfg.contains("judgement") ? cfg["judgement"] : json::object();
  if (util::text_of(judgement, "provider") == "cloudflare_vesk")
    add_row(rows, vesk::VESK_MODEL, "cloudflare_vesk",
            is_remote ? "Work selection, sender triage and plan evidence" : "Work selection", true);
  for (const auto& m : live) add_row(rows, util::text_of(m, "model"), util::text_of(m, "provider"), "Current request", true);

  json models = json::array();
  for (auto& r : rows) {
    for (const auto& m : live)
      if (util::text_of(m, "model") == r.model && util::text_of(m, "provider") == r.provider) r.requests.push_back(m);
    std::string state = !available ? "unknown" : !r.requests.empty() ? "running" : r.enabled ? "idle" : "paused";
    models.push_back(json{{"model", r.model},
                          {"provider", r.provider},
                          {"roles", r.roles},
                          {"enabled", r.enabled},
                          {"requests", r.requests},
                          {"state", state}});
  }
  return json{{"available", available}, {"models", models}};
}

}  // namespace kavio::llm::model_activity
