#pragma once
// The structural (debug) form of a selection that composite messages embed: "Default",
// "Id { id: 7 }" or "Index { index: 2 }".

#include <string>

#include <velmor_playback_contract/wire_selection.hpp>

namespace velmor::media::detail {

[[nodiscard]] std::string selection_debug_text(const playback_contract::WireSelection& selection);

}  // namespace velmor::media::detail
