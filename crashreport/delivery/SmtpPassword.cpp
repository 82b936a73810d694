#include "delivery/SmtpPassword.h"

#include "dozEduva.h"

// The build enciphers with the account, then with the server: undo in the
// opposite order.
std::string DecipherSmtpPassword(const std::string& stored, const std::string& account, const std::string& server) {
    std::string text = stored;
    dozEduva::Decrypt(text, server, dozEduva::SmtpServerNumber);
    dozEduva::Decrypt(text, account, dozEduva::SmtpAccountNumber);
    return text;
}
