// A program that hosts the update plug-in as the runner does, driven over its standard streams.
//
// At start it appends {"program": its file, "arguments": [...]} to the file PRAMOL_STUB_RECORD
// names. Each line read is a call {"method": ..., "arguments": ...} on "pramol"; each reply is
// written as {"reply": method, "value": ...} or {"reply": method, "error": code, "message": ...},
// each "statusChanged" the plug-in sends as {"event": status}. A WM_CLOSE to the main window, or the
// end of the input, ends the program with 0.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <pramol/pramol_plugin.hpp>

#include <velmor_base/json.hpp>
#include <velmor_plugin_test/plugin_host.hpp>
#include <velmor_ui_engine/json_convert.hpp>

namespace {

using nlohmann::ordered_json;
namespace ui = velmor::ui_engine;

void writeLine(const ordered_json& line) { std::cout << line.dump() << std::endl; }

ordered_json jsonOf(const ui::ChannelValue& value) {
  auto json = ui::jsonFromChannelValue(value);
  return json ? *json : ordered_json();
}

void recordStart(int argc, char** argv) {
  const char* record = std::getenv("PRAMOL_STUB_RECORD");
  if (record == nullptr) return;
  ordered_json line;
  std::error_code error;
  line["program"] = std::filesystem::read_symlink("/proc/self/exe", error).string();
  line["arguments"] = ordered_json::array();
  for (int i = 1; i < argc; ++i) line["arguments"].push_back(argv[i]);
  std::ofstream(record, std::ios::app) << line.dump() << "\n";
}

void call(velmor::plugin_testing::PluginHost& host, const std::string& text) {
  const auto request = ordered_json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.contains("method")) return;
  const std::string method = request["method"].get<std::string>();
  const auto arguments = ui::channelValueFromJson(request.value("arguments", ordered_json()));
  host.callAsync("pramol", method, arguments ? *arguments : ui::ChannelValue(),
                 [method](std::optional<ui::Envelope> reply) {
                   ordered_json line;
                   line["reply"] = method;
                   if (!reply) {
                     line["error"] = "notImplemented";
                   } else if (reply->has_value()) {
                     line["value"] = jsonOf(**reply);
                   } else {
                     line["error"] = reply->error().code;
                     line["message"] = reply->error().message.value_or("");
                   }
                   writeLine(line);
                 });
}

}  // namespace

int main(int argc, char** argv) {
  recordStart(argc, argv);
  velmor::plugin_testing::PluginHost host;
  pramol::registerPramol(&host);
  host.RegisterTopLevelWindowProcDelegate([](velmor::win32::HWND, velmor::win32::UINT message, velmor::win32::WPARAM,
                                             velmor::win32::LPARAM) -> std::optional<velmor::win32::LRESULT> {
    if (message != velmor::win32::WM_CLOSE) return std::nullopt;
    QCoreApplication::exit(0);
    return 0;
  });
  host.appEnd().SetMessageHandler("pramol", [](std::span<const std::uint8_t> message, ui::BinaryReply reply) {
    if (auto decoded = ui::StandardMethodCodec::decodeMethodCall(message);
        decoded && decoded->method == "statusChanged")
      writeLine(ordered_json{{"event", jsonOf(decoded->arguments)}});
    reply(ui::StandardMethodCodec::encodeSuccessEnvelope(ui::ChannelValue()));
  });
  std::string pending;
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      QCoreApplication::exit(0);
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
      call(host, pending.substr(0, end));
  });
  const int status = QCoreApplication::exec();
  host.destroyPlugins();
  return status;
}
