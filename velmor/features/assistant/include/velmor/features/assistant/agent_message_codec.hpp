#pragma once
// A user's message to the assistant as one stored text. Without attachments and references it is
// the plain text; otherwise it is the prefix, the message's JSON, a blank line, the reference
// guidance, a blank line and the plain text. A stored text that does not read back as a message
// is a plain message of the whole text.

#include <ostream>
#include <string>
#include <vector>

#include <QtCore/QString>

#include <velmor/features/assistant/composer_document.hpp>
#include <velmor_base/json.hpp>

namespace velmor::project {
class AssetDocument;
}

namespace velmor::features::assistant {

using OrderedJson = nlohmann::ordered_json;

struct AgentMediaAttachment {
  QString id;    // the asset's media id
  QString name;  // the asset's name when attached
  QString kind;  // the metadata's "kind", or "file"

  [[nodiscard]] static AgentMediaAttachment fromAsset(const project::AssetDocument& asset);
  [[nodiscard]] OrderedJson toJson() const;
  // Throws nlohmann::json::exception for a wrong shape.
  [[nodiscard]] static AgentMediaAttachment fromJson(const OrderedJson& json);
  friend bool operator==(const AgentMediaAttachment&, const AgentMediaAttachment&) = default;
};

struct AgentComposerMessage {
  inline static const QString prefix = QStringLiteral("[Velmor composer message] ");
  inline static const QString separator = QStringLiteral("\n\n");
  static const QString referenceGuidance;

  QString text;
  std::vector<AgentMediaAttachment> attachments;
  std::vector<ComposerSegment> segments;

  [[nodiscard]] std::vector<ComposerReference> references() const;

  [[nodiscard]] static QString encodeDocument(const std::vector<ComposerSegment>& segments,
                                              const std::vector<AgentMediaAttachment>& attachments);
  [[nodiscard]] static AgentComposerMessage decode(const QString& text);

  [[nodiscard]] OrderedJson toJson() const;
  [[nodiscard]] static AgentComposerMessage fromJson(const OrderedJson& json);
  friend bool operator==(const AgentComposerMessage&, const AgentComposerMessage&) = default;
};

// The JSON of one record of the message; readers throw nlohmann::json::exception (or
// std::invalid_argument for an unknown "runtimeType" or reference kind).
[[nodiscard]] OrderedJson toJson(const ComposerReference& reference);
[[nodiscard]] ComposerReference composerReferenceFromJson(const OrderedJson& json);
[[nodiscard]] OrderedJson toJson(const ComposerSegment& segment);
[[nodiscard]] ComposerSegment composerSegmentFromJson(const OrderedJson& json);

[[nodiscard]] QString toString(const AgentMediaAttachment& attachment);
[[nodiscard]] QString toString(const AgentComposerMessage& message);
std::ostream& operator<<(std::ostream& out, const AgentMediaAttachment& attachment);
std::ostream& operator<<(std::ostream& out, const AgentComposerMessage& message);

}  // namespace velmor::features::assistant

template <>
struct std::hash<velmor::features::assistant::AgentMediaAttachment> {
  std::size_t operator()(const velmor::features::assistant::AgentMediaAttachment& a) const noexcept;
};
template <>
struct std::hash<velmor::features::assistant::AgentComposerMessage> {
  std::size_t operator()(const velmor::features::assistant::AgentComposerMessage& m) const noexcept;
};
