// The message text and the codec: base64 and quoted-printable vectors, the encoding choice,
// wrapping, dot-stuffing, the date and zone, a whole message's bytes.
#include "Base64.h"
#include "MailTestSupport.h"
#include "SmtpMail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Encodes with an explicit length, so zero bytes are encoded too, and takes EncodedLength
// characters instead of reading up to a terminator.
std::string Base64Of(const std::string& bytes) {
    CBase64 codec;
    codec.Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return std::string(codec.EncodedText(), codec.EncodedLength());
}

// The decoded data is read as a C string, so the result ends at the first zero byte. That is
// enough for text vectors; AllByteValuesRoundTrip uses memcmp instead.
std::string Decoded(const std::string& text) {
    CBase64 codec;
    codec.Decode(text.c_str());
    return reinterpret_cast<const char*>(codec.DecodedData());
}

// Lets EncodeContent choose the encoding and writes that encoding's name to *name.
std::string Encode(const std::string& content, std::string* name) {
    return CSmtpMail::EncodeContent(content, kEncodingAuto, name);
}

}  // namespace

// "f", "fo" and "foo" cover inputs of 1, 2 and 3 bytes, which end in two, one and no '=' pads; a
// byte above 0x7F encodes like any other.
TEST(Base64, Vectors) {
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"Username:", "VXNlcm5hbWU6"},
        {"Password:", "UGFzc3dvcmQ6"},
        {"caf\xE9", "Y2Fm6Q=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, Base64Of(c.bytes)) << c.bytes;
        EXPECT_EQ(c.bytes, Decoded(c.text)) << c.text;
    }
}

TEST(Base64, DecodingIgnoresBlanksAndLineBreaks) {
    // CR, LF, blanks and tabs inside the text are expected to be skipped.
    EXPECT_EQ("Username:", Decoded("VXNl\r\ncm5h bWU6"));
    EXPECT_EQ("Username:", Decoded(" VX\tNlcm5hbWU6\n"));
}

TEST(Base64, BuffersAreReusedAndStayTerminated) {
    CBase64 codec;
    std::string big(10000, 'x');
    codec.Encode(reinterpret_cast<const unsigned char*>(big.data()), big.size());
    // 10000 bytes make 3334 groups of up to three bytes, and 3334 × 4 = 13336 characters, with no
    // line breaks added.
    EXPECT_EQ(13336u, codec.EncodedLength());
    // A shorter output after a longer one leaves nothing of the longer behind.
    EXPECT_STREQ("Zg==", codec.Encode("f"));
    // Decoding 8000 characters and then "Zm8=" must leave exactly "fo", terminated right after it.
    codec.Decode(std::string(8000, 'Q').c_str());
    codec.Decode("Zm8=");
    EXPECT_STREQ("fo", reinterpret_cast<const char*>(codec.DecodedData()));
}

// Includes the zero byte. The decoded length is checked with ≥ rather than ==, and only the first
// 256 bytes are compared.
TEST(Base64, AllByteValuesRoundTrip) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    CBase64 codec;
    codec.Decode(Base64Of(bytes).c_str());
    ASSERT_GE(codec.DecodedLength(), bytes.size());
    EXPECT_EQ(0, std::memcmp(bytes.data(), codec.DecodedData(), bytes.size()));
}

// '=' and bytes outside the printable range are escaped, a blank or tab right before CR LF is
// escaped (=20, =09), and empty lines stay as they are.
TEST(QuotedPrintable, Vectors) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a=b", "a=3Db"},
        {"caf\xE9", "caf=E9"},
        {"line end \r\nnext", "line end=20\r\nnext"},
        {"tab\t\r\n", "tab=09\r\n"},
        {"\x7F\x01", "=7F=01"},
        {"\r\n\r\n", "\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, CSmtpMail::QuotedPrintable(c.in)) << c.in;
}

TEST(QuotedPrintable, LongLinesGetSoftBreaksThatNeverSplitAnEscape) {
    // 80 'a' become 75 'a' plus '=', a 76-character line, followed by the remaining 5.
    EXPECT_EQ(std::string(75, 'a') + "=\r\n" + std::string(5, 'a'), CSmtpMail::QuotedPrintable(std::string(80, 'a')));
    // The escape would start at the 75th character: the cut comes before it.
    EXPECT_EQ(std::string(74, 'a') + "=\r\n=E9bbb", CSmtpMail::QuotedPrintable(std::string(74, 'a') + "\xE9" + "bbb"));
    // ...at the 74th.
    EXPECT_EQ(std::string(73, 'a') + "=\r\n=E9bbbb", CSmtpMail::QuotedPrintable(std::string(73, 'a') + "\xE9" + "bbbb"));
    // A 76-character line ending in a blank grows past the width once the blank is escaped.
    EXPECT_EQ(std::string(75, 'a') + "=\r\n=20", CSmtpMail::QuotedPrintable(std::string(75, 'a') + " "));
    // Checks that no line exceeds 76 characters, for a plain 76-character line and for 300 escaped
    // bytes (900 encoded characters).
    for (const std::string& line : {std::string(76, 'a'), std::string(300, '\xE9')}) {
        std::string encoded = CSmtpMail::QuotedPrintable(line);
        size_t start = 0;
        for (size_t end = encoded.find("\r\n"); end != std::string::npos; end = encoded.find("\r\n", start)) {
            EXPECT_LE(end - start, 76u);
            start = end + 2;
        }
        // The text after the last CR LF is checked as well.
        EXPECT_LE(encoded.size() - start, 76u);
    }
}

TEST(TransferEncoding, Choice) {
    // A line of exactly 76 characters stays 7bit, while 77 characters require quoted-printable.
    const std::string plain76 = std::string(76, 'a') + "\r\nshort\r\n";
    const std::string plain77 = std::string(77, 'a') + "\r\nshort\r\n";
    std::string eleven(100, 'a'), ten(100, 'a');
    // 11 high bytes in 100 leave 89 % printable and 10 leave 90 %, so base64 starts below 90 %. In
    // "caf\xE9\r\n" 5 of 6 bytes count, which is 83 %.
    for (int i = 0; i < 11; ++i) eleven[i * 9] = '\xE9';
    for (int i = 0; i < 10; ++i) ten[i * 9] = '\xE9';
    const struct {
        std::string content;
        int code;
    } cases[] = {
        {"", kEncoding7Bit},
        {"Front door open.\r\n", kEncoding7Bit},
        {plain76, kEncoding7Bit},
        {plain77, kEncodingQuotedPrintable},
        {"short\r\n" + std::string(77, 'b') + "\r\n", kEncodingQuotedPrintable},
        // The text after the last break is not examined.
        {"short\r\n" + std::string(200, 'b'), kEncoding7Bit},
        {eleven, kEncodingBase64},  // 89 % printable
        {ten, kEncoding8Bit},       // 90 %
        {"Caf\xE9 zone open\r\n", kEncoding8Bit},  // 94 %
        {"caf\xE9\r\n", kEncodingBase64},          // 83 %
    };
    // Only the first 20 characters are shown on failure, to keep the messages short.
    for (const auto& c : cases) EXPECT_EQ(c.code, CSmtpMail::ChooseEncoding(c.content)) << c.content.substr(0, 20);
}

TEST(TransferEncoding, ContentByEncoding) {
    std::string name;
    EXPECT_EQ("Front door open.\r\n", Encode("Front door open.\r\n", &name));
    EXPECT_EQ("7bit", name);

    // A last line of 200 characters without a break: 7bit, wrapped at a blank.
    std::string words;
    while (words.size() < 200) words += "word ";
    std::string wrapped = Encode(words, &name);
    EXPECT_EQ("7bit", name);
    EXPECT_EQ(words.substr(0, 75) + "\r\n" + words.substr(75, 75) + "\r\n" + words.substr(150), wrapped);

    EXPECT_EQ("Caf\xE9 zone open\r\n", Encode("Caf\xE9 zone open\r\n", &name));
    EXPECT_EQ("8bit", name);

    // 77 'a' and CR LF: 75 'a' and a soft '=' fill the first line, and "aa" follows.
    EXPECT_EQ(std::string(75, 'a') + "=\r\naa\r\n", Encode(std::string(77, 'a') + "\r\n", &name));
    EXPECT_EQ("quoted-printable", name);

    std::string binary(100, 'a');
    for (int i = 0; i < 11; ++i) binary[i * 9] = '\xE9';
    std::string base64 = Encode(binary, &name);
    EXPECT_EQ("base64", name);
    std::string oneLine = Base64Of(binary);
    // 100 bytes make 34 groups, and 34 × 4 = 136 characters, split as 76 characters, CR LF and
    // then 60.
    ASSERT_EQ(136u, oneLine.size());
    EXPECT_EQ(oneLine.substr(0, 76) + "\r\n" + oneLine.substr(76), base64);

    // 7bit forced: bytes above 0x7E become '?'.
    EXPECT_EQ("caf?", CSmtpMail::EncodeContent("caf\xE9", kEncoding7Bit, &name));
}

TEST(TransferEncoding, WrapCutsAfterTheBreakCharacterOrAtTheWidth) {
    // With no break character the cut falls at the width: 76 + 24.
    EXPECT_EQ(std::string(76, 'x') + "\r\n" + std::string(24, 'x'), CSmtpMail::WrapLines(std::string(100, 'x'), 76));
    std::string dashed = std::string(50, 'x') + "-" + std::string(49, 'y');
    // The dash is the 51st character, within the width, so the line is cut right after it.
    EXPECT_EQ(std::string(50, 'x') + "-\r\n" + std::string(49, 'y'), CSmtpMail::WrapLines(dashed, 76));
    // A break character only past the width: cut at the width.
    std::string late = std::string(90, 'x') + "." + std::string(9, 'y');
    // The only '.' is the 91st character, past 76, so the cut falls at 76.
    EXPECT_EQ(std::string(76, 'x') + "\r\n" + std::string(14, 'x') + "." + std::string(9, 'y'),
              CSmtpMail::WrapLines(late, 76));
}

TEST(TransferEncoding, DotStuffingAndLineBreaks) {
    std::string name;
    // Every line that begins with '.' gets a second dot, including a line that is a lone dot.
    EXPECT_EQ("..first\r\nsecond\r\n..third\r\n", Encode(".first\r\nsecond\r\n.third\r\n", &name));
    EXPECT_EQ("..\r\n", Encode(".\r\n", &name));
    // A bare LF or CR ends a line like CR LF, so a lone dot cannot hide behind one.
    EXPECT_EQ("a\r\n..\r\nb\r\n..\r\nc", Encode("a\n.\nb\r.\rc", &name));
    EXPECT_EQ("7bit", name);
    // Dot-stuffing follows the quoted-printable soft break, so ".b", which starts a line only
    // after that break, is stuffed as well.
    EXPECT_EQ(std::string(75, 'a') + "=\r\n..b\r\n..c", Encode(std::string(75, 'a') + ".b\n.c", &name));
    EXPECT_EQ("quoted-printable", name);
}

TEST(MailDate, ZoneFromBias) {
    const struct {
        LONG bias;
        int offset;
        const char* zone;
    } cases[] = {
        {-60, 100, "+0100"}, {300, -500, "-0500"}, {-330, 530, "+0530"}, {0, 0, "-0000"}, {210, -330, "-0330"},
    };
    // The bias is minutes west of UTC, so -330 gives +0530 and 210 gives -0330. A bias of 0 is
    // expected to print "-0000".
    for (const auto& c : cases) {
        EXPECT_EQ(c.offset, CSmtpMail::ZoneOffsetFromBias(c.bias)) << c.bias;
        EXPECT_EQ(std::string("Tue, 5 Mar 2024 09:07:03 ") + c.zone, CSmtpMail::FormatDate(FixedTime(), c.offset));
    }
    SYSTEMTIME late = {2025, 12, 0, 28, 23, 59, 58, 0};
    EXPECT_EQ("Sun, 28 Dec 2025 23:59:58 -0000", CSmtpMail::FormatDate(late, 0));
}

TEST(MailCompose, WholeMessageBytes) {
    // The second argument is a bias, so -330 appears as +0530 in the Date header.
    CSmtpMail mail(FixedTime(), -330);
    mail.SetSender("alarm@home.test");
    mail.SetRecipient("owner@mail.test");
    mail.SetSubject("Zone 3 open");
    SmtpBodyPart part;
    part.contentType = "text/plain";
    part.charset = "iso-8859-1";
    // The final ".\r\n" of the content comes out as "..\r\n".
    part.content = "Front door open.\r\n.\r\n";
    mail.AddBodyPart(part);
    const std::string expected =
        "From: <alarm@home.test>\r\n"
        "To: <owner@mail.test>\r\n"
        "Subject: Zone 3 open\r\n"
        "Date: Tue, 5 Mar 2024 09:07:03 +0530\r\n"
        "Importance: Normal\r\n"
        "X-MSMail-Priority: Normal\r\n"
        "X-Priority: 3 (Normal)\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain;\r\n"
        "\tcharset=\"iso-8859-1\"\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "\r\n"
        "Front door open.\r\n"
        "..\r\n";
    // A second Compose must give the same bytes, so composing must not change the message.
    EXPECT_EQ(expected, mail.Compose());
    // Composing again gives the same text.
    EXPECT_EQ(expected, mail.Compose());
}

TEST(MailCompose, HtmlPartAndHeadersSetBefore) {
    CSmtpMail mail(FixedTime(), 0);
    mail.SetSender("a@b.test");
    mail.SetRecipient("c@d.test");
    // The X-Priority set here replaces the default "3 (Normal)", and the added Content-Type header
    // is left out of the output.
    mail.AddHeader("X-Priority", "1 (Highest)");
    mail.AddHeader("Content-Type", "dropped");
    SmtpBodyPart part;
    part.contentType = "text/html";
    part.charset = "iso-8859-1";
    part.contentId = "part1";
    part.content = "<p>hi</p>";
    mail.AddBodyPart(part);
    const std::string text = mail.Compose();
    EXPECT_NE(std::string::npos, text.find("Date: Tue, 5 Mar 2024 09:07:03 -0000\r\n"));
    EXPECT_NE(std::string::npos, text.find("X-Priority: 1 (Highest)\r\n"));
    EXPECT_EQ(std::string::npos, text.find("3 (Normal)"));
    EXPECT_EQ(std::string::npos, text.find("dropped"));
    EXPECT_NE(std::string::npos,
              text.find("Content-Type: text/html;\r\n\tcharset=\"iso-8859-1\"\r\n"
                        "Content-Transfer-Encoding: 7bit\r\nContent-ID: <part1>\r\n\r\n<p>hi</p>"));
}

TEST(MailCompose, LineBreaksInTheSubjectBecomeBlanks) {
    CSmtpMail mail(FixedTime(), 0);
    mail.SetSender("a@b.test");
    mail.SetRecipient("c@d.test");
    // Each CR and each LF becomes one blank, so "\r\n" turns into two blanks, and no new header
    // line can begin inside the subject.
    mail.SetSubject("Alarm\r\nBcc: thief@evil.test\nX: y");
    EXPECT_EQ("Alarm  Bcc: thief@evil.test X: y", mail.Subject());
    const std::string text = mail.Compose();
    EXPECT_NE(std::string::npos, text.find("Subject: Alarm  Bcc: thief@evil.test X: y\r\n"));
    EXPECT_EQ(std::string::npos, text.find("\nBcc:"));
}

TEST(MailCompose, SafeAddresses) {
    // Rejects CR, LF, '<', '>' anywhere in the address, and null.
    EXPECT_TRUE(CSmtpMail::IsSafeAddress("owner@mail.test"));
    for (const char* bad : {"a@b.test\r\nRCPT TO:<c@d.test>", "a@b.test\n", "a@b.test>", "<a@b.test", "\r"}) {
        EXPECT_FALSE(CSmtpMail::IsSafeAddress(bad)) << bad;
    }
    EXPECT_FALSE(CSmtpMail::IsSafeAddress(nullptr));
}

namespace {

// The header `name` of a composed text as it stands: its first line and every folded line after
// it, through the last CR LF.
std::string HeaderBlock(const std::string& text, const std::string& name) {
    // Putting "\r\n" in front lets a header on the very first line match too. The found index then
    // equals the header's offset in text, because the match begins with those two prefix
    // characters.
    const size_t at = ("\r\n" + text).find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t end = at;
    // Extends the block over continuation lines, which begin with a blank or tab. If no CR LF is
    // left, the rest of the text is returned.
    do {
        const size_t lineEnd = text.find("\r\n", end);
        if (lineEnd == std::string::npos) return text.substr(at);
        end = lineEnd + 2;
    } while (end < text.size() && (text[end] == ' ' || text[end] == '\t'));
    return text.substr(at, end - at);
}

// Text after the last CR LF is not returned as a line.
std::vector<std::string> LinesOf(const std::string& block) {
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = block.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(block.substr(start, end - start));
    return lines;
}

// An encoded word "=?charset?Q?text?=" decoded; false for any other word.
bool DecodeQWord(const std::string& word, std::string* text) {
    // Eight characters is the shortest possible encoded word: "=?", a one-character charset,
    // "?Q?", empty text and "?=".
    if (word.size() < 8 || word.compare(0, 2, "=?") != 0 || word.compare(word.size() - 2, 2, "?=") != 0) return false;
    const size_t q = word.find('?', 2);
    // q + 3 must not pass the final "?=", so that the encoded text lies between the two.
    if (q == std::string::npos || q + 3 > word.size() - 2 || (word[q + 1] != 'Q' && word[q + 1] != 'q') ||
        word[q + 2] != '?')
        return false;
    text->clear();
    for (size_t i = q + 3; i < word.size() - 2; ++i) {
        // '_' stands for a blank, and "=" with two hex digits stands for a byte. An '=' with fewer
        // than two characters before the closing "?=" is kept as it is.
        if (word[i] == '_') {
            *text += ' ';
        } else if (word[i] == '=' && i + 2 < word.size() - 2) {
            *text += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            *text += word[i];
        }
    }
    return true;
}

// A header's value as a reader takes it: its lines unfolded, its encoded words decoded, and the
// blanks between two encoded words dropped.
std::string ReadValue(const std::string& block, const std::string& name) {
    std::string unfolded;
    for (size_t i = 0; i < block.size(); ++i) {
        // Unfolding drops only the CR LF; the blank or tab that starts a continuation line stays
        // part of the value.
        if (block.compare(i, 2, "\r\n") == 0) {
            ++i;
            continue;
        }
        unfolded += block[i];
    }
    // Skips "Name: ", which is the name, the colon and one blank.
    const std::string value = unfolded.substr(name.size() + 2);
    std::string out;
    bool lastEncoded = false;
    size_t at = 0;
    while (at < value.size()) {
        size_t wordStart = value.find_first_not_of(" \t", at);
        if (wordStart == std::string::npos) wordStart = value.size();
        size_t wordEnd = value.find_first_of(" \t", wordStart);
        if (wordEnd == std::string::npos) wordEnd = value.size();
        const std::string blanks = value.substr(at, wordStart - at);
        const std::string word = value.substr(wordStart, wordEnd - wordStart);
        std::string decoded;
        const bool encoded = DecodeQWord(word, &decoded);
        // Blanks are dropped only when they separate two encoded words; all other blanks are kept.
        if (!(encoded && lastEncoded)) out += blanks;
        out += encoded ? decoded : word;
        lastEncoded = encoded;
        at = wordEnd;
    }
    return out;
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

}  // namespace

TEST(MailCompose, LongHeaderLinesAreFoldedAndReadBackAsGiven) {
    const std::string title = "Velmora Event Notification: ";
    std::string odd(2000, 'o');
    // Puts the characters of that string at every seventh position, in turn.
    for (size_t i = 0; i < odd.size(); i += 7) odd[i] = "?=_\xE9\x01.:"[i / 7 % 7];
    // "Subject: " is 9 characters, so 989 'a' make exactly 998 and stay on one line. The
    // 28-character title, 68 × 14 characters and 10 more make 990, or 999 with the header name,
    // which must fold.
    const struct {
        const char* name;
        std::string subject;
    } cases[] = {
        {"short", "Zone 3 open"},
        {"a line of 998 bytes", std::string(989, 'a')},
        {"a line of 999 bytes, words", title + Repeat("Zone 12 open, ", 68) + "abcdefghij"},
        {"a rule name of 10,004 characters", title + std::string(10004, 'x')},
        {"long runs, one and several blanks between", title + odd + " " + std::string(2000, 'y') + "  \t" +
                                                          std::string(1500, 'z') + " end"},
        {"a run of blanks no line holds", "a" + std::string(1200, ' ') + "b"},
        {"a word that just fits a line of its own", "short " + std::string(997, 'w')},
        {"blanks at the end", std::string(1500, 'x') + "   "},
        {"words after a long run", std::string(1200, 'x') + " " + Repeat("word ", 300) + "last"},
    };
    for (const auto& c : cases) {
        CSmtpMail mail(FixedTime(), 0);
        mail.SetSender("alarm@home.test");
        mail.SetRecipient("owner@mail.test");
        mail.SetSubject(c.subject);
        SmtpBodyPart part;
        part.contentType = "text/plain";
        part.charset = "iso-8859-1";
        part.content = "Front door open.\r\n";
        mail.AddBodyPart(part);
        const std::string text = mail.Compose();
        const std::string block = HeaderBlock(text, "Subject");
        ASSERT_FALSE(block.empty()) << c.name;
        // Every line of the whole message, not just the subject, must stay within 998 bytes.
        for (const std::string& line : LinesOf(text)) EXPECT_LE(line.size(), 998u) << c.name;
        EXPECT_EQ(c.subject, ReadValue(block, "Subject")) << c.name << "\n" << block;
        // A header that fits in 998 bytes must come out unchanged, on one line.
        if (("Subject: " + c.subject).size() <= 998) {
            EXPECT_EQ("Subject: " + c.subject + "\r\n", block) << c.name << ": a line that fits stays as it is";
            continue;
        }
        for (const std::string& line : LinesOf(block)) {
            // Lines that carry encoded words are expected to stay within 76 characters.
            if (line.find("=?") != std::string::npos) {
                EXPECT_LE(line.size(), 76u) << c.name << "\n" << line;
            }
            // No folded line may consist of blanks alone.
            EXPECT_NE(std::string::npos, line.find_first_not_of(" \t")) << c.name << ": a line of blanks alone";
        }
        // The headers around it are untouched.
        EXPECT_NE(std::string::npos, text.find("\r\nTo: <owner@mail.test>\r\nSubject:")) << c.name;
        EXPECT_NE(std::string::npos, text.find("\r\nDate: Tue, 5 Mar 2024 09:07:03 -0000\r\n")) << c.name;
    }
}
