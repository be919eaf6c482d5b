// The network link's formats: packet header, sequence numbers and their mask, the session key,
// the private key's text form, the check of a reply frame, the cipher; the handler's settings
// and their stream.
#include "AesCipher.h"
#include "CommHandlerNetwork.h"
#include "NetworkPacket.h"
#include "NetworkTestSupport.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

using velmora::ComPtr;

namespace {

// Checks the link's byte formats one function at a time against fixed examples: sequence
// numbering, the packet header, the sequence mask and block padding, session-key derivation, the
// block cipher and the reply-frame check. A second group creates a fresh handler object per test
// and checks its settings: the private key's dash-separated hex text, the defaults, refused values
// and the stream that saves and loads them. A last test reads the default key from a machine-wide
// registry value and falls back to the factory key. KeyBytes turns a 16-byte key array into Bytes
// so it can go through Hex.
Bytes KeyBytes(const BYTE (&key)[16]) { return Bytes(key, key + 16); }

TEST(NetworkFormat, SequenceNumbersSkipZeroWhenTheyWrap) {
    // Zero is never a valid sequence number: 0xFFFF is followed by 1, not 0, while every other
    // value just adds one.
    const struct { USHORT now, next; } cases[] = {{0, 1}, {1, 2}, {0x00FF, 0x0100}, {0xFFFE, 0xFFFF}, {0xFFFF, 1}};
    for (const auto& c : cases) EXPECT_EQ(c.next, NextSequence(c.now)) << c.now;
}

TEST(NetworkFormat, HeaderCarriesTheSequenceLowByteFirst) {
    // Filled with 0xEE so that any byte the header writer leaves untouched would show in the hex
    // dump.
    BYTE packet[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    WritePacketHeader(packet, 0x1234, nptSecureData);
    // The sequence is stored little-endian in bytes 0–1 (0x1234 becomes 34 12) and the packet type
    // as a little-endian 16-bit value in bytes 2–3.
    EXPECT_EQ("34 12 10 00", Hex(packet, 4));
    EXPECT_EQ(0x1234, PacketSequence(packet));
    EXPECT_EQ(nptSecureData, PacketType(packet));
}

TEST(NetworkFormat, MaskTouchesBytesZeroAndOneOfEveryBlock) {
    // A 24-byte frame padded to 32 bytes: bytes 0, 1, 16 and 17 change.
    Bytes payload(32, 0);
    for (size_t i = 0; i < 24; ++i) payload[i] = static_cast<BYTE>(0x40 + i);
    ASSERT_EQ(32u, PaddedLength(24));
    Bytes masked = payload;
    // With sequence 0xA55A, the low byte 0x5A is XORed into byte 0 of each 16-byte block and the
    // high byte 0xA5 into byte 1.
    MaskWithSequence(masked.data(), masked.size(), 0xA55A);
    for (size_t i = 0; i < 32; ++i) {
        BYTE expected = payload[i];
        if (i % 16 == 0) expected ^= 0x5A;
        if (i % 16 == 1) expected ^= 0xA5;
        EXPECT_EQ(expected, masked[i]) << "byte " << i;
    }
    // XOR masking is its own inverse, so masking a second time with the same sequence restores the
    // original bytes.
    MaskWithSequence(masked.data(), masked.size(), 0xA55A);
    EXPECT_EQ(Hex(payload), Hex(masked));
    // PaddedLength rounds up to a multiple of 16, so 1 and 5 both give 16 and 17 gives 32. Lengths
    // that are already whole blocks, such as 16 and 240, are unchanged.
    const struct { size_t length, padded; } pads[] = {{1, 16}, {5, 16}, {16, 16}, {17, 32}, {240, 240}};
    for (const auto& p : pads) EXPECT_EQ(p.padded, PaddedLength(p.length)) << p.length;
}

TEST(NetworkFormat, SessionKeyMixesTheIdentifierIntoTheLastFiveBytes) {
    BYTE key[16];
    Bytes id = FromHex(kSessionIdText);
    MakeSessionKey(kFactoryPrivateKey, id.data(), key);
    // The expected key is a fixed constant, so this catches any change to how the private key and
    // session identifier are combined.
    EXPECT_EQ(kSessionKeyText, Hex(KeyBytes(key)));
}

TEST(NetworkFormat, CipherGivesTheStandardAnswer) {
    // FIPS-197 appendix C.1.
    const BYTE key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes block = FromHex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    AesCipher cipher;
    Bytes none(16, 0);
    // Encrypting before SetKey is refused with E_UNEXPECTED rather than running with an unset key.
    EXPECT_EQ(E_UNEXPECTED, cipher.Encrypt(none.data(), none.size()));
    ASSERT_EQ(S_OK, cipher.SetKey(key));
    ASSERT_EQ(S_OK, cipher.Encrypt(block.data(), block.size()));
    EXPECT_EQ("69 C4 E0 D8 6A 7B 04 30 D8 CD B7 80 70 B4 C5 5A", Hex(block));
    ASSERT_EQ(S_OK, cipher.Decrypt(block.data(), block.size()));
    EXPECT_EQ("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF", Hex(block));
    // A length that is not a whole 16-byte block, here 15, is refused with E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, cipher.Encrypt(block.data(), 15));
}

TEST(NetworkFormat, WholeFrameChecks) {
    // A frame is start byte 0x5A, a length byte, the type and a two-byte CRC. Length 1 gives 1 + 4
    // = 5 bytes in total.
    const Bytes ack = FromHex("5A 01 05 C1 93");
    const struct { const char* bytes; size_t length; bool whole; } cases[] = {
        {"5A 01 05 C1 93", 5, true},
        {"5A 01 05 C1 93 00 00 00", 8, true},                    // padding after the frame
        {"5B 01 05 C1 93", 5, false},                            // no start byte
        {"5A 00 05 C1 93", 5, false},                            // no type byte
        {"5A 01 05 C1 94", 5, false},                            // CRC
        {"5A 30 05 C1 93 00 00 00 00 00 00 00 00 00 00 00", 16, false},  // claims more than it holds
        {"5A 01 05 C1", 4, false},
    };
    for (const auto& c : cases) {
        Bytes b = FromHex(c.bytes);
        // The 0x30 case claims 48 + 4 = 52 bytes but only 16 are passed. The 4-byte case stops
        // before the CRC ends. Bytes past the frame's claimed end are allowed.
        EXPECT_EQ(c.whole, IsWholeFrame(b.data(), c.length)) << c.bytes;
    }
}

// The handler's settings as a client sees them.
class NetworkSettingsTest : public ::testing::Test {
protected:
    // Each test gets its own new object, so settings changed in one test never carry into the
    // next.
    void SetUp() override {
        ASSERT_EQ(S_OK, velmora::ComObject<CQXACommHandlerNetwork>::CreateInstance(
                            __uuidof(IQXACommHandlerNetwork), reinterpret_cast<void**>(handler_.Receive())));
    }
    std::wstring Key() {
        velmora::Bstr text;
        EXPECT_EQ(S_OK, handler_->get_PrivateKey(text.Receive()));
        // A null BSTR is turned into an empty string so comparisons with expected text never read
        // through a null pointer.
        return text.Get() ? std::wstring(text.Get()) : std::wstring();
    }
    ComPtr<IQXACommHandlerNetwork> handler_;
};

constexpr wchar_t kDefaultKeyText[] = L"3C-A7-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66";

TEST_F(NetworkSettingsTest, PrivateKeyTextForms) {
    const struct {
        const wchar_t* text;
        HRESULT hr;
        const wchar_t* after;
    } cases[] = {
        {L"01-02", S_OK, L"01-02-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66"},
        {L"01-2", E_FAIL, kDefaultKeyText},
        {L"00-01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10", E_FAIL, kDefaultKeyText},
        {L"GZ-01", S_OK, L"00-01-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66"},
        {L"", S_OK, kDefaultKeyText},
        {L"--01--02--", S_OK, L"01-02-19-E2-5B-04-D8-6F-91-2E-C5-7A-B3-48-0D-66"},
        {L"a0-b1-c2-d3-e4-f5-06-17-28-39-4a-5b-6c-7d-8e-9f", S_OK, L"A0-B1-C2-D3-E4-F5-06-17-28-39-4A-5B-6C-7D-8E-9F"},
        {kDefaultKeyText, S_OK, kDefaultKeyText},
    };
    for (const auto& c : cases) {
        // Each case starts from the default key.
        ASSERT_EQ(S_OK, handler_->put_PrivateKey(velmora::Bstr(kDefaultKeyText).Get()));
        EXPECT_EQ(c.hr, handler_->put_PrivateKey(velmora::Bstr(c.text).Get())) << c.text;
        // As the rows show, a short text replaces only the leading bytes and keeps the rest. A
        // group with one digit or a 17th group fails and leaves the key unchanged. GZ is stored as
        // 00. Empty text changes nothing, extra dashes are skipped and output is upper-case.
        EXPECT_EQ(std::wstring(c.after), Key()) << c.text;
    }
    // The text form is always 16 two-digit groups and 15 dashes: 16 × 2 + 15 = 47 characters.
    EXPECT_EQ(47u, Key().size());
}

TEST_F(NetworkSettingsTest, DefaultsAndRefusedValues) {
    velmora::Bstr address;
    ASSERT_EQ(S_OK, handler_->get_Address(address.Receive()));
    EXPECT_STREQ(L"192.168.0.1", address.Get());
    VARIANT port;
    ASSERT_EQ(S_OK, handler_->get_Port(&port));
    EXPECT_EQ(VT_UI4, V_VT(&port));
    // The port comes back as a VARIANT of type VT_UI4, not as a signed integer.
    EXPECT_EQ(4369u, V_UI4(&port));
    EXPECT_EQ(kDefaultKeyText, Key());

    EXPECT_EQ(E_INVALIDARG, handler_->put_Address(nullptr));
    VARIANT text;
    VariantInit(&text);
    V_VT(&text) = VT_BSTR;
    V_BSTR(&text) = SysAllocString(L"not a port");
    // A string that is not a number fails; the check right after proves the old port 4369 is kept.
    EXPECT_TRUE(FAILED(handler_->put_Port(text)));
    VariantClear(&text);
    ASSERT_EQ(S_OK, handler_->get_Port(&port));
    EXPECT_EQ(4369u, V_UI4(&port));

    // Not connected: nothing goes out, whatever the frame.
    BYTE frame[5] = {0x5A, 0x01, 0x05, 0xC1, 0x93};
    BYTE* reply = nullptr;
    // The handler was never connected here, so SendRequest fails with E_FAIL. Disconnect gives
    // S_FALSE because there was nothing to close.
    EXPECT_EQ(E_FAIL, handler_->SendRequest(frame, sizeof frame, &reply));
    EXPECT_EQ(S_FALSE, handler_->Disconnect());
}

TEST_F(NetworkSettingsTest, SettingsRoundTripThroughTheirStream) {
    ASSERT_EQ(S_OK, handler_->put_Address(velmora::Bstr(L"127.0.0.1").Get()));
    ASSERT_EQ(S_OK, handler_->put_Port(Value(40000)));
    ASSERT_EQ(S_OK, handler_->put_PrivateKey(velmora::Bstr(L"11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF-00").Get()));
    ComPtr<IPersistStreamInit> persist;
    ASSERT_EQ(S_OK, handler_.As(&persist));
    ComPtr<IStream> stream;
    ASSERT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
    // The second argument, TRUE, asks Save to clear the dirty flag. The bytes are then read
    // straight from the HGLOBAL behind the stream.
    ASSERT_EQ(S_OK, persist->Save(stream.Get(), TRUE));

    // Version, Address as a string, Port as VT_UI4, PrivateKey as its text.
    HGLOBAL memory = nullptr;
    ASSERT_EQ(S_OK, GetHGlobalFromStream(stream.Get(), &memory));
    const BYTE* bytes = static_cast<const BYTE*>(GlobalLock(memory));
    size_t at = 0;
    DWORD version, count;
    memcpy(&version, bytes, 4);
    EXPECT_EQ(0x900u, version);
    at = 4;
    VARTYPE vt;
    memcpy(&vt, bytes + at, 2);
    EXPECT_EQ(VT_BSTR, vt);
    // Each string is stored as a 2-byte VARTYPE, a 4-byte byte count and then the characters, so
    // the next field starts 6 + count bytes further on.
    memcpy(&count, bytes + at + 2, 4);
    EXPECT_EQ(std::wstring(L"127.0.0.1"), std::wstring(reinterpret_cast<const wchar_t*>(bytes + at + 6)));
    // The string is compared as a null-terminated wide string, so the count includes whatever
    // terminator the writer stored.
    at += 6 + count;
    memcpy(&vt, bytes + at, 2);
    EXPECT_EQ(VT_UI4, vt);
    DWORD port;
    memcpy(&port, bytes + at + 2, 4);
    EXPECT_EQ(40000u, port);
    // A VT_UI4 field has no count: 2 bytes of type plus 4 bytes of value, 6 in all.
    at += 6;
    memcpy(&vt, bytes + at, 2);
    EXPECT_EQ(VT_BSTR, vt);
    EXPECT_EQ(std::wstring(L"11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF-00"),
              std::wstring(reinterpret_cast<const wchar_t*>(bytes + at + 6)));
    GlobalUnlock(memory);

    ComPtr<IQXACommHandlerNetwork> other;
    ASSERT_EQ(S_OK, velmora::ComObject<CQXACommHandlerNetwork>::CreateInstance(
                        __uuidof(IQXACommHandlerNetwork), reinterpret_cast<void**>(other.Receive())));
    ComPtr<IPersistStreamInit> load;
    ASSERT_EQ(S_OK, other.As(&load));
    LARGE_INTEGER zero = {};
    // Save left the stream position at its end, so it must go back to the start or Load would read
    // nothing.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ASSERT_EQ(S_OK, load->Load(stream.Get()));
    velmora::Bstr address, key;
    other->get_Address(address.Receive());
    other->get_PrivateKey(key.Receive());
    VARIANT value;
    other->get_Port(&value);
    // A second, separate object is loaded from the stream, so matching values prove they came from
    // the stream and not from shared state.
    EXPECT_STREQ(L"127.0.0.1", address.Get());
    EXPECT_EQ(40000u, V_UI4(&value));
    EXPECT_STREQ(L"11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF-00", key.Get());
}

// The default key is a setting that only administrators reach; without it the factory key.
TEST(NetworkDefaultKey, ComesFromTheProtectedSettingElseTheFactoryKey) {
    // The value is written under HKEY_LOCAL_MACHINE, so this test needs the rights to write there.
    const wchar_t* kKey = L"SOFTWARE\\Corvella\\Velmora\\Controller";
    const struct { const wchar_t* setting; const char* key; } cases[] = {
        {nullptr, "3C A7 19 E2 5B 04 D8 6F 91 2E C5 7A B3 48 0D 66"},
        {L"10-20-30-40-50-60-70-80-90-A0-B0-C0-D0-E0-F0-01", "10 20 30 40 50 60 70 80 90 A0 B0 C0 D0 E0 F0 01"},
        {L"10-2", "3C A7 19 E2 5B 04 D8 6F 91 2E C5 7A B3 48 0D 66"},  // not a key: the factory one
    };
    for (const auto& c : cases) {
        if (c.setting) {
            // The byte count given to the registry includes the terminating wide null: (length +
            // 1) × sizeof(wchar_t).
            ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, kDefaultPrivateKeyValue, REG_SZ, c.setting,
                                                     static_cast<DWORD>((wcslen(c.setting) + 1) * sizeof(wchar_t))));
        } else {
            // Deleting the value, and ignoring whether it existed, gives the case with no setting.
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, kDefaultPrivateKeyValue);
        }
        BYTE key[16];
        ReadDefaultPrivateKey(key);
        // Text that does not parse as a full key, such as "10-2", falls back to the factory key
        // instead of a partly filled key.
        EXPECT_EQ(c.key, Hex(key, 16)) << (c.setting ? "setting" : "no setting");
    }
    // The value is removed at the end so later tests and runs start with no setting.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, kDefaultPrivateKeyValue);
}

}  // namespace
