/*
 * Encodes channel values, method calls and reply envelopes to a tagged binary form and decodes
 * them again. Sizer works out the length, Writer appends the bytes, and Reader walks them back
 * with bounds checks. The three must agree on tags, counts and padding, so a change to one layout
 * touches all of them. Padding is counted from the start of the buffer, so a value's bytes depend
 * on its offset. Decoding reports the first failure with a byte offset and refuses trailing bytes.
 */
#include <velmor_ui_engine/standard_codec.hpp>

#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

namespace velmor::ui_engine {
namespace {

// Numbers are copied to and from the buffer as they lie in memory, which matches the wire only in
// this byte order.
static_assert(std::endian::native == std::endian::little, "the wire form is little-endian");

// These numbers are the wire format itself: changing one makes existing messages unreadable.
// peekMethodName in the messenger also relies on text being 7.
enum Type : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  // Writer doesn't produce this tag, and Reader refuses it by name.
  kLargeInt = 5,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

class Writer {
 public:
  explicit Writer(ChannelBytes& out) : out_(out) {}

  void byte(std::uint8_t b) { out_.push_back(b); }
  void raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }
  template <class T>
  void scalar(T v) {
    raw(&v, sizeof v);
  }
  // Counts take one, three or five bytes. 253 is the single byte FD; 254 becomes FE FE 00, because
  // FE and FF are reserved as prefixes; 70000 becomes FF 70 11 01 00.
  void size(std::size_t n) {
    if (n < 254) {
      byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
      byte(254);
      scalar(static_cast<std::uint16_t>(n));
    } else if (n <= 0xFFFFFFFFu) {
      byte(255);
      scalar(static_cast<std::uint32_t>(n));
    } else {
      throw std::length_error("value too large for the standard codec: more than 2^32 - 1 elements");
    }
  }
  // Pads with zeros to a multiple of `to`, measured from the start of the whole buffer. In a
  // success envelope holding a double, the kind is at 0 and the tag at 1, so zeros fill 2 to 7 and
  // the number sits at 8.
  void align(std::size_t to) {
    while (out_.size() % to != 0) out_.push_back(0);
  }
  // Padding comes after the count and before the elements. Three int32 values in an empty buffer
  // give the tag at 0, the count at 1, zeros at 2 and 3 and the numbers from 4 to 15. An empty
  // list is padded too, and Reader expects that.
  template <class T>
  void typedList(std::uint8_t type, const std::vector<T>& list) {
    byte(type);
    size(list.size());
    align(sizeof(T));
    raw(list.data(), list.size() * sizeof(T));
  }

  void value(const ChannelValue& v) {
    std::visit([this](const auto& x) { write(x); }, static_cast<const ChannelValueVariant&>(v));
  }

 private:
  void write(std::monostate) { byte(kNull); }
  void write(bool b) { byte(b ? kTrue : kFalse); }
  void write(std::int32_t i) {
    byte(kInt32);
    scalar(i);
  }
  // Unlike a double, a single integer isn't padded. Its width survives the trip: an int64 holding
  // 5 stays an int64.
  void write(std::int64_t i) {
    byte(kInt64);
    scalar(i);
  }
  void write(double d) {
    byte(kFloat64);
    align(8);
    scalar(d);
  }
  void write(const std::string& s) {
    byte(kString);
    // The length is in bytes, not characters.
    size(s.size());
    raw(s.data(), s.size());
  }
  void write(const ChannelBytes& b) {
    byte(kUint8List);
    size(b.size());
    raw(b.data(), b.size());
  }
  void write(const std::vector<std::int32_t>& l) { typedList(kInt32List, l); }
  void write(const std::vector<std::int64_t>& l) { typedList(kInt64List, l); }
  void write(const std::vector<double>& l) { typedList(kFloat64List, l); }
  void write(const std::vector<float>& l) { typedList(kFloat32List, l); }
  void write(const ChannelList& l) {
    byte(kList);
    size(l.size());
    for (const auto& e : l) value(e);
  }
  void write(const ChannelMap& m) {
    byte(kMap);
    size(m.size());
    for (const auto& [k, v] : m.entries()) {
      value(k);
      value(v);
    }
  }

  ChannelBytes& out_;
};

// The exact encoded size of a value written at `offset`, so the encoder allocates once.
class Sizer {
 public:
  explicit Sizer(std::size_t offset) : at_(offset) {}
  [[nodiscard]] std::size_t end() const noexcept { return at_; }

  void value(const ChannelValue& v) {
    std::visit([this](const auto& x) { add(x); }, static_cast<const ChannelValueVariant&>(v));
  }

 private:
  // Beyond 2^32 - 1 this still counts five bytes; Writer is the one that throws.
  void size(std::size_t n) { at_ += n < 254 ? 1 : n <= 0xFFFF ? 3 : 5; }
  // At offset 2 with `to` 8 this adds 6; at offset 8 the outer remainder turns 8 into 0.
  void align(std::size_t to) { at_ += (to - at_ % to) % to; }
  template <class T>
  void typedList(const std::vector<T>& list) {
    at_ += 1;
    size(list.size());
    align(sizeof(T));
    at_ += list.size() * sizeof(T);
  }
  void add(std::monostate) { at_ += 1; }
  void add(bool) { at_ += 1; }
  void add(std::int32_t) { at_ += 5; }
  void add(std::int64_t) { at_ += 9; }
  void add(double) {
    at_ += 1;
    align(8);
    at_ += 8;
  }
  void add(const std::string& s) {
    at_ += 1;
    size(s.size());
    at_ += s.size();
  }
  void add(const ChannelBytes& b) {
    at_ += 1;
    size(b.size());
    at_ += b.size();
  }
  void add(const std::vector<std::int32_t>& l) { typedList(l); }
  void add(const std::vector<std::int64_t>& l) { typedList(l); }
  void add(const std::vector<double>& l) { typedList(l); }
  void add(const std::vector<float>& l) { typedList(l); }
  void add(const ChannelList& l) {
    at_ += 1;
    size(l.size());
    for (const auto& e : l) value(e);
  }
  void add(const ChannelMap& m) {
    at_ += 1;
    size(m.size());
    for (const auto& [k, v] : m.entries()) {
      value(k);
      value(v);
    }
  }

  std::size_t at_;
};

void reserveFor(ChannelBytes& out, const ChannelValue& value) {
  // Starting at the current length makes the padding come out as it will when Writer appends.
  Sizer sizer(out.size());
  sizer.value(value);
  out.reserve(sizer.end());
}

// Decodes into place: a value is read straight into its slot in the enclosing list or map, and
// the first failure is kept in `error_`.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  [[nodiscard]] bool atEnd() const noexcept { return pos_ == in_.size(); }

  Decoded<ChannelValue> value() {
    ChannelValue out;
    if (!read(out, 0)) return std::unexpected(std::move(error_));
    return out;
  }

  Decoded<std::string> text() {
    ChannelValue v;
    if (!read(v, 0)) return std::unexpected(std::move(error_));
    if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
    return fail("expected text");
  }

  Decoded<std::uint8_t> byte() {
    if (pos_ >= in_.size()) return fail("message ends early");
    return in_[pos_++];
  }

  // Builds the result for the public functions at the current offset; the recursive ones use
  // error, which stores the failure and returns false.
  std::unexpected<CodecError> fail(std::string message) const { return failAt(pos_, std::move(message)); }
  static std::unexpected<CodecError> failAt(std::size_t at, std::string message) {
    return std::unexpected(CodecError{std::move(message), at});
  }

 private:
  bool error(std::size_t at, std::string message) {
    error_ = CodecError{std::move(message), at};
    return false;
  }
  bool early() { return error(pos_, "message ends early"); }

  bool read(ChannelValue& out, int depth) {
    // The outermost value is at depth 0, and maxDepth itself is still accepted. The limit stops
    // nested input from exhausting the stack.
    if (depth > StandardMessageCodec::maxDepth) return error(pos_, "nesting too deep");
    if (pos_ >= in_.size()) return early();
    const std::uint8_t type = in_[pos_++];
    switch (type) {
      case kNull:
        out = std::monostate();
        return true;
      case kTrue:
        out = true;
        return true;
      case kFalse:
        out = false;
        return true;
      case kInt32:
        return scalar<std::int32_t>(out);
      case kInt64:
        return scalar<std::int64_t>(out);
      case kFloat64:
        return align(8) && scalar<double>(out);
      case kString: {
        std::size_t n = 0;
        // Compared with what is left, not as pos_ + n, so a huge count can't overflow the check.
        if (!size(n) || n > in_.size() - pos_) return early();
        out.emplace<std::string>(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
        return true;
      }
      case kUint8List: {
        std::size_t n = 0;
        if (!size(n) || n > in_.size() - pos_) return early();
        out.emplace<ChannelBytes>(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
      }
      case kInt32List:
        return typedList<std::int32_t>(out);
      case kInt64List:
        return typedList<std::int64_t>(out);
      case kFloat64List:
        return typedList<double>(out);
      case kFloat32List:
        return typedList<float>(out);
      case kList: {
        std::size_t n = 0;
        // Each element takes at least a byte: a count beyond what is left is refused before
        // anything is reserved.
        if (!size(n) || n > in_.size() - pos_) return early();
        // The list gets its final length first, so the element references stay valid while nested
        // values are read into them.
        auto& list = out.emplace<ChannelList>(n);
        for (auto& element : list) {
          if (!read(element, depth + 1)) return false;
        }
        return true;
      }
      case kMap: {
        std::size_t n = 0;
        // Each entry needs at least one byte for its key and one for its value: with 5 bytes left,
        // at most 2 entries are accepted.
        if (!size(n) || n > (in_.size() - pos_) / 2) return early();
        auto& map = out.emplace<ChannelMap>();
        map.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          // Keys can be any type and aren't compared, so duplicates on the wire stay in the map in
          // their order.
          auto& entry = map.appendEmpty();
          if (!read(entry.first, depth + 1) || !read(entry.second, depth + 1)) return false;
        }
        return true;
      }
      case kLargeInt:
        // The tag has already been consumed, so one is taken off to make the offset point at it.
        return error(pos_ - 1, "unsupported value type 5");
      default:
        return error(pos_ - 1, fmt::format("unknown value type {}", type));
    }
  }

  template <class T>
  bool scalar(ChannelValue& out) {
    if (sizeof(T) > in_.size() - pos_) return early();
    T v;
    // memcpy is used because the bytes may not be aligned for T; an int32 or int64 directly
    // follows its tag.
    std::memcpy(&v, in_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    out = v;
    return true;
  }
  template <class T>
  bool raw(T& v) {
    if (sizeof(T) > in_.size() - pos_) return early();
    std::memcpy(&v, in_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return true;
  }
  // Undoes Writer's size. Longer forms of small counts are accepted as well: FE 05 00 reads as 5.
  bool size(std::size_t& n) {
    if (pos_ >= in_.size()) return early();
    const std::uint8_t b = in_[pos_++];
    if (b < 254) {
      n = b;
      return true;
    }
    if (b == 254) {
      std::uint16_t v = 0;
      if (!raw(v)) return false;
      n = v;
      return true;
    }
    std::uint32_t v = 0;
    if (!raw(v)) return false;
    n = v;
    return true;
  }
  bool align(std::size_t to) {
    // Counts from the start of the span, so the Reader must be given the message from its first
    // byte, envelope kind included.
    const std::size_t pad = (to - pos_ % to) % to;
    if (pad > in_.size() - pos_) return early();
    pos_ += pad;
    return true;
  }
  template <class T>
  bool typedList(ChannelValue& out) {
    std::size_t n = 0;
    if (!size(n) || !align(sizeof(T))) return false;
    // Dividing avoids the overflow that n * sizeof(T) could have. With 10 bytes left, at most two
    // floats are accepted.
    if (n > (in_.size() - pos_) / sizeof(T)) return early();
    auto& list = out.emplace<std::vector<T>>(n);
    // An empty vector may have a null data pointer, which memcpy doesn't allow even for zero
    // bytes.
    if (n != 0) std::memcpy(list.data(), in_.data() + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    return true;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  CodecError error_;
};

// A failed result passes through unchanged; only a good one is turned into an error when bytes
// remain.
template <class T>
Decoded<T> finish(Reader& reader, Decoded<T> result) {
  if (result && !reader.atEnd()) return reader.fail("trailing bytes after the value");
  return result;
}

Decoded<std::optional<std::string>> optionalText(Reader& reader) {
  auto v = reader.value();
  if (!v) return std::unexpected(v.error());
  if (v->isNull()) return std::optional<std::string>();
  if (const auto* s = v->as<std::string>()) return std::optional<std::string>(*s);
  return reader.fail("expected text or null");
}

}  // namespace

ChannelBytes StandardMessageCodec::encode(const ChannelValue& value) {
  ChannelBytes out;
  encodeInto(value, out);
  return out;
}

// Appends after whatever `out` already holds, and those bytes count towards the padding. The
// result decodes correctly only from the same starting offset modulo 8.
void StandardMessageCodec::encodeInto(const ChannelValue& value, ChannelBytes& out) {
  reserveFor(out, value);
  Writer(out).value(value);
}

Decoded<ChannelValue> StandardMessageCodec::decode(std::span<const std::uint8_t> message) {
  Reader reader(message);
  return finish(reader, reader.value());
}

// Name and arguments are two values in a row with no list around them. A call to "go" with null
// arguments is 07 02 67 6F 00. One Sizer covers both, so the padding of the arguments allows for
// the length of the name.
ChannelBytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  ChannelBytes out;
  Sizer sizer(0);
  sizer.value(ChannelValue(call.method));
  sizer.value(call.arguments);
  out.reserve(sizer.end());
  Writer w(out);
  w.value(ChannelValue(call.method));
  w.value(call.arguments);
  return out;
}

Decoded<MethodCall> StandardMethodCodec::decodeMethodCall(std::span<const std::uint8_t> message) {
  Reader reader(message);
  auto name = reader.text();
  if (!name) return std::unexpected(name.error());
  auto arguments = reader.value();
  if (!arguments) return std::unexpected(arguments.error());
  return finish(reader, Decoded<MethodCall>(MethodCall{std::move(*name), std::move(*arguments)}));
}

ChannelBytes StandardMethodCodec::encodeSuccessEnvelope(const ChannelValue& value) {
  ChannelBytes out;
  // The kind byte goes in before reserveFor, which must see it to pad the value from offset 1.
  out.push_back(0);
  reserveFor(out, value);
  Writer(out).value(value);
  return out;
}

ChannelBytes StandardMethodCodec::encodeErrorEnvelope(const ChannelError& error) {
  ChannelBytes out;
  out.push_back(1);
  Writer w(out);
  w.value(ChannelValue(error.code));
  w.value(error.message ? ChannelValue(*error.message) : ChannelValue());
  w.value(error.details);
  // A missing stack trace is left out altogether, unlike a missing message, which is written as
  // null to keep details in third place.
  if (error.stackTrace) w.value(ChannelValue(*error.stackTrace));
  return out;
}

// The outer result tells whether the bytes could be decoded, the inner one whether the call
// succeeded. A well-formed error envelope is therefore a good outer result holding an error. Empty
// input fails at the kind byte, so callers sort out empty replies beforehand.
Decoded<Envelope> StandardMethodCodec::decodeEnvelope(std::span<const std::uint8_t> envelope) {
  Reader reader(envelope);
  auto kind = reader.byte();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == 0) {
    auto value = reader.value();
    if (!value) return std::unexpected(value.error());
    return finish(reader, Decoded<Envelope>(Envelope(std::move(*value))));
  }
  if (*kind != 1) return Reader::failAt(0, fmt::format("unknown envelope kind {}", *kind));
  ChannelError error;
  auto code = reader.text();
  if (!code) return std::unexpected(code.error());
  error.code = std::move(*code);
  auto message = optionalText(reader);
  if (!message) return std::unexpected(message.error());
  error.message = std::move(*message);
  auto details = reader.value();
  if (!details) return std::unexpected(details.error());
  error.details = std::move(*details);
  // Bytes after the details can only be the optional trace; what follows that is caught by finish.
  if (!reader.atEnd()) {
    auto trace = optionalText(reader);
    if (!trace) return std::unexpected(trace.error());
    error.stackTrace = std::move(*trace);
  }
  return finish(reader, Decoded<Envelope>(Envelope(std::unexpect, std::move(error))));
}

}  // namespace velmor::ui_engine
