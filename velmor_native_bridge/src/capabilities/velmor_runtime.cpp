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
  co_return RuntimeCapabilities::fromReply(reply.value_or(WireMap()));
}

}  // namespace

async::Task<std::shared_ptr<NativeRuntimeSession>> VelmorRuntime::createSession(async::Executor& executor) const {
  return NativeRuntimeSession::create(*this, executor);
}

async::Task<RuntimeCapabilities> VelmorRuntime::capabilities() const { return capabilitiesOn(transport_); }

async::Task<CaptionFileDocument> VelmorRuntime::readCaptionFile(std::string source, CaptionFileFormat format) const {
  return readOn(transport_, std::move(source), format);
}

async::Task<CaptionFileWriteResult> VelmorRuntime::writeCaptionFile(CaptionFileWriteRequest request) const {
  return writeOn(transport_, captionWriteRequestMap(request));
}

}  // namespace velmor::native_bridge
