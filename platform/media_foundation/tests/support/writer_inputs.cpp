/*
 * Builds Media Foundation samples and media types with fixed test settings for feeding a sink
 * writer. Creation results are dereferenced at once, so callers get the finished object and no
 * error code.
 */
#include "support/writer_inputs.hpp"

#include <cstring>

namespace velmor::mf::testing {

std::shared_ptr<Sample> sample_of(const void* data, std::size_t size, std::int64_t time, std::int64_t duration) {
  auto buffer = *MFCreateMemoryBuffer(static_cast<std::uint32_t>(size));
  // The copy happens while the buffer is locked; the length set afterwards marks the bytes as
  // valid data.
  std::memcpy(buffer->Lock()->data, data, size);
  (void)buffer->Unlock();
  (void)buffer->SetCurrentLength(static_cast<std::uint32_t>(size));
  // Time and duration go in as given, in Media Foundation's 100 ns units: a 30 fps frame lasts
  // about 333,333.
  auto sample = *MFCreateSample();
  (void)sample->AddBuffer(buffer);
  (void)sample->SetSampleTime(time);
  (void)sample->SetSampleDuration(duration);
  return sample;
}

std::shared_ptr<MediaType> video_type(const GUID& subtype, std::uint32_t bit_rate) {
  auto t = *MFCreateMediaType();
  (void)t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  (void)t->SetGUID(MF_MT_SUBTYPE, subtype);
  (void)MFSetAttributeSize(*t, MF_MT_FRAME_SIZE, kWriterWidth, kWriterHeight);
  (void)MFSetAttributeRatio(*t, MF_MT_FRAME_RATE, 30, 1);
  (void)t->SetUINT32(MF_MT_AVG_BITRATE, bit_rate);
  return t;
}

std::shared_ptr<MediaType> audio_type(const GUID& subtype) {
  auto t = *MFCreateMediaType();
  (void)t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
  (void)t->SetGUID(MF_MT_SUBTYPE, subtype);
  (void)t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, 48000);
  (void)t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
  (void)t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 32);
  // 24,000 bytes a second times 8 gives the 192 kbit/s.
  if (subtype == MFAudioFormat_AAC) (void)t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 24000);
  return t;
}

}  // namespace velmor::mf::testing
