/*
 * Builds each test's folder through the base class with one fixed label.
 */
#include "project_test_support.hpp"

namespace velmor::project::testing {

TemporaryFolder::TemporaryFolder() : test_folder::TemporaryFolder("velmor-project-test") {}

}  // namespace velmor::project::testing
