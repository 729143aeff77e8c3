/*
 * Prepares the process for tests that measure text. previewApplication returns a running
 * application as it is, or pins the fonts and then creates one, since fontconfig and Qt must find
 * the environment set before they start. The font configuration is written to a folder of this
 * process and removed at exit.
 */
#include "preview_application.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace velmor::preview::testing {

namespace {

constexpr const char* kFontsConf = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <alias binding="same"><family>Segoe UI</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias binding="same"><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
</fontconfig>
)";

const std::filesystem::path& fontsFolder() {
  // The process id keeps test processes running side by side out of each other's folder.
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("velmor-preview-fonts-" + std::to_string(::getpid()));
  return folder;
}

}  // namespace

void pinPreviewFonts() {
  static bool pinned = false;
  if (pinned) return;
  pinned = true;
  const std::filesystem::path& folder = fontsFolder();
  std::filesystem::create_directories(folder);
  // fontsFolder's static path was built before this registration, so it is destroyed after the
  // handler has run. The error_code overload keeps a failed removal from throwing during exit.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(fontsFolder(), ignored);
  });
  const std::filesystem::path file = folder / "fonts.conf";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // variable names it. FONTCONFIG_FILE replaces an existing value, while a QT_QPA_PLATFORM set by
  // the caller is kept.
  std::ofstream(file) << kFontsConf;
  ::setenv("FONTCONFIG_FILE", file.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

QGuiApplication& previewApplication() {
  if (auto* running = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return *running;
  static QGuiApplication* application = [] {
    pinPreviewFonts();
    // QGuiApplication keeps references to argc and argv, so they must live as long as it does;
    // hence the statics.
    static int argc = 1;
    static char name[] = "velmor_preview_tests";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  return *application;
}

}  // namespace velmor::preview::testing
