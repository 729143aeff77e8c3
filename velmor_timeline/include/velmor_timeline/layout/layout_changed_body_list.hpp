#pragma once
// LayoutChangedBodyList: the bodies a layout change names, as a list of its own and the runs of the
// scene delta it laid out.
//
// A ripple moves most bodies of a stack by one shift; the scene holds those as runs, so the list
// shares the scene's runs instead of naming each member again. Copies share both parts, held in one
// block: the engine keeps a list for every edit.

#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include <velmor_timeline/layout/layout_scene.hpp>
#include <velmor_timeline/layout/layout_types.hpp>

namespace velmor::timeline::layout {

// The bodies listed one by one (ascending) and the members of runs (ascending, none of them
// listed), read together in ascending identity order.
class LayoutChangedBodyList {
 public:
  // The lesser of the next listed body and the next member, a step each.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = LayoutBodyId;
    using difference_type = std::ptrdiff_t;
    using pointer = const LayoutBodyId*;
    using reference = const LayoutBodyId&;

    Iterator() = default;
    Iterator(std::span<const LayoutBodyId> listed, std::span<const LayoutBodyId> members) noexcept
        : listed_(listed.data()),
          listedEnd_(listed.data() + listed.size()),
          member_(members.data()),
          memberEnd_(members.data() + members.size()) {}

    const LayoutBodyId& operator*() const noexcept { return fromListed() ? *listed_ : *member_; }
    const LayoutBodyId* operator->() const noexcept { return &**this; }
    Iterator& operator++() noexcept {
      if (fromListed()) {
        ++listed_;
      } else {
        ++member_;
      }
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept {
      return a.listed_ == b.listed_ && a.member_ == b.member_;
    }

   private:
    [[nodiscard]] bool fromListed() const noexcept {
      return member_ == memberEnd_ || (listed_ != listedEnd_ && *listed_ < *member_);
    }
    const LayoutBodyId* listed_ = nullptr;
    const LayoutBodyId* listedEnd_ = nullptr;
    const LayoutBodyId* member_ = nullptr;
    const LayoutBodyId* memberEnd_ = nullptr;
  };
  using iterator = Iterator;
  using const_iterator = Iterator;
  using value_type = LayoutBodyId;

  LayoutChangedBodyList() = default;
  // listed ascending; runs' members must not be among them.
  explicit LayoutChangedBodyList(std::vector<LayoutBodyId> listed, LayoutSceneRuns runs = nullptr);

  [[nodiscard]] Iterator begin() const noexcept { return {listed(), members()}; }
  [[nodiscard]] Iterator end() const noexcept {
    const std::span<const LayoutBodyId> l = listed();
    const std::span<const LayoutBodyId> m = members();
    return {l.subspan(l.size()), m.subspan(m.size())};
  }
  [[nodiscard]] std::size_t size() const noexcept { return listed().size() + members().size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] bool contains(const LayoutBodyId& id) const noexcept;

  // The bodies listed one by one, without the runs' members.
  [[nodiscard]] std::span<const LayoutBodyId> listed() const noexcept {
    return parts_ != nullptr ? std::span<const LayoutBodyId>(parts_->listed) : std::span<const LayoutBodyId>();
  }
  [[nodiscard]] std::span<const LayoutSceneRun> runs() const noexcept {
    return parts_ != nullptr && parts_->runs != nullptr ? std::span<const LayoutSceneRun>(parts_->runs->runs)
                                                        : std::span<const LayoutSceneRun>();
  }
  [[nodiscard]] std::span<const LayoutBodyId> members() const noexcept {
    return parts_ != nullptr && parts_->runs != nullptr ? std::span<const LayoutBodyId>(parts_->runs->members)
                                                        : std::span<const LayoutBodyId>();
  }
  // Whether both hold the very same parts (a copy of one list).
  [[nodiscard]] bool isSharedWith(const LayoutChangedBodyList& other) const noexcept { return parts_ == other.parts_; }

  // The same bodies, in the same order.
  friend bool operator==(const LayoutChangedBodyList& a, const LayoutChangedBodyList& b) noexcept;
  friend bool operator==(const LayoutChangedBodyList& a, const std::vector<LayoutBodyId>& b) noexcept;

 private:
  struct Parts {
    std::vector<LayoutBodyId> listed;
    LayoutSceneRuns runs;
  };
  std::shared_ptr<const Parts> parts_;
};

}  // namespace velmor::timeline::layout
