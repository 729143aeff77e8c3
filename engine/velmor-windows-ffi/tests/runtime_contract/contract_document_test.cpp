/*
 * Checks the contract document against itself and against a method table written out by hand. One
 * group of tests walks the schema nodes of the definitions and method parameters, looking at
 * keywords, references, defaults and platform refusals. The others compare each method entry with
 * its table row and ask the lookup helpers about known and unknown names. A change to the
 * document's methods therefore needs the matching change in the table and, if their number
 * changes, in the expected counts.
 */
#include <velmor_ffi/contract_document.hpp>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmor_ffi/parameter_validation.hpp>

namespace velmor::ffi {
namespace {

using json = nlohmann::json;

const json& definitions() { return contract_document().at("definitions"); }
const json& methods() { return contract_document().at("methods"); }

// One row of the method table; a parameter name ending in '?' is optional.
struct MethodRow {
  const char* name;
  const char* scope;
  const char* capability;
  // A single entry starting with '=' says the whole parameter schema is a reference:
  // "=exportRequest" expects exactly {"ref": "exportRequest"}.
  std::vector<std::string> parameters;
  // Compared as it stands, so a '?' at the end, as in "plan?", is part of the expected text and is
  // not stripped as it is for parameters.
  const char* result;
};

// Built on first use and shared afterwards. The order of rows does not matter, but each method
// needs exactly one row, because the number of distinct names is compared with the document.
const std::vector<MethodRow>& method_table() {
  static const std::vector<MethodRow> rows = {
      {"capabilities", "global", "platform.capabilities", {}, "capabilityReport"},
      {"createSession", "global", "playback.preview", {}, "session"},
      {"close", "session", "playback.preview", {}, "void"},
      {"probe", "global", "media.probe", {"media"}, "mediaInfo"},
      {"thumbnail",
       "global",
       "media.thumbnail",
       {"media", "tolerance?", "maximumWidth?", "maximumHeight?", "format?", "quality?", "time?", "trackSelection?"},
       "thumbnail"},
      {"thumbnails",
       "global",
       "media.thumbnail",
       {"media", "tolerance?", "maximumWidth?", "maximumHeight?", "format?", "quality?", "times", "trackSelection?"},
       "thumbnails"},
      {"waveform",
       "global",
       "media.waveform",
       {"media", "baseBucketCount?", "levelCount?", "trackSelection?"},
       "waveform"},
      {"readCaptionFile", "global", "media.caption", {"source", "format"}, "captionDocument"},
      {"writeCaptionFile",
       "global",
       "media.caption",
       {"destination", "format", "cues", "languageTag?", "frameDuration?", "dropFrame?", "allowChanges?",
        "mediaDuration?", "rounding?"},
       "captionWriteResult"},
      {"load", "session", "playback.patch", {"plan"}, "revision"},
      {"applySnapshot", "session", "playback.patch", {"plan"}, "revision"},
      {"applyPatch", "session", "playback.patch", {"patch"}, "revision"},
      {"play", "session", "playback.preview", {}, "void"},
      {"pause", "session", "playback.preview", {}, "void"},
      {"recover", "session", "playback.recovery", {}, "void"},
      {"snapshot", "session", "playback.preview", {}, "snapshot"},
      {"currentPlan", "session", "playback.patch", {}, "plan?"},
      {"revision", "session", "playback.patch", {}, "revision?"},
      {"currentTime", "session", "playback.preview", {}, "time"},
      {"playbackRate", "session", "playback.rate", {}, "number"},
      {"previewDiagnostics", "session", "playback.diagnostics", {}, "diagnostics"},
      {"lifecycle", "session", "playback.lifecycle", {}, "lifecycle"},
      {"evaluateAdaptivePlayback", "session", "playback.adaptive", {}, "adaptiveResult"},
      {"sampleVideoScopes", "session", "playback.scopes", {}, "scopeFrame?"},
      {"setRate", "session", "playback.rate", {"rate"}, "void"},
      {"seek", "session", "playback.exactSeek", {"time", "policy?"}, "void"},
      {"skim", "session", "playback.skimming", {"time"}, "void"},
      {"endSkimming", "session", "playback.skimming", {"time"}, "void"},
      {"beginSkimming", "session", "playback.skimming", {"mode?"}, "void"},
      {"prepareInteractiveTransform", "session", "playback.interactiveTransform", {"revision", "time"}, "void"},
      {"beginInteractiveTransform", "session", "playback.interactiveTransform", {"token", "revision", "time?"}, "void"},
      {"updateInteractiveTransform", "session", "playback.interactiveTransform", {"token", "transforms"}, "void"},
      {"endInteractiveTransform", "session", "playback.interactiveTransform", {"token"}, "void"},
      {"configurePreview", "session", "playback.configure", {"configuration"}, "void"},
      {"configureVideoScopes", "session", "playback.scopes", {"configuration"}, "void"},
      {"handleSystemEvent", "session", "playback.lifecycle", {"event"}, "void"},
      {"export", "session", "render.export", {"=exportRequest"}, "uri"},
      {"evaluateProxy", "session", "media.proxy", {"request"}, "backendDecision"},
      {"createProxy", "session", "media.proxy", {"request"}, "mediaRepresentation"},
      {"startProxy", "session", "media.tasks", {"request"}, "task"},
      {"track", "session", "analysis.tracking", {"request"}, "trackingResult"},
      {"renderEvaluate", "session", "render.export", {"request"}, "assessment"},
      {"renderPrepare", "session", "render.prepare", {"plan"}, "preparedSession"},
      {"renderFrame", "session", "render.frame", {"plan", "time"}, "renderedFrame"},
      {"startExport", "session", "render.export", {"request"}, "task"},
      {"stabilize",
       "session",
       "analysis.stabilization",
       {"tracking", "mode", "smoothingRadius?"},
       "stabilizationResult"},
      {"clearDerivedMediaCache", "session", "media.cache", {}, "void"},
      {"mediaTask", "session", "media.tasks", {"id"}, "taskSnapshot?"},
      {"cancelMediaTask", "session", "media.tasks", {"id"}, "void"},
      {"filmstrip", "global", "media.filmstrip", {"request"}, "thumbnails"},
  };
  return rows;
}

// Calls `visit(schema, where)` for every schema node of the document, nested ones included.
template <typename Visit>
void walk_schema(const json& schema, const std::string& where, Visit& visit) {
  // The visitor runs before the object check so that a node of the wrong kind is still reported;
  // the walk just does not go below it.
  visit(schema, where);
  if (!schema.is_object()) return;
  // Members add a dot and their name to the path, so member `layerColorAdjustments` of `patch` is
  // visited as "patch.layerColorAdjustments".
  if (auto found = schema.find("properties"); found != schema.end() && found->is_object()) {
    for (const auto& [name, member] : found->items()) walk_schema(member, where + "." + name, visit);
  }
  // Each of these keys holds one schema. A bare true or false under `additional` would be visited
  // as a node too, and would fail the dialect test for not being an object.
  for (const char* key : {"items", "additional"}) {
    if (auto found = schema.find(key); found != schema.end()) walk_schema(*found, where + "<" + key + ">", visit);
  }
  // Alternatives have no names, so the path carries their index: the first one under `x` is "x|0".
  if (auto found = schema.find("alternatives"); found != schema.end() && found->is_array()) {
    for (std::size_t i = 0; i < found->size(); ++i) {
      walk_schema((*found)[i], where + "|" + std::to_string(i), visit);
    }
  }
}

// Covers the definitions and then the parameters of each method. References are not followed, so a
// definition that refers to itself cannot loop and a shared one is not walked again at each use.
// Paths start with the bare name and do not tell a definition from a method of the same name.
template <typename Visit>
void walk_document(Visit visit) {
  for (const auto& [name, schema] : definitions().items()) walk_schema(schema, name, visit);
  for (const auto& [name, entry] : methods().items()) walk_schema(entry.at("parameters"), name, visit);
}

TEST(ContractDocument, HasItsFourMembers) {
  const auto& document = contract_document();
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document.size(), 4U);
  EXPECT_EQ(document.at("version"), kContractVersion);
  EXPECT_EQ(document.at("description"),
            "Portable host API; native facade mappings and platform-only extensions are recorded in ApiParity.md.");
  EXPECT_EQ(definitions().size(), 50U);
  EXPECT_EQ(methods().size(), 50U);
  // Compares addresses, not contents: a second parse would give an equal document at another place
  // and fail here.
  EXPECT_EQ(&contract_document(), &document) << "parsed once";
}

TEST(ContractDocument, UsesOnlyTheSchemaDialect) {
  static const std::set<std::string> keywords = {"nullable", "ref",        "alternatives", "type",    "properties",
                                                 "required", "additional", "open",         "default", "items",
                                                 "minItems", "maxItems",   "minimum",      "maximum", "minLength",
                                                 "values",   "unsupported"};
  static const std::set<std::string> types = {"object",  "array",   "string",      "number",
                                              "integer", "boolean", "int64String", "uint64String"};
  // A failed ASSERT leaves only this call of the lambda, so the walk goes on and later nodes are
  // still checked.
  walk_document([&](const json& schema, const std::string& where) {
    ASSERT_TRUE(schema.is_object()) << where;
    for (const auto& [key, value] : schema.items()) EXPECT_TRUE(keywords.contains(key)) << where << " uses " << key;
    if (auto type = schema.find("type"); type != schema.end()) {
      EXPECT_TRUE(type->is_string() && types.contains(type->get<std::string>())) << where;
    }
    // A node must say what it accepts in at least one of these three ways; one with only, say, a
    // `default` is refused.
    EXPECT_TRUE(schema.contains("type") || schema.contains("ref") || schema.contains("alternatives")) << where;
    // Each required name must also be described. A `required` list without `properties` makes `at`
    // throw, which fails the test as well.
    if (auto required = schema.find("required"); required != schema.end()) {
      for (const auto& name : *required) EXPECT_TRUE(schema.at("properties").contains(name)) << where << " " << name;
    }
  });
}

TEST(ContractDocument, EveryReferenceResolves) {
  walk_document([&](const json& schema, const std::string& where) {
    if (auto ref = schema.find("ref"); ref != schema.end()) {
      EXPECT_TRUE(ref->is_string() && definitions().contains(ref->get<std::string>())) << where;
      // A reference may not be mixed with a type or alternatives of its own. Other keywords beside
      // it are not refused here.
      EXPECT_FALSE(schema.contains("type") || schema.contains("alternatives")) << where;
    }
  });
}

TEST(ContractDocument, EveryDefaultPassesItsOwnSchema) {
  walk_document([&](const json& schema, const std::string& where) {
    if (auto fallback = schema.find("default"); fallback != schema.end()) {
      // The default goes through the same validator as a parameter value, against the very node
      // that declares it.
      const auto checked = validate_parameters(*fallback, schema, where);
      // The error is read only when validation failed, since a successful result holds none.
      EXPECT_TRUE(checked.has_value()) << where << ": " << (checked ? "" : checked.error().dump());
    }
  });
}

TEST(ContractDocument, OnlyLayerColorAdjustmentsAreRefusedOnWindows) {
  // The paths are collected first and compared as a whole set, so a refusal that disappears fails
  // the test just as an added one does.
  std::set<std::string> refused;
  walk_document([&](const json& schema, const std::string& where) {
    if (auto platforms = schema.find("unsupported"); platforms != schema.end()) {
      for (const auto& platform : *platforms) {
        if (platform == "windows") refused.insert(where);
      }
    }
  });
  EXPECT_EQ(refused, (std::set<std::string>{"patch.layerColorAdjustments", "plan.layerColorAdjustments"}));
}

TEST(ContractDocument, MethodsMatchTheMethodTable) {
  std::set<std::string> listed;
  for (const auto& row : method_table()) {
    // Names go into a set so that a repeated row does not count twice in the size check after the
    // loop.
    listed.insert(row.name);
    const auto* entry = method_entry(row.name);
    // Stops the test on an unknown name, because the entry is dereferenced from here on.
    ASSERT_NE(entry, nullptr) << row.name;
    // Exactly scope, capability, result and parameters, all of them compared below; a fifth member
    // would go unnoticed without this count.
    EXPECT_EQ(entry->size(), 4U) << row.name;
    EXPECT_EQ(entry->at("scope"), row.scope) << row.name;
    EXPECT_EQ(entry->at("capability"), row.capability) << row.name;
    EXPECT_EQ(entry->at("result"), row.result) << row.name;

    const auto& parameters = entry->at("parameters");
    // For a row with the '=' form the reference is the entire schema, so there are no properties
    // to compare and the loop moves on.
    if (row.parameters.size() == 1 && row.parameters[0].starts_with('=')) {
      EXPECT_EQ(parameters, json({{"ref", row.parameters[0].substr(1)}})) << row.name;
      continue;
    }
    EXPECT_EQ(parameters.at("type"), "object") << row.name;
    std::set<std::string> names;
    std::set<std::string> required;
    for (const auto& parameter : row.parameters) {
      // "time?" gives the name "time" and leaves it out of the required set; "media" goes into
      // both sets.
      const bool optional = parameter.ends_with('?');
      const auto name = optional ? parameter.substr(0, parameter.size() - 1) : parameter;
      names.insert(name);
      if (!optional) required.insert(name);
    }
    std::set<std::string> document_names;
    for (const auto& [name, schema] : parameters.at("properties").items()) document_names.insert(name);
    EXPECT_EQ(document_names, names) << row.name;
    // A schema without a `required` list counts as requiring nothing, which matches a row whose
    // parameters are all optional or absent.
    const auto document_required = parameters.value("required", json::array()).get<std::set<std::string>>();
    EXPECT_EQ(document_required, required) << row.name;
  }
  // Each listed name was found in the document, so equal counts mean that the document has no
  // method missing from the table.
  EXPECT_EQ(listed.size(), methods().size());
}

TEST(ContractDocument, AnswersScopeAndCapabilityByMethodName) {
  struct Case {
    const char* method;
    const char* capability;
    bool global;
  };
  // An unknown name, the empty one included, is answered with the name itself as its capability
  // and is not global, so callers get an answer instead of a failure.
  const Case cases[] = {
      {"createSession", "playback.preview", true},
      {"filmstrip", "media.filmstrip", true},
      {"probe", "media.probe", true},
      {"track", "analysis.tracking", false},
      {"close", "playback.preview", false},
      {"noSuchMethod", "noSuchMethod", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(method_capability(c.method), c.capability) << c.method;
    EXPECT_EQ(method_is_global(c.method), c.global) << c.method;
  }
  EXPECT_EQ(method_entry("noSuchMethod"), nullptr);
}

}  // namespace
}  // namespace velmor::ffi
