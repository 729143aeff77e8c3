// A process that exports a clip through the runtime integration over the real engine, so that the
// tests can kill it mid-render or limit the size of the files it may write (a disk that fills).
//
//   velmor-export-child recoverable|plain <clip> <seconds> <destination URI> <operation id>
//                       [<file size limit in bytes>]
//
// Prints "published <URI>" and exits 0, or "failed <code>: <message>" and exits 1.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/resource.h>

#include "loopback_runtime_plugin.hpp"
#include "runtime_test_support.hpp"
#include <velmor/integrations/runtime/export_publication.hpp>
#include <velmor_async/manual_executor.hpp>
#include <velmor_editor/commands/result.hpp>
#include <velmor_ui_engine/engine_messenger.hpp>

namespace {

using namespace velmor;

int run(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: velmor-export-child recoverable|plain <clip> <seconds> <destination> <operation> [limit]\n";
    return 2;
  }
  if (argc >= 7) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = std::strtoull(argv[6], nullptr, 10);
    const rlimit bound{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &bound);
  }
  const std::string mode = argv[1];
  async::ManualExecutor executor;
  ui_engine::EngineMessenger* engine =
      ui_engine::EngineMessenger::create([&](std::function<void()> job) { executor.post(std::move(job)); });
  std::optional<native_bridge::testing::LoopbackRuntimePlugin> plugin{
      std::in_place, engine->platformEnd(), executor,
      native_bridge::testing::EngineLibrary::open(VELMOR_FFI_LIBRARY_PATH)};
  const native_bridge::VelmorRuntime runtime(engine->appEnd());
  int status = 1;
  {
    integrations::runtime::RuntimeEditorExport exports(executor, runtime);
    const auto plan = integrations::runtime::testing::clipPlan(argv[2], std::stoll(argv[3]));
    auto out = integrations::runtime::testing::watch(
        mode == "plain" ? exports.exportPlan(plan, argv[4]) : exports.exportRecoverable(plan, argv[4], argv[5]));
    executor.runUntil([&] { return out->done; }, std::chrono::minutes(10));
    try {
      if (!out->done) throw std::runtime_error("timed out");
      if (out->error) std::rethrow_exception(out->error);
      std::cout << "published " << *out->value << std::endl;
      status = 0;
    } catch (const editor::CommandRejected& e) {
      std::cout << "failed " << e.code() << ": " << e.what() << std::endl;
    } catch (const std::exception& e) {
      std::cout << "failed other: " << e.what() << std::endl;
    }
  }
  executor.runUntilIdle();
  plugin.reset();
  engine->shutdown();
  executor.runUntilIdle();
  return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
