#include <velmor_gpu/device.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <optional>
#include <sys/resource.h>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_gpu/band_pool.hpp>

namespace velmor::gpu {
namespace {

std::shared_ptr<Device> device() { return *D3D11CreateDevice(nullptr); }

TextureDesc shared_desc() {
  return TextureDesc{.width = 4,
                     .height = 2,
                     .format = Format::B8G8R8A8_UNORM,
                     .bind_flags = BIND_RENDER_TARGET,
                     .misc_flags = RESOURCE_MISC_SHARED};
}

TEST(SharedResources, AnotherDeviceOpensTheSamePixelsUntilTheLastReferenceGoes) {
  auto a = device();
  auto b = device();
  auto texture = *a->CreateTexture2D(shared_desc());
  auto handle = *texture->GetSharedHandle();
  EXPECT_NE(handle, 0U);
  auto opened = b->OpenSharedResource(handle);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)->GetDevice(), b);
  texture->pixels()[5] = 42;
  EXPECT_EQ((*opened)->pixels()[5], 42);
  texture.reset();
  EXPECT_TRUE(b->OpenSharedResource(handle).has_value());  // the opened texture still holds the pixels
  opened->reset();
  auto gone = b->OpenSharedResource(handle);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), com::E_INVALIDARG);
}

// The functions of a module that holds its own copy of this library.
struct ForeignModule {
  std::uint64_t (*make)(std::uint32_t, std::uint32_t, std::uint8_t) = nullptr;
  void (*poke)(std::size_t, std::uint8_t) = nullptr;
  void (*drop)() = nullptr;

  static ForeignModule open() {
    void* module = dlopen(VELMOR_GPU_FOREIGN_MODULE, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module, nullptr) << dlerror();
    ForeignModule f;
    if (module == nullptr) return f;
    f.make = reinterpret_cast<decltype(f.make)>(dlsym(module, "foreign_make_texture"));
    f.poke = reinterpret_cast<decltype(f.poke)>(dlsym(module, "foreign_poke"));
    f.drop = reinterpret_cast<decltype(f.drop)>(dlsym(module, "foreign_drop_textures"));
    return f;
  }
};

TEST(SharedResources, AHandleOfAnotherModuleOpensItsPixelsWhileTheyLive) {
  auto foreign = ForeignModule::open();
  ASSERT_NE(foreign.make, nullptr);
  auto handle = foreign.make(3, 2, 7);
  ASSERT_NE(handle, 0U);
  auto d = device();
  auto opened = d->OpenSharedResource(handle);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)->GetDesc().width, 3U);
  EXPECT_EQ((*opened)->GetDesc().height, 2U);
  EXPECT_EQ((*opened)->GetDesc().format, Format::B8G8R8A8_UNORM);
  EXPECT_EQ((*opened)->pixels()[23], 7);
  foreign.poke(4, 99);  // the same memory, not a copy
  EXPECT_EQ((*opened)->pixels()[4], 99);
  auto again = d->OpenSharedResource(handle);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->surface(), (*opened)->surface());  // one mapping per module

  foreign.drop();
  EXPECT_EQ((*opened)->pixels()[4], 99);  // the mapping outlives the maker's texture
  opened->reset();
  again->reset();
  auto gone = d->OpenSharedResource(handle);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), com::E_INVALIDARG);
}

// A process limited to small files (as an export onto a nearly full volume is tested) still gets
// its textures: they open within this module, and the limit is back when the test ends.
TEST(SharedResources, AFileSizeLimitBelowTheTextureLeavesItToThisModule) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto d = device();
  auto made = d->CreateTexture2D(shared_desc());
  std::optional<std::uint64_t> handle;
  if (made) handle = (*made)->GetSharedHandle().value_or(0);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(handle && *handle != 0U);
  auto opened = device()->OpenSharedResource(*handle);
  ASSERT_TRUE(opened.has_value());
  (*made)->pixels()[3] = 17;
  EXPECT_EQ((*opened)->pixels()[3], 17);
}

TEST(SharedResources, HandlesThatNameNoSharedTextureDoNotOpen) {
  auto d = device();
  auto texture = *d->CreateTexture2D(shared_desc());
  auto handle = *texture->GetSharedHandle();
  const int fd = static_cast<int>(handle & 0xFFFFFFFFU);
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{1} << 32 | 0U, handle ^ (std::uint64_t{1} << 40),
                            (handle & ~std::uint64_t{0xFFFFFFFF}) | static_cast<std::uint32_t>(fd + 1000)}) {
    EXPECT_FALSE(d->OpenSharedResource(bad).has_value()) << bad;
  }
}

TEST(SharedResources, OnlySharedTexturesHaveHandles) {
  auto d = device();
  auto desc = shared_desc();
  desc.misc_flags = 0;
  auto texture = *d->CreateTexture2D(desc);
  EXPECT_EQ(texture->GetSharedHandle().error(), com::E_INVALIDARG);
}

TEST(Completion, SignalsAndQueriesCompleteInOrderOnceTheExecutorRuns) {
  auto d = device();
  auto fence = *d->CreateFence(0);
  auto query = *d->CreateQuery();
  auto& context = d->GetImmediateContext();
  d->hold_executor();
  ASSERT_EQ(context.Signal(fence, 1), com::S_OK);
  context.End(query);
  ASSERT_EQ(context.Signal(fence, 2), com::S_OK);
  bool done = true;
  EXPECT_EQ(context.GetData(*query, done), com::S_FALSE);
  EXPECT_FALSE(done);
  EXPECT_EQ(fence->GetCompletedValue(), 0U);
  d->release_executor();
  EXPECT_EQ(fence->wait(2, std::chrono::seconds(2)), com::S_OK);
  EXPECT_EQ(context.GetData(*query, done), com::S_OK);  // ended before the second signal
  EXPECT_TRUE(done);
}

TEST(Completion, ALostDeviceReportsMaxFromFencesAndItsReasonFromCalls) {
  auto d = device();
  auto fence = *d->CreateFence(0);
  d->hold_executor();
  ASSERT_EQ(d->GetImmediateContext().Signal(fence, 1), com::S_OK);
  d->inject_device_loss();
  EXPECT_EQ(fence->GetCompletedValue(), UINT64_MAX);
  EXPECT_EQ(fence->wait(1, std::chrono::seconds(2)), com::DXGI_ERROR_DEVICE_HUNG);
  EXPECT_EQ(d->CreateTexture2D(shared_desc()).error(), com::DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(d->GetDeviceRemovedReason(), com::DXGI_ERROR_DEVICE_REMOVED);
}

TEST(Completion, FencesCanBeSwitchedOff) {
  auto saved = device_defaults();
  auto defaults = saved;
  defaults.fences = false;
  set_device_defaults(defaults);
  auto d = device();
  set_device_defaults(saved);
  EXPECT_EQ(d->CreateFence(0).error(), com::E_NOINTERFACE);
}

TEST(Textures, DescriptionsAreCheckedAndPlanarRowsFollowTheLuma) {
  auto d = device();
  for (auto desc : {TextureDesc{.width = 0, .height = 2, .format = Format::NV12},
                    TextureDesc{.width = 3, .height = 2, .format = Format::NV12},
                    TextureDesc{.width = 2, .height = 2, .format = Format::UNKNOWN},
                    TextureDesc{.width = 2, .height = 2, .format = Format::NV12, .usage = Usage::IMMUTABLE}}) {
    EXPECT_EQ(d->CreateTexture2D(desc).error(), com::E_INVALIDARG) << desc.width;
  }
  auto p010 = *d->CreateTexture2D(TextureDesc{.width = 4, .height = 4, .array_size = 3, .format = Format::P010});
  EXPECT_EQ(p010->row_pitch(), 8U);
  EXPECT_EQ(p010->pixels(2).size(), 8U * 6);
}

// A large texture reuses the block of one that has gone: it must still start as zeros, and a copy
// into it must leave exactly the source where it wrote and zeros elsewhere.
TEST(Textures, ReusedPixelsStartZeroedAndCopiesLeaveNothingOfTheOldContents) {
  auto d = device();
  auto& context = d->GetImmediateContext();
  struct Case {
    const char* name;
    TextureDesc desc;
    std::optional<Box> box;  // empty: nothing copied; else the copied region of the source
  };
  const TextureDesc bgra{.width = 1024, .height = 512, .format = Format::B8G8R8A8_UNORM};
  const TextureDesc nv12{.width = 1920, .height = 1088, .format = Format::NV12};
  const std::vector<Case> cases = {
      {"untouched", bgra, std::nullopt},
      {"whole copy", bgra, Box{0, 0, 0, 1024, 512, 1}},
      {"part copy", bgra, Box{16, 8, 0, 1000, 500, 1}},
      {"whole NV12 copy", nv12, Box{0, 0, 0, 1920, 1088, 1}},
      {"part NV12 copy", nv12, Box{0, 0, 0, 1920, 1086, 1}},
  };
  for (const auto& c : cases) {
    auto source = *d->CreateTexture2D(c.desc);
    auto pixels = source->pixels();
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::uint8_t* old = nullptr;
    {
      auto dirty = *d->CreateTexture2D(c.desc);
      std::fill(dirty->pixels().begin(), dirty->pixels().end(), std::uint8_t{0xAB});
      old = dirty->pixels().data();
    }
    auto reused = *d->CreateTexture2D(c.desc);
    if (c.box) context.CopySubresourceRegion(*reused, 0, 0, 0, 0, *source, 0, &*c.box);
    const auto out = reused->pixels();
    ASSERT_EQ(out.data(), old) << c.name << ": the block was not reused";
    const std::uint32_t pitch = reused->row_pitch();
    const std::uint32_t luma = c.desc.height;
    // The box's figures are taken once: read through the optional for each of the millions of
    // bytes, they made this loop the costliest part of the test under the sanitizers.
    const bool has_box = c.box.has_value();
    const Box box = c.box.value_or(Box{});
    const std::uint32_t bpp = c.desc.format == Format::NV12 ? 1 : 4;
    const std::uint32_t w = (box.right - box.left) * bpp;
    const std::uint32_t h = box.bottom - box.top;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto row = static_cast<std::uint32_t>(i / pitch);
      const auto x = static_cast<std::uint32_t>(i % pitch);
      bool copied = false;
      std::size_t from = 0;
      if (has_box) {
        const bool chroma = row >= luma;
        const std::uint32_t y = chroma ? row - luma : row;
        copied = x < w && y < (chroma ? h / 2 : h);
        const std::uint32_t source_row = chroma ? luma + box.top / 2 + y : box.top + y;
        from = std::size_t{source_row} * pitch + box.left * bpp + x;
      }
      wrong += out[i] != (copied ? pixels[from] : 0);
    }
    EXPECT_EQ(wrong, 0U) << c.name;
  }
}

// A decoder array's block is reused slice by slice: a slice the last surface wrote is zeroed on its
// first access and never again (a second zeroing would erase what the new surface wrote), and a
// block goes only to a surface of its own layout (another slicing of the same bytes would find
// old pixels in slices it takes for untouched).
TEST(Textures, AReusedArrayZeroesEachReachedSliceOnceAndOnlyForItsOwnLayout) {
  auto d = device();
  struct Case {
    TextureDesc made;  // a size of its own: its first block is fresh
    TextureDesc next;
  };
  const TextureDesc array{.width = 256, .height = 256, .array_size = 16, .format = Format::NV12};
  const TextureDesc other{.width = 320, .height = 256, .array_size = 16, .format = Format::NV12};
  TextureDesc wide = other;  // the same bytes, sliced in eight
  wide.width = 640;
  wide.array_size = 8;
  for (const auto& c : {Case{array, array}, Case{other, wide}}) {
    const bool same = c.next.width == c.made.width;
    const std::uint8_t* old = nullptr;
    {
      auto dirty = *d->CreateTexture2D(c.made);
      for (std::uint32_t s : {1U, 3U}) std::fill(dirty->pixels(s).begin(), dirty->pixels(s).end(), std::uint8_t{0xAB});
      old = dirty->pixels(1).data() - dirty->pixels(1).size();
    }
    auto reused = *d->CreateTexture2D(c.next);
    if (same) {
      std::fill(reused->pixels(3).begin(), reused->pixels(3).end(), std::uint8_t{0x5C});
      ASSERT_EQ(reused->pixels(0).data(), old) << "the block was not reused";
    }
    std::size_t wrong = 0;
    for (std::uint32_t s = 0; s < c.next.array_size; ++s) {
      for (const std::uint8_t byte : reused->pixels(s)) wrong += byte != (same && s == 3 ? 0x5C : 0);
    }
    EXPECT_EQ(wrong, 0U) << c.next.width;
  }
}

TEST(BandPool, EveryRowRunsOnceAtAnyThreadCount) {
  for (std::uint32_t threads : {1U, 3U, 8U}) {
    set_band_threads(threads);
    std::vector<std::atomic<int>> seen(1000);
    run_bands(1000, [&](std::uint32_t begin, std::uint32_t end) {
      for (auto r = begin; r < end; ++r) seen[r].fetch_add(1);
    });
    for (std::size_t r = 0; r < seen.size(); ++r) ASSERT_EQ(seen[r].load(), 1) << threads << " row " << r;
  }
  set_band_threads(std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace velmor::gpu
