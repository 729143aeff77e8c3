/*
 * Decodes a capabilities reply into a contract version and a feature table, then answers queries
 * from that table. The reply's structure is checked when it is decoded, but the availability words
 * are interpreted only in query. A word not listed there therefore decodes without error and reads
 * as unknownCapability, just like an absent feature.
 */
#include <velmor_native_bridge/capabilities/runtime_capabilities.hpp>

namespace velmor::native_bridge {

RuntimeCapabilities RuntimeCapabilities::fromReply(const WireMap& reply) {
  if (!reply.is_object()) throw WireMap::type_error::create(302, "Capabilities reply must be a map", &reply);
  const WireMap& version = reply.at("contractVersion");
  if (!version.is_number_integer()) {
    throw WireMap::type_error::create(302, "Capabilities contract version must be an integer", &version);
  }
  std::map<std::string, std::string> features;
  const WireMap& table = reply.at("features");
  if (!table.is_object()) throw WireMap::type_error::create(302, "Capabilities features must be a map", &table);
  // The conversion throws for a value that is not a string, so one wrong entry rejects the whole
  // reply.
  for (const auto& [name, availability] : table.items()) features.emplace(name, availability.get<std::string>());
  return RuntimeCapabilities(version.get<std::int64_t>(), std::move(features));
}

CapabilityAvailability RuntimeCapabilities::query(const std::string& capability) const {
  const auto it = features_.find(capability);
  if (it == features_.end()) return CapabilityAvailability::unknownCapability;
  if (it->second == "available") return CapabilityAvailability::available;
  if (it->second == "conditional") return CapabilityAvailability::conditional;
  if (it->second == "notImplemented") return CapabilityAvailability::notImplemented;
  return CapabilityAvailability::unknownCapability;
}

}  // namespace velmor::native_bridge
