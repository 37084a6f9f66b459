/*
 * Sends one request body at a time through a single libcurl handle and turns the outcome into
 * taken, retry or refused. start() must succeed before post(): it builds the handle, the headers
 * and the credentials that each later request shares. During a transfer libcurl calls back into
 * the small functions here, which collect the answer's first bytes and its Retry-After, and ask
 * whether to give up. post() then reads what they left in the handle.
 */
#include "http_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/key_file.h"

namespace varstore::vard::remote_write {

namespace {

// The most of an answer's body kept for the log.
constexpr std::size_t kMostDetail = 300;

bool read_secret(const std::string &path, const char *flag, std::string &secret,
                 std::string *error) {
  return platform::read_secret_line(path,
                                    std::string("the credentials file ") + path + " (" + flag + ")",
                                    "nothing", secret, *error);
}

// Returns the full count even when the text is cut, since libcurl fails the transfer on a smaller
// one. With 250 bytes held and 100 arriving, 50 are kept and 100 reported.
size_t keep_answer(char *data, size_t size, size_t count, void *out) {
  auto *text = static_cast<std::string *>(out);
  const std::size_t n = size * count;
  if (text->size() < kMostDetail) text->append(data, std::min(n, kMostDetail - text->size()));
  return n;
}

// libcurl passes one header line per call, without a closing zero, hence the copy by length. Lower
// case because header names may come in any case.
size_t read_header(char *data, size_t size, size_t count, void *out) {
  const std::size_t n = size * count;
  std::string line(data, n);
  std::transform(line.begin(), line.end(), line.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (line.rfind("retry-after:", 0) == 0) {
    // Seconds only; a date is taken as no advice.
    *static_cast<double *>(out) = std::strtod(line.c_str() + 12, nullptr);
  }
  return n;
}

// A nonzero return makes libcurl abort the transfer, which post() then reports as kRetry.
int progress(void *give_up, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()> *>(give_up))() ? 1 : 0;
}

// Shared by all HttpPost objects of the process: the global set-up has to come before the first
// handle and is done once.
std::once_flag curl_ready;

}  // namespace

std::string shown_url(const std::string &url) {
  return url.substr(0, url.find_first_of("?#"));
}

struct HttpPost::Handle {
  CURL *curl = nullptr;
  curl_slist *headers = nullptr;
  std::string answer;
  double retry_after = 0;
  std::string basic;  // USER:PASSWORD
  // The handle goes first: libcurl does not copy the header list, so the list must outlive it.
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);  // the bearer token's header is among them
    platform::wipe(basic);
  }
};

// Only a reference is kept, so the options must outlive this object.
HttpPost::HttpPost(const RemoteWriteOptions &options) : options_(options) {}

HttpPost::~HttpPost() {
  delete handle_;
}

bool HttpPost::start(std::string *error) {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto *h = new Handle;
  // Stored before anything can fail, so that the destructor frees a half-built handle after an
  // early return.
  handle_ = h;
  h->curl = curl_easy_init();
  if (h->curl == nullptr) {
    *error = "libcurl cannot make a handle";
    return false;
  }
  // "Expect:" without a value removes the header libcurl may add by itself, and with it the wait
  // for a 100 Continue before the body.
  for (const char *line : {"Content-Encoding: snappy", "Content-Type: application/x-protobuf",
                           "X-Prometheus-Remote-Write-Version: 0.1.0", "Expect:"})
    h->headers = curl_slist_append(h->headers, line);
  if (!options_.bearer_file.empty()) {
    std::string token;
    if (!read_secret(options_.bearer_file, "--remote-write-bearer-file", token, error))
      return false;
    std::string line = "Authorization: Bearer " + token;
    h->headers = curl_slist_append(h->headers, line.c_str());
    // curl_slist_append copied the line, so both local strings can be wiped here.
    platform::wipe(token);
    platform::wipe(line);
  }
  if (!options_.basic_auth_file.empty()) {
    if (!read_secret(options_.basic_auth_file, "--remote-write-basic-auth-file", h->basic, error))
      return false;
    if (h->basic.find(':') == std::string::npos) {
      *error = "the credentials file " + options_.basic_auth_file +
               " (--remote-write-basic-auth-file) holds no USER:PASSWORD on its first line";
      return false;
    }
  }
  CURL *c = h->curl;
  curl_easy_setopt(c, CURLOPT_URL, options_.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h->headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "vard/1.0 (varstore remote write)");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its 3xx status ends as kRefused in post().
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout_seconds * 1000));
  // Connecting gets at most 10 s of the whole time: 30 s allows 10 s, 5 s allows 5 s.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(10.0, options_.timeout_seconds) * 1000));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keep_answer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &h->answer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &read_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &h->retry_after);
  // libcurl calls the progress function only with this set to 0; without it give_up would not be
  // asked.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &progress);
  if (!h->basic.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERPWD, h->basic.c_str());
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  return true;
}

PostResult HttpPost::post(const std::string &body, const std::function<bool()> &give_up) {
  Handle &h = *handle_;
  h.answer.clear();
  h.retry_after = 0;
  // libcurl reads the body in place, so it must stay unchanged until the transfer ends. The size
  // is given because the body is binary and may hold zero bytes.
  curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h.curl, CURLOPT_XFERINFODATA, &give_up);
  const CURLcode rc = curl_easy_perform(h.curl);
  long connects = 0;
  curl_easy_getinfo(h.curl, CURLINFO_NUM_CONNECTS, &connects);
  // A new connection although the last request left one open may mean that libcurl tried the old
  // one first.
  const bool resent = kept_connection_ && connects > 0;
  kept_connection_ = rc == CURLE_OK;
  PostResult result;
  if (rc != CURLE_OK) {
    result.kind = PostResult::kRetry;
    result.detail = curl_easy_strerror(rc);
    // Only a request that never left cannot have arrived.
    result.maybe_arrived = rc != CURLE_COULDNT_CONNECT && rc != CURLE_COULDNT_RESOLVE_HOST &&
                           rc != CURLE_COULDNT_RESOLVE_PROXY;
    return result;
  }
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.detail = h.answer;
  // The cast matters: isspace is undefined for negative char values.
  while (!result.detail.empty() && std::isspace(static_cast<unsigned char>(result.detail.back())))
    result.detail.pop_back();
  result.retry_after = h.retry_after;
  result.maybe_arrived = resent;
  // 204 is taken, 429 and 503 go again, 301 and 400 are refused.
  if (result.status >= 200 && result.status < 300)
    result.kind = PostResult::kTaken;
  else if (result.status >= 500 || result.status == 429)
    result.kind = PostResult::kRetry;
  else
    result.kind = PostResult::kRefused;
  return result;
}

}  // namespace varstore::vard::remote_write
