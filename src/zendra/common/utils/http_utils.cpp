#include "zendra/common/utils/http_utils.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "zendra/common/errors.hpp"
#include "zendra/common/utils/http_client.hpp"

namespace zendra::common::utils::http_utils {
namespace {

constexpr long kConnectTimeoutMs = 3000;
constexpr long kTotalTimeoutMs = 5000;

struct EasyFree {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

// The scheme before "://", lower-cased; empty when there is none.
std::string scheme_of(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) return "";
    std::string scheme = url.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

// A body that arrives anyway (a server answering HEAD with one) is not kept.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

UrlCheck verify_url(const std::string& url) {
    const std::string scheme = scheme_of(url);
    if (scheme != "http" && scheme != "https") {
        return {false, "only http and https addresses can be checked"};
    }
    http_client::ensure_curl_started();
    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl) throw RuntimeError("libcurl could not create a request");

    char error[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Belt and braces with the scheme check above: libcurl itself refuses every other protocol.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM: safe on worker threads
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        return {false, error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code))};
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 500) return {false, "the server answered with HTTP status " + std::to_string(status)};
    return {true, ""};
}

}  // namespace zendra::common::utils::http_utils
