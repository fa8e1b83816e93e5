// kavio-harness's calls: one call of the chat tool layer per run (see
// harness.cpp for the calls). The program's entry assembles the application
// first, as kavio-core does, and then runs main.
#pragma once

namespace kavio::assistant::harness {

// argv[1] names the call, its request is one JSON object on standard input;
// the answer is one JSON line on standard output. Exit 0 with an answer, 2
// for a malformed request, 1 when the profile cannot be opened.
int main(int argc, char** argv);

}  // namespace kavio::assistant::harness
