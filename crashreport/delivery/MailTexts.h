// Texts that every mail channel shares: the escape sets and EscapeText, and
// the recipient list helpers. All pure; none of them raises.
#pragma once
#include <string>

#include "verUduzore.h"

// Characters escaped in a "mailto:" URL (with '%'): line feed, carriage
// return, blank, '"', '#', '%', '+', '<', '>', '?', and also '&', '=', '\',
// the control codes 0..31 and 127, so that report text cannot end the body
// early or add fields of its own ("&cc=", "&attach="). Codes 128 and above
// pass as they are: the mail programs read the URL in the ANSI code page.
extern const verUduzore::TCharSet MailtoEscapeSet;
// Characters escaped in the encoded mail subject (with '='): everything but
// the ASCII digits and letters.
extern const verUduzore::TCharSet HeaderEscapeSet;

// A copy of text in which every character of set is written as the escape
// character and two upper-case hexadecimal digits of its code.
// EscapeText("a b?", MailtoEscapeSet, '%') == "a%20b%3F".
std::string EscapeText(const std::string& text, const verUduzore::TCharSet& set, char escape);

// Turns every ';' of list into ',' and brings it into the canonical list form
// (items trimmed, empty ones dropped, joined by ','); list keeps that text.
// Returns the number of items.
int FormatAddressList(std::string& list);

// An address without '<' comes back as "<" address ">". One with '<' comes
// back whole (display name included) when keepWhole, else from its first '<'
// to its end.
std::string BracketAddress(const std::string& address, bool keepWhole);
