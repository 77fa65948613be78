#include "safenet/curlapi.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace velmora::safenet {
namespace {

// The library's name by its interface version, as the dynamic linker would
// look it up, on the system's library path only.
constexpr const char* kLibrary = "libcurl.so.4";

template <class F>
void bind(void* lib, F& fn, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) throw std::runtime_error(std::string("libcurl lacks ") + name);
  fn = reinterpret_cast<F>(sym);
}

CurlAPI load() {
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    throw std::runtime_error(std::string("cannot load ") + kLibrary + ": " +
                             (why != nullptr ? why : "unknown error"));
  }
  // Never closed: its handles and threads may outlive any owner here.
  CurlAPI api{};
  bind(lib, api.global_init, "curl_global_init");
  bind(lib, api.easy_init, "curl_easy_init");
  bind(lib, api.easy_setopt, "curl_easy_setopt");
  bind(lib, api.easy_perform, "curl_easy_perform");
  bind(lib, api.easy_getinfo, "curl_easy_getinfo");
  bind(lib, api.easy_reset, "curl_easy_reset");
  bind(lib, api.easy_cleanup, "curl_easy_cleanup");
  bind(lib, api.easy_strerror, "curl_easy_strerror");
  bind(lib, api.slist_append, "curl_slist_append");
  bind(lib, api.slist_free_all, "curl_slist_free_all");
  bind(lib, api.free, "curl_free");
  bind(lib, api.url, "curl_url");
  bind(lib, api.url_dup, "curl_url_dup");
  bind(lib, api.url_cleanup, "curl_url_cleanup");
  bind(lib, api.url_get, "curl_url_get");
  bind(lib, api.url_set, "curl_url_set");
  bind(lib, api.url_strerror, "curl_url_strerror");

  // The initialisation only runs safely beside other threads in a library
  // that says so.
  curl_version_info_data* (*versionInfo)(CURLversion) = nullptr;
  bind(lib, versionInfo, "curl_version_info");
  const auto* info = versionInfo(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_THREADSAFE) == 0) {
    throw std::runtime_error("libcurl's initialisation is not thread-safe");
  }
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    throw std::runtime_error("curl initialisation failed");
  }
  return api;
}

}  // namespace

const CurlAPI& curl() {
  static std::once_flag once;
  static CurlAPI api{};
  static std::string error;
  std::call_once(once, [] {
    try {
      api = load();
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  if (!error.empty()) throw std::runtime_error(error);
  return api;
}

}  // namespace velmora::safenet
