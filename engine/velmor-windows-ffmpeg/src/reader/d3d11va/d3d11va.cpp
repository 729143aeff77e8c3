// D3D11VA over the graphics stand-in: software decoding written into decoder-surface slices.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>
#include <memory>
#include <new>

#include <hwy/highway.h>

#include <velmor_base/display_rotation.hpp>
#include <velmor_base/ffmpeg_handles.hpp>
#include <velmor_gpu/decoder_surfaces.hpp>
#include <velmor_gpu/device.hpp>
#include <velmor_windows_ffmpeg/d3d11va.hpp>
#include <velmor_windows_ffmpeg/video_reader.hpp>

namespace velmor::ffmpeg {

namespace {

// What AV_PIX_FMT_D3D11 frames carry in `hw_frames_ctx`.
struct FramesContext {
  gpu::Format sw_format = gpu::Format::NV12;
};

// The D3D11VA device context: what `hw_device_ctx` holds, so that the codec context owns it.
//
// The GPU's decoder works beside the CPU: the caller's context keeps its one thread, and the
// pictures are decoded by a context of the stand-in's own with frame threads (made from the
// caller's at its first packet, so that it sees the opened context's parameters).
struct State {
  std::shared_ptr<gpu::Device> device;
  // Null until the first picture is written, and replaced when a picture outgrows it.
  std::shared_ptr<gpu::DecoderSurfacePool> pool;
  // The reference held here is the state's own; each output frame takes another, so frames can
  // outlive the state.
  AVBufferRef* frames_context = nullptr;
  // Null until a packet arrives, which receive_d3d11va_frame reports as EAGAIN.
  CodecContextPtr engine;  // the decoding engine
  FramePtr picture;        // the software picture being written into a surface
  D3d11vaFaults faults;
  int extra_frames = 0;
  int rotation = 0;        // clockwise turn of each picture before it is written
  int engine_threads = 1;  // frame threads of the decoding engine

  // The other members release themselves; this raw reference does not. Unreferencing a null one is
  // harmless, which matters when configuration fails halfway.
  ~State() { av_buffer_unref(&frames_context); }
};

// Declared early because state_of uses its address as a marker.
AVPixelFormat decode_in_software(AVCodecContext*, const AVPixelFormat* offered) noexcept;

void free_state(void*, std::uint8_t* data) noexcept { delete reinterpret_cast<State*>(data); }

// FFmpeg normally keeps its own device context type behind hw_device_ctx, so the cast to State is
// valid only for a context set up by configure_d3d11va_decoder. The get_format callback installed
// there is the proof; replacing it makes the context look unconfigured to the functions below.
State* state_of(const AVCodecContext* context) noexcept {
  if (context == nullptr || context->hw_device_ctx == nullptr || context->get_format != decode_in_software) {
    return nullptr;
  }
  return reinterpret_cast<State*>(context->hw_device_ctx->data);
}

void free_frames_context(void*, std::uint8_t* data) noexcept { delete reinterpret_cast<FramesContext*>(data); }

// The buffer holds a FramesContext and not FFmpeg's AVHWFramesContext, so FFmpeg's hardware frame
// functions must not be used on frames that carry it.
AVBufferRef* make_frames_context() noexcept {
  auto* made = new (std::nothrow) FramesContext;
  if (made == nullptr) return nullptr;
  AVBufferRef* ref =
      av_buffer_create(reinterpret_cast<std::uint8_t*>(made), sizeof(FramesContext), free_frames_context, nullptr, 0);
  // av_buffer_create does not call the free callback when it fails, so the object is still owned
  // here.
  if (ref == nullptr) delete made;
  return ref;
}

template <class Owned>
void free_owned(void*, std::uint8_t* data) noexcept {
  delete reinterpret_cast<Owned*>(data);
}

// A buffer that keeps `owned` alive for as long as a frame references it.
template <class Owned>
AVBufferRef* owning_buffer(Owned owned) noexcept {
  // The buffer's data is the owner object itself, not pixels; dropping the last reference deletes
  // it and so releases the texture or surface. The read-only flag makes FFmpeg treat such a frame
  // as not writable.
  auto* kept = new (std::nothrow) Owned(std::move(owned));
  if (kept == nullptr) return nullptr;
  AVBufferRef* ref = av_buffer_create(reinterpret_cast<std::uint8_t*>(kept), sizeof(Owned), free_owned<Owned>, nullptr,
                                      AV_BUFFER_FLAG_READONLY);
  if (ref == nullptr) delete kept;
  return ref;
}

// The format the D3D11VA decoder is given: its surface format when the decoder offers it, else
// nothing (no software fallback).
AVPixelFormat choose_d3d11_format(const AVPixelFormat* offered) noexcept {
  for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_D3D11) return AV_PIX_FMT_D3D11;
  }
  return AV_PIX_FMT_NONE;
}

// FFmpeg's own decoder is asked for its software format: the surfaces are written afterwards.
AVPixelFormat decode_in_software(AVCodecContext*, const AVPixelFormat* offered) noexcept {
  for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*f);
    if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0) return *f;
  }
  return AV_PIX_FMT_NONE;
}

bool is_8bit_420(int format) noexcept {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_NV12;
}

// The GPU decoder's bitstream parser refuses a length-prefixed (avcC) packet whose NAL units
// overrun it, where FFmpeg's software decoder conceals the damage.
bool nal_units_fit(const AVCodecContext& context, const AVPacket& packet) noexcept {
  // A first byte of 1 marks avcC extradata. Other streams have no length prefixes to verify and
  // pass unchecked.
  if (context.extradata == nullptr || context.extradata_size < 7 || context.extradata[0] != 1) return true;
  // The low two bits store the prefix size minus one, so 3 means 4-byte lengths.
  const std::size_t prefix = (context.extradata[4] & 3U) + 1U;
  std::size_t at = 0;
  const auto size = static_cast<std::size_t>(packet.size);
  // at never passes size, so the unsigned subtraction cannot wrap. Leftover bytes too few for a
  // prefix are accepted.
  while (size - at >= prefix) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < prefix; ++i) length = length << 8 | packet.data[at + i];
    at += prefix;
    // In a 10-byte packet with a 4-byte prefix, 6 bytes remain, so a stated length of 7 is
    // refused.
    if (length > size - at) return false;
    at += length;
  }
  return true;
}

// Rounds up to a multiple of 16: 1080 becomes 1088, 1920 stays. The size must not be negative.
std::uint32_t align16(int v) noexcept { return (static_cast<std::uint32_t>(v) + 15U) & ~15U; }

// Planar Cb and Cr samples into the surface's interleaved pairs, a vector of each at a time.
void interleave_chroma(const std::uint8_t* cb, const std::uint8_t* cr, std::uint8_t* out, std::size_t pairs) noexcept {
  namespace hn = hwy::HWY_NAMESPACE;
  const hn::ScalableTag<std::uint8_t> d8;
  const std::size_t lanes = hn::Lanes(d8);
  std::size_t x = 0;
  // Runs only while a full vector remains, so nothing is read or written past the row; the scalar
  // loop finishes the rest. With 32 lanes and 100 pairs, 96 go by vector and 4 singly. Unaligned
  // loads let rows start at any address.
  for (; x + lanes <= pairs; x += lanes)
    hn::StoreInterleaved2(hn::LoadU(d8, cb + x), hn::LoadU(d8, cr + x), d8, out + 2 * x);
  for (; x < pairs; ++x) {
    out[2 * x] = cb[x];
    out[2 * x + 1] = cr[x];
  }
}

// Writes the picture into a free slice (Y rows, then interleaved Cb/Cr rows).
int write_surface(State& state, const AVFrame& picture, gpu::DecoderSurface& surface) noexcept {
  const std::uint32_t width = align16(picture.width);
  const std::uint32_t height = align16(picture.height);
  // The array only grows: a smaller picture reuses the larger texture, so the layout below must
  // follow the texture's size and not the picture's.
  if (state.pool == nullptr || state.pool->texture()->GetDesc().width < width ||
      state.pool->texture()->GetDesc().height < height) {
    // A larger picture gets a new array; surfaces still lent keep the old one alive.
    const auto slices = static_cast<std::uint32_t>(16 + state.extra_frames + 1);
    auto pool = gpu::DecoderSurfacePool::create(state.device, width, height, slices);
    // The old pool is still in place after a failed creation, because it is replaced only on
    // success.
    if (!pool) return AVERROR(ENOMEM);
    state.pool = std::move(*pool);
  }
  // A picture that gets no slice fails at once; there is no waiting for a lent one to come back.
  auto lent = state.pool->acquire();
  if (!lent) return AVERROR(ENOMEM);
  surface = std::move(*lent);

  const gpu::Texture2D& texture = *surface.texture;
  std::uint8_t* base = texture.pixels(surface.slice).data();
  const std::uint32_t pitch = texture.row_pitch();
  const std::uint32_t rows = texture.GetDesc().height;
  const auto w = static_cast<std::size_t>(picture.width);
  // Only the visible width and height are written; the padding up to the texture size keeps
  // whatever it held.
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(base + std::size_t{pitch} * y, picture.data[0] + static_cast<std::ptrdiff_t>(y) * picture.linesize[0],
                w);
  }
  // NV12 chroma starts after all rows of the texture, not of the picture: a 1080-line picture in a
  // 1088-line texture has it at pitch * 1088.
  std::uint8_t* chroma = base + std::size_t{pitch} * rows;
  // Odd sizes round up so that the last luma row and column keep their chroma: 1079 lines need 540
  // chroma rows, and a width of 853 needs 427 pairs.
  const int chroma_rows = (picture.height + 1) / 2;
  const std::size_t pairs = (w + 1) / 2;
  for (int y = 0; y < chroma_rows; ++y) {
    std::uint8_t* out = chroma + std::size_t{pitch} * y;
    if (picture.format == AV_PIX_FMT_NV12) {
      std::memcpy(out, picture.data[1] + static_cast<std::ptrdiff_t>(y) * picture.linesize[1], pairs * 2);
      continue;
    }
    interleave_chroma(picture.data[1] + static_cast<std::ptrdiff_t>(y) * picture.linesize[1],
                      picture.data[2] + static_cast<std::ptrdiff_t>(y) * picture.linesize[2], out, pairs);
  }
  return 0;
}

// The hardware frame of a written surface, with the picture's timing, colour and interlace fields.
int hardware_frame(const State& state, const AVFrame& picture, gpu::DecoderSurface surface, AVFrame& out) noexcept {
  // Anything the caller's frame still referenced is released first, since the fields below are
  // overwritten.
  av_frame_unref(&out);
  if (const int err = av_frame_copy_props(&out, &picture); err < 0) return err;
  out.format = AV_PIX_FMT_D3D11;
  out.width = picture.width;
  out.height = picture.height;
  out.pts = picture.pts;
  out.pkt_dts = picture.pkt_dts;
  out.best_effort_timestamp = picture.best_effort_timestamp;
  out.interlaced_frame = picture.interlaced_frame;
  out.colorspace = picture.colorspace;
  out.color_range = picture.color_range;
  // Both values are read before the surface is moved into its owning buffer, after which surface
  // no longer holds them.
  gpu::Texture2D* texture = surface.texture.get();
  const std::uint32_t slice = surface.slice;
  out.buf[0] = owning_buffer(std::move(surface));
  out.hw_frames_ctx = av_buffer_ref(state.frames_context);
  // Either allocation may have failed alone; the unref frees the one that succeeded and leaves the
  // caller an empty frame.
  if (out.buf[0] == nullptr || out.hw_frames_ctx == nullptr) {
    av_frame_unref(&out);
    return AVERROR(ENOMEM);
  }
  out.data[0] = reinterpret_cast<std::uint8_t*>(texture);
  // The slice index is stored as a pointer value, which is FFmpeg's convention for this format. It
  // must never be dereferenced.
  out.data[1] = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(slice));
  return 0;
}

// The decoding engine for `context`, made at its first use; AVERROR(ENOMEM) or FFmpeg's refusal
// when it cannot be opened.
int ensure_engine(State& state, const AVCodecContext& context) noexcept {
  // Every packet comes through here, but only the first one that succeeds does the work.
  if (state.engine != nullptr) return 0;
  const AVCodec* codec = avcodec_find_decoder(context.codec_id);
  if (codec == nullptr) return AVERROR_DECODER_NOT_FOUND;
  CodecContextPtr engine(avcodec_alloc_context3(codec));
  AVCodecParameters* parameters = avcodec_parameters_alloc();
  // Checked together after both allocations; freeing null parameters is allowed, and the engine
  // pointer cleans up after itself.
  if (engine == nullptr || parameters == nullptr) {
    avcodec_parameters_free(&parameters);
    return AVERROR(ENOMEM);
  }
  // Going through codec parameters carries over the stream description, such as extradata and
  // size, but not get_format, the device context or the thread settings. The engine is thus an
  // ordinary software decoder.
  int err = avcodec_parameters_from_context(parameters, &context);
  if (err >= 0) err = avcodec_parameters_to_context(engine.get(), parameters);
  avcodec_parameters_free(&parameters);
  if (err < 0) return err;
  engine->pkt_timebase = context.pkt_timebase;
  // Threading has to be set before avcodec_open2, which reads it.
  engine->thread_count = state.engine_threads;
  engine->thread_type = FF_THREAD_FRAME;
  if (err = avcodec_open2(engine.get(), codec, nullptr); err < 0) return err;
  // Stored only once open, so a failed attempt leaves the engine null and the next packet tries
  // again.
  state.engine = std::move(engine);
  return 0;
}

}  // namespace

// Turns a codec context into a front for the device path: it carries the state, while the engine
// made later does the decoding. Only H.264 is accepted, and errors are returned before the context
// has been altered.
int configure_d3d11va_decoder(AVCodecContext* context, gpu::Device* device) noexcept {
  if (context == nullptr || device == nullptr || context->codec_id != AV_CODEC_ID_H264) return AVERROR(ENOSYS);
  device->SetMultithreadProtected(true);
  auto* state = new (std::nothrow) State;
  if (state == nullptr) return AVERROR(ENOMEM);
  // The device must already be owned by a shared_ptr; otherwise shared_from_this throws, which
  // ends the process in this noexcept function.
  state->device = device->shared_from_this();
  state->frames_context = make_frames_context();
  state->picture = allocate_frame();
  if (state->frames_context == nullptr || state->picture == nullptr) {
    delete state;
    return AVERROR(ENOMEM);
  }
  AVBufferRef* device_context =
      av_buffer_create(reinterpret_cast<std::uint8_t*>(state), sizeof(State), free_state, nullptr, 0);
  if (device_context == nullptr) {
    delete state;
    return AVERROR(ENOMEM);
  }
  av_buffer_unref(&context->hw_device_ctx);
  // From here the codec context owns the state, and releasing its last reference deletes it. The
  // raw pointer stays usable below because that reference is held.
  context->hw_device_ctx = device_context;
  context->get_format = decode_in_software;
  context->thread_count = 1;
  context->thread_type = 0;
  context->extra_hw_frames = kD3d11vaExtraFrames;
  state->extra_frames = kD3d11vaExtraFrames;
  state->engine_threads = static_cast<int>(decoder_thread_count(available_parallelism()));
  return 0;
}

bool decodes_on_device(const AVCodecContext* context) noexcept { return state_of(context) != nullptr; }

void set_d3d11va_rotation(AVCodecContext* context, int degrees) noexcept {
  // Applies from the next received frame, as rotation is read there; a context without a state is
  // ignored.
  if (State* state = state_of(context); state != nullptr) state->rotation = degrees;
}

int send_d3d11va_packet(AVCodecContext* context, const AVPacket* packet) noexcept {
  State* state = state_of(context);
  if (state == nullptr) return AVERROR(EINVAL);
  // An injected error is returned before the packet is looked at, on each call until the faults
  // are replaced.
  if (state->faults.packet_error != 0) return state->faults.packet_error;
  // A null packet or null data asks for draining and has nothing to check. Damaged packets are
  // stopped here, before the engine could conceal them.
  if (packet != nullptr && packet->data != nullptr && !nal_units_fit(*context, *packet)) return AVERROR_INVALIDDATA;
  if (const int err = ensure_engine(*state, *context); err < 0) return err;
  // The engine's own result is passed on, including EAGAIN when frames must be received first.
  return avcodec_send_packet(state->engine.get(), packet);
}

int receive_d3d11va_frame(AVCodecContext* context, AVFrame* frame) noexcept {
  State* state = state_of(context);
  if (state == nullptr || frame == nullptr) return AVERROR(EINVAL);
  if (state->faults.receive_error != 0) return state->faults.receive_error;
  if (state->engine == nullptr) return AVERROR(EAGAIN);  // no packet yet
  AVFrame& picture = *state->picture;
  if (const int err = avcodec_receive_frame(state->engine.get(), &picture); err < 0) return err;
  // The caller's context reports what the stream says of itself, as a hardware decoder's does.
  context->framerate = state->engine->framerate;
  // The decoder offers its surfaces only for 8-bit 4:2:0 pictures.
  const AVPixelFormat offered[] = {is_8bit_420(picture.format) ? AV_PIX_FMT_D3D11 : AV_PIX_FMT_NONE,
                                   static_cast<AVPixelFormat>(picture.format), AV_PIX_FMT_NONE};
  // Stays in force for pictures that are not 8-bit 4:2:0, so they end as an error instead of a
  // software frame.
  int result = AVERROR(EINVAL);
  if (choose_d3d11_format(offered) == AV_PIX_FMT_D3D11) {
    // Turning happens before the surface is written, so its size comes from the turned picture:
    // 1920x1080 at 90 degrees needs 1080x1920.
    FramePtr upright = state->rotation != 0 ? rotate_frame(picture, state->rotation) : nullptr;
    const AVFrame& written = upright != nullptr ? *upright : picture;
    gpu::DecoderSurface surface;
    // A null result with a rotation set means the turn failed; without this test the picture would
    // be written unturned.
    result = state->rotation != 0 && upright == nullptr ? AVERROR(ENOMEM) : write_surface(*state, written, surface);
    if (result == 0) result = hardware_frame(*state, written, std::move(surface), *frame);
  }
  // Reached on success and failure alike. The surface has its own copy of the pixels, so the
  // engine's buffers can go back at once.
  av_frame_unref(&picture);
  return result;
}

// Checks everything before storing anything, so the outputs are untouched on error. Each output
// pointer may be null, which also lets callers use it purely as a check.
int d3d11_frame_texture(const AVFrame* frame, gpu::Texture2D** texture, std::uint32_t* slice,
                        std::uint64_t* bytes) noexcept {
  if (frame == nullptr || frame->format != AV_PIX_FMT_D3D11 || frame->hw_frames_ctx == nullptr) {
    return AVERROR(EINVAL);
  }
  const auto* frames = reinterpret_cast<const FramesContext*>(frame->hw_frames_ctx->data);
  if (frames->sw_format != gpu::Format::NV12 || frame->interlaced_frame != 0) return AVERROR(ENOSYS);
  auto* tex = reinterpret_cast<gpu::Texture2D*>(frame->data[0]);
  const auto index = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(frame->data[1]));
  if (tex == nullptr || frame->width <= 0 || frame->height <= 0) return AVERROR(EINVAL);
  const gpu::TextureDesc& desc = tex->GetDesc();
  // The slice index must lie inside the array, and the texture may be larger than the frame
  // because of alignment, but not smaller.
  if (desc.format != gpu::Format::NV12 || desc.mip_levels != 1 || desc.array_size <= index ||
      desc.width < static_cast<std::uint32_t>(frame->width) ||
      desc.height < static_cast<std::uint32_t>(frame->height)) {
    return AVERROR(EINVAL);
  }
  if (texture != nullptr) *texture = tex;
  if (slice != nullptr) *slice = index;
  // Size of one slice from the texture's dimensions, not the frame's: 1920x1088 gives 3133440
  // bytes.
  if (bytes != nullptr) *bytes = std::uint64_t{desc.width} * desc.height * 3 / 2;
  return 0;
}

// Copies one slice into a texture of its own, so the result does not tie up a slice of the
// decoder's pool.
int copy_d3d11_frame(const AVFrame* source, AVFrame* destination) noexcept {
  gpu::Texture2D* texture = nullptr;
  std::uint32_t slice = 0;
  if (const int err = d3d11_frame_texture(source, &texture, &slice, nullptr); err < 0) return err;
  if (destination == nullptr) return AVERROR(EINVAL);
  gpu::TextureDesc desc = texture->GetDesc();
  desc.array_size = 1;
  desc.usage = gpu::Usage::DEFAULT;
  desc.bind_flags = gpu::BIND_SHADER_RESOURCE;
  desc.misc_flags = 0;
  const std::shared_ptr<gpu::Device> device = texture->GetDevice();
  auto copy = device->CreateTexture2D(desc);
  if (!copy) return AVERROR_EXTERNAL;
  // The slice number serves directly as the source subresource index because d3d11_frame_texture
  // accepts only textures with one mip level.
  device->GetImmediateContext().CopySubresourceRegion(**copy, 0, 0, 0, 0, *texture, slice, nullptr);

  // Cleared only once the copy exists, so earlier failures leave the destination alone and later
  // ones leave it empty. Source and destination must be different frames, since the source is
  // still read below.
  av_frame_unref(destination);
  // Taken before the owning pointer is moved into the buffer.
  gpu::Texture2D* raw = copy->get();
  destination->buf[0] = owning_buffer(std::move(*copy));
  if (destination->buf[0] == nullptr) return AVERROR(ENOMEM);
  if (const int err = av_frame_copy_props(destination, source); err < 0) {
    av_frame_unref(destination);
    return err;
  }
  destination->format = source->format;
  destination->width = source->width;
  destination->height = source->height;
  destination->hw_frames_ctx = av_buffer_ref(source->hw_frames_ctx);
  if (destination->hw_frames_ctx == nullptr) {
    av_frame_unref(destination);
    return AVERROR(ENOMEM);
  }
  destination->data[0] = reinterpret_cast<std::uint8_t*>(raw);
  destination->data[1] = nullptr;  // slice 0
  return 0;
}

// Flushes both contexts, since the pictures in flight are in the engine. Flushing also ends
// draining, so packets can be sent again; the pool, rotation and faults stay as they are.
void flush_d3d11va_decoder(AVCodecContext* context) noexcept {
  avcodec_flush_buffers(context);
  if (State* state = state_of(context); state != nullptr && state->engine != nullptr) {
    avcodec_flush_buffers(state->engine.get());
  }
}

void inject_d3d11va_faults(AVCodecContext* context, D3d11vaFaults faults) noexcept {
  // Replaces the whole set, so a zero field switches that fault off.
  if (State* state = state_of(context)) state->faults = faults;
}

std::uint32_t d3d11va_free_surfaces(const AVCodecContext* context) noexcept {
  const State* state = state_of(context);
  // Zero is also the answer before the first picture has created the pool, so it does not by
  // itself mean that all slices are lent.
  return state == nullptr || state->pool == nullptr ? 0 : state->pool->free_slices();
}

}  // namespace velmor::ffmpeg
