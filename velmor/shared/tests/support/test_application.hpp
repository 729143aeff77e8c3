#pragma once
// The one QApplication of the shared views' test program, on the offscreen platform unless one is
// set.

class QApplication;

namespace velmor::shared::testing {

QApplication& testApplication();

}  // namespace velmor::shared::testing
