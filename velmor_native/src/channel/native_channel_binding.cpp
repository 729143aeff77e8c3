/*
 * Decides who owns a channel through a process-wide map that holds the address of the owner's
 * token; binding overwrites the entry, and a binding is the owner while the entry still points at
 * its own token.
 */
#include <velmor_native/native_channel_binding.hpp>

#include <map>
#include <utility>

namespace velmor::native {
namespace {

using OwnerKey = std::pair<const ui_engine::BinaryMessenger*, std::string>;

std::map<OwnerKey, const void*>& owners() {
  static std::map<OwnerKey, const void*> map;
  return map;
}

}  // namespace

NativeChannelBinding::NativeChannelBinding(std::string channel) : channel_(std::move(channel)) {}

void NativeChannelBinding::bind(AsyncMethodHandler handler) {
  owners()[{defaultMessenger(), channel_}] = token_.get();
  setAsyncMethodHandler(channel_, std::move(handler));
}

bool NativeChannelBinding::isOwner() const {
  const auto it = owners().find({defaultMessenger(), channel_});
  return it != owners().end() && it->second == token_.get();
}

bool NativeChannelBinding::hasOwner() const { return owners().contains({defaultMessenger(), channel_}); }

bool NativeChannelBinding::unbind() {
  // A superseded binding stops here, so it cannot remove the handler its successor installed.
  if (!isOwner()) return false;
  owners().erase({defaultMessenger(), channel_});
  setAsyncMethodHandler(channel_, {});
  return true;
}

}  // namespace velmor::native
