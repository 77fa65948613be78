// libcurl, loaded by name when the first outbound request or URL needs it
// rather than by the dynamic linker at start: with the thirty-odd libraries
// it pulls in, it took a third of the server's start-up, and most starts
// never make a request. The table holds the few functions this program calls.
#pragma once

#include <curl/curl.h>

namespace velmora::safenet {

struct CurlAPI {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_reset)(CURL* handle);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* line);
  void (*slist_free_all)(curl_slist* list);
  void (*free)(void* p);
  CURLU* (*url)();
  CURLU* (*url_dup)(const CURLU* u);
  void (*url_cleanup)(CURLU* u);
  CURLUcode (*url_get)(const CURLU* u, CURLUPart part, char** out, unsigned int flags);
  CURLUcode (*url_set)(CURLU* u, CURLUPart part, const char* content, unsigned int flags);
  const char* (*url_strerror)(CURLUcode code);
};

/// The loaded library, initialised for the process on the first call (the
/// library's initialisation is safe beside other threads from the version
/// this program needs on). Throws std::runtime_error when it cannot be
/// loaded or lacks a function; every later call throws the same.
const CurlAPI& curl();

}  // namespace velmora::safenet
