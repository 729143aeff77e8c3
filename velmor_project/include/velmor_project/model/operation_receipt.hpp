#pragma once
// The durable answer of one journalled operation: its id (unique per timeline), the fingerprint
// of the request it answers, and its result once the operation has completed.

#include <optional>
#include <string>

#include <velmor_project/model/documents.hpp>

namespace velmor::project {

struct TimelineOperationReceiptArgs {
  std::string fingerprint;
  std::string operationId;
  std::optional<Json> result{};
};

class TimelineOperationReceipt {
 public:
  // The result, when given, is frozen (DocumentException as freezeJson).
  explicit TimelineOperationReceipt(const TimelineOperationReceiptArgs& args);

  [[nodiscard]] const std::string& operationId() const noexcept { return operationId_; }
  [[nodiscard]] const std::string& fingerprint() const noexcept { return fingerprint_; }
  [[nodiscard]] const std::optional<FrozenJson>& result() const noexcept { return result_; }

 private:
  std::string operationId_;
  std::string fingerprint_;
  std::optional<FrozenJson> result_;
};

}  // namespace velmor::project
