// Per-sequence undo records of the session and their replay.
#include <algorithm>

#include <velmor_editor/session/editor_session.hpp>

namespace velmor::editor {

namespace {
// A difference in one of these settings keys makes a replayed undo or redo announce changed
// project properties. Other keys are restored without that step.
constexpr const char* kPropertyKeys[] = {"renderSize", "projectFrameDuration", "outputColorSpace"};

// A missing key reads as a null value, so absent and explicitly null compare as equal in replay.
project::Json valueOf(const project::Json& settings, const char* key) {
  const auto it = settings.find(key);
  return it == settings.end() ? project::Json() : *it;
}
}  // namespace

// Recording discards the redo tail first. With three records and position 1, records 1 and 2 are
// erased, the new one lands at index 1 and the position becomes 2.
void EditorSession::record(const SequenceId& sequence, const project::FrozenJson& after,
                           const project::FrozenJson& before, bool layoutChanged) {
  std::vector<UndoRecord>& records = undoRecords_[sequence];
  const std::int64_t position = undoPosition(sequence);
  records.erase(records.begin() + position, records.end());
  records.push_back(UndoRecord{after, before, layoutChanged});
  undoPositions_[sequence] = position + 1;
}

std::int64_t EditorSession::undoPosition(const SequenceId& sequence) const {
  const auto it = undoPositions_.find(sequence);
  return it == undoPositions_.end() ? 0 : it->second;
}

// With no applied record left, the answer falls back to the kernel's own version index, so layout
// versions without a record can still be undone.
bool EditorSession::canUndo(const SequenceId& sequence) const {
  if (undoPosition(sequence) >= 1) return true;
  return saveSession_.timeline(sequence).currentIndex() >= 1;
}

// Once the sequence has a record list, the position alone decides, even at its end; the kernel's
// versions count only for a sequence that has none.
bool EditorSession::canRedo(const SequenceId& sequence) const {
  if (const auto it = undoRecords_.find(sequence); it != undoRecords_.end()) {
    return undoPosition(sequence) < static_cast<std::int64_t>(it->second.size());
  }
  const timeline::TimelineKernel& kernel = saveSession_.timeline(sequence);
  return kernel.currentIndex() + 1 < kernel.versions().size();
}

void EditorSession::undo(const SequenceId& sequence) {
  if (canUndo(sequence)) replay(sequence, true);
}

void EditorSession::redo(const SequenceId& sequence) {
  if (canRedo(sequence)) replay(sequence, false);
}

// The replaying_ flag must cover the whole commit and is cleared on both the normal and the
// throwing path, or later edits would still look like replays.
void EditorSession::replay(const SequenceId& sequence, bool undo) {
  replaying_ = true;
  try {
    commit(
        [&] {
          const UndoRecord* record = nullptr;
          const auto it = undoRecords_.find(sequence);
          const std::int64_t p = undoPosition(sequence);
          if (it != undoRecords_.end()) {
            const auto size = static_cast<std::int64_t>(it->second.size());
            // The position counts applied records: at p = 2, undo takes index 1 and redo takes
            // index 2.
            if (undo && p >= 1) record = &it->second[p - 1];
            if (!undo && p < size) record = &it->second[p];
          }
          if (record != nullptr) {
            undoPositions_[sequence] = undo ? p - 1 : p + 1;
            const project::FrozenJson& target = undo ? record->before : record->after;
            // Identity of the shared values is compared, not their content: a record whose before
            // and after are the same object carries no settings change.
            if (&record->before.value() != &record->after.value() && &target.value() != &settings_.value()) {
              const bool propertiesDiffer = std::ranges::any_of(kPropertyKeys, [&](const char* key) {
                return project::writeJson(valueOf(settings_.value(), key)) !=
                       project::writeJson(valueOf(target.value(), key));
              });
              settings_ = target;
              settingsDirty_ = true;
              if (propertiesDiffer) {
                applyProjectFrameDuration();
                didChangeProjectProperties();
              }
            }
          }
          // Without a record the step is a pure layout step; with one, the layout engine moves
          // only if the recorded edit moved it.
          if (record == nullptr || record->layout) {
            TimelineLayoutEngine& engine = layout(sequence);
            const LayoutApplyResult result = undo ? engine.undo() : engine.redo();
            didPublishLayout(sequence, result);
          }
        },
        sequence);
  } catch (...) {
    replaying_ = false;
    throw;
  }
  replaying_ = false;
}

}  // namespace velmor::editor
