// dozEduva: base64 against RFC 4648, and the password cipher, including texts
// enciphered by the build's Python tool.
#include <gtest/gtest.h>
#include <string>
#include "cipher_vectors.h"
#include "dozEduva.h"

using namespace dozEduva;

// Checks base64 encoding and a reversible password cipher against fixed texts and by round trip.
// Encode is called both with a std::string and with a pointer and a length, and the two must
// agree. Encrypt and Decrypt change a string in place under a key and a 64-bit number, so each
// test keeps an untouched copy to compare with. Vectors from cipher_vectors.h then pin the exact
// bytes in both directions, and the last test takes a stored password through two Decrypt calls.
TEST(Encode, Rfc4648Vectors) {
    struct { const char* in; const char* out; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.out, Encode(std::string(c.in))) << c.in;
        EXPECT_EQ(c.out, Encode(c.in, static_cast<int>(std::string(c.in).size()))) << c.in;
    }
}

TEST(Encode, EveryByteValueAndTheWholeAlphabet) {
    // 0x00 0x10 0x83 ... spell the alphabet in order: 48 bytes give the 64 characters.
    std::string bytes;
    for (int i = 0; i < 64; i += 4) {
        // Packs four consecutive 6-bit values into 24 bits, which the casts below cut into three
        // bytes, high byte first. For i = 4 the values 4, 5, 6, 7 must encode as "EFGH".
        const unsigned v = (i << 18) | ((i + 1) << 12) | ((i + 2) << 6) | (i + 3);
        bytes += static_cast<char>(v >> 16);
        bytes += static_cast<char>(v >> 8);
        bytes += static_cast<char>(v);
    }
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", Encode(bytes));
    EXPECT_EQ("AA==", Encode(std::string(1, '\0')));
    // Sixteen one bits split into 63, 63 and 1111 padded with two zero bits, which is 60: '/',
    // '/', '8' and one '='.
    EXPECT_EQ("//8=", Encode(std::string(2, '\xff')));
    EXPECT_EQ("UmVsYXTzcmlv", Encode("Relat\xf3rio"));
}

TEST(Encode, BlocksOf57BytesGive76Characters) {
    std::string block;
    // 57 is a multiple of three, so 19 groups of four characters come out and no padding is
    // needed.
    for (int i = 0; i < 57; ++i) block += static_cast<char>(i * 37 + 11);
    const std::string line = Encode(block.data(), 57);
    ASSERT_EQ(76u, line.size());
    EXPECT_EQ(std::string::npos, line.find_first_of("=\r\n"));
    // Two blocks encode as the two lines joined: no break is inserted.
    EXPECT_EQ(line + line, Encode(block + block));
    EXPECT_EQ(152u, Encode(block + block).size());
}

TEST(Encode, NothingToEncode) {
    // A null pointer gives an empty text even with a positive length, and so does a length of zero
    // or less.
    EXPECT_EQ("", Encode(nullptr, 5));
    EXPECT_EQ("", Encode("abc", 0));
    EXPECT_EQ("", Encode("abc", -1));
}

TEST(Cipher, DecryptInvertsEncryptForKeysAndTextsOfManyLengths) {
    std::string allBytes;
    for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
    const uint64_t numbers[] = {0, 1, ~0ull, SmtpServerNumber};
    for (size_t keyLen = 0; keyLen <= 300; keyLen += (keyLen < 20 ? 1 : 47)) {
        const std::string key = allBytes.substr(0, keyLen % 257) + std::string(keyLen > 256 ? keyLen - 256 : 0, 'k');
        for (size_t textLen = 0; textLen <= 256; textLen += (textLen < 20 ? 1 : 59)) {
            for (uint64_t number : numbers) {
                // Takes the tail of the byte table: a length of 8 gives 0xF8 to 0xFF, and a length
                // of 0 starts at the end and gives an empty text.
                const std::string plain = allBytes.substr(256 - textLen);
                std::string t = plain;
                Encrypt(t, key, number);
                // An empty text cannot change and a very short one might encipher to itself by
                // chance, so a difference is demanded only from 8 bytes on.
                if (textLen >= 8) {
                    EXPECT_NE(plain, t) << "key " << keyLen << " text " << textLen;
                }
                ASSERT_EQ(plain.size(), t.size());
                Decrypt(t, key, number);
                ASSERT_EQ(plain, t) << "key " << keyLen << " text " << textLen << " number " << number;
            }
        }
    }
}

TEST(Cipher, KeyAndNumberMatter) {
    const std::string plain = "senha do servidor";
    std::string a = plain, b = plain, c = plain;
    Encrypt(a, "smtp.example.com", 1);
    // This key differs from the first only in its last letter.
    Encrypt(b, "smtp.example.con", 1);
    Encrypt(c, "smtp.example.com", 2);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    std::string wrong = a;
    Decrypt(wrong, "smtp.example.com", 2);
    EXPECT_NE(plain, wrong);
}

TEST(Cipher, DecryptsWhatThePythonToolEnciphered) {
    for (const TCipherVector& v : kCipherVectors) {
        // The explicit lengths keep zero bytes inside a vector from ending the string early.
        const std::string key(v.Key, v.KeyLen), plain(v.Plain, v.PlainLen);
        std::string t(v.Cipher, v.CipherLen);
        Decrypt(t, key, v.Number);
        EXPECT_EQ(plain, t) << "key length " << v.KeyLen << ", text length " << v.PlainLen;
        std::string e = plain;
        Encrypt(e, key, v.Number);
        EXPECT_EQ(std::string(v.Cipher, v.CipherLen), e) << "key length " << v.KeyLen;
    }
}

TEST(Cipher, DecipheringTheStoredSmtpPassword) {
    // The order the crash reporter deciphers in: server first, then account.
    for (const TSmtpPasswordVector& v : kSmtpPasswordVectors) {
        std::string t(v.Stored, v.StoredLen);
        Decrypt(t, v.Server, SmtpServerNumber);
        Decrypt(t, v.Account, SmtpAccountNumber);
        EXPECT_EQ(std::string(v.Password, v.PasswordLen), t) << "server " << v.Server;
    }
}
