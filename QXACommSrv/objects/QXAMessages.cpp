/*
 * Keeps the controller's message collection in step with one message-status reply, and clears
 * messages by area. The constructor stops polling for model class 0, and InitCollection sets
 * HasStatus. UpdateItems sends the status request and checks the reply's start byte, its length
 * byte against the model class, and its type. It then gives each message item a two-byte state
 * through IPersistMemory. Clear sends the clear command, then runs UpdateItems over every item
 * without firing events, so the items show the cleared state when it returns.
 */
#include "QXAMessages.h"
#include "ControllerModel.h"

using velmora::ComPtr;

namespace {
// Sent with the area number as first argument and 0 as second.
constexpr BYTE kClearMessageCommand = 0x52;
constexpr ULONG kFirstStatusByte = 4;  // frame offset of d1
}

// The result must equal reply byte 1 or UpdateItems fails; class 3 gives 0x06, so 4 status bytes
// and messages 1 to 16.
BYTE MessageStatusReplyLength(int modelClass) {
    switch (modelClass) {
    case 1: case 2: case 5: case 10: return 0x22;
    case 3: return 0x06;
    case 4: case 7: case 9: return 0x12;
    default: return 0;
    }
}

CQXAMessages::CQXAMessages() {
    // Controllers of class 0 keep no message status: no thread polls them.
    if (GetModelClass() == 0) {
        V_UI4(interval_.Get()) = 0;
        intervalMs_ = 0;
    }
}

HRESULT CQXAMessages::InitCollection() {
    HRESULT hr = IQXACollectionImpl::InitCollection();
    // Any result but S_FALSE sets the flag, failures included.
    if (hr != S_FALSE) hasStatus_ = VARIANT_TRUE;
    return hr;
}

HRESULT CQXAMessages::UpdateItems(VARIANT_BOOL, ULONG, VARIANT_BOOL) {
    if (!ProcessRootServer()) return E_UNEXPECTED;
    ControllerReply reply;
    RETURN_IF_FAILED(SendControllerRequest(ProcessCommHandler().Get(), true, kMessageStatusRequest,
                                           sizeof kMessageStatusRequest, &reply));
    const BYTE length = MessageStatusReplyLength(GetModelClass());
    const BYTE* bytes = reply.Bytes();
    if (!bytes || length == 0 || bytes[0] != kMessageStart || bytes[1] != length || bytes[2] != cmtMessageStatus)
        return E_FAIL;
    // Status bytes from d1 up to the CRC: four messages a byte, two bits each, message 1 highest.
    const ULONG statusBytes = length - 2u;
    velmora::ServiceCall own;  // the collection's own refresh
    std::shared_ptr<const CollectionItems> items = Items();
    for (const auto& item : *items) {
        const LONG id = collection_detail::ElementId(item.Get());
        // With 4 status bytes, ids 1 to 16 pass; id 17 gives 16 / 4 = 4 and is skipped.
        if (id < 1 || static_cast<ULONG>(id - 1) / 4 >= statusBytes) continue;
        const ULONG m = static_cast<ULONG>(id - 1);
        // For id 6: m = 5, byte 4 + 1 = 5, shift (3 - 1) * 2 = 4, so bits 5 and 4 of that byte.
        const BYTE bits = static_cast<BYTE>(bytes[kFirstStatusByte + m / 4] >> ((3 - m % 4) * 2));
        // Bits 01 give {0xFF, 0xFF}; bits 10 give {0x00, 0x00}.
        BYTE state[2] = {static_cast<BYTE>(bits & 1 ? 0xFF : 0x00), static_cast<BYTE>(bits & 2 ? 0x00 : 0xFF)};
        ComPtr<IPersistMemory> memory;
        if (FAILED(item->QueryInterface(IID_IPersistMemory, memory.ReceiveVoid()))) continue;
        // The first failed load ends the loop, yet the method still returns S_OK.
        if (FAILED(memory->Load(state, sizeof state))) break;
    }
    return S_OK;
}

STDMETHODIMP CQXAMessages::get_HasStatus(VARIANT_BOOL* hasStatus) {
    if (!hasStatus) return E_POINTER;
    *hasStatus = hasStatus_;
    return S_OK;
}

STDMETHODIMP CQXAMessages::Clear(VARIANT area) {
    BYTE number = 0;
    // VT_ERROR marks an omitted argument, and area 0 is sent.
    if (V_VT(&area) != VT_ERROR) {
        // An area number is a byte; anything else is refused rather than cut.
        velmora::Variant value;
        // A value that does not fit a byte, such as 300, returns the conversion error before any
        // command is sent.
        RETURN_IF_FAILED(VariantChangeType(value.Get(), &area, 0, VT_UI1));
        number = V_UI1(value.Get());
    }
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), kClearMessageCommand, number, 0));
    return UpdateItems(VARIANT_TRUE, collection_detail::kEveryItem, VARIANT_FALSE);
}
