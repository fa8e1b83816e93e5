// The work catalogue: the packaged data file `work_catalogue.json` that
// lists the kinds of work the assistant can prepare, and the local work
// repertoire text made from it for the local judge.
//
// The file is read from beside the program (installed and build trees),
// else from the source tree; once read it is kept for the process. A
// missing or unreadable file raises util::ValueError and is not cached, so
// a later call tries again. Safe from several threads.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace kavio::consequence {

inline constexpr const char* CATALOGUE_FILE = "work_catalogue.json";

struct CatalogueEntry {
  std::string id;        // "<area>.<kind>"
  std::string family;    // label of the entry's area
  std::string work;
  std::string prepared_output;
  std::vector<std::string> associated_operations;
  nlohmann::ordered_json questions = nlohmann::ordered_json::object();
  std::string area() const { return id.substr(0, id.find('.')); }
};

struct Catalogue {
  std::string common_instructions;
  std::vector<CatalogueEntry> entries;
};

// Parses one catalogue file; util::ValueError when missing or malformed.
Catalogue read_catalogue(const std::filesystem::path& file);
// The packaged file this process reads.
std::filesystem::path catalogue_path();

// The entries in file order.
const std::vector<CatalogueEntry>& work_catalogue();
const std::string& common_instructions();
// A fixed preamble, then "- <work>: <prepared_output>" per entry.
std::string local_work_repertoire();

}  // namespace kavio::consequence
