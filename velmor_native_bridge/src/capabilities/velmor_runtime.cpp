/*
 * Runs the runtime's operations as coroutines that send a named command over the transport, wait,
 * and decode the reply. The public methods mostly forward to these helpers, which take their
 * parameters by value so that the coroutine frame owns them across suspension. Batch thumbnails
 * and waveforms first ask whether the backend can select the wanted track. Media replies that fail
 * to decode become malformedData errors, while failures of the transport call itself pass through
 * unchanged.
 */
#include <velmor_native_bridge/capabilities/velmor_runtime.hpp>

#include <velmor_native_bridge/session/native_runtime_session.hpp>

namespace velmor::native_bridge {

namespace {

async::Task<CaptionFileDocument> readOn(RuntimeTransport transport, std::string source, CaptionFileFormat format) {
  WireMap arguments = WireMap::object();
  arguments["source"] = std::move(source);
  arguments["format"] = std::string(captionFileFormatWireName(format));
  const auto reply = co_await transport.invoke("readCaptionFile", std::move(arguments));
  co_return captionDocumentFromReply(reply);
}

async::Task<CaptionFileWriteResult> writeOn(RuntimeTransport transport, WireMap request) {
  const auto reply = co_await transport.invoke("writeCaptionFile", std::move(request));
  co_return captionWriteResultFromReply(reply);
}

async::Task<RuntimeCapabilities> capabilitiesOn(RuntimeTransport transport) {
  const auto reply = co_await transport.invoke("capabilities");
  // A missing reply becomes a null map, which fromReply rejects. That type error is not turned
  // into a RuntimeException here, unlike the media replies below.
  co_return RuntimeCapabilities::fromReply(reply.value_or(WireMap()));
}

RuntimeException malformedCapability(const char* message) {
  return RuntimeException("malformedData", message, "media", false);
}

// The default track and ordinal 0 need no capability and cost no extra call. Any other selection,
// including one by id, queries the backend each time, and "conditional" is not enough to pass.
async::Task<void> checkTrackSelection(RuntimeTransport transport, TrackSelection selection) {
  const bool fallback = selection.kind() == TrackSelectionKind::defaultTrack ||
                        (selection.kind() == TrackSelectionKind::ordinal && selection.value() == 0);
  if (fallback) co_return;
  const RuntimeCapabilities capabilities = co_await capabilitiesOn(transport);
  if (capabilities.query("media.trackSelection") != CapabilityAvailability::available) {
    throw RuntimeException("unsupported", "This backend cannot select a non-default media track", "media", false);
  }
}

async::Task<MediaInfo> probeOn(RuntimeTransport transport, WireMap media) {
  WireMap arguments = WireMap::object();
  arguments["media"] = std::move(media);
  const auto reply = co_await transport.invoke("probe", std::move(arguments));
  // Success leaves through co_return, so the throw after the handler is reached only when decoding
  // failed. The invoke stays outside the try to let transport errors keep their own type.
  try {
    co_return MediaInfo::fromMap(reply.value_or(WireMap()));
  } catch (...) {}
  throw malformedCapability("Invalid native media metadata");
}

async::Task<MediaThumbnail> thumbnailOn(RuntimeTransport transport, ThumbnailRequest request) {
  const auto reply = co_await transport.invoke("thumbnail", request.toMap());
  try {
    // The request lives in this frame, so its time and limits are still there to compare with
    // after the wait.
    co_return MediaThumbnail::fromMap(reply.value_or(WireMap()), request.time(), request.maximumWidth(),
                                      request.maximumHeight());
  } catch (...) {}
  throw malformedCapability("Invalid native thumbnail response");
}

std::vector<MediaThumbnail> batchFromReply(const WireMap& reply, const ThumbnailBatchRequest& request) {
  // A missing reply arrives as null and fails the array test. The count must match exactly because
  // entry i is checked against time i, and one bad entry rejects the whole batch.
  if (!reply.is_array() || reply.size() != request.times().size()) {
    throw std::invalid_argument("Thumbnail batch is incomplete");
  }
  std::vector<MediaThumbnail> thumbnails;
  thumbnails.reserve(reply.size());
  for (std::size_t i = 0; i < reply.size(); ++i) {
    thumbnails.push_back(
        MediaThumbnail::fromMap(reply[i], request.times()[i], request.maximumWidth(), request.maximumHeight()));
  }
  return thumbnails;
}

async::Task<std::vector<MediaThumbnail>> thumbnailsOn(RuntimeTransport transport, ThumbnailBatchRequest request) {
  // Must finish before the command is sent, and stays outside the try below so that "unsupported"
  // is not replaced by malformedData.
  co_await checkTrackSelection(transport, request.trackSelection());
  const auto reply = co_await transport.invoke("thumbnails", request.toMap());
  try {
    co_return batchFromReply(reply.value_or(WireMap()), request);
  } catch (...) {}
  throw malformedCapability("Invalid native thumbnail batch response");
}

async::Task<MediaWaveform> waveformOn(RuntimeTransport transport, WaveformRequest request) {
  co_await checkTrackSelection(transport, request.trackSelection());
  const auto reply = co_await transport.invoke("waveform", request.toMap());
  try {
    co_return MediaWaveform::fromMap(reply.value_or(WireMap()), request);
  } catch (...) {}
  throw malformedCapability("Invalid native waveform response");
}

}  // namespace

// A plain function, not a coroutine: the map is built during the call, so a failure there throws
// at once and not from the awaited task.
async::Task<MediaInfo> VelmorRuntime::probe(MediaReference media) const { return probeOn(transport_, media.toMap()); }

async::Task<MediaThumbnail> VelmorRuntime::thumbnail(ThumbnailRequest request) const {
  return thumbnailOn(transport_, std::move(request));
}

async::Task<std::vector<MediaThumbnail>> VelmorRuntime::thumbnails(ThumbnailBatchRequest request) const {
  return thumbnailsOn(transport_, std::move(request));
}

async::Task<MediaWaveform> VelmorRuntime::waveform(WaveformRequest request) const {
  return waveformOn(transport_, std::move(request));
}

async::Task<std::shared_ptr<NativeRuntimeSession>> VelmorRuntime::createSession(async::Executor& executor) const {
  return NativeRuntimeSession::create(*this, executor);
}

async::Task<RuntimeCapabilities> VelmorRuntime::capabilities() const { return capabilitiesOn(transport_); }

async::Task<CaptionFileDocument> VelmorRuntime::readCaptionFile(std::string source, CaptionFileFormat format) const {
  return readOn(transport_, std::move(source), format);
}

// The request is turned into a map before the task exists, so the coroutine holds only that map.
async::Task<CaptionFileWriteResult> VelmorRuntime::writeCaptionFile(CaptionFileWriteRequest request) const {
  return writeOn(transport_, captionWriteRequestMap(request));
}

}  // namespace velmor::native_bridge
