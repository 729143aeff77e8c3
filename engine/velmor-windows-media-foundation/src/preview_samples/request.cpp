// One sample request: issue ReadSample, wait for the callback's delivery within its deadline,
// cancel by Flush when it does not come, and check what arrived against the reader's output.

#include <limits>

#include <velmor_windows_media_foundation/display_aperture.hpp>
#include <velmor_windows_media_foundation/preview_reader.hpp>
#include <velmor_windows_media_foundation/track_table.hpp>

namespace velmor::windows_media_foundation {

namespace {

// Subtracts the offset in saturating arithmetic, then floors the result at zero. On overflow the
// sign of the offset tells the direction: a negative one pushed the result past the top, a
// positive one past the bottom, and the bottom value becomes 0 on return. A timestamp of 500 with
// an offset of 800 also gives 0.
std::int64_t reader_time(std::int64_t timestamp, std::int64_t offset) noexcept {
  std::int64_t t = 0;
  if (__builtin_sub_overflow(timestamp, offset, &t)) {
    t = offset < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return t > 0 ? t : 0;
}

// Whether the stream's new current type still fits what the reader hands out; a refusal is
// "preview.dynamicMediaType".
std::expected<void, MediaError> accept_media_type_change(PreviewReader& reader) {
  const auto refused = [] {
    return std::unexpected(MediaError::unsupported_video_configuration("preview.dynamicMediaType"));
  };
  auto type = reader.source_reader->GetCurrentMediaType(reader.stream);
  if (!type) return std::unexpected(native_decode_error(type.error()));
  auto size = mf::MFGetAttributeSize(**type, mf::MF_MT_FRAME_SIZE);
  if (!size) return std::unexpected(native_decode_error(size.error()));
  auto subtype = (*type)->GetGUID(mf::MF_MT_SUBTYPE);
  if (!subtype) return std::unexpected(native_decode_error(subtype.error()));
  // A type without a matrix gets one from the reader's current height, not from the new one: 576
  // rows give BT.601, 577 give BT.709.
  const std::uint32_t matrix =
      (*type)
          ->GetUINT32(mf::MF_MT_YUV_MATRIX)
          .value_or(reader.height < 577 ? mf::MFVideoTransferMatrix_BT601 : mf::MFVideoTransferMatrix_BT709);
  const std::uint32_t range = (*type)->GetUINT32(mf::MF_MT_VIDEO_NOMINAL_RANGE).value_or(mf::MFNominalRange_16_235);
  const std::uint32_t w = size->first;
  const std::uint32_t h = size->second;

  // A new frame size passes only for YUV output, within the side limit and large enough to hold
  // the old aperture. RGB output must keep its exact size.
  if ((w != reader.width || h != reader.height) &&
      !(w <= kMaxPreviewSide && h <= kMaxPreviewSide && reader.yuv_output && w >= reader.aperture_width &&
        h >= reader.aperture_height)) {
    return refused();
  }
  // The visible rectangle must stay where it was even if the frame around it grew: going from 1080
  // to 1088 rows passes only if the aperture still reads the same origin and size.
  auto aperture = read_display_aperture(**type, w, h);
  if (!aperture) return std::unexpected(std::move(aperture.error()));
  if (aperture->x != reader.aperture_x || aperture->y != reader.aperture_y ||
      static_cast<std::uint32_t>(aperture->width) != reader.aperture_width ||
      static_cast<std::uint32_t>(aperture->height) != reader.aperture_height) {
    return refused();
  }
  const mf::GUID& output = reader.p010_output  ? mf::MFVideoFormat_P010
                           : reader.yuv_output ? mf::MFVideoFormat_NV12
                                               : mf::MFVideoFormat_RGB32;
  if (*subtype != output) return refused();
  if (reader.yuv_output) {
    // BT.2020 matrices (4 and 5) are accepted for P010 only. A range of 0 passes too and counts as
    // not full range.
    const bool matrix_allowed = matrix == 1 || matrix == 2 || (reader.p010_output && (matrix == 4 || matrix == 5));
    if (range > 2 || !matrix_allowed) return refused();
    const bool bt709 = matrix == mf::MFVideoTransferMatrix_BT709;
    const bool full_range = range == mf::MFNominalRange_0_255;
    // The colour is fixed by the first sample handed out; before it, the new type sets it.
    if (reader.sample_seen) {
      if (bt709 != reader.bt709 || full_range != reader.full_range) return refused();
    } else {
      reader.bt709 = bt709;
      reader.full_range = full_range;
    }
  } else if (auto stride = (*type)->GetUINT32(mf::MF_MT_DEFAULT_STRIDE)) {
    // The attribute is unsigned but carries a signed stride, so it is cast back before the
    // comparison. A type that names no stride is accepted as it is.
    if (static_cast<std::int32_t>(*stride) != reader.stride) return refused();
  }
  // A GPU decoder keeps its surfaces' size; a software one hands out the new size.
  if (reader.software_mode) {
    reader.width = w;
    reader.height = h;
  }
  return {};
}

}  // namespace

// Loops until a sample, the end of the stream or an error. Errors sent through `failed` also
// forget the reader's position; a refused type change, an interlaced sample and a spent
// empty-delivery budget return directly and leave it. A returned PreviewSample without a sample
// means the end of the stream, not a failure.
std::expected<PreviewSample, MediaError> request_preview_sample(PreviewReader& reader, PreviewInterrupt interrupt) {
  PreviewSampleSlot& slot = *reader.slot;
  const auto failed = [&](MediaError error) {
    forget_preview_position(reader);
    return std::unexpected(std::move(error));
  };
  for (std::uint32_t empty = 0;; ++empty) {
    if (empty >= kEmptyDeliveryBudget) {
      return std::unexpected(MediaError::invalid_decoded_media("reader returned too many empty samples"));
    }
    if (auto ready = slot.await_cancellation(interrupt); !ready) return failed(std::move(ready.error()));
    // Checked before anything is issued, so an interrupt seen here leaves no request to flush.
    if (interrupt.holds()) return failed(MediaError::interrupted());
    // The slot must be open before ReadSample, because the callback can run on another thread
    // before that call returns.
    if (auto begun = slot.begin_request(); !begun) return failed(std::move(begun.error()));
    if (auto hr = reader.source_reader->ReadSample(slot.stream(), 0, nullptr); com::failed(hr)) {
      // A refused ReadSample brings no delivery, so the request just begun is withdrawn.
      slot.abandon_request();
      return failed(native_decode_error(hr));
    }

    SampleDelivery delivery;
    // Taken anew on each pass, so every empty delivery is followed by a full waiting period.
    const auto deadline = mf::wait_clock()->now() + kSampleDeliveryDeadline;
    const auto waited = slot.wait_for_delivery(deadline, interrupt, delivery);
    if (waited != PreviewSampleSlot::Wait::Delivered) {
      // The slot is Cancelled: the flush is acknowledged later, and awaited by the next request.
      if (auto hr = reader.source_reader->Flush(slot.stream()); com::failed(hr)) {
        slot.fail_flush(native_decode_error(hr));
      }
      return failed(
          waited == PreviewSampleSlot::Wait::Interrupted
              ? MediaError::interrupted()
              : media_foundation_timeout_error("Media Foundation did not deliver the requested video sample"));
    }
    if (delivery.error) return failed(std::move(*delivery.error));
    // Checked before the sample is looked at, because a sample arriving with this flag is already
    // in the new format.
    if ((delivery.flags & mf::MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) != 0) {
      if (auto accepted = accept_media_type_change(reader); !accepted)
        return std::unexpected(std::move(accepted.error()));
    }
    reader.end_of_stream = (delivery.flags & mf::MF_SOURCE_READERF_ENDOFSTREAM) != 0;
    if (delivery.sample != nullptr) {
      auto marked = delivery.sample->GetUINT32(mf::MFSampleExtension_Interlaced);
      // The sample's own mark wins over the stream type: a sample marked 0 passes even when the
      // type says interlaced.
      const bool interlaced = marked ? *marked != 0 : reader.interlaced_type;
      if (interlaced && (reader.software_mode || reader.yuv_output)) {
        return std::unexpected(MediaError::unsupported_video_configuration("preview.interlacedGpuVideo"));
      }
      reader.sample_seen = true;
      return PreviewSample{std::move(delivery.sample), reader_time(delivery.timestamp, reader.time_offset)};
    }
    if (reader.end_of_stream) return PreviewSample{};
  }
}

}  // namespace velmor::windows_media_foundation
