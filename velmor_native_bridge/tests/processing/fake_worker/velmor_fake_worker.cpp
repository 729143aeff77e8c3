// A processing worker stand-in for the client's tests. Installed as the worker of a temporary
// processing root, it plays "fake-worker.script" found beside its own executable, one command a
// line, and logs what it read (and its environment, when asked) to "fake-worker.log" there:
//
//   out TEXT          TEXT and LF on standard output (escapes \n, \\, \xHH)
//   outraw TEXT       TEXT without LF
//   pad N JSON        the JSON object with a "pad" member added so that the line is N bytes, then LF
//   progress N        N progress lines of stage "s", completedUnits 1..N of N
//   outfile PATH      the file's bytes on standard output
//   err N             N bytes on standard error: byte i is 'a' + i % 26
//   sleep MS          waits
//   read              reads one line of standard input and logs it ("stdin: EOF" at its end)
//   readall           reads and logs lines until standard input ends
//   env               logs every variable of the environment
//   rename FROM TO    publishes a prepared output
//   hang              waits until it is killed (ignores everything it is sent)
//   holder MS         starts a child that keeps the worker's pipes open for MS, logs "holder: PID"
//   exit CODE         ends with CODE (the end of the script ends with 0)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path logPath;

void log(const std::string& line) {
  std::ofstream out(logPath, std::ios::app | std::ios::binary);
  out << line << '\n';
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char next = text[++i];
    if (next == 'n') {
      out.push_back('\n');
    } else if (next == 'x' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(next);
    }
  }
  return out;
}

void writeOut(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

bool readLine(std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(stdin)) != EOF) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

}  // namespace

int main() {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  logPath = self.parent_path() / "fake-worker.log";
  std::ifstream script(self.parent_path() / "fake-worker.script", std::ios::binary);
  std::string command;
  while (std::getline(script, command)) {
    const std::size_t space = command.find(' ');
    const std::string verb = command.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : command.substr(space + 1);
    if (verb == "out") {
      writeOut(unescape(argument) + "\n");
    } else if (verb == "outraw") {
      writeOut(unescape(argument));
    } else if (verb == "pad") {
      const std::size_t split = argument.find(' ');
      const std::size_t length = std::stoul(argument.substr(0, split));
      std::string json = argument.substr(split + 1);
      json.pop_back();  // the closing brace
      json += ",\"pad\":\"";
      const std::size_t fill = length - json.size() - 2;
      json.append(fill, 'a');
      json += "\"}\n";
      writeOut(json);
    } else if (verb == "progress") {
      const long count = std::stol(argument);
      std::string chunk;
      for (long i = 1; i <= count; ++i) {
        chunk += R"({"type":"progress","taskId":1,"update":{"stage":"s","completedUnits":)" + std::to_string(i) +
                 ",\"totalUnits\":" + std::to_string(count) + "}}\n";
        if (chunk.size() > 65536) {
          writeOut(chunk);
          chunk.clear();
        }
      }
      writeOut(chunk);
    } else if (verb == "outfile") {
      std::ifstream in(argument, std::ios::binary);
      std::string block(1 << 16, '\0');
      while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
        writeOut(block.substr(0, static_cast<std::size_t>(in.gcount())));
      }
    } else if (verb == "err") {
      const long count = std::stol(argument);
      std::string bytes;
      for (long i = 0; i < count; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
      std::fwrite(bytes.data(), 1, bytes.size(), stderr);
      std::fflush(stderr);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argument)));
    } else if (verb == "read" || verb == "readall") {
      std::string line;
      bool more = true;
      do {
        more = readLine(line);
        log(more ? "stdin: " + line : "stdin: EOF");
      } while (more && verb == "readall");
    } else if (verb == "env") {
      for (char** entry = environ; *entry != nullptr; ++entry) log(std::string("env: ") + *entry);
    } else if (verb == "rename") {
      const std::size_t split = argument.find(' ');
      fs::rename(argument.substr(0, split), argument.substr(split + 1));
    } else if (verb == "holder") {
      const pid_t child = fork();
      if (child == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argument)));
        _exit(0);
      }
      log("holder: " + std::to_string(child));
    } else if (verb == "hang") {
      while (true) pause();
    } else if (verb == "exit") {
      return std::stoi(argument);
    }
  }
  return 0;
}
