#pragma once
// TimelineDropPreparation: the notifier behind the drop targets of one sequence of an open
// timeline. While media hovers over the timeline it probes that media once; when the media is
// dropped it finishes the drop: it waits for the probe (at most 30 s), lets the target check its
// placement, imports a dropped file into the project, resolves the asset's media in the project,
// lets the target insert the clip and switches the preview to the timeline. It knows nothing of
// pixels, lanes or ticks: the target supplies placement and insertion.
//
// Every write of the state compares the generation its operation started under with the current
// one (`probe` and `reset` raise it), so superseded operations never touch the state; the
// operations of the current generation can be awaited together (`waitForCompletion`), which the
// target does before it releases a native drag session. UI thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <velmor/integrations/platform/external_media_file.hpp>
#include <velmor/shared/prepared_media.hpp>
#include <velmor/workspace/editor_timeline_session.hpp>
#include <velmor_async/shared_future.hpp>
#include <velmor_async/task.hpp>
#include <velmor_native_bridge/model/media.hpp>
#include <velmor_project/model/documents.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::timeline {

using integrations::platform::LocalMediaFile;
using project::AssetDocument;

// What is dropped: a project asset from the media browser or a file from the operating system.
// Equal when of one kind holding the same object.
class TimelineDropSource {
 public:
  [[nodiscard]] static TimelineDropSource asset(AssetDocument asset);
  [[nodiscard]] static TimelineDropSource file(LocalMediaFile file);

  [[nodiscard]] const AssetDocument* asset() const noexcept { return asset_.get(); }
  [[nodiscard]] const LocalMediaFile* file() const noexcept { return file_.get(); }
  friend bool operator==(const TimelineDropSource& a, const TimelineDropSource& b) noexcept {
    return a.asset_ == b.asset_ && a.file_ == b.file_;
  }

 private:
  std::shared_ptr<const AssetDocument> asset_;
  std::shared_ptr<const LocalMediaFile> file_;
};

struct PreparedTimelineMedia {
  TimelineDropSource source;
  std::shared_ptr<const native_bridge::MediaReference> media;
  std::shared_ptr<const shared::PreparedMediaMetadata> metadata;
  // Sources equal, media and metadata the same objects.
  friend bool operator==(const PreparedTimelineMedia& a, const PreparedTimelineMedia& b) noexcept {
    return a.source == b.source && a.media == b.media && a.metadata == b.metadata;
  }
};

// One asynchronous field: loading, data (with a value, or none) or error.
template <class T>
struct DropPhase {
  enum class Kind : std::uint8_t { loading, data, error };
  Kind kind = Kind::data;
  std::optional<T> value;
  std::exception_ptr error;

  [[nodiscard]] static DropPhase idle() { return {}; }
  [[nodiscard]] static DropPhase loading() { return {Kind::loading, std::nullopt, nullptr}; }
  [[nodiscard]] static DropPhase data(T value) { return {Kind::data, std::move(value), nullptr}; }
  [[nodiscard]] static DropPhase failed(std::exception_ptr error) { return {Kind::error, std::nullopt, error}; }
  [[nodiscard]] bool isLoading() const noexcept { return kind == Kind::loading; }
  [[nodiscard]] bool hasError() const noexcept { return kind == Kind::error; }
  friend bool operator==(const DropPhase&, const DropPhase&) = default;
};

struct Done {
  friend bool operator==(Done, Done) noexcept { return true; }
};

struct TimelineDropState {
  DropPhase<std::shared_ptr<const PreparedTimelineMedia>> preparation;
  DropPhase<Done> commit;
  [[nodiscard]] static TimelineDropState idle() { return {}; }
  // The prepared media, when the preparation holds some.
  [[nodiscard]] const PreparedTimelineMedia* prepared() const noexcept {
    return preparation.kind == decltype(preparation)::Kind::data && preparation.value && *preparation.value
               ? preparation.value->get()
               : nullptr;
  }
  friend bool operator==(const TimelineDropState&, const TimelineDropState&) = default;
};

// (project id, session, sequence); sessions compare by their random id, so a new session at a
// freed one's address is another key. The session is held weakly: the family keeps its keys.
struct TimelineDropKey {
  std::string projectId;
  std::weak_ptr<workspace::EditorTimelineSession> session;
  std::string sessionId;
  workspace::SequenceId sequence;

  TimelineDropKey(std::string projectId, const std::shared_ptr<workspace::EditorTimelineSession>& session,
                  workspace::SequenceId sequence);
  friend bool operator==(const TimelineDropKey& a, const TimelineDropKey& b) noexcept {
    return a.projectId == b.projectId && a.sessionId == b.sessionId && a.sequence == b.sequence;
  }
};
std::ostream& operator<<(std::ostream& out, const TimelineDropKey& key);

}  // namespace velmor::features::timeline

template <>
struct std::hash<velmor::features::timeline::TimelineDropKey> {
  std::size_t operator()(const velmor::features::timeline::TimelineDropKey& key) const noexcept;
};

namespace velmor::features::timeline {

class TimelineDropPreparation final : public providers::Notifier<TimelineDropState> {
 public:
  // How long a commit waits for a running probe (the runtime's calls have no time-out of their
  // own); then it fails with mediaReadFailed.
  static constexpr std::chrono::seconds kProbeWait{30};

  using InsertCallback = std::function<async::Task<void>(AssetDocument asset, native_bridge::MediaReference media)>;

  explicit TimelineDropPreparation(TimelineDropKey key) : key_(std::move(key)) {}
  ~TimelineDropPreparation() override { *lifetime_ = false; }
  TimelineDropState build(providers::Ref& ref) override;

  // Starts preparing the source, replacing any earlier preparation. Never fails: a failed probe
  // is the state's error.
  async::SharedFuture<> probe(TimelineDropSource source);
  // Finishes the drop of the prepared media; fails with the drop's failure. While a commit runs
  // it returns a finished completion and does nothing else.
  async::SharedFuture<> commit(InsertCallback insert, std::function<bool()> isCurrent,
                               std::function<void()> checkPlacement);
  // Abandons the preparation; the state becomes idle after the current job, unless a newer probe
  // started first.
  void reset();
  // Finishes when every probe and commit of the current generation has finished.
  async::SharedFuture<> waitForCompletion() const;

  [[nodiscard]] const std::string& projectId() const noexcept { return key_.projectId; }
  [[nodiscard]] std::shared_ptr<workspace::EditorTimelineSession> session() const { return key_.session.lock(); }
  [[nodiscard]] std::int64_t generation() const noexcept { return generation_; }

 private:
  [[nodiscard]] bool alive() const noexcept { return token_.alive(); }
  // Alive, the session open, and the project and timeline the ones shown.
  [[nodiscard]] bool active() const;
  void track(std::int64_t generation, const async::SharedFuture<>& operation);
  async::Task<void> runProbe(TimelineDropSource source, std::int64_t generation);
  async::Task<std::shared_ptr<const PreparedTimelineMedia>> load(TimelineDropSource source);
  async::Task<void> runCommit(std::int64_t generation, InsertCallback insert, std::function<bool()> isCurrent,
                              std::function<void()> checkPlacement);
  async::Task<void> commitSteps(std::int64_t generation, const InsertCallback& insert,
                                const std::function<bool()>& current, const std::function<void()>& checkPlacement);
  async::Task<AssetDocument> importedAsset(const LocalMediaFile& file);
  void setPreparation(DropPhase<std::shared_ptr<const PreparedTimelineMedia>> preparation);
  void setCommit(DropPhase<Done> commit);

  TimelineDropKey key_;
  mutable std::optional<providers::Ref> ref_;
  providers::AliveToken token_;
  std::int64_t generation_ = 0;
  async::SharedFuture<> probing_;
  std::map<std::int64_t, std::map<std::uint64_t, async::SharedFuture<>>> pending_;
  std::uint64_t nextTracked_ = 0;
  std::shared_ptr<bool> lifetime_ = std::make_shared<bool>(true);
};

// "timelineDropPreparationProvider", disposed when unwatched (but never while a probe or a commit
// keeps it alive).
extern const providers::Family<TimelineDropKey, providers::NotifierProvider<TimelineDropPreparation>>
    timelineDropPreparationProvider;

}  // namespace velmor::features::timeline
