// Mail through SMTP: one mail (the report as body, the attachment list as
// MIME parts) over Windows Sockets 1.1.
#pragma once
#include <stdint.h>
#include <string>

// A peer that does not accept the connection within this time is given up.
constexpr unsigned SmtpConnectTimeoutMs = 20000;
// One whole reply must arrive within this time.
constexpr unsigned SmtpReplyTimeoutMs = 7000;

// Delivers one mail. An empty server means direct delivery: every recipient
// gets a connection of its own to the mail exchanger of its domain (true when
// any of them took the mail); otherwise one connection to server on the low
// 16 bits of port carries all recipients (true when the server accepted the
// mail for at least one). With account or password set the server must offer
// AUTH LOGIN. recipients are separated by ',' or ';'; attachments are full
// paths separated by '|' (missing files are left out). A server that offers
// STARTTLS is spoken to under TLS only, and port 465 is TLS from the first
// byte; the server's certificate must be issued to the server's name (the
// exchanger's name in direct delivery) and chain to a root the system
// trusts, or nothing more is sent to that server. Blocks for as long as the
// exchange takes; never raises.
bool SendSmtpMail(const std::string& sender, const std::string& recipients, const std::string& subject,
                  const std::string& body, const std::string& attachments, const std::string& server,
                  const std::string& account, const std::string& password, uint32_t port);
