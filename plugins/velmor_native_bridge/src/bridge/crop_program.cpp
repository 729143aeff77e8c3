/*
 * Draws a cropped part of one texture over another on the CPU, giving the result that the shader
 * text describes. The text is never parsed: D3DCompile compares it and hands back a stage tag.
 * DrawCrop copies whole rows when source and target match one to one; otherwise it works out the
 * sampling positions of columns and rows once, packs them into a Pass and lets Dispatch split the
 * target rows into bands. The bands share those tables read-only and write only their own rows.
 */
#include "crop_program.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace velmor_native_bridge {

namespace gpu = velmor::gpu;

// Vertex indices 0, 1 and 2 give u = (0,0), (2,0) and (0,2), so the corners lie at (-1,1), (3,1)
// and (-1,-3), and one triangle covers the whole target without a vertex buffer. DrawCrop does the
// same sampling by hand, so a change to the sampling here needs the same change there.
const std::string_view kPreviewProgram = R"(cbuffer Crop : register(b0) { float4 area; };
struct VertexOut { float4 position : SV_Position; float2 uv : TEXCOORD0; };
VertexOut vert(uint index : SV_VertexID) {
  float2 u = float2((index << 1) & 2, index & 2);
  VertexOut o;
  o.position = float4(2 * u.x - 1, 1 - 2 * u.y, 0, 1);
  o.uv = area.xy + u * area.zw;
  return o;
}
Texture2D image : register(t0);
SamplerState smp : register(s0);
float4 frag(VertexOut i) : SV_Target {
  if (any(i.uv < 0) || any(i.uv > 1)) return 0;
  return image.Sample(smp, i.uv);
}
)";

std::expected<CropProgram, gpu::HRESULT> D3DCompile(std::string_view source, std::string_view entry,
                                                    std::string_view profile) {
  // The comparison is by content, so even a changed space in the source fails.
  if (source != kPreviewProgram) return std::unexpected(velmor::com::E_FAIL);
  if (entry == "vert" && profile == "vs_4_0") return CropProgram{CropStage::vertex};
  if (entry == "frag" && profile == "ps_4_0") return CropProgram{CropStage::pixel};
  return std::unexpected(velmor::com::E_FAIL);
}

namespace {

// Where one pixel centre of the target samples along one axis: the two texels and the weight of
// the second, or outside [0, 1].
struct Tap {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  float weight = 0;
  bool inside = false;
};

// Works out one axis, so a draw needs width + height taps instead of width × height. With 2 target
// pixels over 4 texels, origin 0 and extent 1, pixel 0 has coordinate 0.25 and texel position 0.5:
// it takes texels 0 and 1 at weight 0.5, and pixel 1 takes texels 2 and 3.
std::vector<Tap> axisTaps(std::uint32_t targetSize, std::uint32_t sourceSize, float origin, float extent) {
  std::vector<Tap> taps(targetSize);
  for (std::uint32_t i = 0; i < targetSize; ++i) {
    const double coordinate =
        static_cast<double>(origin) + (i + 0.5) / static_cast<double>(targetSize) * static_cast<double>(extent);
    Tap& tap = taps[i];
    tap.inside = coordinate >= 0.0 && coordinate <= 1.0;
    if (!tap.inside) continue;
    // Texel k has its centre at (k + 0.5) / sourceSize; taking off the half makes a whole number
    // mean exactly one texel.
    double texel = coordinate * static_cast<double>(sourceSize) - 0.5;
    // A centre that lands on a texel centre up to rounding samples that texel alone.
    if (std::abs(texel - std::round(texel)) < 1e-6) texel = std::round(texel);
    const double base = std::floor(texel);
    // Needs sourceSize of at least 1, or the clamp range would be reversed; DrawCrop returns early
    // on empty textures. At coordinate 0 the base is -1, and both taps clamp to texel 0.
    const auto last = static_cast<std::int64_t>(sourceSize) - 1;
    tap.first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(base), 0, last));
    tap.second = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(base) + 1, 0, last));
    tap.weight = static_cast<float>(texel - base);
  }
  return taps;
}

// Borrows everything it points to; the tap tables are locals of DrawCrop, so a Pass must not
// outlive that call.
struct Pass {
  const std::uint8_t* source;
  std::uint32_t sourcePitch;
  std::uint8_t* target;
  std::uint32_t targetPitch;
  std::uint32_t width;
  bool swapRedBlue;  // an R8G8B8A8 source drawn into B8G8R8A8
  bool blend;
  const std::vector<Tap>* columns;
  const std::vector<Tap>* rows;
};

inline float texel(const std::uint8_t* row, std::uint32_t x, int channel) {
  return static_cast<float>(row[std::size_t{x} * 4 + static_cast<std::size_t>(channel)]);
}

// A pixel outside the source stays at zero: it clears the target when replacing and leaves it as
// it was when blending. For a blend of colour 100 with alpha 128 over 200, keep is about 0.498 and
// the sum 199.6, stored as 200.
void sampleInto(const Pass& pass, const Tap& row, const Tap& column, std::uint8_t* out) {
  float colour[4] = {0, 0, 0, 0};
  if (row.inside && column.inside) {
    const std::uint8_t* top = pass.source + std::size_t{row.first} * pass.sourcePitch;
    const std::uint8_t* bottom = pass.source + std::size_t{row.second} * pass.sourcePitch;
    for (int c = 0; c < 4; ++c) {
      const float upper =
          texel(top, column.first, c) * (1 - column.weight) + texel(top, column.second, c) * column.weight;
      const float lower =
          texel(bottom, column.first, c) * (1 - column.weight) + texel(bottom, column.second, c) * column.weight;
      colour[c] = upper * (1 - row.weight) + lower * row.weight;
    }
  }
  // Swapped before the blend, because the target bytes are already in blue, green, red order.
  if (pass.swapRedBlue) std::swap(colour[0], colour[2]);
  const float keep = pass.blend ? 1.0F - colour[3] / 255.0F : 0.0F;
  for (int c = 0; c < 4; ++c) {
    const float value = colour[c] + static_cast<float>(out[c]) * keep;
    out[c] = static_cast<std::uint8_t>(std::clamp(value + 0.5F, 0.0F, 255.0F));  // non-negative: truncation rounds
  }
}

// One texel per pixel, same channel order, no blending: rows copy as they are.
bool copiesRows(const Pass& pass, std::uint32_t sourceWidth) {
  if (pass.blend || pass.swapRedBlue) return false;
  const auto& columns = *pass.columns;
  for (std::uint32_t x = 0; x < pass.width; ++x) {
    if (!columns[x].inside || columns[x].weight != 0.0F || columns[x].first != x) return false;
  }
  // A crop of the left 100 of 200 columns onto 100 pixels passes the loop but is refused here and
  // goes through the sampler.
  return pass.width == sourceWidth;
}

void drawRows(const Pass& pass, bool rowCopy, std::uint32_t begin, std::uint32_t end) {
  for (std::uint32_t y = begin; y < end; ++y) {
    const Tap& row = (*pass.rows)[y];
    std::uint8_t* out = pass.target + std::size_t{y} * pass.targetPitch;
    // Decided for each row: a source row shifted by whole texels still copies, while one between
    // two texels or outside is sampled.
    if (rowCopy && row.inside && row.weight == 0.0F) {
      std::memcpy(out, pass.source + std::size_t{row.first} * pass.sourcePitch, std::size_t{pass.width} * 4);
      continue;
    }
    for (std::uint32_t x = 0; x < pass.width; ++x) sampleInto(pass, row, (*pass.columns)[x], out + std::size_t{x} * 4);
  }
}

}  // namespace

void DrawCrop(gpu::DeviceContext& context, const gpu::Texture2D& target, const gpu::ShaderResourceView& source,
              const CropArea& area, bool blend) {
  const auto& desc = target.GetDesc();
  const std::uint32_t sourceWidth = source.width();
  const std::uint32_t sourceHeight = source.height();
  // Leaves the target untouched, and keeps zero sizes away from the division and the clamp in
  // axisTaps.
  if (desc.width == 0 || desc.height == 0 || sourceWidth == 0 || sourceHeight == 0) return;
  const auto sourceFormat =
      source.format() == gpu::Format::UNKNOWN ? source.texture()->GetDesc().format : source.format();
  const std::uint8_t* sourceRows = source.rows();
  const std::uint32_t sourcePitch = source.texture()->row_pitch();
  std::uint8_t* targetRows = target.pixels().data();
  const std::uint32_t targetPitch = target.row_pitch();
  if (!blend && sourceFormat != gpu::Format::R8G8B8A8_UNORM && area == CropArea{0, 0, 1, 1} &&
      desc.width == sourceWidth && desc.height == sourceHeight) {
    // Every pixel centre lands on its own texel centre: the rows are the source's rows, with no
    // taps to work out.
    const std::size_t rowBytes = std::size_t{desc.width} * 4;
    context.Dispatch(desc.height, [&](std::uint32_t begin, std::uint32_t end) {
      for (std::uint32_t y = begin; y < end; ++y) {
        // Copied row by row because the two pitches may differ.
        std::memcpy(targetRows + std::size_t{y} * targetPitch, sourceRows + std::size_t{y} * sourcePitch, rowBytes);
      }
    });
    return;
  }
  const auto columns = axisTaps(desc.width, sourceWidth, area.x, area.z);
  const auto rows = axisTaps(desc.height, sourceHeight, area.y, area.w);
  const Pass pass{.source = sourceRows,
                  .sourcePitch = sourcePitch,
                  .target = targetRows,
                  .targetPitch = targetPitch,
                  .width = desc.width,
                  .swapRedBlue = sourceFormat == gpu::Format::R8G8B8A8_UNORM,
                  .blend = blend,
                  .columns = &columns,
                  .rows = &rows};
  const bool rowCopy = copiesRows(pass, sourceWidth);
  context.Dispatch(desc.height, [&](std::uint32_t begin, std::uint32_t end) { drawRows(pass, rowCopy, begin, end); });
}

}  // namespace velmor_native_bridge
