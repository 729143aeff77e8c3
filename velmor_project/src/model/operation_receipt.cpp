/*
 * Builds an operation receipt; a result, when given, must be a writable JSON object.
 */
#include <velmor_project/model/operation_receipt.hpp>

namespace velmor::project {

TimelineOperationReceipt::TimelineOperationReceipt(const TimelineOperationReceiptArgs& args)
    : operationId_(args.operationId), fingerprint_(args.fingerprint) {
  if (args.result) result_ = freezeJson(*args.result);
}

}  // namespace velmor::project
