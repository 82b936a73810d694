// Unit dozEduva of package _brx.bpl: base64 and the password cipher.
//
// Nothing here raises; texts are std::string of code page 1252 bytes (any
// byte value, 0 included).
#pragma once
#include <cstdint>
#include <string>

#include "BrxApi.h"

extern "C" {
BRX_API void dozEduva_Initialization();
BRX_API void dozEduva_Finalization();
}

namespace dozEduva {

// Standard base64 (RFC 4648 section 4: "A".."Z", "a".."z", "0".."9", "+", "/",
// "=" padding), one line with no line breaks: 57 bytes give 76 characters.
// Encode(nullptr or count < 1) gives "".
BRX_API std::string Encode(const void* bytes, int count);
BRX_API std::string Encode(const std::string& text);

// The password cipher. It only keeps a casual reader of the binary from
// seeing the password; it is no protection against anyone who reads this code.
//
// A length-preserving stream cipher over bytes: a 64-bit state is seeded from
// number and every byte of key (key may be empty), then for each text byte the
// state is stepped (splitmix64), its top byte is XORed into the text byte, and
// the enciphered byte is fed back into the state. Decrypt(Encrypt(t)) == t for
// every text, key and number. scripts/encipher_password.py is the same cipher
// in Python, used by the build to store the SMTP password.
BRX_API void Encrypt(std::string& text, const std::string& key, uint64_t number);
BRX_API void Decrypt(std::string& text, const std::string& key, uint64_t number);

// The two numbers the stored SMTP password is enciphered with: the build
// enciphers with the account and this second number, then with the server and
// the first, so deciphering is Decrypt(server, SmtpServerNumber) followed by
// Decrypt(account, SmtpAccountNumber). scripts/encipher_password.py uses the
// same values by default.
constexpr uint64_t SmtpServerNumber = 0x6F72714D61696C31ull;
constexpr uint64_t SmtpAccountNumber = 0x1D3A5C7E92B4F608ull;

}  // namespace dozEduva
