/*
 * Removes the background from a video and publishes a QuickTime movie with alpha. Frames are
 * decoded by OpenCV, thinned to 12 a second, scaled down, matted one by one and piped as raw BGRA
 * to an ffmpeg child that encodes into a staging folder. The motion model lives across frames, so
 * they have to be matted in order. The movie is moved to the destination only after the encoder
 * has exited with success.
 */
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "engines.hpp"
#include "opencv.hpp"
#include <velmor_processing_worker/child_process.hpp>
#include <velmor_processing_worker/staged_output.hpp>
#include <velmor_processing_worker/task_failure.hpp>
#include <velmor_processing_worker/task_runner.hpp>

namespace velmor::processing_worker {
namespace remove_video_background_task {
namespace {

namespace fs = std::filesystem;

constexpr const char* backend = "birefnet";
constexpr double outputFps = 12;
constexpr int maximumDimension = 720;
// At 12 frames a second this is 300 seconds; anything later in the source is left out.
constexpr int maximumFrames = 3'600;

const std::string& text(const Json& operation, const char* key) {
  const auto found = operation.find(key);
  if (found == operation.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    invalidRequest(fmt::format("Invalid \"{}\"", key));
  }
  return found->get_ref<const std::string&>();
}

// The alpha of one frame: MOG2's moving pixels seed GrabCut as probable subject, the rest as
// probable background; without any, a centred rectangle seeds it.
cv::Mat matteOf(const cv::Mat& frame, cv::Ptr<cv::BackgroundSubtractorMOG2>& motion) {
  cv::Mat moving;
  // Shadow detection is off in the model passed in, so moving holds just 0 and 255. The call also
  // updates the model for the next frame.
  motion->apply(frame, moving);
  cv::Mat mask(frame.size(), CV_8UC1, cv::Scalar(cv::GC_PR_BGD));
  mask.setTo(cv::GC_PR_FGD, moving == 255);
  cv::Mat background;
  cv::Mat foreground;
  const int seeded = cv::countNonZero(moving == 255);
  // GrabCut needs samples of both subject and background to start from a mask. With no pixel
  // moving, or with all of them moving, one side would be empty.
  if (seeded > 0 && static_cast<std::size_t>(seeded) < frame.total()) {
    cv::grabCut(frame, mask, cv::Rect(), background, foreground, 2, cv::GC_INIT_WITH_MASK);
  } else {
    // A 720 x 404 frame gets margins of 36 and 20.
    const int mx = std::max(1, frame.cols / 20);
    const int my = std::max(1, frame.rows / 20);
    mask.setTo(cv::GC_BGD);
    cv::grabCut(frame, mask, cv::Rect(mx, my, frame.cols - 2 * mx, frame.rows - 2 * my), background, foreground, 2,
                cv::GC_INIT_WITH_RECT);
  }
  return (mask == cv::GC_FGD) | (mask == cv::GC_PR_FGD);
}

}  // namespace
}  // namespace remove_video_background_task

std::string removeVideoBackground(WorkerChannel& channel, const Json& operation) {
  using namespace remove_video_background_task;
  requireMembers(operation, {"type", "source", "destination", "model", "modelOptions", "options", "execution"});
  const std::string& source = text(operation, "source");
  const std::string& destination = text(operation, "destination");
  readModelManifest(text(operation, "model"), "grabcut");
  // An empty value is treated like an unset one.
  const char* ffmpeg = std::getenv("VELMOR_FFMPEG_EXECUTABLE");
  if (ffmpeg == nullptr || *ffmpeg == '\0') {
    throw TaskFailure("backendUnavailable", fmt::format("Processing backend {} is unavailable", backend), backend);
  }
  std::fprintf(stderr, "velmor-processing-worker: video background removal by MOG2-seeded GrabCut\n");

  cv::VideoCapture capture(source);
  if (!capture.isOpened()) invalidRequest("Cannot decode the source video");
  // Falls back to 12 when the container reports no frame rate, which also avoids a division by
  // zero below.
  const double sourceFps = capture.get(cv::CAP_PROP_FPS) > 0 ? capture.get(cv::CAP_PROP_FPS) : outputFps;
  const double frameCount = capture.get(cv::CAP_PROP_FRAME_COUNT);
  // 250 frames at 25 a second last 10 seconds and give 120. The lower bound of 1 keeps the
  // progress total above zero.
  const int total = std::clamp(static_cast<int>(frameCount / sourceFps * outputFps + 0.5), 1, maximumFrames);
  // Declared before the encoder, so on an exception the encoder object is destroyed first and the
  // folder is removed after it.
  StagedOutput output{fs::path(destination)};
  channel.progress("matting", 0, total);

  // Both stay empty until the first kept frame, because the encoder's command line needs the frame
  // size.
  std::optional<Pipe> frames;
  std::optional<ChildProcess> encoder;
  // A history of 120 kept frames covers ten seconds, since skipped frames do not reach the model.
  cv::Ptr<cv::BackgroundSubtractorMOG2> motion = cv::createBackgroundSubtractorMOG2(120, 16, false);
  const fs::path file = output.folder() / "matte.mov";
  int written = 0;
  cv::Mat frame;
  cv::Mat scaled;
  // At 24 frames a second, index 1 maps to output position 0, below the 1 frame already written,
  // and is skipped; index 2 maps to 1 and is kept. Stops are checked on skipped frames too.
  for (int index = 0; written < total && capture.read(frame); ++index) {
    channel.throwIfStopped();
    // Keep the source frames nearest to 12 a second.
    if (static_cast<int>(index * outputFps / sourceFps) < written) continue;
    // Never enlarges. 1920 x 1080 is scaled by 0.375 to 720 x 405, and rounding down to even sides
    // makes it 720 x 404.
    const double scale = std::min(1.0, static_cast<double>(maximumDimension) / std::max(frame.cols, frame.rows));
    const cv::Size size(std::max(2, static_cast<int>(frame.cols * scale) / 2 * 2),
                        std::max(2, static_cast<int>(frame.rows * scale) / 2 * 2));
    cv::resize(frame, scaled, size, 0, 0, cv::INTER_AREA);
    if (!encoder) {
      frames.emplace();
      // Raw video has no header: ffmpeg cuts the stream into frames by the size and pixel format
      // given here, so both must match the bytes written below. The rate "12" must change together
      // with outputFps.
      encoder.emplace(std::vector<std::string>{ffmpeg,
                                               "-nostdin",
                                               "-hide_banner",
                                               "-loglevel",
                                               "error",
                                               "-f",
                                               "rawvideo",
                                               "-pix_fmt",
                                               "bgra",
                                               "-s",
                                               fmt::format("{}x{}", size.width, size.height),
                                               "-r",
                                               "12",
                                               "-i",
                                               "-",
                                               "-c:v",
                                               "qtrle",
                                               "-pix_fmt",
                                               "argb",
                                               "-f",
                                               "mov",
                                               file.string()},
                      ChildProcess::Options{.standardInput = frames->read, .pipeOutput = false, .outputFd = -1});
      // This process must not count as a reader: if the encoder died, the pipe would fill and the
      // write would block instead of failing.
      frames->closeRead();
    } else if (size.width != scaled.cols || size.height != scaled.rows) {
      invalidRequest("Source video changes size");
    }
    cv::Mat rgba;
    cv::cvtColor(scaled, rgba, cv::COLOR_BGR2BGRA);
    std::vector<cv::Mat> planes;
    cv::split(rgba, planes);
    try {
      planes[3] = matteOf(scaled, motion);
    } catch (const cv::Exception& e) {
      throw TaskFailure("backendFailure", fmt::format("Matting failed: {}", e.what()), backend);
    }
    cv::merge(planes, rgba);
    // A freshly allocated matrix has no gaps between rows, so one pointer covers the frame: 720 x
    // 404 x 4 is 1,163,520 bytes.
    const auto* bytes = rgba.ptr<char>();
    std::size_t left = rgba.total() * 4;
    while (left > 0) {
      const ssize_t put = ::write(frames->write, bytes, left);
      if (put <= 0) throw TaskFailure("internalFailure", "The movie encoder stopped");
      bytes += put;
      left -= static_cast<std::size_t>(put);
    }
    ++written;
    channel.progress("matting", std::min(written, total), total);
  }
  // The file opened, but no frame could be read from it.
  if (!encoder) invalidRequest("Cannot decode the source video");
  // The encoder finishes its file only at the end of its input, so waiting with this end open
  // would never return.
  frames->closeWrite();
  if (encoder->wait() != 0) throw TaskFailure("internalFailure", "Cannot write the matte movie");
  // The total was an estimate; if fewer frames were decoded, this still brings progress to the
  // end.
  channel.progress("matting", total, total);
  channel.throwIfStopped();
  output.publishFile("matte.mov");
  return destination;
}

}  // namespace velmor::processing_worker
