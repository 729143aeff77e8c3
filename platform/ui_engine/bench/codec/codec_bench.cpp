// The standard codec against its anchors: 1 MB of maps encoded and decoded against the same
// records as JSON text (nlohmann dump and parse), and 8 MB of bytes against plain copies into a
// fresh buffer.

#include <cstring>
#include <memory>

#include <benchmark/benchmark.h>

#include <velmor_base/json.hpp>
#include <velmor_ui_engine/json_convert.hpp>
#include <velmor_ui_engine/standard_codec.hpp>

namespace velmor::ui_engine {
namespace codec_bench {
namespace {

// Records of the kind the runtime channel carries, about 1 MB encoded.
nlohmann::ordered_json recordsJson() {
  // The values depend only on the index, so every benchmark works on identical records. Record
  // 2000, for example, has sessionId "3000", left 80, top 920, scale 3.5 and visible true.
  auto records = nlohmann::ordered_json::array();
  for (int i = 0; i < 9000; ++i) {
    records.push_back({{"sessionId", std::to_string(1000 + i)},
                       {"left", i % 1920},
                       {"top", i % 1080},
                       {"width", 640},
                       {"height", 360},
                       {"scale", 1.5 + i * 0.001},
                       {"visible", i % 2 == 0},
                       {"occlusions", {{{"left", 1}, {"top", 2}, {"width", 30}, {"height", 40}}}}});
  }
  return records;
}

void BM_CodecMapsRoundTrip(benchmark::State& state) {
  // Building the records and converting them stays outside the loop, so only the codec's work is
  // timed.
  const ChannelValue value = *channelValueFromJson(recordsJson());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto encoded = StandardMessageCodec::encode(value);
    auto decoded = StandardMessageCodec::decode(encoded);
    benchmark::DoNotOptimize(decoded);
    // Every iteration encodes the same value, so the last size stands for all of them. The counter
    // lets the codec's message size be set beside the length of the JSON text, which the JSON
    // round trip reports under the same name.
    bytes = encoded.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CodecMapsRoundTrip)->Unit(benchmark::kMillisecond);

// Times encoding alone, including the allocation and release of the output buffer, since the
// result is created and destroyed inside the loop.
void BM_CodecMapsEncode(benchmark::State& state) {
  const ChannelValue value = *channelValueFromJson(recordsJson());
  for (auto _ : state) {
    auto encoded = StandardMessageCodec::encode(value);
    benchmark::DoNotOptimize(encoded.data());
  }
}
BENCHMARK(BM_CodecMapsEncode)->Unit(benchmark::kMillisecond);

void BM_CodecMapsDecode(benchmark::State& state) {
  // The message is encoded once up front, so the loop pays for decoding and for building and
  // destroying the decoded value.
  const auto encoded = StandardMessageCodec::encode(*channelValueFromJson(recordsJson()));
  for (auto _ : state) {
    auto decoded = StandardMessageCodec::decode(encoded);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_CodecMapsDecode)->Unit(benchmark::kMillisecond);

void BM_JsonMapsRoundTripAnchor(benchmark::State& state) {
  const auto json = recordsJson();
  std::size_t bytes = 0;
  // Called without an indent, dump writes compact text, so neither the time nor the byte count
  // includes layout whitespace.
  for (auto _ : state) {
    const auto text = json.dump();
    auto parsed = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(parsed);
    bytes = text.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonMapsRoundTripAnchor)->Unit(benchmark::kMillisecond);

void BM_JsonMapsDumpAnchor(benchmark::State& state) {
  const auto json = recordsJson();
  for (auto _ : state) {
    auto text = json.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_JsonMapsDumpAnchor)->Unit(benchmark::kMillisecond);

void BM_JsonMapsParseAnchor(benchmark::State& state) {
  // The JSON value is a temporary that is gone before timing starts; only its text is kept.
  const auto text = recordsJson().dump();
  for (auto _ : state) {
    auto parsed = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_JsonMapsParseAnchor)->Unit(benchmark::kMillisecond);

// 8 << 20 is 8,388,608 bytes.
constexpr std::size_t kEightMegabytes = std::size_t{8} << 20;

ChannelBytes pattern() {
  ChannelBytes bytes(kEightMegabytes);
  // The cast keeps the product modulo 256, so the bytes run 0, 131, 6, 137 and so on (2 * 131 =
  // 262, less 256). Because 131 is odd, each run of 256 bytes holds every byte value once before
  // the pattern repeats.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
  return bytes;
}

void BM_CodecBytesEncode(benchmark::State& state) {
  const ChannelValue value = pattern();
  for (auto _ : state) {
    auto encoded = StandardMessageCodec::encode(value);
    benchmark::DoNotOptimize(encoded.data());
  }
  // The rate counts payload bytes only, not what the encoding adds around them, so it compares
  // directly with the plain copies below.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEightMegabytes));
}
BENCHMARK(BM_CodecBytesEncode)->Unit(benchmark::kMicrosecond);

void BM_CodecBytesDecode(benchmark::State& state) {
  const auto encoded = StandardMessageCodec::encode(pattern());
  for (auto _ : state) {
    auto decoded = StandardMessageCodec::decode(encoded);
    // The decoded result must hold a ChannelBytes, as the encoded value did; both the result and
    // the typed pointer are dereferenced unchecked.
    benchmark::DoNotOptimize(decoded->as<ChannelBytes>()->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEightMegabytes));
}
BENCHMARK(BM_CodecBytesDecode)->Unit(benchmark::kMicrosecond);

void BM_CodecBytesRoundTrip(benchmark::State& state) {
  const ChannelValue value = pattern();
  for (auto _ : state) {
    const auto encoded = StandardMessageCodec::encode(value);
    auto decoded = StandardMessageCodec::decode(encoded);
    benchmark::DoNotOptimize(decoded->as<ChannelBytes>()->data());
  }
  // The payload is counted once although it travels through both encode and decode. The two-copy
  // anchor counts the same way, so the two rates can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEightMegabytes));
}
BENCHMARK(BM_CodecBytesRoundTrip)->Unit(benchmark::kMicrosecond);

// One copy into a fresh buffer: what any owning transfer of 8 MB costs at least.
void BM_MemcpyAnchor(benchmark::State& state) {
  const auto source = pattern();
  for (auto _ : state) {
    // Plain new[] leaves the bytes uninitialised. std::make_unique would zero them first and add a
    // second pass over the 8 MB to the measured cost.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[kEightMegabytes]);
    std::memcpy(copy.get(), source.data(), kEightMegabytes);
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEightMegabytes));
}
BENCHMARK(BM_MemcpyAnchor)->Unit(benchmark::kMicrosecond);

// The round trip's like: a copy into a fresh buffer and a copy of that into another, both alive
// together as the encoded message and the decoded value are.
void BM_TwoCopiesAnchor(benchmark::State& state) {
  const auto source = pattern();
  for (auto _ : state) {
    // The first buffer is 6 bytes longer and its payload starts at offset 6. The second copy reads
    // from that same offset, so the size and both offsets must change together.
    std::unique_ptr<std::uint8_t[]> first(new std::uint8_t[kEightMegabytes + 6]);
    std::memcpy(first.get() + 6, source.data(), kEightMegabytes);
    std::unique_ptr<std::uint8_t[]> second(new std::uint8_t[kEightMegabytes]);
    std::memcpy(second.get(), first.get() + 6, kEightMegabytes);
    benchmark::DoNotOptimize(second.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEightMegabytes));
}
BENCHMARK(BM_TwoCopiesAnchor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace codec_bench
}  // namespace velmor::ui_engine
