#pragma once
// The failures of the Qt I/O adapters: what failed, the Qt error value, and Qt's English text.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmor::async_qt {

enum class IoErrorKind : std::uint8_t {
  network,    // a QNetworkReply ended with an error; `qtError` is its QNetworkReply::NetworkError
  process,    // a QProcess failed; `qtError` is its QProcess::ProcessError
  socket,     // a QTcpSocket or QTcpServer failed; `qtError` is its QAbstractSocket::SocketError
  destroyed,  // the Qt object was destroyed while it was awaited
};

class IoException : public std::runtime_error {
 public:
  IoException(IoErrorKind kind, int qtError, const std::string& message)
      : std::runtime_error(message), kind_(kind), qtError_(qtError) {}

  [[nodiscard]] IoErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] int qtError() const noexcept { return qtError_; }

 private:
  IoErrorKind kind_;
  int qtError_;
};

}  // namespace velmor::async_qt
