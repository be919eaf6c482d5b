// Destinations of the XML output for tests: a page response and an HTML document that record each
// piece they are given, and memory streams.
#pragma once
#include "AspObjects.h"
#include "QXACommSrv.h"
#include "RecordingDocument.h"
#include "com/Holders.h"

#include <functional>
#include <string>
#include <vector>

using Pieces = std::vector<std::string>;

inline std::string Ascii(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// The platform's response interface with every member but Write refused: what the object model
// asks of a page's response is Write alone.
class ResponseStubs : public IResponse {
public:
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP get_Buffer(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Buffer(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_ContentType(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_ContentType(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_Expires(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Expires(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_ExpiresAbsolute(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP put_ExpiresAbsolute(DATE) override { return E_NOTIMPL; }
    STDMETHODIMP get_Cookies(IRequestDictionary**) override { return E_NOTIMPL; }
    STDMETHODIMP get_Status(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Status(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP Add(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddHeader(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AppendToLog(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP BinaryWrite(VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP Clear() override { return E_NOTIMPL; }
    STDMETHODIMP End() override { return E_NOTIMPL; }
    STDMETHODIMP Flush() override { return E_NOTIMPL; }
    STDMETHODIMP Redirect(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP WriteBlock(short) override { return E_NOTIMPL; }
    STDMETHODIMP IsClientConnected(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP get_CharSet(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_CharSet(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP Pics(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_CacheControl(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_CacheControl(BSTR) override { return E_NOTIMPL; }
};

// A response that records the text of each Write; anything but a string is "(not a string)".
// `failWith` makes every Write fail with that result after recording it; `duringWrite` runs in
// every Write, as whatever a page does meanwhile. It answers the platform's response identifier.
class RecordingResponse : public ResponseStubs {
public:
    Pieces pieces;
    HRESULT failWith = S_OK;
    std::function<void()> duringWrite;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IResponse)) {
            *ppv = static_cast<IResponse*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the test's stack.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Write(VARIANT text) override {
        pieces.push_back(V_VT(&text) == VT_BSTR ? Ascii(V_BSTR(&text)) : "(not a string)");
        if (duringWrite) duringWrite();
        return failWith;
    }
};

// An HTML document (see RecordingDocument.c) with its pieces.
class DocumentRecorder {
public:
    DocumentRecorder() { document_.Attach(CreateRecordingDocument(&DocumentRecorder::Record, this)); }
    IUnknown* Get() const { return document_.Get(); }
    Pieces pieces;

private:
    static void Record(void* self, const wchar_t* text) {
        static_cast<DocumentRecorder*>(self)->pieces.push_back(text ? Ascii(text) : "(not a string)");
    }
    velmora::ComPtr<IUnknown> document_;
};

// The whole content of a memory stream as text.
inline std::string StreamText(IStream* stream) {
    STATSTG stat = {};
    stream->Stat(&stat, STATFLAG_NONAME);
    std::string bytes(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
    LARGE_INTEGER zero = {};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    ULONG got = 0;
    if (!bytes.empty()) stream->Read(&bytes[0], static_cast<ULONG>(bytes.size()), &got);
    return bytes;
}

inline velmora::ComPtr<IStream> NewMemoryStream() {
    velmora::ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
    return stream;
}

// A VARIANT that holds an object without owning it.
inline VARIANT ObjectArgument(IUnknown* object) {
    VARIANT v;
    V_VT(&v) = VT_UNKNOWN;
    V_UNKNOWN(&v) = object;
    return v;
}
