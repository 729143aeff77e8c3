/*
 * Copies a source movie into a new H.264 and AAC file, pulling samples from a source reader and
 * pushing them into a sink writer. Preparing opens the source and tries the type negotiation only
 * to learn whether a transcode can work and, if not, why. Starting the transcode repeats both
 * steps on a worker thread with a reader of its own. The worker and its callers share the
 * operation object: one mutex guards its status, error and progress handler, while the cancel flag
 * is polled between samples. Destroying the operation cancels the worker and waits for it.
 */
#include <velmor_media_foundation/transcoder.hpp>

#include <algorithm>

#include <velmor_media_foundation/sink_writer.hpp>
#include <velmor_media_foundation/source_reader.hpp>

namespace velmor::mf {
namespace {

// Stream indices as the reader counts them, not the writer's stream numbers. An empty member means
// that kind is left out of the output.
struct Plan {
  std::optional<std::uint32_t> video;
  std::optional<std::uint32_t> audio;
};

// The first decodable video and audio streams of the source, as the reader sees them.
Plan decodable_streams(SourceReader& reader, const MediaEncodingProfile& profile) {
  Plan plan;
  // The reader is not asked for a stream count; the first index without a native type ends the
  // loop.
  for (std::uint32_t i = 0;; ++i) {
    auto type = reader.GetNativeMediaType(i, 0);
    if (!type) break;
    auto major = (*type)->GetMajorType();
    auto wanted = *MFCreateMediaType();
    if (major == MFMediaType_Video && !plan.video) {
      // The encoder's own 4:2:0 at the profile's size where the reader's video processor gives it,
      // RGB32 otherwise.
      (void)wanted->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
      (void)MFSetAttributeSize(*wanted, MF_MT_FRAME_SIZE, profile.width, profile.height);
      // A successful call is both the test and the setting: the accepted type stays in force on
      // this reader, and configure_writer reads it back. If both subtypes are refused, plan.video
      // stays empty and a later video stream gets its chance.
      for (const GUID& subtype : {MFVideoFormat_NV12, MFVideoFormat_RGB32}) {
        (void)wanted->SetGUID(MF_MT_SUBTYPE, subtype);
        if (com::succeeded(reader.SetCurrentMediaType(i, nullptr, *wanted))) {
          plan.video = i;
          break;
        }
      }
    } else if (major == MFMediaType_Audio && !plan.audio && profile.has_audio) {
      (void)wanted->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
      (void)wanted->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_Float);
      (void)wanted->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, profile.audio_sample_rate);
      (void)wanted->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, profile.audio_channels);
      // A refused audio type only leaves the sound out; the video can still be transcoded.
      if (com::succeeded(reader.SetCurrentMediaType(i, nullptr, *wanted))) plan.audio = i;
    }
  }
  (void)reader.SetStreamSelection(MF_SOURCE_READER_ALL_STREAMS, false);
  // Everything was deselected just before, so a read from any stream delivers samples of the
  // planned streams alone.
  if (plan.video) (void)reader.SetStreamSelection(*plan.video, true);
  if (plan.audio) (void)reader.SetStreamSelection(*plan.audio, true);
  return plan;
}

// Opens the writer's streams for the plan; the stream numbers follow the plan's order.
HRESULT configure_writer(SinkWriter& writer, SourceReader& reader, const Plan& plan,
                         const MediaEncodingProfile& profile) {
  if (plan.video) {
    auto target = *MFCreateMediaType();
    (void)target->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    (void)target->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    (void)MFSetAttributeSize(*target, MF_MT_FRAME_SIZE, profile.width, profile.height);
    (void)target->SetUINT32(MF_MT_AVG_BITRATE, profile.video_bitrate);
    auto rate = UINT32Pair{profile.frame_rate_numerator, profile.frame_rate_denominator};
    // A zero numerator means the profile names no rate: the source's native one is used, or 30/1
    // if the source does not state it.
    if (rate.first == 0)
      rate = MFGetAttributeRatio(**reader.GetNativeMediaType(*plan.video, 0), MF_MT_FRAME_RATE)
                 .value_or(UINT32Pair{30, 1});
    (void)MFSetAttributeRatio(*target, MF_MT_FRAME_RATE, rate.first, rate.second);
    auto stream = writer.AddStream(*target);
    if (!stream) return stream.error();
    // The type the reader settled on, NV12 or RGB32, is what the writer is told to expect, so
    // samples pass between them unconverted.
    auto input = *reader.GetCurrentMediaType(*plan.video);
    if (auto hr = writer.SetInputMediaType(*stream, *input, nullptr); com::failed(hr)) return hr;
  }
  if (plan.audio) {
    auto target = *MFCreateMediaType();
    (void)target->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    (void)target->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    (void)target->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, profile.audio_sample_rate);
    (void)target->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, profile.audio_channels);
    (void)target->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, profile.audio_bitrate / 8);
    auto stream = writer.AddStream(*target);
    if (!stream) return stream.error();
    auto input = *reader.GetCurrentMediaType(*plan.audio);
    if (auto hr = writer.SetInputMediaType(*stream, *input, nullptr); com::failed(hr)) return hr;
  }
  return com::S_OK;
}

// The transcoder's reader: its video processor scales YUV output as well.
Result<std::shared_ptr<SourceReader>> open_reader(const std::filesystem::path& source) {
  auto attributes = MFCreateAttributes(1);
  (void)attributes->SetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, 1);
  return MFCreateSourceReaderFromURL(source, attributes.get());
}

}  // namespace

Result<std::shared_ptr<StorageFile>> StorageFile::GetFileFromPathAsync(const std::filesystem::path& path) {
  std::error_code ec;
  // Directories are refused like missing files, with Win32 error 2 (file not found). A query that
  // fails through `ec` also counts as not a file.
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(com::hresult_from_win32(2));
  return std::make_shared<StorageFile>(path);
}

Result<std::shared_ptr<StorageFile>> StorageFile::CreateFileForPath(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return std::unexpected(com::hresult_from_win32(80));  // file exists
  return std::make_shared<StorageFile>(path);
}

MediaEncodingProfile MediaEncodingProfile::CreateMp4(VideoEncodingQuality quality) {
  MediaEncodingProfile p;
  // Both sides of each size are even, as PrepareFileTranscodeAsync demands. The source's own size
  // plays no part in the choice.
  switch (quality) {
    case VideoEncodingQuality::Auto:
    case VideoEncodingQuality::HD1080p:
      p.width = 1920, p.height = 1080, p.video_bitrate = 12'000'000;
      break;
    case VideoEncodingQuality::HD720p:
      p.width = 1280, p.height = 720, p.video_bitrate = 6'000'000;
      break;
    case VideoEncodingQuality::Wvga:
      p.width = 800, p.height = 480, p.video_bitrate = 2'000'000;
      break;
    case VideoEncodingQuality::Ntsc:
      p.width = 720, p.height = 480, p.video_bitrate = 2'000'000;
      break;
    case VideoEncodingQuality::Pal:
      p.width = 720, p.height = 576, p.video_bitrate = 2'000'000;
      break;
    case VideoEncodingQuality::Vga:
      p.width = 640, p.height = 480, p.video_bitrate = 1'500'000;
      break;
    case VideoEncodingQuality::Qvga:
      p.width = 320, p.height = 240, p.video_bitrate = 500'000;
      break;
  }
  return p;  // frame rate 0: every profile keeps the source's rate
}

Result<std::shared_ptr<PrepareTranscodeResult>> MediaTranscoder::PrepareFileTranscodeAsync(
    const StorageFile& source, const StorageFile& destination, const MediaEncodingProfile& profile) {
  auto reason = TranscodeFailureReason::None;
  // 4:2:0 video has one chroma sample per 2 × 2 pixels, so an odd side such as 1921 is refused
  // before the source is even opened.
  if (profile.width == 0 || profile.height == 0 || profile.width % 2 != 0 || profile.height % 2 != 0) {
    reason = TranscodeFailureReason::InvalidProfile;
  } else {
    auto reader = open_reader(source.Path());
    if (!reader) {
      // A platform that was not started is returned as an error; other failures to open the source
      // become a reason inside a successful result.
      if (reader.error() == com::MF_E_PLATFORM_NOT_INITIALIZED) return std::unexpected(reader.error());
      reason = TranscodeFailureReason::Unknown;
    } else {
      // A trial run: the reader and the types set on it are dropped here, and one usable stream of
      // either kind is enough.
      auto plan = decodable_streams(**reader, profile);
      if (!plan.video && !plan.audio) reason = TranscodeFailureReason::CodecNotFound;
    }
  }
  return std::make_shared<PrepareTranscodeResult>(source.Path(), destination.Path(), profile, reason);
}

TranscodeOperation::~TranscodeOperation() {
  // Set before the join, or the destructor would sit through the whole transcode. The join is
  // needed because the worker holds a plain pointer to this object.
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
}

AsyncStatus TranscodeOperation::Wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and also returns at once when the worker finished
  // before the call.
  done_.wait(lock, [this] { return status_ != AsyncStatus::Started; });
  return status_;
}

HRESULT TranscodeOperation::ErrorCode() const {
  std::lock_guard lock(mutex_);
  return error_;
}

HRESULT TranscodeOperation::put_Progress(Progress progress) {
  std::lock_guard lock(mutex_);
  progress_ = std::move(progress);
  return com::S_OK;
}

void TranscodeOperation::report(double percent) {
  Progress handler;
  {
    // The handler is copied under the lock but called outside it, so it may itself call ErrorCode
    // or put_Progress, which take the same mutex.
    std::lock_guard lock(mutex_);
    handler = progress_;
  }
  if (handler) (void)handler(*this, percent);
}

void TranscodeOperation::finish(AsyncStatus status, HRESULT error) {
  // Status and error change under one lock, so a woken waiter finds the error that belongs to the
  // status.
  std::lock_guard lock(mutex_);
  status_ = status;
  error_ = error;
  done_.notify_all();
}

Result<std::shared_ptr<TranscodeOperation>> PrepareTranscodeResult::TranscodeAsync() {
  if (!CanTranscode()) return std::unexpected(com::MF_E_INVALIDREQUEST);
  std::shared_ptr<TranscodeOperation> operation(new TranscodeOperation());
  auto* op = operation.get();
  // Paths and profile are copied, so the prepared result may go away during the run. The operation
  // is captured as a plain pointer: the thread does not keep it alive, and its destructor joins.
  op->worker_ = std::thread([op, source = source_, destination = destination_, profile = profile_] {
    if (auto hr = MFStartup(MF_VERSION); com::failed(hr)) return op->finish(AsyncStatus::Error, hr);
    // A lambda of its own, so that every return from it releases the reader and writer before
    // MFShutdown and before the file is removed.
    auto run = [&]() -> HRESULT {
      auto reader = open_reader(source);
      if (!reader) return reader.error();
      auto plan = decodable_streams(**reader, profile);
      if (!plan.video && !plan.audio) return com::MF_E_TOPO_CODEC_NOT_FOUND;
      const auto duration = (*reader)->GetPresentationAttribute(MF_SOURCE_READER_MEDIASOURCE, MF_PD_DURATION);
      // With no known duration the total is 0 and the only report is the final 100.
      const double total = duration ? static_cast<double>(std::get<std::uint64_t>(*duration)) : 0.0;
      auto writer = MFCreateSinkWriterFromURL(destination, nullptr, nullptr);
      if (!writer) return writer.error();
      if (auto hr = configure_writer(**writer, **reader, plan, profile); com::failed(hr)) return hr;
      if (auto hr = (*writer)->BeginWriting(); com::failed(hr)) return hr;
      double reported = 0;
      while (true) {
        if (op->cancel_) return com::E_ABORT;
        auto read = (*reader)->ReadSample(MF_SOURCE_READER_ANY_STREAM);
        if (!read) return read.error();
        if (read->stream_flags & MF_SOURCE_READERF_ERROR) return com::E_FAIL;
        // A finished stream is deselected so that reads go on with the other one; the loop ends
        // when neither planned stream is still selected.
        if (read->stream_flags & MF_SOURCE_READERF_ENDOFSTREAM) {
          (void)(*reader)->SetStreamSelection(read->actual_stream_index, false);
          const bool any_left = (plan.video && *(*reader)->GetStreamSelection(*plan.video)) ||
                                (plan.audio && *(*reader)->GetStreamSelection(*plan.audio));
          if (!any_left) break;
          continue;
        }
        // Video was added to the writer first, so it is stream 0 and audio is 1, or 0 when alone.
        // With audio at reader index 0 and video at 2, reader 2 goes to writer 0 and reader 0 to
        // writer 1.
        const std::uint32_t out = plan.video && read->actual_stream_index == *plan.video ? 0 : (plan.video ? 1 : 0);
        if (auto hr = (*writer)->WriteSample(out, *read->sample); com::failed(hr)) return hr;
        if (total > 0) {
          // Capped at 99 because 100 is kept for after Finalize. A timestamp of 45,000,000 in a
          // total of 60,000,000 gives 75. Audio and video times interleave, so a value that does
          // not rise is not reported.
          const double percent = std::clamp(static_cast<double>(read->timestamp) / total * 100.0, 0.0, 99.0);
          if (percent > reported) op->report(reported = percent);
        }
      }
      if (auto hr = (*writer)->Finalize(); com::failed(hr)) return hr;
      op->report(100.0);
      return com::S_OK;
    };
    const HRESULT hr = run();
    (void)MFShutdown();
    // Done before finish, so a caller released by Wait already finds the file gone. E_ABORT is a
    // failure code too, so cancelling also removes it.
    if (com::failed(hr)) {
      std::error_code ec;
      std::filesystem::remove(destination, ec);  // no partial movie is left behind
    }
    op->finish(hr == com::E_ABORT ? AsyncStatus::Canceled
               : com::failed(hr)  ? AsyncStatus::Error
                                  : AsyncStatus::Completed,
               hr);
  });
  return operation;
}

}  // namespace velmor::mf
