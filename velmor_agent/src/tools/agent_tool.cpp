/*
 * Offers a tool's JSON schema to a model in a form where an optional argument may also be null,
 * and undoes that in the arguments that come back. The declaration sends the frozen schema through
 * modelToolSchema, which widens optional properties by way of modelProperty.
 * normalizeToolArguments walks the arguments beside the unwidened schema and drops the nulls that
 * stand for an omitted argument. Both directions ask contains and allowsNull, so they agree on
 * which properties were widened.
 */
#include <velmor_agent/tools/agent_tool.hpp>

#include <algorithm>

#include <velmor_agent/errors.hpp>

namespace velmor::agent {

namespace {

// Anything but an array holds no names, so a "required" of the wrong type makes each property
// count as optional.
bool contains(const Json& list, const std::string& name) {
  return list.is_array() && std::ranges::any_of(list, [&](const Json& item) { return item == name; });
}

// The first keyword that settles the question wins, in the order const, allOf, enum, type, then
// the unions. A schema with none of these accepts null, and so does one that is not an object,
// such as true.
bool allowsNull(const Json& schema) {
  if (!schema.is_object()) return true;
  if (const auto constant = schema.find("const"); constant != schema.end()) return constant->is_null();
  if (const auto all = schema.find("allOf"); all != schema.end() && all->is_array()) {
    return std::ranges::all_of(*all, allowsNull);
  }
  if (const auto values = schema.find("enum"); values != schema.end() && values->is_array()) {
    return std::ranges::any_of(*values, [](const Json& v) { return v.is_null(); });
  }
  if (const auto type = schema.find("type"); type != schema.end()) {
    if (*type == "null") return true;
    if (type->is_array()) return contains(*type, "null");
  }
  for (const char* key : {"anyOf", "oneOf"}) {
    if (const auto list = schema.find(key); list != schema.end() && list->is_array()) {
      return std::ranges::any_of(*list, allowsNull);
    }
  }
  return !schema.contains("type") && !schema.contains("allOf");
}

Json modelProperty(const Json& schema, bool optional) {
  Json projection = modelToolSchema(schema);
  // {"type":"string"} turns into an anyOf of itself and {"type":"null"}. A property that already
  // takes null is not wrapped, because null has a meaning of its own there.
  if (!optional || allowsNull(schema)) return projection;
  std::string description;
  if (const auto found = schema.is_object() ? schema.find("description") : schema.end();
      schema.is_object() && found != schema.end() && found->is_string()) {
    description = found->get<std::string>();
  }
  description += " Optional: omit or use null for the default.";
  return Json{{"description", std::move(description)},
              {"anyOf", Json::array({std::move(projection), {{"type", "null"}}})}};
}

Json normalizeValue(const Json& value, const Json& schema) {
  if (value.is_object()) return normalizeToolArguments(value, schema);
  if (value.is_array() && schema.is_object()) {
    if (const auto items = schema.find("items"); items != schema.end() && items->is_object()) {
      Json out = Json::array();
      // Null elements stay in place; dropping one would shift the positions of those after it.
      for (const Json& item : value) out.push_back(normalizeValue(item, *items));
      return out;
    }
  }
  return value;
}

}  // namespace

AgentTool::AgentTool(std::string name, std::string description, Json inputSchema, Execute execute, Validate validate,
                     Recover recover)
    : name_(std::move(name)),
      description_(std::move(description)),
      execute_(std::move(execute)),
      validate_(std::move(validate)),
      recover_(std::move(recover)) {
  // Tests the member, since the parameter of that name has been moved from by now.
  if (name_.empty()) throwArgument("Tool name is empty");
  inputSchema_ = freezeJson(std::move(inputSchema));
}

Json AgentTool::declaration() const {
  return {{"name", name_}, {"description", description_}, {"parameters", modelToolSchema(*inputSchema_)}};
}

Json modelToolSchema(const Json& schema) {
  if (!schema.is_object()) return schema;
  Json out = schema;
  if (const auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
    const Json requiredList = schema.value("required", Json::array());
    Json projected = Json::object();
    for (const auto& property : properties->items()) {
      projected[property.key()] = modelProperty(property.value(), !contains(requiredList, property.key()));
    }
    out["properties"] = std::move(projected);
  }
  // An element cannot be omitted the way a property can, so it is projected without a null branch
  // of its own.
  if (const auto items = schema.find("items"); items != schema.end() && items->is_object()) {
    out["items"] = modelToolSchema(*items);
  }
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    if (const auto list = schema.find(key); list != schema.end() && list->is_array()) {
      Json projected = Json::array();
      for (const Json& element : *list) projected.push_back(modelToolSchema(element));
      out[key] = std::move(projected);
    }
  }
  return out;
}

// Expects the schema before projection. In the projected one the added null branch makes
// allowsNull true, and the nulls would all be kept.
Json normalizeToolArguments(const Json& arguments, const Json& schema) {
  if (!arguments.is_object()) return arguments;
  const Json noProperties = Json::object();
  const Json* properties = &noProperties;
  Json requiredList = Json::array();
  if (schema.is_object()) {
    if (const auto found = schema.find("properties"); found != schema.end() && found->is_object()) {
      properties = &*found;
    }
    requiredList = schema.value("required", Json::array());
  }
  Json out = Json::object();
  for (const auto& argument : arguments.items()) {
    const auto property = properties->find(argument.key());
    if (property == properties->end()) {
      out[argument.key()] = argument.value();
      continue;
    }
    // With an optional integer "limit", {"path":"a","limit":null} becomes {"path":"a"}. A null for
    // a required property is kept.
    if (argument.value().is_null() && !contains(requiredList, argument.key()) && !allowsNull(*property)) continue;
    out[argument.key()] = normalizeValue(argument.value(), *property);
  }
  return out;
}

}  // namespace velmor::agent
