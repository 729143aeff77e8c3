extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <thread>
#include <vector>

#include "ffmpeg_bridge.hpp"
#include "mp4_boxes.hpp"
#include <velmor_base/display_rotation.hpp>
#include <velmor_gpu/decoder_surfaces.hpp>
#include <velmor_media_foundation/dxgi.hpp>
#include <velmor_media_foundation/reader_script.hpp>
#include <velmor_media_foundation/source_reader.hpp>
#include <velmor_media_foundation/yuv420_pass.hpp>

namespace velmor::mf {
namespace {

// Reads audio and video from a local media file with FFmpeg and hands it out through the Media
// Foundation source reader calls. Packets are demuxed into queues kept for each stream, decoded on
// demand, converted by swscale or swresample to the type the caller set, and wrapped as timed
// samples. Without a callback a read runs on the caller's thread; with one, a worker thread
// answers queued reads and flushes in order and decodes video ahead while idle. Both paths meet in
// scripted_read, where a script step can replace or alter the file's answer, and both hold the
// state's lock while touching streams.
struct ResamplerRelease {
  void operator()(SwrContext* p) const noexcept { swr_free(&p); }
};
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerRelease>;

// Tells native_type to round the coded size up to whole 16-pixel blocks for these codecs. The true
// picture size is kept separately in the display aperture.
bool aligned_to_16(AVCodecID codec) noexcept {
  return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC || codec == AV_CODEC_ID_MPEG2VIDEO ||
         codec == AV_CODEC_ID_VC1;
}

// A value without a counterpart becomes Unknown instead of being guessed. Unknown is 0 in these
// Media Foundation enums, which lets SetCurrentMediaType drop such attributes from a YUV output
// type by testing for 0.
std::uint32_t primaries_of(AVColorPrimaries p) noexcept {
  switch (p) {
    case AVCOL_PRI_BT709:
      return MFVideoPrimaries_BT709;
    case AVCOL_PRI_BT470M:
      return MFVideoPrimaries_BT470_2_SysM;
    case AVCOL_PRI_BT470BG:
      return MFVideoPrimaries_BT470_2_SysBG;
    case AVCOL_PRI_SMPTE170M:
      return MFVideoPrimaries_SMPTE170M;
    case AVCOL_PRI_SMPTE240M:
      return MFVideoPrimaries_SMPTE240M;
    case AVCOL_PRI_BT2020:
      return MFVideoPrimaries_BT2020;
    default:
      return MFVideoPrimaries_Unknown;
  }
}

std::uint32_t transfer_of(AVColorTransferCharacteristic t) noexcept {
  switch (t) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:
      return MFVideoTransFunc_709;
    case AVCOL_TRC_GAMMA22:
      return MFVideoTransFunc_22;
    case AVCOL_TRC_GAMMA28:
      return MFVideoTransFunc_28;
    case AVCOL_TRC_SMPTE240M:
      return MFVideoTransFunc_240M;
    // The digits in these Media Foundation names are the gamma times ten, so linear light, gamma
    // 1.0, is _10 just as gamma 2.2 is _22.
    case AVCOL_TRC_LINEAR:
      return MFVideoTransFunc_10;
    case AVCOL_TRC_IEC61966_2_1:
      return MFVideoTransFunc_sRGB;
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12:
      return MFVideoTransFunc_2020;
    case AVCOL_TRC_SMPTE2084:
      return MFVideoTransFunc_2084;
    case AVCOL_TRC_ARIB_STD_B67:
      return MFVideoTransFunc_HLG;
    default:
      return MFVideoTransFunc_Unknown;
  }
}

std::uint32_t matrix_of(AVColorSpace m) noexcept {
  switch (m) {
    case AVCOL_SPC_BT709:
      return MFVideoTransferMatrix_BT709;
    // Both standards use the same luma coefficients, so they share the single BT601 value.
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return MFVideoTransferMatrix_BT601;
    case AVCOL_SPC_SMPTE240M:
      return MFVideoTransferMatrix_SMPTE240M;
    // Constant and non-constant luminance collapse into one value here, so the difference cannot
    // be read back from the media type.
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return MFVideoTransferMatrix_BT2020_10;
    default:
      return MFVideoTransferMatrix_Unknown;
  }
}

std::uint32_t range_of(AVColorRange r) noexcept {
  switch (r) {
    case AVCOL_RANGE_MPEG:
      return MFNominalRange_16_235;
    case AVCOL_RANGE_JPEG:
      return MFNominalRange_0_255;
    default:
      return MFNominalRange_Unknown;
  }
}

// Stores an aperture whose offset is zero, so the visible picture always starts at the top-left
// corner of the frame. The struct goes through a byte array because the attribute is stored as a
// blob.
void set_area(MediaType& type, const GUID& key, std::int32_t width, std::int32_t height) {
  MFVideoArea area{{}, {}, {width, height}};
  std::uint8_t bytes[sizeof area];
  std::memcpy(bytes, &area, sizeof area);
  (void)type.SetBlob(key, bytes);
}

// Describes the stream as the container holds it, before any decoding. GetNativeMediaType copies
// this type, and SetCurrentMediaType later reads the major type, subtype and coded frame size back
// from it, so changes here also change which output types are accepted. sample_description may be
// null, in which case that attribute is left out.
std::shared_ptr<MediaType> native_type(const AVStream& stream, const std::vector<std::uint8_t>* sample_description) {
  auto type = std::make_shared<MediaType>();
  const AVCodecParameters& par = *stream.codecpar;
  GUID subtype = detail::subtype_of_codec(par.codec_id);
  // A codec outside the vocabulary keeps its container tag on the common base.
  if (subtype == GUID_NULL && par.codec_tag != 0) subtype = media_subtype(par.codec_tag);
  (void)type->SetGUID(MF_MT_SUBTYPE, subtype);
  // Streams without codec headers get no blob at all, so a consumer can tell absent headers from
  // empty ones.
  if (par.extradata_size > 0)
    (void)type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER,
                        std::span<const std::uint8_t>(par.extradata, static_cast<std::size_t>(par.extradata_size)));
  if (sample_description != nullptr) (void)type->SetBlob(MF_MT_MPEG4_SAMPLE_DESCRIPTION, *sample_description);
  // FFmpeg keeps the bit rate in 64 bits and the attribute holds 32, so an unknown or larger rate
  // is left unset rather than truncated.
  if (par.bit_rate > 0 && par.bit_rate <= std::numeric_limits<std::uint32_t>::max())
    (void)type->SetUINT32(MF_MT_AVG_BITRATE, static_cast<std::uint32_t>(par.bit_rate));
  switch (par.codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
      (void)type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
      auto coded_w = static_cast<std::uint32_t>(par.width);
      auto coded_h = static_cast<std::uint32_t>(par.height);
      // Adding 15 and clearing the low four bits rounds up to a multiple of 16: a height of 1080
      // becomes 1088, while 1920 stays 1920. Codecs outside the list keep the exact size.
      if (aligned_to_16(par.codec_id)) {
        coded_w = (coded_w + 15) & ~15U;
        coded_h = (coded_h + 15) & ~15U;
      }
      const int rotation = velmor::ffmpeg::display_rotation_of(stream);
      // When the turn swaps the sides, both the coded size and the aperture are given as they
      // stand after turning. A 1920x1080 H.264 stream turned by 90 degrees states a frame of
      // 1088x1920 and an aperture of 1080x1920, which matches the upright pictures next_sample
      // produces.
      if (velmor::ffmpeg::rotates_size(rotation)) {
        (void)MFSetAttributeSize(*type, MF_MT_FRAME_SIZE, coded_h, coded_w);
        set_area(*type, MF_MT_MINIMUM_DISPLAY_APERTURE, par.height, par.width);
      } else {
        (void)MFSetAttributeSize(*type, MF_MT_FRAME_SIZE, coded_w, coded_h);
        set_area(*type, MF_MT_MINIMUM_DISPLAY_APERTURE, par.width, par.height);
      }
      if (rotation != 0) (void)type->SetUINT32(MF_MT_VIDEO_ROTATION, static_cast<std::uint32_t>(rotation));
      // The average rate is preferred, and the stream's base rate stands in when no average is
      // known. If neither gives a positive fraction the attribute stays unset.
      AVRational rate = stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
      if (rate.num > 0 && rate.den > 0)
        (void)MFSetAttributeRatio(*type, MF_MT_FRAME_RATE, static_cast<std::uint32_t>(rate.num),
                                  static_cast<std::uint32_t>(rate.den));
      // FFmpeg marks an unknown pixel aspect with a zero numerator. It is stated as square pixels,
      // so the attribute is present on every video type.
      AVRational par_ratio = par.sample_aspect_ratio.num > 0 ? par.sample_aspect_ratio : AVRational{1, 1};
      (void)MFSetAttributeRatio(*type, MF_MT_PIXEL_ASPECT_RATIO, static_cast<std::uint32_t>(par_ratio.num),
                                static_cast<std::uint32_t>(par_ratio.den));
      (void)type->SetUINT32(MF_MT_VIDEO_PRIMARIES, primaries_of(par.color_primaries));
      (void)type->SetUINT32(MF_MT_TRANSFER_FUNCTION, transfer_of(par.color_trc));
      (void)type->SetUINT32(MF_MT_YUV_MATRIX, matrix_of(par.color_space));
      (void)type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, range_of(par.color_range));
      // Negative profile numbers mean the profile is unknown, and casting one to unsigned would
      // publish a huge bogus value.
      if (par.profile >= 0) (void)type->SetUINT32(MF_MT_MPEG2_PROFILE, static_cast<std::uint32_t>(par.profile));
      switch (par.field_order) {
        case AV_FIELD_PROGRESSIVE:
          (void)type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
          break;
        case AV_FIELD_TT:
        case AV_FIELD_TB:
          (void)type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_FieldInterleavedUpperFirst);
          break;
        case AV_FIELD_BB:
        case AV_FIELD_BT:
          (void)type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_FieldInterleavedLowerFirst);
          break;
        // An unknown field order leaves the interlace mode unset, so a consumer does not mistake
        // it for progressive video.
        default:
          break;
      }
      // An unknown pixel format has no descriptor, hence the null test before the flags are read.
      if (const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par.format));
          desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_ALPHA) != 0)
        (void)type->SetUINT32(MF_MT_VIDEO_HAS_ALPHA, 1);
      break;
    }
    case AVMEDIA_TYPE_AUDIO:
      (void)type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
      (void)type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, static_cast<std::uint32_t>(par.sample_rate));
      (void)type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, static_cast<std::uint32_t>(par.ch_layout.nb_channels));
      // Many compressed formats have no fixed sample width and report 0 here; the attribute is
      // then omitted.
      if (par.bits_per_coded_sample > 0)
        (void)type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, static_cast<std::uint32_t>(par.bits_per_coded_sample));
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      (void)type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Subtitle);
      break;
    default:
      (void)type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Data);
      break;
  }
  return type;
}

// The MIME type the platform's media sources state for their containers; none for the others
// (Matroska among them), whose callers go by the file name.
const char* mime_type_of(const AVFormatContext& input) noexcept {
  // FFmpeg's demuxer names can be comma-separated lists of aliases. The MP4 family is one such
  // list, so it is searched for a substring, while the containers below are compared as whole
  // names.
  const std::string_view name = input.iformat->name;
  if (name.find("mp4") != std::string_view::npos) {
    const AVDictionaryEntry* brand = av_dict_get(input.metadata, "major_brand", nullptr, 0);
    // QuickTime files share the MP4 demuxer and are told apart by their major brand, a
    // four-character code padded with two spaces that must be part of the comparison.
    if (brand != nullptr && std::strcmp(brand->value, "qt  ") == 0) return "video/quicktime";
    for (unsigned i = 0; i < input.nb_streams; ++i)
      if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return "video/mp4";
    return "audio/mp4";
  }
  if (name == "wav") return "audio/wav";
  if (name == "mp3") return "audio/mpeg";
  if (name == "flac") return "audio/flac";
  if (name == "mpegts") return "video/mp2t";
  if (name == "avi") return "video/x-msvideo";
  if (name == "asf") return "video/x-ms-wmv";
  return nullptr;
}

}  // namespace

// Everything a read works on. Its methods take no lock themselves: once the reader exists, callers
// hold the lock around them, because the demuxer, the shared packet and the shared frame can serve
// only one read at a time.
struct SourceReader::State {
  struct Stream {
    AVStream* av = nullptr;
    std::shared_ptr<MediaType> native;
    // Starts as a copy of the native type and describes what reads deliver. The decoder and
    // converters run from the out_ fields below, so the two are updated together in
    // SetCurrentMediaType.
    std::shared_ptr<MediaType> current;
    bool selected = false;
    bool decoding = false;  // the current type is a decoded one
    int rotation = 0;       // clockwise turn of decoded pictures, from the display matrix
    ffmpeg::CodecContextPtr decoder;
    // Packets already demuxed but not yet consumed. Reading one stream also pulls packets of the
    // other selected streams from the file, and they wait here for their own reads.
    std::deque<ffmpeg::PacketPtr> packets;
    // Reads an asynchronous reader's worker decoded ahead of the requests, in order (video only).
    std::deque<ReadSampleResult> ahead;
    bool flushed = false;  // the decoder was told the input ended
    // Set by decode_read once the stream gives no more samples, after which reads answer end of
    // stream without touching the decoder. Only reset_stream clears it.
    bool ended = false;
    // Decoded output.
    std::uint32_t out_width = 0, out_height = 0;
    AVPixelFormat out_pixels = AV_PIX_FMT_BGR0;  // RGB32, NV12 or P010LE
    bool scaled = false;                         // NV12 or P010 at a size the caller asked for
    // Built for one kind of source picture, which the scaler_ fields below record. When a frame
    // differs from them in size, format, matrix or range, the scaler is rebuilt. The output size
    // and format are not recorded, so changing those must reset this pointer.
    ffmpeg::ScalerPtr scaler;
    ffmpeg::FramePtr rgb_scratch;  // RGB32 rows of whole pixel groups, for widths that are not
    int scaler_w = 0, scaler_h = 0, scaler_fmt = -1;
    int scaler_matrix = -1;          // the YUV matrix of an RGB32 scaler; -1 for a YUV-to-YUV one
    bool scaler_full_range = false;  // the source range it was made for
    GUID out_subtype = GUID_NULL;
    std::uint32_t out_rate = 0, out_channels = 0;
    ResamplerPtr resampler;
    // Empty means the next converted audio must take its start time from the decoded frame. While
    // it is set, times are counted on from audio_origin and later frame timestamps are ignored.
    std::optional<std::int64_t> next_audio_time;  // 100 ns, after the last delivered audio
    // Frames delivered since `next_audio_time` was set from a decoded timestamp: sample times are
    // counted from there in frames, so rounding each sample's duration never accumulates.
    std::int64_t audio_origin = 0;
    std::int64_t audio_frames = 0;
  };

  std::mutex lock;  // the worker and the owner's calls take turns
  std::shared_ptr<ReaderScript> script;
  std::shared_ptr<gpu::Device> dxva_device;  // decodes NV12 and P010 into decoder surfaces
  // Created by the first YUV read with a device, and replaced in yuv_buffer when no slice is free
  // or the pixel format no longer fits.
  std::shared_ptr<gpu::DecoderSurfacePool> surfaces;
  bool video_processing = false;  // MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING: YUV output scales too
  ffmpeg::FormatContextPtr input;
  std::vector<Stream> streams;
  bool demux_ended = false;
  ffmpeg::PacketPtr packet = ffmpeg::allocate_packet();
  ffmpeg::FramePtr frame = ffmpeg::allocate_frame();

  // Turns the first-video and first-audio constants into a real index, in container order, whether
  // or not that stream is selected. The other special constants are far above any stream count and
  // fail the range test, so callers that accept them must handle them before calling.
  Result<std::uint32_t> resolve(std::uint32_t stream) const {
    if (stream == MF_SOURCE_READER_FIRST_VIDEO_STREAM || stream == MF_SOURCE_READER_FIRST_AUDIO_STREAM) {
      const auto wanted = stream == MF_SOURCE_READER_FIRST_VIDEO_STREAM ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
      for (std::uint32_t i = 0; i < streams.size(); ++i)
        if (streams[i].av->codecpar->codec_type == wanted) return i;
      return std::unexpected(com::MF_E_INVALIDSTREAMNUMBER);
    }
    if (stream >= streams.size()) return std::unexpected(com::MF_E_INVALIDSTREAMNUMBER);
    return stream;
  }

  // Opens a fresh decoder for the stream. It is built in a local and moved into the stream only
  // after it has opened, so a failure leaves the previous decoder in place.
  HRESULT open_decoder(Stream& s) {
    const AVCodec* codec = avcodec_find_decoder(s.av->codecpar->codec_id);
    if (codec == nullptr) return com::MF_E_TOPO_CODEC_NOT_FOUND;
    ffmpeg::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (decoder == nullptr) return com::E_OUTOFMEMORY;
    if (avcodec_parameters_to_context(decoder.get(), s.av->codecpar) < 0) return com::MF_E_INVALIDMEDIATYPE;
    // Tells the decoder the unit of the packet timestamps. It has to be set before opening, along
    // with the other parameters.
    decoder->pkt_timebase = s.av->time_base;
    // Zero lets FFmpeg choose the number of threads for the machine.
    decoder->thread_count = 0;
    if (int err = avcodec_open2(decoder.get(), codec, nullptr); err < 0) return detail::hresult_from_averror(err);
    s.decoder = std::move(decoder);
    return com::S_OK;
  }

  // Reads one packet into its stream's queue; false at the end of the container.
  Result<bool> demux_one() {
    if (demux_ended) return false;
    int err = av_read_frame(input.get(), packet.get());
    if (err == AVERROR_EOF) {
      demux_ended = true;
      return false;
    }
    if (err < 0) return std::unexpected(detail::hresult_from_averror(err));
    // Some containers announce streams while they are being read, so the index can lie past the
    // streams known at opening. Such packets are dropped, as are those of unselected streams.
    auto index = static_cast<std::size_t>(packet->stream_index);
    if (index < streams.size() && streams[index].selected) {
      auto kept = ffmpeg::allocate_packet();
      // Moves the data reference into the queued packet and leaves the shared one blank, so the
      // unref below frees data only for packets that were not kept.
      av_packet_move_ref(kept.get(), packet.get());
      streams[index].packets.push_back(std::move(kept));
    }
    av_packet_unref(packet.get());
    // True means that progress was made, not that the wanted stream got a packet. Callers
    // therefore loop and look at their queue again.
    return true;
  }

  // Converts from the stream's time base to 100 ns units, rounded to the nearest. With a time base
  // of 1/90000, 3003 becomes 333667.
  std::int64_t ticks(const Stream& s, std::int64_t t) const { return av_rescale_q(t, s.av->time_base, detail::kTicks); }

  // Wraps a compressed packet for a stream left in its native type. The bytes are copied into the
  // sample's own buffer, because the packet is released as soon as next_sample returns.
  Result<std::shared_ptr<Sample>> sample_of_packet(Stream& s, const AVPacket& p) {
    auto sample = std::make_shared<Sample>();
    auto buffer = std::make_shared<MediaBuffer>(static_cast<std::uint32_t>(p.size));
    std::memcpy(buffer->Lock()->data, p.data, static_cast<std::size_t>(p.size));
    (void)buffer->Unlock();
    (void)buffer->SetCurrentLength(static_cast<std::uint32_t>(p.size));
    (void)sample->AddBuffer(buffer);
    // Some containers give only a decode time, which then stands in for the presentation time.
    // With neither, the sample carries no time and decode_read reports 0.
    const auto pts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
    if (pts != AV_NOPTS_VALUE) (void)sample->SetSampleTime(ticks(s, pts));
    if (p.duration > 0) (void)sample->SetSampleDuration(ticks(s, p.duration));
    if ((p.flags & AV_PKT_FLAG_KEY) != 0) (void)sample->SetUINT32(MFSampleExtension_CleanPoint, 1);
    return sample;
  }

  // Borrows the frame's plane pointers without taking a reference, so the result must not outlive
  // the frame.
  static detail::Picture picture_of(const AVFrame& f) {
    detail::Picture p;
    for (int i = 0; i < 4; ++i) {
      p.data[i] = f.data[i];
      p.linesize[i] = f.linesize[i];
    }
    p.width = f.width;
    p.height = f.height;
    p.format = static_cast<AVPixelFormat>(f.format);
    return p;
  }

  // The stream's RGB32 output, top-down rows of width × 4 bytes at `data`.
  static detail::Picture rgb32_picture(const Stream& s, std::uint8_t* data) {
    detail::Picture p;
    p.data[0] = data;
    p.linesize[0] = static_cast<int>(s.out_width * 4);
    p.width = static_cast<int>(s.out_width);
    p.height = static_cast<int>(s.out_height);
    p.format = AV_PIX_FMT_BGR0;
    return p;
  }

  // A decoder surface, or a system-memory 2D buffer, holding the picture at the output's size
  // (rows past the picture stay zero).
  Result<std::shared_ptr<MediaBuffer>> yuv_buffer(Stream& s, AVFrame& f) {
    const bool p010 = s.out_pixels == AV_PIX_FMT_P010LE;
    std::uint8_t* dst[4] = {};
    int dst_stride[4] = {};
    std::shared_ptr<MediaBuffer> buffer;
    if (dxva_device != nullptr) {
      // The pool is made lazily and remade when it runs out, so samples the caller keeps do not
      // block further reads. A switch between NV12 and P010 also needs a new texture, since a
      // texture has one format.
      if (surfaces == nullptr || surfaces->free_slices() == 0 ||
          surfaces->texture()->GetDesc().format != (p010 ? gpu::Format::P010 : gpu::Format::NV12)) {
        gpu::TextureDesc desc;
        desc.width = s.out_width;
        desc.height = s.out_height;
        // Each texture holds 32 pictures, one per slice. The 33rd picture held at the same time
        // leads to another texture.
        desc.array_size = 32;
        desc.format = p010 ? gpu::Format::P010 : gpu::Format::NV12;
        desc.bind_flags = gpu::BIND_DECODER | gpu::BIND_SHADER_RESOURCE;
        auto texture = dxva_device->CreateTexture2D(desc);
        if (!texture) return std::unexpected(texture.error());
        surfaces = std::make_shared<gpu::DecoderSurfacePool>(std::move(*texture));
      }
      auto surface = surfaces->acquire();
      if (!surface) return std::unexpected(surface.error());
      const gpu::Texture2D& texture = *surface->texture;
      std::uint8_t* base = texture.pixels(surface->slice).data();
      dst[0] = base;
      // The interleaved chroma plane follows the full luma plane. Its offset uses the texture's
      // own row pitch and height, not the size of the picture inside it.
      dst[1] = base + std::size_t{texture.row_pitch()} * texture.GetDesc().height;
      dst_stride[0] = dst_stride[1] = static_cast<int>(texture.row_pitch());
      // The plane pointers were taken above because the surface is moved away here. The buffer now
      // owns the slice, and the conversion below writes into it through those pointers.
      buffer = std::make_shared<DXGIBuffer>(std::move(*surface));
    } else {
      // P010 stores each sample in two bytes and NV12 in one. The chroma plane adds half of the
      // luma size, so a 1920x1088 frame takes 3133440 bytes as NV12 and 6266880 as P010. The sum
      // is done in 64 bits so that the limit test sees the real value.
      const std::uint64_t pitch = std::uint64_t{s.out_width} * (p010 ? 2 : 1);
      const std::uint64_t bytes = pitch * s.out_height * 3 / 2;
      if (bytes > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(com::E_OUTOFMEMORY);
      buffer = std::make_shared<Memory2DBuffer>(static_cast<std::uint32_t>(bytes));
      std::uint8_t* base = buffer->Lock()->data;
      (void)buffer->Unlock();
      dst[0] = base;
      dst[1] = base + pitch * s.out_height;
      dst_stride[0] = dst_stride[1] = static_cast<int>(pitch);
    }
    const bool full_range = f.color_range == AVCOL_RANGE_JPEG;
    // 10-bit limited-range pictures into NV12: every sample rounded to its nearest 8-bit level.
    if (!s.scaled && s.out_pixels == AV_PIX_FMT_NV12 && f.format == AV_PIX_FMT_YUV420P10LE && !full_range &&
        f.linesize[1] == f.linesize[2]) {
      // This converter takes a single stride for both chroma planes, which is why frames with
      // differing U and V strides go through the scaler instead.
      detail::yuv420p10_to_nv12({f.data[0], f.linesize[0], f.data[1], f.data[2], f.linesize[1],
                                 static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height)},
                                dst[0], dst_stride[0], dst[1], dst_stride[1]);
      return buffer;
    }
    // The matrix value -1 marks a scaler made for YUV output, so one left over from RGB32 output
    // is not reused here.
    if (s.scaler == nullptr || s.scaler_w != f.width || s.scaler_h != f.height || s.scaler_fmt != f.format ||
        s.scaler_matrix != -1 || s.scaler_full_range != full_range) {
      // On slice threads: a 4K picture is a long conversion for one core. A resize is filtered
      // as the RGB32 output is.
      detail::Picture to;
      // Unless a resize was asked for, the picture keeps its own size inside the larger coded
      // frame. A 1920x1080 picture in a 1920x1088 buffer fills the first 1080 rows and leaves the
      // last 8 untouched.
      to.width = s.scaled ? static_cast<int>(s.out_width) : f.width;
      to.height = s.scaled ? static_cast<int>(s.out_height) : f.height;
      to.format = s.out_pixels;
      s.scaler = detail::threaded_scaler(picture_of(f), to, s.scaled ? SWS_BICUBIC : SWS_BILINEAR);
      if (s.scaler == nullptr || !detail::keep_yuv_range(*s.scaler, full_range)) {
        // A scaler whose range could not be set must not stay cached, since the next frame with
        // the same properties would otherwise use it.
        s.scaler.reset();
        return std::unexpected(com::MF_E_INVALIDMEDIATYPE);
      }
      s.scaler_w = f.width;
      s.scaler_h = f.height;
      s.scaler_fmt = f.format;
      s.scaler_matrix = -1;
      s.scaler_full_range = full_range;
    }
    detail::Picture to;
    for (int i = 0; i < 2; ++i) {
      to.data[i] = dst[i];
      to.linesize[i] = dst_stride[i];
    }
    to.width = s.scaled ? static_cast<int>(s.out_width) : f.width;
    to.height = s.scaled ? static_cast<int>(s.out_height) : f.height;
    to.format = s.out_pixels;
    if (const auto scaled = detail::scale_picture(*s.scaler, picture_of(f), to); com::failed(scaled))
      return std::unexpected(scaled);
    return buffer;
  }

  // Converts one upright decoded frame into a sample of the current output type. YUV output is
  // handed to yuv_buffer; RGB32 output is converted here, always to the full output size.
  Result<std::shared_ptr<Sample>> video_sample(Stream& s, AVFrame& f) {
    if (s.out_pixels != AV_PIX_FMT_BGR0) {
      // Without resizing, the frame is written at its own size, so one larger than the output
      // would run past the buffer. This can happen when the resolution grows in the middle of a
      // stream.
      if (!s.scaled &&
          (static_cast<std::uint32_t>(f.width) > s.out_width || static_cast<std::uint32_t>(f.height) > s.out_height))
        return std::unexpected(com::MF_E_INVALIDMEDIATYPE);
      auto buffer = yuv_buffer(s, f);
      if (!buffer) return std::unexpected(buffer.error());
      auto sample = std::make_shared<Sample>();
      (void)sample->AddBuffer(std::move(*buffer));
      stamp_video_sample(s, f, *sample);
      return sample;
    }
    const int matrix = velmor::ffmpeg::sws_matrix_of(f);
    const bool full_range = f.color_range == AVCOL_RANGE_JPEG;
    // Colour matrix and range are part of the test because frames of one stream may differ in
    // them, and the scaler's conversion is set up for one combination only.
    if (s.scaler == nullptr || s.scaler_w != f.width || s.scaler_h != f.height || s.scaler_fmt != f.format ||
        s.scaler_matrix != matrix || s.scaler_full_range != full_range) {
      // There is no output buffer yet, so the target picture is passed with a null pointer and
      // gives only its size, stride and format.
      s.scaler = detail::threaded_scaler(picture_of(f), rgb32_picture(s, nullptr), SWS_BICUBIC);
      if (s.scaler == nullptr || !detail::set_rgb_conversion(*s.scaler, matrix, full_range)) {
        s.scaler.reset();
        return std::unexpected(com::MF_E_INVALIDMEDIATYPE);
      }
      s.scaler_w = f.width;
      s.scaler_h = f.height;
      s.scaler_fmt = f.format;
      s.scaler_matrix = matrix;
      s.scaler_full_range = full_range;
    }
    const std::uint64_t stride = std::uint64_t{s.out_width} * 4;
    const std::uint64_t bytes = stride * s.out_height;
    if (bytes > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(com::E_OUTOFMEMORY);
    auto buffer = std::make_shared<MediaBuffer>(static_cast<std::uint32_t>(bytes));
    std::uint8_t* out = buffer->Lock()->data;
    com::HRESULT converted = com::S_OK;
    // Widths that are a multiple of 16 are converted straight into the sample's buffer; other
    // widths take the detour through the scratch frame below.
    if (s.out_width % 16 == 0) {
      converted = detail::scale_picture(*s.scaler, picture_of(f), rgb32_picture(s, out));
    } else {
      // swscale's unscaled YUV-to-RGB converters work on whole groups of pixels and write past
      // the end of a row that is not a whole number of them: they get a padded frame of whole
      // groups, and the picture is copied out.
      if (s.rgb_scratch == nullptr) {
        s.rgb_scratch = ffmpeg::allocate_frame();
        if (s.rgb_scratch == nullptr) return std::unexpected(com::E_OUTOFMEMORY);
        s.rgb_scratch->format = AV_PIX_FMT_BGR0;
        // For an output width of 1366 the scratch rows hold 1376 pixels, or 5504 bytes before
        // alignment, and 5464 bytes of each are copied out.
        s.rgb_scratch->width = static_cast<int>((s.out_width + 15) & ~15U);
        s.rgb_scratch->height = static_cast<int>(s.out_height);
        if (av_frame_get_buffer(s.rgb_scratch.get(), 64) < 0) {
          // A frame without pixel memory must not remain cached, because the null test above would
          // then take it for a usable one.
          s.rgb_scratch.reset();
          return std::unexpected(com::E_OUTOFMEMORY);
        }
      }
      // The picture keeps the real output width but uses the scratch frame's stride, so writes
      // beyond the width land in that row's padding.
      detail::Picture wide = rgb32_picture(s, s.rgb_scratch->data[0]);
      wide.linesize[0] = s.rgb_scratch->linesize[0];
      converted = detail::scale_picture(*s.scaler, picture_of(f), wide);
      for (std::uint32_t y = 0; y < s.out_height; ++y)
        std::memcpy(out + y * stride, s.rgb_scratch->data[0] + std::ptrdiff_t{y} * wide.linesize[0],
                    static_cast<std::size_t>(stride));
    }
    (void)buffer->Unlock();
    // Tested only after the unlock, so a failed conversion does not leave the buffer locked.
    if (com::failed(converted)) return std::unexpected(converted);
    (void)buffer->SetCurrentLength(static_cast<std::uint32_t>(bytes));
    auto sample = std::make_shared<Sample>();
    (void)sample->AddBuffer(buffer);
    stamp_video_sample(s, f, *sample);
    return sample;
  }

  // Copies timing and flags from the decoded frame. Missing times and durations stay unset instead
  // of becoming zero, while the interlaced flag is written for every frame, so its absence is
  // never a hint.
  void stamp_video_sample(const Stream& s, const AVFrame& f, Sample& sample) const {
    if (f.best_effort_timestamp != AV_NOPTS_VALUE) (void)sample.SetSampleTime(ticks(s, f.best_effort_timestamp));
    if (f.pkt_duration > 0) (void)sample.SetSampleDuration(ticks(s, f.pkt_duration));
    if (f.key_frame) (void)sample.SetUINT32(MFSampleExtension_CleanPoint, 1);
    (void)sample.SetUINT32(MFSampleExtension_Interlaced, f.interlaced_frame != 0 ? 1 : 0);
  }

  // Converts one decoded frame to interleaved output, or drains the resampler when f is null. A
  // null sample is not an error: it means there is nothing to deliver yet, and next_sample then
  // goes on to the next frame or ends the stream.
  Result<std::shared_ptr<Sample>> audio_sample(Stream& s, AVFrame* f) {
    const bool is_float = s.out_subtype == MFAudioFormat_Float;
    const AVSampleFormat out_format = is_float ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
    // The resampler is built from the first frame rather than from the container's parameters, so
    // its input side matches what the decoder really delivers. After a reset the next frame builds
    // it again.
    if (s.resampler == nullptr) {
      // Draining before any frame was converted has nothing to give back.
      if (f == nullptr) return std::shared_ptr<Sample>();
      AVChannelLayout out_layout;
      av_channel_layout_default(&out_layout, static_cast<int>(s.out_channels));
      SwrContext* raw = nullptr;
      int err = swr_alloc_set_opts2(&raw, &out_layout, out_format, static_cast<int>(s.out_rate), &f->ch_layout,
                                    static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&out_layout);
      s.resampler.reset(raw);
      if (err < 0 || swr_init(raw) < 0) return std::unexpected(com::MF_E_INVALIDMEDIATYPE);
    }
    const int in_samples = f != nullptr ? f->nb_samples : 0;
    // An upper bound that includes samples still held inside the resampler. The buffer is
    // allocated for it and later cut to the number really produced.
    const int capacity = swr_get_out_samples(s.resampler.get(), in_samples);
    if (capacity <= 0) return std::shared_ptr<Sample>();
    // Bytes for one sample across all channels, 4 per channel for float and 2 for 16-bit PCM.
    // Stereo float gives 8.
    const std::uint32_t frame_bytes = s.out_channels * (is_float ? 4U : 2U);
    auto buffer = std::make_shared<MediaBuffer>(static_cast<std::uint32_t>(capacity) * frame_bytes);
    std::uint8_t* out[1] = {buffer->Lock()->data};
    const int produced =
        swr_convert(s.resampler.get(), out, capacity,
                    f != nullptr ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr, in_samples);
    (void)buffer->Unlock();
    if (produced < 0) return std::unexpected(com::E_FAIL);
    // When changing the rate, the resampler may keep all of its input until more arrives.
    if (produced == 0) return std::shared_ptr<Sample>();
    (void)buffer->SetCurrentLength(static_cast<std::uint32_t>(produced) * frame_bytes);
    auto sample = std::make_shared<Sample>();
    (void)sample->AddBuffer(buffer);
    // Only the first audio after a reset takes its time from a frame. A missing timestamp starts
    // the count at zero.
    if (!s.next_audio_time) {
      s.audio_origin =
          f != nullptr && f->best_effort_timestamp != AV_NOPTS_VALUE ? ticks(s, f->best_effort_timestamp) : 0;
      s.audio_frames = 0;
    }
    // Start and end are both computed from the running frame count, and the duration is their
    // difference, so samples join without gaps. At 44100 Hz from origin 0, the first 1024 frames
    // last 232200 units and the next 1024 last 232199, ending at 464399 as exact rounding demands.
    const std::int64_t time = s.audio_origin + av_rescale(s.audio_frames, kTicksPerSecond, s.out_rate);
    s.audio_frames += produced;
    const std::int64_t next = s.audio_origin + av_rescale(s.audio_frames, kTicksPerSecond, s.out_rate);
    (void)sample->SetSampleTime(time);
    (void)sample->SetSampleDuration(next - time);
    s.next_audio_time = next;
    return sample;
  }

  // The next sample of one selected stream: a decoded frame, or the packet itself for a stream
  // that keeps its native type. Null at the end of the stream.
  Result<std::shared_ptr<Sample>> next_sample(Stream& s) {
    // The loop alternates between asking the decoder for output and feeding it one packet, and
    // leaves only with a sample, the end of the stream or an error. Demuxing on behalf of this
    // stream may fill the queues of others.
    const bool is_audio = s.av->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    while (true) {
      if (!s.decoding) {
        if (s.packets.empty()) {
          auto more = demux_one();
          if (!more) return std::unexpected(more.error());
          // The container is exhausted and nothing is queued, so this native stream is over. Any
          // other outcome goes round again, since the packet just read may have belonged to
          // another stream.
          if (!*more && s.packets.empty()) return std::shared_ptr<Sample>();
          continue;
        }
        auto p = std::move(s.packets.front());
        s.packets.pop_front();
        return sample_of_packet(s, *p);
      }
      // Output is fetched before input is sent, because one packet can yield several frames and a
      // decoder with output waiting may refuse more input.
      int err = avcodec_receive_frame(s.decoder.get(), frame.get());
      if (err == 0) {
        Result<std::shared_ptr<Sample>> sample = std::shared_ptr<Sample>();
        if (is_audio) {
          sample = audio_sample(s, frame.get());
        } else if (s.rotation == 0) {
          sample = video_sample(s, *frame);
        } else if (auto upright = velmor::ffmpeg::rotate_frame(*frame, s.rotation); upright != nullptr) {
          sample = video_sample(s, *upright);
        } else {
          // A null frame from the rotation has two causes: a pixel format that cannot be turned,
          // which is reported as a bad type, or a failed allocation.
          sample = std::unexpected(velmor::ffmpeg::can_rotate(frame->format, s.rotation) ? com::E_OUTOFMEMORY
                                                                                         : com::MF_E_INVALIDMEDIATYPE);
        }
        // The samples hold their own pixels or audio by now, so the shared frame is released
        // before the next receive, on success and failure alike.
        av_frame_unref(frame.get());
        if (!sample) return sample;
        if (*sample != nullptr) return sample;
        continue;
      }
      if (err == AVERROR_EOF) {
        if (is_audio) {
          // A later read comes through here again, since the decoder keeps reporting its end. Once
          // the resampler is empty too, the null below ends the stream.
          auto rest = audio_sample(s, nullptr);  // what the resampler still holds
          if (!rest || *rest != nullptr) return rest;
        }
        return std::shared_ptr<Sample>();
      }
      // EAGAIN means the decoder wants input. Any other code at this point is a real failure.
      if (err != AVERROR(EAGAIN)) return std::unexpected(detail::hresult_from_averror(err));
      if (s.packets.empty() && !s.flushed) {
        auto more = demux_one();
        if (!more) return std::unexpected(more.error());
        if (*more) continue;
      }
      if (s.packets.empty()) {
        if (s.flushed) return std::shared_ptr<Sample>();
        // The null packet tells the decoder that no more input follows, so it releases the frames
        // it holds back for reordering. The flag makes sure this is sent once per run through the
        // file.
        s.flushed = true;
        avcodec_send_packet(s.decoder.get(), nullptr);
        continue;
      }
      auto p = std::move(s.packets.front());
      s.packets.pop_front();
      // The decoder has just reported that it needs input, so the packet is expected to be taken
      // at once and needs no requeueing.
      err = avcodec_send_packet(s.decoder.get(), p.get());
      // A damaged packet is dropped, as a decoder skips what it cannot read.
      if (err < 0 && err != AVERROR_INVALIDDATA) return std::unexpected(detail::hresult_from_averror(err));
    }
  }

  void flush(std::uint32_t stream) {
    for (std::uint32_t i = 0; i < streams.size(); ++i)
      if (stream == MF_SOURCE_READER_ALL_STREAMS || i == stream) reset_stream(streams[i]);
  }

  // Returns a stream to a state from which reading can start anywhere in the file. Selection,
  // types and the open decoder are kept; queued packets, finished reads and audio timing are
  // dropped. Flushing the decoder's buffers also lets it take packets again after it was told the
  // input ended.
  void reset_stream(Stream& s) {
    s.packets.clear();
    s.ahead.clear();
    s.flushed = false;
    s.ended = false;
    s.next_audio_time.reset();
    if (s.decoder != nullptr) avcodec_flush_buffers(s.decoder.get());
    // Dropped rather than drained, so audio from before the reset cannot leak into what follows.
    // The next decoded frame builds a new one.
    s.resampler.reset();
  }
};

namespace {

// The next read of one stream from the file: its next sample, its end or its failure.
ReadSampleResult decode_read(SourceReader::State& state, std::uint32_t index) {
  auto& s = state.streams[index];
  // The end is remembered, so repeated reads keep giving the same answer until the stream is
  // reset.
  if (s.ended) return ReadSampleResult{index, MF_SOURCE_READERF_ENDOFSTREAM, 0, nullptr};
  auto sample = state.next_sample(s);
  // A decoding failure is returned as a result with the error flag, not as a failed call. The
  // stream is not marked as ended, so the next read tries again.
  if (!sample) return ReadSampleResult{index, MF_SOURCE_READERF_ERROR, 0, nullptr};
  if (*sample == nullptr) {
    s.ended = true;
    return ReadSampleResult{index, MF_SOURCE_READERF_ENDOFSTREAM, 0, nullptr};
  }
  return ReadSampleResult{index, 0, (*sample)->GetSampleTime().value_or(0), *sample};
}

// How many reads of a video stream an asynchronous reader decodes ahead, as the platform's
// pipeline keeps samples in flight.
constexpr std::size_t kReadsAhead = 4;

// Decodes the next read of a selected, decoding video stream ahead of its request; false when
// there is nothing (more) to do ahead.
bool read_ahead(SourceReader::State& state, std::uint32_t index) {
  if (index >= state.streams.size()) return false;
  auto& s = state.streams[index];
  if (!s.selected || !s.decoding || s.av->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || s.ended ||
      s.ahead.size() >= kReadsAhead)
    return false;
  // An end or a failure is queued like a picture, so the caller meets it only after the pictures
  // decoded before it.
  s.ahead.push_back(decode_read(state, index));
  // A result without a sample stops the work ahead, as does a full queue of kReadsAhead entries.
  return s.ahead.back().sample != nullptr && s.ahead.size() < kReadsAhead;
}

// Picks the stream to read, then serves it from the work done ahead or decodes now. For a read of
// any stream, packets are demuxed until a selected stream has one queued.
Result<ReadSampleResult> read_sample(SourceReader::State& state, std::uint32_t stream) {
  std::uint32_t index = 0;
  if (stream == MF_SOURCE_READER_ANY_STREAM) {
    // The selected stream with the earliest queued packet, in demux order.
    while (true) {
      std::optional<std::uint32_t> found;
      // The scan runs in index order, so when several streams have packets waiting the lowest
      // index is taken.
      for (std::uint32_t i = 0; i < state.streams.size(); ++i) {
        const auto& s = state.streams[i];
        if (s.selected && !s.ended && !s.packets.empty()) {
          found = i;
          break;
        }
      }
      if (found) {
        index = *found;
        break;
      }
      auto more = state.demux_one();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // Drain the decoders of streams still open, one at a time.
        for (std::uint32_t i = 0; i < state.streams.size() && !found; ++i)
          if (state.streams[i].selected && !state.streams[i].ended) found = i;
        // Every selected stream has ended, or none is selected. The answer then carries index 0
        // with the end flag.
        if (!found) return ReadSampleResult{0, MF_SOURCE_READERF_ENDOFSTREAM, 0, nullptr};
        index = *found;
        break;
      }
    }
  } else {
    auto i = state.resolve(stream);
    if (!i) return std::unexpected(i.error());
    index = *i;
  }
  auto& s = state.streams[index];
  // An unselected stream gets no packets from demux_one, so reading it would run through the whole
  // file for nothing.
  if (!s.selected) return std::unexpected(com::MF_E_INVALIDREQUEST);
  // Reads decoded ahead come before anything new, or pictures would be delivered out of order.
  if (!s.ahead.empty()) {
    ReadSampleResult read = std::move(s.ahead.front());
    s.ahead.pop_front();
    return read;
  }
  return decode_read(state, index);
}

}  // namespace

namespace {

// A sample of zeroed pixels in the stream's output format, in system memory.
Result<ReadSampleResult> synthetic_sample(SourceReader::State& state, std::uint32_t stream) {
  auto index = state.resolve(stream);
  if (!index) return std::unexpected(index.error());
  const auto& s = state.streams[*index];
  const std::uint64_t w = s.out_width;
  const std::uint64_t h = s.out_height;
  // RGB32 takes four bytes per pixel, P010 three and NV12 one and a half. For 1920x1088 that is
  // 8355840, 6266880 and 3133440 bytes.
  const std::uint64_t bytes = s.out_pixels == AV_PIX_FMT_BGR0     ? w * h * 4
                              : s.out_pixels == AV_PIX_FMT_P010LE ? w * h * 3
                                                                  : w * h * 3 / 2;
  auto sample = std::make_shared<Sample>();
  (void)sample->AddBuffer(std::make_shared<Memory2DBuffer>(static_cast<std::uint32_t>(bytes)));
  (void)sample->SetUINT32(MFSampleExtension_Interlaced, 0);
  return ReadSampleResult{*index, 0, 0, std::move(sample)};
}

// One read as the script's step has it (the file's own answer without a step); the reader's lock
// is held.
Result<ReadSampleResult> scripted_read(SourceReader::State& state, std::uint32_t stream,
                                       const std::optional<ReadStep>& step) {
  if (!step) {
    auto result = read_sample(state, stream);
    if (result && state.script != nullptr) state.script->delivered(result->sample);
    return result;
  }
  // A scripted failure returns before anything is read, so the file's position does not move.
  if (com::failed(step->status)) return std::unexpected(step->status);
  const std::uint32_t index = state.resolve(stream).value_or(stream);
  // A stream tick reports a time without a sample and likewise consumes nothing from the file.
  if (step->empty) {
    return ReadSampleResult{step->stream.value_or(index), MF_SOURCE_READERF_STREAMTICK, step->timestamp.value_or(0),
                            nullptr};
  }
  auto result = step->synthetic ? synthetic_sample(state, stream) : read_sample(state, stream);
  if (!result) return result;
  // The new type is written into the stream's current type, where GetCurrentMediaType will find
  // it. The decoder and the output size stay as they were; only the description and the flag
  // change.
  if (step->new_type != nullptr && result->actual_stream_index < state.streams.size()) {
    (void)step->new_type->CopyAllItems(*state.streams[result->actual_stream_index].current);
    result->stream_flags |= MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED;
  }
  if (result->sample != nullptr && step->interlaced)
    (void)result->sample->SetUINT32(MFSampleExtension_Interlaced, *step->interlaced ? 1 : 0);
  // Only the timestamp reported with the read is replaced; the time stored in the sample itself is
  // left alone.
  if (step->timestamp) result->timestamp = *step->timestamp;
  // Done after the type change above, which needs the index of the stream that was really read.
  if (step->stream) result->actual_stream_index = *step->stream;
  if (state.script != nullptr) state.script->delivered(result->sample);
  return result;
}

}  // namespace

// The asynchronous reader's worker: answers reads and flushes in the order they were issued.
struct SourceReader::Worker {
  // One queued request. The step is attached when the request is issued, and acknowledge decides
  // whether a flush is answered with OnFlush.
  struct Job {
    bool flush = false;
    std::uint32_t stream = 0;
    bool acknowledge = true;
    std::optional<ReadStep> step;
  };

  // The thread starts in the body, when all members are initialised, because run uses them at
  // once.
  Worker(State& reader_state, std::shared_ptr<SourceReaderCallback> reader_callback)
      : state(reader_state), callback(std::move(reader_callback)), script(reader_state.script) {
    thread = std::thread([this] { run(); });
  }
  // Jobs still queued are dropped without an answer. The join waits for a decode or callback
  // already in progress, so nothing touches the state after this returns.
  ~Worker() {
    {
      std::lock_guard guard(mutex);
      stopping = true;
    }
    wakes.notify_all();
    thread.join();
  }

  // The script step is taken here, at the call, and not when the worker gets to the job, so steps
  // match the order in which reads were issued.
  HRESULT read(std::uint32_t stream) {
    Job job{false, stream, true, script != nullptr ? script->next_read() : std::nullopt};
    push(std::move(job));
    return com::S_OK;
  }

  HRESULT flush(std::uint32_t stream) {
    const std::optional<FlushStep> step = script != nullptr ? script->next_flush() : std::nullopt;
    // A scripted failure is returned to the caller directly. Nothing is queued, so the streams are
    // not flushed and no OnFlush follows.
    if (step && com::failed(step->result)) return step->result;
    push(Job{true, stream, !step || step->acknowledge, std::nullopt});
    return com::S_OK;
  }

  void push(Job job) {
    {
      std::lock_guard guard(mutex);
      jobs.push_back(std::move(job));
    }
    wakes.notify_all();
  }

  // The worker's loop. Its mutex guards the job queue and is released for decoding, flushing and
  // callbacks, so issuing a request does not wait for a picture to be decoded. The mutex and the
  // state's lock are never held together here, which rules out a deadlock between them.
  void run() {
    pthread_setname_np(pthread_self(), "velmor-mf-reader");
    std::unique_lock guard(mutex);
    for (;;) {
      wakes.wait(guard, [&] { return stopping || !jobs.empty() || ahead_stream; });
      if (stopping) return;
      // Requests go first; decoding ahead happens only with an empty queue, and one picture at a
      // time, so a new request waits for one decode at most.
      if (jobs.empty()) {
        // Idle: the next video sample is decoded while the last one is being used.
        const std::uint32_t stream = *ahead_stream;
        guard.unlock();
        bool more = false;
        {
          std::lock_guard reader(state.lock);
          more = read_ahead(state, stream);
        }
        guard.lock();
        if (!more) ahead_stream.reset();
        continue;
      }
      Job job = std::move(jobs.front());
      jobs.pop_front();
      if (!job.flush && job.step && job.step->delay.count() > 0) {
        const auto clock = wait_clock();
        // The deadline is fixed once. New jobs wake the same condition variable, so the loop
        // checks the clock again and waits for whatever is left.
        const auto due = clock->now() + job.step->delay;
        while (!stopping && clock->now() < due) clock->wait(guard, wakes, due);
        if (stopping) return;
      }
      guard.unlock();
      std::optional<std::uint32_t> read_on;
      if (job.flush) {
        {
          std::lock_guard reader(state.lock);
          state.flush(job.stream);
        }
        // Called with no lock held, so the callback may issue further requests on the reader.
        if (job.acknowledge) (void)callback->OnFlush(job.stream);
      } else {
        read_on = answer(job);
      }
      guard.lock();
      // Set anew after each job, so a flush, a failed read or an end of stream also stops decoding
      // ahead until a later read gives a sample.
      ahead_stream = read_on;
    }
  }

  // Answers one read; the stream to decode ahead on when it was a file read that gave a sample.
  std::optional<std::uint32_t> answer(const Job& job) {
    // A step can swallow the request altogether: the callback is not called and the file is not
    // read.
    if (job.step && !job.step->deliver) return std::nullopt;
    if (job.step && com::failed(job.step->event_status)) {
      (void)callback->OnEvent(job.step->stream.value_or(job.stream),
                              std::make_shared<MediaEvent>(job.step->event_status));
      return std::nullopt;
    }
    Result<ReadSampleResult> result;
    {
      std::lock_guard reader(state.lock);
      result = scripted_read(state, job.stream, job.step);
    }
    if (!result) {
      (void)callback->OnReadSample(result.error(), job.stream, MF_SOURCE_READERF_ERROR, 0, nullptr);
      return std::nullopt;
    }
    // Decided before the sample is moved into the callback. Scripted reads and reads of any stream
    // do not start decoding ahead, because the next request may not follow on from them.
    std::optional<std::uint32_t> read_on;
    if (!job.step && job.stream != MF_SOURCE_READER_ANY_STREAM && result->sample != nullptr)
      read_on = result->actual_stream_index;
    (void)callback->OnReadSample(com::S_OK, result->actual_stream_index, result->stream_flags, result->timestamp,
                                 std::move(result->sample));
    return read_on;
  }

  // Only borrowed: the reader owns the state, so the worker has to be destroyed first, as the
  // reader's destructor does.
  State& state;
  std::shared_ptr<SourceReaderCallback> callback;
  std::shared_ptr<ReaderScript> script;
  std::mutex mutex;
  std::condition_variable wakes;
  gpu::WaitTarget wake_on_clock{mutex, wakes};
  std::deque<Job> jobs;
  std::optional<std::uint32_t> ahead_stream;  // the stream the idle worker decodes ahead on
  bool stopping = false;
  std::thread thread;
};

SourceReader::SourceReader(std::unique_ptr<State> state) : state_(std::move(state)) {}

SourceReader::~SourceReader() {
  worker_.reset();  // no answer runs once the reader goes
}

Result<ReadSampleResult> SourceReader::ReadSample(std::uint32_t stream, std::uint32_t) {
  // An asynchronous reader answers through its callback alone; mixing in direct reads would take
  // samples out of the worker's order.
  if (worker_ != nullptr) return std::unexpected(com::MF_E_INVALIDREQUEST);
  std::lock_guard guard(state_->lock);
  const auto step = state_->script != nullptr ? state_->script->next_read() : std::nullopt;
  return scripted_read(*state_, stream, step);
}

// The asynchronous form, chosen by the null argument. It only queues the request; the sample
// arrives later through OnReadSample.
HRESULT SourceReader::ReadSample(std::uint32_t stream, std::uint32_t, std::nullptr_t) {
  if (worker_ == nullptr) return com::E_INVALIDARG;
  {
    std::lock_guard guard(state_->lock);
    // A bad or unselected stream is refused at the call instead of through the callback. The lock
    // is released before queueing, but taking it can wait for a decode in progress.
    if (stream != MF_SOURCE_READER_ANY_STREAM) {
      auto i = state_->resolve(stream);
      if (!i) return i.error();
      if (!state_->streams[*i].selected) return com::MF_E_INVALIDREQUEST;
    }
  }
  return worker_->read(stream);
}

namespace {
struct WaitClockStore {
  std::mutex mutex;
  std::shared_ptr<gpu::WaitClock> clock;
};
WaitClockStore& wait_clock_store() {
  // Allocated once and never destroyed, so a worker still running while the process exits can use
  // it.
  static auto* store = new WaitClockStore;
  return *store;
}
}  // namespace

// Replaces the clock for scripted delays in the whole process; passing null restores the steady
// clock. A delay already being waited for keeps the clock it started with.
void set_wait_clock(std::shared_ptr<gpu::WaitClock> clock) {
  auto& store = wait_clock_store();
  std::lock_guard guard(store.mutex);
  store.clock = std::move(clock);
}

std::shared_ptr<gpu::WaitClock> wait_clock() {
  auto& store = wait_clock_store();
  std::lock_guard guard(store.mutex);
  return store.clock != nullptr ? store.clock : gpu::steady_wait_clock();
}

Result<std::shared_ptr<MediaType>> SourceReader::GetNativeMediaType(std::uint32_t stream, std::uint32_t index) {
  std::lock_guard guard(state_->lock);
  auto i = state_->resolve(stream);
  if (!i) return std::unexpected(i.error());
  // Each stream has exactly one native type, at index 0. The error code is the usual end mark for
  // callers that count upwards.
  if (index > 0) return std::unexpected(com::MF_E_NO_MORE_TYPES);
  auto copy = std::make_shared<MediaType>();
  (void)state_->streams[*i].native->CopyAllItems(*copy);
  return copy;
}

Result<std::shared_ptr<MediaType>> SourceReader::GetCurrentMediaType(std::uint32_t stream) {
  std::lock_guard guard(state_->lock);
  auto i = state_->resolve(stream);
  if (!i) return std::unexpected(i.error());
  // The caller gets a copy, so changing it has no effect on the reader until it is passed to
  // SetCurrentMediaType.
  auto copy = std::make_shared<MediaType>();
  (void)state_->streams[*i].current->CopyAllItems(*copy);
  return copy;
}

// Chooses between handing out packets and decoding to RGB32, NV12, P010, float or 16-bit PCM. All
// checks and the opening of the decoder come before the stream is changed, so a refused type
// leaves it as it was.
HRESULT SourceReader::SetCurrentMediaType(std::uint32_t stream, void*, const MediaType& type) {
  std::lock_guard guard(state_->lock);
  auto i = state_->resolve(stream);
  if (!i) return i.error();
  auto& s = state_->streams[*i];
  auto major = type.GetGUID(MF_MT_MAJOR_TYPE);
  auto subtype = type.GetGUID(MF_MT_SUBTYPE);
  auto native_major = s.native->GetGUID(MF_MT_MAJOR_TYPE);
  if (!subtype || (major && *major != *native_major)) return com::MF_E_INVALIDMEDIATYPE;
  // Asking for the native subtype means compressed packets are passed through unchanged. Audio
  // that is already PCM or float still goes through the decoding path, since the caller may want
  // another rate or channel count.
  if (*subtype == *s.native->GetGUID(MF_MT_SUBTYPE) &&
      !(major && *major == MFMediaType_Audio && (*subtype == MFAudioFormat_Float || *subtype == MFAudioFormat_PCM))) {
    s.decoding = false;
    s.decoder.reset();
    (void)s.native->CopyAllItems(*s.current);
    return com::S_OK;
  }
  const auto& par = *s.av->codecpar;
  auto current = std::make_shared<MediaType>();
  if (*native_major == MFMediaType_Video && *subtype == MFVideoFormat_RGB32) {
    auto size = MFGetAttributeSize(type, MF_MT_FRAME_SIZE);
    // With no size given, the output is the visible picture, not the coded frame, with its sides
    // swapped when the rotation turns it. A 1920x1080 stream turned by 90 degrees gives 1080x1920.
    const bool turned = velmor::ffmpeg::rotates_size(s.rotation);
    std::uint32_t w = size ? size->first : static_cast<std::uint32_t>(turned ? par.height : par.width);
    std::uint32_t h = size ? size->second : static_cast<std::uint32_t>(turned ? par.width : par.height);
    if (w == 0 || h == 0 || w > 16384 || h > 16384) return com::MF_E_INVALIDMEDIATYPE;
    if (!detail::has_native_decoder(par.codec_id)) return com::MF_E_TOPO_CODEC_NOT_FOUND;
    if (auto hr = state_->open_decoder(s); com::failed(hr)) return hr;
    s.out_width = w;
    s.out_height = h;
    // The scaler and the scratch frame were made for the old output size, which their reuse tests
    // do not look at.
    s.scaler.reset();
    s.rgb_scratch.reset();
    (void)s.native->CopyAllItems(*current);
    (void)current->DeleteItem(MF_MT_MPEG_SEQUENCE_HEADER);
    (void)current->DeleteItem(MF_MT_MPEG4_SAMPLE_DESCRIPTION);
    (void)current->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    (void)MFSetAttributeSize(*current, MF_MT_FRAME_SIZE, w, h);
    MFVideoArea area{{}, {}, {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)}};
    std::uint8_t bytes[sizeof area];
    std::memcpy(bytes, &area, sizeof area);
    (void)current->SetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, bytes);
    (void)current->SetUINT32(MF_MT_DEFAULT_STRIDE, w * 4);
    s.out_pixels = AV_PIX_FMT_BGR0;
    s.scaled = false;
  } else if (*native_major == MFMediaType_Video && (*subtype == MFVideoFormat_NV12 || *subtype == MFVideoFormat_P010)) {
    // Decoded at the native (coded) frame size, the picture top-left in it; with advanced video
    // processing a size the caller asks for is a resize of the picture (upright streams only).
    auto native_size = MFGetAttributeSize(*s.native, MF_MT_FRAME_SIZE);
    auto asked = MFGetAttributeSize(type, MF_MT_FRAME_SIZE);
    // The comparison is with the coded size. For 1080-line H.264 the native frame is 1920x1088, so
    // asking for 1920x1080 counts as a resize and is refused without advanced video processing.
    const bool scale =
        asked && native_size && (asked->first != native_size->first || asked->second != native_size->second);
    auto size = scale ? asked : native_size;
    // Chroma is stored at half size in both directions, so odd dimensions cannot be represented.
    if (!size || size->first == 0 || size->second == 0 || size->first % 2 != 0 || size->second % 2 != 0 ||
        size->first > 16384 || size->second > 16384 || (scale && (!state_->video_processing || s.rotation != 0)))
      return com::MF_E_INVALIDMEDIATYPE;
    if (!detail::has_native_decoder(par.codec_id)) return com::MF_E_TOPO_CODEC_NOT_FOUND;
    if (auto hr = state_->open_decoder(s); com::failed(hr)) return hr;
    const bool p010 = *subtype == MFVideoFormat_P010;
    s.scaled = scale;
    s.out_width = size->first;
    s.out_height = size->second;
    s.out_pixels = p010 ? AV_PIX_FMT_P010LE : AV_PIX_FMT_NV12;
    s.scaler.reset();
    (void)s.native->CopyAllItems(*current);
    (void)current->DeleteItem(MF_MT_MPEG_SEQUENCE_HEADER);
    (void)current->DeleteItem(MF_MT_MPEG4_SAMPLE_DESCRIPTION);
    (void)current->SetGUID(MF_MT_SUBTYPE, *subtype);
    (void)MFSetAttributeSize(*current, MF_MT_FRAME_SIZE, size->first, size->second);
    // A resized picture fills the whole frame, so the aperture becomes the full size. Without a
    // resize, the native aperture copied above still marks the visible part.
    if (scale) {
      MFVideoArea area{{}, {}, {static_cast<std::int32_t>(size->first), static_cast<std::int32_t>(size->second)}};
      std::uint8_t bytes[sizeof area];
      std::memcpy(bytes, &area, sizeof area);
      (void)current->SetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE, bytes);
    }
    (void)current->SetUINT32(MF_MT_DEFAULT_STRIDE, size->first * (p010 ? 2 : 1));
    // The decoder's output states only the colour it knows.
    for (const GUID& key :
         {MF_MT_YUV_MATRIX, MF_MT_VIDEO_NOMINAL_RANGE, MF_MT_VIDEO_PRIMARIES, MF_MT_TRANSFER_FUNCTION})
      if (current->GetUINT32(key).value_or(0) == 0) (void)current->DeleteItem(key);
  } else if (*native_major == MFMediaType_Audio && (*subtype == MFAudioFormat_Float || *subtype == MFAudioFormat_PCM)) {
    // A script can make the reader ignore the rate and channel count asked for and keep those of
    // the file.
    const bool keep_native = state_->script != nullptr && state_->script->keeps_native_audio_format();
    const auto asked = [&](const GUID& key, int native) {
      return keep_native ? static_cast<std::uint32_t>(native)
                         : type.GetUINT32(key).value_or(static_cast<std::uint32_t>(native));
    };
    const std::uint32_t rate = asked(MF_MT_AUDIO_SAMPLES_PER_SECOND, par.sample_rate);
    const std::uint32_t channels = asked(MF_MT_AUDIO_NUM_CHANNELS, par.ch_layout.nb_channels);
    if (rate == 0 || rate > 768000 || channels == 0 || channels > 32) return com::MF_E_INVALIDMEDIATYPE;
    if (!detail::has_native_decoder(par.codec_id)) return com::MF_E_TOPO_CODEC_NOT_FOUND;
    if (auto hr = state_->open_decoder(s); com::failed(hr)) return hr;
    // PCM output is always 16-bit, whatever width was asked for. Stereo float at 48000 Hz gives a
    // block of 8 bytes and 384000 bytes per second.
    const std::uint32_t bits = *subtype == MFAudioFormat_Float ? 32 : 16;
    s.out_subtype = *subtype;
    s.out_rate = rate;
    s.out_channels = channels;
    s.resampler.reset();
    (void)current->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    (void)current->SetGUID(MF_MT_SUBTYPE, *subtype);
    (void)current->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    (void)current->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    (void)current->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, bits);
    (void)current->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, channels * bits / 8);
    (void)current->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, rate * channels * bits / 8);
    (void)current->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
  } else {
    return com::MF_E_INVALIDMEDIATYPE;
  }
  s.decoding = true;
  s.current = current;
  // Packets and pictures queued under the old type are discarded, so reading goes on from where
  // the demuxer stands now.
  state_->reset_stream(s);
  return com::S_OK;
}

Result<bool> SourceReader::GetStreamSelection(std::uint32_t stream) {
  std::lock_guard guard(state_->lock);
  auto i = state_->resolve(stream);
  if (!i) return std::unexpected(i.error());
  return state_->streams[*i].selected;
}

HRESULT SourceReader::SetStreamSelection(std::uint32_t stream, bool selected) {
  std::lock_guard guard(state_->lock);
  if (stream == MF_SOURCE_READER_ALL_STREAMS) {
    for (auto& s : state_->streams) {
      s.selected = selected;
      if (!selected) s.ahead.clear();
    }
    return com::S_OK;
  }
  auto i = state_->resolve(stream);
  if (!i) return i.error();
  auto& s = state_->streams[*i];
  s.selected = selected;
  if (!selected) {
    // What was queued is dropped, and demux_one keeps nothing more for the stream. Selecting it
    // again continues from the demuxer's current place, without the packets passed over meanwhile.
    s.packets.clear();
    s.ahead.clear();
  }
  return com::S_OK;
}

HRESULT SourceReader::SetCurrentPosition(const GUID& time_format, std::int64_t position) {
  std::lock_guard guard(state_->lock);
  // The null GUID stands for 100 ns units, the one time format accepted here.
  if (time_format != GUID_NULL) return com::MF_E_UNSUPPORTED_TIME_FORMAT;
  if (position < 0) return com::E_INVALIDARG;
  // A seek without a particular stream expects microseconds, so a position of 15000000 becomes
  // 1500000.
  const std::int64_t target = av_rescale_q(position, detail::kTicks, AV_TIME_BASE_Q);
  // Seeks backwards to a point where decoding can start, so the first samples may lie before the
  // position asked for and the caller has to skip them.
  if (int err = av_seek_frame(state_->input.get(), -1, target, AVSEEK_FLAG_BACKWARD); err < 0)
    return detail::hresult_from_averror(err);
  // Without this, demux_one would go on reporting the end after a seek back from it. The streams
  // are reset as well, since their queues and decoders still hold data from the old position.
  state_->demux_ended = false;
  for (auto& s : state_->streams) state_->reset_stream(s);
  return com::S_OK;
}

HRESULT SourceReader::Flush(std::uint32_t stream) {
  // On an asynchronous reader the flush waits its turn behind reads already issued, and this call
  // returns before it has happened.
  if (worker_ != nullptr) return worker_->flush(stream);
  std::lock_guard guard(state_->lock);
  state_->flush(stream);
  return com::S_OK;
}

Result<PropValue> SourceReader::GetPresentationAttribute(std::uint32_t stream, const GUID& key) {
  std::lock_guard guard(state_->lock);
  if (stream == MF_SOURCE_READER_MEDIASOURCE) {
    const AVFormatContext& input = *state_->input;
    if (key == MF_PD_DURATION) {
      // Live or damaged inputs may have no known duration; the attribute is then reported as
      // missing instead of as zero.
      if (input.duration == AV_NOPTS_VALUE || input.duration < 0) return std::unexpected(com::MF_E_ATTRIBUTENOTFOUND);
      return PropValue(static_cast<std::uint64_t>(av_rescale_q(input.duration, AV_TIME_BASE_Q, detail::kTicks)));
    }
    if (key == MF_PD_MIME_TYPE) {
      auto mime = mime_type_of(input);
      if (mime == nullptr) return std::unexpected(com::MF_E_ATTRIBUTENOTFOUND);
      return PropValue(std::string(mime));
    }
    return std::unexpected(com::MF_E_ATTRIBUTENOTFOUND);
  }
  auto i = state_->resolve(stream);
  if (!i) return std::unexpected(i.error());
  const AVStream& s = *state_->streams[*i].av;
  if (key == MF_SD_PROTECTED) return PropValue(std::uint32_t{0});
  const char* name = key == MF_SD_LANGUAGE ? "language" : key == MF_SD_STREAM_NAME ? "title" : nullptr;
  if (name == nullptr) return std::unexpected(com::MF_E_ATTRIBUTENOTFOUND);
  const AVDictionaryEntry* entry = av_dict_get(s.metadata, name, nullptr, 0);
  // The code "und" means an undetermined language, so it is treated like a missing tag.
  if (entry == nullptr || (key == MF_SD_LANGUAGE && std::strcmp(entry->value, "und") == 0))
    return std::unexpected(com::MF_E_ATTRIBUTENOTFOUND);
  return PropValue(std::string(entry->value));
}

Result<std::shared_ptr<SourceReader>> MFCreateSourceReaderFromURL(const std::filesystem::path& path,
                                                                  const Attributes* attributes) {
  if (auto hr = require_started(); com::failed(hr)) return std::unexpected(hr);
  auto input = detail::open_local_input(path);
  if (!input) return std::unexpected(input.error());
  auto state = std::make_unique<SourceReader::State>();
  // Sample descriptions are read from the file's boxes in a separate pass, which makes sense only
  // for the MP4 family. They are looked up by the stream's id, not by its index.
  const bool mp4_family = std::strstr((*input)->iformat->name, "mp4") != nullptr;
  const auto descriptions =
      mp4_family ? detail::read_sample_descriptions(path) : std::map<std::uint32_t, std::vector<std::uint8_t>>{};
  for (unsigned i = 0; i < (*input)->nb_streams; ++i) {
    AVStream* av = (*input)->streams[i];
    auto found = descriptions.find(static_cast<std::uint32_t>(av->id));
    SourceReader::State::Stream s;
    s.av = av;
    if (av->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) s.rotation = velmor::ffmpeg::display_rotation_of(*av);
    s.native = native_type(*av, found == descriptions.end() ? nullptr : &found->second);
    s.current = std::make_shared<MediaType>();
    (void)s.native->CopyAllItems(*s.current);
    state->streams.push_back(std::move(s));
  }
  // Moving the owning pointer does not move the context it points to, so the AVStream pointers
  // stored in the streams stay valid. They live as long as this input does.
  state->input = std::move(*input);
  // Only the first video and the first audio stream start selected, as the platform does.
  for (auto first : {MF_SOURCE_READER_FIRST_VIDEO_STREAM, MF_SOURCE_READER_FIRST_AUDIO_STREAM})
    if (auto i = state->resolve(first)) state->streams[*i].selected = true;

  std::shared_ptr<SourceReaderCallback> callback;
  std::shared_ptr<ReaderScript> script;
  if (attributes != nullptr) {
    // A device manager makes YUV output go into decoder surfaces, unless the caller has disabled
    // DXVA. An object of another type is an error and does not fall back to system memory.
    if (auto manager = attributes->GetUnknown(MF_SOURCE_READER_D3D_MANAGER);
        manager && attributes->GetUINT32(MF_SOURCE_READER_DISABLE_DXVA).value_or(0) == 0) {
      auto dxgi = std::dynamic_pointer_cast<DXGIDeviceManager>(*manager);
      if (dxgi == nullptr) return std::unexpected(com::E_INVALIDARG);
      auto device = dxgi->device();
      if (!device) return std::unexpected(device.error());
      state->dxva_device = std::move(*device);
    }
    // The presence of a callback is what makes the reader asynchronous, for its whole life.
    if (auto unknown = attributes->GetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK)) {
      callback = std::dynamic_pointer_cast<SourceReaderCallback>(*unknown);
      if (callback == nullptr) return std::unexpected(com::E_INVALIDARG);
    }
    if (auto unknown = attributes->GetUnknown(VELMOR_SOURCE_READER_SCRIPT))
      script = std::dynamic_pointer_cast<ReaderScript>(*unknown);
    state->video_processing = attributes->GetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING).value_or(0) != 0;
  }
  // Without a usable script in the attributes, the process-wide one for this kind of reader
  // applies. It may be null, in which case the file alone decides.
  if (script == nullptr) script = callback != nullptr ? scripted_readers() : scripted_synchronous_readers();
  state->script = std::move(script);
  auto reader = std::make_shared<SourceReader>(std::move(state));
  // Started last, because the worker copies the script from the state as it is built and its
  // thread may use the state at once.
  if (callback != nullptr)
    reader->worker_ = std::make_unique<SourceReader::Worker>(*reader->state_, std::move(callback));
  return reader;
}

}  // namespace velmor::mf
