/*
 * Starts the program in a fixed order: the updater, COM, the Qt application, then the main window
 * and the event loop. build_project gathers the engine's start options and entry arguments from
 * the environment and the command line, and HostWindow carries them to the engine.
 */
#include <velmor_runner/runner.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include <QApplication>
#include <QString>

#include <velmor_com/apartment.hpp>
#include <velmor_velopack/startup.hpp>

namespace velmor::runner {
namespace {

// A console comes with the terminal the program was started from; there is nothing to attach.
void attach_debug_console() {}

void run_updater_startup() {
  // Set before vpkc_app_run, so that the setting is in place when it runs.
  vpkc_app_set_auto_apply_on_startup(false);
  vpkc_app_run(nullptr);
}

ui_engine::EngineProject build_project(int argc, const char* const* argv) {
  auto project = ui_engine::EngineProject::beside("data");
  project.startOptions[0] = preview_texture_option(std::getenv("VELMOR_PREVIEW_TEXTURE"));
  project.entrypointArguments = command_line_arguments(argc, argv);
  return project;
}

}  // namespace

std::string utf8_or_empty(const char* text) {
  if (text == nullptr) return {};
  const QByteArray bytes = QByteArray::fromRawData(text, static_cast<qsizetype>(std::strlen(text)));
  // Decoding and encoding again gives the same bytes only for valid UTF-8.
  if (QString::fromUtf8(bytes).toUtf8() != bytes) return {};
  return std::string(text);
}

std::vector<std::string> command_line_arguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  // Starts past the program name. An invalid argument still yields an entry, so later ones keep
  // their positions.
  for (int i = 1; i < argc && argv != nullptr; ++i) arguments.push_back(utf8_or_empty(argv[i]));
  return arguments;
}

// Exactly "1" gives 0; null, "" and "10" give 2.
int preview_texture_option(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0 ? 0 : 2; }

int run_runner(int argc, char** argv, std::vector<PluginRegistration> plugins) {
  run_updater_startup();
  attach_debug_console();
  (void)com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
  // Qt removes the options it recognises from argc and argv here, so build_project below sees only
  // the rest.
  QApplication application(argc, argv);
  HostWindow window(build_project(argc, argv), std::move(plugins));
  if (!window.create_window("Velmor", {10, 10}, {1280, 720})) {
    std::cerr << "velmor: "
              << (window.failure_reason().empty() ? "cannot create the main window" : window.failure_reason())
              << std::endl;
    return 1;
  }
  // Set after creation, so that a failed create_window, which destroys its window, queues no quit.
  window.set_quit_on_close(true);
  window.show_window();
  const int status = QApplication::exec();
  com::CoUninitialize();
  return status;
}

}  // namespace velmor::runner
