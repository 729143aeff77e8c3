#pragma once
// A whole sequence as one exchange-form object built from the entity writers: the header with the
// four lists, the form in which the repository hands a loaded sequence to decodeTimelineDto.
// Header-only so the fuzz target can share it.

#include <utility>

#include <velmor_project/persistence/timeline_codec.hpp>

namespace velmor::project::testing {

inline Json sequenceObject(const timeline::TimelineDto& dto) {
  Json storylines = Json::array(), elements = Json::array(), connections = Json::array(), transitions = Json::array();
  for (const auto& s : dto.storylines()) storylines.push_back(encodeStorylineDto(s));
  for (const auto& e : dto.elements()) elements.push_back(encodeElementDto(e));
  for (const auto& c : dto.connections()) connections.push_back(encodeConnectionDto(c));
  for (const auto& t : dto.transitions()) transitions.push_back(encodeTransitionDto(t));
  return ObjectWriter(8)
      .add("id", dto.id().value())
      .add("format", encodeTimelineFormat(dto.format()))
      .add("primaryStorylineId", dto.primaryStorylineId().value())
      .add("storylines", std::move(storylines))
      .add("elements", std::move(elements))
      .add("connections", std::move(connections))
      .add("transitions", std::move(transitions))
      .add("name", dto.name() ? Json(*dto.name()) : Json(nullptr))
      .done();
}

}  // namespace velmor::project::testing
