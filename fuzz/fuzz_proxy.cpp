// The proxy URL as the operator gives it, and the engine's proxy environment file: what is
// accepted and written reads back from the file as the same URL.
#include <cstdlib>
#include <string>

#include "vek/runtime/daemon.hpp"
#include "vek/service/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto proxy = vek::service::NewProxy(text, "user", "p@ss:w'rd%");
  if (!proxy) return 0;
  if (!vek::service::CheckProxyURL(text, *proxy)) return 0;
  std::string url = proxy->GetURL();
  if (url.find('\n') != std::string::npos) return 0;
  if (vek::runtime::ProxyFromEnvironment(vek::runtime::ProxyEnvironment(url)) != url) std::abort();
  return 0;
}
