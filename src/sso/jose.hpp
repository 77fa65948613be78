// Signed JSON Web Tokens as single sign-on meets them: the compact form read
// apart, the provider's published keys (JWK sets) turned into OpenSSL keys,
// and signature checks with asymmetric algorithms only. HMAC and "none" are
// never accepted: a provider's keys are public, so a token "signed" with one
// of them as an HMAC secret proves nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace velmora::sso {

/// A compact JWS read apart; nothing is verified yet.
struct JWT {
  std::string alg;
  std::string kid;
  boost::json::object header;
  boost::json::object claims;
  /// The first two segments with their dot: what the signature covers.
  std::string signingInput;
  std::string signature;
};

/// Reads a compact JWS; throws std::runtime_error with the reason for a
/// malformed token, an algorithm outside the allow-list or a "crit" header.
JWT parseJWT(std::string_view token);

struct PublicKey;

/// The keys of a JWK set that can check signatures. Keys of unknown types,
/// curves or uses are skipped.
class KeySet {
 public:
  /// Reads a JWK set document; throws std::runtime_error when it is not one.
  static KeySet parse(std::string_view json);

  enum class Result { Verified, NoKey, Invalid };
  /// Checks the token's signature against the keys that fit its "kid" and
  /// algorithm: `NoKey` when none fits, `Invalid` when none of them verifies.
  Result verify(const JWT& t) const;

  std::size_t size() const { return keys_.size(); }

 private:
  std::vector<std::shared_ptr<const PublicKey>> keys_;
};

}  // namespace velmora::sso
