// The assistant and the MCP endpoint, set up through the settings page as a person does, each
// trimming a clip: the assistant through the loopback model server, MCP through the official SDK.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "checks.hpp"
#include "model_server.hpp"
#include "picture.hpp"

namespace velmor::app_check {

namespace {

using namespace std::chrono_literals;
// The key is typed into the provider form and later looked for in the model server's log and in
// the program's files, so each place must take it from the one constant in RoadState.
constexpr const char* kApiKey = RoadState::kApiKey;

// The port stays zero in the address, so bind lets the kernel choose an unused one, and
// getsockname then reads which it was. The socket is closed before the number is returned because
// the program itself has to bind that port.
std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A bare TCP connect that sends nothing: it shows that something listens on the port, not that it
// speaks MCP. That is enough for polling after the switch, when the token is not known yet.
bool answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The numerator may come as a JSON string or as a number: {"numerator": "2", "denominator": 1} and
// {"numerator": 2} both give 2.0. An absent or non-numeric denominator counts as 1.
double seconds(const QJsonValue& time) {
  const QJsonObject t = time.toObject();
  const double numerator =
      t.value("numerator").isString() ? t.value("numerator").toString().toDouble() : t.value("numerator").toDouble();
  return numerator / t.value("denominator").toDouble(1);
}

// The MCP client of the run: scripts/node's SDK in one node process (starting one costs far more than
// a call), one connection a call. A client that ended or stopped answering is started again.
QJsonObject RoadState::mcp(const QStringList& arguments) const {
  using Clock = std::chrono::steady_clock;
  const QString what = arguments.join(' ');
  if (!mcpClient || mcpClient->state() != QProcess::Running) {
    mcpClient = std::make_unique<QProcess>();
    mcpClient->start("node", {VELMOR_APP_MCP_CLIENT, QString::fromUtf8(VELMOR_SOURCE_DIR) + "/scripts/node", "serve"});
    if (!mcpClient->waitForStarted(10000))
      throw StepFailure(("the MCP client did not start for " + what).toStdString());
  }
  QProcess& node = *mcpClient;
  // Port and token travel with each request instead of being fixed when the process starts, so one
  // client process goes on serving while the program is quit, killed and reopened.
  const QJsonObject request{
      {"port", int{mcpPort}}, {"token", mcpToken}, {"arguments", QJsonArray::fromStringList(arguments)}};
  // The exchange is one line each way. Compact JSON holds no raw line break, so the newline marks
  // the end of the request.
  node.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  const auto deadline = Clock::now() + 60s;
  // The buffer is looked at before waiting, since a whole line may already have arrived. The
  // deadline covers the whole reply, so a client that sends only part of a line cannot extend it.
  while (!node.canReadLine()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (node.state() != QProcess::Running || left.count() <= 0) {
      const QString error = QString::fromUtf8(node.readAllStandardError());
      // The client is dropped so that a late reply cannot be read as the answer to the next
      // request. Its standard error has to be read before this, while the process object still
      // exists.
      mcpClient.reset();
      throw StepFailure(("the MCP client failed on " + what + ": " + error).toStdString());
    }
    // The wait is cut into slices of at most a second so that the process state and the deadline
    // are looked at again: with 60000 ms left it waits up to 1000, with 250 left up to 250.
    node.waitForReadyRead(static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  const QJsonObject reply = QJsonDocument::fromJson(node.readLine()).object();
  // A reply without "output" is the client's own failure and throws. A tool that refuses a call is
  // reported inside the output as isError, which the callers have to test themselves.
  if (!reply.contains("output")) {
    throw StepFailure(("the MCP client failed on " + what + ": " + reply.value("error").toString()).toStdString());
  }
  return reply.value("output").toObject();
}

// Needs workspaceId, mcpPort and mcpToken already set, which mcpTrim does. The arguments are taken
// by value because the workspace is added to them, and they reach the client as one JSON string.
QJsonObject RoadState::call(const QString& tool, QJsonObject arguments) const {
  arguments.insert("workspaceId", workspaceId);
  return mcp({"call", tool, QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact))});
}

QRect previewPicture(Probe& probe, const QImage& screen);

// Expects the model server to be running and leaves the lane with clips of 2 s and 4 s, the state
// mcpTrim waits for before its own edit.
void assistantTrim(Desktop& desktop, RoadState& road) {
  ModelServer& server = *road.model;
  desktop.click("desktop-rail-settings", "step 6: the settings button");
  desktop.click("settings-navigation-1", "step 6: the Agent tab");
  desktop.click("agent-add-provider", "step 6: Add provider");
  desktop.typeInto("agent-provider-name", "Loopback", "step 6: the provider's name");
  desktop.typeInto("agent-provider-base-url", QString::fromStdString(server.baseUrl()), "step 6: the base URL");
  desktop.typeInto("agent-provider-api-key", kApiKey, "step 6: the API key");
  // A new provider's form has one model row.
  if (desktop.probe().find("agent-model-id-0").empty()) desktop.click("agent-add-model", "step 6: Add model");
  desktop.typeInto("agent-model-id-0", "velmor-test-model", "step 6: the model id");
  desktop.click("agent-save-provider", "step 6: Save");
  // The form's disappearance is taken as the sign that the provider was saved, so the step leaves
  // the settings page only after it.
  desktop.probe().waitGone("agent-provider-editor", "step 6: the provider saved", 30s);
  desktop.click("desktop-rail-home", "step 6: back to the editor");
  // Grabbed once the editor is back and before the prompt is sent, so that it holds the untrimmed
  // frame the preview is compared with below.
  const QImage previous = desktop.display().grab();
  desktop.typeInto("agent-composer-input", "trim the first clip to 2 seconds", "step 6: the composer");
  desktop.display().key("Return");
  desktop.probe().waitFor(
      "agent-message-text", "step 6: the assistant's reply", 120s,
      [](const Control& c) { return c.shows(ModelServer::kReply); }, false);
  // The requests the server saw: the key, the tools it was offered, the tool results it read.
  int chats = 0;
  for (const ModelRequest& request : server.requests()) {
    if (!request.path.ends_with("/chat/completions")) continue;
    ++chats;
    check(request.authorization == std::string("Bearer ") + kApiKey, "step 6: a chat request without the key");
  }
  // Each tool result goes back to the model in a further request, so four tool calls and the
  // closing answer make 4 + 1 = 5. A repeated or skipped round changes the count and fails here.
  check(chats == 5,
        QStringLiteral("step 6: %1 chat requests, not search, workspaces, query, trim and answer").arg(chats));
  road.waitForClips(desktop, {2.0, 4.0}, "step 6: the first clip trimmed to 2 s");
  // The picture's box is found in the earlier grab and used for both images, so changes elsewhere
  // in the window do not count. More than 2 % of the box has to differ.
  const QRect picture = previewPicture(desktop.probe(), previous);
  waitUntil([&] { return changedShare(previous, desktop.display().grab(), picture) > 0.02; },
            "step 6: the new frame in the preview", 20s);
  desktop.shot("assistant");
}

// Fills in the port, the token and the workspace in that order, each needed by what follows: no
// mcp request works before the token, and no call before the workspace. Later steps reuse all
// three from the road.
void mcpTrim(Desktop& desktop, RoadState& road) {
  desktop.click("desktop-rail-settings", "step 7: the settings button");
  desktop.click("settings-navigation-2", "step 7: the MCP tab");
  // The port is set while the service is off (the field locks while it runs), then the switch.
  road.mcpPort = freeLoopbackPort();
  desktop.typeInto("mcp-port", QString::number(road.mcpPort), "step 7: the MCP port");
  // The typed number must be in the field before the switch is clicked, because the field can no
  // longer be corrected once the service runs.
  desktop.probe().waitFor("mcp-port", "step 7: the port typed", 10s,
                          [&](const Control& c) { return c.shows(QString::number(road.mcpPort)); });
  desktop.click("mcp-service", "step 7: the MCP switch");
  waitUntil([&] { return answers(road.mcpPort); }, "step 7: the MCP endpoint listening", 30s);
  desktop.click("mcp-copy-token", "step 7: Copy access token");
  waitUntil(
      [&] {
        // The copy happens in another process, so the clipboard is read afresh at each poll. Text
        // shorter than 32 characters after trimming is not accepted as the token, and the polling
        // goes on.
        QProcess xclip;
        xclip.start("xclip", {"-o", "-selection", "clipboard"});
        xclip.waitForFinished(5000);
        road.mcpToken = QString::fromUtf8(xclip.readAllStandardOutput()).trimmed();
        return road.mcpToken.size() >= 32;
      },
      "step 7: the token on the clipboard", 20s);
  const QJsonArray tools = road.mcp({"tools"}).value("tools").toArray();
  check(tools.contains("timeline.query") && tools.contains("timeline.trim"), "step 7: the tools lack query or trim");
  road.workspaceId = road.mcp({"workspace"}).value("workspaceId").toString();
  check(!road.workspaceId.isEmpty(), "step 7: no timeline workspace");
  desktop.click("desktop-rail-home", "step 7: back to the editor");
  road.waitForClips(desktop, {2.0, 4.0}, "step 7: the timeline before the MCP edit");
  const QJsonObject query = road.call("timeline.query", {});
  const QJsonArray clips = query.value("data").toObject().value("clips").toArray();
  // The second clip's end was trimmed by a drag: it matches the screen to the lane's tolerance.
  const double onScreen = 6.0 / road.perSecond;
  // The size is tested first so that the indexing stays in range. The first clip was set to
  // exactly 2 s by a tool, hence the tight bound; the second may be off by 6 pixels' worth of
  // time, which at 60 pixels a second would be 0.1 s.
  check(clips.size() == 2 && std::abs(seconds(clips[0].toObject().value("duration")) - 2) < 1e-9 &&
            std::abs(seconds(clips[1].toObject().value("duration")) - 4) <= onScreen,
        "step 7: timeline.query does not match the screen: " + QJsonDocument(query).toJson());
  // The clip is addressed by the id the query returned, so the query has to come before the trim.
  const QString second = clips[1].toObject().value("clipId").toString();
  const QJsonObject trim =
      road.call("timeline.trim", {{"operationId", "mcp-trim-1"},
                                  {"clipId", second},
                                  {"duration", QJsonObject{{"numerator", "2"}, {"denominator", 1}}}});
  check(!trim.value("isError").toBool(), "step 7: timeline.trim failed: " + QJsonDocument(trim).toJson());
  // The tool's answer alone is not enough: the lane on screen must follow. The reopen step later
  // waits for these same two lengths.
  road.waitForClips(desktop, {2.0, 2.0}, "step 7: the second clip trimmed to 2 s");
  desktop.shot("mcp");
}

}  // namespace velmor::app_check

namespace velmor::app_check {

namespace {

// A connection that sends a wrong token, then a request: the endpoint closes it unanswered.
bool closedOnWrongToken(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  bool closed = false;
  // If the connection cannot be made, closed stays false, so an endpoint that is down fails the
  // check instead of passing as a refusal.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The first line stands where the token belongs, and the request follows in the same send,
    // without waiting for a verdict on the token.
    const std::string lines =
        std::string(40, 'x') + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})" + "\n";
    ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    char buffer[256];
    closed = ::recv(fd, buffer, sizeof buffer, 0) <= 0;
  }
  ::close(fd);
  return closed;
}

}  // namespace

double readoutSeconds(Probe& probe);

void faults(Desktop& desktop, RoadState& road) {
  // A provider stream cut in the middle of an event: the failure shows and nothing is edited.
  desktop.click("desktop-rail-home", "faults: back to the editor");
  // Taken before the prompt so there is something to compare with afterwards. Only the clips are
  // compared, since other parts of the reply, such as the save state, change on their own.
  const QJsonObject before = road.call("timeline.query", {});
  // This has to be set before Return sends the prompt, as it applies to the next stream.
  road.model->cutNextStream();
  desktop.typeInto("agent-composer-input", "trim the first clip to 1 second", "faults: the composer");
  desktop.display().key("Return");
  desktop.probe().waitFor("agent-chat-error", "faults: the cut stream's failure shown", 120s,
                          [](const Control& c) { return !c.texts.isEmpty(); });
  // The key kept over the reopens and kills went with it.
  const auto requests = road.model->requests();
  check(!requests.empty() && requests.back().authorization == std::string("Bearer ") + kApiKey,
        "faults: the request after the reopens went without the key");
  check(road.call("timeline.query", {}).value("data").toObject().value("clips") ==
            before.value("data").toObject().value("clips"),
        "faults: the cut stream edited the timeline");
  // A wrong token: that connection closed, the others served.
  check(closedOnWrongToken(road.mcpPort), "faults: a wrong token's connection was not closed");
  // Asks for the workspace with the right token, so it shows that the endpoint still serves and
  // not merely that its port is open.
  check(answersMcp(road), "faults: the endpoint stopped serving after a wrong token");
  // A medium deleted while the project is open: shown missing, the rest plays.
  fs::remove(desktop.media() / "still.png");
  // The person picks the image's tile: its file is looked at again.
  const Control tile = desktop.probe().waitFor(
      "media-item-", "faults: the image's tile", 10s, [](const Control& c) { return c.shows("still.png"); }, true);
  desktop.display().click(tile.centre());
  desktop.probe().waitFor(
      "media-item-", "faults: the deleted image shown missing", 60s,
      [](const Control& c) { return c.shows("Missing"); }, true);
  seekToStart(desktop, road, "faults");
  // Read after the seek, which accepts any position below 0.05 s: from 0.03, playback has to pass
  // 0.53 to count as running.
  const double from = readoutSeconds(desktop.probe());
  desktop.click("preview-play", "faults: Play");
  waitUntil([&] { return std::abs(readoutSeconds(desktop.probe()) - from) > 0.5; }, "faults: the rest plays", 20s);
  desktop.click("preview-play", "faults: Pause");
  desktop.shot("faults");
}

}  // namespace velmor::app_check
