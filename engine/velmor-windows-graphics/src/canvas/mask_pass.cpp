#include <algorithm>
#include <cmath>
#include <cstring>
#include <velmor_graphics/mask_pass.hpp>

namespace velmor::graphics {
namespace {

WindowsError windows_error(HRESULT code) noexcept { return com::capture_windows_error(code); }

constexpr std::uint32_t kGroup = 8;

struct Vec2 {
  float x, y;
};

float length(Vec2 v) noexcept { return std::sqrt(v.x * v.x + v.y * v.y); }

// Rectangle (r 0) or rounded rectangle distance of local point p to half-size h.
float box_distance(Vec2 p, Vec2 h, float r) noexcept {
  Vec2 e{std::abs(p.x) - h.x + r, std::abs(p.y) - h.y + r};
  return length({std::max(e.x, 0.0f), std::max(e.y, 0.0f)}) + std::min(std::max(e.x, e.y), 0.0f) - r;
}

float kind_of(const ClipMaskEntry& m) noexcept { return m.options[0]; }

// Signed distance of uv to one entry, in picture heights (negative inside).
float mask_distance(const ClipMaskEntry& m, float u, float v, float a) noexcept {
  auto kind = kind_of(m);
  if (kind > 3.5f) {
    Vec2 q{u * a, v};
    float b[4];
    for (int i = 0; i < 4; ++i) b[i] = std::max(0.0f, m.bounds[std::size_t(i)]);
    auto sum = [](float x, float y) { return std::max(x + y, 0.000001f); };
    auto f = std::min({1.0f, a / sum(b[0], b[1]), a / sum(b[2], b[3]), 1.0f / sum(b[3], b[0]), 1.0f / sum(b[1], b[2])});
    float tl = b[0] * f, tr = b[1] * f, br = b[2] * f, bl = b[3] * f;
    if (q.x < tl && q.y < tl) return length({q.x - tl, q.y - tl}) - tl;
    if (q.x > a - tr && q.y < tr) return length({q.x - (a - tr), q.y - tr}) - tr;
    if (q.x > a - br && q.y > 1 - br) return length({q.x - (a - br), q.y - (1 - br)}) - br;
    if (q.x < bl && q.y > 1 - bl) return length({q.x - bl, q.y - (1 - bl)}) - bl;
    return box_distance({q.x - a / 2, q.y - 0.5f}, {a / 2, 0.5f}, 0.0f);
  }
  auto dx = (u - m.bounds[0]) * a, dy = v - m.bounds[1];
  auto s = std::sin(m.options[1]), c = std::cos(m.options[1]);
  Vec2 p{s * dy + c * dx, -s * dx + c * dy};
  Vec2 h{std::max(m.bounds[2] * a * 0.5f, 0.0005f), std::max(m.bounds[3] * 0.5f, 0.0005f)};
  if (kind > 1.5f && kind < 2.5f) return (length({p.x / h.x, p.y / h.y}) - 1.0f) * std::min(h.x, h.y);
  auto r = kind > 2.5f ? std::min(std::max(0.0f, m.options[2]), std::min(h.x, h.y)) : 0.0f;
  return box_distance(p, h, r);
}

float coverage(const ClipMaskEntry& m, float u, float v, float a, float du, float dv) noexcept {
  auto d = mask_distance(m, u, v, a);
  auto w =
      std::max(std::abs(mask_distance(m, u + du, v, a) - d) + std::abs(mask_distance(m, u, v + dv, a) - d), 0.00001f);
  auto band = kind_of(m) > 2.5f ? w : std::max(w, std::min(a, 1.0f) * m.options[2]);
  auto t = std::clamp((d + band / 2) / band, 0.0f, 1.0f);
  auto cover = 1.0f - t * t * (3.0f - 2.0f * t);
  return m.options[3] > 0.5f ? 1.0f - cover : cover;
}

struct Texels {
  const std::uint8_t* rows;
  std::uint32_t pitch;
  // B, G, R, A bytes to R, G, B, A floats.
  void load(std::uint32_t x, std::uint32_t y, float* out) const noexcept {
    const auto* p = rows + std::size_t{y} * pitch + std::size_t{x} * 4;
    out[0] = p[2] / 255.0f;
    out[1] = p[1] / 255.0f;
    out[2] = p[0] / 255.0f;
    out[3] = p[3] / 255.0f;
  }
};

std::uint8_t unorm8(float v) noexcept {
  v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

void mask_kernel(const gpu::ComputeBindings& bindings, std::uint32_t groups_x, std::uint32_t group_begin,
                 std::uint32_t group_end) {
  if (bindings.constants[0] == nullptr || bindings.output == nullptr || bindings.resources[0] == nullptr) return;
  MaskParameters params;
  std::memcpy(&params, bindings.constants[0]->bytes().data(), sizeof params);
  const auto& source_view = *bindings.resources[0];
  const auto& target = *bindings.output->texture();
  auto W = params.width, H = params.height;
  auto x_end = std::min({groups_x * kGroup, W, target.GetDesc().width, source_view.width()});
  auto y_end = std::min({group_end * kGroup, H, target.GetDesc().height, source_view.height()});
  Texels source{source_view.rows(), source_view.texture()->row_pitch()};
  auto count = std::min<std::uint32_t>(params.count, kMaxClipMasks);
  auto a = float(W) / float(H);
  auto du = 1.0f / float(W), dv = 1.0f / float(H);
  const auto& ob = params.obscureBounds;
  const auto& oo = params.obscureOptions;
  auto obscure = oo[0] >= 0.5f;
  auto mosaic = oo[1] < 1.5f;
  auto cell = oo[2] * 0.037f + 0.003f;
  Vec2 cell_size{cell / a, cell};
  for (auto y = group_begin * kGroup; y < y_end; ++y) {
    auto* out = target.pixels().data() + std::size_t{y} * target.row_pitch();
    for (std::uint32_t x = 0; x < x_end; ++x) {
      auto u = (float(x) + 0.5f) / float(W), v = (float(y) + 0.5f) / float(H);
      float m = 1.0f;
      for (std::uint32_t i = 0; i < count; ++i) {
        const auto& entry = params.masks[i];
        auto c = coverage(entry, u, v, a, du, dv);
        if (i == 0) {
          m = c;
        } else if (entry.operation[0] < 0.5f) {
          m = std::max(m, c);
        } else if (entry.operation[0] < 1.5f) {
          m = std::min(m, c);
        } else {
          m = std::min(m, 1.0f - c);
        }
      }
      float color[4];
      if (obscure && std::abs(u - ob[0]) <= ob[2] / 2 && std::abs(v - ob[1]) <= ob[3] / 2) {
        auto cu = u, cv = v;
        auto spread = 1.0f;
        if (mosaic) {
          cu = cell_size.x * (std::floor(u / cell_size.x) + 0.5f);
          cv = cell_size.y * (std::floor(v / cell_size.y) + 0.5f);
          spread = 0.5f;
        }
        float sum[4] = {0, 0, 0, 0}, weights = 0;
        for (int j = -4; j <= 4; ++j) {
          for (int i = -4; i <= 4; ++i) {
            Vec2 o{float(i) * 0.25f, float(j) * 0.25f};
            auto weight = mosaic ? 1.0f : std::exp2(-2.88539004f * (o.x * o.x + o.y * o.y));
            auto sx = std::clamp(cu + cell_size.x * o.x * spread, 0.0f, 1.0f);
            auto sy = std::clamp(cv + cell_size.y * o.y * spread, 0.0f, 1.0f);
            auto tx = std::min(std::uint32_t(std::floor(sx * float(W))), W - 1);
            auto ty = std::min(std::uint32_t(std::floor(sy * float(H))), H - 1);
            float texel[4];
            source.load(tx, ty, texel);
            for (int k = 0; k < 4; ++k) sum[k] += texel[k] * weight;
            weights += weight;
          }
        }
        for (int k = 0; k < 4; ++k) color[k] = sum[k] / weights;
      } else {
        source.load(x, y, color);
      }
      auto* p = out + std::size_t{x} * 4;
      for (int k = 0; k < 4; ++k) p[k] = unorm8(color[k] * m);
    }
  }
}

bool finite(std::span<const float> values) noexcept {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

WinResult<std::shared_ptr<const gpu::ComputeShader>> mask_shader(Canvas& canvas) {
  auto cache = canvas.mask_shader.borrow();
  if (*cache == nullptr) {
    auto shader = canvas.device->CreateComputeShader(mask_kernel);
    if (!shader) return windows_failure(shader);
    *cache = std::move(*shader);
  }
  return *cache;
}

WinResult<std::pair<std::shared_ptr<gpu::Texture2D>, std::shared_ptr<gpu::Bitmap>>> intermediate(Canvas& canvas,
                                                                                                 std::uint32_t width,
                                                                                                 std::uint32_t height) {
  auto cache = canvas.mask_intermediates.borrow();
  auto key = std::pair{width, height};
  if (auto found = cache->find(key); found != cache->end()) return found->second;
  if (cache->size() >= kMaskCacheSizes) cache->clear();
  auto texture = canvas.device->CreateTexture2D(
      gpu::TextureDesc{.width = width,
                       .height = height,
                       .format = gpu::Format::B8G8R8A8_UNORM,
                       .bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET});
  if (!texture) return windows_failure(texture);
  auto target = canvas.d2d_context->CreateBitmapFromDxgiSurface(
      *texture, gpu::BitmapProperties{.format = gpu::Format::B8G8R8A8_UNORM,
                                      .alpha = gpu::AlphaMode::PREMULTIPLIED,
                                      .options = gpu::BITMAP_OPTIONS_TARGET});
  if (!target) return windows_failure(target);
  return cache->emplace(key, std::pair{std::move(*texture), std::move(*target)}).first->second;
}

}  // namespace

WinResult<CanvasTexture> apply_layer_masks(Canvas& canvas, const CanvasTexture& picture, std::uint32_t width,
                                           std::uint32_t height, std::span<const ClipMaskEntry> masks,
                                           const ObscureParameters& obscuration) {
  if (masks.empty() && !(obscuration.obscureOptions[0] >= 0.5f)) return picture;
  if (width == 0 || height == 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
      masks.size() > kMaxClipMasks || !finite(obscuration.obscureBounds) || !finite(obscuration.obscureOptions)) {
    return std::unexpected(windows_error(com::E_INVALIDARG));
  }
  for (const auto& m : masks) {
    if (!finite(m.bounds) || !finite(m.options) || !finite(m.operation)) {
      return std::unexpected(windows_error(com::E_INVALIDARG));
    }
  }
  auto shader = mask_shader(canvas);
  if (!shader) return std::unexpected(shader.error());
  auto pair = intermediate(canvas, width, height);
  if (!pair) return std::unexpected(pair.error());
  std::array<BitmapDrawItem, 1> items{BitmapDrawItem{.picture = picture}};
  if (auto hr = draw_bitmap_items(canvas, pair->second, items, 0.0f, 1.0f, 1.0f); com::failed(hr)) {
    return std::unexpected(windows_error(hr));
  }
  auto output = pooled_texture(
      canvas, *canvas.mask_outputs.borrow(),
      gpu::TextureDesc{.width = width,
                       .height = height,
                       .format = gpu::Format::R8G8B8A8_UNORM,
                       .bind_flags = gpu::BIND_SHADER_RESOURCE | gpu::BIND_RENDER_TARGET | gpu::BIND_UNORDERED_ACCESS},
      PoolLimits{kMaskCacheSizes, kMaskOutputsPerSize, PoolFull::fail});
  if (!output) return std::unexpected(output.error());
  auto source_view = canvas.device->CreateShaderResourceView(pair->first);
  if (!source_view) return windows_failure(source_view);
  auto output_view = canvas.device->CreateUnorderedAccessView(*output);
  if (!output_view) return windows_failure(output_view);
  auto params = std::make_unique<MaskParameters>();
  params->width = width;
  params->height = height;
  params->count = static_cast<std::uint32_t>(masks.size());
  std::copy(masks.begin(), masks.end(), params->masks.begin());
  params->obscureBounds = obscuration.obscureBounds;
  params->obscureOptions = obscuration.obscureOptions;
  auto buffer = canvas.device->CreateBuffer(gpu::BufferDesc{.byte_width = sizeof(MaskParameters),
                                                            .usage = gpu::Usage::IMMUTABLE,
                                                            .bind_flags = gpu::BIND_CONSTANT_BUFFER},
                                            params.get());
  if (!buffer) return windows_failure(buffer);

  auto& context = canvas.context();
  context.CSSetShader(*shader);
  std::array<std::shared_ptr<const gpu::Buffer>, 1> constants{std::move(*buffer)};
  context.CSSetConstantBuffers(0, constants);
  std::array<std::shared_ptr<const gpu::ShaderResourceView>, 1> views{std::move(*source_view)};
  context.CSSetShaderResources(0, views);
  std::array<std::shared_ptr<const gpu::UnorderedAccessView>, 1> outputs{std::move(*output_view)};
  context.CSSetUnorderedAccessViews(0, outputs);
  context.Dispatch((width + kGroup - 1) / kGroup, (height + kGroup - 1) / kGroup, 1);
  std::array<std::shared_ptr<const gpu::ShaderResourceView>, 1> no_view{};
  std::array<std::shared_ptr<const gpu::UnorderedAccessView>, 1> no_output{};
  std::array<std::shared_ptr<const gpu::Buffer>, 1> no_constants{};
  context.CSSetShaderResources(0, no_view);
  context.CSSetUnorderedAccessViews(0, no_output);
  context.CSSetConstantBuffers(0, no_constants);
  context.CSSetShader(nullptr);

  auto result = canvas.d2d_context->CreateBitmapFromDxgiSurface(
      *output, gpu::BitmapProperties{.format = gpu::Format::R8G8B8A8_UNORM,
                                     .alpha = gpu::AlphaMode::PREMULTIPLIED,
                                     .options = gpu::BITMAP_OPTIONS_TARGET});
  if (!result) return windows_failure(result);
  return CanvasTexture{std::move(*result), {keep_alive(std::move(*output)), nullptr}};
}

}  // namespace velmor::graphics
