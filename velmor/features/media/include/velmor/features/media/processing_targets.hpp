#pragma once
// What the processing tasks work on: the clip a caption generation or a background removal is for,
// and the timeline session as a key of the providers that follow one session.
//
// A session key compares by the session's identity (its control block), not by its address, so a
// key kept by a provider family after its session is gone never names a later session made at the
// same address; it holds the session weakly.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <velmor/workspace/editor_timeline_session.hpp>

namespace velmor::features::media {

using workspace::EditorTimelineSession;

struct TimelineSessionKey {
  std::weak_ptr<EditorTimelineSession> session;
  const EditorTimelineSession* address = nullptr;

  TimelineSessionKey() = default;
  explicit TimelineSessionKey(const std::shared_ptr<EditorTimelineSession>& s) : session(s), address(s.get()) {}
  [[nodiscard]] std::shared_ptr<EditorTimelineSession> lock() const noexcept { return session.lock(); }
  [[nodiscard]] bool is(const EditorTimelineSession* other) const noexcept {
    return other != nullptr && other == address && !session.expired();
  }
  friend bool operator==(const TimelineSessionKey& a, const TimelineSessionKey& b) noexcept {
    return a.address == b.address && !a.session.owner_before(b.session) && !b.session.owner_before(a.session);
  }
};

std::ostream& operator<<(std::ostream& out, const TimelineSessionKey& key);

namespace detail {

// The clip that receives generated captions, and the media and audio track they are made from.
struct TranscriptionClipTarget {
  workspace::SequenceId sequence;
  std::optional<std::string> clipId;
  std::string mediaId;
  std::optional<std::string> name;
  std::int64_t audioStream = 0;

  friend bool operator==(const TranscriptionClipTarget&, const TranscriptionClipTarget&) = default;
  // "TranscriptionClipTarget(sequence: …, clipId: …, mediaId: …, name: …, audioStream: …)".
  [[nodiscard]] std::string toString() const;
};

// The one visual clip whose background is removed.
struct BackgroundRemovalClipTarget {
  workspace::SequenceId sequence;
  std::string clipId;
  std::string mediaId;
  std::string name;

  friend bool operator==(const BackgroundRemovalClipTarget&, const BackgroundRemovalClipTarget&) = default;
  // "BackgroundRemovalClipTarget(sequence: …, clipId: …, mediaId: …, name: …)".
  [[nodiscard]] std::string toString() const;
};

[[nodiscard]] std::size_t hashOf(const TranscriptionClipTarget& target) noexcept;
[[nodiscard]] std::size_t hashOf(const BackgroundRemovalClipTarget& target) noexcept;

}  // namespace detail

}  // namespace velmor::features::media

template <>
struct std::hash<velmor::features::media::TimelineSessionKey> {
  std::size_t operator()(const velmor::features::media::TimelineSessionKey& key) const noexcept {
    return std::hash<const void*>{}(key.address);
  }
};
template <>
struct std::hash<velmor::features::media::detail::TranscriptionClipTarget> {
  std::size_t operator()(const velmor::features::media::detail::TranscriptionClipTarget& t) const noexcept {
    return velmor::features::media::detail::hashOf(t);
  }
};
template <>
struct std::hash<velmor::features::media::detail::BackgroundRemovalClipTarget> {
  std::size_t operator()(const velmor::features::media::detail::BackgroundRemovalClipTarget& t) const noexcept {
    return velmor::features::media::detail::hashOf(t);
  }
};
