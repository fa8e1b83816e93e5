// The guided sessions' question bank as written: per session, its core and
// deep questions in order. guided_sessions.cpp turns it into the library.
#pragma once

#include <vector>

namespace kavio::interview::guided_sessions::bank {

struct Spec {
  const char* id;
  char kind;   // 's' single, 'm' multi, 't' text
  int max_selections;   // 0: no limit
  const char* prompt;
  const char* why;
  const char* options;
  const char* flags;
};

struct Block {
  const char* session_id;
  std::vector<Spec> core, deep;
};

const std::vector<Block>& BLOCKS();

}  // namespace kavio::interview::guided_sessions::bank
