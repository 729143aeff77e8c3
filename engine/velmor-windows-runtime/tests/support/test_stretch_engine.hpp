#pragma once
// A deterministic time-stretch engine for the pitch tests: stream frame k is source frame
// ⌊k × speed⌋ taken as it was pushed, so every count and sample of a stream can be predicted.
// Hooks make it lag (need input beyond a frame before rendering it), starve, report a latency,
// render a NaN or fail to start; its log keeps every pushed frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor_runtime/pitch_disk_cache.hpp>
#include <velmor_runtime/time_stretch.hpp>

namespace velmor::runtime::testing {

struct TestStretchLog {
  std::vector<float> pushed;  // interleaved, in push order
  std::uint64_t renders = 0;
  std::uint64_t engines = 0;
};

struct TestStretchOptions {
  std::size_t ring_frames = kStretchRingFrames;
  std::uint64_t lag = 0;  // input frames needed past a frame's source frame
  std::uint64_t latency = 0;
  std::optional<std::uint64_t> starve_at_render;  // that render (from 0) underruns whatever it holds
  std::optional<std::uint64_t> nan_at_frame;      // that stream frame renders as NaN
  std::optional<std::string> failure;             // creation fails with this text
  std::shared_ptr<TestStretchLog> log = std::make_shared<TestStretchLog>();
};

[[nodiscard]] TimeStretchFactory test_stretch_factory(TestStretchOptions options = {});

// Source frame f sounds as (f, f).
[[nodiscard]] PitchSourceReader frame_index_reader();

}  // namespace velmor::runtime::testing
