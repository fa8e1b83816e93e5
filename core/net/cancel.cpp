/*
 * Links each thread's live CancelScopes into a stack through outer_, so scopes must be destroyed
 * innermost first; one true predicate anywhere in the chain requests the stop.
 */
#include "net/cancel.hpp"

#include <utility>

namespace kavio::net {

namespace {
thread_local CancelScope* innermost = nullptr;
}  // namespace

CancelScope::CancelScope(std::function<bool()> cancelled) : cancelled_(std::move(cancelled)), outer_(innermost) {
  innermost = this;
}

CancelScope::~CancelScope() { innermost = outer_; }

bool cancel_watched() { return innermost != nullptr; }

bool cancel_requested() {
  for (const CancelScope* s = innermost; s; s = s->outer_)
    if (s->cancelled_ && s->cancelled_()) return true;
  return false;
}

}  // namespace kavio::net
