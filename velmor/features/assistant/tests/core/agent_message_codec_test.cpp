/*
 * The tests fix the text form in which a composer message is stored and read back. A message with
 * references or attachments is written as a prefix, one line of JSON, guidance and the readable
 * text, with blank lines between the last three. Any other message is just its trimmed text.
 * Decoding parses the JSON up to the first blank line and, when anything in it does not fit,
 * returns the whole input as plain text instead of failing.
 */
#include <velmor/features/assistant/agent_message_codec.hpp>

#include <gtest/gtest.h>

#include <velmor_project/model/documents.hpp>

namespace velmor::features::assistant {
namespace {

// The label has no "@". The document adds that sign for display, and neither the JSON nor the
// readable text below contains it.
const ComposerReference kCodecClip{ComposerReferenceKind::media, QStringLiteral("p"), QStringLiteral("m1"),
                                   QStringLiteral("Clip")};

TEST(AgentMessageCodec, AReferenceMessageEncodesAsPrefixJsonGuidanceAndText) {
  ComposerDocumentController doc;
  // Inserting into an empty document adds a space after the reference. The space is kept as a
  // segment of its own, while the message's text is trimmed to "Clip".
  doc.insertReference(0, 0, kCodecClip);
  const QString encoded = AgentComposerMessage::encodeDocument(doc.segments(), {});
  // The expected line is written out in full, so a change in key names, key order or spacing fails
  // here. Messages already stored in this form depend on it.
  const QString line = QStringLiteral(
      R"([Velmor composer message] {"text":"Clip","attachments":[],"segments":[{"value":{"kind":"media","projectId":"p","id":"m1","label":"Clip"},"runtimeType":"reference"},{"value":" ","runtimeType":"text"}]})");
  EXPECT_EQ(encoded, line + "\n\n" + AgentComposerMessage::referenceGuidance + "\n\nClip");
  const AgentComposerMessage decoded = AgentComposerMessage::decode(encoded);
  EXPECT_EQ(decoded, (AgentComposerMessage{"Clip", {}, doc.segments()}));
  EXPECT_EQ(decoded.references(), (std::vector<ComposerReference>{kCodecClip}));
}

TEST(AgentMessageCodec, PlainTextAndAttachmentsOnlyRoundTrip) {
  // Without references or attachments there is no prefix or JSON, and the decoded message has no
  // segments even though the input had one.
  const QString plain = AgentComposerMessage::encodeDocument({ComposerText{QStringLiteral("  trim me \n")}}, {});
  EXPECT_EQ(plain, QStringLiteral("trim me"));
  EXPECT_EQ(AgentComposerMessage::decode(plain), (AgentComposerMessage{"trim me", {}, {}}));

  const AgentMediaAttachment still{"m9", QStringLiteral("Ünïcode “still”.png"), "image"};
  const QString encoded = AgentComposerMessage::encodeDocument({}, {still});
  // An attachment alone is enough for the encoded form. The text is then empty, so the message
  // ends with the blank line after the guidance.
  EXPECT_TRUE(encoded.startsWith(AgentComposerMessage::prefix + R"({"text":"","attachments":[{"id":"m9")"));
  EXPECT_TRUE(encoded.endsWith(AgentComposerMessage::referenceGuidance + "\n\n"));
  EXPECT_EQ(AgentComposerMessage::decode(encoded), (AgentComposerMessage{"", {still}, {}}));

  // A line feed inside a text segment is escaped, so the first blank line still ends the JSON.
  const std::vector<ComposerSegment> segments{ComposerText{"a\n\nb "}, ComposerReferenceSegment{kCodecClip}};
  // The segments keep their inner line feeds and the space after "b", unlike the trimmed plain
  // text above.
  EXPECT_EQ(AgentComposerMessage::decode(AgentComposerMessage::encodeDocument(segments, {})).segments, segments);
}

TEST(AgentMessageCodec, TextsThatDoNotReadBackDecodeAsPlainTextPrefixIncluded) {
  const QString p = AgentComposerMessage::prefix;
  const QString tail = QStringLiteral("\n\nguidance\n\ntext");
  // This segment is valid by itself, so the case that uses it fails only because "attachments" is
  // absent.
  const QString segment =
      R"({"value":{"kind":"media","projectId":"p","id":"m1","label":"Clip"},"runtimeType":"reference"})";
  // Apart from the last row, each text begins with the prefix and breaks one requirement. The
  // second has complete JSON and lacks just the blank line that ends it; the last has good JSON
  // and no prefix.
  const std::vector<std::pair<const char*, QString>> cases = {
      {"cut-off JSON", p + R"({"text":"Clip","attachments":[)" + tail},
      {"no blank line", p + R"({"text":"Clip","attachments":[],"segments":[]})"},
      {"a null projectId",
       p + R"({"text":"","attachments":[],"segments":[{"value":{"kind":"media","projectId":null,"id":"m1","label":"Clip"},"runtimeType":"reference"}]})" +
           tail},
      {"an unknown runtimeType",
       p + R"({"text":"","attachments":[],"segments":[{"value":"x","runtimeType":"emoji"}]})" + tail},
      {"an unknown kind",
       p + R"({"text":"","attachments":[],"segments":[{"value":{"kind":"clip","projectId":"p","id":"m1","label":"C"},"runtimeType":"reference"}]})" +
           tail},
      {"a missing key", p + R"({"text":"","segments":[)" + segment + "]}" + tail},
      {"a wrong type", p + R"({"text":1,"attachments":[],"segments":[]})" + tail},
      {"not an object", p + R"(["text"])" + tail},
      {"no prefix", R"({"text":"","attachments":[],"segments":[]})" + tail},
  };
  for (const auto& [name, text] : cases) {
    // The fallback keeps the full input, prefix and JSON included, and does not salvage the parts
    // that did parse. Nothing the user wrote is lost.
    EXPECT_EQ(AgentComposerMessage::decode(text), (AgentComposerMessage{text, {}, {}})) << name;
  }
  // A reference without a project is written with a null "projectId" and so reads back as plain text.
  ComposerReference orphan = kCodecClip;
  orphan.projectId.reset();
  // Encoding accepts the missing project, so the reference is lost on reading and not on writing.
  const QString written = AgentComposerMessage::encodeDocument({ComposerReferenceSegment{orphan}}, {});
  EXPECT_TRUE(written.contains(R"("projectId":null)"));
  EXPECT_EQ(AgentComposerMessage::decode(written).segments, std::vector<ComposerSegment>{});
}

// The kind comes from the asset's extra JSON. An asset whose JSON has no "kind" entry becomes
// "file", whatever its storage.
TEST(AgentMessageCodec, AnAttachmentTakesTheAssetsKindOrFile) {
  const project::AssetDocument video("m1", "Clip", project::AssetStorage::managed, "media/originals/a.mp4", 1,
                                     project::Json{{"kind", "video"}});
  const project::AssetDocument bare("m2", "Doc", project::AssetStorage::external, "file:///d", std::nullopt,
                                    project::Json::object());
  EXPECT_EQ(AgentMediaAttachment::fromAsset(video), (AgentMediaAttachment{"m1", "Clip", "video"}));
  EXPECT_EQ(AgentMediaAttachment::fromAsset(bare), (AgentMediaAttachment{"m2", "Doc", "file"}));
  // The readable form names each field and puts lists in square brackets, with nested values
  // printed in the same way.
  EXPECT_EQ(toString(AgentComposerMessage{"t", {AgentMediaAttachment::fromAsset(bare)}, {ComposerText{"t"}}}),
            QStringLiteral("AgentComposerMessage(text: t, attachments: [AgentMediaAttachment(id: m2, name: Doc, kind: "
                           "file)], segments: [ComposerText(value: t)])"));
}

}  // namespace
}  // namespace velmor::features::assistant
