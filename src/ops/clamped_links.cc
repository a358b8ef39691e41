/*
 * Asks the source afresh for each listing and runs the callback registered last.
 */
#include "ops/clamped_links.h"

#include <utility>

namespace quenzo::ops {

ClampedLinks::ClampedLinks(Source source) : source_(std::move(source)) {}

std::vector<std::string> ClampedLinks::Links() const { return source_ ? source_() : std::vector<std::string>{}; }

void ClampedLinks::OnChange(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  changed_ = std::move(changed);
}

void ClampedLinks::Changed() const {
  std::function<void()> run;
  {
    std::lock_guard lock(mu_);
    // Run from a copy outside mu_, so the callback may itself call OnChange without deadlock.
    run = changed_;
  }
  if (run) {
    run();
  }
}

}  // namespace quenzo::ops
