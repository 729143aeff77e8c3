/*
 * Downloads over HTTP with libcurl, either into a string (fetchText) or piece by piece into a
 * caller's sink (fetchStream). Both fill a Transfer and call perform, which creates a handle,
 * configures it, runs the request and turns the outcome into a byte count or an error text. While
 * curl runs, onData passes each chunk to the sink and records in the shared Transfer why it
 * stopped, if it did.
 */
#include <velmor_velopack/http_fetch.hpp>

#include <mutex>

#include <curl/curl.h>

namespace velmor::velopack {
namespace {

void initialiseOnce() {
  // Global initialisation must be finished before a handle is made, and several threads may fetch
  // at once, so call_once makes late arrivals wait for the first.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns what one request needs. curl keeps pointers to the header list and the error buffer, so
// both must live until the transfer is over.
struct Easy {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
  }
};

struct Transfer {
  std::uint64_t received = 0;
  std::uint64_t limit = 0;
  bool overLimit = false;
  bool refused = false;
  const std::function<bool(std::span<const std::byte>)>* sink = nullptr;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Received never exceeds limit, so the subtraction cannot wrap, whereas adding bytes to received
  // could. With limit 100 and 90 received, a chunk of 10 passes and one of 11 stops the transfer
  // before the sink sees it.
  if (bytes > transfer.limit - transfer.received) {
    transfer.overLimit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.received += bytes;
  if (!(*transfer.sink)(std::span(reinterpret_cast<const std::byte*>(data), bytes))) {
    transfer.refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

void configure(Easy& easy, const std::string& url, const HttpOptions& options, bool stream) {
  CURL* h = easy.handle;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The first address may be plain http, but a redirect is followed only to https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caBundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caBundle.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.error);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  // curl reads 0 as "no limit of your own", so the timeout is raised to at least 1 ms.
  const long ms = static_cast<long>(std::max<std::int64_t>(1, options.timeout.count()));
  // A long download has no total time limit. The timeout bounds connecting, and then how long the
  // rate may stay below 1 byte per second: 30000 ms gives 30 seconds, and 500 ms would round to 0,
  // which turns the check off, hence the minimum of 1.
  if (stream) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, ms / 1000));
  } else {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  }
  if (!options.authorization.empty()) {
    easy.headers = curl_slist_append(easy.headers, ("Authorization: " + options.authorization).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  }
}

std::expected<std::uint64_t, std::string> perform(const std::string& url, const HttpOptions& options, bool stream,
                                                  Transfer& transfer) {
  initialiseOnce();
  Easy easy;
  if (easy.handle == nullptr) return std::unexpected("Cannot fetch " + url + ": out of memory");
  configure(easy, url, options, stream);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(easy.handle);
  // Looked at before the curl code, because curl reports both stops as the same write error.
  if (transfer.overLimit) return std::unexpected("Cannot fetch " + url + ": more bytes than expected");
  if (transfer.refused) return std::unexpected("Cannot fetch " + url + ": the transfer was stopped");
  long status = 0;
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
  // FAILONERROR covers only statuses from 400 up; a 304, for example, comes back as CURLE_OK and
  // is caught by the range check.
  if (code == CURLE_HTTP_RETURNED_ERROR || (code == CURLE_OK && (status < 200 || status > 299)))
    return std::unexpected(url + " answered HTTP " + std::to_string(status));
  if (code != CURLE_OK) {
    const std::string detail = easy.error[0] != '\0' ? easy.error : curl_easy_strerror(code);
    return std::unexpected("Cannot fetch " + url + ": " + detail);
  }
  return transfer.received;
}

}  // namespace

std::expected<std::string, std::string> fetchText(const std::string& url, const HttpOptions& options,
                                                  std::size_t limit) {
  std::string body;
  // Transfer keeps only a pointer to the sink, so it needs a named std::function that outlives
  // perform.
  const std::function<bool(std::span<const std::byte>)> sink = [&](std::span<const std::byte> bytes) {
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  };
  Transfer transfer{0, limit, false, false, &sink};
  auto done = perform(url, options, false, transfer);
  if (!done) return std::unexpected(done.error());
  return body;
}

std::expected<std::uint64_t, std::string> fetchStream(const std::string& url, const HttpOptions& options,
                                                      std::uint64_t limit,
                                                      const std::function<bool(std::span<const std::byte>)>& sink) {
  Transfer transfer{0, limit, false, false, &sink};
  // A body shorter than the limit is still a success here; a caller that knows the exact size must
  // compare the returned count.
  return perform(url, options, true, transfer);
}

}  // namespace velmor::velopack
