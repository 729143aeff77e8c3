/*
 * Names connection failures for exception text, keeps a provider's past items under a key chosen
 * by protocol, and checks streaming JSON before it is used. ProtocolHistory reads two stored
 * shapes, a bare array or a versioned object, but writes just the versioned one. Malformed history
 * is reported through throwFormat, malformed stream payloads through ModelProtocolException.
 */
#include <velmor_agent/model/model_protocol.hpp>

#include "readers.hpp"
#include <velmor_agent/errors.hpp>

namespace velmor::agent {

namespace {

std::string connectionText(ModelConnectionKind kind, ModelConnectionStage stage, const std::optional<int>& code) {
  return "ModelConnectionException(kind: " + std::string(name(kind)) + ", stage: " + std::string(name(stage)) +
         ", osCode: " + (code ? std::to_string(*code) : std::string("null")) + ")";
}

}  // namespace

std::string_view name(ModelConnectionKind kind) noexcept {
  switch (kind) {
    case ModelConnectionKind::tls:
      return "tls";
    case ModelConnectionKind::socket:
      return "socket";
    case ModelConnectionKind::http:
      return "http";
    case ModelConnectionKind::timeout:
      return "timeout";
    case ModelConnectionKind::unknown:
      break;
  }
  return "unknown";
}

std::string_view name(ModelConnectionStage stage) noexcept {
  switch (stage) {
    case ModelConnectionStage::connecting:
      return "connecting";
    case ModelConnectionStage::sending:
      return "sending";
    case ModelConnectionStage::receiving:
      break;
  }
  return "receiving";
}

ModelConnectionException::ModelConnectionException(ModelConnectionKind kind, ModelConnectionStage stage,
                                                   std::optional<int> osErrorCode)
    : std::runtime_error(connectionText(kind, stage, osErrorCode)),
      kind_(kind),
      stage_(stage),
      osErrorCode_(osErrorCode) {}

std::string_view historyKey(ModelProtocol protocol) noexcept {
  return protocol == ModelProtocol::anthropicMessages ? "anthropicMessages" : "openAiResponses";
}

// Items are checked and frozen one at a time; a single non-object rejects the whole history.
ProtocolHistory::ProtocolHistory(std::vector<Json> items, ModelProtocol protocol) : protocol_(protocol) {
  items_.reserve(items.size());
  for (Json& item : items) {
    if (!item.is_object()) throwFormat("Protocol history items must be objects");
    items_.push_back(freezeJson(std::move(item)));
  }
}

std::optional<ProtocolHistory> ProtocolHistory::fromProviderData(ModelProtocol protocol, const Json& providerData) {
  // No object, or no key for this protocol, means there is no history and gives nullopt. An entry
  // that exists but is malformed throws instead.
  if (!providerData.is_object()) return std::nullopt;
  const auto entry = providerData.find(std::string(historyKey(protocol)));
  if (entry == providerData.end()) return std::nullopt;
  const Json* list = nullptr;
  if (entry->is_array()) {
    list = &*entry;
  } else if (entry->is_object()) {
    const auto version = entry->find("version");
    // The integer test comes before the read, so a version of "1" or 1.0 is refused rather than
    // converted.
    if (version == entry->end() || !detail::isInteger(*version) || version->get<std::int64_t>() != 1) {
      throwFormat("Unsupported protocol history version");
    }
    const auto items = entry->find("items");
    if (items == entry->end() || !items->is_array()) throwFormat("Protocol history items must be objects");
    list = &*items;
  } else {
    throwFormat("Invalid protocol history entry");
  }
  // The elements are copied out here; the constructor then checks that each is an object.
  return ProtocolHistory(std::vector<Json>(list->begin(), list->end()), protocol);
}

Json ProtocolHistory::toProviderData() const {
  Json items = Json::array();
  for (const FrozenJson& item : items_) items.push_back(*item);
  Json out = Json::object();
  // The result looks like {"openAiResponses": {"version": 1, "items": [...]}}. Reading it back
  // with the other protocol finds no key and gives nullopt.
  out[std::string(historyKey(protocol_))] = Json{{"version", 1}, {"items", std::move(items)}};
  return out;
}

// The returned reference points into value, so value has to outlive it.
const std::string& protocolString(const Json& value) {
  if (!value.is_string()) throw ModelProtocolException("Expected protocol text");
  return value.get_ref<const std::string&>();
}

const Json& protocolObject(const Json& value) {
  if (!value.is_object()) throw ModelProtocolException("Expected a protocol object");
  return value;
}

Json protocolEvent(std::string_view payload) {
  // With exceptions switched off, the parser returns a discarded value for bad syntax, which lets
  // the failure surface as ModelProtocolException.
  Json event = Json::parse(payload, nullptr, false);
  if (event.is_discarded()) throw ModelProtocolException("Invalid streaming JSON");
  protocolObject(event);
  const auto error = event.find("error");
  const auto type = event.find("type");
  // An "error" member that is null passes, while {"type": "error"} is refused even without an
  // "error" member.
  if ((error != event.end() && !error->is_null()) || (type != event.end() && *type == "error")) {
    throw ModelProtocolException("Provider reported a streaming error");
  }
  return event;
}

}  // namespace velmor::agent
