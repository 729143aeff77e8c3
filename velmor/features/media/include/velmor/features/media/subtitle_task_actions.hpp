#pragma once
// SubtitleTaskActions: the user's actions on one subtitle task of one session, one at a time:
// apply the recognised or the translated captions to a clip, retry, cancel. Its state is the
// outcome of the last action: running, its feedback, or its failure. A second action while one
// runs is dropped. A running action holds a views lease on the session and keeps its provider
// alive; a notifier disposed meanwhile publishes nothing. UI thread only.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <velmor/features/media/processing_targets.hpp>
#include <velmor_async/task.hpp>
#include <velmor_editor/session/processing_services.hpp>
#include <velmor_providers/providers.hpp>

namespace velmor::features::media {

enum class SubtitleActionKind : std::uint8_t { original, translation, retry, cancel };
// "SubtitleActionKind.original", …
[[nodiscard]] std::string toString(SubtitleActionKind kind);

struct SubtitleActionFeedback {
  SubtitleActionKind kind = SubtitleActionKind::original;
  std::optional<std::int64_t> cueCount;
  friend bool operator==(const SubtitleActionFeedback&, const SubtitleActionFeedback&) = default;
  // "SubtitleActionFeedback(kind: …, cueCount: …)".
  [[nodiscard]] std::string toString() const;
};

struct SubtitleActionException {
  SubtitleActionKind kind = SubtitleActionKind::original;
  std::exception_ptr cause;
  // Equal kinds and causes of the same kind, code and text.
  friend bool operator==(const SubtitleActionException& a, const SubtitleActionException& b);
  // "SubtitleActionException(kind: …, cause: …)".
  [[nodiscard]] std::string toString() const;
};

struct SubtitleActionsState {
  bool loading = false;
  std::optional<SubtitleActionFeedback> feedback;
  std::optional<SubtitleActionException> failure;
  friend bool operator==(const SubtitleActionsState&, const SubtitleActionsState&) = default;
};

// An element that can receive a task's captions.
struct SubtitleCandidate {
  std::string elementId;
  std::optional<std::string> name;
  friend bool operator==(const SubtitleCandidate&, const SubtitleCandidate&) = default;
};

struct SubtitleTaskKey {
  TimelineSessionKey session;
  std::string taskId;
  friend bool operator==(const SubtitleTaskKey&, const SubtitleTaskKey&) = default;
};
std::ostream& operator<<(std::ostream& out, const SubtitleTaskKey& key);

}  // namespace velmor::features::media

template <>
struct std::hash<velmor::features::media::SubtitleTaskKey> {
  std::size_t operator()(const velmor::features::media::SubtitleTaskKey& key) const noexcept {
    return std::hash<velmor::features::media::TimelineSessionKey>{}(key.session) * 31 +
           std::hash<std::string>{}(key.taskId);
  }
};

namespace velmor::features::media {

using SubtitleJob = std::shared_ptr<const velmor::editor::SubtitleBackgroundTask>;

class SubtitleTaskActions final : public providers::Notifier<SubtitleActionsState> {
 public:
  explicit SubtitleTaskActions(SubtitleTaskKey key);
  ~SubtitleTaskActions() override;
  SubtitleActionsState build(providers::Ref& ref) override;

  // `ApplyTranscription` (or, translated, `ApplySubtitleTranslation`) for the clip at the expected
  // version; the first new caption becomes the selection of the job's sequence's view.
  async::Task<void> apply(SubtitleJob job, std::string clipId, std::string expectedVersion, bool translated);
  async::Task<void> retry(SubtitleJob job);
  async::Task<void> cancel(SubtitleJob job);
  // The elements of the job's sequence whose media binding fits the recognition: its media (or,
  // translated, its source file) and its audio track.
  [[nodiscard]] std::vector<SubtitleCandidate> candidates(const SubtitleJob& job, bool translated) const;

 private:
  using Step = std::function<async::Task<std::optional<std::int64_t>>(EditorTimelineSession&)>;
  async::Task<void> run(SubtitleActionKind kind, Step step);

  SubtitleTaskKey key_;
  std::shared_ptr<bool> mounted_ = std::make_shared<bool>(false);
  std::optional<providers::Ref> ref_;
};

// "subtitleTaskActionsProvider", by (session, task id); disposed when unwatched and no action
// keeps it.
extern const providers::Family<SubtitleTaskKey, providers::NotifierProvider<SubtitleTaskActions>>
    subtitleTaskActionsProvider;

}  // namespace velmor::features::media
