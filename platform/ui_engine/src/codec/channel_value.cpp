/*
 * Keeps a channel map as a run of key/value entries in the order they were added, with keys that
 * can be any channel value; looking up a text key walks the run from the front.
 */
#include <velmor_ui_engine/channel_value.hpp>

namespace velmor::ui_engine {

ChannelMap::ChannelMap() = default;
ChannelMap::ChannelMap(std::initializer_list<Entry> entries) : entries_(entries) {}
ChannelMap::ChannelMap(const ChannelMap&) = default;
ChannelMap::ChannelMap(ChannelMap&&) noexcept = default;
ChannelMap& ChannelMap::operator=(const ChannelMap&) = default;
ChannelMap& ChannelMap::operator=(ChannelMap&&) noexcept = default;
ChannelMap::~ChannelMap() = default;

const ChannelValue* ChannelMap::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : entries_) {
    if (const auto* text = k.as<std::string>(); text != nullptr && *text == key) return &v;
  }
  return nullptr;
}

// Replaces the value of the first entry with this text key, leaving its position; without a match
// the pair goes last.
void ChannelMap::set(std::string_view key, ChannelValue value) {
  for (auto& [k, v] : entries_) {
    if (const auto* text = k.as<std::string>(); text != nullptr && *text == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(ChannelValue(key), std::move(value));
}

// Doesn't look for an equal key, so duplicates can build up; find then returns the first.
void ChannelMap::append(ChannelValue key, ChannelValue value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

ChannelMap::Entry& ChannelMap::appendEmpty() { return entries_.emplace_back(); }

void ChannelMap::reserve(std::size_t n) { entries_.reserve(n); }

// Order counts: {a:1, b:2} differs from {b:2, a:1}.
bool operator==(const ChannelMap& a, const ChannelMap& b) { return a.entries_ == b.entries_; }

// The casts select the variant's own comparison; without them this operator would call itself.
bool operator==(const ChannelValue& a, const ChannelValue& b) {
  return static_cast<const ChannelValueVariant&>(a) == static_cast<const ChannelValueVariant&>(b);
}

}  // namespace velmor::ui_engine
