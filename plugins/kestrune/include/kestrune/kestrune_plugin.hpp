#pragma once
// The plug-in behind the channel "kestrune": "pick" and "save" with the dialogs of the shell,
// "write", the write sessions ("startWrite", "writeChunk", "finishWrite", "cancelWrite") and
// "getFileSize". Every handler answers on the platform thread; a dialog answers when it closes.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>

#include <velmor_ui_engine/method_channel.hpp>
#include <velmor_ui_engine/plugin_registrar.hpp>

namespace kestrune {

namespace ui = velmor::ui_engine;

// One open streamed write; destroying it closes the file, writing out what is buffered.
struct WriteSession {
  std::string path;
  std::ofstream stream;
};

class KestrunePlugin final : public ui::Plugin {
 public:
  explicit KestrunePlugin(ui::BinaryMessenger& messenger);
  // Closes every session still open.
  ~KestrunePlugin() override;

  void handle(const ui::MethodCall& call, std::unique_ptr<ui::MethodResult> result);

 private:
  void write(const ui::ChannelValue& arguments, ui::MethodResult& result);
  void startWrite(const ui::ChannelValue& arguments, ui::MethodResult& result);
  void writeChunk(const ui::ChannelValue& arguments, ui::MethodResult& result);
  void finishWrite(const ui::ChannelValue& arguments, ui::MethodResult& result);
  void cancelWrite(const ui::ChannelValue& arguments, ui::MethodResult& result);
  void getFileSize(const ui::ChannelValue& arguments, ui::MethodResult& result);

  ui::MethodChannel channel_;
  std::unordered_map<std::string, std::unique_ptr<WriteSession>> sessions_;
};

// Creates the plug-in on the registrar's messenger and hands it to the registrar.
void registerKestrune(ui::PluginRegistrarRef registrar);

// The dialog methods keep nothing of the plug-in: they answer when the dialog closes, even if the
// plug-in has gone by then.
void pick(const ui::ChannelValue& arguments, std::unique_ptr<ui::MethodResult> result);
void save(const ui::ChannelValue& arguments, std::unique_ptr<ui::MethodResult> result);

}  // namespace kestrune
