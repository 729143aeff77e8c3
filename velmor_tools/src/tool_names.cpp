/*
 * Gives each operation its published name by position and answers four yes-or-no questions by
 * membership in fixed sets. The schema builders use three of the answers to decide whether
 * expectedVersion is offered. The sets overlap, for example queryTranscription is both read-only
 * and a task operation, so the questions are independent. A new operation needs its name at the
 * matching position and an entry in each set that applies.
 */
#include <velmor_tools/tool_names.hpp>

#include <array>
#include <cstddef>

namespace velmor::tools {

namespace {

using Op = EditorOperation;

// In declaration order of EditorOperation.
constexpr std::array<std::string_view, editor::enumSize<EditorOperation>()> kToolNames{
    "tools.capabilities",
    "editor.verify",
    "backgroundRemoval.start",
    "backgroundRemoval.query",
    "backgroundRemoval.cancel",
    "timeline.query",
    "audio.analyze",
    "timeline.planBeatCuts",
    "media.query",
    "timeline.insert",
    "timeline.delete",
    "timeline.move",
    "timeline.trim",
    "timeline.undo",
    "timeline.redo",
    "clip.setTransform",
    "clip.setAudio",
    "clip.setSpeed",
    "mask.edit",
    "keyframe.edit",
    "timeline.split",
    "timeline.place",
    "project.setCanvas",
    "media.setColorInterpretation",
    "media.import",
    "project.export",
    "media.transcribe",
    "transcription.query",
    "transcription.cancel",
    "subtitle.translate",
    "subtitleTranslation.query",
    "subtitleTranslation.cancel",
    "subtitleTranslation.apply",
    "transcription.apply",
    "media.separateVocals",
    "vocalSeparation.query",
    "vocalSeparation.cancel",
    "vocalSeparation.apply",
    "caption.list",
    "captionTrack.create",
    "caption.addTranslations",
    "caption.add",
    "caption.query",
    "caption.set",
    "caption.split",
    "caption.merge",
    "caption.import",
    "caption.export",
    "selection.query",
    "selection.set",
    "media.rename",
    "media.remove",
    "timeline.deleteMany",
    "timeline.splitMany",
    "preview.query",
    "preview.play",
    "preview.pause",
    "preview.seek",
    "preview.retry",
    "keyframe.editMany",
    "clip.align",
    "project.save",
    "project.query",
    "project.create",
    "project.open",
    "timeline.list",
    "timeline.create",
    "timeline.open",
    "sequence.select",
    "sourcePreview.query",
    "sourcePreview.open",
    "sourcePreview.close",
    "sourcePreview.play",
    "sourcePreview.pause",
    "sourcePreview.seek",
};

// A linear scan, templated on N so that sets of different sizes share it.
template <std::size_t N>
constexpr bool contains(const std::array<Op, N>& set, Op operation) noexcept {
  for (const Op member : set) {
    if (member == operation) return true;
  }
  return false;
}

// The size must match the list. With fewer entries than 18 the rest would be filled with value 0,
// which is capabilities, and in the other sets that would silently reclassify it. Exporting
// captions counts as read-only here, while project.export does not.
constexpr std::array<Op, 18> kReadOnly{
    Op::verifyOutcomes,
    Op::queryBackgroundRemoval,
    Op::analyzeAudio,
    Op::planBeatCuts,
    Op::capabilities,
    Op::queryTimeline,
    Op::queryMedia,
    Op::queryPreview,
    Op::querySelection,
    Op::queryTranscription,
    Op::querySubtitleTranslation,
    Op::queryVocalSeparation,
    Op::listCaptions,
    Op::queryCaption,
    Op::exportCaptions,
    Op::queryProjects,
    Op::listTimelines,
    Op::querySource,
};

// property() leaves expectedVersion out for these. Three of them, queryProjects, listTimelines and
// querySource, are also read-only.
constexpr std::array<Op, 13> kApplication{
    Op::queryProjects, Op::createProject,  Op::openProject, Op::listTimelines, Op::createTimeline,
    Op::openTimeline,  Op::selectSequence, Op::querySource, Op::openSource,    Op::closeSource,
    Op::playSource,    Op::pauseSource,    Op::seekSource,
};

// Start, query and cancel for three kinds of work. Background removal is not among them, so its
// tools keep expectedVersion.
constexpr std::array<Op, 9> kTask{
    Op::startTranscription,       Op::queryTranscription,       Op::cancelTranscription,
    Op::startSubtitleTranslation, Op::querySubtitleTranslation, Op::cancelSubtitleTranslation,
    Op::startVocalSeparation,     Op::queryVocalSeparation,     Op::cancelVocalSeparation,
};

// Each entry is also in kReadOnly, but not the reverse: verifyOutcomes and exportCaptions are
// read-only and still get expectedVersion in their schemas.
constexpr std::array<Op, 9> kVersionless{
    Op::analyzeAudio, Op::planBeatCuts,   Op::capabilities, Op::queryTimeline, Op::queryMedia,
    Op::queryPreview, Op::querySelection, Op::listCaptions, Op::queryCaption,
};

}  // namespace

// The index is not checked, so the value must be a declared operation; a name inserted out of
// order would shift all the names after it.
std::string_view toolName(EditorOperation operation) noexcept {
  return kToolNames[static_cast<std::size_t>(operation)];
}

bool isReadOnlyOperation(EditorOperation operation) noexcept { return contains(kReadOnly, operation); }
bool isApplicationOperation(EditorOperation operation) noexcept { return contains(kApplication, operation); }
bool isTaskOperation(EditorOperation operation) noexcept { return contains(kTask, operation); }
bool isVersionlessQuery(EditorOperation operation) noexcept { return contains(kVersionless, operation); }

}  // namespace velmor::tools
