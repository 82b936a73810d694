// The mail exchanger of a recipient's domain, found by the program's own DNS
// queries from the root servers down (direct delivery calls it once per
// recipient).
#pragma once
#include <string>

// The host name of the mail exchanger for the domain of address (a bare
// address, or a display name with the address in "<...>"); empty when none
// was found within the lookup's time limit. Never raises.
std::string FindMailServer(const std::string& address);
