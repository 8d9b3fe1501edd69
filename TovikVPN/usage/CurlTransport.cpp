/*
 * Posts requests over one easy handle, under a mutex that a call holds from its setup to the end
 * of the transfer. The constructor starts the library, the first post makes the handle, and later
 * posts reset its options and set them all again. During a transfer collect gathers the answer's
 * body, while progress reads the flag that abandon() sets without taking the mutex, so a blocked
 * post can be ended. A failed transfer throws TransportError; an HTTP error status is returned as
 * a response.
 */
#include "TovikVPN/usage/CurlTransport.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tovik {
namespace {

// What a report's answer may hold; the rest is not read.
constexpr std::size_t kMaximumBody = 64 * 1024;

// The static local runs the global start once even when threads race here, and keeps its result:
// after a failure each later constructor throws too.
void initialiseOnce() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) throw TransportError(curl_easy_strerror(initialised));
}

// Reports all bytes as taken even when some are dropped, because libcurl fails the transfer when
// the callback returns less than it was given.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t bytes = size * count;
  // With 65,000 bytes held and 1,000 arriving, 536 are appended and 464 dropped. The inner min
  // keeps the unsigned subtraction from wrapping.
  body->append(data, std::min(bytes, kMaximumBody - std::min(kMaximumBody, body->size())));
  return bytes;
}

// Called often during a transfer, also while it waits: a non-zero answer ends it.
int progress(void* abandoned, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(abandoned)->load() ? 1 : 0;
}

struct HeaderListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

CurlTransport::CurlTransport(Settings settings) : settings_(std::move(settings)) { initialiseOnce(); }

CurlTransport::~CurlTransport() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

HTTPResponse CurlTransport::post(const HTTPRequest& request) {
  std::lock_guard lock(mutex_);
  // Tested after the lock is taken, so a call that waited behind an abandoned request is refused
  // as well.
  if (abandoned_) throw TransportError("the request was abandoned");
  if (!handle_) handle_ = curl_easy_init();
  CURL* curl = static_cast<CURL*>(handle_);
  if (!curl) throw TransportError("the HTTP library could not start");
  // Clears the options of the last request but keeps the open connections.
  curl_easy_reset(curl);

  curl_slist* list = nullptr;
  // Adds one line or throws. The list is freed here because nothing owns it yet, and a failed
  // append leaves the old list in place. A line break inside a value would start another header,
  // so it is refused; the error names the header without its value.
  auto append = [&list](const std::string& line) {
    curl_slist* more =
        line.find_first_of("\r\n") == std::string::npos ? curl_slist_append(list, line.c_str()) : nullptr;
    if (!more) {
      curl_slist_free_all(list);
      throw TransportError("a request header cannot be sent: " + line.substr(0, line.find(':')));
    }
    list = more;
  };
  append("Expect:");  // no "100-continue" round trip before the body
  for (const auto& [name, value] : request.headers) append(name + ": " + value);
  // libcurl does not copy the list, so it must live until the transfer has ended.
  std::unique_ptr<curl_slist, HeaderListFree> headers(list);

  HTTPResponse response;
  char problem[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, problem);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings_.caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.caFile->c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Covers connecting as well as the transfer. libcurl takes 0 as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // The body is not copied either: the caller's request has to stay unchanged during the call. Its
  // size is passed separately, so a zero byte does not cut it short.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  // Without this libcurl does not call progress, and abandon() could not end a running transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abandoned_);

  CURLcode result = curl_easy_perform(curl);
  // The handle outlives this call, but the header list and the error buffer do not, so it must not
  // keep pointers to them.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (result != CURLE_OK) throw TransportError(problem[0] ? problem : curl_easy_strerror(result));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tovik
