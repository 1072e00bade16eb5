// HTTPS transfers for the updater.
#include "host/updater_https.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <optional>

bool updater_is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  return true;
}

namespace {

// One transfer's state, on the stack of updater_fetch_to. fetch_write notes here why it stopped a
// transfer, because libcurl itself reports just a write error.
struct FetchState {
  CURL* curl = nullptr;
  const UpdaterSink* sink = nullptr;
  std::uint64_t received = 0;
  std::uint64_t max_bytes = 0;
  bool oversized = false;
  std::optional<Error> sink_error;
  const UpdaterProgress* progress = nullptr;
};

// Checks the cap here too: a chunked or length-less body passes CURLOPT_MAXFILESIZE.
std::size_t fetch_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<FetchState*>(user);
  const std::size_t n = size * count;
  // `received` never exceeds `max_bytes`, so the subtraction can't wrap as a sum might. With a cap
  // of 65536 and 60000 received, a chunk of 5536 fits and one of 5537 is refused whole, before the
  // sink sees it.
  if (n > st->max_bytes - st->received) {
    st->oversized = true;
    // Returning fewer bytes than were offered makes libcurl abort the transfer.
    return 0;
  }
  if (Status s = (*st->sink)(reinterpret_cast<const std::uint8_t*>(data), n); !s) {
    st->sink_error = Error{s.error()};
    return 0;
  }
  st->received += n;
  if (st->progress && *st->progress) {
    // libcurl gives -1 when the server announced no length; `total` then stays empty.
    curl_off_t length = -1;
    std::optional<std::uint64_t> total;
    if (curl_easy_getinfo(st->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      total = static_cast<std::uint64_t>(length);
    (*st->progress)(n, total);
  }
  return n;
}

bool curl_ready() {
  // A function-local static is initialised once even when threads race here, and a failure is
  // remembered as well.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace

Status updater_fetch_to(const UpdaterSettings& s, const std::string& url, std::uint64_t max_bytes,
                        long timeout_s, const UpdaterProgress* progress, const char* what,
                        const UpdaterSink& sink) {
  // Judges the first address only; redirects are held to https by the protocol options below.
  if (!updater_is_https(url))
    return Error{fmt::format("refused to fetch the {} over plain http", what)};
  if (!curl_ready()) return Error{"libcurl could not be initialised"};
  // Frees the handle on each of the returns below.
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error{"libcurl could not be initialised"};
  FetchState st;
  st.curl = curl.get();
  st.sink = &sink;
  st.max_bytes = max_bytes;
  st.progress = progress;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, s.max_redirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.ca_bundle_path.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_bundle_path.c_str());
  // Lets libcurl refuse a body whose announced length is already over the cap, before any of it is
  // stored.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, s.connect_timeout_s);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, s.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, s.low_speed_seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: we run on a thread
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quenvar-synth-updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, fetch_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(c);
  // The sink's error and the cap come before the general code: in both cases `rc` may be a mere
  // write error, which would hide the real reason.
  if (st.sink_error) return Error{*st.sink_error};
  if (st.oversized || rc == CURLE_FILESIZE_EXCEEDED)
    return Error{fmt::format("the {} is larger than {} bytes", what, max_bytes)};
  if (rc != CURLE_OK) {
    switch (rc) {
      case CURLE_UNSUPPORTED_PROTOCOL:
        return Error{fmt::format("refused a redirect of the {} to a non-https address", what)};
      case CURLE_TOO_MANY_REDIRECTS:
        return Error{fmt::format("too many redirects fetching the {}", what)};
      case CURLE_OPERATION_TIMEDOUT:
        return Error{fmt::format("fetching the {} timed out", what)};
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        return Error{fmt::format("the {} server's certificate could not be verified", what)};
      default:
        // The error buffer has the more specific text, but libcurl may leave it empty; the code's
        // general text then stands in.
        return Error{fmt::format("fetching the {} failed: {}", what,
                                 errbuf[0] ? errbuf : curl_easy_strerror(rc))};
    }
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Checked after the transfer, so the page sent with a 404, say, has already gone through the
  // sink and the progress callback. Callers must discard what the sink took when this returns an
  // error.
  if (status != 200)
    return Error{fmt::format("the {} server answered HTTP status {}", what, status)};
  return ok_status();
}

Result<std::vector<std::uint8_t>> updater_fetch(const UpdaterSettings& settings,
                                                const std::string& url, std::uint64_t max_bytes,
                                                long timeout_s, const UpdaterProgress* progress,
                                                const char* what) {
  std::vector<std::uint8_t> body;
  // The cap is checked before the sink is called, so `body` can't grow beyond `max_bytes`. On an
  // error the partial body is dropped.
  const UpdaterSink keep = [&](const std::uint8_t* data, std::size_t n) -> Status {
    body.insert(body.end(), data, data + n);
    return ok_status();
  };
  if (Status s = updater_fetch_to(settings, url, max_bytes, timeout_s, progress, what, keep); !s)
    return Error{s.error()};
  return body;
}
