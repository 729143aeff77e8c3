/*
 * Builds the reply that tells the application which features the engine offers. capabilities_reply
 * walks a fixed list, takes each status from the list itself or from a second table of ids, and
 * passes the result to capability_report. That function adds, as "notImplemented", the
 * capabilities that the contract's methods name and the list leaves out. Both tables are
 * compile-time constants, so the listed statuses do not change between calls.
 */
#include <velmor_ffi/lib/capability_report.hpp>

#include <array>
#include <stdexcept>
#include <utility>

#include <velmor_ffi/contract_document.hpp>

namespace velmor::ffi {
namespace {

using enum CapabilityStatus;

struct TableRow {
  std::string_view id;
  CapabilityStatus status;
};

// A row here does not reach the reply by itself; that takes an entry in kListedFeatures. Ids must
// stay unique, since the search stops at the first match and would hide a second row.
constexpr std::array kCapabilityTable{
    TableRow{"analysis.stabilization", available},
    TableRow{"audio.automation", conditional},
    TableRow{"audio.preservePitchRetime", conditional},
    TableRow{"audio.retime", conditional},
    TableRow{"media.probe", conditional},
    TableRow{"media.proxy", conditional},
    TableRow{"media.tasks", conditional},
    TableRow{"media.thumbnails", conditional},
    TableRow{"media.waveform", conditional},
    TableRow{"plan.compositingGroups", conditional},
    TableRow{"plan.images", conditional},
    TableRow{"plan.mediaLayers", conditional},
    TableRow{"plan.timelineExecution", conditional},
    TableRow{"playback.exactSeek", available},
    TableRow{"playback.interactiveTransform", available},
    TableRow{"playback.patch", conditional},
    TableRow{"playback.preview", conditional},
    TableRow{"playback.rate", available},
    TableRow{"playback.recover", available},
    TableRow{"playback.skimming", available},
    TableRow{"render.export", conditional},
    TableRow{"render.toneMapping", conditional},
};

// A listed feature: a fixed status, or the table row it reads (which may have another name).
struct ListedFeature {
  std::string_view id;
  std::string_view table_id;  // empty for a fixed status
  // row() leaves this default in place; it is not read when table_id is set.
  CapabilityStatus fixed = unknownCapability;
};

constexpr ListedFeature fixed(std::string_view id, CapabilityStatus status) { return {id, {}, status}; }
constexpr ListedFeature row(std::string_view id, std::string_view table_id) { return {id, table_id}; }
constexpr ListedFeature row(std::string_view id) { return {id, id}; }

// An alias keeps its own id in the reply and borrows only the status: "playback.adaptive" reads
// the "playback.preview" row and so reports "conditional".
constexpr std::array kListedFeatures{
    fixed("platform.capabilities", available),
    row("playback.adaptive", "playback.preview"),
    row("playback.configure", "playback.preview"),
    fixed("media.caption", conditional),
    row("playback.preview"),
    row("playback.exactSeek"),
    row("playback.skimming"),
    row("playback.rate"),
    row("playback.interactiveTransform"),
    row("playback.patch"),
    row("render.export"),
    row("playback.recovery", "playback.recover"),
    row("plan.mediaLayers"),
    row("plan.timelineExecution"),
    row("media.probe"),
    row("plan.images"),
    row("plan.compositingGroups"),
    row("audio.automation"),
    row("audio.retime"),
    row("audio.preservePitchRetime"),
    row("render.toneMapping"),
    fixed("media.imageProbe", available),
    fixed("media.trackSelection", available),
    row("media.thumbnail", "media.thumbnails"),
    row("media.waveform"),
    row("media.proxy"),
    row("media.tasks"),
    row("analysis.stabilization"),
    fixed("plan.generatedText", available),
    fixed("plan.generatedShapes", available),
    fixed("media.caption.srt", available),
    fixed("media.caption.itt", notImplemented),
    fixed("media.caption.cea608", notImplemented),
};
// "render.prepare", "render.frame" and "playback.scopes" are not listed, although their methods are
// served: the completion reports them "notImplemented", and the application reads them so.
static_assert(kListedFeatures.size() == 33);

}  // namespace

std::string_view capability_status_word(CapabilityStatus status) noexcept {
  switch (status) {
    case available:
      return "available";
    case conditional:
      return "conditional";
    case notImplemented:
      return "notImplemented";
    case unknownCapability:
      break;
  }
  // Placed after the switch so that a value matching no enumerator also gets a word.
  return "unknownCapability";
}

// Searches for the exact id. An id without a row gives "unknownCapability" rather than an error,
// so a misspelt table_id shows up only as that word in the reply.
std::string_view capability_status(std::string_view table_id) noexcept {
  for (const auto& entry : kCapabilityTable) {
    if (entry.id == table_id) return capability_status_word(entry.status);
  }
  return capability_status_word(unknownCapability);
}

// Fills its own copy of the report and returns it. A report without a "features" object, or a
// contract method without a string capability, throws std::logic_error, so no partly filled report
// comes back.
nlohmann::json capability_report(nlohmann::json report) {
  auto features = report.find("features");
  if (features == report.end() || !features->is_object()) throw std::logic_error("capability report object");
  const auto& methods = contract_document().find("methods");
  if (methods == contract_document().end() || !methods->is_object()) throw std::logic_error("generated methods");
  for (const auto& [name, entry] : methods->items()) {
    // An entry that is not an object gets its own end iterator, so the one test below covers both
    // a wrong type and a missing member.
    auto capability = entry.is_object() ? entry.find("capability") : entry.end();
    if (capability == entry.end() || !capability->is_string()) throw std::logic_error("generated capability");
    const auto& id = capability->get_ref<const std::string&>();
    // Only absent ids are filled, so a listed status wins, and a capability named by several
    // methods is added once.
    if (!features->contains(id)) (*features)[id] = capability_status_word(notImplemented);
  }
  return report;
}

nlohmann::json capabilities_reply() {
  auto features = nlohmann::json::object();
  for (const auto& feature : kListedFeatures) {
    features[std::string(feature.id)] =
        feature.table_id.empty() ? capability_status_word(feature.fixed) : capability_status(feature.table_id);
  }
  return capability_report({{"contractVersion", kContractVersion}, {"features", std::move(features)}});
}

}  // namespace velmor::ffi
