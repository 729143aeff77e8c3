#pragma once
// The engine linked into the test: a session registry of its own (the idle test canvas unless a
// factory is given), its seven functions for a loopback session, and a test-only look at the plan
// a session has installed.

#include <optional>

#include "loopback_runtime_session.hpp"
#include <velmor_ffi/lib/session_registry.hpp>
#include <velmor_playback_contract/playback_plan.hpp>

namespace velmor::execution::test {

class LinkedEngine {
 public:
  // The idle canvas, which accepts every plan and keeps none.
  LinkedEngine();
  explicit LinkedEngine(ffi::CanvasFactory factory);

  // Requests go through the same entry as velmor_session_request.
  [[nodiscard]] EngineFunctions functions();
  // The session's installed plan, read under its lock; none before the first install.
  [[nodiscard]] std::optional<playback_contract::PlaybackPlan> installedPlan(std::uint64_t session) const;
  // The same plan read in place under the lock, without a copy: `read` gets null where
  // installedPlan gives none.
  template <class Read>
  auto readInstalledPlan(std::uint64_t session, Read&& read) const {
    const playback_contract::PlaybackPlan* none = nullptr;
    const auto entry = registry.find(session);
    if (!entry) return read(none);
    const auto guard = (*entry)->session.lock();
    if (!guard || !(*guard)->installed_plan) return read(none);
    return read(&*(*guard)->installed_plan);
  }

  ffi::SessionRegistry registry;
};

}  // namespace velmor::execution::test
