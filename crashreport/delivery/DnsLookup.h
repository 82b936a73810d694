// The mail exchanger of an address's domain, found over DNS.
#pragma once
#include <string>

// address: a bare address, or a display name with the address in angle
// brackets. The host name of a mail exchanger of its domain, or "" when none
// was found. Blocks (several times 5 s when servers do not answer).
std::string FindMailServer(const std::string& address);
