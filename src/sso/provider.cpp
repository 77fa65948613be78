#include "sso/provider.hpp"

#include <algorithm>

#include <re2/re2.h>
#include <boost/url/parse.hpp>

#include "util/ascii.hpp"
#include "util/lazy_re2.hpp"
#include "util/net.hpp"
#include "util/space.hpp"

namespace velmora::sso {
namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = util::lowerASCII(c);
  return out;
}

// A provider id, and an e-mail domain of at least two labels.
const util::LazyRE2 kIDPattern("^[a-z0-9][a-z0-9-]{0,31}$");
const util::LazyRE2 kDomainPattern(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$)");

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string Identity::Domain() const {
  const std::size_t at = Email.rfind('@');
  if (at == std::string::npos) return "";
  return lowerASCII(std::string_view(Email).substr(at + 1));
}

void Provider::Normalize() {
  ID = lowerASCII(util::trimSpace(ID));
  Label = std::string(util::trimSpace(Label));
  Issuer = std::string(util::trimSpace(Issuer));
  while (!Issuer.empty() && Issuer.back() == '/') Issuer.pop_back();
  ClientID = std::string(util::trimSpace(ClientID));

  if (!RE2::FullMatch(ID, *kIDPattern)) {
    throw Error("sso.idInvalid", "provider id must be 1\u201332 characters a-z, 0-9 and -");
  }
  if (Label.empty() || Label.size() > 80) {
    throw Error("sso.labelRequired", "label required (max 80 chars)",
                apierr::ParamMap{{"max", 80}});
  }
  if (!validIssuer(Issuer)) {
    throw Error("sso.issuerInvalid", "issuer must be an https URL (http only for localhost)");
  }
  if (ClientID.empty()) throw Error("sso.clientIdRequired", "client id required");

  std::vector<std::string> domains;
  for (const std::string& entry : AllowedDomains) {
    std::string_view d = util::trimSpace(entry);
    if (d.starts_with('@')) d.remove_prefix(1);
    const std::string domain = lowerASCII(util::trimSpace(d));
    if (domain.empty() || contains(domains, domain)) continue;
    if (!RE2::FullMatch(domain, *kDomainPattern)) {
      throw Error("sso.domainInvalid", "invalid domain " + domain,
                  apierr::ParamMap{{"domain", domain}});
    }
    domains.push_back(domain);
  }
  AllowedDomains = std::move(domains);

  std::vector<std::string> scopes;
  for (const std::string& entry : Scopes) {
    const std::string_view s = util::trimSpace(entry);
    if (s.empty() || s == "openid" || s == "email" || s == "profile") continue;
    scopes.emplace_back(s);
  }
  Scopes = std::move(scopes);
}

void Provider::Check(Identity& id) const {
  if (id.Email.empty() || id.Email.find('@') == std::string::npos) {
    if (EmailOptional && AllowedDomains.empty()) {
      id.Email.clear();
      id.EmailVerified = false;
      return;
    }
    throw Error("sso.emailMissing", "the provider sent no email address");
  }
  if (!id.EmailVerified && !TrustEmail) {
    throw Error("sso.emailUnverified", "the provider did not confirm the email address",
                apierr::ParamMap{{"email", id.Email}});
  }
  if (AllowedDomains.empty()) return;
  const std::string domain = id.Domain();
  if (!contains(AllowedDomains, domain)) {
    throw Error("sso.domainNotAllowed", "accounts of " + domain + " are not allowed",
                apierr::ParamMap{{"domain", domain}});
  }
  // A personal Google account may carry any address; only the Workspace
  // domain proves the account belongs to the company.
  if (IsGoogle() && !contains(AllowedDomains, lowerASCII(id.HostedDomain))) {
    throw Error("sso.domainNotAllowed",
                "only accounts of the company's Google Workspace are allowed",
                apierr::ParamMap{{"domain", domain}});
  }
}

bool Provider::IsGoogle() const { return Issuer == kGoogleIssuer; }

bool validIssuer(std::string_view text) {
  const auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (u.has_query() || u.has_fragment() || u.has_userinfo()) return false;
  if (!u.has_authority() || u.encoded_host().empty()) return false;
  const std::string scheme = lowerASCII(u.scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // Plain http only where nothing leaves the machine. After an authority the
  // path is empty or starts with "/": the parser reads the leading IPv4
  // address of a name such as "127.0.0.1.example.com" as the host and leaves
  // the rest to the path, so such a text would pass for a loopback address
  // while it names a host in someone else's DNS.
  const std::string_view path = u.encoded_path();
  if (!path.empty() && path.front() != '/') return false;
  std::string_view host = u.encoded_host();
  if (u.host_type() == boost::urls::host_type::ipv6) {
    host = host.substr(1, host.size() - 2);
  }
  return isLoopback(host);
}

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  const auto ip = util::parseIP(host);
  return ip && ip->is_loopback();
}

}  // namespace velmora::sso
