/*
 * Wraps a CNG AES provider in ECB mode with a single 128-bit key, transforming whole blocks in
 * place. SetKey opens the provider on first use, keeps it across keys and replaces any earlier
 * key. Encrypt and Decrypt share Transform, which needs a key first. Reset, also run by the
 * destructor, drops the key and then closes the provider.
 */
#include "AesCipher.h"

namespace {

HRESULT FromStatus(NTSTATUS status) {
    // Every non-negative NTSTATUS, informational ones included, counts as success.
    return status >= 0 ? S_OK : HRESULT_FROM_NT(status);
}

}  // namespace

AesCipher::~AesCipher() { Reset(); }

void AesCipher::Reset() {
    DropKey();
    if (algorithm_) BCryptCloseAlgorithmProvider(algorithm_, 0);
    algorithm_ = nullptr;
}

void AesCipher::DropKey() {
    if (key_) BCryptDestroyKey(key_);
    key_ = nullptr;
}

HRESULT AesCipher::SetKey(const BYTE (&key)[16]) {
    DropKey();
    if (!algorithm_) {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        HRESULT hr = FromStatus(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0));
        if (FAILED(hr)) return hr;
        hr = FromStatus(BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE,
                                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                                          sizeof(BCRYPT_CHAIN_MODE_ECB), 0));
        if (FAILED(hr)) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
            return hr;
        }
        algorithm_ = algorithm;
    }
    return FromStatus(BCryptGenerateSymmetricKey(algorithm_, &key_, nullptr, 0, const_cast<PUCHAR>(key), 16, 0));
}

HRESULT AesCipher::Encrypt(BYTE* bytes, size_t length) { return Transform(bytes, length, true); }

HRESULT AesCipher::Decrypt(BYTE* bytes, size_t length) { return Transform(bytes, length, false); }

HRESULT AesCipher::Transform(BYTE* bytes, size_t length, bool encrypt) {
    if (!key_) return E_UNEXPECTED;
    // For example, 32 bytes are two blocks, 20 bytes give E_INVALIDARG, and 0 bytes return S_OK
    // without calling CNG.
    if (length % kAesBlockSize != 0 || length > 0xFFFFFFFFu) return E_INVALIDARG;
    if (length == 0) return S_OK;
    ULONG done = 0;
    const ULONG n = static_cast<ULONG>(length);
    // No IV and no padding; the output is written over the input.
    NTSTATUS status = encrypt ? BCryptEncrypt(key_, bytes, n, nullptr, nullptr, 0, bytes, n, &done, 0)
                              : BCryptDecrypt(key_, bytes, n, nullptr, nullptr, 0, bytes, n, &done, 0);
    if (status < 0) return FromStatus(status);
    return done == n ? S_OK : E_FAIL;
}
