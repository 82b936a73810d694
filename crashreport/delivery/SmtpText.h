// The SMTP client's texts, apart from the socket: reading replies from the
// bytes received, and writing the message (headers, body, MIME parts).
// Everything here is pure except SmtpWriteMessage, which reads the attached
// files. None of it raises.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <string>

// ---- Replies ----------------------------------------------------------------

// A reply larger than this is taken as a broken peer.
constexpr size_t SmtpReplyCap = 64 * 1024;

enum TSmtpReplyState {
    srIncomplete,  // no complete reply yet: receive more
    srComplete,    // a whole reply: Length bytes of the buffer
    srBroken,      // a line without a three-digit code, or a reply past the cap
};

struct TSmtpReplyScan {
    TSmtpReplyState State = srIncomplete;
    size_t Length = 0;        // bytes of the reply, its last CR LF included
    bool CodeMatches = false; // every line carries the expected code
    bool AuthLogin = false;   // some line offers AUTH with the LOGIN mechanism
    bool StartTls = false;    // some line offers STARTTLS
};

// Looks for one whole reply at the start of buffer: complete lines (up to
// CR LF), continued while the fourth character of a line is '-'. Bytes after
// the reply are left alone (they belong to the next one).
TSmtpReplyScan ScanSmtpReply(const std::string& buffer, const std::string& expectedCode);

// True when the text of one reply line after its code and separator offers
// AUTH with the LOGIN mechanism ("AUTH LOGIN PLAIN", "AUTH=LOGIN", any case).
bool SmtpLineOffersAuthLogin(const std::string& line);

// True when the text of one reply line after its code and separator is the
// STARTTLS keyword (any case, blanks after it allowed).
bool SmtpLineOffersStartTls(const std::string& line);

// ---- Message ----------------------------------------------------------------

// The boundary of the MIME parts: 28 characters with blanks (so it is always
// quoted), made so that a report is most unlikely to hold it.
extern const char MimeBoundary[];

// "5 Mar 2024 09:04:07 UT": the day without leading zero, English month,
// year, time with two digits each, no weekday.
std::string SmtpDateText(const SYSTEMTIME& utc);
// The same for the current UTC time.
std::string SmtpDateText();

// "=?ISO-8859-1?Q?" + the subject with every character but ASCII letters and
// digits as "=XX" + "?=", never folded.
std::string EncodeSmtpSubject(const std::string& subject);

// The body as it goes over the wire: every bare CR or LF becomes CR LF, and a
// '.' at the start of any line (the first one included) is doubled, so that
// the server gives back exactly the text and no line ends the mail early.
// With finalLineEnd a text that does not end with CR LF gets one (the end of
// data must follow a line end); an empty text stays empty.
std::string SmtpTransparentText(const std::string& body, bool finalLineEnd);

// "TO: " with every recipient of the (normalised) list bracketed on its own,
// "<a@x>, Name <b@y>".
std::string SmtpToHeaderValue(const std::string& recipients);

// Lines 1 to 4 of the message: DATE, TO, FROM and SUBJECT, each ending CR LF.
std::string SmtpHeaderText(const std::string& date, const std::string& recipients, const std::string& sender,
                           const std::string& subject);
// The message without attachments after the header lines: the blank line and
// the body, ready for the end of data.
std::string SmtpPlainBodyText(const std::string& body);
// The MIME preamble and the text part (the body) of a message with attachments.
std::string SmtpMimeIntroText(const std::string& body);
// The header lines of one attachment part, ending with the blank line.
std::string SmtpAttachmentHeaderText(const std::string& path);
// "--" boundary "--" CR LF.
std::string SmtpClosingBoundaryText();

// Where message text goes: the socket, or a text in the tests.
struct TSmtpSink {
    virtual bool Send(const std::string& text) = 0;

protected:
    ~TSmtpSink() = default;
};

// One attachment part: the header, then the file in base64 lines of 76
// characters (57 bytes each), streamed. A file of 0 bytes gives no part.
// False when the file cannot be opened or read whole, or a send fails; what
// was sent of the part by then stays sent.
bool SmtpWriteAttachment(TSmtpSink& sink, const std::string& path);

// The whole message text after an accepted DATA, up to (not including) the
// end-of-data line: headers, then the body alone when the attachment list
// (paths separated by '|') names nothing, else the MIME parts (files that do
// not exist are skipped). False as soon as a piece could not be sent or an
// attached file could not be read: the message is then incomplete and must not
// be ended.
bool SmtpWriteMessage(TSmtpSink& sink, const std::string& date, const std::string& recipients,
                      const std::string& sender, const std::string& subject, const std::string& body,
                      const std::string& attachments);

// The end of data that follows SmtpWriteMessage's text (which ends with CR LF).
constexpr const char* SmtpEndOfData = ".\r\n";
