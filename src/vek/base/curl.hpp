#pragma once
// One libcurl transfer: its easy handle, its list of request headers and its error text.
// libcurl itself is initialised once per process, before the first handle is made, so commands
// that never speak HTTP (version, help) never pay for the TLS libraries' start-up.

#include <curl/curl.h>

#include <array>
#include <expected>
#include <memory>
#include <string>

#include "vek/base/error.hpp"

namespace vek::base {

class CurlTransfer {
 public:
  // A fresh handle; the error "curl: cannot create a request" when libcurl cannot make one.
  static std::expected<CurlTransfer, Error> New();

  CURL* Handle() const { return handle_.get(); }
  // Appends one "Name: value" line to the request headers.
  void AddHeader(const std::string& line);
  // Hands libcurl the header list and the error buffer, then performs the transfer.
  CURLcode Perform();
  // What went wrong: libcurl's detailed text when it wrote one, else the code's own text.
  std::string ErrorText(CURLcode rc) const;
  // The response status, 0 before one arrived.
  long Status() const;

 private:
  struct HandleDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<CURL, HandleDeleter> handle_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;
  std::unique_ptr<std::array<char, CURL_ERROR_SIZE>> error_ = std::make_unique<std::array<char, CURL_ERROR_SIZE>>();
};

}  // namespace vek::base
