#pragma once
// The engines a task runs; each throws TaskFailure or TaskStopped when it does not complete.

#include <velmor_processing_worker/worker_channel.hpp>

namespace velmor::processing_worker {

// Publishes the two stems and their manifest; returns the destination path as given.
std::string separateVocals(WorkerChannel& channel, const Json& operation);

// Publishes the translated documents cue by cue; returns the destination path as given.
std::string translateSubtitles(WorkerChannel& channel, const Json& operation);

// Publishes the transcript and its subtitles, sending each cue live as it closes.
std::string transcribeAudio(WorkerChannel& channel, const Json& operation);

// Publishes the image with its background made transparent (PNG RGBA).
std::string removeBackground(WorkerChannel& channel, const Json& operation);

// Publishes the video with its background made transparent (qtrle argb in a .mov).
std::string removeVideoBackground(WorkerChannel& channel, const Json& operation);

}  // namespace velmor::processing_worker
