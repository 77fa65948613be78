/*
 * Splits compact tokens, turns a JWK set into OpenSSL public keys and checks signatures against
 * them. A token first goes through parseJWT, which refuses algorithms missing from one fixed
 * table; KeySet::verify then looks the same table up again and lets its row decide which key type,
 * curve, digest, padding and signature layout apply. KeySet::parse builds the keys once, so verify
 * only selects among them. The claims that parseJWT returns prove nothing until verify answers
 * Verified.
 */
#include "sso/jose.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <stdexcept>

#include "json/decode.hpp"
#include "util/encoding.hpp"

namespace velmora::sso {

// Only declared in the header, so users of KeySet need no OpenSSL types. KeySet::parse stores an
// entry only after its key was built, so pkey is never null in a set.
struct PublicKey {
  std::string kid;
  // "RSA", "EC" or "OKP".
  std::string kty;
  // The curve of an EC or OKP key.
  std::string crv;
  // The "alg" member; empty when the set names none.
  std::string alg;
  std::shared_ptr<EVP_PKEY> pkey;
};

namespace {

struct Alg {
  std::string_view name;
  std::string_view kty;
  // The curve an EC key must have; the digest of RSA and ECDSA.
  std::string_view crv;
  // Null for EdDSA, which takes no separate digest; verifyWith then passes a null digest to
  // OpenSSL.
  const EVP_MD* (*md)();
  bool pss;
  // Bytes of each half of an ECDSA signature.
  int half;
};

// The allow-list: asymmetric algorithms only.
const std::array<Alg, 10> kAlgs{{
    {"RS256", "RSA", "", EVP_sha256, false, 0},
    {"RS384", "RSA", "", EVP_sha384, false, 0},
    {"RS512", "RSA", "", EVP_sha512, false, 0},
    {"PS256", "RSA", "", EVP_sha256, true, 0},
    {"PS384", "RSA", "", EVP_sha384, true, 0},
    {"PS512", "RSA", "", EVP_sha512, true, 0},
    {"ES256", "EC", "P-256", EVP_sha256, false, 32},
    {"ES384", "EC", "P-384", EVP_sha384, false, 48},
    {"ES512", "EC", "P-521", EVP_sha512, false, 66},
    {"EdDSA", "OKP", "Ed25519", nullptr, false, 0},
}};

// The result points into the static table, so it stays valid and is never freed; the match is
// exact and case-sensitive.
const Alg* findAlg(std::string_view name) {
  for (const Alg& a : kAlgs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

boost::json::object segmentObject(std::string_view seg, const char* what) {
  const auto raw = util::decodeBase64URL(seg);
  if (!raw) throw std::runtime_error(std::string("malformed jwt ") + what);
  boost::json::value v;
  try {
    v = json::parseFirst(*raw);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("malformed jwt ") + what + ": " + e.what());
  }
  if (!v.is_object()) throw std::runtime_error(std::string("malformed jwt ") + what);
  return std::move(v.as_object());
}

// A missing member and one that is not a string both read as "", so a numeric "kid" counts as no
// "kid" at all.
std::string text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string b64member(const boost::json::object& o, std::string_view key) {
  const auto raw = util::decodeBase64URL(text(o, key));
  if (!raw || raw->empty()) throw std::runtime_error("bad key member " + std::string(key));
  return *raw;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The builder holds only pointers to the pushed numbers and strings until OSSL_PARAM_BLD_to_param
// copies them here, so callers must keep those values alive until this call returns.
std::shared_ptr<EVP_PKEY> fromData(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PctxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    throw std::runtime_error("unusable key");
  }
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> rsaKey(const boost::json::object& jwk) {
  const std::string n = b64member(jwk, "n");
  const std::string e = b64member(jwk, "e");
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bytes(n), static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> be(BN_bin2bn(bytes(e), static_cast<int>(e.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    throw std::runtime_error("unusable key");
  }
  return fromData("RSA", bld.get());
}

// Coordinates must have the full field width, leading zeros included: P-521 needs 521 bits, which
// rounds up to 66 bytes, so x and y of 66 bytes each give a point of 133 bytes.
std::shared_ptr<EVP_PKEY> ecKey(const boost::json::object& jwk, const std::string& crv) {
  std::size_t size = 0;
  if (crv == "P-256") size = 32;
  if (crv == "P-384") size = 48;
  if (crv == "P-521") size = 66;
  if (size == 0) throw std::runtime_error("unknown curve");
  const std::string x = b64member(jwk, "x");
  const std::string y = b64member(jwk, "y");
  if (x.size() != size || y.size() != size) throw std::runtime_error("bad point");
  // The byte 0x04 marks an uncompressed point, the form in which both coordinates follow in full.
  const std::string point = "\x04" + x + y;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, crv.c_str(), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    throw std::runtime_error("unusable key");
  }
  return fromData("EC", bld.get());
}

std::shared_ptr<EVP_PKEY> edKey(const boost::json::object& jwk) {
  const std::string x = b64member(jwk, "x");
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(x), x.size());
  if (k == nullptr) throw std::runtime_error("unusable key");
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// ECDSA signatures travel as R || S; OpenSSL reads DER.
std::string ecdsaDER(std::string_view raw, int half) {
  // The exact length fixes where R ends and S begins: ES256 takes 64 bytes, 32 for each half. Any
  // other length gives an empty result, which verifyWith refuses.
  if (raw.size() != static_cast<std::size_t>(2 * half)) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) throw std::bad_alloc();
  BIGNUM* r = BN_bin2bn(bytes(raw), half, nullptr);
  BIGNUM* s = BN_bin2bn(bytes(raw.substr(half)), half, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. Until then they must be freed
  // here; afterwards ECDSA_SIG_free releases them along with sig.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return {};
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool verifyWith(const Alg& alg, EVP_PKEY* key, const JWT& t) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  // Set by EVP_DigestVerifyInit and owned by ctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md != nullptr ? alg.md() : nullptr, nullptr,
                           key) != 1) {
    return false;
  }
  // RSA keys default to PKCS #1 v1.5 padding, so the PS algorithms must switch it before
  // verifying. The salt must be as long as the digest, 32 bytes for PS256.
  if (alg.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return false;
  }
  std::string sig = t.signature;
  if (alg.half > 0) sig = ecdsaDER(sig, alg.half);
  // Catches both a token without signature bytes and a failed conversion in ecdsaDER.
  if (sig.empty()) return false;
  // The one-shot call is required because Ed25519 does not support feeding the message in pieces.
  // Only 1 means a match; errors may be negative, so a plain truth test would accept them.
  return EVP_DigestVerify(ctx.get(), bytes(sig), sig.size(), bytes(t.signingInput),
                          t.signingInput.size()) == 1;
}

}  // namespace

JWT parseJWT(std::string_view token) {
  const std::size_t d1 = token.find('.');
  // Without a first dot the second search is skipped, since npos + 1 would wrap to 0. For "a.b.c"
  // the dots are at 1 and 3, and a third dot is refused.
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    throw std::runtime_error("malformed jwt: expected three parts");
  }
  JWT t;
  t.header = segmentObject(token.substr(0, d1), "header");
  t.claims = segmentObject(token.substr(d1 + 1, d2 - d1 - 1), "payload");
  const auto sig = util::decodeBase64URL(token.substr(d2 + 1));
  if (!sig) throw std::runtime_error("malformed jwt signature");
  t.signature = *sig;
  // Kept as the original encoded text, because the signature covers those exact bytes; encoding
  // the parsed JSON again could change spacing or member order.
  t.signingInput = std::string(token.substr(0, d2));
  t.alg = text(t.header, "alg");
  t.kid = text(t.header, "kid");
  if (findAlg(t.alg) == nullptr) {
    throw std::runtime_error("unsupported signing algorithm \"" + t.alg + "\"");
  }
  // Extensions the token says must be understood are not understood here.
  if (t.header.contains("crit")) throw std::runtime_error("unsupported critical header");
  return t;
}

KeySet KeySet::parse(std::string_view json) {
  boost::json::value v;
  try {
    v = json::parseFirst(json);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("invalid key set: ") + e.what());
  }
  const auto* keys = v.is_object() ? v.as_object().if_contains("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) throw std::runtime_error("invalid key set");
  KeySet set;
  for (const auto& k : keys->as_array()) {
    if (!k.is_object()) continue;
    const auto& jwk = k.as_object();
    const std::string use = text(jwk, "use");
    // A key without "use" is kept; one marked for another purpose, such as "enc", is skipped.
    if (!use.empty() && use != "sig") continue;
    auto key = std::make_shared<PublicKey>();
    key->kid = text(jwk, "kid");
    key->kty = text(jwk, "kty");
    key->crv = text(jwk, "crv");
    key->alg = text(jwk, "alg");
    try {
      if (key->kty == "RSA") {
        key->pkey = rsaKey(jwk);
      } else if (key->kty == "EC") {
        key->pkey = ecKey(jwk, key->crv);
      } else if (key->kty == "OKP" && key->crv == "Ed25519") {
        key->pkey = edKey(jwk);
      } else {
        continue;
      }
    } catch (const std::runtime_error&) {
      // A key this program cannot use is no key for it; the others count.
      continue;
    }
    set.keys_.push_back(std::move(key));
  }
  return set;
}

// Keys are tried in set order until one verifies, so several keys may share a "kid". A token
// without "kid" is tried against every key that fits its algorithm, while a token with one never
// matches a key that lacks it.
KeySet::Result KeySet::verify(const JWT& t) const {
  const Alg* alg = findAlg(t.alg);
  if (alg == nullptr) return Result::Invalid;
  bool tried = false;
  for (const auto& k : keys_) {
    if (!t.kid.empty() && k->kid != t.kid) continue;
    // The key's own type must suit the algorithm the token claims, so an ES256 token reaches only
    // EC keys on P-256, never an RSA key.
    if (k->kty != alg->kty || (!alg->crv.empty() && k->crv != alg->crv)) continue;
    // A key that names its algorithm serves only that one; without "alg", the same RSA key may
    // check both RS256 and PS256.
    if (!k->alg.empty() && k->alg != alg->name) continue;
    tried = true;
    if (verifyWith(*alg, k->pkey.get(), t)) return Result::Verified;
  }
  // An empty set, or one where no key passes the filters, gives NoKey; Invalid means at least one
  // key was tried and failed.
  return tried ? Result::Invalid : Result::NoKey;
}

}  // namespace velmora::sso
