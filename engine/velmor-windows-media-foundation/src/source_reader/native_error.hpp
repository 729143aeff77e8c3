#pragma once

#include <velmor_com/windows_error.hpp>
#include <velmor_playback_contract/media_error.hpp>

namespace velmor::windows_media_foundation {

// A failed Media Foundation call at `stage`, with the system's text for its code.
inline playback_contract::MediaError native_error(playback_contract::MediaFoundationStage stage, com::HRESULT code) {
  return playback_contract::MediaError::native(stage, com::capture_windows_error(code));
}

}  // namespace velmor::windows_media_foundation
