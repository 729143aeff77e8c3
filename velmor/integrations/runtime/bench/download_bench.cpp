// A 256 MiB model file from a loopback HTTP server: the processing resources' download (streamed to
// its file worker, hashed, verified and moved into place) against `curl -o /dev/null` of the same
// URL (aim: at least 0.7 of its speed).

#include <unistd.h>

#include "bench_ratios.hpp"
#include "http_test_server.hpp"
#include "process.hpp"
#include "runtime_test_support.hpp"
#include <velmor/integrations/runtime/processing_resources.hpp>
#include <velmor_async_qt/qt_executor.hpp>
#include <velmor_project/digest.hpp>

namespace velmor::integrations::runtime {
namespace {

using namespace testing;
constexpr std::int64_t kBytes = std::int64_t{256} << 20;

struct Served {
  Served() {
    std::string body(static_cast<std::size_t>(kBytes), '\0');
    // Takes bits 11 to 18 of each product, so the content varies: byte 0 is 0x00 and byte 1 is
    // 0xEF.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761U) >> 11);
    // Hashed before the body is moved into the server below, while the string still holds the
    // bytes.
    digest = project::sha256Hex(body);
    // The catalogue throws for an artifact the deployment does not place, so the other packages
    // need entries too, although only /model.onnx is served.
    for (const auto& [artifact, location] : defaultProcessingResourceDeployment()) {
      deployment[artifact] = {server.url("/" + artifact.first + "/" + artifact.second), location.sha256,
                              location.bytes};
    }
    deployment[{"birefnet-matting", "model.onnx"}] = {server.url("/model.onnx"), digest, kBytes};
    server.serve("/model.onnx", ServedFile{.body = std::move(body), .piece = 1 << 20});
  }
  HttpTestServer server;
  ProcessingResourceDeployment deployment;
  std::string digest;
};

Served& served() {
  static Served instance;
  return instance;
}

// Each iteration gets a fresh folder, because ensureAvailable returns an installed package without
// downloading it. Creating and loading the repository stay outside the measured time.
void repositoryDownload(benchmark::State& state) {
  async_qt::QtExecutor executor;
  for (auto _ : state) {
    state.PauseTiming();
    TemporaryFolder root;
    auto repository =
        ProcessingResourceRepository::create(executor, root.path() / "Downloads", root.path() / "Processing",
                                             defaultProcessingResourceCatalog(served().deployment));
    (void)finishOnQt(awaitFuture(repository->load()));
    state.ResumeTiming();
    const fs::path installed =
        finishOnQt(repository->ensureAvailable(ProcessingCapability::backgroundRemoval), std::chrono::minutes(5));
    benchmark::DoNotOptimize(installed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBytes);
}

void curlAnchor(benchmark::State& state) {
  const std::string url = served().server.url("/model.onnx");
  // Every pass starts a new process, so curl's startup counts too; the bytes are neither hashed
  // nor written to disk.
  for (auto _ : state) benchmark::DoNotOptimize(ffmpeg::testing::run_command({"curl", "-s", "-o", "/dev/null", url}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBytes);
}

// The iteration count and the wall clock become part of the benchmark names, which main must spell
// exactly. Wall time is needed because the work runs in a child process here and partly on a
// worker thread below.
BENCHMARK(curlAnchor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(repositoryDownload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace velmor::integrations::runtime

// The Qt application must exist before the repository's QtNetwork transfers start.
int main(int argc, char** argv) {
  (void)velmor::integrations::runtime::testing::testApplication();
  (void)velmor::integrations::runtime::served();
  return velmor::integrations::runtime::bench::runWithRatios(
      argc, argv,
      {{"repositoryDownload/iterations:5/real_time", "curlAnchor/iterations:5/real_time", ">= 0.7x speed", true}});
}
