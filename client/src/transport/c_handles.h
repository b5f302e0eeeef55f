/*
 * Gives the OpenSSL and libcurl objects owned by this layer unique_ptr aliases whose deleter is
 * the library's own release function, chosen at compile time, so the deleter carries no state.
 */
#pragma once

#include <memory>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace corvane::transport {

// Calls a C library's release function; the one owner of each C handle.
template <auto Release>
struct CRelease {
  // A template, since the release functions differ in parameter type: curl_free takes void*,
  // X509_free an X509*. unique_ptr skips the call for a null handle.
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

using X509Ptr = std::unique_ptr<X509, CRelease<&X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, CRelease<&EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, CRelease<&BIO_free_all>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, CRelease<&SSL_CTX_free>>;

using CurlPtr = std::unique_ptr<CURL, CRelease<&curl_easy_cleanup>>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CRelease<&curl_slist_free_all>>;
using CurluPtr = std::unique_ptr<CURLU, CRelease<&curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, CRelease<&curl_free>>;

} // namespace corvane::transport
