/*
 * Builds compact tokens for tests, with a signature supplied by the caller, an HMAC or an RSA key
 * generated on the spot. Each path encodes the dumped header and claims, joins them with a dot and
 * appends the encoded signature. The signing paths return the very string they signed, so the
 * signature covers the exact bytes sent. The RSA key can also be published as a JWK or as PEM for
 * the verifying side.
 */
#include "support/jwt_signer.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

namespace zendra::testing {
namespace {

// Returns the number as big-endian bytes without leading zeros: 65537 gives 01 00 01. OpenSSL
// allocates the BIGNUM because the pointer starts out null, so it is freed here.
std::string bn_bytes(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("cannot read the RSA key");
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
}

const EVP_MD* digest(std::string_view alg) {
    if (alg == "RS256") return EVP_sha256();
    if (alg == "RS384") return EVP_sha384();
    if (alg == "RS512") return EVP_sha512();
    throw std::invalid_argument("no RSA digest for " + std::string(alg));
}

}  // namespace

std::string b64url(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes: 4 input bytes need 4 * 2 + 1 = 9. The returned length leaves the NUL out.
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    std::string text(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

// The signature is taken as raw bytes and not checked against the header or claims; an empty one
// leaves a token ending in a dot.
std::string compact_token(const Json& header, const Json& claims, std::string_view signature) {
    return b64url(header.dump()) + "." + b64url(claims.dump()) + "." + b64url(signature);
}

std::string hs256_token(const Json& header, const Json& claims, std::string_view secret) {
    const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

struct RsaTestKey::Impl {
    EVP_PKEY* key = nullptr;
};

RsaTestKey::RsaTestKey(std::string kid, int bits) : kid_(std::move(kid)), impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    // The destructor does not run when a constructor throws, but the key is null here and impl_
    // frees itself.
    if (impl_->key == nullptr) throw std::runtime_error("RSA key generation failed");
}

RsaTestKey::~RsaTestKey() {
    EVP_PKEY_free(impl_->key);
}

Json RsaTestKey::jwk(const Json& extra) const {
    Json out = {{"kty", "RSA"},
                {"kid", kid_},
                {"n", b64url(bn_bytes(impl_->key, OSSL_PKEY_PARAM_RSA_N))},
                {"e", b64url(bn_bytes(impl_->key, OSSL_PKEY_PARAM_RSA_E))}};
    // Applied last, so a member of extra replaces a standard one of the same name, such as kid.
    for (const auto& [name, value] : extra.items())
        out[name] = value;
    return out;
}

std::string RsaTestKey::public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, impl_->key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The BIO owns the memory behind data, so the text is copied before BIO_free.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string RsaTestKey::sign(const Json& header, const Json& claims, std::string_view alg) const {
    const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    std::string signature;
    // The first EVP_DigestSign gets a null buffer and only reports the largest signature size, 256
    // bytes for a 2048-bit key; the second one writes the signature.
    if (EVP_DigestSignInit(ctx, nullptr, digest(alg), nullptr, impl_->key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1) {
        signature.resize(length);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
            signature.clear();
        signature.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    if (signature.empty()) throw std::runtime_error("RSA signing failed");
    return input + "." + b64url(signature);
}

}  // namespace zendra::testing
