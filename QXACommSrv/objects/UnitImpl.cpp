// The parts of the unit template that do not depend on the class.
#include "UnitImpl.h"
#include "ControllerModel.h"
#include "ElementCommands.h"
#include "QXAServer.h"

#include <cwchar>

using velmora::ComPtr;

BOOL UnitsHaveAudioSystem() {
    velmora::Variant present;
    // A failed read, or a value that is not VT_BOOL, counts as no audio system.
    if (FAILED(ReadSetupItemOf(1, sikHasAudioSystem, present.Get())) || present.Type() != VT_BOOL) return FALSE;
    return V_BOOL(present.Get()) != VARIANT_FALSE;
}

HRESULT FormatTimeRemaining(USHORT seconds, VARIANT* text) {
    if (!text) return E_POINTER;
    VariantInit(text);
    wchar_t buffer[16];
    // Example: 3725 seconds gives "01:02:05"; the largest value, 65535, gives "18:12:15", which
    // fits the buffer.
    swprintf(buffer, 16, L"%02u:%02u:%02u", seconds / 3600u, seconds / 60u % 60u, seconds % 60u);
    BSTR s = SysAllocString(buffer);
    if (!s) return E_OUTOFMEMORY;
    V_VT(text) = VT_BSTR;
    V_BSTR(text) = s;
    return S_OK;
}

HRESULT SendUnitCommand(USHORT id, ULONG index, BYTE command, BYTE parameter1, ULONG parameter2) {
    // Unit 0 sends nothing and refreshes nothing.
    if (id == 0) return E_FAIL;
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), command, parameter1, parameter2));
    // This runs only when the send succeeded, and its result is what the caller receives.
    return RefreshInRootCollection(RootCollection::Units, index);
}
