// dozEduva: the password cipher. Must stay byte for byte the same as
// scripts/encipher_password.py, which enciphers the password at build time.
#include "dozEduva.h"

namespace dozEduva {
namespace {

const uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// splitmix64's output function: every input bit reaches every output bit.
uint64_t Mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t Seed(const std::string& key, uint64_t number) {
    uint64_t s = Mix(number ^ kGolden);
    for (unsigned char k : key) s = Mix(s ^ k);
    return Mix(s ^ key.size());
}

// The keystream byte for the next position; the enciphered byte is fed back
// afterwards, so a changed byte changes everything after it.
unsigned char Step(uint64_t& s) {
    s = Mix(s + kGolden);
    return static_cast<unsigned char>(s >> 56);
}

}  // namespace

void Encrypt(std::string& text, const std::string& key, uint64_t number) {
    uint64_t s = Seed(key, number);
    for (char& c : text) {
        const unsigned char enciphered = static_cast<unsigned char>(c) ^ Step(s);
        c = static_cast<char>(enciphered);
        s ^= enciphered;
    }
}

void Decrypt(std::string& text, const std::string& key, uint64_t number) {
    uint64_t s = Seed(key, number);
    for (char& c : text) {
        const unsigned char enciphered = static_cast<unsigned char>(c);
        c = static_cast<char>(enciphered ^ Step(s));
        s ^= enciphered;
    }
}

}  // namespace dozEduva
