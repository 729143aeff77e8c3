/*
 * Writes command results as JSON, reads them back, and admits editor expectations from JSON. The
 * data of a result and the whole of an expectation pass through freezeJson, which makes a deep,
 * const, shared copy, so later changes to the caller's value do not reach them. Reading checks the
 * shape with small key helpers before an object is built. Wrong shape ends in
 * EditorFormatException, while non-finite numbers and too deep nesting end in
 * timeline::ArgumentFailure.
 */
#include <velmor_editor/commands/result.hpp>

#include <cmath>
#include <string>
#include <utility>

#include <velmor_timeline/model/failures.hpp>

namespace velmor::editor {

namespace {

// The root counts as depth 0, so a value at depth 64 is still copied and one at depth 65 is
// refused. A number inside 64 nested arrays passes; inside 65 it does not.
constexpr int kMaximumJsonDepth = 64;

// Rebuilds lists and objects member by member, one level deeper each time. The depth is tested
// before the type, so plain values count as a level too. Types without a case, such as binary,
// reach the throw at the end.
Json frozenCopy(const Json& value, int depth) {
  if (depth > kMaximumJsonDepth) throw timeline::ArgumentFailure("JSON nesting is too deep or cyclic");
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::string:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return value;
    case Json::value_t::number_float:
      // NaN and the infinities leave the switch for the throw below: JSON has no form for them,
      // and a dump would turn them into null.
      if (!std::isfinite(value.get<double>())) break;
      return value;
    case Json::value_t::array: {
      Json list = Json::array();
      list.get_ref<Json::array_t&>().reserve(value.size());
      for (const Json& element : value) list.push_back(frozenCopy(element, depth + 1));
      return list;
    }
    case Json::value_t::object: {
      Json object = Json::object();
      for (const auto& [key, member] : value.items()) object.emplace(key, frozenCopy(member, depth + 1));
      return object;
    }
    default:
      break;
  }
  throw timeline::ArgumentFailure("Expected finite JSON data");
}

[[noreturn]] void malformed(const std::string& what) { throw EditorFormatException("Invalid command result: " + what); }

// The returned reference points into `json`, which must outlive it. A key that is present with a
// null value counts as found.
const Json& member(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end()) malformed(std::string("missing \"") + key + "\"");
  return *it;
}

std::string requiredText(const Json& json, const char* key) {
  const Json& value = member(json, key);
  if (!value.is_string()) malformed(std::string("\"") + key + "\" is not a text");
  return value.get<std::string>();
}

// An absent key and an explicit null both give nullopt; a value of another type is an error, not
// an absence.
std::optional<std::string> optionalText(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) malformed(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

template <class E>
E requiredName(const Json& json, const char* key) {
  const std::string text = requiredText(json, key);
  const std::optional<E> value = parseName<E>(text);
  if (!value) malformed(std::string("unknown ") + std::string(EnumNames<E>::type) + " \"" + text + "\"");
  return *value;
}

bool isText(const Json& json, const char* key) {
  const auto it = json.find(key);
  return it != json.end() && it->is_string();
}

bool isList(const Json& json, const char* key) {
  const auto it = json.find(key);
  return it != json.end() && it->is_array();
}

bool isObject(const Json& json, const char* key) {
  const auto it = json.find(key);
  return it != json.end() && it->is_object();
}

// The caller must have limited `kind` to the four known names, since the last return takes
// whatever is left as beatSequence. Each at() follows a check that the key exists, so it cannot
// throw.
bool hasKindKeys(const Json& json, std::string_view kind) {
  if (kind == "clip") return isObject(json, "expected") && isText(json.at("expected"), "clipId");
  if (kind == "translation") {
    if (!isText(json, "sourceRoleId") || !isText(json, "targetRoleId") || !isText(json, "sourceHash") ||
        !isList(json, "trackIds")) {
      return false;
    }
    // Source and target must be different roles, or the translation would be compared with itself.
    if (json.at("sourceRoleId") == json.at("targetRoleId")) return false;
    for (const Json& id : json.at("trackIds")) {
      if (!id.is_string()) return false;
    }
    return true;
  }
  if (kind == "beatCuts") {
    return isList(json, "targets") && isList(json, "originalClips") && isList(json, "primaryClipIds") &&
           isObject(json, "duration");
  }
  return isList(json, "expectedClips") && isList(json, "primaryClipIds");  // beatSequence
}

}  // namespace

CommandRejected::~CommandRejected() = default;

FrozenJsonValue freezeJson(const Json& value) { return std::make_shared<const Json>(frozenCopy(value, 0)); }

CommandTime::CommandTime(std::int64_t numerator, std::int64_t denominator)
    : numerator_(numerator), denominator_(denominator) {
  // Zero is a valid time; the denominator runs from 1 to kMaximumDenominator inclusive.
  if (numerator < 0 || denominator < 1 || denominator > kMaximumDenominator) {
    throw timeline::ArgumentFailure("Invalid nonnegative time");
  }
}

// The numerator goes out as text, the denominator as a number: 3/2 gives "3" and 2. Readers that
// hold numbers as doubles would lose digits of a numerator above 2^53.
Json CommandTime::toJson() const {
  project::ObjectWriter out(2);
  out.add("numerator", std::to_string(numerator_)).add("denominator", denominator_);
  return out.done();
}

CommandResult::CommandResult(CommandStatus status, std::string message, const CommandResultOptions& options)
    : status_(status),
      message_(std::move(message)),
      edit_(options.edit),
      preview_(options.preview),
      version_(options.version),
      code_(options.code),
      data_(freezeJson(options.data)) {
  // The data was frozen in the initializer list, so non-finite or too deep data has already thrown
  // before this check.
  if (!data_->is_object()) throw EditorFormatException("Result data must be a JSON object");
}

// Compares the data by content, not by pointer, so two results with separately frozen copies of
// the same JSON are equal.
bool operator==(const CommandResult& a, const CommandResult& b) {
  return a.status_ == b.status_ && a.message_ == b.message_ && a.edit_ == b.edit_ && a.preview_ == b.preview_ &&
         a.version_ == b.version_ && a.code_ == b.code_ && *a.data_ == *b.data_;
}

Json CommandResult::toJson() const {
  project::ObjectWriter out(7);
  out.add("status", std::string(name(status_)))
      .add("message", message_)
      .add("edit", std::string(name(edit_)))
      .add("preview", std::string(name(preview_)));
  // An unset version or code is left out, and fromJson reads a missing key as unset, so both
  // survive a round trip.
  if (version_) out.add("version", *version_);
  if (code_) out.add("code", *code_);
  out.add("data", *data_);
  return out.done();
}

CommandResult CommandResult::fromJson(const Json& json) {
  if (!json.is_object()) malformed("not a JSON object");
  const auto status = requiredName<CommandStatus>(json, "status");
  std::string message = requiredText(json, "message");
  const Json& data = member(json, "data");
  if (!data.is_object()) malformed("\"data\" is not an object");
  return CommandResult(status, std::move(message),
                       {.edit = requiredName<EditOutcome>(json, "edit"),
                        .preview = requiredName<PreviewOutcome>(json, "preview"),
                        .version = optionalText(json, "version"),
                        .code = optionalText(json, "code"),
                        .data = data});
}

// Freezes first, so the checks run on the very copy that is kept.
EditorExpectation EditorExpectation::fromJson(const Json& json) {
  FrozenJsonValue frozen = freezeJson(json);
  const Json& object = *frozen;
  if (!object.is_object() || !isText(object, "kind") || !isText(object, "workspaceId")) {
    throw EditorFormatException("Invalid editor expectation");
  }
  const std::string kind = object.at("kind").get<std::string>();
  // Unknown kinds must stop here, because hasKindKeys would check them as beatSequence.
  if (kind != "clip" && kind != "translation" && kind != "beatCuts" && kind != "beatSequence") {
    throw EditorFormatException("Invalid editor expectation");
  }
  if (!hasKindKeys(object, kind)) throw EditorFormatException("Incomplete editor expectation");
  return EditorExpectation(std::move(frozen));
}

}  // namespace velmor::editor
