/*
 * Creates the QApplication on the first call and returns that same object ever after.
 */
#include "test_application.hpp"

#include <cstdlib>

#include <QtWidgets/QApplication>

namespace velmor::shared::testing {

QApplication& testApplication() {
  // QApplication keeps references to argc and argv, so both must outlive it.
  static int argc = 1;
  static char name[] = "velmor_shared_tests";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace velmor::shared::testing
