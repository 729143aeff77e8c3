#pragma once
// An output sink in memory: collects the lines written, and can be closed or made to fail.

#include <stdexcept>
#include <string>
#include <vector>

#include <velmor_mcp/stdio.hpp>

namespace velmor::mcp::testing {

class MemoryOutput : public McpOutput {
 public:
  void write(std::string_view bytes) override {
    if (closed_) throw std::runtime_error("output closed");
    bytes_.append(bytes);
  }
  async::Task<void> flush() override {
    if (closed_) throw std::runtime_error("output closed");
    ++flushes;
    co_return;
  }
  async::SharedFuture<> done() override { return done_.future(); }
  void close() {
    closed_ = true;
    if (!done_.isCompleted()) done_.complete();
  }
  // The complete lines written so far.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      if (bytes_[i] != '\n') continue;
      out.push_back(bytes_.substr(start, i - start));
      start = i + 1;
    }
    return out;
  }
  [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }
  int flushes = 0;

 private:
  std::string bytes_;
  bool closed_ = false;
  async::Completer<> done_;
};

}  // namespace velmor::mcp::testing
