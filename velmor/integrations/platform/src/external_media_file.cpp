/*
 * Gives the two kinds of external media file, a local path and a content URI, their text form,
 * display name, stream output and hash. The free functions take the variant and act on the
 * alternative it holds, while both hash specialisations build on one shared mixing step.
 */
#include <velmor/integrations/platform/external_media_file.hpp>

#include <functional>

namespace velmor::integrations::platform {
namespace {

// The shifted seed makes the result depend on the order of the values, so swapping uri and name
// normally changes the hash. Unsigned arithmetic wraps, so overflow is well defined.
std::size_t combine(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::string LocalMediaFile::toString() const { return "ExternalMediaFile(path: " + path + ")"; }

std::string ContentMediaFile::toString() const {
  return "ExternalMediaFile.content(uri: " + uri + ", name: " + name +
         ", byteLength: " + (byteLength ? std::to_string(*byteLength) : std::string("null")) + ")";
}

std::string displayName(const ExternalMediaFile& file) {
  if (const auto* content = std::get_if<ContentMediaFile>(&file)) return content->name;
  const std::string& path = std::get<LocalMediaFile>(file).path;
  // Both separators count, so "C:\a\b.mp4" gives "b.mp4". A path ending in a separator gives an
  // empty name.
  const auto separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string toString(const ExternalMediaFile& file) {
  return std::visit([](const auto& f) { return f.toString(); }, file);
}

std::ostream& operator<<(std::ostream& out, const LocalMediaFile& file) { return out << file.toString(); }
std::ostream& operator<<(std::ostream& out, const ContentMediaFile& file) { return out << file.toString(); }

}  // namespace velmor::integrations::platform

std::size_t std::hash<velmor::integrations::platform::LocalMediaFile>::operator()(
    const velmor::integrations::platform::LocalMediaFile& file) const noexcept {
  return velmor::integrations::platform::combine(1, std::hash<std::string>{}(file.path));
}

std::size_t std::hash<velmor::integrations::platform::ContentMediaFile>::operator()(
    const velmor::integrations::platform::ContentMediaFile& file) const noexcept {
  using velmor::integrations::platform::combine;
  std::size_t seed = combine(2, std::hash<std::string>{}(file.uri));
  seed = combine(seed, std::hash<std::string>{}(file.name));
  // An absent length mixes in a fixed constant, so equal files without a length hash alike.
  return combine(seed, file.byteLength ? std::hash<std::int64_t>{}(*file.byteLength) : 0x5bd1e995u);
}
