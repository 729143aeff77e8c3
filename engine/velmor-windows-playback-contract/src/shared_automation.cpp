/*
 * Keeps an automation list as JSON in a shared node and parses it into entries on the first
 * request, after which later calls on that node reuse the result.
 */
#include <velmor_playback_contract/shared_automation.hpp>

namespace velmor::playback_contract {

SharedAutomation::SharedAutomation() {
  // Default-constructed objects share this one empty node instead of allocating their own.
  static const std::shared_ptr<const Node> empty = [] {
    auto node = std::make_shared<Node>();
    node->value = nlohmann::json::array();
    return node;
  }();
  node_ = empty;
}

SharedAutomation::SharedAutomation(nlohmann::json&& list) {
  auto node = std::make_shared<Node>();
  node->value = std::move(list);
  node_ = std::move(node);
}

SharedAutomation::SharedAutomation(const nlohmann::json& list) : SharedAutomation(nlohmann::json(list)) {}

SharedAutomation::SharedAutomation(const SharedJson& list) : SharedAutomation(list.get()) {}

const std::vector<SharedAutomation::Entry>& SharedAutomation::entries() const {
  std::call_once(node_->parsed, [node = node_.get()] {
    for (const nlohmann::json& item : node->value) {
      // Each entry points at its item inside node->value, so that array must stay unchanged once
      // parsed.
      node->entries.push_back(Entry{&item, automation_target(item), parse_automation(item)});
    }
  });
  return node_->entries;
}

bool operator==(const SharedAutomation& a, const SharedAutomation& b) noexcept {
  return a.node_ == b.node_ || a.get() == b.get();
}

}  // namespace velmor::playback_contract
