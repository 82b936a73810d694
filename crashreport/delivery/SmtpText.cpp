// Replies read from received bytes, and the message text.
#include "delivery/SmtpText.h"

#include "delivery/MailTexts.h"
#include "dozEduva.h"
#include "report/FileNames.h"
#include "verUduzore.h"

// ---- Replies ----------------------------------------------------------------

bool SmtpLineOffersAuthLogin(const std::string& line) {
    std::string text = line;
    // "AUTH=LOGIN" is the form some older servers announce.
    for (char& c : text)
        if (c == '=') c = ' ';
    if (!verUduzore::PosTextIs1("AUTH ", text)) return false;
    // Keeping the blank after AUTH and adding one at the end lets LOGIN match as a whole word in
    // any position: "AUTH=LOGIN" leaves " LOGIN ", while a mechanism named XLOGIN does not match.
    std::string mechanisms = text.substr(4) + " ";
    return verUduzore::PosText(" LOGIN ", mechanisms) > 0;
}

bool SmtpLineOffersStartTls(const std::string& line) {
    // Only trailing blanks are dropped. An empty or all-blank line gives npos and offers nothing.
    size_t end = line.find_last_not_of(' ');
    return end != std::string::npos && verUduzore::IsTextEqual(line.substr(0, end + 1), "STARTTLS");
}

// Keeps no state between calls: after srIncomplete the caller appends bytes and the scan starts
// again from the first line. For "250-a", CR LF, "250 b", CR LF the Length is 14. The offer flags
// may already be set in an unfinished scan, so they count only with srComplete.
TSmtpReplyScan ScanSmtpReply(const std::string& buffer, const std::string& expectedCode) {
    TSmtpReplyScan scan;
    bool codesMatch = true;
    size_t pos = 0;
    for (;;) {
        size_t eol = buffer.find("\r\n", pos);
        if (eol == std::string::npos || eol + 2 > SmtpReplyCap) {
            // Wait for the rest of the line, unless the reply has outgrown the cap.
            size_t held = buffer.size() < SmtpReplyCap ? buffer.size() : SmtpReplyCap;
            // Without a CR LF, fewer than 65536 bytes means wait and more means broken. A line end
            // that was found but lies past the cap is broken too, even though the line is whole.
            scan.State = (eol == std::string::npos && held < SmtpReplyCap) ? srIncomplete : srBroken;
            return scan;
        }
        std::string line = buffer.substr(pos, eol - pos);
        // The size test comes first so that the three indexes exist; the casts are needed because
        // isdigit is undefined for negative char values.
        if (line.size() < 3 || !isdigit((unsigned char)line[0]) || !isdigit((unsigned char)line[1]) ||
            !isdigit((unsigned char)line[2])) {
            scan.State = srBroken;
            return scan;
        }
        // A wrong code does not stop the scan: Length must still cover the whole reply, or its
        // remaining lines would be read as the next one.
        if (line.compare(0, 3, expectedCode) != 0) codesMatch = false;
        if (line.size() > 4 && SmtpLineOffersAuthLogin(line.substr(4))) scan.AuthLogin = true;
        if (line.size() > 4 && SmtpLineOffersStartTls(line.substr(4))) scan.StartTls = true;
        pos = eol + 2;
        // A bare "250" without separator also ends the reply; the size test keeps line[3] within
        // the line.
        if (line.size() < 4 || line[3] != '-') break;
    }
    scan.State = srComplete;
    scan.Length = pos;
    scan.CodeMatches = codesMatch && expectedCode.size() == 3;
    return scan;
}

// ---- Message ----------------------------------------------------------------

const char MimeBoundary[] = "rezEzudar MIME part =_3F8C1A";
static_assert(sizeof(MimeBoundary) - 1 == 28, "the boundary has 28 characters");

std::string SmtpDateText(const SYSTEMTIME& utc) {
    static const char* const Months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A month outside 1 to 12 becomes January, which keeps the index inside the table.
    int month = utc.wMonth >= 1 && utc.wMonth <= 12 ? utc.wMonth - 1 : 0;
    return verUduzore::IntToStrEx((int32_t)utc.wDay, 1, '0') + " " + Months[month] + " " +
           verUduzore::IntToStrEx((int32_t)utc.wYear, 1, '0') + " " +
           verUduzore::IntToStrEx((int32_t)utc.wHour, 2, '0') + ":" +
           verUduzore::IntToStrEx((int32_t)utc.wMinute, 2, '0') + ":" +
           verUduzore::IntToStrEx((int32_t)utc.wSecond, 2, '0') + " UT";
}

std::string SmtpDateText() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    return SmtpDateText(now);
}

std::string EncodeSmtpSubject(const std::string& subject) {
    return "=?ISO-8859-1?Q?" + EscapeText(subject, HeaderEscapeSet, '=') + "?=";
}

std::string SmtpTransparentText(const std::string& body, bool finalLineEnd) {
    std::string out;
    // An estimate for added CRs and dots; the text still grows when it has more of them.
    out.reserve(body.size() + body.size() / 32 + 2);
    bool lineStart = true;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '\r' || c == '\n') {
            // CR LF is taken as one line end. LF CR counts as two, since only this order is
            // paired.
            if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
            out += "\r\n";
            lineStart = true;
            continue;
        }
        // For example "..", LF, ".x" becomes "...", CR LF, "..x": only the first dot of a line is
        // doubled.
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = false;
    }
    if (finalLineEnd && !out.empty() && !lineStart) out += "\r\n";
    return out;
}

std::string SmtpToHeaderValue(const std::string& recipients) {
    std::string value;
    int n = verUduzore::SubStrCount(recipients, ',');
    for (int i = 1; i <= n; ++i) {
        if (i > 1) value += ", ";
        value += BracketAddress(verUduzore::SubStr(recipients, i, ','), true);
    }
    return value;
}

std::string SmtpHeaderText(const std::string& date, const std::string& recipients, const std::string& sender,
                           const std::string& subject) {
    // No blank line ends these headers, because the MIME intro adds more; the plain body and the
    // intro each supply it themselves.
    return "DATE: " + date + "\r\n" + "TO: " + SmtpToHeaderValue(recipients) + "\r\n" + "FROM: " +
           BracketAddress(sender, true) + "\r\n" + "SUBJECT: " + EncodeSmtpSubject(subject) + "\r\n";
}

std::string SmtpPlainBodyText(const std::string& body) {
    return "\r\n" + SmtpTransparentText(body, true);
}

std::string SmtpMimeIntroText(const std::string& body) {
    // The text part ends right before the CR LF that precedes the boundary, so
    // the part holds the report exactly, its own last line end included.
    return std::string("MIME-Version: 1.0\r\n") + "Content-Type: multipart/mixed; boundary=\"" + MimeBoundary +
           "\"\r\n" + "\r\n" + "This is a multi-part message in MIME format.\r\n" + "\r\n" + "--" + MimeBoundary +
           "\r\n" + "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n" +
           "Content-Transfer-Encoding: 8bit\r\n" + "\r\n" + SmtpTransparentText(body, false) + "\r\n";
}

std::string SmtpAttachmentHeaderText(const std::string& path) {
    std::string name = ExtractFileNameStr(path);
    const char* type = verUduzore::IsTextEqual(verUduzore::CopyR(path, 4), ".png") ? "image/png"
                                                                                    : "application/octet-stream";
    return std::string("--") + MimeBoundary + "\r\n" + "Content-Type: " + type + "; name=\"" + name + "\"\r\n" +
           "Content-Transfer-Encoding: base64\r\n" + "Content-Disposition: attachment; filename=\"" + name +
           "\"\r\n" + "\r\n";
}

std::string SmtpClosingBoundaryText() {
    return std::string("--") + MimeBoundary + "--\r\n";
}

bool SmtpWriteAttachment(TSmtpSink& sink, const std::string& path) {
    // Sharing for reading only makes the open fail while another process is writing the file, and
    // keeps new writers out, so the size taken below stays valid.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    DWORD high = 0;
    // A low half of 0xFFFFFFFF can also belong to a valid large size. Only the last error tells
    // the two apart, so it must be cleared first.
    SetLastError(NO_ERROR);
    DWORD low = GetFileSize(file, &high);
    uint64_t remaining = 0;
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        ok = false;
    else
        remaining = (uint64_t)high << 32 | low;
    // Thirteen lines of 76 characters and CR LF make one piece of 1014 bytes.
    constexpr DWORD BlockBytes = 57;
    constexpr DWORD BlocksPerPiece = 13;
    // 741 bytes, a multiple of both 3 and 57, so only the last line of the file can be short or
    // padded.
    unsigned char buffer[BlockBytes * BlocksPerPiece];
    bool first = true;
    while (ok && remaining > 0) {
        DWORD want = remaining < sizeof buffer ? (DWORD)remaining : (DWORD)sizeof buffer;
        DWORD got = 0;
        // A short read counts as failure, since the part would otherwise lack data unnoticed.
        if (!ReadFile(file, buffer, want, &got, nullptr) || got != want) {
            ok = false;
            break;
        }
        std::string piece;
        // The header waits for the first successful read, so a file that fails at once leaves no
        // started part.
        if (first) piece = SmtpAttachmentHeaderText(path);
        first = false;
        for (DWORD at = 0; at < got; at += BlockBytes) {
            // A file of 100 bytes gives lines of 57 and 43 bytes, thus 76 and 60 characters.
            // Base64 has no '.', so these lines need no doubling.
            int n = (int)(got - at < BlockBytes ? got - at : BlockBytes);
            piece += dozEduva::Encode(buffer + at, n);
            piece += "\r\n";
        }
        ok = sink.Send(piece);
        remaining -= got;
    }
    CloseHandle(file);
    return ok;
}

bool SmtpWriteMessage(TSmtpSink& sink, const std::string& date, const std::string& recipients,
                      const std::string& sender, const std::string& subject, const std::string& body,
                      const std::string& attachments) {
    if (!sink.Send(SmtpHeaderText(date, recipients, sender, subject))) return false;
    std::string list = attachments;
    verUduzore::FormatSubStrs(list, '|');
    int count = verUduzore::SubStrCount(list, '|');
    // Decided by the list alone: if it names only missing files, the mail is still multipart, with
    // just the text part.
    if (count == 0) return sink.Send(SmtpPlainBodyText(body));
    if (!sink.Send(SmtpMimeIntroText(body))) return false;
    for (int i = 1; i <= count; ++i) {
        std::string path = verUduzore::SubStr(list, i, '|');
        // A file gone since the list was made is left out of the mail.
        if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
        // Unlike a missing file, one that exists but cannot be opened or read fails the whole
        // message, and no closing boundary is sent.
        if (!SmtpWriteAttachment(sink, path)) return false;
    }
    return sink.Send(SmtpClosingBoundaryText());
}
