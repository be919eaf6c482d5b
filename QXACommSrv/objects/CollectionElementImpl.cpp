// The element operations that need no class: the name upload and the placeholder element.
#include "CollectionElementImpl.h"
#include "ControllerMessage.h"
#include "PropertyBag.h"
#include "QXACollectionElement.h"
#include "QXAServer.h"
#include "ServiceResources.h"

#include <cstring>
#include <new>

using velmora::ComPtr;

namespace {

constexpr UINT kPlaceholderNameString = 103;
// The name text field: 16 bytes for zones and messages, 13 for the other kinds.
constexpr ULONG kLongNameField = 16;
constexpr ULONG kShortNameField = 13;

// An unknown name type gives 0, and both callers then refuse the name: BuildNameUploadRequest
// returns E_FAIL, and SetNameOnController skips its length check so that the refusal comes from
// the builder.
ULONG NameFieldSize(BYTE nameType) {
    switch (nameType) {
    case 1: case 7: return kLongNameField;
    case 2: case 3: case 4: case 5: case 6: case 8: case 9: return kShortNameField;
    default: return 0;
    }
}

}  // namespace

HRESULT BuildNameUploadRequest(BYTE nameType, ULONG number, BSTR name, BYTE** message, ULONG* size) {
    if (!message || !size) return E_POINTER;
    *message = nullptr;
    *size = 0;
    if (!name) return E_FAIL;
    const ULONG field = NameFieldSize(nameType);
    if (field == 0) return E_FAIL;
    // Numbers from 256 up take two bytes, high byte first. For example, 300 is sent as 0x01 0x2C,
    // and 5 as the single byte 0x05.
    const bool wideNumber = number >= 256;
    // start, length, type, name type, number (1 or 2 bytes), text, CRC
    const ULONG total = 4 + (wideNumber ? 2 : 1) + field + 2;
    // The frame is zero-filled, so a short name leaves the rest of its text field zero. Example: a
    // 16-byte field with a two-byte number gives 4+2+16+2 = 24 bytes.
    BYTE* frame = new (std::nothrow) BYTE[total]();
    if (!frame) return E_OUTOFMEMORY;
    ULONG at = 0;
    frame[at++] = kMessageStart;
    frame[at++] = static_cast<BYTE>(total - kFrameOverhead);
    frame[at++] = cmtNameData;
    frame[at++] = nameType;
    if (wideNumber) frame[at++] = static_cast<BYTE>(number >> 8);
    frame[at++] = static_cast<BYTE>(number);

    // The text in the thread's ANSI code page, cut to leave room for the terminating zero.
    const int length = static_cast<int>(SysStringLen(name));
    if (length > 0) {
        int bytes = WideCharToMultiByte(CP_THREAD_ACP, 0, name, length, nullptr, 0, nullptr, nullptr);
        char* text = bytes > 0 ? new (std::nothrow) char[bytes] : nullptr;
        if (!text || WideCharToMultiByte(CP_THREAD_ACP, 0, name, length, text, bytes, nullptr, nullptr) != bytes) {
            delete[] text;
            delete[] frame;
            return E_OUTOFMEMORY;
        }
        // At most field-1 bytes are copied, so a longer text is cut and the field's last byte
        // stays free for the zero written below.
        std::memcpy(frame + at, text, bytes < static_cast<int>(field) ? bytes : field - 1);
        delete[] text;
    }
    frame[at + field - 1] = 0;
    // The CRC is written last, once every other byte is in place.
    SetMessageCrc(frame, total);
    *message = frame;
    *size = total;
    return S_OK;
}

HRESULT SetNameOnController(BYTE nameType, ULONG number, BSTR newName) {
    const ULONG field = NameFieldSize(nameType);
    // A name longer than its kind allows is refused, not cut.
    if (field != 0 && SysStringLen(newName) > field) return E_FAIL;
    BYTE* message = nullptr;
    ULONG size = 0;
    RETURN_IF_FAILED(BuildNameUploadRequest(nameType, number, newName, &message, &size));
    ControllerReply reply;
    HRESULT hr = SendControllerRequest(ProcessCommHandler().Get(), true, message, size, &reply);
    // The request buffer is freed whether or not the exchange succeeded.
    delete[] message;
    if (FAILED(hr)) return hr;
    // A reply that arrives but is not an acknowledgement means the controller did not take the
    // name.
    return reply.IsAck() ? hr : CO_E_NOT_SUPPORTED;
}

HRESULT CreatePlaceholderElement(IQXACollectionElement** element) {
    if (!element) return E_POINTER;
    *element = nullptr;
    ComPtr<IQXACollectionElement> created;
    RETURN_IF_FAILED(velmora::ComObject<CQXACollectionElement>::CreateInstance(__uuidof(IQXACollectionElement),
                                                                              created.ReceiveVoid()));
    created.CopyTo(element);
    ComPtr<IPersistPropertyBag> persist;
    // An element without IPersistPropertyBag is handed back as it is, without a name.
    if (FAILED(created.As(&persist))) return S_OK;

    CPropertyBag* bag = new (std::nothrow) CPropertyBag();
    if (!bag) return E_OUTOFMEMORY;
    velmora::Variant name, zero;
    V_VT(name.Get()) = VT_BSTR;
    V_BSTR(name.Get()) = SysAllocString(LoadServiceString(kPlaceholderNameString).c_str());
    V_VT(zero.Get()) = VT_I4;
    V_I4(zero.Get()) = 0;
    IPropertyBag* values = bag;
    // The placeholder gets its name from the service's string resources and 0 as both its id and
    // its index.
    values->Write(kPersistedName, name.Get());
    values->Write(kPersistedId, zero.Get());
    values->Write(kPersistedIndex, zero.Get());
    HRESULT hr;
    {
        // The service's own element, whoever's call made the root object.
        velmora::ServiceCall own;
        // The element has already been handed to the caller, and the result of this load is what
        // the function returns.
        hr = persist->Load(values, nullptr);
    }
    values->Release();
    return hr;
}
