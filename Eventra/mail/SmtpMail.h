// CSmtpMail: one mail message and the text the SMTP client sends after DATA: the headers, the
// MIME headers of the single body part and the body, encoded with a transfer encoding chosen
// from its bytes, wrapped to 76 characters and dot-stuffed. All text is 8-bit.
//
// The date and zone are fixed when the object is made: from the clock by the default
// constructor, or as given (so the composed bytes can be checked).
#pragma once
#include <windows.h>
#include <string>
#include <utility>
#include <vector>

enum SmtpTransferEncoding {
    kEncodingAuto = 0,
    kEncoding7Bit = 1,
    kEncoding8Bit = 2,
    kEncodingQuotedPrintable = 3,
    kEncodingBase64 = 4,
};

struct SmtpBodyPart {
    std::string contentType;  // "text/plain", "text/html"
    std::string charset;
    std::string contentId;  // empty: no Content-ID line
    int transferEncoding = kEncodingAuto;
    std::string content;
};

class CSmtpMail {
public:
    static constexpr size_t kLineWidth = 76;

    // Local time now and the zone in effect now.
    CSmtpMail();
    // `bias` in minutes as the system gives it (UTC = local time + bias), daylight or standard
    // part already added.
    CSmtpMail(const SYSTEMTIME& localTime, LONG bias);

    void SetSender(const std::string& address) { sender_ = address; }
    void SetRecipient(const std::string& address) { recipient_ = address; }
    // Line breaks in the subject would start header lines of their own: they become blanks.
    void SetSubject(const std::string& subject);
    const std::string& Sender() const { return sender_; }
    const std::string& Recipient() const { return recipient_; }
    const std::string& Subject() const { return subject_; }

    void AddBodyPart(const SmtpBodyPart& part) { parts_.push_back(part); }

    // Header list: names compare exactly; Remove deletes the first pair of that name, Add
    // appends at the end.
    void RemoveHeader(const std::string& name);
    void AddHeader(const std::string& name, const std::string& value);
    bool HasHeader(const std::string& name) const;

    // The text sent after DATA, without the closing "\r\n.\r\n".
    std::string Compose();

    int ZoneOffset() const { return zoneOffset_; }

    // An address the SMTP commands and header lines can carry: without CR, LF, '<' or '>',
    // which would end the line or the bracketed path early.
    static bool IsSafeAddress(const char* address);

    // The pieces of Compose, for tests and the benchmark.
    static int ZoneOffsetFromBias(LONG bias);
    static std::string FormatDate(const SYSTEMTIME& localTime, int zoneOffset);
    static int ChooseEncoding(const std::string& content);
    // Encodes by code (kEncodingAuto chooses), dot-stuffed; *name receives the encoding's name.
    static std::string EncodeContent(const std::string& content, int code, std::string* name);
    static std::string WrapLines(const std::string& text, size_t width);
    static std::string QuotedPrintable(const std::string& text);
    static std::string DotStuff(const std::string& text);
    // Every CR, LF or CR LF becomes CR LF: a bare LF would end a line for some servers and not
    // for others, and the DATA terminator could hide in one.
    static std::string NormalizeLineBreaks(const std::string& text);
    // One header as "name: value" and CR LF. A line longer than SMTP carries (kMaxLineLength) is
    // folded at its blanks, and a run without one that no line could hold goes as encoded words
    // in `charset`; unfolded and decoded, the value is the one given. A line that fits stays as
    // it is.
    static std::string FoldHeader(const std::string& name, const std::string& value, const std::string& charset);
    // The longest line SMTP carries, its CR LF not counted.
    static constexpr size_t kMaxLineLength = 998;

private:
    std::string sender_;
    std::string recipient_;
    std::string subject_;
    std::vector<SmtpBodyPart> parts_;
    std::vector<std::pair<std::string, std::string>> headers_;
    SYSTEMTIME created_ = {};
    int zoneOffset_ = 0;
};
