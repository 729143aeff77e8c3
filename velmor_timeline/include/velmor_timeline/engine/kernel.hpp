#pragma once
// TimelineKernel: one timeline as a history of immutable versions.
//
// Invariants:
// - A TimelineVersion is one complete state of the timeline reached through its 19 roots; roots are
//   persistent and shared with every other version wherever unchanged. A version never changes, so
//   any number of readers query any version without locks while the single writer derives new ones.
// - Versions are shared (TimelineVersionRef) and compared by identity; two versions belong to one
//   kernel exactly when their lineage tokens are identical.
// - The history is never empty; undo and redo only move the current index. A version made by the
//   writer is a preview outside the history until publishPreview records it while its base is
//   still current, which discards the redo tail. A failing operation changes nothing.
// - The kernel's identity and name never change after import; its format can be replaced in place.
// - The common edit (one element or one storyline changed) stores its change as one integer.
//
// Everything runs on the UI thread; the writer flag is a plain flag that refuses a second writer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <velmor_timeline/engine/anchor_connection_index.hpp>
#include <velmor_timeline/engine/arena.hpp>
#include <velmor_timeline/engine/changes.hpp>
#include <velmor_timeline/engine/handles.hpp>
#include <velmor_timeline/engine/kernel_records.hpp>
#include <velmor_timeline/engine/ownership_euler.hpp>
#include <velmor_timeline/engine/persistent_index.hpp>
#include <velmor_timeline/engine/persistent_radix.hpp>
#include <velmor_timeline/engine/rope_metrics.hpp>
#include <velmor_timeline/engine/rope_state.hpp>
#include <velmor_timeline/engine/storyline_record.hpp>
#include <velmor_timeline/engine/transition_record.hpp>
#include <velmor_timeline/model/dto.hpp>
#include <velmor_timeline/model/identifier.hpp>
#include <velmor_timeline/model/timeline_format.hpp>

namespace velmor::timeline {

class TimelineQuery;
class TimelineVersion;
class TimelineKernel;
class TimelineTransaction;
using TimelineVersionRef = std::shared_ptr<const TimelineVersion>;

// The storyline map of a version: storyline index to its record.
using StorylineMap = PersistentRadix<StorylineRecord>;
using StorylineIdIndex = PersistentHashIndex<std::string, StorylineHandle>;

// The 19 roots of a version, in declaration order.
struct VersionRoots {
  ElementArena elements;
  RopeState storylineRopes;
  OwnershipEulerState ownership;
  StorylineMap storylines;
  StorylineIdIndex storylineIds;
  PersistentOverlayIndex<ElementHandle> elementIds;
  // Connection id text to the target's handle.
  PersistentOverlayIndex<ElementHandle> connectionIds;
  // Packed key of a connected element to its connection.
  PersistentHandleIndex<ConnectionRecord> connectionsByTarget;
  // Packed key of an anchor to the connections anchored on it.
  PersistentHandleIndex<AnchorConnectionIndex> anchorIndexes;
  RopeState connectionOrderRopes;
  // Order key (storyline index * 2 + side) to the root page of that order.
  PersistentRadix<RopeRoot> connectionOrderRoots;
  PersistentHandleIndex<ConnectionReach> connectionReaches;
  std::int64_t smallestReachStart = 0;
  std::int64_t largestReachEnd = 0;
  PersistentOverlayIndex<TransitionRecord> transitions;
  // Boundary key to the id text of the transition on that boundary.
  PersistentHandleIndex<std::string> transitionBoundaries;
  std::int64_t retimedContainerCount = 0;
  StorylineHandle primaryStoryline = StorylineHandle(0, 1);
  std::int64_t storylineCount = 0;
};

// The full form of a version's change.
struct VersionChangeData {
  std::optional<std::int64_t> baseRevision;
  bool fullRebuild = false;
  std::uint32_t flags = 0;
  std::int64_t firstElement = -1;
  ChangedKeys furtherElements;
  std::int64_t firstStoryline = -1;
  ChangedKeys furtherStorylines;
  ChangedKeys connectionOrderKeys;
};

// The identity shared by every version of one kernel; compared by address only.
struct VersionLineage {};

class TimelineVersion : public std::enable_shared_from_this<TimelineVersion> {
 public:
  static constexpr std::int64_t ropeBranching = 32;
  using Change = std::variant<std::int64_t, std::shared_ptr<const VersionChangeData>>;

  TimelineVersion(std::int64_t revision, VersionRoots roots, std::shared_ptr<const VersionLineage> lineage,
                  bool preview, Change change);
  TimelineVersion(const TimelineVersion&) = delete;
  TimelineVersion& operator=(const TimelineVersion&) = delete;
  ~TimelineVersion();

  [[nodiscard]] std::int64_t revision() const noexcept { return revision_; }
  [[nodiscard]] const VersionRoots& roots() const noexcept { return roots_; }
  [[nodiscard]] const std::shared_ptr<const VersionLineage>& lineage() const noexcept { return lineage_; }
  [[nodiscard]] bool preview() const noexcept { return preview_; }
  [[nodiscard]] const Change& change() const noexcept { return change_; }
  [[nodiscard]] bool belongsWith(const TimelineVersion& other) const noexcept { return lineage_ == other.lineage_; }

  [[nodiscard]] std::int64_t connectionCount() const noexcept { return roots_.connectionsByTarget.length(); }
  [[nodiscard]] std::int64_t transitionCount() const noexcept { return roots_.transitions.length(); }
  // Absent only for the imported version.
  [[nodiscard]] std::optional<std::int64_t> baseRevision() const noexcept;

  // A fresh query each call, counting rope work into metrics (fresh zero counters when null).
  [[nodiscard]] TimelineQuery query(std::shared_ptr<RopeMetrics> metrics = nullptr) const;
  // One query per version, made on first use and kept; for callers that share it on one thread.
  [[nodiscard]] TimelineQuery& sharedQuery() const;
  // The change from the base version to this one.
  [[nodiscard]] TimelineChangeSet changeSet() const;

 private:
  std::int64_t revision_;
  VersionRoots roots_;
  std::shared_ptr<const VersionLineage> lineage_;
  bool preview_;
  Change change_;
  mutable std::unique_ptr<TimelineQuery> sharedQuery_;
};

namespace detail {
struct KernelWriterAccess;
}

// What the writer (or composition) hands to publish.
struct VersionPublication {
  VersionRoots roots{};
  std::int64_t baseRevision = 0;
  std::int64_t firstElement = -1;
  std::vector<std::int64_t> furtherElements{};
  std::int64_t firstStoryline = -1;
  std::vector<std::int64_t> furtherStorylines{};
  std::optional<std::vector<std::int64_t>> connectionOrderKeys{};
  bool connectionsChanged = false;
  bool connectionOrdersChanged = false;
  bool storylineMapChanged = false;
  bool transitionsChanged = false;
  bool record = false;
};

class TimelineKernel {
 public:
  // Validates the exchange form completely and builds the first version; all or nothing. Every
  // refusal is a TimelineFailure.
  [[nodiscard]] static TimelineKernel importDto(const TimelineDto& dto);

  TimelineKernel(const TimelineKernel&) = delete;
  TimelineKernel& operator=(const TimelineKernel&) = delete;
  TimelineKernel(TimelineKernel&&) noexcept = default;
  TimelineKernel& operator=(TimelineKernel&&) noexcept = default;

  [[nodiscard]] const SequenceId& id() const noexcept { return id_; }
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return name_; }
  [[nodiscard]] const TimelineFormat& format() const noexcept { return format_; }
  // Replaces the format in place (a TimelineFormat is valid by construction); no new version.
  void setFormat(const TimelineFormat& format) { format_ = format; }

  [[nodiscard]] const TimelineVersionRef& current() const noexcept { return versions_[currentIndex_]; }
  [[nodiscard]] TimelineVersionRef undoVersion() const;
  [[nodiscard]] TimelineVersionRef redoVersion() const;
  [[nodiscard]] const std::vector<TimelineVersionRef>& versions() const noexcept { return versions_; }
  [[nodiscard]] std::size_t currentIndex() const noexcept { return currentIndex_; }
  [[nodiscard]] std::int64_t nextRevision() const noexcept { return nextRevision_; }
  [[nodiscard]] bool writerActive() const noexcept { return writerActive_; }

  // Opens the single writer on a version of this kernel (also an unpublished preview). Checks in
  // order: ArgumentFailure "version belongs to another Kernel", StateFailure "only one writer
  // transaction is allowed". The writer flag is set once the transaction is built.
  [[nodiscard]] TimelineTransaction forkVersion(const TimelineVersionRef& version);

  const TimelineVersionRef& undo();
  const TimelineVersionRef& redo();
  // Records a preview based on the current version as the new current version.
  const TimelineVersionRef& publishPreview(const TimelineVersionRef& preview);
  // Joins two consecutive preview stages into one new preview based on the current version.
  [[nodiscard]] TimelineVersionRef composePreview(const TimelineVersionRef& first, const TimelineVersionRef& second);
  [[nodiscard]] TimelineChangeSet changesBetween(const TimelineVersionRef& from, const TimelineVersionRef& to) const;

  // The exchange form of a version of this kernel (default: the current one).
  [[nodiscard]] TimelineDto exportDto(const TimelineVersionRef& version = nullptr) const;
  // The exchange form of one live element.
  [[nodiscard]] ElementDto exportElementDto(ElementHandle element, const TimelineVersionRef& version = nullptr) const;
  // Whether the current version is the timeline the record describes, in export order.
  [[nodiscard]] bool matchesDto(const TimelineDto& dto) const;

 private:
  friend struct detail::KernelWriterAccess;

  TimelineKernel(SequenceId id, std::optional<std::string> name, TimelineFormat format, TimelineVersionRef first);

  [[nodiscard]] TimelineVersionRef publish(VersionPublication publication);
  void recordVersion(const TimelineVersionRef& version);
  [[nodiscard]] const TimelineVersionRef& versionOrCurrent(const TimelineVersionRef& version) const {
    return version ? version : current();
  }

  SequenceId id_;
  std::optional<std::string> name_;
  TimelineFormat format_;
  std::vector<TimelineVersionRef> versions_;
  std::size_t currentIndex_ = 0;
  std::int64_t nextRevision_ = 1;
  bool writerActive_ = false;
};

namespace detail {
// The kernel's steps for its single writer (the writer transaction and composition).
struct KernelWriterAccess {
  // A kernel whose only version is first (the import's last step).
  [[nodiscard]] static TimelineKernel make(SequenceId id, std::optional<std::string> name, TimelineFormat format,
                                           TimelineVersionRef first) {
    return TimelineKernel(std::move(id), std::move(name), std::move(format), std::move(first));
  }
  // forkVersion's checks and the writer flag: ArgumentFailure "version belongs to another Kernel",
  // then StateFailure "only one writer transaction is allowed".
  static void beginWriter(TimelineKernel& kernel, const TimelineVersion& version) {
    checkWriter(kernel, version);
    kernel.writerActive_ = true;
  }
  // The same checks without setting the flag.
  static void checkWriter(const TimelineKernel& kernel, const TimelineVersion& version);
  static void endWriter(TimelineKernel& kernel) noexcept { kernel.writerActive_ = false; }
  [[nodiscard]] static TimelineVersionRef publish(TimelineKernel& kernel, VersionPublication publication) {
    return kernel.publish(std::move(publication));
  }
  static void recordVersion(TimelineKernel& kernel, const TimelineVersionRef& version) {
    kernel.recordVersion(version);
  }
};
}  // namespace detail

}  // namespace velmor::timeline
