#include "cli/cli.hpp"

int main(int argc, char** argv) {
  return kavio::cli::main_entry(argc, argv);
}
