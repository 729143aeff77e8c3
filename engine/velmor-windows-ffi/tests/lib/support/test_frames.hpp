#pragma once
// Output frames made directly on a test device (no pool): a frame block whose texture and shared
// handle live exactly as long as its references.

#include <memory>

#include <velmor_ffi/lib/presenter_state.hpp>

namespace velmor::ffi::testing {

// A width × height B8G8R8A8 shared frame, every byte `fill`.
[[nodiscard]] FrameRef make_test_frame(std::uint32_t width, std::uint32_t height, std::uint8_t fill = 0);
// The texture behind a live shared handle, opened on the test device; null once no frame has it.
[[nodiscard]] std::shared_ptr<gpu::Texture2D> open_test_frame(gpu::SharedHandle handle);

}  // namespace velmor::ffi::testing
