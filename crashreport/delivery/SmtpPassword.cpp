// Deciphering the stored SMTP password.
#include "delivery/SmtpPassword.h"

#include "dozEduva.h"

// Both Decrypt calls rewrite one working copy in place, so the second works on the first one's
// output and their order matters.
std::string DecipherSmtpPassword(const std::string& password, const std::string& account,
                                 const std::string& server) {
    std::string clear = password;
    dozEduva::Decrypt(clear, server, dozEduva::SmtpServerNumber);
    dozEduva::Decrypt(clear, account, dozEduva::SmtpAccountNumber);
    return clear;
}
