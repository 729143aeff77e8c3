#include <velmor/app/app_lifecycle.hpp>

namespace velmor::app {

const providers::FutureProvider<std::monostate> applicationMcpConnectionProvider{
    "applicationMcpConnectionProvider",
    [](providers::Ref&) -> async::Task<std::monostate> { co_return std::monostate{}; }};

const providers::Provider<std::monostate> appUpdateLifecycleProvider{"appUpdateLifecycleProvider",
                                                                     [](providers::Ref&) { return std::monostate{}; }};

}  // namespace velmor::app
