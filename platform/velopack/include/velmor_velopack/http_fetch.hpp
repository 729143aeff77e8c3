#pragma once
// HTTP GETs of the updater over libcurl: http and https only, certificates and host names always
// verified, redirects followed only to https (at most five). A failure is a text that names the
// address and what went wrong; an answer other than 2xx is a failure.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace velmor::velopack {

struct HttpOptions {
  // A text fetch must end within it; a download fails when it connects no sooner, or when nothing
  // arrives for this long.
  std::chrono::milliseconds timeout{600'000};
  std::string userAgent = "Velmor/1";
  std::string caBundle;       // a PEM file of trusted authorities; empty: the system's
  std::string authorization;  // the Authorization header's value; empty: none
};

// The body, at most `limit` bytes (more fails).
[[nodiscard]] std::expected<std::string, std::string> fetchText(const std::string& url, const HttpOptions& options,
                                                                std::size_t limit = std::size_t{16} << 20);

// Hands the body to `sink` chunk by chunk; more than `limit` bytes, or `sink` answering false,
// ends the transfer as a failure. Gives the number of bytes received.
[[nodiscard]] std::expected<std::uint64_t, std::string> fetchStream(
    const std::string& url, const HttpOptions& options, std::uint64_t limit,
    const std::function<bool(std::span<const std::byte>)>& sink);

}  // namespace velmor::velopack
