/*
 * Decides which address a request is attributed to, given its peer and the X-Forwarded-For values.
 * The same backward splitter reads the configured proxy list and the header values. Addresses are
 * brought to one form by Unmapped before they are stored or compared, so the two spellings of an
 * IPv4 address match.
 */
#include "internal/web/client_address.h"

#include <algorithm>
#include <optional>

namespace web {
namespace {

namespace ip = boost::asio::ip;

ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::optional<ip::address> ReadIP(std::string_view text) {
  boost::system::error_code ec;
  ip::address address = ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return Unmapped(address);
}

bool IsSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Hands each piece of text between separators to take, from the last to the first, until take
// returns false.
template <typename Take>
void ForEachPieceFromTheEnd(std::string_view text, Take&& take) {
  std::size_t end = text.size();
  while (end > 0) {
    while (end > 0 && IsSeparator(text[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && !IsSeparator(text[begin - 1])) --begin;
    // Nothing but separators was left, so take never sees an empty piece; " , " yields none at
    // all.
    if (begin == end) return;
    if (!take(text.substr(begin, end - begin))) return;
    end = begin;
  }
}

}  // namespace

Status TrustedProxies::Parse(std::string_view text, TrustedProxies* out) {
  TrustedProxies parsed;
  Status failure;
  ForEachPieceFromTheEnd(text, [&](std::string_view piece) {
    std::optional<ip::address> address = ReadIP(piece);
    if (!address) {
      // As the list is walked backwards, the bad piece nearest its end is the one reported. The
      // caller's list is not touched on failure.
      failure = Status::Invalid(std::string(piece) + " is not an IP address");
      return false;
    }
    // Inserting at the front restores the order in which the list was written.
    parsed.addresses_.insert(parsed.addresses_.begin(), *address);
    return true;
  });
  if (!failure.ok()) return failure;
  *out = std::move(parsed);
  return Status::OK();
}

bool TrustedProxies::Trusts(const ip::address& peer) const {
  return std::find(addresses_.begin(), addresses_.end(), Unmapped(peer)) != addresses_.end();
}

std::string FormatIP(const ip::address& address) { return Unmapped(address).to_string(); }

std::string ClientAddress(const ip::address& peer, const TrustedProxies& proxies,
                          const std::vector<std::string>& forwarded_for) {
  ip::address client = Unmapped(peer);
  // True only while client is a trusted proxy, whose word about the hop before it may be taken. It
  // stops both loops: the pieces of one value and the values themselves.
  bool reading = proxies.Trusts(client);
  for (auto value = forwarded_for.rbegin(); reading && value != forwarded_for.rend(); ++value) {
    ForEachPieceFromTheEnd(*value, [&](std::string_view piece) {
      std::optional<ip::address> named = ReadIP(piece);
      if (!named) {
        reading = false;
        return false;
      }
      client = *named;
      reading = proxies.Trusts(client);
      return reading;
    });
    // A value that held no piece at all, or ended the reading, leaves client as it stands.
  }
  return client.to_string();
}

}  // namespace web
