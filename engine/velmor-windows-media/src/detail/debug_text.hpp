#pragma once
// The structural (debug) forms that composite messages embed: a media error as its variant name
// with its payload, texts quoted with '"' and '\' escaped; a selection as "Default",
// "Id { id: 7 }" or "Index { index: 2 }".

#include <string>
#include <velmor_playback_contract/media_error.hpp>
#include <velmor_playback_contract/wire_selection.hpp>

namespace velmor::media::detail {

[[nodiscard]] std::string media_error_debug_text(const playback_contract::MediaError& error);
[[nodiscard]] std::string selection_debug_text(const playback_contract::WireSelection& selection);

}  // namespace velmor::media::detail
