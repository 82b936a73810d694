// STAND-IN, to be deleted when the DNS lookup (DnsLookup.cpp) is merged: finds
// no mail exchanger, so direct delivery fails for every recipient.
#include "delivery/DnsLookup.h"

std::string FindMailServer(const std::string&) {
    return std::string();
}
