/*
 * Decides whether a configured webhook address may be used, before anything is sent to it. The
 * checks run from most to least specific mistake: leftover placeholder text, then the address's
 * form, then its scheme, and the first that fails names the setting in its Invalid status.
 */
#include "internal/notify/webhook_address.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <string>

#include "internal/ascii/ascii.h"

namespace notify {
namespace {

namespace urls = boost::urls;

bool IsPlaceholder(std::string_view address) {
  return address.starts_with("CHANGE-ME") || address.find("...") != std::string_view::npos ||
         address.find("\u2026") != std::string_view::npos;
}

bool IsLoopbackHost(const urls::url_view& url) {
  const boost::urls::pct_string_view encoded = url.encoded_host();
  std::string host(encoded.data(), encoded.size());
  // A URL writes an IPv6 host in brackets, which make_address does not read: "[::1]" becomes
  // "::1".
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (ascii::Lowercase(host) == "localhost") return true;
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

Status CheckWebhookAddress(std::string_view setting, std::string_view address) {
  const std::string name(setting);
  if (IsPlaceholder(address)) {
    return Status::Invalid(name +
                           " still holds a placeholder: set the group robot's own address, or "
                           "leave it unset");
  }
  // The absolute form requires a scheme and allows no "#fragment". The result is a view into
  // address, not a copy.
  auto url = urls::parse_absolute_uri(address);
  // A path right after the host must start with "/"; the parser takes "127.0.0.1.example.com"
  // for the host 127.0.0.1 and a path ".example.com", where the client would go elsewhere.
  if (!url || url->encoded_host().empty() ||
      (!url->encoded_path().empty() && !url->encoded_path().starts_with('/'))) {
    return Status::Invalid(name + " is not a web address");
  }
  if (url->scheme_id() == urls::scheme::https) return Status::OK();
  if (url->scheme_id() == urls::scheme::http && IsLoopbackHost(*url)) return Status::OK();
  return Status::Invalid(name +
                         " must be an https:// address (http:// only for a loopback host): the "
                         "robot's address carries its credential");
}

}  // namespace notify
