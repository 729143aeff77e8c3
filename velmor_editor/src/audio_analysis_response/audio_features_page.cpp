/*
 * Builds one JSON page from measured audio features. The same offset and limit cut frames, onsets
 * and beats, but each list reports its own total and nextOffset, so a short list can end while
 * another continues. Highlights and the scalar values are repeated whole on every page.
 */
#include <algorithm>
#include <stdexcept>

#include <velmor_editor/workflows/audio_analysis.hpp>

namespace velmor::editor {
namespace {

constexpr std::int64_t kMostPerPage = 200;
constexpr double kFinestBeatResolution = 0.05;

template <class Record>
Json page(const std::vector<Record>& records, std::int64_t offset, std::int64_t limit) {
  const auto total = static_cast<std::int64_t>(records.size());
  Json items = Json::array();
  // With 450 records and a limit of 200, offset 400 yields 50 items and a null nextOffset. An
  // offset past the end yields an empty list.
  const std::int64_t end = std::min(total, offset + limit);
  for (std::int64_t i = offset; i < end; ++i) items.push_back(records[static_cast<std::size_t>(i)].toJson());
  return Json{{"items", std::move(items)},
              {"total", total},
              {"nextOffset", offset + limit < total ? Json(offset + limit) : Json(nullptr)}};
}

const char* beatStatus(const native_bridge::AudioFeatures& features) {
  // Resolution is tested first, so beats found at a step coarser than 0.05 s are still listed but
  // not called estimated.
  if (features.resolutionSeconds > kFinestBeatResolution) return "insufficientResolution";
  return features.beats.empty() ? "noReliableBeat" : "estimated";
}

}  // namespace

Json audioFeaturesPage(const native_bridge::AudioFeatures& features, std::int64_t offset, std::int64_t limit) {
  // Keeps the index cast in page() from seeing a negative offset.
  if (offset < 0 || limit < 1 || limit > kMostPerPage) throw std::invalid_argument("Invalid page");
  Json highlights = Json::array();
  for (const native_bridge::AudioHighlight& h : features.highlights) highlights.push_back(h.toJson());
  return Json{{"method", "rmsNoveltyAutocorrelationV1"},
              {"resolutionSeconds", features.resolutionSeconds},
              {"bpm", features.bpm ? Json(*features.bpm) : Json(nullptr)},
              {"confidence", features.confidence},
              {"confidenceKind", "heuristic"},
              {"waveform", page(features.frames, offset, limit)},
              {"onsets", page(features.onsets, offset, limit)},
              {"beats", page(features.beats, offset, limit)},
              {"highlights", std::move(highlights)},
              {"semanticClimaxVerified", false},
              {"downbeatsVerified", false},
              {"beatStatus", beatStatus(features)}};
}

}  // namespace velmor::editor
