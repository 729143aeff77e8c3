/*
 * Decides what the composer offers at the caret and whether its references still hold.
 * findComposerTrigger looks back from the caret for a trigger character and returns it with the
 * text typed behind it. forTrigger builds the options for a trigger, and filterComposerOptions
 * narrows a list of options by a query. ComposerReferenceValidator checks references against the
 * project state and writes the outcome into a document's marks.
 */
#include "velmor/features/assistant/composer_triggers.hpp"

#include <algorithm>

#include "composer_text.hpp"

namespace velmor::features::assistant {
namespace {

bool isTriggerCharacter(QChar c) noexcept { return c == u'@' || c == u'/' || c == u'$'; }

// Tells whether a trigger may follow ch. Latin letters and digits are no boundary, so the @ in
// "a@b" starts nothing, while one right after a CJK ideograph does, as such text is written
// without spaces.
bool isBoundary(QChar ch) noexcept {
  if (detail::isPatternWhitespace(ch)) return true;
  const char16_t c = ch.unicode();
  if (c >= 0x3400 && c <= 0x9FFF) return true;  // CJK ideographs
  constexpr char16_t kBoundaries[] = {u'(',      u'[',      u'{',      u',',      u';',      u':',
                                      u'!',      u'?',      u'\uFF0C', u'\u3002', u'\uFF01', u'\uFF1F',
                                      u'\uFF1B', u'\uFF1A', u'\u3001', u'\uFF08', u'\u201C'};
  return std::find(std::begin(kBoundaries), std::end(kBoundaries), c) != std::end(kBoundaries);
}

QString triggerFromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// Scans left from the caret for the nearest trigger character that stands at the start of the text
// or after a boundary; others are passed over. For "see @foo" with the caret at 8 it stops at p =
// 4 and returns start 4, end 8 and query "foo". Spaces do not end the scan, so a query may hold
// several words; a line break does.
std::optional<ComposerTriggerQuery> findComposerTrigger(const ComposerValue& value,
                                                        const std::vector<ComposerMark>& marks) {
  const ComposerSelection& selection = value.selection;
  if (!selection.isValid() || !selection.isCollapsed()) return std::nullopt;
  if (value.composingActive()) return std::nullopt;
  const QString& text = value.text;
  const int c = selection.extentOffset;
  // Nothing stands before a caret at 0, and one beyond the text would make text[p] read out of
  // range.
  if (c == 0 || c > text.size()) return std::nullopt;
  // With the caret inside a reference or right behind it, no trigger counts.
  for (const ComposerMark& mark : marks) {
    if (mark.start < c && c <= mark.end) return std::nullopt;
  }
  // Only the last `kComposerTriggerReach` units can hold a trigger that counts.
  const int floor = std::max(0, c - kComposerTriggerReach);
  std::optional<int> found;
  for (int p = c - 1; p >= floor; --p) {
    const QChar ch = text[p];
    if (ch == u'\n' || ch == u'\r') break;  // the line ends here
    if (isTriggerCharacter(ch) && (p == 0 || isBoundary(text[p - 1]))) {
      found = p;
      break;
    }
  }
  if (!found) return std::nullopt;
  const int p = *found;
  // A trigger character found inside a reference is part of its text, so it opens no query.
  for (const ComposerMark& mark : marks) {
    if (mark.start <= p && p < mark.end) return std::nullopt;
  }
  ComposerTriggerQuery query{QString(text[p]), p, c, text.mid(p + 1, c - p - 1)};
  // Keeps paths out: in "/usr/bin" the second slash follows a letter, so the first one is found
  // and its query "usr/bin" is refused.
  if (query.trigger == u"/" && (query.query.contains(u'/') || query.query.contains(u'\\'))) return std::nullopt;
  return query;
}

QString composerOptionGroupName(ComposerOptionGroup group) {
  return group == ComposerOptionGroup::media ? QStringLiteral("media") : QStringLiteral("timeline");
}

char32_t composerKindIcon(const std::string& kind) noexcept {
  if (kind == "video") return ComposerIcons::video;
  if (kind == "audio") return ComposerIcons::audio;
  if (kind == "image") return ComposerIcons::image;
  return ComposerIcons::file;
}

// Only "@" gives options, and only with a project; other triggers get an empty list. Assets come
// first, then timelines, both in the order given. The references carry projectId, which isValid
// later compares.
std::vector<ComposerOption> ComposerOptionCatalog::forTrigger(const QString& trigger,
                                                              const std::vector<project::AssetDocument>& assets,
                                                              const ComposerOptionTexts& texts,
                                                              const std::optional<QString>& projectId,
                                                              const std::vector<project::TimelineSummary>& timelines) {
  std::vector<ComposerOption> options;
  if (trigger != u"@" || !projectId) return options;
  options.reserve(assets.size() + timelines.size());
  for (const project::AssetDocument& asset : assets) {
    const QString name = triggerFromUtf8(asset.name());
    const auto kind = asset.metadata()->find("kind");
    const std::string kindText = kind != asset.metadata()->end() && kind->is_string() ? kind->get<std::string>() : "";
    options.push_back({QStringLiteral("@"), name, texts.materials, composerKindIcon(kindText),
                       ComposerOptionGroup::media,
                       ComposerReference{ComposerReferenceKind::media, projectId, triggerFromUtf8(asset.id()), name}});
  }
  for (const project::TimelineSummary& timeline : timelines) {
    const QString name = triggerFromUtf8(timeline.name);
    options.push_back(
        {QStringLiteral("@"), name, texts.timelines, ComposerIcons::timeline, ComposerOptionGroup::timeline,
         ComposerReference{ComposerReferenceKind::timeline, projectId, triggerFromUtf8(timeline.id), name}});
  }
  return options;
}

// A blank query keeps all options. Otherwise the title must contain the trimmed query, ignoring
// case, and the order stays.
std::vector<ComposerOption> filterComposerOptions(const std::vector<ComposerOption>& options, const QString& query) {
  const QString needle = query.trimmed().toLower();
  if (needle.isEmpty()) return options;
  std::vector<ComposerOption> out;
  for (const ComposerOption& option : options) {
    if (option.title.toLower().contains(needle)) out.push_back(option);
  }
  return out;
}

// The reference, the validator and the state's active project must name the same project before
// the id is looked up. Without a state or an active project nothing is valid.
bool ComposerReferenceValidator::isValid(const ComposerReference& reference) const {
  if (projectId_ != reference.projectId || !reference.projectId) return false;
  if (!state_ || !state_->activeProjectId) return false;
  const std::string projectId = reference.projectId->toStdString();
  if (*state_->activeProjectId != projectId) return false;
  const std::string id = reference.id.toStdString();
  if (reference.kind == ComposerReferenceKind::timeline) {
    return std::any_of(state_->timelines.begin(), state_->timelines.end(), [&](const auto& t) { return t.id == id; });
  }
  return state_->asset(id) != nullptr;
}

void ComposerReferenceValidator::validate(ComposerDocumentController& controller) const {
  controller.updateValidity([this](const ComposerReference& reference) { return isValid(reference); });
}

// The pointer leads into assets and holds only while that list is unchanged; null means no asset
// has this id.
const project::AssetDocument* AssistantProjectState::asset(const std::string& mediaId) const noexcept {
  for (const project::AssetDocument& a : assets) {
    if (a.id() == mediaId) return &a;
  }
  return nullptr;
}

QString toString(const ComposerTriggerQuery& q) {
  return QStringLiteral("ComposerTriggerQuery(trigger: %1, start: %2, end: %3, query: %4)")
      .arg(q.trigger)
      .arg(q.start)
      .arg(q.end)
      .arg(q.query);
}

QString toString(const ComposerOption& o) {
  return QStringLiteral(
             "ComposerOption.reference(trigger: %1, title: %2, subtitle: %3, icon: %4, group: %5, "
             "reference: %6)")
      .arg(o.trigger, o.title, o.subtitle)
      .arg(static_cast<unsigned>(o.icon))
      .arg(QStringLiteral("ComposerOptionGroup.") + composerOptionGroupName(o.group), toString(o.reference));
}

std::ostream& operator<<(std::ostream& out, const ComposerTriggerQuery& q) { return out << toString(q).toStdString(); }
std::ostream& operator<<(std::ostream& out, const ComposerOption& o) { return out << toString(o).toStdString(); }

}  // namespace velmor::features::assistant
