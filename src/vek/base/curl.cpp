/*
 * Wraps one libcurl request from creation to result. New makes the handle, AddHeader and
 * ReadBodyFrom prepare it, and Perform attaches the headers and error buffer before running it;
 * ErrorText and Status are read afterwards.
 */
#include "vek/base/curl.hpp"

#include <algorithm>
#include <mutex>
#include <tuple>

namespace vek::base {

std::expected<CurlTransfer, Error> CurlTransfer::New() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlTransfer transfer;
  transfer.handle_.reset(curl_easy_init());
  if (!transfer.handle_) return std::unexpected(Error("curl: cannot create a request"));
  (*transfer.error_)[0] = '\0';
  return transfer;
}

void CurlTransfer::AddHeader(const std::string& line) {
  // The list keeps its head; on a failed append the old list stays whole.
  if (curl_slist* head = curl_slist_append(headers_.get(), line.c_str())) {
    // The new list still contains the old nodes, so ownership is released first; reset alone would
    // free them.
    std::ignore = headers_.release();
    headers_.reset(head);
  }
}

void CurlTransfer::ReadBodyFrom(const BodyReader& reader, std::uint64_t size) {
  *body_ = BodySource{&reader, size, std::nullopt};
  auto onRead = +[](char* buffer, size_t unit, size_t count, void* user) -> size_t {
    auto* from = static_cast<BodySource*>(user);
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(unit * count, from->left));
    // Once `size` bytes are sent, 0 ends the body without asking the reader again.
    if (room == 0) return 0;
    auto n = (*from->reader)(buffer, room);
    if (!n) {
      // The error is kept for BodyError, because libcurl only learns that the callback aborted.
      from->failed = n.error();
      return CURL_READFUNC_ABORT;
    }
    const std::size_t sent = std::min(*n, room);
    from->left -= sent;
    return sent;
  };
  curl_easy_setopt(handle_.get(), CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(handle_.get(), CURLOPT_READDATA, body_.get());
}

CURLcode CurlTransfer::Perform() {
  curl_easy_setopt(handle_.get(), CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(handle_.get(), CURLOPT_ERRORBUFFER, error_->data());
  return curl_easy_perform(handle_.get());
}

std::string CurlTransfer::ErrorText(CURLcode rc) const {
  // Perform's buffer may stay empty on failure, hence the fallback.
  return (*error_)[0] != '\0' ? std::string(error_->data()) : std::string(curl_easy_strerror(rc));
}

long CurlTransfer::Status() const {
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace vek::base
