#pragma once
// The client of the processing worker program, as the editor's task services hold it: a backend
// they store and pass on. Running tasks through it is the worker client's own business.

namespace velmor::native_bridge {

class VelmorProcessing {
 public:
  virtual ~VelmorProcessing() = default;
};

}  // namespace velmor::native_bridge
