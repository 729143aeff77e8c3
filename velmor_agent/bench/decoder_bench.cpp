// Each protocol's decoder over 20,000 streamed payloads against nlohmann parsing the same
// payloads (the decoders parse each one, so parsing is their floor).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <velmor_agent/model/model_decoders.hpp>

namespace velmor::agent {
namespace decoder_bench {
namespace {

// Counts the text deltas alone. The opening and closing events come on top, so the Anthropic list
// holds 2 + 20,000 + 3 = 20,005 payloads, and the other two hold 20,001.
constexpr int kEvents = 20'000;

// Returns bare JSON event bodies in stream order, with no event-stream framing around them.
std::vector<std::string> anthropicPayloads() {
  std::vector<std::string> p = {
      R"({"type":"message_start","message":{}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"};
  for (int i = 0; i < kEvents; ++i) {
    // The number is spliced between two raw strings, so i = 7 gives the text "word 7 " and no two
    // deltas are equal.
    p.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word )" +
                std::to_string(i) + R"( "}})");
  }
  p.push_back(R"({"type":"content_block_stop","index":0})");
  p.push_back(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})");
  p.push_back(R"({"type":"message_stop"})");
  return p;
}

std::vector<std::string> chatPayloads() {
  std::vector<std::string> p;
  for (int i = 0; i < kEvents; ++i) {
    p.push_back(R"({"choices":[{"index":0,"delta":{"content":"word )" + std::to_string(i) + R"( "}}]})");
  }
  // The finish reason arrives in an event of its own, with an empty delta, after the last text.
  p.push_back(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  return p;
}

std::vector<std::string> responsesPayloads() {
  std::vector<std::string> p;
  for (int i = 0; i < kEvents; ++i) {
    p.push_back(R"({"type":"response.output_text.delta","output_index":0,"delta":"word )" + std::to_string(i) +
                R"( "})");
  }
  p.push_back(R"({"type":"response.completed","response":{"status":"completed","output":[]}})");
  return p;
}

// Decoder must be default-constructible and offer add(payload) and finish(). The payloads are
// built before the timed loop, so their cost stays out of the result.
template <class Decoder>
void BM_Decode(benchmark::State& state, std::vector<std::string> (*payloads)()) {
  const std::vector<std::string> input = payloads();
  for (auto _ : state) {
    // A new decoder for each pass, because finish() has ended the previous one's stream.
    Decoder decoder;
    for (const std::string& payload : input) benchmark::DoNotOptimize(decoder.add(payload));
    benchmark::DoNotOptimize(decoder.finish());
  }
  // Counts payloads rather than passes, as BM_Parse does, so the items-per-second figures of a
  // pair compare directly.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void BM_Parse(benchmark::State& state, std::vector<std::string> (*payloads)()) {
  const std::vector<std::string> input = payloads();
  for (auto _ : state) {
    for (const std::string& payload : input) benchmark::DoNotOptimize(Json::parse(payload));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// A plain function gives BENCHMARK_CAPTURE a readable name to build on: this one is reported as
// BM_DecodeAnthropic/anthropic.
void BM_DecodeAnthropic(benchmark::State& s, std::vector<std::string> (*p)()) {
  BM_Decode<detail::MessagesDecoder>(s, p);
}
void BM_DecodeChat(benchmark::State& s, std::vector<std::string> (*p)()) { BM_Decode<detail::ChatDecoder>(s, p); }
void BM_DecodeResponses(benchmark::State& s, std::vector<std::string> (*p)()) {
  BM_Decode<detail::ResponsesDecoder>(s, p);
}

// The benchmarks come in pairs that share a payload function. Keep both halves on the same one, or
// the parse figure no longer serves as the decoder's floor.
BENCHMARK_CAPTURE(BM_DecodeAnthropic, anthropic, anthropicPayloads)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, anthropic, anthropicPayloads)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeChat, chat, chatPayloads)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, chat, chatPayloads)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeResponses, responses, responsesPayloads)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, responses, responsesPayloads)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace decoder_bench
}  // namespace velmor::agent
