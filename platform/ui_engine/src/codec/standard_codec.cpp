#include <velmor_ui_engine/standard_codec.hpp>

#include <bit>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace velmor::ui_engine {
namespace {

static_assert(std::endian::native == std::endian::little, "the wire form is little-endian");

enum Type : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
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
  void size(std::size_t n) {
    if (n < 254) {
      byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
      byte(254);
      scalar(static_cast<std::uint16_t>(n));
    } else {
      byte(255);
      scalar(static_cast<std::uint32_t>(n));
    }
  }
  void align(std::size_t to) {
    while (out_.size() % to != 0) out_.push_back(0);
  }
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

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  [[nodiscard]] bool atEnd() const noexcept { return pos_ == in_.size(); }
  [[nodiscard]] std::size_t position() const noexcept { return pos_; }

  Decoded<ChannelValue> value(int depth = 0) {
    if (depth > StandardMessageCodec::maxDepth) return fail("nesting too deep");
    auto type = byte();
    if (!type) return std::unexpected(type.error());
    switch (*type) {
      case kNull:
        return ChannelValue();
      case kTrue:
        return ChannelValue(true);
      case kFalse:
        return ChannelValue(false);
      case kInt32:
        return scalarValue<std::int32_t>();
      case kInt64:
        return scalarValue<std::int64_t>();
      case kFloat64: {
        if (auto a = align(8); !a) return std::unexpected(a.error());
        return scalarValue<double>();
      }
      case kString: {
        auto n = size();
        if (!n) return std::unexpected(n.error());
        auto span = take(*n);
        if (!span) return std::unexpected(span.error());
        return ChannelValue(std::string(reinterpret_cast<const char*>(span->data()), span->size()));
      }
      case kUint8List: {
        auto n = size();
        if (!n) return std::unexpected(n.error());
        auto span = take(*n);
        if (!span) return std::unexpected(span.error());
        return ChannelValue(ChannelBytes(span->begin(), span->end()));
      }
      case kInt32List:
        return typedList<std::int32_t>();
      case kInt64List:
        return typedList<std::int64_t>();
      case kFloat64List:
        return typedList<double>();
      case kFloat32List:
        return typedList<float>();
      case kList: {
        auto n = count();
        if (!n) return std::unexpected(n.error());
        ChannelList list;
        list.reserve(*n);
        for (std::size_t i = 0; i < *n; ++i) {
          auto e = value(depth + 1);
          if (!e) return e;
          list.push_back(std::move(*e));
        }
        return ChannelValue(std::move(list));
      }
      case kMap: {
        auto n = count(2);
        if (!n) return std::unexpected(n.error());
        ChannelMap map;
        map.reserve(*n);
        for (std::size_t i = 0; i < *n; ++i) {
          auto k = value(depth + 1);
          if (!k) return k;
          auto v = value(depth + 1);
          if (!v) return v;
          map.append(std::move(*k), std::move(*v));
        }
        return ChannelValue(std::move(map));
      }
      case kLargeInt:
        return failAt(pos_ - 1, "unsupported value type 5");
      default:
        return failAt(pos_ - 1, fmt::format("unknown value type {}", *type));
    }
  }

  Decoded<std::string> text() {
    auto v = value();
    if (!v) return std::unexpected(v.error());
    if (auto* s = std::get_if<std::string>(&*v)) return std::move(*s);
    return fail("expected text");
  }

  std::unexpected<CodecError> fail(std::string message) const { return failAt(pos_, std::move(message)); }
  static std::unexpected<CodecError> failAt(std::size_t at, std::string message) {
    return std::unexpected(CodecError{std::move(message), at});
  }

  Decoded<std::uint8_t> byte() {
    if (pos_ >= in_.size()) return fail("message ends early");
    return in_[pos_++];
  }

 private:
  Decoded<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > in_.size() - pos_) return fail("message ends early");
    auto span = in_.subspan(pos_, n);
    pos_ += n;
    return span;
  }
  template <class T>
  Decoded<T> scalar() {
    auto span = take(sizeof(T));
    if (!span) return std::unexpected(span.error());
    T v;
    std::memcpy(&v, span->data(), sizeof v);
    return v;
  }
  template <class T>
  Decoded<ChannelValue> scalarValue() {
    auto v = scalar<T>();
    if (!v) return std::unexpected(v.error());
    return ChannelValue(*v);
  }
  Decoded<std::size_t> size() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b < 254) return *b;
    if (*b == 254) {
      auto v = scalar<std::uint16_t>();
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    auto v = scalar<std::uint32_t>();
    if (!v) return std::unexpected(v.error());
    return *v;
  }
  // An element count: each element takes at least one byte per part, so a count beyond what is
  // left cannot be satisfied and is refused before anything is reserved.
  Decoded<std::size_t> count(std::size_t partsPerElement = 1) {
    auto n = size();
    if (!n) return n;
    if (*n > (in_.size() - pos_) / partsPerElement) return fail("message ends early");
    return n;
  }
  Decoded<bool> align(std::size_t to) {
    const std::size_t pad = (to - pos_ % to) % to;
    if (pad > in_.size() - pos_) return fail("message ends early");
    pos_ += pad;
    return true;
  }
  template <class T>
  Decoded<ChannelValue> typedList() {
    auto n = size();
    if (!n) return std::unexpected(n.error());
    if (auto a = align(sizeof(T)); !a) return std::unexpected(a.error());
    if (*n > (in_.size() - pos_) / sizeof(T)) return fail("message ends early");
    std::vector<T> list(*n);
    std::memcpy(list.data(), in_.data() + pos_, *n * sizeof(T));
    pos_ += *n * sizeof(T);
    return ChannelValue(std::move(list));
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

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

void StandardMessageCodec::encodeInto(const ChannelValue& value, ChannelBytes& out) { Writer(out).value(value); }

Decoded<ChannelValue> StandardMessageCodec::decode(std::span<const std::uint8_t> message) {
  Reader reader(message);
  return finish(reader, reader.value());
}

ChannelBytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  ChannelBytes out;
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
  out.push_back(0);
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
  if (error.stackTrace) w.value(ChannelValue(*error.stackTrace));
  return out;
}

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
  if (!reader.atEnd()) {
    auto trace = optionalText(reader);
    if (!trace) return std::unexpected(trace.error());
    error.stackTrace = std::move(*trace);
  }
  return finish(reader, Decoded<Envelope>(Envelope(std::unexpect, std::move(error))));
}

}  // namespace velmor::ui_engine
