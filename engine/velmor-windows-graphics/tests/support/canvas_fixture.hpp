#pragma once
// Shared pieces of the canvas tests: canvases, textures with given pixels, and a scalar YCbCr
// reference.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_graphics/canvas.hpp>

namespace velmor::graphics::testing {

// A canvas on the default adapter; fails the test when there is none.
std::unique_ptr<Canvas> make_canvas();

// Runs `body` once on each processor target this machine has (the vector kernels are built for
// several), naming the target in failures; afterwards the best one is chosen again.
void on_every_processor_target(const std::function<void()>& body);

// A texture on the canvas's device holding `bytes` (rows packed; planar formats luma then chroma).
std::shared_ptr<gpu::Texture2D> make_texture(Canvas& canvas, gpu::TextureDesc desc,
                                             const std::vector<std::uint8_t>& bytes);

// NV12 bytes of width × height: random luma, random chroma per 2 × 2 block.
std::vector<std::uint8_t> random_nv12(std::uint32_t width, std::uint32_t height, std::mt19937& rng);

// One NV12 pixel to R, G, B in double precision, rounded to 8 bits.
std::array<std::uint8_t, 3> ycbcr_to_rgb(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, bool bt709, bool full_range);

// Runs `ffmpeg` with the arguments; true when it exits with 0.
bool run_ffmpeg(const std::string& arguments);

}  // namespace velmor::graphics::testing
