#include "base/library_setup.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace pelmora::base {

bool prepare_shared_libraries() {
  static const bool ready = [] {
    // OpenSSL first and without its exit handler: libcurl's own set-up
    // initialises OpenSSL too, and the first initialisation decides whether
    // the exit frees OpenSSL's state.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return ready;
}

namespace {
// The set-up before `main`, while the process has one thread.
struct PrepareBeforeMain {
  PrepareBeforeMain() { prepare_shared_libraries(); }
};
const PrepareBeforeMain g_prepared_before_main;
}  // namespace

}  // namespace pelmora::base
