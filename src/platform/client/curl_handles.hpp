// libcurl's handles, each owned by a std::unique_ptr with its deleter.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace platform {

// Each alias below pairs a libcurl handle with the cleanup call for its kind, run when the pointer
// is reset or destroyed and skipped when it is null.
struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
// Frees every node from the given one on, so an Slist must own the head.
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

}  // namespace platform
