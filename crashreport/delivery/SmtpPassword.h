// The SMTP password of the settings is stored enciphered (scripts/
// encipher_password.py makes the stored form at build time).
#pragma once
#include <string>

// The clear password of a stored one: deciphered with the server and the
// first number, then with the account and the second (dozEduva). Pure.
std::string DecipherSmtpPassword(const std::string& password, const std::string& account,
                                 const std::string& server);
