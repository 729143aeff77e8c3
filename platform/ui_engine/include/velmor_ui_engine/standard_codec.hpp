#pragma once
// The standard binary codec of the UI engine's channels.
//
// Message codec: one value, a type byte followed by its payload.
//   0 null, 1 true, 2 false, 3 int32 (4 bytes LE), 4 int64 (8 bytes LE), 6 float64 (8 bytes LE,
//   aligned to an 8-byte offset from the start of the message by zero bytes), 7 UTF-8 text,
//   8 uint8 list, 9 int32 list, 10 int64 list, 11 float64 list, 14 float32 list (the element
//   data aligned to 4, 8, 8 and 4 bytes), 12 list, 13 map (key, value, key, value ...).
//   Sizes and counts: one byte below 254; else 254 and a uint16 LE; else 255 and a uint32 LE.
// Method codec: a call is the method name (text) followed by its arguments (any value); a reply
// envelope is 0 and the value, or 1 and the error code (text), message (text or null), details
// (any) and an optional stack trace (text or null).
//
// Decoding is strict: type 5 (the unused large-integer kind), an unknown type, a size that runs
// past the end or bytes left over after the value are errors. Nesting
// deeper than `maxDepth` is an error too, so a hostile message cannot exhaust the stack.
// Encoding throws std::length_error for a text, list or map of more than 2^32 - 1 elements,
// which the wire cannot size.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <velmor_ui_engine/channel_value.hpp>

namespace velmor::ui_engine {

struct CodecError {
  std::string message;
  std::size_t offset = 0;  // where in the message decoding stopped
};

template <class T>
using Decoded = std::expected<T, CodecError>;

class StandardMessageCodec {
 public:
  static constexpr int maxDepth = 256;

  [[nodiscard]] static ChannelBytes encode(const ChannelValue& value);
  // Appends to `out`; alignment is counted from the start of `out`, which is the message start.
  static void encodeInto(const ChannelValue& value, ChannelBytes& out);
  [[nodiscard]] static Decoded<ChannelValue> decode(std::span<const std::uint8_t> message);
};

struct MethodCall {
  std::string method;
  ChannelValue arguments;
};

// The error half of a reply envelope.
struct ChannelError {
  std::string code;
  std::optional<std::string> message;
  ChannelValue details;
  std::optional<std::string> stackTrace;
};

// A decoded reply envelope: a success value or an error.
using Envelope = std::expected<ChannelValue, ChannelError>;

class StandardMethodCodec {
 public:
  [[nodiscard]] static ChannelBytes encodeMethodCall(const MethodCall& call);
  [[nodiscard]] static Decoded<MethodCall> decodeMethodCall(std::span<const std::uint8_t> message);

  [[nodiscard]] static ChannelBytes encodeSuccessEnvelope(const ChannelValue& value);
  [[nodiscard]] static ChannelBytes encodeErrorEnvelope(const ChannelError& error);
  [[nodiscard]] static Decoded<Envelope> decodeEnvelope(std::span<const std::uint8_t> envelope);
};

}  // namespace velmor::ui_engine
