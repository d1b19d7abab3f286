/*
 * Encrypts and decrypts text with AES-CBC through OpenSSL, either with a key derived by PBKDF2 or
 * with the key text used directly. Encryption checks the UTF-8, pads, runs the cipher and encodes
 * as Base64; decryption takes the same steps backwards. The internal helpers throw on bad input,
 * and the public methods decide whether that error is wrapped, passed on or answered by returning
 * the input. Each call builds its own key, IV and cipher context, so calls share no state of this
 * code.
 */
#include "zendra_vantel/moltrane.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <memory>
#include <vector>

#include "zendra/common/utf8.hpp"

namespace zendra_vantel::moltrane {
namespace {

using Bytes = std::vector<unsigned char>;

// AES block size in bytes. CBC takes an IV of the same size, so IV_LENGTH has to stay equal to it.
constexpr std::size_t kBlockSize = 16;

// Key material is wiped when it goes out of scope.
struct SecretBytes {
    Bytes bytes;
    SecretBytes() = default;
    explicit SecretBytes(Bytes b) : bytes(std::move(b)) {}
    // Moving takes over the buffer, so the key exists once and the emptied source has nothing to
    // wipe. Copies are deleted for the same reason.
    SecretBytes(SecretBytes&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() {
        // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be
        // optimised away.
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

std::string openssl_error(const char* what) {
    // Takes the oldest queued error for the message and then drops the rest of this thread's
    // queue, so that a later failure doesn't report a stale cause.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return std::string(what) + ": " + text.data();
}

// Refuses a text that is not well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// naming the first byte that is not.
void check_utf8(std::string_view text, const char* what) {
    // Each round advances by a whole sequence. A length of 0 marks a malformed one and must end
    // the loop, since pos would not move again.
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = zendra::utf8_sequence_length(text, pos);
        if (length == 0) {
            throw ValueError(std::string(what) + " is not valid UTF-8 (byte " + std::to_string(pos) + ")");
        }
        pos += length;
    }
}

Bytes utf8_bytes(const std::string& text, const char* what) {
    check_utf8(text, what);
    return Bytes(text.begin(), text.end());
}

std::string utf8_text(const Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    check_utf8(text, "decrypted data");
    return text;
}

// The key text one byte per character; a character above U+00FF has no such form.
Bytes latin1_bytes(const std::string& text) {
    Bytes bytes;
    bytes.reserve(text.size());
    // Counts characters while pos counts bytes, so the error below gives a character position. For
    // example "é" is the two bytes C3 A9 in UTF-8 and becomes the single key byte E9.
    std::size_t index = 0;
    for (std::size_t pos = 0; pos < text.size(); ++index) {
        const auto [code, length] = zendra::utf8_char_at(text, pos);
        if (length == 0) throw ValueError("key text is not valid UTF-8");
        pos += length;
        if (code > 0xFF) {
            throw ValueError("key text has a character that ISO 8859-1 cannot encode at position " +
                             std::to_string(index));
        }
        bytes.push_back(static_cast<unsigned char>(code));
    }
    return bytes;
}

std::string base64_encode(const Bytes& bytes) {
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, but leaves it out of the
    // returned length. 16 bytes need 4 * 6 = 24 characters, so the buffer has 25 and is then cut
    // to 24.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Characters outside the alphabet are skipped; a run of "=" that completes a group ends the data. What is
// left must form whole groups of four.
Bytes base64_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    // Collects 6 bits per character, so a full group of four holds 24 bits, or three bytes. count
    // is the number of characters in the open group and pads the number of "=" seen since the last
    // alphabet character.
    unsigned int group = 0;
    int count = 0;
    int pads = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) throw ValueError("Base64 text has a character outside ASCII");
        if (c == '=') {
            // Padding counts only after two or three characters of a group; an earlier "=" is
            // skipped. "QQ==" gives the group 16 * 64 + 16 = 1040 and ends at the second "=" with
            // 1040 >> 4 = 65, the letter "A". Two characters carry 12 bits, of which the low 4 are
            // dropped; three carry 18, of which the low 2 are dropped. Text after the completed
            // group is not read.
            if (count >= 2 && count + ++pads >= 4) {
                if (count == 2) {
                    out.push_back(static_cast<unsigned char>(group >> 4));
                } else {
                    out.push_back(static_cast<unsigned char>(group >> 10));
                    out.push_back(static_cast<unsigned char>((group >> 2) & 0xFF));
                }
                return out;
            }
            continue;
        }
        int value = base64_value(c);
        if (value < 0) continue;
        // An alphabet character cancels padding that did not complete the group. Skipped
        // characters don't get this far, so a line break between two "=" does no harm.
        pads = 0;
        group = (group << 6) | static_cast<unsigned int>(value);
        if (++count == 4) {
            out.push_back(static_cast<unsigned char>(group >> 16));
            out.push_back(static_cast<unsigned char>((group >> 8) & 0xFF));
            out.push_back(static_cast<unsigned char>(group & 0xFF));
            group = 0;
            count = 0;
        }
    }
    if (count == 1) throw ValueError("Invalid Base64: one character too many for a group of four");
    // Two or three characters are left over, without enough "=" to complete their group.
    if (count != 0) throw ValueError("Invalid Base64: incorrect padding");
    return out;
}

Bytes random_bytes(std::size_t count) {
    Bytes bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        throw RuntimeError(openssl_error("secure random source failed"));
    }
    return bytes;
}

Bytes pkcs7_pad(const Bytes& data) {
    Bytes padded = data;
    // The fill is 1 to 16 and never 0: 5 bytes get 11 bytes of value 11, and 16 bytes get a whole
    // extra block of value 16. Even an empty text therefore yields one block, and the last byte
    // always tells how much to remove.
    auto fill = static_cast<unsigned char>(kBlockSize - data.size() % kBlockSize);
    padded.insert(padded.end(), fill, fill);
    return padded;
}

Bytes pkcs7_unpad(Bytes data) {
    // Empty data is refused because padded data has at least one block. Together with the range
    // check on fill, this keeps data.size() - fill from going below zero.
    if (data.empty() || data.size() % kBlockSize != 0) throw ValueError("Invalid padding bytes.");
    unsigned char fill = data.back();
    if (fill < 1 || fill > kBlockSize) throw ValueError("Invalid padding bytes.");
    // The whole run is compared, not just the last byte, because decrypting with a wrong key can
    // by chance end in a byte from 1 to 16.
    for (std::size_t i = data.size() - fill; i < data.size(); ++i) {
        if (data[i] != fill) throw ValueError("Invalid padding bytes.");
    }
    data.resize(data.size() - fill);
    return data;
}

// The key length alone selects AES-128, AES-192 or AES-256. The error gives bits, so a 20-byte key
// is reported as 160.
const EVP_CIPHER* cbc_cipher_for(std::size_t key_size) {
    switch (key_size) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            throw ValueError("Invalid key size (" + std::to_string(key_size * 8) + ") for AES.");
    }
}

// AES-CBC over whole blocks; padding is done by the callers so that its removal can be strict.
Bytes aes_cbc(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
    const EVP_CIPHER* cipher = cbc_cipher_for(key.size());
    // OpenSSL gets the IV as a bare pointer and reads a full block from it, so the length has to
    // be checked here.
    if (iv.size() != kBlockSize) {
        throw ValueError("Invalid IV size (" + std::to_string(iv.size() * 8) + ") for CBC.");
    }
    if (data.size() % kBlockSize != 0)
        throw ValueError("The length of the data must be a multiple of the block size.");
    // The smart pointer frees the context on every way out, including the throws below.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx) throw RuntimeError(openssl_error("cannot create cipher context"));
    // With OpenSSL's own padding off, the final step adds no bytes and would fail on a partial
    // block, which the length check above has already refused.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        throw RuntimeError(openssl_error("cannot set up AES-CBC"));
    }
    // One spare block gives the cipher room to write and keeps the pointer valid when data is
    // empty. The buffer is cut to the bytes written afterwards.
    Bytes out(data.size() + kBlockSize);
    int written = 0;
    int final_written = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
        throw RuntimeError(openssl_error("AES-CBC failed"));
    }
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

SecretBytes derive_key(const Bytes& password, const Bytes& salt, int iterations) {
    // An empty vector may give a null data pointer, so an empty password or salt points at this
    // byte instead, with a length of 0.
    static const unsigned char empty = 0;
    // The buffer is in its wiping wrapper before the derivation starts, so it is cleared even if
    // that fails.
    SecretBytes key(Bytes(SecureEncryption::KEY_LENGTH));
    const char* pass = password.empty() ? reinterpret_cast<const char*>(&empty)
                                        : reinterpret_cast<const char*>(password.data());
    const unsigned char* salt_data = salt.empty() ? &empty : salt.data();
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), salt_data, static_cast<int>(salt.size()),
                          iterations, EVP_sha1(), SecureEncryption::KEY_LENGTH, key.bytes.data()) != 1) {
        throw RuntimeError(openssl_error("PBKDF2 failed"));
    }
    return key;
}

// A missing field gives KeyError and a field that isn't text gives TypeError, both before any
// decoding.
Bytes decode_field(const Json& record, const char* name) {
    auto found = record.find(name);
    if (found == record.end()) throw KeyError(name);
    if (!found->is_string()) {
        throw TypeError(std::string(name) + " must be a Base64 text, not " + found->type_name());
    }
    return base64_decode(found->get_ref<const std::string&>());
}

int iteration_count(const Json& record) {
    auto found = record.find("iterations");
    if (found == record.end()) return SecureEncryption::PBKDF2_ITERATIONS;
    // The unsigned case comes first because the integer test below is true for unsigned values as
    // well, and reading a huge one as signed would change its value. Both branches return 1 to
    // INT_MAX, which fits the int that PBKDF2 takes. A fraction such as 1000.0 is no integer here
    // and ends in the TypeError.
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT_MAX)) throw ValueError("iteration count is too large");
        if (value < 1) throw ValueError("iteration count must be at least 1");
        return static_cast<int>(value);
    }
    if (found->is_number_integer()) {
        auto value = found->get<std::int64_t>();
        if (value < 1) throw ValueError("iteration count must be at least 1");
        if (value > INT_MAX) throw ValueError("iteration count is too large");
        return static_cast<int>(value);
    }
    throw TypeError(std::string("iteration count must be an integer, not ") + found->type_name());
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A decimal integer with optional surrounding white space and sign. Values beyond 64 bits saturate: they are
// integers all the same, and the decryption refuses them as too large (or below 1).
std::int64_t parse_integer(const std::string& piece) {
    std::string_view text = piece;
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) throw ValueError("invalid literal for an integer with base 10: '" + piece + "'");
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9')
            throw ValueError("invalid literal for an integer with base 10: '" + piece + "'");
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying whether another digit still fits in 64 bits. After an overflow
        // the loop goes on without adding, so that a later character that is no digit is still
        // refused.
        if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + digit;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    // The magnitude is negated only when it is at most INT64_MAX, so the negation can't overflow.
    // Twenty nines become INT64_MAX, which iteration_count then refuses as too large; "-5" stays
    // -5 and is refused as below 1.
    if (negative) return overflow || magnitude > kMax ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return overflow || magnitude > kMax ? INT64_MAX : static_cast<std::int64_t>(magnitude);
}

}  // namespace

Json SecureEncryption::encrypt_long_text(const std::string& plaintext, const std::string& key_string) {
    // Salt and IV are drawn anew for each call, so the same text and key give a different record
    // every time. Both go into the record because decryption can't work without them.
    Bytes salt = random_bytes(SALT_LENGTH);
    SecretBytes password(latin1_bytes(key_string));
    SecretBytes key = derive_key(password.bytes, salt, PBKDF2_ITERATIONS);
    Bytes iv = random_bytes(IV_LENGTH);
    Bytes ciphertext = aes_cbc(key.bytes, iv, pkcs7_pad(utf8_bytes(plaintext, "plaintext")), true);
    Json record = Json::object();
    record["ciphertext"] = base64_encode(ciphertext);
    record["iv"] = base64_encode(iv);
    record["salt"] = base64_encode(salt);
    // The count travels with the record, so records made earlier still decrypt if the constant
    // changes.
    record["iterations"] = PBKDF2_ITERATIONS;
    return record;
}

std::string SecureEncryption::decrypt_long_text(const Json& encrypted_data, const std::string& key_string) {
    // This test stands before the try block, so its TypeError leaves without the "Decryption
    // failed: " prefix.
    if (!encrypted_data.is_object()) {
        throw TypeError(std::string("encrypted_data must be a dictionary, not ") +
                        encrypted_data.type_name());
    }
    try {
        Bytes ciphertext = decode_field(encrypted_data, "ciphertext");
        Bytes iv = decode_field(encrypted_data, "iv");
        Bytes salt = decode_field(encrypted_data, "salt");
        int iterations = iteration_count(encrypted_data);
        SecretBytes password(latin1_bytes(key_string));
        // Sizes are checked before the costly derivation; the outcome is the same as checking them after it.
        if (iv.size() != kBlockSize) {
            throw ValueError("Invalid IV size (" + std::to_string(iv.size() * 8) + ") for CBC.");
        }
        if (ciphertext.size() % kBlockSize != 0) {
            throw ValueError("The length of the data must be a multiple of the block size.");
        }
        SecretBytes key = derive_key(password.bytes, salt, iterations);
        // CBC itself doesn't notice a wrong key. It shows up only here, nearly always as bad
        // padding or as bytes that are not UTF-8.
        return utf8_text(pkcs7_unpad(aes_cbc(key.bytes, iv, ciphertext, false)));
    } catch (const std::exception& error) {
        throw ValueError(std::string("Decryption failed: ") + error.what());
    }
}

std::string SecureEncryption::encrypt_to_single_string(const std::string& plaintext,
                                                       const std::string& key_string) {
    Json result = encrypt_long_text(plaintext, key_string);
    // The Base64 alphabet has no colon, so the separators stay unambiguous.
    // decrypt_from_single_string relies on this order of the pieces.
    return result["salt"].get<std::string>() + ":" + result["iv"].get<std::string>() + ":" +
           result["ciphertext"].get<std::string>() + ":" + std::to_string(result["iterations"].get<int>());
}

std::string SecureEncryption::decrypt_from_single_string(const std::string& encrypted_string,
                                                         const std::string& key_string) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = encrypted_string.find(':', start);
        // Without a further colon the count is far beyond the end, and substr cuts it to the rest
        // of the text. A trailing colon adds an empty last piece: "a:b:c:" has four pieces, and
        // parse_integer then refuses the empty one.
        parts.push_back(encrypted_string.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 4) throw ValueError("Invalid encrypted string format");
    Json encrypted_data = Json::object();
    encrypted_data["salt"] = parts[0];
    encrypted_data["iv"] = parts[1];
    encrypted_data["ciphertext"] = parts[2];
    // Runs outside the try block of decrypt_long_text, so its error carries no prefix. The parsed
    // value is signed and takes the signed branch of iteration_count.
    encrypted_data["iterations"] = parse_integer(parts[3]);
    return decrypt_long_text(encrypted_data, key_string);
}

std::string SecureEncryption::simple_aes_decrypt(const std::string& encrypted_text,
                                                 const std::string& secret_key,
                                                 const std::optional<std::string>& iv) {
    // Checked before the try block, where the handler for ValueError would otherwise turn this
    // error into returning the input.
    if (secret_key.empty()) throw ValueError("secretKey is empty");
    try {
        Bytes encrypted_bytes = base64_decode(encrypted_text);
        bool has_marker = encrypted_bytes.size() >= IV_MARKER.size() &&
                          std::equal(IV_MARKER.begin(), IV_MARKER.end(), encrypted_bytes.begin());
        Bytes embedded_iv;
        if (has_marker) {
            auto iv_begin = encrypted_bytes.begin() + static_cast<std::ptrdiff_t>(IV_MARKER.size());
            // The minimum keeps iv_end inside the buffer when the data stops within the IV. The
            // short IV that results is then refused by aes_cbc, and the input is returned.
            auto iv_end = iv_begin + std::min<std::ptrdiff_t>(encrypted_bytes.end() - iv_begin, IV_LENGTH);
            embedded_iv.assign(iv_begin, iv_end);
            // The rest is copied into a new vector before the assignment replaces the old one, so
            // both iterators are still valid while they are read.
            encrypted_bytes = Bytes(iv_end, encrypted_bytes.end());
        }
        SecretBytes key_bytes(utf8_bytes(secret_key, "secretKey"));
        Bytes iv_bytes;
        // The caller's IV is used only when the text embeds none. An empty `iv` counts as not
        // given, as it does in simple_aes_encrypt.
        if (iv && !iv->empty() && embedded_iv.empty()) {
            iv_bytes = utf8_bytes(*iv, "iv");
        } else if (has_marker) {
            iv_bytes = embedded_iv;
        } else {
            // Without any IV there is nothing to decrypt with: treated like any other undecryptable input.
            throw ValueError("no IV given and none embedded in the text");
        }
        return utf8_text(pkcs7_unpad(aes_cbc(key_bytes.bytes, iv_bytes, encrypted_bytes, false)));
    } catch (const ValueError&) {
        // Lets callers pass text that was never encrypted: "hello" has five Base64 letters, one
        // too many for a group, so it comes back as it is. A key of the wrong length ends here
        // too, so an unchanged result doesn't tell which of the causes applied.
        return encrypted_text;
    } catch (const KeyError&) {
        return encrypted_text;
    } catch (...) {
        // Reached by what is neither ValueError nor KeyError, such as an OpenSSL failure that a
        // helper threw as RuntimeError.
        raise_from(RuntimeError("decrypt error，please check parameters"));
    }
}

std::string SecureEncryption::simple_aes_encrypt(const std::string& plain_text, const std::string& secret_key,
                                                 const std::optional<std::string>& iv) {
    // Stands outside the try block, which would otherwise replace this ValueError with the general
    // RuntimeError.
    if (secret_key.empty()) throw ValueError("secretKey is empty");
    try {
        SecretBytes key_bytes(utf8_bytes(secret_key, "secretKey"));
        bool random_iv = false;
        std::string iv_text;
        if (!iv || iv->empty()) {
            // The characters drawn are all ASCII, so 16 of them are exactly the 16 bytes that CBC
            // needs. In an IV from the caller, a character such as "é" counts as two bytes.
            iv_text = get_random_string(IV_LENGTH);
            random_iv = true;
        } else {
            iv_text = *iv;
        }
        Bytes iv_bytes = utf8_bytes(iv_text, "iv");
        Bytes encrypted_bytes =
            aes_cbc(key_bytes.bytes, iv_bytes, pkcs7_pad(utf8_bytes(plain_text, "plain_text")), true);
        // Only a drawn IV is put into the output. With an IV from the caller the output is bare
        // ciphertext, and decryption has to be given the same IV again.
        if (random_iv) {
            // simple_aes_decrypt expects exactly this order. For "hello" the frame is 17 marker
            // bytes, 16 IV bytes and 16 ciphertext bytes, 49 in all, which makes 68 Base64
            // characters.
            Bytes framed(IV_MARKER.begin(), IV_MARKER.end());
            framed.insert(framed.end(), iv_bytes.begin(), iv_bytes.end());
            framed.insert(framed.end(), encrypted_bytes.begin(), encrypted_bytes.end());
            encrypted_bytes = std::move(framed);
        }
        return base64_encode(encrypted_bytes);
    } catch (...) {
        raise_from(RuntimeError("AES encrypt error"));
    }
}

std::string get_random_string(std::int64_t length) {
    static constexpr std::string_view alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string result;
    if (length <= 0) return result;
    result.reserve(static_cast<std::size_t>(length));
    // Bytes at or above 248 (= 4 * 62) are drawn again, so that every character is equally likely.
    constexpr unsigned kLimit = 4 * alphabet.size();
    // Usually runs once. On average 8 of 256 bytes are rejected, and the 8 spare bytes in the
    // batch make up for that: 16 characters draw 24 bytes. The cap of 4096 bounds the memory for
    // long texts, which take several rounds.
    while (result.size() < static_cast<std::size_t>(length)) {
        Bytes batch =
            random_bytes(std::min<std::size_t>(static_cast<std::size_t>(length) - result.size() + 8, 4096));
        for (unsigned char b : batch) {
            // 256 is 4 * 62 + 8, so without this test the letters "a" to "h" would each come from
            // five byte values and the other characters from four.
            if (b >= kLimit) continue;
            result.push_back(alphabet[b % alphabet.size()]);
            // Drops the unused spare bytes, so the result has exactly the length asked for.
            if (result.size() == static_cast<std::size_t>(length)) break;
        }
    }
    return result;
}

}  // namespace zendra_vantel::moltrane
