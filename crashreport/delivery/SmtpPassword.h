// The SMTP password of the settings is stored enciphered with the server and
// the account; the installer deciphers it once.
#pragma once
#include <string>

// The clear password for the stored one. Never raises.
std::string DecipherSmtpPassword(const std::string& stored, const std::string& account, const std::string& server);
