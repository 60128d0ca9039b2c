#include "internal/notify/webhook.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <new>

namespace notify {
namespace {

// libcurl's global state is set up once for the life of the process, before the first handle.
CURLcode InitializeCurlOnce() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool cut = false;
};

// Keeps the reply body up to the sink's limit. Taking fewer bytes than offered makes libcurl
// end the transfer: that is how reading stops at the bound. Nothing may throw into libcurl.
std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t offered = size * count;
  std::size_t taken = std::min(offered, sink->limit - sink->body->size());
  try {
    sink->body->append(data, taken);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (taken < offered) {
    sink->cut = true;
    return 0;
  }
  return offered;
}

Status CurlFailure(CURLcode code, const char* error_buffer) {
  if (code == CURLE_ABORTED_BY_CALLBACK) return Status::IoError("stopped");
  if (error_buffer[0] != '\0') return Status::IoError(error_buffer);
  return Status::IoError(curl_easy_strerror(code));
}

// libcurl calls this about once a second while a transfer waits, and more often while bytes
// move; a non-zero return ends the transfer.
int AskGiveUp(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* give_up = static_cast<const std::function<bool()>*>(user);
  try {
    return (*give_up)() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace

Status PostJSON(const std::string& url, std::string_view body, const PostLimits& limits,
                PostReply* reply) {
  if (CURLcode init = InitializeCurlOnce(); init != CURLE_OK) {
    return Status::IoError(curl_easy_strerror(init));
  }

  // The address is parsed strictly: a missing scheme is an error rather than a guess at http.
  std::unique_ptr<CURLU, UrlDeleter> parsed_url(curl_url());
  if (!parsed_url) return Status::IoError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (CURLUcode parse = curl_url_set(parsed_url.get(), CURLUPART_URL, url.c_str(), 0);
      parse != CURLUE_OK) {
    return Status::Invalid(curl_url_strerror(parse));
  }

  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  // A lone "Expect:" keeps libcurl from waiting for a 100 Continue the server may never send.
  // Appending to a list keeps its head, so the owner above stays right.
  if (!handle || !headers || !curl_slist_append(headers.get(), "Expect:")) {
    return Status::IoError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }

  reply->status = 0;
  reply->body.clear();
  reply->sent_unanswered = false;
  BodySink sink{&reply->body, limits.max_body_bytes};
  char error_buffer[CURL_ERROR_SIZE] = "";

  CURL* curl = handle.get();
  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_CURLU, parsed_url.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // The post runs on a worker thread; timeouts must not be signalled to the whole process.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  set(CURLOPT_WRITEFUNCTION, CollectBody);
  set(CURLOPT_WRITEDATA, &sink);
  if (limits.give_up) {
    set(CURLOPT_XFERINFOFUNCTION, AskGiveUp);
    set(CURLOPT_XFERINFODATA, &limits.give_up);
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (setup != CURLE_OK) return CurlFailure(setup, error_buffer);

  CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.cut)) {
    // Only a wait for the reply that ran out tells that the peer had the whole request; a
    // connection that broke or closed early says the peer did not take it.
    curl_off_t uploaded = 0;
    curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    reply->sent_unanswered =
        (result == CURLE_OPERATION_TIMEDOUT || result == CURLE_ABORTED_BY_CALLBACK) &&
        uploaded == static_cast<curl_off_t>(body.size()) && status == 0;
    return CurlFailure(result, error_buffer);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  reply->status = static_cast<int>(status);
  return Status::OK();
}

}  // namespace notify

namespace notify {

Status DescribeWebhookAddress(const std::string& url, std::string* shown) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return Status::IoError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  if (CURLUcode parse = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      parse != CURLUE_OK) {
    return Status::Invalid(curl_url_strerror(parse));
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text != nullptr) value = text;
    curl_free(text);
    return value;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = part(CURLUPART_HOST);
  if (scheme != "http" && scheme != "https") {
    return Status::Invalid("the scheme is neither http nor https");
  }
  if (host.empty()) return Status::Invalid("no host");
  const std::string port = part(CURLUPART_PORT);
  *shown = scheme + "://" + host + (port.empty() ? "" : ":" + port);
  return Status::OK();
}

}  // namespace notify
