#include <velmor/app/app_lifecycle.hpp>

namespace velmor::app {

const providers::FutureProvider<std::monostate> applicationMcpConnectionProvider{
    "applicationMcpConnectionProvider",
    [](providers::Ref&) -> async::Task<std::monostate> { co_return std::monostate{}; }};

}  // namespace velmor::app
