// Test support shared by the rooms' tests: temporary folders, scoped
// environment variables and this process's peak memory. Header-only; test
// programs only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "files.hpp"   // by its own folder: not every test program has core/ on its include path

namespace kavio::util::testing {

// Sees every file write step (util::write_step) while it lives.
class WriteStepProbe {
 public:
  explicit WriteStepProbe(void (*probe)(const char* step)) { util::set_write_step_probe_for_testing(probe); }
  ~WriteStepProbe() { util::set_write_step_probe_for_testing(nullptr); }
  WriteStepProbe(const WriteStepProbe&) = delete;
  WriteStepProbe& operator=(const WriteStepProbe&) = delete;
};

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavio-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with none, unsets) environment variables; restores them on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (auto& [k, v] : vars) set(k, v);
  }
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& key, const std::optional<std::string>& value) {
    if (!saved_.count(key)) {
      const char* old = std::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(key.c_str(), value->c_str(), 1);
    else ::unsetenv(key.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary home folder with the core's path variables cleared.
class TempHome {
 public:
  TempHome()
      : env_{{"HOME", dir_.str()},
             {"QUENDO_DB", std::nullopt},
             {"QUENDO_CONFIG", std::nullopt},
             {"QUENDO_COMPONENTS", std::nullopt},
             {"KAVIO_BUNDLED_MODEL_URL", std::nullopt},
             {"KAVIO_BUNDLED_MODEL_NAME", std::nullopt},
             {"KAVIO_BUNDLED_MODEL_SOURCE", std::nullopt}} {}
  const TempDir& dir() const { return dir_; }
  std::string str() const { return dir_.str(); }
  std::filesystem::path operator/(const std::string& rel) const { return dir_ / rel; }
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Peak resident memory of this process from now on: start() resets the
// peak (Linux's clear_refs), grown_kb() is how far it rose above what was
// resident then.
class PeakMemory {
 public:
  void start() {
    if (!(std::ofstream("/proc/self/clear_refs") << "5")) throw std::runtime_error("clear_refs not writable");
    base_ = status_kb("VmRSS:");
  }
  long grown_kb() const { return status_kb("VmHWM:") - base_; }

 private:
  static long status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    throw std::runtime_error("no " + field + " in /proc/self/status");
  }
  long base_ = 0;
};

}  // namespace kavio::util::testing
