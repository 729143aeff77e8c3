/*
 * Sorts a text into path or URI and turns file URIs into local paths. Both public functions start
 * from `uriFor`; when it gives none, the text counts as a path already. For a file URI, the drive
 * letter or host then picks the Windows or POSIX decoder, and both decoders work on segments that
 * are split first and percent-decoded afterwards. The only shared state is a few constant
 * patterns, built on first use.
 */
#include <kestrune/location_rules.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

namespace kestrune {
namespace {

// At least one character must follow the colon: "C:\x" and "C:x" match, a bare "C:" does not. A
// one-letter scheme such as in "a:b" is therefore read as a drive path.
const QRegularExpression& windowsDrivePath() {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z]:(?:[\\\\/]|[^\\\\/].*)"),
                                          QRegularExpression::DotMatchesEverythingOption);
  return pattern;
}

// Matches "/C:" and "/C:/a", but not "/C:a".
const QRegularExpression& windowsFileUriPath() {
  static const QRegularExpression pattern(QStringLiteral("^/[A-Za-z]:(?:/|$)"));
  return pattern;
}

// The URI's path split into decoded segments (empty ones kept, as the path holds them).
QStringList decodedSegments(const QUrl& uri) {
  // Splitting before decoding keeps an encoded slash inside its segment: "/a%2Fb" gives "" and
  // "a/b", which the path builders can then refuse.
  QStringList segments = uri.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
  for (QString& segment : segments) segment = QUrl::fromPercentEncoding(segment.toUtf8());
  return segments;
}

bool hasReservedWindowsCharacter(const QString& segment) {
  static const QString reserved = QStringLiteral("\"*/:<>?\\|");
  for (const QChar c : segment) {
    if (reserved.contains(c) || c.unicode() < 0x20) return true;
  }
  return false;
}

}  // namespace

namespace detail {

std::optional<QUrl> uriFor(std::string_view text) {
  const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  if (value.isEmpty() || windowsDrivePath().match(value).hasMatch()) return std::nullopt;
  const QUrl uri(value, QUrl::StrictMode);
  // Text that strict parsing rejects, or that has no scheme, such as "/a/b", ends up as a plain
  // path in both callers.
  if (!uri.isValid() || uri.scheme().isEmpty()) return std::nullopt;
  return uri;
}

bool shouldDecodeAsWindowsFileUri(const QUrl& uri) {
  if (windowsFileUriPath().match(uri.path(QUrl::FullyEncoded)).hasMatch()) return true;
  const QString host = uri.host().toLower();
  return !host.isEmpty() && host != QStringLiteral("localhost");
}

std::optional<std::string> windowsFilePath(const QUrl& uri) {
  if (uri.hasQuery() || uri.hasFragment()) return std::nullopt;
  QStringList segments = decodedSegments(uri);
  if (!segments.isEmpty() && segments.front().isEmpty()) segments.removeFirst();  // the leading "/"
  const QString host = uri.host();
  const bool unc = !host.isEmpty() && host.toLower() != QStringLiteral("localhost");
  QString path;
  std::size_t first = 0;
  if (unc) {
    path = QStringLiteral("\\\\") + host + QLatin1Char('\\');
  } else if (!segments.isEmpty() && segments.front().size() == 2 && segments.front()[1] == QLatin1Char(':') &&
             segments.front()[0].isLetter() && segments.front()[0].unicode() < 0x80) {
    path = segments.front() + QLatin1Char('\\');
    // The drive segment is already in the prefix, and its colon would fail the reserved-character
    // test below.
    first = 1;
  } else {
    path = QStringLiteral("\\");
  }
  for (std::size_t i = first; i < static_cast<std::size_t>(segments.size()); ++i) {
    const QString& segment = segments[static_cast<qsizetype>(i)];
    if (hasReservedWindowsCharacter(segment)) return std::nullopt;
    // Each prefix ends in a backslash, so the first segment gets none. For "/C:/a/b" the prefix
    // "C:\" is followed by "a", then "\b", giving "C:\a\b".
    if (i > first) path += QLatin1Char('\\');
    path += segment;
  }
  return path.toStdString();
}

std::optional<std::string> posixFilePath(const QUrl& uri) {
  if (uri.hasQuery() || uri.hasFragment()) return std::nullopt;
  const QStringList segments = decodedSegments(uri);
  for (const QString& segment : segments) {
    // A decoded slash would turn one segment into two, and a zero character would end the path
    // early in C calls.
    if (segment.contains(QLatin1Char('/')) || segment.contains(QChar(0))) return std::nullopt;
  }
  // The empty first segment brings back the leading slash: "", "a" and "b" join to "/a/b".
  QString path = segments.join(QLatin1Char('/'));
  if (path.isEmpty()) path = QStringLiteral("/");
  return path.toStdString();
}

}  // namespace detail

KestruneLocationKind locationKindFor(std::string_view text) {
  const auto uri = detail::uriFor(text);
  if (!uri) return KestruneLocationKind::platformPath;
  const QString scheme = uri->scheme().toLower();
  if (scheme == QStringLiteral("file")) return KestruneLocationKind::fileUri;
  if (scheme == QStringLiteral("content")) return KestruneLocationKind::contentUri;
  return KestruneLocationKind::otherUri;
}

std::optional<std::string> fileSystemPathFor(std::string_view text) {
  const auto uri = detail::uriFor(text);
  // The text is returned unchanged, percent signs included; empty text gives an empty string, not
  // none.
  if (!uri) return std::string(text);
  if (uri->scheme().toLower() != QStringLiteral("file")) return std::nullopt;
  return detail::shouldDecodeAsWindowsFileUri(*uri) ? detail::windowsFilePath(*uri) : detail::posixFilePath(*uri);
}

}  // namespace kestrune
