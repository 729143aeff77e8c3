#pragma once
// The one QApplication of the bench tests (offscreen), and reading a result file.

#include <filesystem>
#include <string>

#include <QtWidgets/QApplication>

namespace velmor::diagnostics::benches::testing {

QApplication& benchApplication();
// The whole file, or empty when it is missing.
std::string readAll(const std::filesystem::path& path);

}  // namespace velmor::diagnostics::benches::testing
