/*
 * Reads the results of finished processing jobs back from their published directories and accepts
 * them only when they agree with the request and with each other. The `recover…` coroutines check
 * their arguments, then hand a job that owns its strings to the worker, which runs the matching
 * `read…` function. A reader returns none when nothing exists at the destination; once something
 * is there, output that breaks a check raises `ProcessingException` instead. Each reader keeps one
 * byte buffer and passes it through all its JSON files.
 */
#include <velmor_native_bridge/artifacts/processing_artifacts.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <velmor_base/json.hpp>
#include <velmor_native_bridge/errors/processing_exception.hpp>
#include <velmor_native_bridge/validation/json_integer.hpp>
#include <velmor_native_bridge/validation/processing_paths.hpp>

namespace velmor::native_bridge {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Gives the failed checks of the readers one error code, `invalidResult`; only the message tells
// them apart.
[[noreturn]] void refuse(const char* message) { throw ProcessingException("invalidResult", message); }

// Adds a slash only when the directory has none at its end, so `out` and `out/` both give
// `out/subtitles.srt`.
std::string joined(const std::string& directory, std::string_view name) {
  std::string uri = directory;
  if (!uri.ends_with('/')) uri.push_back('/');
  uri.append(name);
  return uri;
}

// `unique_ptr` does not call its deleter for a null pointer, so a failed `fopen` never reaches
// `fclose`.
struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The regular file's size (links followed), or none when no regular file is there.
std::optional<std::uint64_t> regularFileSize(const fs::path& path) {
  // The `error_code` overloads report a failure as none instead of throwing a filesystem error
  // past the callers, which turn none into their own message.
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

// The whole file into `bytes` (whose capacity one reader reuses for all its files: fresh pages
// cost more than the parse on some machines); false when it cannot be read or exceeds `limit`.
bool readWholeFile(const fs::path& path, std::uint64_t limit, std::string& bytes) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  const std::optional<std::uint64_t> size = regularFileSize(path);
  // The limit is tested before the buffer grows, so an oversized file costs no memory.
  if (!size || *size > limit) return false;
  // Filled by the read itself: no pass zeroes 16 MiB first.
  std::size_t got = 0;
  // The lambda returns the count really read, which becomes the string's length. `got` keeps that
  // count for the check below, where a short read fails. After a failure `bytes` may hold part of
  // the file.
  bytes.resize_and_overwrite(static_cast<std::size_t>(*size), [&](char* data, std::size_t length) {
    got = std::fread(data, 1, length, file.get());
    return got;
  });
  // A file that grew since its size was taken is refused rather than cut.
  return got == *size && std::fgetc(file.get()) == EOF;
}

// The parser itself refuses malformed UTF-8 (overlong forms and surrogates included), and no
// byte outside a string may be non-ASCII, so parsing is the whole UTF-8 check of a file.
std::optional<Json> parseObject(const std::string& bytes) {
  // With exceptions turned off, malformed text comes back as a discarded value. An array or a bare
  // number is valid JSON but is turned away as well.
  Json value = Json::parse(bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The caller's message covers both an unreadable file and one that is not a JSON object. The
// result owns its strings, so `buffer` can be filled again while the object is in use.
Json readJsonObject(const fs::path& file, const char* message, std::string& buffer) {
  if (!readWholeFile(file, maximumProcessingFileBytes, buffer)) refuse(message);
  std::optional<Json> object = parseObject(buffer);
  if (!object) refuse(message);
  return std::move(*object);
}

// A missing file is an error here, not none: callers reach this only for a document that has to
// exist.
SubtitleDocument readDocument(const fs::path& path, std::string& buffer) {
  std::optional<Json> object;
  if (readWholeFile(path, maximumProcessingFileBytes, buffer)) object = parseObject(buffer);
  if (!object) throw ProcessingException("invalidResult", "Cannot read portable subtitle document");
  return SubtitleDocument::fromOwnedJson(*object);
}

// Looks at the first four bytes only; a file shorter than that fails. The size of the stems is
// checked separately in `readVocals`.
bool hasRf64Header(const fs::path& file) {
  const std::unique_ptr<std::FILE, FileCloser> handle(std::fopen(file.c_str(), "rb"));
  if (!handle) return false;
  std::array<char, 4> head{};
  return std::fread(head.data(), 1, head.size(), handle.get()) == head.size() &&
         std::string_view(head.data(), head.size()) == "RF64";
}

// A missing member, or one `jsonInteger` gives no value for, counts as unequal, so callers can
// chain these tests without looking at kinds first.
bool equalsInteger(const Json& object, const char* key, std::int64_t expected) {
  const auto found = object.find(key);
  if (found == object.end()) return false;
  const std::optional<std::int64_t> value = jsonInteger(*found);
  return value && *value == expected;
}

bool equalsText(const Json& object, const char* key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// The pointer leads into `object` and holds only while that object lives and the member is
// unchanged. Null stands for both a missing member and one that is not a string.
const std::string* textMember(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

std::optional<std::int64_t> integerMember(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  return jsonInteger(*found);
}

// The timing and text members of a cue object; false when one is missing or of another kind.
struct CueFields {
  std::int64_t start = 0;
  std::int64_t end = 0;
  // Both pointers borrow from the cue that was read. `sourceText` stays null unless the source was
  // asked for.
  const std::string* text = nullptr;
  const std::string* sourceText = nullptr;
};

// Checks presence and kind only; order, range and text rules are left to the callers. On false
// `out` may be partly filled and its pointers may be null, so callers must test the result before
// they follow them.
bool readCue(const Json& cue, CueFields& out, bool withSource) {
  if (!cue.is_object()) return false;
  const std::optional<std::int64_t> start = integerMember(cue, "startMs");
  const std::optional<std::int64_t> end = integerMember(cue, "endMs");
  if (!start.has_value() || !end.has_value()) return false;
  out.start = start.value();
  out.end = end.value();
  out.text = textMember(cue, "text");
  out.sourceText = withSource ? textMember(cue, "sourceText") : nullptr;
  return out.text != nullptr && (!withSource || out.sourceText != nullptr);
}

// None when nothing is at the destination; the directory's path otherwise.
std::optional<fs::path> publishedDirectory(const std::string& uri) {
  const fs::path path = processingPathOf(uri);
  std::error_code error;
  // Follows links, so a link to a directory is accepted and a dangling link counts as nothing
  // there. Not found is tested before `error`, because a missing path can set `error` too and
  // would otherwise be refused rather than reported as none.
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (error || status.type() != fs::file_type::directory) {
    refuse("Published processing result must be a directory");
  }
  return path;
}

// Tests presence and size without opening the files. For the `.srt` and `.vtt` files this is the
// whole check: their content is not compared with the JSON.
void requireFiles(const fs::path& directory, std::initializer_list<const char*> names, const char* message) {
  for (const char* name : names) {
    const std::optional<std::uint64_t> size = regularFileSize(directory / name);
    if (!size || *size > maximumProcessingFileBytes) refuse(message);
  }
}

// Accepts a transcript only when it repeats the source, stream and start of the request, and when
// `subtitles.json` holds the same cues.
std::optional<AudioTranscriptionResult> readTranscription(const std::string& destination, const std::string& source,
                                                          std::int64_t audioStream, std::int64_t sourceDurationMs,
                                                          std::int64_t sourceStartMs) {
  const std::optional<fs::path> directory = publishedDirectory(destination);
  if (!directory) return std::nullopt;
  requireFiles(*directory, {"transcript.json", "subtitles.json", "subtitles.srt", "subtitles.vtt"},
               "Missing or oversized transcription output");
  std::string buffer;
  Json transcript = readJsonObject(*directory / "transcript.json", "Invalid transcription result", buffer);

  constexpr const char* versionMessage = "Invalid transcript duration or version";
  const std::optional<std::int64_t> durationMs = integerMember(transcript, "durationMs");
  const auto languages = transcript.find("detectedLanguages");
  const auto cues = transcript.find("cues");
  const auto end = transcript.end();
  // The order of the tests matters: `durationMs` is dereferenced only after it is known to be set,
  // and the iterators only after the comparison with `end`. The source is compared as a path, not
  // as the URI that was passed in.
  if (!equalsInteger(transcript, "schemaVersion", 1) || !equalsInteger(transcript, "sourceStartMs", sourceStartMs) ||
      !equalsText(transcript, "sourcePath", processingPathOf(source)) ||
      !equalsInteger(transcript, "audioStream", audioStream) || !durationMs || *durationMs <= 0 ||
      *durationMs > sourceDurationMs || languages == end || !languages->is_array() || cues == end ||
      !cues->is_array()) {
    refuse(versionMessage);
  }
  AudioTranscriptionResult result;
  result.directory = destination;
  result.durationMs = *durationMs;
  for (const Json& language : *languages) {
    if (!language.is_string()) refuse(versionMessage);
    result.detectedLanguages.push_back(language.get<std::string>());
  }
  result.cues.reserve(cues->size());
  // Starting at 0 also refuses a negative first start. Cues may touch but not overlap: after
  // 0–1200 ms a cue may start at 1200, but not at 1100.
  std::int64_t previousEnd = 0;
  for (Json& cue : *cues) {
    CueFields fields;
    if (!readCue(cue, fields, false) || fields.start < previousEnd || fields.start >= fields.end ||
        fields.end > *durationMs || !isCueText(*fields.text)) {
      refuse("Invalid transcription cue");
    }
    // Must follow the checks above, which need the end of the cue before.
    previousEnd = fields.end;
    // The transcript is ours to take apart: its texts move into the result.
    result.cues.push_back(TranscriptionCue{fields.start, fields.end, std::move(cue["text"].get_ref<std::string&>())});
  }

  const SubtitleDocument subtitles = readDocument(*directory / "subtitles.json", buffer);
  const auto published = subtitles.cues();
  // Counts are compared first, and the loop stops as soon as `same` is false, so neither list is
  // indexed past its end.
  bool same = published.size() == result.cues.size();
  for (std::size_t i = 0; same && i < published.size(); ++i) {
    same = published[i].startMs == result.cues[i].startMs && published[i].endMs == result.cues[i].endMs &&
           published[i].text == result.cues[i].text;
  }
  if (!same) refuse("Transcript and portable subtitles differ");
  return result;
}

// Ties three files together: the source document, the translated document and `translation.json`
// must have the same number of cues, with equal times and texts at each index.
std::optional<SubtitleTranslationResult> readTranslation(const std::string& destination, const std::string& source,
                                                         const std::string& sourceLanguage,
                                                         const std::string& targetLanguage) {
  const std::optional<fs::path> directory = publishedDirectory(destination);
  if (!directory) return std::nullopt;
  std::string buffer;
  // Read only once the destination is known to exist, so a translation that was never published
  // gives none even when its source is gone. With a published one, an unreadable source is an
  // error.
  const SubtitleDocument sourceDocument = readDocument(processingPathOf(source), buffer);
  requireFiles(*directory, {"translation.json", "subtitles.json", "subtitles.srt", "subtitles.vtt"},
               "Missing or oversized subtitle translation output");
  const Json translation =
      readJsonObject(*directory / "translation.json", "Invalid subtitle translation result", buffer);
  const auto cues = translation.find("cues");
  if (!equalsInteger(translation, "schemaVersion", 1) || !equalsText(translation, "provider", "m2m100418m") ||
      !equalsText(translation, "sourceLanguage", sourceLanguage) ||
      !equalsText(translation, "targetLanguage", targetLanguage) || cues == translation.end() || !cues->is_array() ||
      cues->size() > maximumSubtitleCues) {
    refuse("Invalid subtitle translation schema");
  }
  SubtitleDocument translated = readDocument(*directory / "subtitles.json", buffer);
  // The loop below uses one index for all three lists, so it depends on these counts being equal.
  if (translated.language() != targetLanguage || translated.cues().size() != cues->size() ||
      sourceDocument.cues().size() != cues->size()) {
    refuse("Translation document does not match the source");
  }
  // `translated` is copied, not moved, because the loop still reads its cues.
  SubtitleTranslationResult result{destination, translated, targetLanguage, {}};
  result.cues.reserve(cues->size());
  for (std::size_t i = 0; i < cues->size(); ++i) {
    const Json& cue = (*cues)[i];
    const SubtitleCue& from = sourceDocument.cues()[i];
    const SubtitleCue& to = translated.cues()[i];
    CueFields fields;
    // `readCue` has to come first: the text pointers may be null when it fails. Order between cues
    // is not tested here; the times only have to equal those of the source document.
    if (!readCue(cue, fields, true) || fields.start != from.startMs || fields.start != to.startMs ||
        fields.end != from.endMs || fields.end != to.endMs || *fields.sourceText != from.text ||
        *fields.text != to.text || fields.start >= fields.end || !isCueText(*fields.sourceText) ||
        !isCueText(*fields.text)) {
      refuse("Invalid translated cue");
    }
    result.cues.push_back(TranslatedSubtitleCue{fields.start, fields.end, *fields.text});
  }
  return result;
}

// Checks the stems by size and header alone, without decoding audio; the expected size follows
// from the sample count in the manifest.
std::optional<VocalSeparationResult> readVocals(const std::string& destination, std::int64_t sourceDurationMs) {
  const std::optional<fs::path> directory = publishedDirectory(destination);
  if (!directory) return std::nullopt;
  // Unlike `requireFiles`, this refuses empty files and sets no upper limit, so long stems pass.
  // The manifest still meets the limit when it is read.
  for (const char* name : {"vocals.wav", "instrumental.wav", "manifest.json"}) {
    const std::optional<std::uint64_t> size = regularFileSize(*directory / name);
    if (!size || *size == 0) refuse("Missing or empty vocal separation output");
  }
  constexpr const char* manifestMessage = "Invalid vocal separation manifest";
  std::string buffer;
  const Json manifest = readJsonObject(*directory / "manifest.json", manifestMessage, buffer);
  const std::optional<std::int64_t> totalSamples = integerMember(manifest, "totalSamples");
  if (!equalsInteger(manifest, "version", 1) || !equalsText(manifest, "container", "rf64") ||
      !equalsText(manifest, "vocals", "vocals.wav") || !equalsText(manifest, "instrumental", "instrumental.wav") ||
      !equalsInteger(manifest, "sampleRate", 44'100) || !equalsInteger(manifest, "channels", 2) || !totalSamples ||
      *totalSamples <= 0) {
    refuse(manifestMessage);
  }
  // The product is formed in 128 bits because a huge `totalSamples` times 1000 would overflow 64.
  // The division drops the fraction: 44,100 samples give 1000 ms, while 44 samples give 0 and are
  // refused below.
  const auto durationMs = static_cast<std::int64_t>(static_cast<__int128>(*totalSamples) * 1000 / 44'100);
  if (durationMs < 1 || durationMs > sourceDurationMs) refuse("Invalid vocal separation duration");
  // For 44,100 samples a stem must have exactly 352,892 bytes, so a truncated or padded file is
  // refused.
  const __int128 stemBytes = static_cast<__int128>(*totalSamples) * 8 + 92;
  for (const char* name : {"vocals.wav", "instrumental.wav"}) {
    const std::optional<std::uint64_t> size = regularFileSize(*directory / name);
    if (!size || static_cast<__int128>(*size) != stemBytes || !hasRf64Header(*directory / name)) {
      refuse("Invalid RF64 vocal separation output");
    }
  }
  return VocalSeparationResult{destination, durationMs};
}

}  // namespace

// These locations are built from `directory` on each call and not stored, so they keep the form of
// the destination the caller passed in.
std::string AudioTranscriptionResult::transcript() const { return joined(directory, "transcript.json"); }
std::string AudioTranscriptionResult::subtitles() const { return joined(directory, "subtitles.json"); }
std::string AudioTranscriptionResult::srt() const { return joined(directory, "subtitles.srt"); }
std::string AudioTranscriptionResult::vtt() const { return joined(directory, "subtitles.vtt"); }
std::string SubtitleTranslationResult::json() const { return joined(directory, "translation.json"); }
std::string VocalSeparationResult::vocals() const { return joined(directory, "vocals.wav"); }
std::string VocalSeparationResult::instrumental() const { return joined(directory, "instrumental.wav"); }
std::string VocalSeparationResult::manifest() const { return joined(directory, "manifest.json"); }

// Reads on the calling thread and blocks it; `read` runs this same function on the worker.
SubtitleDocument SubtitleDocument::readFile(const std::string& uri) {
  std::string buffer;
  return readDocument(processingPathOf(uri), buffer);
}

// The jobs for the reading thread are made outside the coroutines: g++ 12 destroys a lambda with
// init-captures twice when it is built inside a co_await expression of a coroutine.
namespace {

auto documentJob(std::string uri) {
  return [uri = std::move(uri)] { return SubtitleDocument::readFile(uri); };
}

// Captures by value, so the job owns its strings whatever becomes of the coroutine's parameters.
// The arguments are passed on in another order than they arrive; `destination` and `source` are
// both strings, so a swap would still compile.
auto transcriptionJob(std::int64_t audioStream, std::string destination, std::string source,
                      std::int64_t sourceDurationMs, std::int64_t sourceStartMs) {
  return [=] { return readTranscription(destination, source, audioStream, sourceDurationMs, sourceStartMs); };
}

auto translationJob(std::string destination, std::string source, std::string sourceLanguage,
                    std::string targetLanguage) {
  return [=] { return readTranslation(destination, source, sourceLanguage, targetLanguage); };
}

auto vocalJob(std::string destination, std::int64_t sourceDurationMs) {
  return [=] { return readVocals(destination, sourceDurationMs); };
}

}  // namespace

// Strings are taken by value because the coroutine can outlive the caller's expression; `worker`
// is a reference and must outlive the task. Validation stands before the move, which leaves `uri`
// unspecified.
async::Task<SubtitleDocument> SubtitleDocument::read(async::Worker& worker, std::string uri) {
  validateProcessingPath(uri);
  co_return co_await worker.call(documentJob(std::move(uri)));
}

// Arguments are checked before a job is made, so a bad request never reaches the file system
// through the worker. None means that nothing is published yet.
async::Task<std::optional<AudioTranscriptionResult>> recoverTranscriptionArtifact(
    async::Worker& worker, std::int64_t audioStream, std::string destination, std::string source,
    std::int64_t sourceDurationMs, std::int64_t sourceStartMs) {
  validateTranscriptionArtifactRequest(audioStream, destination, source, sourceDurationMs, sourceStartMs);
  co_return co_await worker.call(
      transcriptionJob(audioStream, std::move(destination), std::move(source), sourceDurationMs, sourceStartMs));
}

// All four strings have the same type, so their order must match in the validator, the job and
// `readTranslation`; the compiler would not notice a swap.
async::Task<std::optional<SubtitleTranslationResult>> recoverTranslationArtifact(async::Worker& worker,
                                                                                 std::string destination,
                                                                                 std::string source,
                                                                                 std::string sourceLanguage,
                                                                                 std::string targetLanguage) {
  validateTranslationArtifactRequest(destination, source, sourceLanguage, targetLanguage);
  co_return co_await worker.call(
      translationJob(std::move(destination), std::move(source), std::move(sourceLanguage), std::move(targetLanguage)));
}

// `sourceDurationMs` is an upper bound, not an expected value: shorter stems are accepted and the
// result carries the duration worked out from the manifest.
async::Task<std::optional<VocalSeparationResult>> recoverVocalArtifact(async::Worker& worker, std::string destination,
                                                                       std::int64_t sourceDurationMs) {
  validateVocalArtifactRequest(destination, sourceDurationMs);
  co_return co_await worker.call(vocalJob(std::move(destination), sourceDurationMs));
}

}  // namespace velmor::native_bridge
