/*
 * Renders a wire selection as debug text by testing for an id, then an index; whatever remains is
 * "Default". Doubled braces in the formats print single ones.
 */
#include "debug_text.hpp"

#include <fmt/format.h>

namespace velmor::media::detail {

using playback_contract::WireSelection;

std::string selection_debug_text(const WireSelection& selection) {
  if (const auto* id = std::get_if<WireSelection::Id>(&selection.kind))
    return fmt::format("Id {{ id: {} }}", id->value);
  if (const auto* index = std::get_if<WireSelection::Index>(&selection.kind)) {
    return fmt::format("Index {{ index: {} }}", index->value);
  }
  return "Default";
}

}  // namespace velmor::media::detail
