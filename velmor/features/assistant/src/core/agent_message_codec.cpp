/*
 * Turns a composer message (text, attachments, segments) into one string and back. encodeDocument
 * joins the segments into readable text and, when there are attachments or references, puts a JSON
 * form of the message in front of it. decode cuts that JSON out again and rebuilds the message,
 * falling back to plain text when the JSON does not fit. The fromJson functions are strict and
 * throw; decode is where their exceptions end. Text forms and hashes of the message types follow.
 */
#include "velmor/features/assistant/agent_message_codec.hpp"

#include <stdexcept>

#include <QtCore/QHash>
#include <QtCore/QStringList>

#include <velmor_project/model/documents.hpp>

namespace velmor::features::assistant {
namespace {

std::string utf8(const QString& text) { return text.toStdString(); }
// The size is passed along, so text with an embedded NUL is converted whole instead of stopping
// there.
QString fromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A required string member; a missing key or another type throws.
QString stringAt(const OrderedJson& object, const char* key) { return fromUtf8(object.at(key).get<std::string>()); }

// Returns the argument itself, not a copy, so the result lives only as long as json does. A
// non-object fails here with a type_error, which decode catches.
const OrderedJson& objectOf(const OrderedJson& json) {
  if (!json.is_object()) throw OrderedJson::type_error::create(302, "type must be object", &json);
  return json;
}

const OrderedJson& arrayAt(const OrderedJson& object, const char* key) {
  const OrderedJson& value = object.at(key);
  // Without this check the loops in AgentComposerMessage::fromJson would also run over an object
  // or a single number, as the JSON library allows both. An empty array passes and gives an empty
  // list.
  if (!value.is_array()) throw OrderedJson::type_error::create(302, "type must be array", &value);
  return value;
}

QString segmentText(const ComposerSegment& segment) {
  if (const auto* text = std::get_if<ComposerText>(&segment)) return text->value;
  return std::get<ComposerReferenceSegment>(segment).value.label;
}

template <class T>
QString listText(const std::vector<T>& items) {
  QStringList parts;
  for (const T& item : items) parts.push_back(toString(item));
  return QStringLiteral("[") + parts.join(QStringLiteral(", ")) + QStringLiteral("]");
}

}  // namespace

const QString AgentComposerMessage::referenceGuidance = QStringLiteral(
    "These references identify project resources by stable ID, not file contents. A referenced timeline is context, "
    "not an instruction to switch the user's current timeline. Resolve each ID with media_query or the relevant "
    "project tool when needed.");

AgentMediaAttachment AgentMediaAttachment::fromAsset(const project::AssetDocument& asset) {
  const auto kind = asset.metadata()->find("kind");
  // A missing or non-string kind is no error here: the attachment gets "file" instead.
  const bool hasKind = kind != asset.metadata()->end() && kind->is_string();
  return {fromUtf8(asset.id()), fromUtf8(asset.name()),
          hasKind ? fromUtf8(kind->get<std::string>()) : QStringLiteral("file")};
}

OrderedJson AgentMediaAttachment::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["id"] = utf8(id);
  json["name"] = utf8(name);
  json["kind"] = utf8(kind);
  return json;
}

AgentMediaAttachment AgentMediaAttachment::fromJson(const OrderedJson& json) {
  const OrderedJson& o = objectOf(json);
  return {stringAt(o, "id"), stringAt(o, "name"), stringAt(o, "kind")};
}

OrderedJson toJson(const ComposerReference& reference) {
  OrderedJson json = OrderedJson::object();
  json["kind"] = utf8(composerReferenceKindName(reference.kind));
  json["projectId"] = reference.projectId ? OrderedJson(utf8(*reference.projectId)) : OrderedJson(nullptr);
  json["id"] = utf8(reference.id);
  json["label"] = utf8(reference.label);
  return json;
}

ComposerReference composerReferenceFromJson(const OrderedJson& json) {
  const OrderedJson& o = objectOf(json);
  const std::string kind = o.at("kind").get<std::string>();
  // Checked before the enum is chosen, since the conditional below would read an unknown name as a
  // timeline.
  if (kind != "media" && kind != "timeline") throw std::invalid_argument("No enum value with that name");
  return {kind == "media" ? ComposerReferenceKind::media : ComposerReferenceKind::timeline, stringAt(o, "projectId"),
          stringAt(o, "id"), stringAt(o, "label")};
}

OrderedJson toJson(const ComposerSegment& segment) {
  OrderedJson json = OrderedJson::object();
  if (const auto* text = std::get_if<ComposerText>(&segment)) {
    json["value"] = utf8(text->value);
    // runtimeType tells composerSegmentFromJson what value holds: a string for "text", a nested
    // object for "reference".
    json["runtimeType"] = "text";
  } else {
    json["value"] = toJson(std::get<ComposerReferenceSegment>(segment).value);
    json["runtimeType"] = "reference";
  }
  return json;
}

ComposerSegment composerSegmentFromJson(const OrderedJson& json) {
  const OrderedJson& o = objectOf(json);
  const std::string type = o.at("runtimeType").get<std::string>();
  if (type == "text") return ComposerText{stringAt(o, "value")};
  if (type == "reference") return ComposerReferenceSegment{composerReferenceFromJson(o.at("value"))};
  throw std::invalid_argument("Invalid union type \"" + type + "\" for the key \"runtimeType\" of ComposerSegment");
}

std::vector<ComposerReference> AgentComposerMessage::references() const {
  std::vector<ComposerReference> out;
  for (const ComposerSegment& segment : segments) {
    if (const auto* reference = std::get_if<ComposerReferenceSegment>(&segment)) out.push_back(reference->value);
  }
  return out;
}

OrderedJson AgentComposerMessage::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["text"] = utf8(text);
  json["attachments"] = OrderedJson::array();
  for (const AgentMediaAttachment& attachment : attachments) json["attachments"].push_back(attachment.toJson());
  json["segments"] = OrderedJson::array();
  // Qualified, because inside this member the name toJson finds the member function and hides the
  // free overloads.
  for (const ComposerSegment& segment : segments) json["segments"].push_back(assistant::toJson(segment));
  return json;
}

AgentComposerMessage AgentComposerMessage::fromJson(const OrderedJson& json) {
  const OrderedJson& o = objectOf(json);
  AgentComposerMessage message;
  message.text = stringAt(o, "text");
  for (const OrderedJson& a : arrayAt(o, "attachments"))
    message.attachments.push_back(AgentMediaAttachment::fromJson(a));
  for (const OrderedJson& s : arrayAt(o, "segments")) message.segments.push_back(composerSegmentFromJson(s));
  return message;
}

// Lays the string out as prefix, JSON, separator, guidance, separator, text. The text is trimmed
// while the segments keep their outer spaces: a text segment " hi " and a reference labelled
// "clip" give the text "hi clip".
QString AgentComposerMessage::encodeDocument(const std::vector<ComposerSegment>& segments,
                                             const std::vector<AgentMediaAttachment>& attachments) {
  QString joined;
  for (const ComposerSegment& segment : segments) joined += segmentText(segment);
  AgentComposerMessage message{joined.trimmed(), attachments, segments};
  // Plain text needs no JSON and goes out as the trimmed text alone.
  if (message.attachments.empty() && message.references().empty()) return message.text;
  // Strings are escaped, so the JSON never holds a raw line feed and the first blank line ends it.
  const std::string json = message.toJson().dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  return prefix + fromUtf8(json) + separator + referenceGuidance + separator + message.text;
}

// Reads only the part between the prefix and the first separator after it. The guidance and the
// text behind it are ignored, as the JSON carries the text itself. Input without prefix or
// separator comes back unchanged, with no attachments or segments.
AgentComposerMessage AgentComposerMessage::decode(const QString& text) {
  const AgentComposerMessage plain{text, {}, {}};
  if (!text.startsWith(prefix)) return plain;
  const qsizetype end = text.indexOf(separator, prefix.size());
  if (end < 0) return plain;
  // The library's exceptions cover broken JSON, missing keys and wrong types; invalid_argument
  // covers the unknown kind and runtimeType names rejected above. Either way the whole input,
  // prefix included, is kept as text.
  try {
    const OrderedJson json = OrderedJson::parse(utf8(text.mid(prefix.size(), end - prefix.size())));
    return fromJson(json);
  } catch (const nlohmann::json::exception&) {
    return plain;
  } catch (const std::invalid_argument&) {
    return plain;
  }
}

QString toString(const AgentMediaAttachment& a) {
  // The three-argument arg() fills all places in one pass, so a name containing "%3" is left as it
  // is.
  return QStringLiteral("AgentMediaAttachment(id: %1, name: %2, kind: %3)").arg(a.id, a.name, a.kind);
}

QString toString(const AgentComposerMessage& m) {
  return QStringLiteral("AgentComposerMessage(text: %1, attachments: %2, segments: %3)")
      .arg(m.text, listText(m.attachments), listText(m.segments));
}

std::ostream& operator<<(std::ostream& out, const AgentMediaAttachment& a) { return out << toString(a).toStdString(); }
std::ostream& operator<<(std::ostream& out, const AgentComposerMessage& m) { return out << toString(m).toStdString(); }

}  // namespace velmor::features::assistant

std::size_t std::hash<velmor::features::assistant::AgentMediaAttachment>::operator()(
    const velmor::features::assistant::AgentMediaAttachment& a) const noexcept {
  return (qHash(a.id) * 31 + qHash(a.name)) * 31 + qHash(a.kind);
}

std::size_t std::hash<velmor::features::assistant::AgentComposerMessage>::operator()(
    const velmor::features::assistant::AgentComposerMessage& m) const noexcept {
  // Both lists are folded in by position, so the same attachments in another order normally hash
  // differently.
  std::size_t seed = qHash(m.text);
  for (const auto& a : m.attachments)
    seed = seed * 31 + std::hash<velmor::features::assistant::AgentMediaAttachment>{}(a);
  for (const auto& s : m.segments) {
    if (const auto* t = std::get_if<velmor::features::assistant::ComposerText>(&s)) {
      seed = seed * 31 + qHash(t->value);
    } else {
      seed = seed * 31 + std::hash<velmor::features::assistant::ComposerReference>{}(
                             std::get<velmor::features::assistant::ComposerReferenceSegment>(s).value);
    }
  }
  return seed;
}
