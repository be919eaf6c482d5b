#include "SmtpMail.h"

#include "Base64.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kEncodingNames[] = {"", "7bit", "8bit", "quoted-printable", "base64"};
constexpr char kWrapBreaks[] = " -;.,?!";

bool IsPrintable(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E); }

bool IsWrapBreak(char c) { return c != '\0' && std::strchr(kWrapBreaks, c) != nullptr; }

// Calls `line(start, length, hasBreak)` for each line of `text` split at CR; an LF right after
// the CR belongs to the break.
template <class F>
void ForEachLine(const std::string& text, F line) {
    size_t start = 0;
    while (start < text.size()) {
        size_t cr = text.find('\r', start);
        if (cr == std::string::npos) {
            line(start, text.size() - start, false);
            return;
        }
        line(start, cr - start, true);
        start = cr + 1;
        if (start < text.size() && text[start] == '\n') ++start;
    }
}

// Where a quoted-printable line longer than 76 characters is cut: after 75, or earlier so that
// no "=XX" escape is split.
size_t SoftBreakCut(const char* line) {
    if (line[74] == '=') return 74;
    if (line[73] == '=') return 73;
    return 75;
}

// Header values never carry a line break of their own.
std::string OneLine(std::string value) {
    for (char& c : value) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return value;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    size_t n = std::strlen(prefix);
    return text.size() >= n && _strnicmp(text.c_str(), prefix, n) == 0;
}

}  // namespace

CSmtpMail::CSmtpMail() {
    GetLocalTime(&created_);
    TIME_ZONE_INFORMATION zone = {};
    LONG bias = 0;
    switch (GetTimeZoneInformation(&zone)) {
    case TIME_ZONE_ID_STANDARD: bias = zone.Bias + zone.StandardBias; break;
    case TIME_ZONE_ID_DAYLIGHT: bias = zone.Bias + zone.DaylightBias; break;
    case TIME_ZONE_ID_UNKNOWN: bias = zone.Bias; break;
    default: break;
    }
    zoneOffset_ = ZoneOffsetFromBias(bias);
}

CSmtpMail::CSmtpMail(const SYSTEMTIME& localTime, LONG bias)
    : created_(localTime), zoneOffset_(ZoneOffsetFromBias(bias)) {}

void CSmtpMail::SetSubject(const std::string& subject) { subject_ = OneLine(subject); }

void CSmtpMail::RemoveHeader(const std::string& name) {
    for (auto it = headers_.begin(); it != headers_.end(); ++it) {
        if (it->first == name) {
            headers_.erase(it);
            return;
        }
    }
}

void CSmtpMail::AddHeader(const std::string& name, const std::string& value) { headers_.emplace_back(name, value); }

bool CSmtpMail::HasHeader(const std::string& name) const {
    for (const auto& header : headers_) {
        if (header.first == name) return true;
    }
    return false;
}

std::string CSmtpMail::Compose() {
    // Composing works on a copy of the list, so composing again gives the same text.
    const auto saved = headers_;
    RemoveHeader("Content-Type");
    RemoveHeader("MIME-Version");
    AddHeader("MIME-Version", "1.0");
    RemoveHeader("Message-ID");
    if (!HasHeader("X-Priority")) AddHeader("X-Priority", "3 (Normal)");
    if (!HasHeader("X-MSMail-Priority")) AddHeader("X-MSMail-Priority", "Normal");
    if (!HasHeader("Importance")) AddHeader("Importance", "Normal");
    RemoveHeader("Date");
    AddHeader("Date", FormatDate(created_, zoneOffset_));
    RemoveHeader("Subject");
    AddHeader("Subject", subject_);
    RemoveHeader("To");
    AddHeader("To", "<" + recipient_ + ">");
    RemoveHeader("From");
    AddHeader("From", "<" + sender_ + ">");

    // Encoded header words in the body's character set, the one the text is in.
    const std::string charset = parts_.empty() || parts_.front().charset.empty() ? "iso-8859-1"
                                                                                  : parts_.front().charset;
    std::string text;
    for (auto it = headers_.rbegin(); it != headers_.rend(); ++it) {
        text += FoldHeader(OneLine(it->first), OneLine(it->second), charset);
    }
    headers_ = saved;

    // Every message of the system has one body part.
    if (!parts_.empty()) {
        const SmtpBodyPart& part = parts_.front();
        text += "Content-Type: ";
        text += part.contentType;
        if (StartsWithNoCase(part.contentType, "text/")) {
            text += ";\r\n\tcharset=\"";
            text += part.charset;
            text += "\"";
        }
        text += "\r\n";
        std::string name;
        std::string encoded = EncodeContent(part.content, part.transferEncoding, &name);
        text += "Content-Transfer-Encoding: ";
        text += name;
        if (!part.contentId.empty()) {
            text += "\r\nContent-ID: <";
            text += part.contentId;
            text += ">";
        }
        text += "\r\n\r\n";
        text += encoded;
    }
    return text;
}

namespace {

constexpr size_t kFoldWidth = 78;         // where a folded header's lines end when they can
constexpr size_t kEncodedLineWidth = 76;  // a line that holds encoded words
constexpr size_t kMaxEncodedWord = 75;

bool IsQText(unsigned char c) { return c > 0x20 && c < 0x7F && c != '=' && c != '?' && c != '_'; }

// The bytes a byte takes in an encoded word's text (Q encoding).
size_t QLength(unsigned char c) { return c == ' ' || IsQText(c) ? 1 : 3; }

void AppendQ(std::string& out, unsigned char c) {
    if (c == ' ') {
        out += '_';
    } else if (IsQText(c)) {
        out += static_cast<char>(c);
    } else {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "=%02X", c);
        out += hex;
    }
}

// `raw` as encoded words, the first on the current line, each further one on a line of its own
// (the blank before it is dropped by a reader, as between any two encoded words).
void AppendEncodedWords(std::string& out, size_t& lineLength, const std::string& raw, const std::string& charset) {
    const std::string open = "=?" + charset + "?Q?";
    const std::string close = "?=";
    size_t i = 0;
    for (bool first = true; i < raw.size(); first = false) {
        if (!first) {
            out += "\r\n ";
            lineLength = 1;
        }
        size_t room = lineLength < kEncodedLineWidth ? kEncodedLineWidth - lineLength : 0;
        if (room > kMaxEncodedWord) room = kMaxEncodedWord;
        std::string word = open;
        size_t textLength = 0;
        // At least one byte per word, however little room is left.
        do {
            const unsigned char c = static_cast<unsigned char>(raw[i]);
            if (textLength > 0 && open.size() + textLength + QLength(c) + close.size() > room) break;
            AppendQ(word, c);
            textLength += QLength(c);
            ++i;
        } while (i < raw.size());
        word += close;
        out += word;
        lineLength += word.size();
    }
}

}  // namespace

std::string CSmtpMail::FoldHeader(const std::string& name, const std::string& value, const std::string& charset) {
    std::string line = name + ": " + value;
    if (line.size() <= kMaxLineLength) return line + "\r\n";

    // The text after the colon, taken as runs of blanks each with the word after it.
    const std::string rest = " " + value;
    std::string out = name + ":";
    size_t lineLength = out.size();
    bool previousEncoded = false;
    size_t at = 0;
    for (bool first = true; at < rest.size(); first = false) {
        size_t wordStart = rest.find_first_not_of(" \t", at);
        if (wordStart == std::string::npos) wordStart = rest.size();
        size_t wordEnd = rest.find_first_of(" \t", wordStart);
        if (wordEnd == std::string::npos) wordEnd = rest.size();
        const std::string blanks = rest.substr(at, wordStart - at);
        const std::string word = rest.substr(wordStart, wordEnd - wordStart);
        at = wordEnd;
        // A fold goes before blanks: never right after the name, nor before the blanks that end
        // the value (a line of blanks alone is no header line). A line with an encoded word on
        // it stays within the width such lines have.
        const bool canFold = !first && !word.empty();
        const size_t needed = blanks.size() + word.size();
        const size_t width = previousEncoded ? kEncodedLineWidth : kFoldWidth;
        if (canFold ? needed <= kMaxLineLength
                    : lineLength + needed <= (previousEncoded ? kEncodedLineWidth : kMaxLineLength)) {
            if (canFold && lineLength + needed > width) {
                out += "\r\n";
                lineLength = 0;
            }
            out += blanks;
            out += word;
            lineLength += needed;
            previousEncoded = false;
            continue;
        }
        // No line holds it: encoded words. A reader drops the blanks between two encoded words,
        // so after one the blanks go inside the next; otherwise the first blank stays plain.
        std::string raw;
        if (previousEncoded) {
            out += "\r\n ";
            lineLength = 1;
            raw = blanks + word;
        } else {
            if (!first) {
                out += "\r\n";
                lineLength = 0;
            }
            out += blanks[0];
            lineLength += 1;
            raw = blanks.substr(1) + word;
        }
        AppendEncodedWords(out, lineLength, raw, charset);
        previousEncoded = !raw.empty();
    }
    out += "\r\n";
    return out;
}

bool CSmtpMail::IsSafeAddress(const char* address) {
    return address && std::strpbrk(address, "\r\n<>") == nullptr;
}

int CSmtpMail::ZoneOffsetFromBias(LONG bias) {
    // C++ division and remainder truncate toward zero, as the hhmm form wants.
    return static_cast<int>(-(bias % 60) - (bias / 60) * 100);
}

std::string CSmtpMail::FormatDate(const SYSTEMTIME& t, int zoneOffset) {
    char text[64];
    const char* day = t.wDayOfWeek < 7 ? kDayNames[t.wDayOfWeek] : "Sun";
    const char* month = t.wMonth >= 1 && t.wMonth <= 12 ? kMonthNames[t.wMonth - 1] : "Jan";
    std::snprintf(text, sizeof(text), "%s, %u %s %04u %02u:%02u:%02u %c%04d", day, t.wDay, month, t.wYear, t.wHour,
                  t.wMinute, t.wSecond, zoneOffset > 0 ? '+' : '-', std::abs(zoneOffset));
    return text;
}

int CSmtpMail::ChooseEncoding(const std::string& content) {
    const size_t n = content.size();
    if (n == 0) return kEncoding7Bit;
    size_t printable = 0;
    bool nonPrintable = false;
    bool longLine = false;
    size_t lineLength = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(content[i]);
        if (IsPrintable(c)) {
            ++printable;
        } else {
            nonPrintable = true;
        }
        if (c == '\r') {
            if (lineLength > kLineWidth) longLine = true;
            lineLength = 0;
            if (i + 1 < n && content[i + 1] == '\n') {
                ++printable;
                ++i;
            }
        } else {
            ++lineLength;
        }
    }
    if (printable * 100 / n < 90) return kEncodingBase64;
    if (longLine) return kEncodingQuotedPrintable;
    if (nonPrintable) return kEncoding8Bit;
    return kEncoding7Bit;
}

std::string CSmtpMail::EncodeContent(const std::string& content, int code, std::string* name) {
    const DWORD started = GetTickCount();
    // Text goes out in lines, so its breaks are made uniform first; base64 carries the bytes
    // as they are.
    const std::string text = NormalizeLineBreaks(content);
    if (code < kEncoding7Bit || code > kEncodingBase64) code = ChooseEncoding(text);
    std::string encoded;
    switch (code) {
    case kEncoding7Bit: {
        std::string ascii = text;
        for (char& c : ascii) {
            if (static_cast<unsigned char>(c) >= 0x7F) c = '?';
        }
        encoded = WrapLines(ascii, kLineWidth);
        break;
    }
    case kEncoding8Bit:
        encoded = WrapLines(text, kLineWidth);
        break;
    case kEncodingQuotedPrintable:
        encoded = QuotedPrintable(text);
        break;
    default: {
        CBase64 base64;
        base64.Encode(reinterpret_cast<const unsigned char*>(content.data()), content.size());
        encoded = WrapLines(std::string(base64.EncodedText(), base64.EncodedLength()), kLineWidth);
        break;
    }
    }
    if (name) *name = kEncodingNames[code];
    encoded = DotStuff(encoded);
    // Only a debugger sees the trace, and it is not free without one.
    if (IsDebuggerPresent()) {
        char trace[48];
        std::snprintf(trace, sizeof(trace), "Encoding took %dms\n", static_cast<int>(GetTickCount() - started));
        OutputDebugStringA(trace);
    }
    return encoded;
}

std::string CSmtpMail::WrapLines(const std::string& text, size_t width) {
    std::string out;
    out.reserve(text.size() + text.size() / width * 2 + 2);
    ForEachLine(text, [&](size_t begin, size_t length, bool hasBreak) {
        const char* line = text.data() + begin;
        // Whether the rest of the line still holds a break character: it does while the rest
        // reaches the line's last one.
        size_t lastBreak = std::string::npos;
        for (size_t i = length; i > 0; --i) {
            if (IsWrapBreak(line[i - 1])) {
                lastBreak = i - 1;
                break;
            }
        }
        size_t start = 0;
        while (length - start > width) {
            size_t cut = width;
            if (lastBreak != std::string::npos && lastBreak >= start) {
                for (size_t i = width; i > 0; --i) {
                    if (IsWrapBreak(line[start + i - 1])) {
                        cut = i;
                        break;
                    }
                }
            }
            out.append(line + start, cut);
            out += "\r\n";
            start += cut;
        }
        out.append(line + start, length - start);
        if (hasBreak) out += "\r\n";
    });
    return out;
}

std::string CSmtpMail::QuotedPrintable(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 4);
    for (unsigned char c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x3C) || (c >= 0x3E && c <= 0x7E)) {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "=%2.2X", c);
            escaped += hex;
        }
    }
    std::string out;
    out.reserve(escaped.size() + escaped.size() / 25 + 2);
    ForEachLine(escaped, [&](size_t begin, size_t length, bool hasBreak) {
        size_t start = begin;
        size_t end = begin + length;
        // Soft breaks while the rest is longer than the width; no escape is split.
        while (end - start > kLineWidth) {
            size_t cut = SoftBreakCut(escaped.data() + start);
            out.append(escaped, start, cut);
            out += "=\r\n";
            start += cut;
        }
        std::string line = escaped.substr(start, end - start);
        for (;;) {
            if (line.size() > kLineWidth) {
                size_t cut = SoftBreakCut(line.data());
                out.append(line, 0, cut);
                out += "=\r\n";
                line.erase(0, cut);
                continue;
            }
            if (line.empty()) break;
            char last = line.back();
            if (last == ' ' || last == '\t') {
                line.pop_back();
                line += last == ' ' ? "=20" : "=09";
                continue;
            }
            out += line;
            break;
        }
        if (hasBreak) out += "\r\n";
    });
    return out;
}

std::string CSmtpMail::DotStuff(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    // The content follows a line break in the DATA text, so its first line counts too.
    if (!text.empty() && text[0] == '.') out += '.';
    size_t start = 0;
    for (size_t at = text.find("\r\n.", start); at != std::string::npos; at = text.find("\r\n.", start)) {
        out.append(text, start, at + 2 - start);
        out += '.';
        start = at + 2;
    }
    out.append(text, start, std::string::npos);
    return out;
}

std::string CSmtpMail::NormalizeLineBreaks(const std::string& text) {
    if (text.find('\n') == std::string::npos && text.find('\r') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}
