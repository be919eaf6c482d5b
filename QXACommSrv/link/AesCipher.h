// The network link's cipher holder: AES-128 in ECB mode from the platform's BCrypt provider.
//
// The key schedules live in the provider's key object; SetKey replaces it. Blocks are
// transformed in place, whole 16-byte blocks only.
#pragma once
#include <windows.h>
#include <bcrypt.h>
#include <cstddef>

constexpr size_t kAesBlockSize = 16;

class AesCipher {
public:
    AesCipher() = default;
    ~AesCipher();
    AesCipher(const AesCipher&) = delete;
    AesCipher& operator=(const AesCipher&) = delete;

    // Opens the provider on first use and makes a new key from the 16 bytes.
    HRESULT SetKey(const BYTE (&key)[16]);
    bool HasKey() const { return key_ != nullptr; }
    // Drops the key and the provider.
    void Reset();
    // `length` must be a multiple of the block size. E_UNEXPECTED without a key.
    HRESULT Encrypt(BYTE* bytes, size_t length);
    HRESULT Decrypt(BYTE* bytes, size_t length);

private:
    HRESULT Transform(BYTE* bytes, size_t length, bool encrypt);
    void DropKey();

    BCRYPT_ALG_HANDLE algorithm_ = nullptr;
    BCRYPT_KEY_HANDLE key_ = nullptr;
};
