/*
 * Supplies media files to the shots without encoding them anew each time. Clips and stills are
 * made once per name in a temporary folder that lives as long as the process, and each request
 * copies the original to the wanted path. Tones come from the build's ffmpeg cache instead.
 */
#include "tour_media.hpp"

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include <QtCore/QTemporaryDir>
#include <support/media_fixtures.hpp>

#include "workspace_test_support.hpp"

namespace velmor::screenshots {

namespace {

namespace fs = std::filesystem;

// `make` writes the file it is given; it runs once for each name.
void copyMade(const std::string& name, const std::function<void(const fs::path&)>& make, const fs::path& file) {
  static QTemporaryDir folder;
  static std::map<std::string, fs::path> made;
  auto found = made.find(name);
  if (found == made.end()) {
    if (!folder.isValid()) throw std::runtime_error("cannot make a folder for the tour's media");
    const fs::path original = fs::path(folder.path().toStdString()) / name;
    make(original);
    // Recorded only after `make` returns, so if it throws, the next request tries again.
    found = made.emplace(name, original).first;
  }
  fs::copy_file(found->second, file, fs::copy_options::overwrite_existing);
}

}  // namespace

void copyClip(const fs::path& file) {
  // The extension is part of the key: clip.mp4 and clip.mov are made separately, each under its
  // own suffix.
  copyMade("clip" + file.extension().string(), [](const fs::path& f) { workspace::testing::makeClip(f); }, file);
}

void copyStill(const fs::path& file) {
  copyMade("still" + file.extension().string(), [](const fs::path& f) { workspace::testing::makeStill(f); }, file);
}

void copyTone(const fs::path& file) {
  // Made once for the build: the four tours use the same tone.
  const auto& made = ffmpeg::testing::cached_ffmpeg_output("tour_tone" + file.extension().string(),
                                                           {"-f", "lavfi", "-i", "sine=frequency=330:duration=2"});
  fs::copy_file(made, file, fs::copy_options::overwrite_existing);
}

}  // namespace velmor::screenshots
