/*
 * Builds the JSON input schemas of the tool catalogue from small fragments, joins each to an
 * operation and a description, and indexes the results by operation and by name. The fragments end
 * up in definition() or property(), which close the schema against unlisted keys and add
 * expectedVersion by different rules. Both indexes hold pointers into the list they were built
 * from, so that list must outlive them and must not be resized. The three accessors at the end
 * build on one another: the name index asks for the operation index, which asks for the catalogue.
 */
#include <string>
#include <unordered_set>
#include <utility>

#include "schema.hpp"
#include <velmor_timeline/model/failures.hpp>

namespace velmor::tools {

namespace schema {

namespace {

// The numerator travels as a string of at most 19 characters, which still lets 9999999999999999999
// through although a signed 64-bit integer ends at 9223372036854775807. The pattern therefore does
// not replace the range check made when a call is decoded.
Json timeWithPattern(const char* pattern) {
  Json numerator{{"type", "string"}, {"pattern", pattern}, {"maxLength", 19}};
  // The upper bound is 2^32 - 1, so 4294967295 is accepted and 4294967296 refused; the lower bound
  // of 1 rules out division by zero.
  Json denominator{{"type", "integer"}, {"minimum", 1}, {"maximum", 4294967295LL}};
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", Json::array({"numerator", "denominator"})},
              {"properties", Json{{"numerator", std::move(numerator)}, {"denominator", std::move(denominator)}}}};
}

// Inserts in list order, which sets the published key order; a key given twice keeps only its last
// value.
Json propertyMap(const Properties& properties) {
  Json map = Json::object();
  for (const auto& [key, value] : properties) map[key] = value;
  return map;
}

}  // namespace

Json identifier() { return Json{{"type", "string"}, {"minLength", 1}}; }
Json index() { return Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 2147483647}}; }
// Passing 0 for minItems admits an empty list. uniqueItems refuses a list such as ["a","a"] in
// either case.
Json identifiers(int minItems) {
  return Json{
      {"type", "array"}, {"items", identifier()}, {"minItems", minItems}, {"maxItems", 1024}, {"uniqueItems", true}};
}
// Zero is allowed but leading zeros and signs are not: "0" and "10" match, "01" and "-1" fail.
Json time() { return timeWithPattern("^(0|[1-9][0-9]*)$"); }
// Needs a nonzero first digit, so "0" fails; with a denominator of at least 1 the time is greater
// than zero.
Json positiveTime() { return timeWithPattern("^[1-9][0-9]*$"); }
// The bounds are doubles so that they are written as 1.0 and 16384.0; integer literals would
// change the published text.
Json canvasDimension() { return Json{{"type", "integer"}, {"minimum", 1.0}, {"maximum", 16384.0}}; }
Json choice(std::initializer_list<std::string_view> values) {
  Json list = Json::array();
  for (const std::string_view value : values) list.push_back(std::string(value));
  return Json{{"type", "string"}, {"enum", std::move(list)}};
}
Json choice(const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const std::string& value : values) list.push_back(value);
  return Json{{"type", "string"}, {"enum", std::move(list)}};
}
// Takes the bounds as Json so that the caller's literal type survives: number(0, 1) publishes
// integers, number(-1000000.0, 1000000.0) reals.
Json number(Json minimum, Json maximum) {
  return Json{{"type", "number"}, {"minimum", std::move(minimum)}, {"maximum", std::move(maximum)}};
}
Json integer(std::int64_t minimum, std::int64_t maximum) {
  return Json{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}
Json boolean() { return Json{{"type", "boolean"}}; }
Json nonEmptyText() { return Json{{"type", "string"}, {"minLength", 1}}; }
// Makes every property optional, yet still writes required as an empty array instead of leaving
// the key out.
Json object(const Properties& properties) {
  Json required = Json::array();
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", required},
              {"properties", propertyMap(properties)}};
}

// Only clipId, parameterId, action and so on taken singly are constrained here. That a move needs
// "to", or a bezier all four handles, is not expressed in these fields and is left to decoding.
Properties keyframeFields() {
  return {
      {"clipId", identifier()},
      {"parameterId",
       Json{{"type", "string"},
            {"minLength", 1},
            {"description",
             "canvas.position.x/y, canvas.scale.x/y, canvas.rotation, canvas.cornerRadius and "
             "canvas.cornerRadius.topLeft/topRight/bottomRight/bottomLeft; "
             "mask.<maskId>.center.x/center.y/width/height/rotation/feather; velmor.audio.gainDb. Use an existing "
             "maskId from timeline.query."}}},
      {"action", choice({"set", "remove", "move", "clear"})},
      {"at", time()},
      {"to", time()},
      {"value", number(-1000000.0, 1000000.0)},
      {"interpolation", choice({"linear", "hold", "easeIn", "easeOut", "easeInOut", "bezier"})},
      {"x1", number(0, 1)},
      {"x2", number(0, 1)},
      {"y1", number(-1000000.0, 1000000.0)},
      {"y2", number(-1000000.0, 1000000.0)},
  };
}

EditorToolDefinition definition(EditorOperation operation, std::string description, const Properties& required,
                                const Properties& optional) {
  const bool versioned = !isVersionlessQuery(operation) && !isTaskOperation(operation);
  Json names = Json::array();
  Json properties = Json::object();
  // Each required entry goes into both names and properties, before the optional ones, so required
  // keys lead the published order.
  for (const auto& [key, value] : required) {
    names.push_back(key);
    properties[key] = value;
  }
  for (const auto& [key, value] : optional) properties[key] = value;
  // The contains() test keeps an expectedVersion that the caller listed as required: it stays in
  // its place and in names. Otherwise the key is added last and remains optional.
  if (versioned && !properties.contains("expectedVersion")) properties["expectedVersion"] = identifier();
  Json inputSchema{{"type", "object"},
                   {"additionalProperties", false},
                   {"required", std::move(names)},
                   {"properties", std::move(properties)}};
  return EditorToolDefinition(operation, std::move(description), inputSchema);
}

// Every name in required should also be a key of properties: additionalProperties is false, so a
// name without a property could never be supplied.
EditorToolDefinition property(EditorOperation operation, std::string description,
                              const std::vector<std::string>& required, const Properties& properties) {
  Json names = Json::array();
  for (const std::string& name : required) names.push_back(name);
  Json map = propertyMap(properties);
  // Only application operations are exempt here, so a task or versionless operation passed to this
  // builder would gain the key, unlike in definition().
  if (!isApplicationOperation(operation)) map["expectedVersion"] = identifier();
  Json inputSchema{{"type", "object"},
                   {"additionalProperties", false},
                   {"required", std::move(names)},
                   {"properties", std::move(map)}};
  return EditorToolDefinition(operation, std::move(description), inputSchema);
}

}  // namespace schema

EditorToolDefinition::EditorToolDefinition(EditorOperation operation, std::string description, const Json& inputSchema)
    : operation_(operation), description_(std::move(description)), inputSchema_(editor::freezeJson(inputSchema)) {}

// The four members are written in a fixed order, which the golden file compares byte for byte.
Json EditorToolDefinition::toJson() const {
  project::ObjectWriter out(4);
  out.add("name", std::string(name()))
      .add("description", description_)
      .add("inputSchema", *inputSchema_)
      .add("readOnly", readOnly());
  return out.done();
}

// Stops at the first duplicate but collects all missing operations into one message. The result
// points into definitions, so a temporary list must not be indexed and kept.
EditorToolsByOperation indexEditorToolDefinitions(std::span<const EditorToolDefinition> definitions) {
  EditorToolsByOperation index;
  std::unordered_set<std::string_view> names;
  for (const EditorToolDefinition& definition : definitions) {
    const std::size_t slot = static_cast<std::size_t>(definition.operation());
    // The operation is checked before the name, so a definition listed twice is reported by its
    // operation.
    if (index.slots_[slot] != nullptr) {
      throw timeline::StateFailure("Duplicate tool definition for " +
                                   std::string(editor::name(definition.operation())));
    }
    if (!names.insert(definition.name()).second) {
      throw timeline::StateFailure("Duplicate tool name " + std::string(definition.name()));
    }
    index.slots_[slot] = &definition;
    index.ordered_.push_back(&definition);
  }
  std::string missing;
  // Walks the slots by enum value, so the message follows declaration order whatever the order of
  // the list.
  for (std::size_t i = 0; i < index.slots_.size(); ++i) {
    if (index.slots_[i] != nullptr) continue;
    if (!missing.empty()) missing += ", ";
    missing += editor::name(static_cast<EditorOperation>(i));
  }
  if (!missing.empty()) throw timeline::StateFailure("Missing tool definitions: " + missing);
  return index;
}

// Copies the ordered pointers, not the definitions; the names were proven distinct by the
// operation index, so emplace drops none.
EditorToolsByName::EditorToolsByName(const EditorToolsByOperation& byOperation) : ordered_(byOperation.entries()) {
  byName_.reserve(ordered_.size());
  for (const EditorToolDefinition* definition : ordered_) byName_.emplace(definition->name(), definition);
}

const EditorToolDefinition* EditorToolsByName::find(std::string_view name) const noexcept {
  const auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

// Built once, on the first call, with the editing half before the property half.
const std::vector<EditorToolDefinition>& editorToolDefinitions() {
  static const std::vector<EditorToolDefinition> catalogue = [] {
    std::vector<EditorToolDefinition> all = schema::editingDefinitions();
    std::vector<EditorToolDefinition> properties = schema::propertyDefinitions();
    all.insert(all.end(), std::make_move_iterator(properties.begin()), std::make_move_iterator(properties.end()));
    return all;
  }();
  return catalogue;
}

const EditorToolsByOperation& editorToolDefinitionsByOperation() {
  // The argument is the static catalogue, so the stored pointers stay valid; a duplicate or
  // missing definition throws on the first call here.
  static const EditorToolsByOperation index = indexEditorToolDefinitions(editorToolDefinitions());
  return index;
}

const EditorToolsByName& editorToolDefinitionsByName() {
  static const EditorToolsByName index(editorToolDefinitionsByOperation());
  return index;
}

}  // namespace velmor::tools
