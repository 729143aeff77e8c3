/*
 * Cuts the subject out of a still image and publishes it as a PNG with an alpha channel. The
 * request is checked first, then the image is decoded, segmented by GrabCut from a rectangle,
 * given the result as alpha and written to a staging folder. Only the last step moves the file to
 * the destination, so a stop or failure before it leaves nothing there. Stops are noticed between
 * steps, not during GrabCut.
 */
#include <cstdio>

#include <fmt/format.h>

#include "engines.hpp"
#include "opencv.hpp"
#include <velmor_processing_worker/staged_output.hpp>
#include <velmor_processing_worker/task_failure.hpp>
#include <velmor_processing_worker/task_runner.hpp>

namespace velmor::processing_worker {
namespace remove_background_task {
namespace {

namespace fs = std::filesystem;

constexpr const char* backend = "birefnet";
constexpr int grabCutIterations = 5;

// The reference points into operation, which must outlive it.
const std::string& text(const Json& operation, const char* key) {
  const auto found = operation.find(key);
  if (found == operation.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    invalidRequest(fmt::format("Invalid \"{}\"", key));
  }
  return found->get_ref<const std::string&>();
}

}  // namespace
}  // namespace remove_background_task

std::string removeBackground(WorkerChannel& channel, const Json& operation) {
  using namespace remove_background_task;
  requireMembers(operation, {"type", "source", "destination", "model", "modelOptions", "output"});
  const std::string& source = text(operation, "source");
  const std::string& destination = text(operation, "destination");
  if (text(operation, "output") != "rgba") invalidRequest("Invalid \"output\"");
  readModelManifest(text(operation, "model"), "grabcut");
  std::fprintf(stderr, "velmor-processing-worker: background removal by GrabCut from a centred rectangle\n");

  StagedOutput output{fs::path(destination)};
  channel.progress("matting", 0, 3);
  // Forces three 8-bit channels, the layout grabCut requires; an alpha channel in the source is
  // dropped.
  const cv::Mat image = cv::imread(source, cv::IMREAD_COLOR);
  if (image.empty()) invalidRequest("Cannot decode the source image");
  // At 8 pixels the margin is 1 on each side, which leaves a 6-pixel rectangle.
  if (image.cols < 8 || image.rows < 8) invalidRequest("Source image is too small");
  channel.throwIfStopped();
  channel.progress("matting", 1, 3);
  // The subject is taken to fill the middle: everything outside a 5 % border may be it.
  const int marginX = std::max(1, image.cols / 20);
  const int marginY = std::max(1, image.rows / 20);
  // For 1920 x 1080 the margins are 96 and 54, and the rectangle is 1728 x 972.
  const cv::Rect subject(marginX, marginY, image.cols - 2 * marginX, image.rows - 2 * marginY);
  cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
  cv::Mat background;
  cv::Mat foreground;
  try {
    // In rectangle mode GrabCut fills the mask itself: outside is fixed background, inside is
    // probable subject that the iterations refine.
    cv::grabCut(image, mask, subject, background, foreground, grabCutIterations, cv::GC_INIT_WITH_RECT);
  } catch (const cv::Exception& e) {
    throw TaskFailure("backendFailure", fmt::format("Matting failed: {}", e.what()), backend);
  }
  channel.throwIfStopped();
  channel.progress("matting", 2, 3);
  // Comparisons yield 255 or 0, so the alpha is hard-edged. Certain and probable subject both
  // count as opaque.
  cv::Mat alpha = (mask == cv::GC_FGD) | (mask == cv::GC_PR_FGD);
  cv::Mat rgba;
  cv::cvtColor(image, rgba, cv::COLOR_BGR2BGRA);
  std::vector<cv::Mat> planes;
  cv::split(rgba, planes);
  // Replaces the opaque alpha that the conversion added. Colours under transparent pixels stay as
  // they were.
  planes[3] = alpha;
  cv::merge(planes, rgba);
  const fs::path file = output.folder() / "matte.png";
  if (!cv::imwrite(file.string(), rgba)) throw TaskFailure("internalFailure", "Cannot write the matte");
  channel.progress("matting", 3, 3);
  // Last chance to stop before the result becomes visible.
  channel.throwIfStopped();
  output.publishFile("matte.png");
  return destination;
}

}  // namespace velmor::processing_worker
