/*
 * Tests two encryption schemes and a random string generator. The key-derived scheme yields a
 * record, or one colon-separated string, with its own salt, IV and iteration count, and reports
 * failed decryption as a ValueError with a fixed prefix. The simple scheme takes the key as it is,
 * embeds a random IV when none is given, and hands back input it can't decrypt unchanged. Small
 * Base64 helpers let the tests measure and cut ciphertexts, and the CrossCheck tests exchange data
 * with an external Python reference in both directions.
 */
#include "zendra_vantel/moltrane.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "unit/moltrane/reference.hpp"
#include "zendra/common/errors.hpp"

namespace {

using zendra::Json;
using zendra_vantel::moltrane::get_random_string;
using zendra_vantel::moltrane::SecureEncryption;

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const std::string kLatin1Key = "clé-ÿ°";  // every character below U+0100, three of them above U+007F
// Both characters lie above U+00FF, so neither fits the one byte per character that the
// key-derived scheme needs.
const std::string kCjkKey = "密钥";
// Mixes UTF-8 characters of one to four bytes over many cipher blocks, so characters get split
// across block borders.
const std::string kLongText = [] {
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "Grüße, 世界 🌍 line " + std::to_string(i) + "\n";
    return text;
}();

// The message of the ValueError that `call` throws; fails the test when it throws nothing or another kind.
std::string value_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const zendra::ValueError& e) {
        return e.what();
    } catch (const std::exception& e) {
        // Any other exception is recorded as a failure with its message, and the empty text
        // returned lets the rest of the test go on.
        ADD_FAILURE() << "expected a ValueError, got: " << e.what();
        return {};
    }
    ADD_FAILURE() << "expected a ValueError, nothing was thrown";
    return {};
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // Starting rfind at 0 allows a match at index 0 only, so the rest of the text is not searched.
    return text.rfind(prefix, 0) == 0;
}

// Base64 decoding for checks on the output, written apart from the code under test.
std::string decode(const std::string& text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        auto at =
            std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
        // Skips "=" and anything else outside the alphabet, so this helper never reports malformed
        // input.
        if (at == std::string_view::npos) continue;
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        // A byte is ready once 8 bits have gathered; the rest wait for the next character. For
        // "QUI=" the values 16 and 20 give 12 bits, so 'A' comes out with 4 left; 8 makes 10, so
        // 'B' comes out, and the last 2 bits are dropped.
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

std::string encode(const std::string& bytes) {
    static constexpr std::string_view chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The unsigned char cast keeps bytes from 0x80 up from being sign-extended over the
        // neighbouring bits. "AB" packs to 0x414200, whose groups 16, 20 and 8 give "QUI", and the
        // absent third byte becomes "=".
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += chars[(n >> 18) & 63];
        out += chars[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? chars[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? chars[n & 63] : '=';
    }
    return out;
}

TEST(KeyDerivedScheme, RecordShapeSizesAndFreshness) {
    Json empty = SecureEncryption::encrypt_long_text("", "k");
    std::vector<std::string> keys;
    for (const auto& item : empty.items())
        keys.push_back(item.key());
    // Sorted keys would put "iterations" before "iv", so this also holds the record to the order
    // in which its fields are written.
    EXPECT_EQ(keys, (std::vector<std::string>{"ciphertext", "iv", "salt", "iterations"}));
    // Empty text still gets a full block of padding: 16 bytes, which is 24 Base64 characters.
    EXPECT_EQ(empty["ciphertext"].get<std::string>().size(), 24U);
    for (const char* field : {"iv", "salt"}) {
        std::string value = empty[field].get<std::string>();
        EXPECT_EQ(value.size(), 24U);
        EXPECT_TRUE(value.ends_with("==")) << value;
        EXPECT_EQ(decode(value).size(), 16U);
    }
    EXPECT_EQ(empty["iterations"], 100000);
    // The comparison above would also accept 100000.0, so the number's type is checked on its own.
    EXPECT_TRUE(empty["iterations"].is_number_integer());
    EXPECT_EQ(SecureEncryption::decrypt_long_text(empty, "k"), "");

    Json block = SecureEncryption::encrypt_long_text("0123456789abcdef", "k");
    // Text that fills a block exactly gains a second block of padding: 32 bytes, or 44 characters.
    EXPECT_EQ(block["ciphertext"].get<std::string>().size(), 44U);

    Json again = SecureEncryption::encrypt_long_text("0123456789abcdef", "k");
    // Salt and IV are drawn anew for each call, so equal text under an equal key still gives
    // different records.
    for (const char* field : {"ciphertext", "iv", "salt"})
        EXPECT_NE(block[field], again[field]) << field;
    EXPECT_EQ(SecureEncryption::decrypt_long_text(block, "k"), "0123456789abcdef");
    EXPECT_EQ(SecureEncryption::decrypt_long_text(again, "k"), "0123456789abcdef");
}

TEST(KeyDerivedScheme, RoundTripsInBothForms) {
    struct Case {
        std::string plaintext;
        std::string key;
    };
    // An empty key is valid in this scheme, while the simple scheme refuses it.
    for (const Case& c : std::vector<Case>{{"", ""}, {"hello", "secret"}, {kLongText, kLatin1Key}}) {
        EXPECT_EQ(SecureEncryption::decrypt_long_text(SecureEncryption::encrypt_long_text(c.plaintext, c.key),
                                                      c.key),
                  c.plaintext);
        std::string single = SecureEncryption::encrypt_to_single_string(c.plaintext, c.key);
        // Base64 contains no colon, so the three separators split the string without doubt.
        EXPECT_EQ(std::count(single.begin(), single.end(), ':'), 3);
        EXPECT_TRUE(single.ends_with(":100000")) << single;
        EXPECT_EQ(SecureEncryption::decrypt_from_single_string(single, c.key), c.plaintext);
    }
}

TEST(KeyDerivedScheme, MissingKeysAreNamedInOrder) {
    Json record = SecureEncryption::encrypt_long_text("x", "k");
    struct Case {
        std::vector<std::string> removed;
        std::string message;
    };
    // The fields are looked up as ciphertext, iv, salt, and the first one absent is named,
    // whatever else is missing.
    for (const Case& c :
         std::vector<Case>{{{"iv", "salt"}, "Decryption failed: 'iv'"},
                           {{"salt"}, "Decryption failed: 'salt'"},
                           {{"ciphertext", "iv", "salt"}, "Decryption failed: 'ciphertext'"}}) {
        Json broken = record;
        for (const auto& key : c.removed)
            broken.erase(key);
        EXPECT_EQ(value_error_of([&] { SecureEncryption::decrypt_long_text(broken, "k"); }), c.message);
    }
    // Something that is not an object at all is a TypeError, without the decryption prefix.
    EXPECT_THROW(SecureEncryption::decrypt_long_text(Json::array(), "k"), zendra::TypeError);
    EXPECT_THROW(SecureEncryption::decrypt_long_text(nullptr, "k"), zendra::TypeError);
}

TEST(KeyDerivedScheme, KeyTextBeyondLatin1IsRefused) {
    std::string encrypt_message = value_error_of([] { SecureEncryption::encrypt_long_text("x", kCjkKey); });
    EXPECT_FALSE(encrypt_message.empty());
    EXPECT_FALSE(starts_with(encrypt_message, "Decryption failed: ")) << "encryption does not wrap it";
    EXPECT_FALSE(value_error_of([] { SecureEncryption::encrypt_to_single_string("x", kCjkKey); }).empty());
    Json record = SecureEncryption::encrypt_long_text("x", "k");
    EXPECT_TRUE(starts_with(value_error_of([&] { SecureEncryption::decrypt_long_text(record, kCjkKey); }),
                            "Decryption failed: "));
}

TEST(KeyDerivedScheme, SingleStringFormat) {
    // Exactly four fields are required: the rows have three, five, one and one.
    for (const std::string text : {"a:b:c", "a:b:c:1:e", "", "abc"}) {
        EXPECT_EQ(value_error_of([&] { SecureEncryption::decrypt_from_single_string(text, "k"); }),
                  "Invalid encrypted string format")
            << text;
    }
    // The count is parsed before decryption starts, so text that is no integer fails without the
    // decryption prefix.
    for (const std::string last : {"10a0", "", " ", "1.0", "0x10"}) {
        std::string message = value_error_of(
            [&] { SecureEncryption::decrypt_from_single_string("AAAA:AAAA:AAAA:" + last, "k"); });
        EXPECT_FALSE(message.empty()) << last;
        EXPECT_FALSE(starts_with(message, "Decryption failed: ")) << last << ": " << message;
    }
    // An integer that the derivation can't take is the decryption's failure, with the prefix.
    for (const std::string last : {"0", "-5", "99999999999999999999999"}) {
        // The longest value exceeds 64 bits, yet it still counts as an integer here and not as a
        // malformed field.
        EXPECT_TRUE(starts_with(value_error_of([&] {
                                    SecureEncryption::decrypt_from_single_string("AAAA:AAAA:AAAA:" + last,
                                                                                 "k");
                                }),
                                "Decryption failed: "))
            << last;
    }
}

TEST(KeyDerivedScheme, BadInputFailsWithThePrefix) {
    Json record = SecureEncryption::encrypt_long_text("some text", "k");
    // Each row spoils one field of a fresh copy of a good record, so the failure comes from that
    // field. Fifteen bytes make 20 characters of valid Base64, which leaves their length as the
    // only thing wrong.
    std::vector<std::pair<std::string, Json>> edits = {
        {"ciphertext", "abc"},                         // incorrectly padded Base64
        {"ciphertext", 12},                            // not a text
        {"iv", encode(std::string(15, 'i'))},          // IV not 16 bytes
        {"ciphertext", encode(std::string(15, 'c'))},  // not whole blocks
        {"ciphertext", ""},                            // no data: padding removal fails
        {"ciphertext", "ciphértext"},                  // not ASCII
    };
    for (const auto& [field, value] : edits) {
        Json broken = record;
        broken[field] = value;
        EXPECT_TRUE(starts_with(value_error_of([&] { SecureEncryption::decrypt_long_text(broken, "k"); }),
                                "Decryption failed: "))
            << field << "=" << value.dump();
    }
}

// Every byte of the padding must hold its length, not only the last. A one-block ciphertext cut from a longer
// one opens to exactly the 16 bytes encrypted, so each padding below reaches the unpadding as written.
TEST(BothSchemes, PaddingIsCheckedByteByByte) {
    const std::string key = "0123456789abcdef";
    const std::string iv = "fedcba9876543210";
    const std::string text = "abcdefghijkl";
    struct Case {
        std::string block;
        std::optional<std::string> opened;  // none: refused
    };
    // The last byte gives the padding length, from 1 to 16. Four bytes of 4 leave the 12-byte text
    // and sixteen of 16 leave nothing. In the fifth row the length says 16 but the first byte is
    // 'A', and in the last row the length is 0, which is never valid.
    const std::vector<Case> cases = {
        {text + "\x04\x04\x04\x04", text},
        {std::string(16, '\x10'), ""},
        {text + "\x03\x04\x04\x04", std::nullopt},      // the first padding byte is wrong
        {text + "\x04\x04\x05\x04", std::nullopt},      // a middle one
        {"A" + std::string(15, '\x10'), std::nullopt},  // a whole block of padding but its first byte
        {"abcdefghijklmno" + std::string(1, '\0'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(encode(c.block));
        // Sixteen bytes encrypt to 32, the second half being added padding. Keeping the first 16
        // bytes makes the case's own last byte act as the padding length.
        const std::string first_block =
            encode(decode(SecureEncryption::simple_aes_encrypt(c.block, key, iv)).substr(0, 16));
        // The simple scheme shows refusal by returning its input, so a refused case expects the
        // ciphertext back, while the key-derived scheme below throws.
        EXPECT_EQ(SecureEncryption::simple_aes_decrypt(first_block, key, iv), c.opened.value_or(first_block));

        Json record = SecureEncryption::encrypt_long_text(c.block, "k");
        // The record keeps its own salt and IV, so the shortened ciphertext still belongs to them.
        record["ciphertext"] = encode(decode(record["ciphertext"].get<std::string>()).substr(0, 16));
        if (c.opened) {
            EXPECT_EQ(SecureEncryption::decrypt_long_text(record, "k"), *c.opened);
        } else {
            EXPECT_EQ(value_error_of([&] { SecureEncryption::decrypt_long_text(record, "k"); }),
                      "Decryption failed: Invalid padding bytes.");
        }
    }
}

// Base for tests that need the Python reference. Skipping in SetUp keeps the test body from
// running, so a machine without it reports skips and not failures.
class CrossCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!moltrane_test::reference_available())
            GTEST_SKIP() << "python3 with the cryptography package is missing";
    }
};

TEST_F(CrossCheck, KeyDerivedRecordsOfTheReferenceDecrypt) {
    struct Vector {
        std::string plaintext;
        std::string key;
        std::string salt_hex;
        int iterations;
    };
    // Later steps pick records by position: index 0 must have a count other than the default and
    // index 4 the default of 100000, so keep those two in place when adding rows. Salts of other
    // lengths, even none, must be accepted too.
    const std::vector<Vector> vectors = {
        {kLongText, kLatin1Key, "00112233445566778899aabbccddeeff", 1000},
        {"", "", "ffeeddccbbaa99887766554433221100", 1000},
        {"short salt", "k", "0102030405", 1},
        {"no salt at all", "k", "", 2},
        {"hundred thousand", "secret", "a0d2eebaa5bcf54bff675019b79e54f3", 100000},
    };
    Json jobs = Json::array();
    for (const auto& v : vectors) {
        jobs.push_back({{"op", "make_record"},
                        {"plaintext", v.plaintext},
                        {"key", v.key},
                        {"salt", v.salt_hex},
                        {"iv", "0f0e0d0c0b0a09080706050403020100"},
                        {"iterations", v.iterations}});
    }
    Json records = moltrane_test::run_reference(jobs);
    // Records are matched to vectors by index, so a short answer has to stop the test here.
    ASSERT_EQ(records.size(), vectors.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const Json& record = records[i];
        EXPECT_EQ(SecureEncryption::decrypt_long_text(record, vectors[i].key), vectors[i].plaintext) << i;
        // The order is salt, IV, ciphertext, count. The count is written like " +1000 " on
        // purpose: spaces around it and a plus sign are accepted.
        std::string single = record["salt"].get<std::string>() + ":" + record["iv"].get<std::string>() + ":" +
                             record["ciphertext"].get<std::string>() + ": +" +
                             std::to_string(vectors[i].iterations) + " ";
        EXPECT_EQ(SecureEncryption::decrypt_from_single_string(single, vectors[i].key), vectors[i].plaintext)
            << i;
    }

    // Without "iterations" the default count applies.
    Json defaulted = records[4];
    // Record 4 was made with 100000 iterations, so it opens only if that is the default.
    defaulted.erase("iterations");
    EXPECT_EQ(SecureEncryption::decrypt_long_text(defaulted, "secret"), "hundred thousand");
    // ... and it is the record's count that is used, not the default.
    Json thousand = records[0];
    // Record 0 was made with 1000 iterations, so the default derives a different key. Salt and IV
    // are fixed in the vectors, which gives the same outcome on each run.
    thousand.erase("iterations");
    EXPECT_TRUE(
        starts_with(value_error_of([&] { SecureEncryption::decrypt_long_text(thousand, kLatin1Key); }),
                    "Decryption failed: "));

    // A present "iterations" is used whatever it holds.
    for (const Json& count : {Json(nullptr), Json(0), Json(-5), Json("1000"), Json(1000.0), Json(true)}) {
        // The text "1000" and the number 1000.0 match the record's real count and are still
        // refused: the value must be an integer and is not converted.
        Json odd = records[0];
        odd["iterations"] = count;
        EXPECT_TRUE(starts_with(value_error_of([&] { SecureEncryption::decrypt_long_text(odd, kLatin1Key); }),
                                "Decryption failed: "))
            << count.dump();
    }

    // Base64 broken by line breaks and spaces still decodes.
    Json wrapped = records[0];
    std::string ciphertext = wrapped["ciphertext"].get<std::string>();
    std::string broken;
    // Puts a line break and a space after each tenth character, at i = 9, 19 and so on, which also
    // cuts through the groups of four.
    for (std::size_t i = 0; i < ciphertext.size(); ++i)
        broken += ciphertext[i] + std::string(i % 10 == 9 ? "\r\n " : "");
    wrapped["ciphertext"] = broken;
    EXPECT_EQ(SecureEncryption::decrypt_long_text(wrapped, kLatin1Key), kLongText);

    // The key text is taken one byte per character: its UTF-8 form is another key.
    EXPECT_TRUE(starts_with(value_error_of([&] { SecureEncryption::decrypt_long_text(records[0], "wrong"); }),
                            "Decryption failed: "));
}

TEST_F(CrossCheck, OurRecordsOpenWithTheReference) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {kLongText, kLatin1Key}, {"", ""}, {"0123456789abcdef", "k"}};
    // The opposite direction: records written here, each with a fresh salt and IV, must open in
    // the reference. All jobs go over in one call and are answered in order.
    Json jobs = Json::array();
    for (const auto& [plaintext, key] : cases) {
        jobs.push_back({{"op", "open_record"},
                        {"record", SecureEncryption::encrypt_long_text(plaintext, key)},
                        {"key", key}});
    }
    Json opened = moltrane_test::run_reference(jobs);
    ASSERT_EQ(opened.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(opened[i], cases[i].first) << i;
}

TEST_F(CrossCheck, SimpleSchemeAgreesWithTheReferenceBothWays) {
    const std::string iv = "fedcba9876543210";
    // Keys of 16, 24 and 32 bytes cover the three AES key sizes. The last has eight characters of
    // three UTF-8 bytes each, so it works as a 24-byte key: this scheme counts bytes, not
    // characters.
    const std::vector<std::string> keys = {"0123456789abcdef", "0123456789abcdef01234567",
                                           "0123456789abcdef0123456789abcdef", "一二三四五六七八"};
    const std::vector<std::string> texts = {"", "hello", kLongText};
    Json jobs = Json::array();
    std::vector<std::tuple<std::string, std::string, bool>> ours;  // key, text, with embedded IV
    for (const auto& key : keys) {
        for (const auto& text : texts) {
            for (bool embed : {false, true}) {
                jobs.push_back(
                    {{"op", "make_simple"}, {"key", key}, {"plaintext", text}, {"iv", iv}, {"embed", embed}});
                ours.emplace_back(key, text, embed);
            }
        }
    }
    // Taken before the next loop adds the opening jobs. The 4 keys, 3 texts and 2 IV modes make 24
    // encryptions, so results 0 to 23 are the reference's ciphertexts and 24 to 47 its readings of
    // ours; results[i] and results[made + i] both belong to ours[i].
    const std::size_t made = jobs.size();
    for (const auto& [key, text, embed] : ours) {
        // Leaving the IV out makes the function draw one and embed it; passing one leaves it out
        // of the output, so the reader must be given it.
        std::string encrypted = embed ? SecureEncryption::simple_aes_encrypt(text, key)
                                      : SecureEncryption::simple_aes_encrypt(text, key, iv);
        jobs.push_back({{"op", "open_simple"}, {"key", key}, {"text", encrypted}, {"iv", iv}});
    }
    Json results = moltrane_test::run_reference(jobs);
    ASSERT_EQ(results.size(), 2 * made);
    for (std::size_t i = 0; i < made; ++i) {
        const auto& [key, text, embed] = ours[i];
        std::string theirs = results[i].get<std::string>();
        std::string decrypted = embed ? SecureEncryption::simple_aes_decrypt(theirs, key)
                                      : SecureEncryption::simple_aes_decrypt(theirs, key, iv);
        EXPECT_EQ(decrypted, text) << key << " embed=" << embed;
        EXPECT_EQ(results[made + i], text) << "reference opening ours: " << key << " embed=" << embed;
    }
}

TEST(SimpleScheme, EmptyTextSizesAndEmbeddedIv) {
    const std::string key = "0123456789abcdef";
    // An absent IV and an empty one mean the same: draw one and embed it.
    for (const std::optional<std::string>& no_iv :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        std::string encrypted = SecureEncryption::simple_aes_encrypt("", key, no_iv);
        // A 17-byte marker, a 16-byte IV and one block of padding make 49 bytes, which is 17
        // Base64 groups or 68 characters.
        EXPECT_EQ(encrypted.size(), 68U);
        std::string raw = decode(encrypted);
        ASSERT_EQ(raw.size(), 49U);
        EXPECT_EQ(raw.substr(0, 17), "zendra-aesiv-pre-");
        // The embedded IV is stored as 16 letters and digits, not as arbitrary bytes.
        for (char c : raw.substr(17, 16))
            EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << c;
        EXPECT_EQ(SecureEncryption::simple_aes_decrypt(encrypted, key), "");
        // The embedded IV wins over another one passed in.
        EXPECT_EQ(SecureEncryption::simple_aes_decrypt(encrypted, key, "ZZZZZZZZZZZZZZZZ"), "");
    }
    std::string with_iv = SecureEncryption::simple_aes_encrypt("", key, "abcdefghijklmnop");
    // With a given IV there is neither marker nor IV in the output, only the one block: 16 bytes,
    // 24 characters.
    EXPECT_EQ(with_iv.size(), 24U);
    EXPECT_EQ(SecureEncryption::simple_aes_decrypt(with_iv, key, "abcdefghijklmnop"), "");
    EXPECT_EQ(SecureEncryption::simple_aes_decrypt(with_iv, key), with_iv) << "no IV at all: input unchanged";

    std::string a = SecureEncryption::simple_aes_encrypt("same", key);
    std::string b = SecureEncryption::simple_aes_encrypt("same", key);
    EXPECT_NE(a, b);
    EXPECT_EQ(SecureEncryption::simple_aes_decrypt(a, key), "same");
    EXPECT_EQ(SecureEncryption::simple_aes_decrypt(b, key), "same");
}

TEST(SimpleScheme, UndecryptableInputComesBackUnchanged) {
    const std::string key = "0123456789abcdef";
    std::string encrypted = SecureEncryption::simple_aes_encrypt("payload", key);
    // Each stage of reading has a row that stops there, from Base64 to marker, IV and data. In the
    // last one, cutting four characters removes the 49th byte, so 15 bytes of data follow the IV.
    // No error is raised, so a caller can notice failure only by comparing the result with its
    // input.
    const std::vector<std::string> inputs = {
        "hello world",
        "12345",
        "1234",
        "",
        "not base64 ü",
        encode("zendra-aesiv-pre-abc"),                                   // marker, IV cut short
        encode("zendra-aesiv-pre-"),                                      // marker and nothing else
        encode(std::string("zendra-aesiv-pre-") + std::string(16, 'a')),  // no data after the IV
        encrypted.substr(0, encrypted.size() - 4),                        // not whole blocks
    };
    for (const auto& input : inputs) {
        EXPECT_EQ(SecureEncryption::simple_aes_decrypt(input, key), input) << input;
        // Passing an IV must not change the outcome, neither for text without the marker nor for
        // text whose embedded IV is cut short.
        EXPECT_EQ(SecureEncryption::simple_aes_decrypt(input, key, "abcdefghijklmnop"), input) << input;
    }
    EXPECT_EQ(SecureEncryption::simple_aes_decrypt(encrypted, "0123456789abcdeX"), encrypted) << "wrong key";
    EXPECT_EQ(SecureEncryption::simple_aes_decrypt(encrypted, "0123456789"), encrypted) << "10-byte key";
    std::string plain = SecureEncryption::simple_aes_encrypt("payload", key, "abcdefghijklmnop");
    EXPECT_EQ(SecureEncryption::simple_aes_decrypt(plain, key, "short"), plain) << "IV not 16 bytes";
}

TEST(SimpleScheme, KeyAndIvFailures) {
    // An empty key is reported directly by both functions: encryption does not wrap it in its
    // general error, and decryption throws where it would otherwise return its input.
    for (const auto& call : std::vector<std::function<void()>>{
             [] { SecureEncryption::simple_aes_encrypt("x", ""); },
             [] { SecureEncryption::simple_aes_decrypt("x", ""); },
             [] { SecureEncryption::simple_aes_decrypt("x", "", "abcdefghijklmnop"); }}) {
        EXPECT_EQ(value_error_of(call), "secretKey is empty");
    }
    struct Case {
        std::string key;
        std::optional<std::string> iv;
    };
    // A 10-byte key, then two IVs of the wrong size. The last has nine characters but 18 bytes, so
    // the length that counts is in bytes.
    for (const Case& c : std::vector<Case>{{"0123456789", std::nullopt},
                                           {"0123456789abcdef", "short"},
                                           {"0123456789abcdef", "ééééééééé"}}) {  // 18 bytes
        try {
            SecureEncryption::simple_aes_encrypt("x", c.key, c.iv);
            ADD_FAILURE() << "no failure for key " << c.key;
        } catch (const zendra::RuntimeError& e) {
            // The message is the same for each reason; what went wrong is found only in the
            // attached cause.
            EXPECT_STREQ(e.what(), "AES encrypt error");
            std::exception_ptr cause = zendra::cause_of(e);
            // Must stop the test when there is no cause, because rethrowing a null exception_ptr
            // is undefined.
            ASSERT_TRUE(cause) << "the cause travels with it";
            EXPECT_THROW(std::rethrow_exception(cause), zendra::ValueError);
        }
    }
}

TEST(RandomString, LengthAndAlphabet) {
    EXPECT_EQ(get_random_string().size(), 16U);
    EXPECT_EQ(get_random_string(0), "");
    // A length of zero or below gives an empty string, not an error.
    EXPECT_EQ(get_random_string(-4), "");
    std::string many = get_random_string(20000);
    ASSERT_EQ(many.size(), 20000U);
    // With 20000 draws each of the 62 characters is expected about 322 times, so one that is
    // absent points to the generator and not to chance.
    std::set<char> seen(many.begin(), many.end());
    EXPECT_EQ(seen, std::set<char>(kAlphabet.begin(), kAlphabet.end())) << "every character, and only these";
    EXPECT_NE(get_random_string(), get_random_string());
}

// Each character equally likely: a chi-square test over 62 * 4000 characters. A bias that makes 8 of them 25%
// more likely scores about 1700; a fair source passes 160 (61 degrees of freedom) once in 10^10 runs.
TEST(RandomString, CharactersAreUniform) {
    constexpr std::size_t kPerCharacter = 4000;
    // The length parameter is signed, hence the cast. The product is 248000 characters.
    const std::string many = get_random_string(static_cast<std::int64_t>(kAlphabet.size() * kPerCharacter));
    std::map<char, std::size_t> counts;
    for (char c : many)
        ++counts[c];
    // The map holds only characters that occurred; one that never did would add nothing to the sum
    // below, so all 62 have to be present first.
    ASSERT_EQ(counts.size(), kAlphabet.size());
    double chi_square = 0;
    for (const auto& [c, n] : counts) {
        // Both counts become double before the subtraction, since unsigned values would wrap for a
        // character seen fewer than 4000 times. A count of 4100 is off by 100 and adds 10000 /
        // 4000 = 2.5 to the sum.
        const double off = static_cast<double>(n) - static_cast<double>(kPerCharacter);
        chi_square += off * off / static_cast<double>(kPerCharacter);
    }
    EXPECT_LT(chi_square, 160.0);
}

}  // namespace
