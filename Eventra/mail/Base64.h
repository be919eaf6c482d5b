// CBase64: the base64 codec (standard alphabet, '=' padding) of the mail body encoding and of
// the AUTH LOGIN exchange.
//
// The object keeps its output buffers and reuses them for later calls; both grow in steps of
// 4096 bytes and are zero-filled on every use, so each output is zero-terminated. Encoding
// gives one unbroken line. Decoding leaves out blanks and the bytes 7 to 13 (line breaks,
// tabs), and does not reject characters outside the alphabet.
#pragma once
#include <cstddef>
#include <vector>

class CBase64 {
public:
    CBase64() = default;
    virtual ~CBase64() = default;
    CBase64(const CBase64&) = delete;
    CBase64& operator=(const CBase64&) = delete;

    // Encode a zero-terminated string, or `length` bytes; the text is EncodedText().
    virtual const char* Encode(const char* text);
    virtual const char* Encode(const unsigned char* data, size_t length);
    // Decode a zero-terminated string, or `length` characters; the bytes are DecodedData().
    // Returns the decoded length (groups count 3 bytes each, padding included).
    virtual size_t Decode(const char* text);
    virtual size_t Decode(const char* text, size_t length);

    virtual const unsigned char* DecodedData() const { return bytes_.data(); }
    virtual const char* EncodedText() const { return text_.data(); }

    size_t DecodedLength() const { return bytesUsed_; }
    size_t EncodedLength() const { return textUsed_; }

protected:
    virtual void ReserveText(size_t length);
    virtual void ReserveBytes(size_t length);
    // Input copies: the text without skipped characters, the bytes as they are.
    virtual void SetTextInput(const char* text, size_t length);
    virtual void SetByteInput(const unsigned char* data, size_t length);
    // Up to 3 bytes into 4 characters, padded with '='.
    virtual void EncodeGroup(const unsigned char* in, size_t count, char* out);
    // 4 characters into 3 bytes; returns how many of the 4 values were not padding.
    virtual int DecodeGroup(const char* in, unsigned char* out);
    virtual void SplitBytes(const unsigned char* in, unsigned char* sixBits);
    virtual void JoinBytes(const unsigned char* sixBits, unsigned char* out);
    virtual bool IsSkipped(char c) const;

private:
    std::vector<unsigned char> bytes_ = std::vector<unsigned char>(1, 0);
    size_t bytesUsed_ = 0;
    std::vector<char> text_ = std::vector<char>(1, 0);
    size_t textUsed_ = 0;
    std::vector<unsigned char> byteInput_;
    std::vector<char> textInput_;
};
