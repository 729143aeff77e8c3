// Which processing features the files on disk allow: the runtime root, the programs each feature
// needs and the model files below the resources root.
#include <velmor/integrations/runtime/processing_configuration.hpp>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime_test_support.hpp"
#include <velmor_async/manual_executor.hpp>

namespace velmor::integrations::runtime {
namespace {

using namespace testing;

// Makes the parent folders first, since an ofstream creates a file but not its folders. The file
// stays empty: for these tests it only has to exist.
void touchFile(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "";
}

class ConfigurationTest : public ::testing::Test {
 protected:
  // Lays out a complete runtime and every model file, so a test only removes what it wants to be
  // absent. The model folders come from modelPathsBelow, so the fixture follows the layout the
  // configuration itself defines.
  ConfigurationTest() {
    for (const char* program : {"bin/velmor-processing-worker", "bin/ffmpeg", "workers/asr/velmor-asr-worker",
                                "workers/translation/velmor-m2m100-worker", "workers/audio/velmor-audio-worker"}) {
      touchFile(runtimeRoot.path() / program);
    }
    const ProcessingModelPaths models = ProcessingConfiguration::modelPathsBelow(resources.path().string());
    for (const char* name : {"ggml-model.bin", "silero_vad.onnx"})
      touchFile(fs::path(models.transcriptionFolder) / name);
    for (const char* name : {"model.bin", "config.json", "shared_vocabulary.json", "sentencepiece.bpe.model"}) {
      touchFile(fs::path(models.translationFolder) / name);
    }
    touchFile(models.vocalSeparationModel);
    touchFile(models.backgroundRemovalModel);
  }

  [[nodiscard]] std::optional<ProcessingConfiguration> configuration() {
    return ProcessingConfiguration::configured(executor, {}, resources.path().string());
  }

  // Which of transcription, translation, vocal separation and background removal are offered.
  [[nodiscard]] std::vector<bool> offered() {
    // An empty vector stands for no configuration at all, which is a different result from four
    // falses, a configuration that offers nothing.
    const auto c = configuration();
    if (!c) return {};
    return {c->transcriptionModel.has_value(), c->translationModel.has_value(), c->vocalSeparationModel.has_value(),
            c->backgroundRemovalModel.has_value()};
  }

  // Sets the variable for one scope and unsets it at the end, also when an ASSERT leaves the test
  // early, so the root does not leak into the next test.
  struct RootVariable {
    explicit RootVariable(const std::string& value) { ::setenv("VELMOR_PROCESSING_ROOT", value.c_str(), 1); }
    ~RootVariable() { ::unsetenv("VELMOR_PROCESSING_ROOT"); }
  };

  async::ManualExecutor executor;
  TemporaryFolder runtimeRoot;
  TemporaryFolder resources;
};

// The removals add up, so their order matters: each expectation describes the tree after all the
// removals above it.
TEST_F(ConfigurationTest, EachFeatureNeedsItsProgramsAndModelFiles) {
  const RootVariable root(runtimeRoot.path().string());
  EXPECT_EQ(offered(), (std::vector<bool>{true, true, true, true}));
  const auto complete = configuration();
  ASSERT_TRUE(complete->processing);
  // Transcription needs two files and is named by its folder, with a closing slash; background
  // removal is named by its single file.
  EXPECT_EQ(complete->transcriptionModel, fileUri(resources.path() / "Processing/Transcription/whisper-turbo/1") + "/");
  EXPECT_EQ(complete->backgroundRemovalModel,
            fileUri(resources.path() / "Processing/BackgroundRemoval/birefnet-matting/1/model.onnx"));

  fs::remove(resources.path() / "Processing/Transcription/whisper-turbo/1/silero_vad.onnx");
  EXPECT_EQ(offered(), (std::vector<bool>{false, true, true, true})) << "no voice-activity model";
  fs::remove(runtimeRoot.path() / "bin/ffmpeg");
  // Transcription was already off, so what the loss of ffmpeg takes away here is vocal separation
  // and background removal.
  EXPECT_EQ(offered(), (std::vector<bool>{false, true, false, false})) << "without ffmpeg only translation";
  fs::remove(runtimeRoot.path() / "workers/translation/velmor-m2m100-worker");
  EXPECT_EQ(offered(), (std::vector<bool>{false, false, false, false}));
  fs::remove(runtimeRoot.path() / "bin/velmor-processing-worker");
  // Losing a feature's own worker still left a configuration with four empty features; losing this
  // program leaves none.
  EXPECT_FALSE(configuration()) << "no worker, no configuration";
}

TEST_F(ConfigurationTest, ARelativeRootOrResourcesRootOffersNothing) {
  // The working folder belongs to the whole process, so it is kept here and put back once the
  // relative root has been tried.
  const fs::path cwd = fs::current_path();
  fs::current_path(runtimeRoot.path());
  {
    const RootVariable relative(".");
    EXPECT_FALSE(configuration()) << "the programs are there, but the root is relative";
  }
  fs::current_path(cwd);
  // An empty resources root makes the model paths relative while the runtime root is absolute: a
  // configuration exists, but without a model.
  const auto none = ProcessingConfiguration::fromPaths(executor, ProcessingConfiguration::modelPathsBelow(""),
                                                       runtimeRoot.path().string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->transcriptionModel || none->translationModel || none->vocalSeparationModel ||
               none->backgroundRemovalModel);
  EXPECT_EQ(ProcessingConfiguration::bundledRuntimeRoot(),
            (fs::read_symlink("/proc/self/exe").parent_path() / "processing").string());
}

}  // namespace
}  // namespace velmor::integrations::runtime
