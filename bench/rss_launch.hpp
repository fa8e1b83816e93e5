// A child's own peak resident set: its run started through rss_launch_bench_host
// (rss_launch.cpp), since one started straight from a benchmark carries the
// benchmark's peak across exec.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/process.hpp"

namespace kavio_bench {

// A report file of its own for each launch.
inline std::filesystem::path rss_report_file() {
  static int launches = 0;
  return std::filesystem::temp_directory_path() /
         ("kavio-bench-rss-" + std::to_string(::getpid()) + "-" + std::to_string(++launches));
}

// The command line that starts `argv` through the launcher, reporting to `report`.
inline std::vector<std::string> through_launcher(const std::filesystem::path& report,
                                                 const std::vector<std::string>& argv) {
  std::vector<std::string> out{KAVIO_RSS_LAUNCH, report.string()};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The peak (KiB) the launcher wrote, the file removed; 0 when there is none
// (the program could not start).
inline long reported_peak_kib(const std::filesystem::path& report) {
  long kib = 0;
  if (std::ifstream in(report); !(in >> kib)) kib = 0;
  std::error_code ec;
  std::filesystem::remove(report, ec);
  return kib;
}

// One run of `argv`, untimed, for its own peak; its result beside it.
inline long own_peak_rss_kib(const std::vector<std::string>& argv, const kavio::util::ProcessOptions& opts,
                             kavio::util::ProcessResult* result = nullptr) {
  const auto report = rss_report_file();
  auto r = kavio::util::run_process(through_launcher(report, argv), opts);
  const long kib = reported_peak_kib(report);
  if (result) *result = std::move(r);
  return kib;
}

}  // namespace kavio_bench
