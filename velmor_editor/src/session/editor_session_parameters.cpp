// Publishing property edits of one clip: its curves changed in one prepared edit, committed with
// the render targets the edit names.
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/engine/kernel_transaction.hpp>
#include <velmor_timeline/layout/layout_interval_edit.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor {

// Prepares the edit without publishing it. The caller must end the returned preview with commit or
// cancel, as publishParameters does.
LayoutConnectionEditPreview EditorSession::previewParameters(const SequenceId& sequence,
                                                             const timeline::ElementId& clip,
                                                             const std::vector<ParameterCurveDto>& curves,
                                                             const std::vector<std::string>& removals) {
  EditorTimelineAccess access = timeline(sequence);
  const std::optional<timeline::ElementHandle> handle = access.kernel.current()->sharedQuery().elementById(clip);
  if (!handle) throw timeline::StateFailure("Clip no longer exists");
  // The preview is computed against the scene projection of the published layout, so a sequence
  // that has none yet is refused before any transaction starts.
  const timeline::layout::TimelineLayoutComponentsRef components = access.layout.currentComponents();
  if (!components) throw timeline::StateFailure("Sequence has no published layout");
  const timeline::ElementHandle element = *handle;
  return timeline::layout::kLayoutIntervalEdit.preview(
      [&](timeline::TimelineTransaction& transaction) {
        // Removals run before the new curves are set, in the same transaction, so a curve named in
        // both lists is removed first and then set again.
        for (const std::string& id : removals) transaction.removeParameterCurve(element, id);
        for (const ParameterCurveDto& curve : curves) transaction.setParameterCurve(element, curve);
      },
      access.layout, access.kernel, components->sceneProjection());
}

// The curves and their render targets go through one commit, so both belong to the same published
// change.
void EditorSession::commitParameters(const SequenceId& sequence, LayoutConnectionEditPreview& preview,
                                     const std::map<std::string, std::string>& targets) {
  commit(
      [&] {
        // Comes before the settings are touched: if the layout edit throws, the targets stay as
        // they were.
        const LayoutApplyResult result = preview.commit();
        if (!targets.empty()) {
          project::Json settings = settings_.value();
          project::Json& map = settings["parameterTargets"];
          // Indexing creates a null entry when the settings have no targets yet; that, or any
          // other value that is not a map, is replaced by an empty map.
          if (!map.is_object()) map = project::Json::object();
          // Merges into the stored targets: with a and b stored, a call naming b and c overwrites
          // b, adds c and leaves a alone.
          for (const auto& [id, name] : targets) map[id] = name;
          (void)replaceSettings(settings);
        }
        didPublishLayout(sequence, result);
      },
      sequence);
}

void EditorSession::publishParameters(const SequenceId& sequence, const timeline::ElementId& clip,
                                      const std::vector<ParameterCurveDto>& curves,
                                      const std::vector<std::string>& remove,
                                      const std::map<std::string, std::string>& targets) {
  checkOpen(sequence);
  LayoutConnectionEditPreview preview = previewParameters(sequence, clip, curves, remove);
  try {
    commitParameters(sequence, preview, targets);
  } catch (...) {
    // Reached when any step of the commit throws, including the settings change after the layout
    // edit. The preview is cancelled and the caller still gets the original failure.
    preview.cancel();
    throw;
  }
}

// An unknown payload gives an empty type, which equals none of the names and so has no picture.
// Captions are not in the list, although they can have a title.
bool EditorSession::hasPicture(const timeline::ElementRecord& record) const {
  if (record.structure() != timeline::ElementStructure::content || !record.payloadRef()) return false;
  const std::optional<std::string> type = payloadType(record.payloadRef()->value());
  return type == "video" || type == "image" || type == "imageSequence" || type == "title";
}

// Unlike hasAudio, this asks for a content element first and resolves the binding directly against
// assetUris_. An empty result means no binding or no audio track; 0 is a real track index.
std::optional<std::int64_t> EditorSession::audioTrackIndex(const timeline::ElementRecord& record) const {
  if (record.structure() != timeline::ElementStructure::content || !record.payloadRef()) return std::nullopt;
  const std::shared_ptr<const project::PayloadDocument> payload = payloadFor(record.payloadRef()->value());
  const std::optional<execution::EditorMediaBinding> binding =
      execution::EditorMediaBinding::resolve(payload.get(), assetUris_);
  return binding ? binding->audioTrackIndex : std::nullopt;
}

}  // namespace velmor::editor
