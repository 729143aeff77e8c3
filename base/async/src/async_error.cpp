/*
 * Gives the exception's destructor its one out-of-line definition here.
 */
#include <velmor_async/async_error.hpp>

namespace velmor::async {

AsyncException::~AsyncException() = default;

}  // namespace velmor::async
