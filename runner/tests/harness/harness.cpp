// The runner's start-up with probe plug-ins between the program's own: each probe prints
// "destroyed <name>" when the engine destroys it, so the order of teardown shows on standard
// output.

#include <cstdio>
#include <memory>
#include <string>

#include <velmor_runner/runner.hpp>

namespace {

using namespace velmor;

class Probe final : public ui_engine::Plugin {
 public:
  explicit Probe(std::string name) : name_(std::move(name)) {}
  ~Probe() override {
    std::printf("destroyed %s\n", name_.c_str());
    std::fflush(stdout);
  }

 private:
  std::string name_;
};

runner::PluginRegistration probe(const std::string& name) {
  return {name, [name](ui_engine::PluginRegistrarRef registrar) {
            std::printf("registered %s\n", name.c_str());
            registrar->AddPlugin(std::make_unique<Probe>(name));
          }};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<runner::PluginRegistration> plugins = {probe("probe-0")};
  int index = 1;
  for (auto& plugin : runner::standard_plugins()) {
    const std::string name = plugin.name;
    plugins.push_back({name, [name, inner = plugin.registerWithRegistrar](ui_engine::PluginRegistrarRef registrar) {
                         std::printf("registered %s\n", name.c_str());
                         inner(registrar);
                       }});
    plugins.push_back(probe("probe-" + std::to_string(index++)));
  }
  const int status = runner::run_runner(argc, argv, std::move(plugins));
  std::printf("status %d\n", status);
  return status;
}
