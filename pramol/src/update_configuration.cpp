/*
 * Checks the update policies and turns them into channel maps. The Windows policy checks its
 * identities and that it has a source, then asks the source for its map; the Gitea source tests
 * the address first and the repository path second. The first broken rule throws
 * PramolArgumentError, so no partial map gets out. The macOS policy is copied without checks.
 */
#include <pramol/update_configuration.hpp>

#include <QtCore/QRegularExpression>

namespace velmor::pramol {
namespace {

using ui_engine::ChannelMap;
using ui_engine::ChannelValue;

bool wholeMatch(const QString& text, const QRegularExpression& pattern) { return pattern.match(text).hasMatch(); }

// The first character must be a letter or digit, so "Velmor" passes while "-Velmor" and the empty
// string fail.
bool isIdentity(const std::string& text) {
  static const QRegularExpression identity(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9_.-]*$"));
  return wholeMatch(QString::fromStdString(text), identity);
}

// The HTTPS address rules of a release source.
bool isHttpsAddress(const QUrl& url) {
  // There is no colon in the pattern, so an IPv6 literal is refused.
  static const QRegularExpression host(QStringLiteral("^[A-Za-z0-9.-]+$"));
  static const QRegularExpression path(QStringLiteral("^[A-Za-z0-9_./%~-]*$"));
  // QUrl gives -1 when the address names no port, which is allowed; an explicit 0 is not.
  const int port = url.port();
  return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
         wholeMatch(url.host(QUrl::FullyEncoded), host) && wholeMatch(url.path(QUrl::FullyEncoded), path) &&
         (port == -1 || (port >= 1 && port <= 65535)) && url.userInfo().isEmpty() && !url.hasQuery() &&
         !url.hasFragment();
}

// Takes exactly two segments: "/o/r" and "/o/r/" pass, "/o" and "/o/r/x" do not. A percent sign
// passes the address rules but not this pattern, so escaped segments are refused here.
bool isOriginRootRepository(const QUrl& url) {
  static const QRegularExpression segments(QStringLiteral("^/[A-Za-z0-9_.~-]+/[A-Za-z0-9_.~-]+/?$"));
  QString path = url.path(QUrl::FullyEncoded);
  if (!wholeMatch(path, segments)) return false;
  // The slash goes first so that "/o/r.git/" is refused just like "/o/r.git".
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  return !path.endsWith(QLatin1String(".git"));
}

}  // namespace

// The base class is initialised before the members, so `name` is still whole when the message is
// built and is moved from only afterwards.
PramolArgumentError::PramolArgumentError(std::string name, const std::string& message, std::string invalidValue)
    : std::invalid_argument(name.empty() ? message : name + ": " + message),
      name_(std::move(name)),
      invalidValue_(std::move(invalidValue)) {}

ChannelMap GiteaUpdateSource::toMap() const {
  const std::string address = url_.toString(QUrl::FullyEncoded).toStdString();
  if (!isHttpsAddress(url_)) throw PramolArgumentError("url", "Use HTTPS or explicitly enabled loopback HTTP", address);
  if (!isOriginRootRepository(url_))
    throw PramolArgumentError("repositoryUrl", "Use an origin-root repository URL", address);
  return ChannelMap{{"type", "gitea"},
                    {"url", address},
                    {"includePrereleases", includePrereleases_},
                    {"allowLocalHttp", allowLocalHttp_}};
}

ChannelMap WindowsUpdateConfiguration::toMap() const {
  if (!isIdentity(expectedPackageId) || !isIdentity(preferenceNamespace))
    throw PramolArgumentError({}, "Invalid Windows update policy");
  // Must come before the map is built, which dereferences the source.
  if (!source) throw PramolArgumentError("source", "Invalid Windows update policy");
  return ChannelMap{{"source", source->toMap()},
                    {"expectedPackageId", expectedPackageId},
                    {"channel", channel ? ChannelValue(*channel) : ChannelValue()},
                    {"automaticCheckIntervalSeconds", ui_engine::channelInteger(automaticCheckInterval.count())},
                    {"allowDowngrade", allowDowngrade},
                    {"maximumDeltas", ChannelValue(maximumDeltas)},
                    {"preferenceNamespace", preferenceNamespace}};
}

// Unset options stay in the map as null values, so its keys are the same for every configuration.
ChannelMap MacOSUpdateConfiguration::toMap() const {
  return ChannelMap{
      {"feedUrl", feedUrl ? ChannelValue(feedUrl->toString(QUrl::FullyEncoded).toStdString()) : ChannelValue()},
      {"automaticCheckIntervalSeconds",
       automaticCheckInterval ? ui_engine::channelInteger(automaticCheckInterval->count()) : ChannelValue()},
      {"allowLocalHttp", allowLocalHttp}};
}

}  // namespace velmor::pramol
