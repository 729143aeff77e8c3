#pragma once
// Kernel records.
//
// ConnectionRecord: a connected element (target) attached to a point of its anchor element. Both
// times are ticks on their own element's time axis, so the target starts at anchorTime - targetTime
// on the anchor's axis. The record carries no side: that comes from the connection order. Records
// define no equality: comparing versions is the business of the difference queries.

#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/model/identifier.hpp>

#include <cstdint>
#include <optional>
#include <utility>

namespace velmor::timeline {

class ConnectionRecord {
 public:
  ConnectionRecord(ConnectionId id, ElementHandle anchor, ElementHandle target, std::int64_t anchorTime,
                   std::int64_t targetTime)
      : id_(std::move(id)), anchor_(anchor), target_(target), anchorTime_(anchorTime), targetTime_(targetTime) {}

  [[nodiscard]] const ConnectionId& id() const noexcept { return id_; }
  [[nodiscard]] ElementHandle anchor() const noexcept { return anchor_; }
  [[nodiscard]] ElementHandle target() const noexcept { return target_; }
  [[nodiscard]] std::int64_t anchorTime() const noexcept { return anchorTime_; }
  [[nodiscard]] std::int64_t targetTime() const noexcept { return targetTime_; }

  struct Changes {
    std::optional<ElementHandle> anchor{};
    std::optional<std::int64_t> anchorTime{};
    std::optional<std::int64_t> targetTime{};
  };
  // Keeps id and target; replaces whichever of the rest are given. Checks nothing.
  [[nodiscard]] ConnectionRecord copyWith(const Changes& changes) const {
    return ConnectionRecord(id_, changes.anchor.value_or(anchor_), target_, changes.anchorTime.value_or(anchorTime_),
                            changes.targetTime.value_or(targetTime_));
  }

 private:
  ConnectionId id_;
  ElementHandle anchor_;
  ElementHandle target_;
  std::int64_t anchorTime_;
  std::int64_t targetTime_;
};

}  // namespace velmor::timeline
