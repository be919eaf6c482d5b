/*
 * Converts between bytes and base64 text in buffers that the CBase64 object owns and reuses
 * between calls. Encode copies its input, clears and sizes the text buffer, and writes one
 * four-character group for each three input bytes. Decode first drops whitespace-like characters,
 * then turns each group of four characters into bytes through a table built once. Returned
 * pointers and counts refer to the object's buffers, so the next call on the same object
 * overwrites them.
 */
#include "Base64.h"

#include <array>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kNotInAlphabet = 0xFE;
constexpr unsigned char kPadding = 0xFF;
// Buffers grow in whole multiples of this size; a requested length of 5000 gives 8192.
constexpr size_t kBufferStep = 4096;

// Built once for the process; the high-bit twin of every character maps the same way.
const std::array<unsigned char, 256>& DecodeTable() {
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> t;
        t.fill(kNotInAlphabet);
        for (unsigned char i = 0; i < 64; ++i) {
            unsigned char c = static_cast<unsigned char>(kAlphabet[i]);
            t[c] = i;
            t[(c + 128) & 0xFF] = i;
        }
        t['='] = kPadding;
        t['=' + 128] = kPadding;
        return t;
    }();
    return table;
}

template <class T>
void Reserve(std::vector<T>& buffer, size_t length, size_t& used) {
    // A buffer grows only when too small and never shrinks; the whole buffer is zeroed each time,
    // so encoded text is always followed by a terminator.
    if (buffer.size() < length + 1) buffer.resize((length / kBufferStep + 1) * kBufferStep);
    std::fill(buffer.begin(), buffer.end(), T(0));
    used = 0;
}

}  // namespace

const char* CBase64::Encode(const char* text) {
    if (!text) text = "";
    return Encode(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

const char* CBase64::Encode(const unsigned char* data, size_t length) {
    SetByteInput(data, length);
    // 4 characters per started group of 3 bytes, and the terminator.
    ReserveText(2 * length > (length + 2) / 3 * 4 ? 2 * length : (length + 2) / 3 * 4);
    const unsigned char* in = byteInput_.data();
    char* out = text_.data();
    for (size_t done = 0; done < length; done += 3) {
        // The last group may hold 1 or 2 bytes; 4 input bytes, for example, give groups of 3 and
        // 1, so 8 characters in all.
        size_t count = length - done < 3 ? length - done : 3;
        EncodeGroup(in + done, count, out + textUsed_);
        textUsed_ += 4;
    }
    return text_.data();
}

size_t CBase64::Decode(const char* text) {
    if (!text) text = "";
    return Decode(text, std::strlen(text));
}

size_t CBase64::Decode(const char* text, size_t length) {
    DecodeTable();
    SetTextInput(text, length);
    ReserveBytes(length);
    const size_t count = textInput_.size();
    size_t done = 0;
    for (; done + 4 <= count; done += 4) {
        DecodeGroup(textInput_.data() + done, bytes_.data() + bytesUsed_);
        bytesUsed_ += 3;
    }
    if (done < count) {
        // A short last group: the missing characters count as zero bits.
        char group[4] = {'A', 'A', 'A', 'A'};
        std::memcpy(group, textInput_.data() + done, count - done);
        unsigned char out[3];
        DecodeGroup(group, out);
        size_t advance = count - done;
        std::memcpy(bytes_.data() + bytesUsed_, out, advance);
        bytesUsed_ += advance;
    }
    return bytesUsed_;
}

void CBase64::ReserveText(size_t length) { Reserve(text_, length, textUsed_); }

void CBase64::ReserveBytes(size_t length) { Reserve(bytes_, length, bytesUsed_); }

void CBase64::SetTextInput(const char* text, size_t length) {
    textInput_.clear();
    textInput_.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        // Characters that IsSkipped accepts are removed here, so line breaks and spaces in the
        // text do not shift the four-character groups.
        if (!IsSkipped(text[i])) textInput_.push_back(text[i]);
    }
}

void CBase64::SetByteInput(const unsigned char* data, size_t length) {
    byteInput_.assign(data, data + length);
}

void CBase64::EncodeGroup(const unsigned char* in, size_t count, char* out) {
    unsigned char group[3] = {0, 0, 0};
    // The missing bytes of a short group stay zero, so its last sixBits carry zero bits.
    std::memcpy(group, in, count);
    unsigned char sixBits[4];
    SplitBytes(group, sixBits);
    // A group of count bytes yields count+1 alphabet characters and '=' for the rest: 1 byte gives
    // two characters and '==', 2 bytes give three and '='.
    for (size_t i = 0; i < 4; ++i) out[i] = i <= count ? kAlphabet[sixBits[i]] : '=';
}

int CBase64::DecodeGroup(const char* in, unsigned char* out) {
    const auto& table = DecodeTable();
    unsigned char sixBits[4];
    int meaningful = 0;
    for (int i = 0; i < 4; ++i) {
        sixBits[i] = table[static_cast<unsigned char>(in[i])];
        if (sixBits[i] != kPadding) ++meaningful;
        // Padding in the third or fourth place becomes zero bits, so JoinBytes yields zero bits
        // there.
        if (i >= 2 && sixBits[i] == kPadding) sixBits[i] = 0;
    }
    JoinBytes(sixBits, out);
    return meaningful;
}

void CBase64::SplitBytes(const unsigned char* in, unsigned char* sixBits) {
    sixBits[0] = in[0] >> 2;
    // Each character takes six bits, so the middle two characters straddle byte borders: the low 2
    // bits of the first byte with the high 4 of the second, then the low 4 of the second with the
    // high 2 of the third.
    sixBits[1] = static_cast<unsigned char>(((in[0] & 0x03) << 4) | (in[1] >> 4));
    sixBits[2] = static_cast<unsigned char>(((in[1] & 0x0F) << 2) | (in[2] >> 6));
    sixBits[3] = in[2] & 0x3F;
}

void CBase64::JoinBytes(const unsigned char* sixBits, unsigned char* out) {
    out[0] = static_cast<unsigned char>((sixBits[0] << 2) | (sixBits[1] >> 4));
    out[1] = static_cast<unsigned char>((sixBits[1] << 4) | (sixBits[2] >> 2));
    out[2] = static_cast<unsigned char>((sixBits[2] << 6) | sixBits[3]);
}

bool CBase64::IsSkipped(char c) const {
    // Space and codes 7 to 13, which include tab, line feed, vertical tab, form feed and carriage
    // return.
    return c == ' ' || (c >= 7 && c <= 13);
}
