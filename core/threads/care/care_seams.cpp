/*
 * Keeps the engagement part and the assistant hold in one process-wide object, created on first
 * use. Setters swap in a whole new part, and getters throw until that part's functions are all
 * present; the engagement guide, schema and duties are not checked. Install parts before the first
 * review.
 */
#include "threads/care/care_seams.hpp"
#include "util/seams.hpp"

#include <memory>
#include <stdexcept>

namespace kavio::threads::thread_care {

namespace {

struct Installed {
  std::shared_ptr<const EngagementSeam> engagement;
  std::shared_ptr<const AssistantHold> hold;
};

Installed& installed() {
  static Installed i;
  return i;
}

}  // namespace

// The earlier part is released here unless something else shares it, so a caller should not keep a
// reference from `engagement_seam` across a new installation; copy the part instead.
void set_engagement_seam(EngagementSeam seam) {
  installed().engagement = std::make_shared<const EngagementSeam>(std::move(seam));
}
KAVIO_SEAM("threads.thread_care.engagement", installed().engagement);

void set_assistant_hold(AssistantHold hold) {
  installed().hold = std::make_shared<const AssistantHold>(std::move(hold));
}
KAVIO_SEAM("threads.thread_care.assistant_hold", installed().hold);

bool engagement_installed() {
  const auto& e = installed().engagement;
  return e && e->validate && e->record && e->settle && e->duty_enabled && e->owner_refuses_work && e->source_policy;
}

bool assistant_hold_installed() {
  const auto& h = installed().hold;
  return h && *h;
}

const EngagementSeam& engagement_seam() {
  const auto& e = installed().engagement;
  if (!e || !e->validate || !e->record || !e->settle || !e->duty_enabled || !e->owner_refuses_work ||
      !e->source_policy)
    throw std::logic_error("thread care is not installed: engagement");
  return *e;
}

const AssistantHold& assistant_hold() {
  const auto& h = installed().hold;
  if (!h || !*h) throw std::logic_error("thread care is not installed: assistant hold");
  return *h;
}

}  // namespace kavio::threads::thread_care
