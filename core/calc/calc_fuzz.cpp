// The computation language's fuzz run: seeded programs from the grammar and
// their mutations, with mutated inputs, through compute() twice each. Every
// run must end with a result, InvalidCode or BudgetExceeded, and the same
// source and data must give the same answer. Built with ASan and UBSan in its
// own configuration (-DKAVIO_FUZZ=ON), so memory and undefined-behaviour
// faults abort the run.
//
//   calc_fuzz [--seed N] [--runs N]
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "calc/calc.hpp"
#include "calc/generator.hpp"

namespace {

std::string answer(const std::string& source, const nlohmann::ordered_json& data) {
  using namespace kavio::calc;
  try {
    return compute(source, data).result_text();
  } catch (const BudgetExceeded& e) {
    return std::string("BudgetExceeded ") + e.what();
  } catch (const InvalidCode& e) {
    return std::string("InvalidCode ") + e.what();
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long seed = 1;
  long runs = 2000;
  for (int k = 1; k + 1 < argc; k += 2) {
    if (std::strcmp(argv[k], "--seed") == 0) seed = std::strtoull(argv[k + 1], nullptr, 10);
    else if (std::strcmp(argv[k], "--runs") == 0) runs = std::strtol(argv[k + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: calc_fuzz [--seed N] [--runs N]\n");
      return 2;
    }
  }
  kavio::calc::testing::ProgramGenerator gen(seed);
  long results = 0;
  for (long k = 0; k < runs; ++k) {
    const std::string source = gen.program();
    const nlohmann::ordered_json data = gen.input();
    const std::string first = answer(source, data);
    if (answer(source, data) != first) {
      std::fprintf(stderr, "run %ld: two answers for one program:\n%s\n", k, source.c_str());
      return 1;
    }
    results += first.rfind("{\"output\":", 0) == 0;
  }
  std::printf("%ld runs, %ld results, seed %llu\n", runs, results, seed);
  return 0;
}
