// The session's execution bindings and its media queries: how a clip's payload classifies, shows
// and sounds, its status and title, and the unavailable assets.

#include <algorithm>
#include <utility>

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_editor/session/media_preparation.hpp>
#include <velmor_execution/editor_execution.hpp>

namespace velmor::editor {

namespace {

// The session's hold on an execution it created: closing awaits its disposal.
class OwnedExecution final : public EditorExecutionBinding {
 public:
  explicit OwnedExecution(std::shared_ptr<execution::EditorExecution> execution) : execution_(std::move(execution)) {}
  async::SharedFuture<> disposal() override { return execution_->dispose(); }
  [[nodiscard]] const execution::EditorExecution* get() const noexcept { return execution_.get(); }

 private:
  // A second hold beside the one the caller gets: the execution lives on when the caller drops its
  // pointer, until the detach action takes this entry out.
  std::shared_ptr<execution::EditorExecution> execution_;
};

}  // namespace

// Builds the execution's host from the caller's callbacks, then stores the execution in
// executions_ and returns it too, so session and caller share it. The session's share ends when
// the execution calls detach.
std::shared_ptr<execution::EditorExecution> EditorSession::attachExecution(
    native_bridge::RenderToneMapping toneMapping, std::function<bool()> isHeld, EditorMediaProbe probe,
    std::function<std::optional<SequenceId>()> currentSequence, bool imageProbingAllowed,
    native_bridge::RuntimeSession& runtime, std::function<std::set<std::string>()> unavailableAssetIds) {
  checkOpen();
  // Held weakly and tested before any member is touched, because the detach action may run once
  // the session is gone and its captured this no longer points to anything.
  const std::weak_ptr<bool> alive = alive_;
  // Filled once the execution exists; the detach action finds its entry by it.
  auto self = std::make_shared<const execution::EditorExecution*>(nullptr);
  // The memo is created here, once, as the prepareMedia closure is built: all preparations of this
  // execution share it, while another attached execution gets its own.
  execution::EditorExecutionHost host{
      .isHeld = std::move(isHeld),
      .currentSequence = std::move(currentSequence),
      .prepareMedia =
          [this, probe = std::move(probe), imageProbingAllowed, unavailableAssetIds = std::move(unavailableAssetIds),
           memo = std::make_shared<EditorMediaMemo>()](const SequenceId& sequence,
                                                       const timeline::TimelineVersionRef& version) {
            // Asked again at each preparation, so a change in the unavailable assets reaches the
            // next one. An empty callback counts as no unavailable assets.
            std::set<std::string> unavailable = unavailableAssetIds ? unavailableAssetIds() : std::set<std::string>{};
            return async::SharedFuture<execution::EditorExecutionMedia>::from(
                prepareEditorMedia(probe, sequence, *this, imageProbingAllowed, std::move(unavailable), version, memo));
          },
      .detach =
          [this, alive, self] {
            if (alive.expired() || !*alive.lock()) return;
            // The list holds bindings of the base type. One that is not an OwnedExecution casts to
            // null and is passed over; the rest are matched by the address of their execution.
            const auto it = std::find_if(executions_.begin(), executions_.end(), [&](const auto& binding) {
              const auto* owned = dynamic_cast<const OwnedExecution*>(binding.get());
              return owned != nullptr && owned->get() == *self;
            });
            if (it == executions_.end()) return;
            // Called from inside the execution's own disposal: the last hold is released later.
            executor_.post([held = std::move(*it)] {});
            // The entry was emptied by the move into the posted closure, so erasing it destroys no
            // execution here.
            executions_.erase(it);
          },
  };
  auto created =
      std::make_shared<execution::EditorExecution>(executor_, *this, runtime, std::move(toneMapping), std::move(host));
  *self = created.get();
  // Stored only after self is filled, so a detach can find every entry made here. If the
  // constructor throws, nothing has been added.
  executions_.push_back(std::make_shared<OwnedExecution>(created));
  return created;
}

// Media queries.

timeline::layout::LayoutMediaLeafClass EditorSession::classify(const timeline::ElementRecord& record) const {
  using timeline::layout::LayoutMediaLeafClass;
  // Tested before the payload, so a gap is a gap whatever it refers to. An element with no
  // payload, or with one of another type than audio, ends as nonAudio.
  if (record.structure() == timeline::ElementStructure::gap) return LayoutMediaLeafClass::gap;
  if (record.payloadRef() && payloadType(record.payloadRef()->value()) == "audio") {
    return LayoutMediaLeafClass::audioOnly;
  }
  return LayoutMediaLeafClass::nonAudio;
}

// Only audioOnly is excluded, so a gap and an element without a payload both answer true.
// hasPicture is the stricter question: it wants content and a payload type that shows a picture.
bool EditorSession::hasVisual(const timeline::ElementRecord& record) const {
  return classify(record) != timeline::layout::LayoutMediaLeafClass::audioOnly;
}

bool EditorSession::hasAudio(const timeline::ElementRecord& record) const {
  if (!record.payloadRef()) return false;
  const std::optional<execution::EditorMediaBinding> binding = mediaBinding(record.payloadRef()->value());
  // This tests whether an index is present, not its value: a binding whose audio track index is 0
  // has audio. A video clip with a sound track therefore answers true here and in hasVisual.
  return binding && binding->audioTrackIndex;
}

std::optional<std::string> EditorSession::mediaStatus(const timeline::ElementRecord& record) const {
  if (!record.payloadRef()) return std::nullopt;
  const std::shared_ptr<const project::PayloadDocument> payload = payloadFor(record.payloadRef()->value());
  if (!payload || payload->assetIds().empty()) return std::nullopt;
  // Only the first asset of the payload decides. With assets a and b and only b listed as
  // unavailable, the clip has no status.
  const auto it = unavailableAssets_.find(payload->assetIds().front());
  if (it == unavailableAssets_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> EditorSession::contentTitle(const timeline::ElementRecord& record) const {
  if (!record.payloadRef()) return std::nullopt;
  const std::shared_ptr<const project::PayloadDocument> payload = payloadFor(record.payloadRef()->value());
  return payload ? payloadTitle(*payload) : std::nullopt;
}

std::optional<std::string> EditorSession::payloadTitle(const project::PayloadDocument& payload) {
  const char* key = nullptr;
  // The payload type picks the field that serves as title: text for captions and titles, name for
  // caption roles. Other types leave the key null and have no title. An empty string in the field
  // is still returned as a title.
  if (payload.type() == "caption" || payload.type() == "title") key = "text";
  if (payload.type() == "caption-role") key = "name";
  if (key == nullptr) return std::nullopt;
  const project::Json& data = payload.data().value();
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void EditorSession::setUnavailableAssets(std::map<std::string, std::string> assets) {
  // The map is replaced whole, so an asset left out of the new one becomes available again. An
  // equal map returns here and wakes no listener.
  if (assets == unavailableAssets_) return;
  unavailableAssets_ = std::move(assets);
  notifyListeners();
}

}  // namespace velmor::editor
