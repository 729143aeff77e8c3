#pragma once
// Steps shared by the caption operations: payload types of elements, new caption documents, UTF-16
// positions in UTF-8 texts, and the publication of an edit that brings new documents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../commands/rejection.hpp"
#include <velmor_editor/session/caption_editing.hpp>
#include <velmor_editor/session/editor_session.hpp>
#include <velmor_project/digest.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>
#include <velmor_timeline/layout/layout_connection_edit.hpp>
#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor::detail {

inline constexpr const char* kCaptionType = "caption";
inline constexpr const char* kCaptionRoleType = "caption-role";

// Whether the record's payload resolves, as the session resolves it, to a document of `type`.
// Read for every member of a track, so it looks the tables up in place, copying nothing.
[[nodiscard]] bool hasPayloadType(const EditorSession& session, const timeline::ElementRecord& record,
                                  std::string_view type);

// The element an id names in the version; none also for a text that is no identifier, since no
// element can carry it (a refusal then says the element is missing, as for any unknown id).
[[nodiscard]] inline std::optional<timeline::ElementHandle> elementNamed(const timeline::TimelineQuery& query,
                                                                         const std::string& id) {
  try {
    return query.elementById(timeline::ElementId(id));
  } catch (const timeline::ArgumentFailure&) {
    return std::nullopt;
  }
}

// A fresh "caption" document holding the caption.
[[nodiscard]] inline project::PayloadDocument captionDocument(const EditorCaption& caption) {
  return project::PayloadDocument(project::randomUuidV4(), kCaptionType, caption.toJson());
}

// The number of UTF-16 code units of a UTF-8 text: a 4-byte sequence is a surrogate pair.
[[nodiscard]] std::int64_t utf16Length(std::string_view text) noexcept;

// The byte offset of UTF-16 position `units`, or none when it falls inside a surrogate pair, is
// negative or lies past the end.
[[nodiscard]] std::optional<std::size_t> utf8OffsetOfUtf16(std::string_view text, std::int64_t units) noexcept;

// Each code point's first byte offset, in order.
[[nodiscard]] std::vector<std::size_t> codePointOffsets(std::string_view text);

// The text without the spaces, tabs and line breaks at its start (or end).
[[nodiscard]] std::string trimmedStart(std::string_view text);
[[nodiscard]] std::string trimmedEnd(std::string_view text);

}  // namespace velmor::editor::detail

namespace velmor::editor {

template <class Prepare>
void EditorCaptionEditing::publishWithDocuments(const timeline::SequenceId& sequence,
                                                const std::vector<project::PayloadDocument>& documents,
                                                Prepare&& prepare) {
  for (const project::PayloadDocument& document : documents) {
    session_.heldPayloadTypes_.insert_or_assign(document.id(), document.type());
  }
  // Once published the documents answer for their own types; unpublished, the ids stay unknown.
  const auto release = [&]() noexcept {
    for (const project::PayloadDocument& document : documents) session_.heldPayloadTypes_.erase(document.id());
  };
  std::optional<timeline::layout::LayoutConnectionEditPreview> preview;
  try {
    preview.emplace(std::forward<Prepare>(prepare)());
    publishCaptionPayloads(sequence, *preview, documents);
  } catch (...) {
    if (preview) preview->cancel();
    release();
    throw;
  }
  release();
}

}  // namespace velmor::editor
