// Opening and closing GPU preview readers, the failed-GPU-format memory, and the conversion of a
// sample into the reader's frame.

#include <velmor_windows_media_foundation/preview_reader.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <velmor_windows_media_foundation/display_aperture.hpp>

namespace velmor::windows_media_foundation {

namespace {

using Frame = std::expected<std::reference_wrapper<const PreviewFrame>, MediaError>;

std::unexpected<MediaError> invalid_preview(std::string text) {
  return std::unexpected(MediaError::invalid_decoded_media(std::move(text)));
}
std::unexpected<MediaError> unsupported(std::string capability) {
  return std::unexpected(MediaError::unsupported_video_configuration(std::move(capability)));
}
std::unexpected<MediaError> native_failure(com::HRESULT code) { return std::unexpected(native_decode_error(code)); }

// P010 is tested first because an HDR reader has both flags set.
const mf::GUID& output_subtype(bool yuv, bool p010) noexcept {
  return p010 ? mf::MFVideoFormat_P010 : yuv ? mf::MFVideoFormat_NV12 : mf::MFVideoFormat_RGB32;
}

// Used when the media type names no matrix: a height of 576 still gives BT.601, 577 gives BT.709.
std::uint32_t default_matrix(std::uint32_t height) noexcept {
  return height < 577 ? mf::MFVideoTransferMatrix_BT601 : mf::MFVideoTransferMatrix_BT709;
}

bool allowed_matrix(std::uint32_t matrix, bool p010) noexcept {
  return matrix == 1 || matrix == 2 || (p010 && (matrix == 4 || matrix == 5));
}

// Media Foundation stores the stride as an unsigned attribute although it may be negative for
// bottom-up rows. Copying the bits keeps the sign: 0xFFFFF880 becomes -1920.
std::int32_t signed_stride(std::uint32_t stored) noexcept {
  std::int32_t stride = 0;
  std::memcpy(&stride, &stored, sizeof stride);
  return stride;
}

// A difference that doesn't fit is clamped towards the side it overflowed: subtracting a negative
// number can only overflow upwards, subtracting a positive one only downwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Half a frame of the track, in ticks, rounded up; 50 ms without a usable rate.
std::int64_t alignment_tolerance(const NativeTrack& track) noexcept {
  // At 25 frames a second the result is 200000 ticks, at 30 it is 166667. Zero, negative, infinite
  // and NaN rates take the fallback.
  if (track.frame_rate && std::isfinite(*track.frame_rate) && *track.frame_rate > 0) {
    return static_cast<std::int64_t>(std::ceil(5'000'000.0 / *track.frame_rate));
  }
  return 500'000;
}

}  // namespace

// The reader held so far is closed before the new pair is taken over. The moved-from closer is
// left with null pointers, so closing it later does nothing.
detail::ReaderCloser& detail::ReaderCloser::operator=(ReaderCloser&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
    reader_ = std::move(other.reader_);
  }
  return *this;
}

void detail::ReaderCloser::close() noexcept {
  // The slot closes before the flush, so a sample or flush callback that still arrives finds it
  // unavailable and changes nothing. Both pointers are null-checked and reset, which makes a
  // second call harmless.
  if (slot_ != nullptr) slot_->close();
  if (reader_ != nullptr) (void)reader_->Flush(mf::MF_SOURCE_READER_ALL_STREAMS);
  slot_.reset();
  reader_.reset();
}

// The key is codec and size, not the file, so one failure covers other tracks of the same format.
// The display size stands in for each side the track doesn't give.
GpuDecodeFailureKey gpu_decode_failure_key(const NativeTrack& track) {
  return {track.codec, track.width ? track.width : track.display_width,
          track.height ? track.height : track.display_height};
}

std::expected<DecodeDeviceManager, MediaError> create_decode_device_manager(std::shared_ptr<gpu::Device> device) {
  if (device == nullptr) return invalid_preview("missing decode device manager");
  // Media Foundation's decoder threads use this device alongside the caller's, so the device has
  // to serialise access itself.
  device->SetMultithreadProtected(true);
  std::uint32_t token = 0;
  auto manager = mf::MFCreateDXGIDeviceManager(token);
  if (!manager) return native_failure(manager.error());
  if (*manager == nullptr) return invalid_preview("missing decode device manager");
  if (auto hr = (*manager)->ResetDevice(device, token); com::failed(hr)) return native_failure(hr);
  // The failure set is held by shared pointer: copies of this manager, such as the one in each
  // reader, see the same remembered formats.
  return DecodeDeviceManager{std::move(*manager), std::move(device), std::make_shared<GpuDecodeFailureSet>()};
}

void remember_gpu_decode_failure(const DecodeDeviceManager& manager, const NativeTrack& track) {
  if (manager.failures == nullptr) return;
  std::lock_guard lock(manager.failures->mutex);
  // A full set is emptied rather than trimmed. Forgetting a format costs no more than another GPU
  // attempt, after which it can be remembered again.
  if (manager.failures->keys.size() >= kMaxGpuDecodeFailures) manager.failures->keys.clear();
  manager.failures->keys.insert(gpu_decode_failure_key(track));
}

bool gpu_decode_failed_before(const DecodeDeviceManager& manager, const NativeTrack& track) {
  if (manager.failures == nullptr) return false;
  std::lock_guard lock(manager.failures->mutex);
  return manager.failures->keys.contains(gpu_decode_failure_key(track));
}

// The ordinal counts video tracks from zero. For audio, video, video, ordinal 1 picks the third
// entry. Protected tracks are counted too, and asking for one is an error instead of a move to the
// next.
std::expected<PreviewTrack, MediaError> select_native_video_track(const NativeTrackTable& table,
                                                                  std::uint16_t ordinal) {
  std::uint32_t seen = 0;
  for (const NativeTrack& track : table.probe.tracks) {
    if (track.kind != TrackKind::Video) continue;
    if (seen++ != ordinal) continue;
    if (track.is_protected) return invalid_preview("canvas preview requires unprotected video");
    return PreviewTrack{track, table.probe.path, ordinal};
  }
  return std::unexpected(MediaError::missing_video_track(ordinal));
}

// Picks between GPU and software decoding for a new reader, after turning away tracks that Media
// Foundation should not decode here. The software fallback inside this function is for HDR tracks;
// others return the GPU result as it is.
std::expected<PreviewReader, MediaError> open_preview_source(const PreviewTrack& track,
                                                             const DecodeDeviceManager& manager) {
  const NativeTrack& t = track.track;
  if (t.software) return unsupported("This container requires the FFmpeg decoder");
  if (t.dolby_vision) return invalid_preview("Dolby Vision Profile 5 requires the FFmpeg RPU reconstruction path");
  if (!t.hdr && !t.is_protected && t.codec == "vp9") {
    // The larger of coded and display size decides, with a missing value counted as 0. Either side
    // is enough: 3840 by 1600 is refused for its width.
    const std::uint32_t wide = std::max(t.width.value_or(0), t.display_width.value_or(0));
    const std::uint32_t high = std::max(t.height.value_or(0), t.display_height.value_or(0));
    if (wide >= 3840 || high >= 2160) return unsupported("4K SDR VP9 requires verified software frame contents");
  }
  // A format that already failed on the GPU skips the attempt that would fail again.
  if (t.hdr && gpu_decode_failed_before(manager, t)) return open_preview_reader(track, manager, true);
  auto hardware = open_preview_reader(track, manager, false);
  if (!hardware && hardware.error().kind() == MediaError::Kind::Native && t.hdr) {
    auto software = open_preview_reader(track, manager, true);
    // Remembered once software has opened the same track. If both attempts fail, the cause may be
    // the file rather than GPU decoding, and the format isn't blamed.
    if (software) remember_gpu_decode_failure(manager, t);
    return software;
  }
  return hardware;
}

// Configures an asynchronous source reader for one stream, negotiates the output format, checks
// that the result can be displayed, and for HDR also reads the first sample. Software mode turns
// off both DXVA and hardware transforms; otherwise the shared device manager is handed over so
// that decoded frames can stay in GPU textures.
std::expected<PreviewReader, MediaError> open_preview_reader(const PreviewTrack& track,
                                                             const DecodeDeviceManager& manager, bool software_mode) {
  const NativeTrack& t = track.track;
  auto slot = std::make_shared<PreviewSampleSlot>(t.stream_index);
  auto callback = std::make_shared<PreviewSampleCallback>(slot);
  auto attributes = mf::MFCreateAttributes(5);
  if (attributes == nullptr) return invalid_preview("missing reader attributes");
  (void)attributes->SetUnknown(mf::MF_SOURCE_READER_ASYNC_CALLBACK, callback);
  (void)attributes->SetUINT32(mf::MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1);
  (void)attributes->SetUINT32(mf::MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, software_mode ? 0 : 1);
  if (software_mode) {
    (void)attributes->SetUINT32(mf::MF_SOURCE_READER_DISABLE_DXVA, 1);
  } else {
    (void)attributes->SetUnknown(mf::MF_SOURCE_READER_D3D_MANAGER, manager.manager);
  }
  auto source = mf::MFCreateSourceReaderFromURL(track.path, attributes.get());
  if (!source) return native_failure(source.error());
  detail::ReaderCloser closer(slot, *source);  // a failed open leaves nothing behind
  mf::SourceReader& reader = **source;
  // Everything is deselected first, then the one stream is switched on, so the reader doesn't
  // decode or queue samples of the others.
  if (auto hr = reader.SetStreamSelection(mf::MF_SOURCE_READER_ALL_STREAMS, false); com::failed(hr))
    return native_failure(hr);
  if (auto hr = reader.SetStreamSelection(t.stream_index, true); com::failed(hr)) return native_failure(hr);

  const bool p010 = t.hdr;
  // HDR asks for P010 in both modes. H.264 and HEVC ask for NV12 on the GPU; in software, and for
  // other codecs, SDR comes out as RGB32.
  const bool yuv = p010 || (!software_mode && (t.codec == "h264" || t.codec == "hevc"));
  auto wanted = mf::MFCreateMediaType();
  if (!wanted) return native_failure(wanted.error());
  (void)(*wanted)->SetGUID(mf::MF_MT_MAJOR_TYPE, mf::MFMediaType_Video);
  (void)(*wanted)->SetGUID(mf::MF_MT_SUBTYPE, output_subtype(yuv, p010));
  if (auto hr = reader.SetCurrentMediaType(t.stream_index, nullptr, **wanted); com::failed(hr))
    return native_failure(hr);

  // The type is read back because the request named just a major type and subtype; the reader
  // fills in size, stride, matrix and range.
  auto current = reader.GetCurrentMediaType(t.stream_index);
  if (!current) return native_failure(current.error());
  auto size = mf::MFGetAttributeSize(**current, mf::MF_MT_FRAME_SIZE);
  if (!size) return native_failure(size.error());
  auto native_type = reader.GetNativeMediaType(t.stream_index, 0);
  if (!native_type) return native_failure(native_type.error());
  auto native_size = mf::MFGetAttributeSize(**native_type, mf::MF_MT_FRAME_SIZE);
  if (!native_size) return native_failure(native_size.error());
  // The native type's aperture is used while its frame size equals the output's. If the sizes
  // differ, its coordinates would not fit the output, so the output type is asked instead.
  const bool same_size = native_size->first == size->first && native_size->second == size->second;
  auto aperture = read_display_aperture(same_size ? **native_type : **current, size->first, size->second);
  if (!aperture) return std::unexpected(std::move(aperture.error()));
  // Later code crops by width and height from the top left corner and has no place for an offset.
  if (aperture->x != 0 || aperture->y != 0) return unsupported("preview.offsetDisplayAperture");

  std::int32_t stride = 0;
  if (auto stored = (*current)->GetUINT32(mf::MF_MT_DEFAULT_STRIDE)) {
    stride = signed_stride(*stored);
  } else {
    auto computed = rgb32_default_stride(size->first);
    if (!computed) return std::unexpected(native_decode_error(computed.error().code));
    stride = *computed;
  }
  const std::uint32_t matrix = (*current)->GetUINT32(mf::MF_MT_YUV_MATRIX).value_or(default_matrix(size->second));
  const std::uint32_t range = (*current)->GetUINT32(mf::MF_MT_VIDEO_NOMINAL_RANGE).value_or(mf::MFNominalRange_16_235);
  const auto interlace = (*current)->GetUINT32(mf::MF_MT_INTERLACE_MODE);
  // Range and matrix matter for YUV output, which is still to be converted when the frame is
  // drawn. RGB32 has been converted already, so unusual values are let through there.
  if (yuv && range > 2) return unsupported("preview.yuvRange");
  if (yuv && !allowed_matrix(matrix, p010)) return unsupported("preview.yuvMatrix");
  if (size->first == 0 || size->second == 0 || size->first > kMaxPreviewSide || size->second > kMaxPreviewSide) {
    return invalid_preview("preview video dimensions exceed budget");
  }

  PreviewReader out;
  out.source_reader = *source;
  out.slot = slot;
  out.callback = callback;
  out.track = track;
  out.manager = manager;
  out.aperture_width = static_cast<std::uint32_t>(aperture->width);
  out.aperture_height = static_cast<std::uint32_t>(aperture->height);
  out.stream = t.stream_index;
  out.width = size->first;
  out.height = size->second;
  out.stride = stride;
  out.software_mode = software_mode;
  out.yuv_output = yuv;
  out.p010_output = p010;
  out.bt709 = matrix == mf::MFVideoTransferMatrix_BT709;
  out.full_range = range == mf::MFNominalRange_0_255;
  out.interlaced_type = interlace && *interlace >= 3 && *interlace <= 6;
  // From here the reader being built owns the shutdown, and the local closer is empty when it goes
  // out of scope.
  out.closer = std::move(closer);
  if (!p010) return out;

  // HDR readers take their first sample now, aligned with the track's start.
  auto first = request_preview_sample(out);
  if (!first) return std::unexpected(std::move(first.error()));
  // A null sample is no error at this point: the reader is returned without a current sample, and
  // the next lookup asks again.
  if (first->sample == nullptr) return out;
  if (t.start < 0) return invalid_preview("video clock overflow");
  const std::int64_t diff = saturating_sub(first->time, t.start);
  // The absolute value of the smallest 64-bit integer doesn't exist, so that value is kept
  // negative and caught by the test below.
  const std::int64_t magnitude = diff == std::numeric_limits<std::int64_t>::min() ? diff : std::abs(diff);
  // Small differences are left alone. At 25 frames a second a first sample at 1000000 with a track
  // start of 0 exceeds the tolerance of 200000: the offset becomes 1000000 and the sample is moved
  // to 0.
  if (magnitude < 0 || magnitude > alignment_tolerance(t)) {
    out.time_offset = diff;
    first->time = t.start;
  }
  out.current = std::move(*first);
  return out;
}

// Frame and samples are released first because they may hold decoder surfaces. The closer then
// shuts the slot and flushes while the source reader still exists, and the remaining references go
// last.
void close_preview_reader(PreviewReader& reader) {
  reader.output.reset();
  reader.current.reset();
  reader.next.reset();
  reader.closer.close();
  reader.source_reader.reset();
  reader.slot.reset();
  reader.callback.reset();
}

// Keeps the reader open. With no requested time left, the next lookup can't count as a forward
// step and has to seek.
void forget_preview_position(PreviewReader& reader) {
  reader.current.reset();
  reader.next.reset();
  reader.output.reset();
  reader.requested.reset();
  reader.end_of_stream = false;
}

// Converts the current sample into reader.output and returns a reference to it, valid until output
// is replaced or reset. Depending on the buffer, the frame is the decoder's own texture, a P010
// texture uploaded from memory, or RGBA pixels.
Frame read_preview_sample(PreviewReader& reader) {
  if (!reader.current || reader.current->sample == nullptr) return invalid_preview("no video sample");
  const std::int64_t time = reader.current->time;
  // Repeated reads that land on the same sample reuse the converted frame.
  if (reader.output && reader.output->time == time) return std::cref(*reader.output);
  mf::Sample& sample = *reader.current->sample;
  auto buffer = sample.GetBufferByIndex(0);
  if (!buffer) return native_failure(buffer.error());

  PreviewFrame frame;
  frame.time = time;
  frame.aperture_width = reader.aperture_width;
  frame.aperture_height = reader.aperture_height;
  ffmpeg::TextureFrame texture;
  texture.frame_ref = reader.current->sample;  // keeps the decoder surface lent
  texture.p010 = reader.p010_output;
  texture.bt709 = reader.bt709;
  texture.full_range = reader.full_range;
  texture.start = static_cast<std::uint64_t>(time);
  texture.width = static_cast<std::int32_t>(reader.aperture_width);
  texture.height = static_cast<std::int32_t>(reader.aperture_height);

  if (auto dxgi = std::dynamic_pointer_cast<mf::DXGIBuffer>(*buffer)) {
    auto resource = dxgi->GetResource();
    if (!resource || *resource == nullptr) return invalid_preview("missing decoded texture");
    texture.texture = std::move(*resource);
    texture.slice = dxgi->GetSubresourceIndex();
    frame.frame = std::move(texture);
  } else if (reader.p010_output && reader.software_mode) {
    // P010 stores chroma at half size in both directions, so odd sides can't be laid out.
    if (reader.width % 2 != 0 || reader.height % 2 != 0) return invalid_preview("invalid P010 dimensions");
    // Two bytes per luma sample plus half as much again for chroma make three bytes per pixel:
    // 1920 by 1080 needs 6220800.
    const std::uint64_t n = std::uint64_t{reader.width} * reader.height * 3;
    std::vector<std::uint8_t> bytes(n);
    if (auto planes = std::dynamic_pointer_cast<mf::Memory2DBuffer>(*buffer)) {
      if (planes->GetContiguousLength() != n) return invalid_preview("invalid P010 plane length");
      if (auto hr = planes->ContiguousCopyTo(bytes); com::failed(hr)) return native_failure(hr);
    } else {
      auto locked = (*buffer)->Lock();
      if (!locked) return native_failure(locked.error());
      // The length is compared while the buffer is locked, but a mismatch is reported after
      // Unlock, so both outcomes release the lock.
      const bool fits = locked->current_length == n;
      if (fits) std::memcpy(bytes.data(), locked->data, n);
      (void)(*buffer)->Unlock();
      if (!fits) return invalid_preview("invalid P010 buffer length");
    }
    gpu::TextureDesc desc;
    desc.width = reader.width;
    desc.height = reader.height;
    desc.format = gpu::Format::P010;
    desc.bind_flags = gpu::BIND_SHADER_RESOURCE;
    // The copied planes have no row padding, so the row pitch is exactly two bytes per pixel of
    // width.
    const gpu::SubresourceData initial{bytes.data(), reader.width * 2};
    auto made = reader.manager.device != nullptr ? reader.manager.device->CreateTexture2D(desc, &initial)
                                                 : gpu::Result<std::shared_ptr<gpu::Texture2D>>(nullptr);
    if (!made || *made == nullptr) return invalid_preview("missing P010 texture");
    texture.texture = std::move(*made);
    texture.slice = 0;
    frame.frame = std::move(texture);
  } else if (reader.yuv_output) {
    // An SDR YUV reader can pass on GPU surfaces only; there is no upload path for NV12 in system
    // memory.
    return unsupported("preview.gpuDecoderSurface");
  } else {
    auto contiguous = sample.ConvertToContiguousBuffer();
    if (!contiguous) return native_failure(contiguous.error());
    auto rgba = copy_rgb32_buffer(**contiguous, reader.stride, reader.width, reader.height);
    if (!rgba) return std::unexpected(std::move(rgba.error()));
    ffmpeg::RgbaFrame pixels;
    pixels.width = reader.aperture_width;
    pixels.height = reader.aperture_height;
    pixels.start = static_cast<std::uint64_t>(time);
    if (pixels.width == reader.width && pixels.height == reader.height) {
      pixels.pixels = std::move(*rgba);
    } else {
      // Decoders often pad the picture, for example 1088 coded rows for 1080 visible ones. Each
      // row is copied from a source pitch of width * 4 into a narrower, tightly packed row,
      // dropping padding on the right and at the bottom.
      const std::size_t kept = std::size_t{pixels.width} * 4;
      pixels.pixels.resize(kept * pixels.height);
      for (std::uint32_t y = 0; y < pixels.height; ++y) {
        std::memcpy(pixels.pixels.data() + y * kept, rgba->data() + std::size_t{y} * reader.width * 4, kept);
      }
    }
    frame.frame = std::move(pixels);
  }
  reader.output = std::move(frame);
  return std::cref(*reader.output);
}

}  // namespace velmor::windows_media_foundation
