#pragma once
// The program `velmor`: starts the updater, builds the UI engine's project from the folder "data"
// beside the program, creates the main window and runs the loop until the window is destroyed.

#include <string>
#include <vector>

#include <velmor_runner/host_window.hpp>
#include <velmor_ui_engine/engine.hpp>

namespace velmor::runner {

// The arguments after the program path; one that is not valid UTF-8 becomes "" in its place.
[[nodiscard]] std::vector<std::string> command_line_arguments(int argc, const char* const* argv);
// The text itself when it is valid UTF-8, else "".
[[nodiscard]] std::string utf8_or_empty(const char* text);

// The engine's first trailing start option from VELMOR_PREVIEW_TEXTURE: 0 for exactly "1",
// otherwise (unset included) 2.
[[nodiscard]] int preview_texture_option(const char* value);

// 0 after the loop ended normally, 1 when the main window could not be created (the reason goes to
// standard error as one line).
int run_runner(int argc, char** argv, std::vector<PluginRegistration> plugins = standard_plugins());

}  // namespace velmor::runner
