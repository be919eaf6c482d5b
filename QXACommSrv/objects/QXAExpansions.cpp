#include "QXAExpansions.h"
#include "ControllerModel.h"
#include "QXAAreas.h"
#include "QXAExpansion.h"

#include <algorithm>

using velmora::ComPtr;

namespace {
constexpr ULONG kExpansionStatusBase = 17;  // frame offset, before the model's own offset
}

HRESULT FillExpansions(IQXACollection* expansions) {
    if (!expansions) return E_POINTER;
    ControllerReply reply;
    RETURN_IF_FAILED(SendControllerRequest(ProcessCommHandler().Get(), true, kSystemStatusRequest,
                                           sizeof kSystemStatusRequest, &reply));
    if (reply.Empty() || reply.IsNak()) return E_FAIL;
    const ModelCapabilities* record = GetModelCapabilities();
    if (!record) return E_FAIL;
    const BYTE* bytes = reply.Bytes();
    // Two bytes per expansion, all of them before the CRC.
    const size_t end = reply.FrameLength() - 2;
    // The expansions follow the areas' modes: an offset that would reach into them (model
    // class 10's 1, with eight areas) is read as starting after them.
    const ULONG first = kExpansionStatusBase +
                        std::max<ULONG>(record->ExpansionStatusOffset, SystemStatusAreaModes(GetModelClass()));
    velmora::ServiceCall own;  // filled and refreshed for the first reader, in whatever process it runs
    for (LONG i = 1; i <= record->ExpansionCount; ++i) {
        const size_t at = first + 2 * static_cast<size_t>(i - 1);
        if (at + 2 > end) break;
        BYTE status[2] = {bytes[at], bytes[at + 1]};
        velmora::Variant existing;
        VARIANT noKey;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        if (expansions->Item(*velmora::Variant(i).Get(), noKey, existing.Get()) == S_OK) {
            ComPtr<IPersistMemory> memory;
            if (SUCCEEDED(V_DISPATCH(existing.Get())->QueryInterface(IID_IPersistMemory, memory.ReceiveVoid())))
                memory->Load(status, sizeof status);
            continue;
        }
        ComPtr<IDispatch> expansion;
        RETURN_IF_FAILED(velmora::ComObject<CQXAExpansion>::CreateInstance(IID_IDispatch, expansion.ReceiveVoid()));
        ComPtr<IPersistMemory> memory;
        if (SUCCEEDED(expansion.As(&memory))) memory->Load(status, sizeof status);
        ComPtr<IPersistPropertyBag> persist;
        ComPtr<IPropertyBag> bag;
        bag.Attach(new (std::nothrow) CPropertyBag());
        if (bag && SUCCEEDED(expansion.As(&persist))) {
            velmora::Variant number(i);
            bag->Write(kPersistedIndex, number.Get());
            bag->Write(kPersistedId, number.Get());
            persist->Load(bag.Get(), nullptr);
        }
        VARIANT item;
        V_VT(&item) = VT_DISPATCH;
        V_DISPATCH(&item) = expansion.Get();
        RETURN_IF_FAILED(expansions->Add(item, noKey));
    }
    return S_OK;
}
