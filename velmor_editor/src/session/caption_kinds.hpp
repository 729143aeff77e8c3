#pragma once
// Caption kinds of elements, remembered as the caption reads find them: a read over a track of
// many cues then finds each cue's kind by its slot instead of hashing its payload id.
//
// A sequence's table holds for one timeline version and one count of documents put; a read on
// another version, or after a document was put, starts it afresh (a new stamp, no clearing). While
// the session holds types of payloads without documents, reads ask the tables for every element.
// UI thread only, as the session.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <velmor_editor/session/editor_session.hpp>
#include <velmor_timeline/engine/kernel_query.hpp>

namespace velmor::editor {

struct EditorSession::CaptionKinds {
  enum class Kind : std::uint8_t { none, caption, captionRole };

  // One sequence's kinds by element slot, each entry `stamp << 2 | kind`, valid while its stamp
  // is the table's.
  struct Table {
    std::weak_ptr<const timeline::TimelineVersion> version;
    std::int64_t payloadPuts = -1;
    std::uint32_t stamp = 0;
    std::vector<std::uint32_t> entries;
  };

  // The kinds of one version's elements for one read; the element must belong to that version.
  class Reader {
   public:
    Reader(EditorSession& session, const timeline::SequenceId& sequence, const timeline::TimelineQuery& query);
    [[nodiscard]] bool is(timeline::ElementHandle element, const timeline::ElementRecord& record, Kind kind);

   private:
    [[nodiscard]] Kind kindOf(const timeline::ElementRecord& record) const;

    const EditorSession& session_;
    Table* table_ = nullptr;  // none while types are held
  };

  // The type the session resolves a payload id to (held types first, then the documents); null
  // when it knows none.
  [[nodiscard]] static const std::string* typeOf(const EditorSession& session, const std::string& payloadId);

  std::map<timeline::SequenceId, Table> tables;
};

}  // namespace velmor::editor
