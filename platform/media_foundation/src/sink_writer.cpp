extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "ffmpeg_bridge.hpp"
#include <velmor_media_foundation/dxgi.hpp>
#include <velmor_media_foundation/sink_writer.hpp>
#include <velmor_media_foundation/yuv420_pass.hpp>

namespace velmor::mf {
namespace {

std::mutex hook_mutex;
std::string hidden_encoder;
std::string forced_preset;
std::atomic<bool> no_video_processor{false};
std::atomic<std::uint64_t> write_budget{0};
std::atomic<int> write_errno{0};

constexpr int kIoBufferSize = 64 * 1024;

struct FileRelease {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
// The buffer is freed through the context rather than through the pointer first allocated, because
// libavformat may have replaced it since. It has to go first: avio_context_free releases the
// context alone.
struct IoRelease {
  void operator()(AVIOContext* io) const noexcept {
    if (io == nullptr) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct OutputRelease {
  void operator()(AVFormatContext* f) const noexcept { avformat_free_context(f); }
};
struct SwrRelease {
  void operator()(SwrContext* p) const noexcept { swr_free(&p); }
};
struct FifoRelease {
  void operator()(AVAudioFifo* p) const noexcept { av_audio_fifo_free(p); }
};

// Output callback of the I/O context, with the FILE as opaque. While write_errno is set, a write
// that exceeds the budget fails whole and leaves the budget as it was: from 100000 bytes, a 65536
// byte write passes and leaves 34464, and a second one of that size gets the error.
int write_to_file(void* opaque, std::uint8_t* data, int size) {
  if (int err = write_errno.load(); err != 0) {
    const auto left = write_budget.load();
    if (left < static_cast<std::uint64_t>(size)) return AVERROR(err);
    write_budget -= static_cast<std::uint64_t>(size);
  }
  auto* file = static_cast<std::FILE*>(opaque);
  if (std::fwrite(data, 1, static_cast<std::size_t>(size), file) != static_cast<std::size_t>(size))
    return AVERROR(errno != 0 ? errno : EIO);
  return size;
}

// Lets the MP4 muxer go back and patch sizes already written. The AVSEEK_SIZE query is answered
// with -1, as unsupported, and the AVSEEK_FORCE bit is masked off because fseek knows only the
// plain whence values.
std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<std::FILE*>(opaque);
  if (whence == AVSEEK_SIZE) return -1;
  if (std::fseek(file, offset, whence & ~AVSEEK_FORCE) != 0) return AVERROR(errno);
  return std::ftell(file);
}

bool encoder_hidden(const char* name) {
  std::lock_guard lock(hook_mutex);
  return !hidden_encoder.empty() && hidden_encoder == name;
}

std::string preset_for(const std::string& chosen) {
  std::lock_guard lock(hook_mutex);
  return forced_preset.empty() ? chosen : forced_preset;
}

}  // namespace

// All state of a writer, shared by two threads between start_encoder and stop_encoder. In that
// time the encoder thread has the packet, the muxer, the durations and the sending of frames,
// while the caller's thread has the resampler, the FIFO and the audio clock. They meet in the job
// queue, the spare pictures and `failure`, all under `mutex`. Codec settings such as frame_size
// are read by both and do not change once the encoder is open.
struct SinkWriter::State {
  struct Stream {
    std::shared_ptr<MediaType> target;
    bool video = false;
    AVStream* av = nullptr;
    ffmpeg::CodecContextPtr encoder;
    std::shared_ptr<Attributes> processor = std::make_shared<Attributes>();
    std::shared_ptr<Attributes> encoder_attributes = std::make_shared<Attributes>();
    GUID input_subtype = GUID_NULL;
    // Video: RGB32 or NV12 samples (`input_subtype`) into the encoder's 4:2:0 pictures, NV12 for
    // libx264 (its own layout), planar for libx265.
    std::uint32_t width = 0, height = 0;
    AVPixelFormat picture_format = AV_PIX_FMT_YUV420P;
    // Sample durations by presentation time until their packets leave the encoder, which may
    // reorder them; the muxer takes the last one for the movie's end.
    std::map<std::int64_t, std::int64_t> durations;
    // Audio.
    std::uint32_t in_rate = 0, in_channels = 0;
    std::unique_ptr<SwrContext, SwrRelease> resampler;
    std::unique_ptr<AVAudioFifo, FifoRelease> fifo;
    std::optional<std::int64_t> next_audio_pts;  // encoder time base
  };

  std::filesystem::path path;
  std::string preset;
  Attributes creation;
  bool video_processor = true;
  // Members are destroyed in reverse order, so the muxer goes before the I/O context it writes
  // through, and that before the FILE its callbacks use.
  std::unique_ptr<std::FILE, FileRelease> file;
  std::unique_ptr<AVIOContext, IoRelease> io;
  std::unique_ptr<AVFormatContext, OutputRelease> output;
  // Must not grow while the encoder thread runs, which holds references to its elements without
  // the lock; AddStream refuses once writing has begun.
  std::vector<Stream> streams;
  bool writing = false;
  bool finished = false;
  HRESULT failure = com::S_OK;  // the first write failure; every later call answers it
  ffmpeg::PacketPtr packet = ffmpeg::allocate_packet();

  // The encoder side: pictures and audio frames are converted on the caller's thread and queued,
  // in the order written, for the writer's own thread, which encodes and muxes them while the
  // caller converts the next picture. At most kQueuedPictures pictures wait; a failure there is
  // kept in `failure` and answered by the next call (or by Finalize). Guarded by `mutex` while the
  // thread runs.
  struct Job {
    std::uint32_t stream = 0;
    ffmpeg::FramePtr frame;
    std::int64_t duration = 0;  // video: the sample's duration, 0 when it had none
    bool reusable = true;       // video: a picture of our own, not the sample's memory
  };
  static constexpr std::size_t kQueuedPictures = 2;
  static constexpr std::size_t kQueuedJobs = 64;  // audio frames, when no picture holds the caller back
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job> jobs;
  // Includes the picture being encoded, since the count falls only after encode returns. With a
  // limit of 2, one picture can be in hand and one waiting before the caller blocks.
  std::size_t queued_pictures = 0;
  bool encoding = false;  // a job is in hand
  bool stopping = false;
  std::vector<ffmpeg::FramePtr> spare_pictures;  // given back once the encoder let go of them
  std::thread encoder;

  void start_encoder() {
    encoder = std::thread([this] { run_encoder(); });
  }

  // Ends the thread once the queue is empty (or at once when `abandon`); the caller's thread owns
  // everything again afterwards.
  void stop_encoder(bool abandon) {
    if (!encoder.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      if (abandon) jobs.clear();
      changed.notify_all();
    }
    encoder.join();
  }

  // Body of the encoder thread. It takes one job at a time, encodes and muxes it with the lock
  // released so the caller can go on queueing, then takes the lock again to update the counts and
  // wake the waiters.
  void run_encoder() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return !jobs.empty() || stopping; });
      // Tested after the wait rather than `stopping`, so a normal stop still works through the
      // queued jobs first.
      if (jobs.empty()) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      encoding = true;
      lock.unlock();
      Stream& s = streams[job.stream];
      // Stored before encode, because the packet for this very picture may come out within that
      // call.
      if (s.video && job.duration > 0) s.durations[job.frame->pts] = job.duration;
      const HRESULT hr = encode(s, job.frame.get());
      lock.lock();
      encoding = false;
      if (s.video) {
        --queued_pictures;
        // A picture over sample memory is not kept: it is dropped with the job, and the sample is
        // unlocked once the encoder has no reference left either.
        if (job.reusable) spare_pictures.push_back(std::move(job.frame));
      }
      // The first failure is kept and the waiting jobs are discarded. Their pictures have to leave
      // the count as well, or it would stay above the number really queued.
      if (com::failed(hr) && com::succeeded(failure)) {
        failure = hr;
        for (const auto& left : jobs)
          if (streams[left.stream].video) --queued_pictures;
        jobs.clear();
      }
      changed.notify_all();
    }
  }

  // Queues a converted frame; waits while kQueuedPictures pictures (or kQueuedJobs frames of
  // audio) wait. The failure that stopped the encoder, if any.
  HRESULT queue(std::uint32_t stream, ffmpeg::FramePtr f, std::int64_t duration, bool reusable = true) {
    std::unique_lock lock(mutex);
    const bool video = streams[stream].video;
    // Video is limited by pictures alone, audio by jobs of both kinds. A failure also ends the
    // wait, since after one the queue takes nothing more.
    changed.wait(lock, [&] {
      return (video ? queued_pictures < kQueuedPictures : jobs.size() < kQueuedJobs) || com::failed(failure);
    });
    if (com::failed(failure)) return failure;
    if (video) ++queued_pictures;
    jobs.push_back(Job{stream, std::move(f), duration, reusable});
    changed.notify_all();
    return com::S_OK;
  }

  // Waits until everything queued went through the encoders.
  HRESULT settle() {
    std::unique_lock lock(mutex);
    // An empty queue is not enough: the last job leaves it before it is encoded, and `encoding`
    // covers that gap.
    changed.wait(lock, [&] { return (jobs.empty() && !encoding) || com::failed(failure); });
    return failure;
  }

  HRESULT current_failure() {
    std::lock_guard lock(mutex);
    return failure;
  }

  void record_failure(HRESULT hr) {
    std::lock_guard lock(mutex);
    if (com::succeeded(failure)) failure = hr;
  }

  // Prefers the error kept in the I/O context, which comes from the file callbacks, over `err`;
  // that one may be 0 when a call succeeded although an earlier write had failed.
  HRESULT io_failure(int err) const {
    if (io != nullptr && io->error < 0) return detail::hresult_from_averror(io->error);
    return detail::hresult_from_averror(err);
  }

  // Takes packets until the encoder wants more input (EAGAIN) or, after a flush, has no more to
  // give (EOF); both are the normal end. Each packet is handed to the muxer, which takes over its
  // data and leaves `packet` blank for the next round.
  HRESULT drain(Stream& s) {
    while (true) {
      int err = avcodec_receive_packet(s.encoder.get(), packet.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return com::S_OK;
      if (err < 0) return detail::hresult_from_averror(err);
      if (s.video) {
        // Packets arrive in decoding order, so the duration is looked up by presentation time.
        // This has to come before the rescale: the keys are in encoder ticks, and the rescale
        // converts the duration along with the times.
        if (auto it = s.durations.find(packet->pts); it != s.durations.end()) {
          packet->duration = it->second;
          s.durations.erase(it);
        }
      }
      av_packet_rescale_ts(packet.get(), s.encoder->time_base, s.av->time_base);
      packet->stream_index = s.av->index;
      err = av_interleaved_write_frame(output.get(), packet.get());
      if (err < 0 || io->error < 0) return io_failure(err);
    }
  }

  // A null frame starts the flush, after which drain runs to the end of the stream. Emptying the
  // encoder after each frame means that the next send is not refused because output is still
  // waiting.
  HRESULT encode(Stream& s, AVFrame* f) {
    if (int err = avcodec_send_frame(s.encoder.get(), f); err < 0) return detail::hresult_from_averror(err);
    return drain(s);
  }

  // Checks the types, opens the encoder and fills in the stream at the very end, so a refused
  // input type leaves the stream as it was. The target's subtype can be dereferenced unchecked
  // because AddStream turns away types without one.
  HRESULT open_video_encoder(Stream& s, const MediaType& input) {
    const GUID subtype = *s.target->GetGUID(MF_MT_SUBTYPE);
    const char* name = subtype == MFVideoFormat_H264 ? "libx264" : subtype == MFVideoFormat_HEVC ? "libx265" : nullptr;
    if (name == nullptr) return com::MF_E_INVALIDMEDIATYPE;
    const AVCodec* codec = encoder_hidden(name) ? nullptr : avcodec_find_encoder_by_name(name);
    if (codec == nullptr) return com::MF_E_TOPO_CODEC_NOT_FOUND;
    auto in_subtype = input.GetGUID(MF_MT_SUBTYPE);
    auto size = MFGetAttributeSize(*s.target, MF_MT_FRAME_SIZE);
    auto in_size = MFGetAttributeSize(input, MF_MT_FRAME_SIZE);
    auto rate = MFGetAttributeRatio(*s.target, MF_MT_FRAME_RATE);
    const bool nv12 = in_subtype && *in_subtype == MFVideoFormat_NV12;
    // There is no scaling, so an input size, if given, must equal the target's. NV12 needs even
    // dimensions because each chroma pair covers a block of 2 by 2 pixels.
    if (!in_subtype || (*in_subtype != MFVideoFormat_RGB32 && !nv12) || !size || !rate || size->first == 0 ||
        size->second == 0 || rate->first == 0 || rate->second == 0 ||
        (in_size && (in_size->first != size->first || in_size->second != size->second)) ||
        (nv12 && (size->first % 2 != 0 || size->second % 2 != 0)))
      return com::MF_E_INVALIDMEDIATYPE;
    ffmpeg::CodecContextPtr encoder(avcodec_alloc_context3(codec));
    if (encoder == nullptr) return com::E_OUTOFMEMORY;
    const bool hevc = subtype == MFVideoFormat_HEVC;
    encoder->width = static_cast<int>(size->first);
    encoder->height = static_cast<int>(size->second);
    encoder->pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    encoder->time_base = detail::kTicks;
    encoder->framerate = AVRational{static_cast<int>(rate->first), static_cast<int>(rate->second)};
    encoder->color_primaries = AVCOL_PRI_BT709;
    encoder->color_trc = AVCOL_TRC_BT709;
    encoder->colorspace = AVCOL_SPC_BT709;
    encoder->color_range = AVCOL_RANGE_MPEG;
    if (auto bitrate = s.target->GetUINT32(MF_MT_AVG_BITRATE)) encoder->bit_rate = *bitrate;
    // MP4 keeps the parameter sets in its header, so the encoder must put them in extradata. The
    // flag takes effect only if set before avcodec_open2.
    if ((output->oformat->flags & AVFMT_GLOBALHEADER) != 0) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const std::string chosen = preset_for(preset.empty() ? (hevc ? "fast" : "medium") : preset);
    av_opt_set(encoder->priv_data, "preset", chosen.c_str(), 0);
    if (hevc) {
      // hvc1 marks a track whose parameter sets are in the sample description, which fits the
      // global header flag set above.
      encoder->codec_tag = MKTAG('h', 'v', 'c', '1');
      av_opt_set(encoder->priv_data, "x265-params", "log-level=error", 0);
    } else {
      // The stream's timing states the frame rate rather than the 100 ns time base; the sample
      // times still pass through unchanged.
      av_opt_set(encoder->priv_data, "x264-params", "force-cfr=1", 0);
    }
    if (int err = avcodec_open2(encoder.get(), codec, nullptr); err < 0) return com::MF_E_INVALIDMEDIATYPE;
    s.input_subtype = *in_subtype;
    s.picture_format = encoder->pix_fmt;
    s.width = size->first;
    s.height = size->second;
    s.encoder = std::move(encoder);
    return com::S_OK;
  }

  // Sets up the audio path of a stream: the caller's samples go through the resampler to planar
  // float at the encoder's rate and layout, collect in the FIFO, and leave it in frames of the
  // encoder's size.
  HRESULT open_audio_encoder(Stream& s, const MediaType& input) {
    if (*s.target->GetGUID(MF_MT_SUBTYPE) != MFAudioFormat_AAC) return com::MF_E_INVALIDMEDIATYPE;
    const AVCodec* codec = encoder_hidden("aac") ? nullptr : avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) return com::MF_E_TOPO_CODEC_NOT_FOUND;
    auto rate = s.target->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND);
    auto channels = s.target->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS);
    auto in_subtype = input.GetGUID(MF_MT_SUBTYPE);
    auto in_rate = input.GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND);
    auto in_channels = input.GetUINT32(MF_MT_AUDIO_NUM_CHANNELS);
    if (!rate || !channels || !in_subtype || !in_rate || !in_channels || *channels == 0 || *channels > 8 ||
        *in_channels == 0 || *in_channels > 8 || *in_rate == 0 ||
        (*in_subtype != MFAudioFormat_Float && *in_subtype != MFAudioFormat_PCM))
      return com::MF_E_INVALIDMEDIATYPE;
    if (*in_subtype == MFAudioFormat_PCM && input.GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE).value_or(16) != 16)
      return com::MF_E_INVALIDMEDIATYPE;
    ffmpeg::CodecContextPtr encoder(avcodec_alloc_context3(codec));
    if (encoder == nullptr) return com::E_OUTOFMEMORY;
    encoder->sample_rate = static_cast<int>(*rate);
    av_channel_layout_default(&encoder->ch_layout, static_cast<int>(*channels));
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->time_base = AVRational{1, static_cast<int>(*rate)};
    // The attribute is in bytes per second: 24000 gives a bit rate of 192000.
    if (auto bytes = s.target->GetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND))
      encoder->bit_rate = std::int64_t{*bytes} * 8;
    if ((output->oformat->flags & AVFMT_GLOBALHEADER) != 0) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0) return com::MF_E_INVALIDMEDIATYPE;
    AVChannelLayout in_layout;
    av_channel_layout_default(&in_layout, static_cast<int>(*in_channels));
    SwrContext* raw = nullptr;
    int err = swr_alloc_set_opts2(&raw, &encoder->ch_layout, AV_SAMPLE_FMT_FLTP, encoder->sample_rate, &in_layout,
                                  *in_subtype == MFAudioFormat_Float ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16,
                                  static_cast<int>(*in_rate), 0, nullptr);
    av_channel_layout_uninit(&in_layout);
    s.resampler.reset(raw);
    if (err < 0 || swr_init(raw) < 0) return com::MF_E_INVALIDMEDIATYPE;
    // frame_size is known only once the encoder is open. The capacity is a starting size, as
    // av_audio_fifo_write enlarges the FIFO when needed.
    s.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, static_cast<int>(*channels), encoder->frame_size * 2));
    if (s.fifo == nullptr) return com::E_OUTOFMEMORY;
    s.in_rate = *in_rate;
    s.in_channels = *in_channels;
    s.input_subtype = *in_subtype;
    s.encoder = std::move(encoder);
    return com::S_OK;
  }

  // A picture frame to convert into: one the encoder gave back (libx264 copies what it is sent), so
  // the converter writes into memory already mapped, else a new one.
  ffmpeg::FramePtr video_picture(const Stream& s) {
    ffmpeg::FramePtr picture;
    {
      std::lock_guard lock(mutex);
      if (!spare_pictures.empty()) {
        picture = std::move(spare_pictures.back());
        spare_pictures.pop_back();
      }
    }
    // The encoder may still refer to this picture. In that case av_frame_make_writable gives the
    // frame a new buffer with the old content, so input still being read is not overwritten.
    if (picture != nullptr) return av_frame_make_writable(picture.get()) < 0 ? nullptr : std::move(picture);
    picture = ffmpeg::allocate_frame();
    if (picture == nullptr) return nullptr;
    picture->format = s.picture_format;
    picture->width = static_cast<int>(s.width);
    picture->height = static_cast<int>(s.height);
    if (av_frame_get_buffer(picture.get(), 0) < 0) return nullptr;
    return picture;
  }

  // The RGB32 rows of a video sample: one memory buffer of at least the picture's bytes, or one
  // surface buffer of a B8G8R8A8 texture of the stream's size, read in place.
  struct Rows {
    std::shared_ptr<MediaBuffer> buffer;
    DXGISurfaceBuffer* surface = nullptr;
    // Non-null exactly while the buffer is locked and this object has to unlock it; the lock
    // functions set it only after a successful lock.
    std::uint8_t* data = nullptr;
    int pitch = 0;

    Rows() = default;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    ~Rows() {
      if (data == nullptr) return;
      (void)(surface != nullptr ? surface->Unlock2D() : buffer->Unlock());
    }
  };

  static HRESULT lock_rows(const Stream& s, const Sample& sample, Rows& rows) {
    if (sample.GetBufferCount() != 1) return com::E_INVALIDARG;
    rows.buffer = *sample.GetBufferByIndex(0);
    // A surface is locked with its own pitch, which may exceed width * 4; a plain memory buffer is
    // taken as tightly packed rows.
    if (auto* surface = dynamic_cast<DXGISurfaceBuffer*>(rows.buffer.get())) {
      const auto& desc = surface->GetResource()->GetDesc();
      if (desc.width != s.width || desc.height != s.height ||
          (desc.format != gpu::Format::B8G8R8A8_UNORM && desc.format != gpu::Format::B8G8R8X8_UNORM))
        return com::E_INVALIDARG;
      auto locked = surface->Lock2D();
      if (!locked) return locked.error();
      rows.surface = surface;
      rows.data = locked->scanline0;
      rows.pitch = locked->pitch;
      return com::S_OK;
    }
    auto total = sample.GetTotalLength();
    // For 1920 by 1080 this asks for 1920 * 4 * 1080 = 8294400 bytes. The 64-bit start keeps the
    // product from wrapping.
    if (!total || *total < std::uint64_t{s.width} * 4 * s.height) return com::E_INVALIDARG;
    auto locked = rows.buffer->Lock();
    if (!locked) return locked.error();
    rows.data = locked->data;
    rows.pitch = static_cast<int>(s.width * 4);
    return com::S_OK;
  }

  // The NV12 bytes of a video sample: one memory buffer of the stream's picture, rows of `width`
  // bytes, the chroma rows after the luma rows. The buffer stays locked while `rows` holds it.
  static HRESULT lock_nv12(const Stream& s, const Sample& sample, Rows& rows) {
    if (sample.GetBufferCount() != 1) return com::E_INVALIDARG;
    rows.buffer = *sample.GetBufferByIndex(0);
    auto total = sample.GetTotalLength();
    // Luma takes width * height bytes and chroma half as much: 1920 by 1080 needs 2073600 +
    // 1036800 = 3110400.
    if (!total || *total < std::uint64_t{s.width} * s.height * 3 / 2) return com::E_INVALIDARG;
    auto locked = rows.buffer->Lock();
    if (!locked) return locked.error();
    rows.data = locked->data;
    rows.pitch = static_cast<int>(s.width);
    return com::S_OK;
  }

  // A frame over a locked NV12 sample's own bytes: libx264 reads it as it is, and the frame keeps
  // the buffer (locked) until the encoder lets go of it.
  static ffmpeg::FramePtr frame_over_sample(const Stream& s, Rows& rows) {
    auto frame = ffmpeg::allocate_frame();
    if (frame == nullptr) return nullptr;
    // A reference on the heap, owned by the frame's buffer. The release callback unlocks the
    // memory and deletes the reference on whichever thread lets go of the frame last, so the
    // sample itself may be gone by then.
    auto* held = new (std::nothrow) std::shared_ptr<MediaBuffer>(rows.buffer);
    if (held == nullptr) return nullptr;
    const auto release = [](void* opaque, std::uint8_t*) {
      auto* buffer = static_cast<std::shared_ptr<MediaBuffer>*>(opaque);
      (void)(*buffer)->Unlock();
      delete buffer;
    };
    const std::size_t bytes = std::size_t{s.width} * s.height * 3 / 2;
    // Marked read-only so that code asking for a writable frame gets a copy and does not change
    // the caller's sample.
    frame->buf[0] = av_buffer_create(rows.data, static_cast<int>(bytes), release, held, AV_BUFFER_FLAG_READONLY);
    // On failure the callback is not run, so the reference is deleted here, and `rows`, still
    // holding its pointer, unlocks the buffer.
    if (frame->buf[0] == nullptr) {
      delete held;
      return nullptr;
    }
    frame->data[0] = rows.data;
    frame->data[1] = rows.data + std::size_t{s.width} * s.height;
    frame->linesize[0] = frame->linesize[1] = rows.pitch;
    frame->format = AV_PIX_FMT_NV12;
    frame->width = static_cast<int>(s.width);
    frame->height = static_cast<int>(s.height);
    rows.data = nullptr;  // unlocked by the frame
    return frame;
  }

  // A picture of our own holding the sample converted (RGB32) or rearranged (NV12 for a planar
  // encoder).
  HRESULT convert_into_picture(const Stream& s, const Sample& sample, ffmpeg::FramePtr& picture) {
    Rows rows;
    const bool nv12 = s.input_subtype == MFVideoFormat_NV12;
    if (auto hr = nv12 ? lock_nv12(s, sample, rows) : lock_rows(s, sample, rows); com::failed(hr)) return hr;
    picture = video_picture(s);
    if (picture == nullptr) return com::E_OUTOFMEMORY;
    if (!nv12) {
      detail::rgb32_to_yuv420({rows.data, rows.pitch, s.width, s.height},
                              {picture->data[0], picture->linesize[0], picture->data[1], picture->data[2],
                               picture->linesize[1], s.picture_format == AV_PIX_FMT_NV12});
      return com::S_OK;
    }
    // NV12 arrives here only for a planar encoder. Luma is the same in both layouts and is copied
    // by row because the pitches can differ; the interleaved chroma that follows it is split into
    // two planes.
    for (std::uint32_t y = 0; y < s.height; ++y)
      std::memcpy(picture->data[0] + std::ptrdiff_t{picture->linesize[0]} * y, rows.data + std::size_t{s.width} * y,
                  s.width);
    detail::split_nv12_chroma(rows.data + std::size_t{s.width} * s.height, rows.pitch, s.width / 2, s.height / 2,
                              picture->data[1], picture->data[2], picture->linesize[1]);
    return com::S_OK;
  }

  HRESULT write_video(std::uint32_t stream, const Sample& sample) {
    Stream& s = streams[stream];
    auto time = sample.GetSampleTime();
    if (!time) return com::MF_E_NO_SAMPLE_TIMESTAMP;
    ffmpeg::FramePtr picture;
    // Without a copy, the encoder thread reads the sample's memory after WriteSample has returned,
    // so its content must stay unchanged until the frame unlocks it.
    const bool in_place = s.input_subtype == MFVideoFormat_NV12 && s.picture_format == AV_PIX_FMT_NV12;
    if (in_place) {
      Rows rows;
      if (auto hr = lock_nv12(s, sample, rows); com::failed(hr)) return hr;
      picture = frame_over_sample(s, rows);
      if (picture == nullptr) return com::E_OUTOFMEMORY;
    } else if (auto hr = convert_into_picture(s, sample, picture); com::failed(hr)) {
      return hr;
    }
    picture->pts = *time;
    picture->color_primaries = AVCOL_PRI_BT709;
    picture->color_trc = AVCOL_TRC_BT709;
    picture->colorspace = AVCOL_SPC_BT709;
    picture->color_range = AVCOL_RANGE_MPEG;
    const auto duration = sample.GetSampleDuration();
    // A missing or non-positive duration becomes 0, for which run_encoder stores no entry. An
    // in-place frame is queued as not reusable, because its memory belongs to the sample.
    return queue(stream, std::move(picture), duration && *duration > 0 ? *duration : 0, !in_place);
  }

  // Encodes whole encoder frames from the FIFO; at the end also the partial rest.
  HRESULT encode_fifo(std::uint32_t stream, bool final) {
    Stream& s = streams[stream];
    const int size = s.encoder->frame_size;
    // With a frame size of 1024 and 2500 samples waiting, two frames are taken and 452 samples
    // stay for the next call; with `final` they go out as a short third frame. No full frame may
    // follow such a short one, so `final` is for the end of the stream.
    while (av_audio_fifo_size(s.fifo.get()) >= size || (final && av_audio_fifo_size(s.fifo.get()) > 0)) {
      const int take = std::min(size, av_audio_fifo_size(s.fifo.get()));
      auto frame = ffmpeg::allocate_frame();
      if (frame == nullptr) return com::E_OUTOFMEMORY;
      frame->nb_samples = take;
      frame->format = AV_SAMPLE_FMT_FLTP;
      frame->sample_rate = s.encoder->sample_rate;
      if (av_channel_layout_copy(&frame->ch_layout, &s.encoder->ch_layout) < 0 ||
          av_frame_get_buffer(frame.get(), 0) < 0)
        return com::E_OUTOFMEMORY;
      av_audio_fifo_read(s.fifo.get(), reinterpret_cast<void**>(frame->data), take);
      frame->pts = *s.next_audio_pts;
      *s.next_audio_pts += take;
      if (auto hr = queue(stream, std::move(frame), 0); com::failed(hr)) return hr;
    }
    return com::S_OK;
  }

  HRESULT write_audio(std::uint32_t stream, const Sample& sample) {
    Stream& s = streams[stream];
    auto time = sample.GetSampleTime();
    if (!time) return com::MF_E_NO_SAMPLE_TIMESTAMP;
    // Only the first sample's time sets the clock; from there on pts advances by the samples taken
    // from the FIFO. At 48000 Hz a first time of 10000000 ticks (one second) becomes 48000.
    if (!s.next_audio_pts) s.next_audio_pts = av_rescale_q(*time, detail::kTicks, s.encoder->time_base);
    const std::uint32_t frame_bytes = s.in_channels * (s.input_subtype == MFAudioFormat_Float ? 4U : 2U);
    for (std::uint32_t b = 0; b < sample.GetBufferCount(); ++b) {
      auto buffer = *sample.GetBufferByIndex(b);
      auto locked = buffer->Lock();
      if (!locked) return locked.error();
      const int in_samples = static_cast<int>(locked->current_length / frame_bytes);
      // An upper bound that includes samples the resampler still holds from earlier calls. The
      // conversion may give fewer, and `produced` is what counts.
      const int capacity = swr_get_out_samples(s.resampler.get(), in_samples);
      std::vector<std::uint8_t*> planes(static_cast<std::size_t>(s.encoder->ch_layout.nb_channels));
      std::vector<std::vector<float>> storage(planes.size(), std::vector<float>(static_cast<std::size_t>(capacity)));
      for (std::size_t c = 0; c < planes.size(); ++c) planes[c] = reinterpret_cast<std::uint8_t*>(storage[c].data());
      const std::uint8_t* in[1] = {locked->data};
      const int produced = swr_convert(s.resampler.get(), planes.data(), capacity, in, in_samples);
      (void)buffer->Unlock();
      if (produced < 0) return com::E_FAIL;
      if (av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(planes.data()), produced) < produced)
        return com::E_OUTOFMEMORY;
    }
    return encode_fifo(stream, false);
  }
};

SinkWriter::SinkWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

SinkWriter::~SinkWriter() {
  // An unfinished file is left as the writer stopped; only Finalize makes a playable movie.
  state_->stop_encoder(true);
  if (state_->output != nullptr) state_->output->pb = nullptr;
}

Result<std::uint32_t> SinkWriter::AddStream(const MediaType& target) {
  if (state_->writing || state_->finished) return std::unexpected(com::MF_E_INVALIDREQUEST);
  auto major = target.GetGUID(MF_MT_MAJOR_TYPE);
  if (!major || (*major != MFMediaType_Video && *major != MFMediaType_Audio) || !target.GetGUID(MF_MT_SUBTYPE))
    return std::unexpected(com::MF_E_INVALIDMEDIATYPE);
  State::Stream s;
  s.target = std::make_shared<MediaType>();
  (void)target.CopyAllItems(*s.target);
  s.video = *major == MFMediaType_Video;
  s.av = avformat_new_stream(state_->output.get(), nullptr);
  if (s.av == nullptr) return std::unexpected(com::E_OUTOFMEMORY);
  state_->streams.push_back(std::move(s));
  return static_cast<std::uint32_t>(state_->streams.size() - 1);
}

HRESULT SinkWriter::SetInputMediaType(std::uint32_t stream, const MediaType& input, const Attributes*) {
  if (stream >= state_->streams.size()) return com::MF_E_INVALIDSTREAMNUMBER;
  if (state_->writing) return com::MF_E_INVALIDREQUEST;
  auto& s = state_->streams[stream];
  auto hr = s.video ? state_->open_video_encoder(s, input) : state_->open_audio_encoder(s, input);
  if (com::failed(hr)) return hr;
  if (avcodec_parameters_from_context(s.av->codecpar, s.encoder.get()) < 0) return com::E_OUTOFMEMORY;
  // A request to the muxer, which may settle on another time base when the header is written;
  // drain therefore rescales each packet.
  s.av->time_base = s.encoder->time_base;
  return com::S_OK;
}

HRESULT SinkWriter::BeginWriting() {
  if (state_->writing || state_->finished) return com::MF_E_INVALIDREQUEST;
  if (state_->streams.empty()) return com::MF_E_INVALIDREQUEST;
  // The header describes each stream from its encoder's parameters, so SetInputMediaType must have
  // succeeded for all of them.
  for (const auto& s : state_->streams)
    if (s.encoder == nullptr) return com::MF_E_INVALIDMEDIATYPE;
  if (int err = avformat_write_header(state_->output.get(), nullptr); err < 0) return state_->io_failure(err);
  // The muxer keeps the 100 ns video time base it was given.
  state_->writing = true;
  state_->start_encoder();
  return com::S_OK;
}

HRESULT SinkWriter::WriteSample(std::uint32_t stream, const Sample& sample) {
  if (stream >= state_->streams.size()) return com::MF_E_INVALIDSTREAMNUMBER;
  if (!state_->writing) return com::MF_E_INVALIDREQUEST;
  if (auto failed = state_->current_failure(); com::failed(failed)) return failed;
  auto hr = state_->streams[stream].video ? state_->write_video(stream, sample) : state_->write_audio(stream, sample);
  // An unusable sample or a missing time concerns this call alone, and the caller may go on. Other
  // failures are kept and end the writing; one that came from queue is already recorded, and
  // record_failure keeps the first.
  if (com::failed(hr) && hr != com::E_INVALIDARG && hr != com::MF_E_NO_SAMPLE_TIMESTAMP) state_->record_failure(hr);
  return hr;
}

// Ends the file in a fixed order: the rest of the audio is queued, the thread works off the queue
// and is joined, the encoders are flushed, and the trailer with the movie box is written. The
// writer counts as finished even if a step fails, and a second call is refused.
HRESULT SinkWriter::Finalize() {
  if (!state_->writing) return com::MF_E_INVALIDREQUEST;
  state_->writing = false;
  state_->finished = true;
  for (std::uint32_t i = 0; i < state_->streams.size(); ++i) {
    if (state_->streams[i].video || com::failed(state_->current_failure())) continue;
    if (auto hr = state_->encode_fifo(i, true); com::failed(hr)) state_->record_failure(hr);
  }
  (void)state_->settle();
  state_->stop_encoder(false);
  if (com::failed(state_->failure)) return state_->failure;
  // Sending no frame makes the encoders release pictures they held back for reordering. Doing this
  // on the caller's thread is possible only after the join.
  for (auto& s : state_->streams)
    if (auto hr = state_->encode(s, nullptr); com::failed(hr)) return state_->failure = hr;
  if (int err = av_write_trailer(state_->output.get()); err < 0 || state_->io->error < 0)
    return state_->failure = state_->io_failure(err);
  // Data passes two buffers on its way out, the I/O context's and then the FILE's, so both are
  // flushed in that order and each is checked for a late error.
  avio_flush(state_->io.get());
  if (state_->io->error < 0) return state_->failure = state_->io_failure(0);
  if (std::fflush(state_->file.get()) != 0) return state_->failure = detail::hresult_from_averror(AVERROR(errno));
  return com::S_OK;
}

Result<StreamTransform> SinkWriter::GetTransformForStream(std::uint32_t stream, std::uint32_t index) {
  if (stream >= state_->streams.size()) return std::unexpected(com::MF_E_INVALIDSTREAMNUMBER);
  auto& s = state_->streams[stream];
  // Index 0 is the video processor and index 1 the encoder; without a processor the encoder moves
  // to 0. Audio streams have just an encoder, at 0.
  if (s.video && !state_->video_processor) {
    if (index == 0) return StreamTransform{MFT_CATEGORY_VIDEO_ENCODER, s.encoder_attributes};
    return std::unexpected(com::MF_E_INVALIDINDEX);
  }
  if (s.video && index == 0) return StreamTransform{MFT_CATEGORY_VIDEO_PROCESSOR, s.processor};
  if (s.video && index == 1) return StreamTransform{MFT_CATEGORY_VIDEO_ENCODER, s.encoder_attributes};
  if (!s.video && index == 0) return StreamTransform{MFT_CATEGORY_AUDIO_ENCODER, s.encoder_attributes};
  return std::unexpected(com::MF_E_INVALIDINDEX);
}

const Attributes& SinkWriter::creation_attributes() const noexcept { return state_->creation; }

HRESULT SinkWriter::SendStreamTick(std::uint32_t stream, std::int64_t) {
  if (stream >= state_->streams.size()) return com::MF_E_INVALIDSTREAMNUMBER;
  if (!state_->writing) return com::MF_E_INVALIDREQUEST;
  return state_->current_failure();
}

// Creates the file at once, truncating an existing one; the encoders come later with
// SetInputMediaType. An early return after that point leaves the cleanup to State's members.
Result<std::shared_ptr<SinkWriter>> MFCreateSinkWriterFromURL(const std::filesystem::path& path, IUnknown*,
                                                              const Attributes* attributes) {
  if (auto hr = require_started(); com::failed(hr)) return std::unexpected(hr);
  ffmpeg::initialise_ffmpeg();
  if (path.extension() != ".mp4") return std::unexpected(com::MF_E_UNSUPPORTED_BYTESTREAM_TYPE);
  auto state = std::make_unique<SinkWriter::State>();
  state->path = path;
  if (attributes != nullptr) {
    state->preset = attributes->GetString(VELMOR_SINK_WRITER_ENCODER_PRESET).value_or("");
    (void)attributes->CopyAllItems(state->creation);
  }
  state->video_processor = !no_video_processor.load();
  state->file.reset(std::fopen(path.c_str(), "wb"));
  if (state->file == nullptr) return std::unexpected(detail::hresult_from_averror(AVERROR(errno)));
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return std::unexpected(com::E_OUTOFMEMORY);
  state->io.reset(avio_alloc_context(buffer, kIoBufferSize, 1, state->file.get(), nullptr, write_to_file, seek_file));
  // On failure the buffer has no owner yet; on success IoRelease frees it.
  if (state->io == nullptr) {
    av_free(buffer);
    return std::unexpected(com::E_OUTOFMEMORY);
  }
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr) < 0) return std::unexpected(com::E_OUTOFMEMORY);
  state->output.reset(raw);
  state->output->pb = state->io.get();
  state->output->flags |= AVFMT_FLAG_CUSTOM_IO;
  return std::make_shared<SinkWriter>(std::move(state));
}

void hide_encoder_for_testing(std::string_view name) {
  std::lock_guard lock(hook_mutex);
  hidden_encoder = std::string(name);
}

void omit_video_processor_for_testing(bool omit) { no_video_processor = omit; }

void force_encoder_preset_for_testing(std::string_view preset) {
  std::lock_guard lock(hook_mutex);
  forced_preset = std::string(preset);
}

void fail_writes_for_testing(std::uint64_t bytes, int errno_value) {
  // Stored before the error, which write_to_file tests first, so a write that sees the new error
  // also sees the new budget. An error of 0 turns the limit off.
  write_budget = bytes;
  write_errno = errno_value;
}

}  // namespace velmor::mf
