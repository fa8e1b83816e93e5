// The leak check against a vault of 1,000 entities (500 names, 500 e-mail
// addresses) on 16 KB of scrubbed text, and scrub plus leak check as a whole
// command beside `grep -F -i -w -f` over the same patterns and text.
// Goals: the in-process leak check (vault folded once) at most 2 ms; the
// command at most half the time of grep in the same run; scrub plus leak
// check with runs of white space collapsed and joined words matched at most
// 1.2 times the same work with the plain comparison form (the test-only
// switch), measured in the same run; a model-bound text of serialised JSON
// judged in its decoded form (literals decoded, scrubbed, written back, and
// checked as written and decoded) at most 1.5 times the same text judged as
// bytes (the test-only switch), in the same run. grep runs in a
// UTF-8 locale so that it folds the same characters the scrubber does.
// Exits 1 when a goal is missed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "privacy/model_text.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault_match.hpp"

extern char** environ;

namespace {

using kavio::privacy::LeakChecker;
using kavio::privacy::ReplacementTable;
using kavio::privacy::Scrubber;
namespace fs = std::filesystem;

const char* kFirst[] = {"Anna", "Ben", "Clara", "David", "Eva", "Felix", "Greta", "Hugo", "Ida", "Jonas",
                        "Karla", "Leon", "Mara", "Nils", "Olga", "Paul", "Rosa", "Sven", "Tilda", "Urs"};
const char* kLast[] = {"Abbott", "Becker", "Carver", "Dorsey", "Ellison", "Fischer", "Garner", "Hensley",
                       "Ingram", "Jansen", "Keller", "Lorenz", "Mercer", "Nolan", "Oswald", "Porter",
                       "Quinn", "Rainer", "Sommer", "Thorne", "Ulrich", "Vance", "Weber", "Xander", "Young"};

std::vector<std::string> secrets() {
  std::vector<std::string> out;
  for (const char* f : kFirst)
    for (const char* l : kLast)
      if (out.size() < 500) out.push_back(std::string(f) + " " + l);
  for (int i = 0; out.size() < 1000; ++i) out.push_back("person" + std::to_string(i) + "@example.org");
  return out;
}

ReplacementTable table_of(const std::vector<std::string>& values) {
  ReplacementTable t;
  for (std::size_t i = 0; i < values.size(); ++i) t.push_back({values[i], "[[Contact" + std::to_string(i + 1) + "]]"});
  std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return t;
}

std::string text_16k() {
  const std::string filler =
      "We met after the school run and talked about the weekend, the new timetable and the broken heater. ";
  std::string out;
  for (int i = 0; out.size() < 16384; ++i) {
    out += filler;
    if (i % 3 == 0) out += std::string(kFirst[i % 20]) + " " + kLast[i % 25] + " said hello. ";
    if (i % 5 == 0) out += "Write to person" + std::to_string(i) + "@example.org or Stra\u00DFe 5. ";
  }
  return out.substr(0, 16384);
}

void BM_LeakCheck16kWith1000Entities(benchmark::State& state) {
  const auto values = secrets();
  const LeakChecker check(values);
  const std::string text = Scrubber(table_of(values))(text_16k());
  for (auto _ : state) check(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LeakCheck16kWith1000Entities)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FoldVaultOf1000Entities(benchmark::State& state) {
  const auto values = secrets();
  for (auto _ : state) benchmark::DoNotOptimize(LeakChecker(values));
}
BENCHMARK(BM_FoldVaultOf1000Entities)->Unit(benchmark::kMillisecond);

// Scrub then leak check of 16 KB, with the comparison form of today
// (legacy false) or the plain one (legacy true).
void BM_ScrubAndLeakCheck16k(benchmark::State& state) {
  const bool legacy = state.range(0) != 0;
  kavio::privacy::set_legacy_comparison_for_testing(legacy);
  const auto values = secrets();
  const Scrubber scrub(table_of(values));
  const LeakChecker check(values);
  const std::string text = text_16k();
  for (auto _ : state) check(scrub(text));
  kavio::privacy::set_legacy_comparison_for_testing(false);
  state.SetLabel(legacy ? "plain form" : "collapsed spaces, joined words");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScrubAndLeakCheck16k)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// ---- The whole command beside grep ----------------------------------------

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command: read the patterns and the text, build the vault matcher and
// the leak check, scrub, check, print the result.
int scrub_command(const std::string& patterns_path, const std::string& text_path) {
  std::vector<std::string> values;
  std::istringstream lines(slurp(patterns_path));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) values.push_back(line);
  const std::string out = Scrubber(table_of(values))(slurp(text_path));
  try {
    const LeakChecker check(values);
    check(out);
  } catch (const kavio::privacy::LeakError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

double run_ms(const std::vector<std::string>& args, char** env) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;   // grep: 1 is "no line matched"
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool compare_with_grep(const char* self) {
  const fs::path dir = fs::temp_directory_path() / ("kavio-leak-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string patterns = (dir / "patterns").string(), text = (dir / "text").string();
  {
    std::ofstream p(patterns), t(text);
    for (const auto& s : secrets()) p << s << "\n";
    // grep works line by line; lines of about 100 bytes, as prose has.
    std::string body = text_16k();
    for (std::size_t i = 100; i < body.size(); i += 100) {
      const std::size_t sp = body.find(' ', i);
      if (sp == std::string::npos) break;
      body[sp] = '\n';
      i = sp;
    }
    t << body;
  }
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG=", 5) != 0) env_store.emplace_back(*e);
  env_store.emplace_back("LC_ALL=C.UTF-8");
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  const std::vector<std::string> ours = {self, "--scrub-command", patterns, text};
  const std::vector<std::string> grep = {"/usr/bin/grep", "-F", "-i", "-w", "-f", patterns, text};
  std::vector<double> a, b;
  for (int i = 0; i < 15; ++i) {
    a.push_back(run_ms(ours, env.data()));
    b.push_back(run_ms(grep, env.data()));
  }
  fs::remove_all(dir);
  if (*std::min_element(a.begin(), a.end()) < 0 || *std::min_element(b.begin(), b.end()) < 0) {
    std::printf("scrub command or grep failed to run\n");
    return false;
  }
  const double ma = median(a), mb = median(b), ratio = ma / mb;
  std::printf("scrub + leak check command: %.2f ms; grep -F -i -w -f: %.2f ms; ratio %.2f (goal at most 0.50): %s\n",
              ma, mb, ratio, ratio <= 0.5 ? "met" : "MISSED");
  return ratio <= 0.5;
}

bool leak_check_goal() {
  const auto values = secrets();
  const LeakChecker check(values);
  const std::string text = Scrubber(table_of(values))(text_16k());
  std::vector<double> runs;
  for (int i = 0; i < 51; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    check(text);
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double m = median(runs);
  std::printf("leak check of 16 KB against 1,000 entities: median %.3f ms (goal at most 2 ms): %s\n", m,
              m <= 2.0 ? "met" : "MISSED");
  return m <= 2.0;
}

// The two comparison forms in turns, so that a noisy neighbour slows both.
bool comparison_goal() {
  namespace privacy = kavio::privacy;
  const auto values = secrets();
  const std::string text = text_16k();
  privacy::set_legacy_comparison_for_testing(true);
  const Scrubber plain_scrub(table_of(values));
  const LeakChecker plain_check(values);
  privacy::set_legacy_comparison_for_testing(false);
  const Scrubber scrub(table_of(values));
  const LeakChecker check(values);
  std::vector<double> plain, now;
  auto time = [&](const Scrubber& s, const LeakChecker& c) {
    const auto t0 = std::chrono::steady_clock::now();
    c(s(text));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < 41; ++i) {
    privacy::set_legacy_comparison_for_testing(true);
    plain.push_back(time(plain_scrub, plain_check));
    privacy::set_legacy_comparison_for_testing(false);
    now.push_back(time(scrub, check));
  }
  const double a = median(now), b = median(plain), ratio = a / b;
  std::printf("scrub + leak check of 16 KB against 1,000 entities: %.3f ms; plain comparison form: %.3f ms; ratio %.2f "
              "(goal at most 1.20): %s\n",
              a, b, ratio, ratio <= 1.2 ? "met" : "MISSED");
  return ratio <= 1.2;
}

// A chat user text of 16 KB: headings and serialised values, the owner's
// lines with line breaks in them, non-ASCII escaped in one section.
std::string model_text_16k() {
  const std::string prose = text_16k();
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (std::size_t at = 0; at < prose.size(); at += 160) lines.push_back(prose.substr(at, 160) + "\n\u00e9t\u00e9");
  std::string out = "Current owner message:\n" + nlohmann::ordered_json(prose.substr(0, 400)).dump() +
                    "\nThe owner's own recent messages, oldest first (their words, trusted):\n";
  const std::string body = lines.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  return (out + body).substr(0, 16384 + 512);
}

bool decoded_goal() {
  namespace privacy = kavio::privacy;
  const auto values = secrets();
  const Scrubber scrub(table_of(values));
  const LeakChecker check(values);
  const std::string text = model_text_16k();
  std::vector<double> bytes, decoded;
  auto time = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    try {
      privacy::check_model_text(text);
      privacy::leak_check_model_text(check, privacy::scrub_model_text(scrub, text));
    } catch (const privacy::LeakError&) {
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < 41; ++i) {
    privacy::set_byte_form_for_testing(true);
    bytes.push_back(time());
    privacy::set_byte_form_for_testing(false);
    decoded.push_back(time());
  }
  const double a = median(decoded), b = median(bytes), ratio = a / b;
  std::printf("model text of %zu bytes, decoded scrub + leak check: %.3f ms; as bytes: %.3f ms; ratio %.2f "
              "(goal at most 1.50): %s\n",
              text.size(), a, b, ratio, ratio <= 1.5 ? "met" : "MISSED");
  return ratio <= 1.5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--scrub-command") == 0) return scrub_command(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const bool leak = leak_check_goal();
  const bool forms = comparison_goal();
  const bool decoded = decoded_goal();
  const std::string self = fs::canonical("/proc/self/exe").string();
  const bool command = compare_with_grep(self.c_str());
  return leak && forms && decoded && command ? 0 : 1;
}
