/*
 * Checks fetchText() against servers on the local machine. For TLS, a certificate is made on the
 * spot and served by an openssl child, so that program must be installed; time-out and size limit
 * are tried against a FeedServer.
 */
#include <velmor_velopack/http_fetch.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/package_writer.hpp"
#include <velmor_velopack_testing/feed_server.hpp>

namespace velmor::velopack {
namespace {

namespace fs = std::filesystem;

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. The socket is
// closed so that the server can bind the number, which is not reserved from then on.
int freeLoopbackPort() {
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

TEST(HttpFetch, CertificatesAreVerifiedAgainstTheTrustedAuthorities) {
  testing::TemporaryFolder folder;
  const std::string key = (folder.path / "key.pem").string();
  const std::string certificate = (folder.path / "cert.pem").string();
  // The certificate signs itself, so one file serves as both the server's certificate and the
  // client's authority. The address is given as an IP alternative name because the URL names the
  // host by IP, and -nodes leaves the key unencrypted so that the server starts without a
  // passphrase.
  const auto made = testing::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                                         "-keyout", key, "-out", certificate});
  ASSERT_EQ(made.status, 0) << made.output;
  testing::writeFile(folder.path / "releases.linux.json", "{}");
  const int port = freeLoopbackPort();
  // s_server -WWW serves the files of its working folder.
  testing::RunningProgram server({"openssl", "s_server", "-quiet", "-WWW", "-accept",
                                  "127.0.0.1:" + std::to_string(port), "-cert", certificate, "-key", key},
                                 folder.path);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/releases.linux.json";
  HttpOptions trusted;
  trusted.caBundle = certificate;
  trusted.timeout = std::chrono::seconds(5);
  // Starting with an error gets the loop going. The server child needs a moment before it listens,
  // so failed fetches are repeated, with up to 100 pauses of 50 ms.
  std::expected<std::string, std::string> body = std::unexpected("not started");
  for (int attempt = 0; attempt < 100 && !body; ++attempt) {
    body = fetchText(url, trusted);
    if (!body) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "{}");
  // The same address has just answered, so only the missing caBundle can account for the
  // difference.
  HttpOptions system;
  system.timeout = std::chrono::seconds(5);
  const auto refused = fetchText(url, system);
  ASSERT_FALSE(refused) << "a certificate no trusted authority signed";
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
}

TEST(HttpFetch, AStalledFeedEndsAtItsTimeOutAndErrorsNameTheAddress) {
  testing::FeedServer server;
  server.stall("/releases.linux.json");
  HttpOptions options;
  options.timeout = std::chrono::milliseconds(300);
  const auto stalled = fetchText(server.url("/releases.linux.json"), options);
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().find("Cannot fetch " + server.url("/releases.linux.json")), std::string::npos);
  EXPECT_NE(stalled.error().find("timed out"), std::string::npos) << stalled.error();
  server.releaseStalls();
  server.serve("/big", std::string(2000, 'x'));
  // The third argument limits the body: 2000 bytes are served and 1000 allowed.
  const auto big = fetchText(server.url("/big"), {}, 1000);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("more bytes than expected"), std::string::npos);
  EXPECT_FALSE(fetchText("file:///etc/passwd", {})) << "http and https only";
}

}  // namespace
}  // namespace velmor::velopack
