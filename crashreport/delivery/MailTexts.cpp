// The escape sets, EscapeText and the recipient list helpers.
#include "delivery/MailTexts.h"

namespace {

// Escapes text for mail formats and brings recipient lists into one comma-separated form.
// EscapeText knows no format itself: the caller passes the set and the escape character, as
// MailtoUrl does with MailtoEscapeSet and '%'. FormatAddressList rewrites its argument, and the
// count it returns bounds a walk over the items from 1.
constexpr verUduzore::TCharSet MakeMailtoSet() {
    verUduzore::TCharSet s = verUduzore::TCharSet::Range(0, 31);
    for (unsigned char c : {' ', '"', '#', '%', '+', '<', '>', '?', '&', '=', '\\'}) s.Add(c);
    s.Add(127);
    return s;
}

constexpr verUduzore::TCharSet MakeHeaderSet() {
    verUduzore::TCharSet s;
    // The counter is wider than a byte, otherwise it could never reach 256.
    for (unsigned c = 0; c < 256; ++c) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum) s.Add(static_cast<unsigned char>(c));
    }
    return s;
}

}  // namespace

const verUduzore::TCharSet MailtoEscapeSet = MakeMailtoSet();
const verUduzore::TCharSet HeaderEscapeSet = MakeHeaderSet();

std::string EscapeText(const std::string& text, const verUduzore::TCharSet& set, char escape) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Plain char may be signed; a negative value would index outside Hex.
        unsigned char c = static_cast<unsigned char>(ch);
        if (set.Has(c)) {
            out += escape;
            out += Hex[c >> 4];
            out += Hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

int FormatAddressList(std::string& list) {
    verUduzore::ReplaceStr(list, ";", ",", false);
    verUduzore::FormatSubStrs(list, ',');
    return verUduzore::SubStrCount(list, ',');
}

std::string BracketAddress(const std::string& address, bool keepWhole) {
    size_t lt = address.find('<');
    if (lt == std::string::npos) return "<" + address + ">";
    return keepWhole ? address : address.substr(lt);
}
