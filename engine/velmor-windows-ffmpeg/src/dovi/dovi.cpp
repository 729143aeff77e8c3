/*
 * Reads Dolby Vision side data that FFmpeg attaches to streams and frames. classify_dolby_vision
 * sorts a stream by its configuration record, and extract_dovi_reconstruction flattens one frame's
 * metadata into the float array of a DoviReconstruction. That array holds the two matrices and the
 * offsets first, then the chroma position, then one block per reshaping curve. A failed extraction
 * can leave the array partly written, so its content counts only when the result is 0.
 */
#include <velmor_windows_ffmpeg/dovi.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/frame.h>
}

#include <cmath>

namespace velmor::ffmpeg {

namespace {

constexpr std::size_t kDoviConfigurationBytes = 8;
constexpr std::size_t kMinimumMetadataBytes = 48;

// The denominator must not be zero; fill_rationals checks that first.
float quotient(AVRational r) noexcept { return static_cast<float>(static_cast<double>(r.num) / r.den); }

bool fill_rationals(const AVRational* source, std::size_t count, float* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    if (source[i].den == 0) return false;
    out[i] = quotient(source[i]);
  }
  return true;
}

// One reshaping curve into its 218-float block; false when reconstruction cannot use it.
bool fill_curve(const AVDOVIReshapingCurve& curve, double scale, float* block) noexcept {
  const unsigned pivots = curve.num_pivots;
  if (pivots < 2 || pivots > 9) return false;
  block[0] = static_cast<float>(pivots);
  for (unsigned i = 0; i < pivots; ++i) {
    // Pivots must rise strictly, so a repeated value is refused as well as a falling one. The
    // 10-bit range maps to 0..1, with 1023 becoming 1.0.
    if (curve.pivots[i] > 1023 || (i > 0 && curve.pivots[i] <= curve.pivots[i - 1])) return false;
    block[1 + i] = static_cast<float>(curve.pivots[i] / 1023.0);
  }
  // Adjacent pivots bound one piece, so n pivots give n - 1 pieces. Each starts with its kind (0
  // polynomial, 1 MMR) and its order.
  for (unsigned p = 0; p + 1 < pivots; ++p) {
    float* piece = block + 10 + DoviReconstruction::kPieceFloats * p;
    if (curve.mapping_idc[p] == AV_DOVI_MAPPING_POLYNOMIAL) {
      const unsigned order = curve.poly_order[p];
      if (order < 1 || order > 2) return false;
      piece[0] = 0.0f;
      piece[1] = static_cast<float>(order);
      // A polynomial of order n has n + 1 coefficients, the constant first.
      for (unsigned c = 0; c <= order; ++c) piece[2 + c] = static_cast<float>(curve.poly_coef[p][c] * scale);
    } else if (curve.mapping_idc[p] == AV_DOVI_MAPPING_MMR) {
      const unsigned order = curve.mmr_order[p];
      if (order < 1 || order > 3) return false;
      piece[0] = 1.0f;
      piece[1] = static_cast<float>(order);
      piece[2] = static_cast<float>(curve.mmr_constant[p] * scale);
      for (unsigned j = 1; j <= order; ++j) {
        // Each MMR order adds seven coefficients, so order 2 starts at piece[10].
        for (unsigned c = 0; c < 7; ++c)
          piece[3 + 7 * (j - 1) + c] = static_cast<float>(curve.mmr_coef[p][j - 1][c] * scale);
      }
    } else {
      return false;
    }
  }
  return true;
}

bool part_fits(std::size_t offset, std::size_t part, std::size_t size) noexcept {
  // Subtracting instead of adding offset and part avoids wrap-around. With size 100, offset 90 and
  // part 20, only 10 bytes remain and the test fails.
  return offset <= size && part <= size - offset;
}

}  // namespace

DolbyVisionKind classify_dolby_vision(const AVStream& stream) noexcept {
  std::size_t size = 0;
  const std::uint8_t* record = av_stream_get_side_data(&stream, AV_PKT_DATA_DOVI_CONF, &size);
  if (record == nullptr) return DolbyVisionKind::none;
  // Byte 7 is read below, so a shorter record cannot be judged.
  if (size < kDoviConfigurationBytes) return DolbyVisionKind::unsupported;
  if (record[2] == 5) return DolbyVisionKind::profile5;
  const std::uint8_t compatibility = record[7];
  // These compatibility values give the same answer as a stream with no record, so callers treat
  // it as ordinary video.
  return compatibility == 1 || compatibility == 2 || compatibility == 4 ? DolbyVisionKind::none
                                                                        : DolbyVisionKind::unsupported;
}

int extract_dovi_reconstruction(const AVFrame& frame, int fallback_chroma_location,
                                DoviReconstruction& record) noexcept {
  const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_DOVI_METADATA);
  if (side == nullptr || side->data == nullptr || side->size < kMinimumMetadataBytes) return AVERROR(EINVAL);
  const auto* metadata = reinterpret_cast<const AVDOVIMetadata*>(side->data);
  // The offsets come from the side data itself, so each part must lie inside the buffer before the
  // av_dovi_get_ calls turn them into references.
  if (!part_fits(metadata->header_offset, sizeof(AVDOVIRpuDataHeader), side->size) ||
      !part_fits(metadata->mapping_offset, sizeof(AVDOVIDataMapping), side->size) ||
      !part_fits(metadata->color_offset, sizeof(AVDOVIColorMetadata), side->size)) {
    return AVERROR(EINVAL);
  }
  const AVDOVIRpuDataHeader& header = *av_dovi_get_header(metadata);
  const AVDOVIDataMapping& mapping = *av_dovi_get_mapping(metadata);
  const AVDOVIColorMetadata& color = *av_dovi_get_color(metadata);

  if (header.bl_bit_depth != 10 || header.disable_residual_flag == 0 || header.coef_log2_denom > 32 ||
      header.bl_video_full_range_flag == 0) {
    return AVERROR(EINVAL);
  }
  float* out = record.values.data();
  if (!fill_rationals(color.ycc_to_rgb_matrix, 9, out) || !fill_rationals(color.ycc_to_rgb_offset, 3, out + 9) ||
      !fill_rationals(color.rgb_to_lms_matrix, 9, out + 12)) {
    return AVERROR(EINVAL);
  }
  // The frame's own location wins; the fallback serves only when it is unspecified. If that is
  // unspecified too, the conversion below returns an error.
  const auto location = frame.chroma_location != AVCHROMA_LOC_UNSPECIFIED
                            ? frame.chroma_location
                            : static_cast<AVChromaLocation>(fallback_chroma_location);
  int x = 0;
  int y = 0;
  if (const int err = avcodec_enum_to_chroma_pos(&x, &y, location); err < 0) return err;
  // Positions come in 1/256 steps: left-sited chroma is x 0, y 128, which gives 1.0 and 0.5.
  out[21] = static_cast<float>(1.0 - x / 256.0);
  out[22] = static_cast<float>(1.0 - y / 256.0);

  // Coefficients are fixed-point integers. With a denominator exponent of 23, a raw 8388608
  // becomes 1.0.
  const double scale = std::ldexp(1.0, -static_cast<int>(header.coef_log2_denom));
  for (std::size_t c = 0; c < 3; ++c) {
    float* block = out + DoviReconstruction::kCurveOffset + DoviReconstruction::kCurveFloats * c;
    if (!fill_curve(mapping.curves[c], scale, block)) return AVERROR(EINVAL);
  }
  return 0;
}

}  // namespace velmor::ffmpeg
