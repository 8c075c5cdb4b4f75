#pragma once
// One libcurl transfer: its easy handle, its list of request headers and its error text.
// libcurl itself is initialised once per process, before the first handle is made, so commands
// that never speak HTTP (version, help) never pay for the TLS libraries' start-up.

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vek/base/error.hpp"

namespace vek::base {

// Fills `buffer` (at most `room` bytes) with the next piece of a request's body: how many it
// wrote, 0 at the end; an error stops the transfer short and is the request's error.
using BodyReader = std::function<std::expected<std::size_t, Error>(char* buffer, std::size_t room)>;

class CurlTransfer {
 public:
  // A fresh handle; the error "curl: cannot create a request" when libcurl cannot make one.
  static std::expected<CurlTransfer, Error> New();

  CURL* Handle() const { return handle_.get(); }
  // Appends one "Name: value" line to the request headers.
  void AddHeader(const std::string& line);
  // The request's body is read from `reader` as libcurl sends it, `size` bytes and never more
  // (the caller sets the method and the size libcurl announces). The reader must outlive Perform.
  void ReadBodyFrom(const BodyReader& reader, std::uint64_t size);
  // The reader's error when it stopped the transfer.
  const std::optional<Error>& BodyError() const { return body_->failed; }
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
  // Where libcurl's read callback finds the body; behind a pointer, so a moved transfer keeps it.
  struct BodySource {
    const BodyReader* reader = nullptr;
    std::uint64_t left = 0;
    std::optional<Error> failed;
  };
  std::unique_ptr<BodySource> body_ = std::make_unique<BodySource>();
};

}  // namespace vek::base
