// url_proxy.h: the URLs and proxies of the http module (only the module
// includes this).
//
// URLs are read with curl's own parser, so that what NewRequest accepts is
// what the transfer will request. The proxy settings come from the
// environment at each request; loopback destinations are never proxied.
// Plain functions of their arguments and the environment: any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace vantu::http {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
};

// The scheme and host of `url`, any scheme. kInvalidArgument with curl's
// text when its parser refuses the URL, or when the URL names no host: curl
// reads "http:/x" and "http:///x" as naming the host x, and those are
// refused with its text for no host.
[[nodiscard]] std::expected<UrlParts, Error> ParseUrl(const std::string& url);

// The proxy for a request to a URL of `scheme` ("http" or "https"):
// HTTPS_PROXY/https_proxy or HTTP_PROXY/http_proxy, upper-case name first;
// empty for none.
std::string ProxyFor(std::string_view scheme);

// NO_PROXY/no_proxy with the loopback names added, in curl's form (names
// and address ranges separated by commas); "*" when any entry is "*" (no
// proxy at all).
std::string NoProxyList();

// For a redirect from `base` to `location` that failed because the target's
// scheme is one the agent's libcurl is built without (ftp, file, …): the
// target URL as curl writes it and the cause a full libcurl gives
// (`Protocol "ftp" not supported or disabled in libcurl`), so that the error
// reads the same whichever libcurl runs. None for any other target.
std::optional<std::pair<std::string, std::string>> RefusedRedirect(const char* base,
                                                                   const std::string& location);

}  // namespace vantu::http
