#pragma once
// A seeded script of kernel edits on one timeline (trims, blades, moves, inserts, erases, retimes,
// connected clips and captions, media swaps, dropped transitions, and optionally render size and
// frame duration changes), with the execution input of its current state.

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "execution_fixture.hpp"
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/model/identifier.hpp>

namespace velmor::execution::test {

struct EditScriptOptions {
  int initialClips = 8;
  std::size_t maxMembers = 16;
  std::size_t maxConnections = 6;
  // Also change the render size and the frame duration now and then.
  bool settings = false;
  // Render sizes are scaled by this (the real canvas composites every installed plan).
  double sizeScale = 1;
  // Clips of an image sequence (which the real canvas refuses past the sequence's end).
  bool imageSequences = true;
  // Only edits that keep one serial storyline of plain clips (no dissolves, retimes, connected clips
  // or captions), so every plan takes the serial route.
  bool serialOnly = false;
};

class EditScript {
 public:
  explicit EditScript(unsigned seed, EditScriptOptions options = {});

  // One random edit; false when the kernel refused it (nothing changed).
  bool edit();
  [[nodiscard]] ExecutionInput input() const;
  [[nodiscard]] timeline::TimelineKernel& kernel() { return kernel_; }
  [[nodiscard]] int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }
  // The output colour space of the next inputs.
  native_bridge::RenderColorSpace outputColorSpace = native_bridge::RenderColorSpace::rec709;

 private:
  struct Connection {
    timeline::ConnectionId id;
    bool caption;
  };

  timeline::ElementDto clip(const std::string& id, bool enabled);
  static ExecutionMediaBindingRef sequenceBinding(int frames);
  static Builder initial(int clips, bool dissolves);
  void removeCaptions();

  EditScriptOptions options_;
  std::mt19937 random_;
  timeline::TimelineKernel kernel_;
  MediaBindings bindings_;
  std::vector<Connection> connections_;
  bool captions_ = false;
  int serial_ = 0;
  std::size_t members_;
  native_bridge::RenderSize renderSize_;
  std::optional<MediaTime> frameDuration_;
};

}  // namespace velmor::execution::test
