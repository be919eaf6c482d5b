/*
 * Helpers that the element classes share to turn script arguments into bytes, reach the root
 * server's collections and follow a controller command with a refresh of the element.
 * GetRootCollection is the common entry: it asks the process's root server for one collection
 * property and queries the result for IQXACollection. The refresh, search and lookup helpers all
 * start from it. FindPositionById scans positions 1 to Count through the file-local ItemHasId,
 * while ReadSetupItemOf packs an object number and a kind into one integer for the root's
 * SetupItem.
 */
#include "ElementCommands.h"
#include "ControllerMessage.h"
#include "QXAServer.h"

using velmora::ComPtr;

// A conversion that fails, such as 300, which does not fit a byte, returns its error and leaves
// *value unset.
HRESULT OptionalByteArgument(const VARIANT& argument, BYTE missing, BYTE* value) {
    if (!IsArgumentGiven(argument)) {
        *value = missing;
        return S_OK;
    }
    velmora::Variant converted;
    RETURN_IF_FAILED(VariantChangeType(converted.Get(), const_cast<VARIANT*>(&argument), 0, VT_UI1));
    *value = V_UI1(converted.Get());
    return S_OK;
}

// Built in the VT_ERROR form that IsArgumentGiven reads as left out, so Item sees this argument as
// not given.
VARIANT NoKey() {
    VARIANT key;
    VariantInit(&key);
    V_VT(&key) = VT_ERROR;
    V_ERROR(&key) = DISP_E_PARAMNOTFOUND;
    return key;
}

HRESULT GetRootCollection(RootCollection which, ComPtr<IQXACollection>* collection) {
    ComPtr<IQXAServer> root = ProcessRootServer();
    if (!root) return E_UNEXPECTED;
    ComPtr<IDispatch> dispatch;
    HRESULT hr = E_UNEXPECTED;
    // A value outside these cases keeps hr at E_UNEXPECTED.
    switch (which) {
    case RootCollection::Areas: hr = root->get_Areas(dispatch.Receive()); break;
    case RootCollection::Zones: hr = root->get_Zones(dispatch.Receive()); break;
    case RootCollection::Messages: hr = root->get_Messages(dispatch.Receive()); break;
    case RootCollection::Units: hr = root->get_Units(dispatch.Receive()); break;
    case RootCollection::Thermostats: hr = root->get_Thermostats(dispatch.Receive()); break;
    case RootCollection::TemperatureSensors: hr = root->get_TemperatureSensors(dispatch.Receive()); break;
    case RootCollection::Buttons: hr = root->get_Buttons(dispatch.Receive()); break;
    case RootCollection::Codes: hr = root->get_Codes(dispatch.Receive()); break;
    case RootCollection::AudioSources: hr = root->get_AudioSources(dispatch.Receive()); break;
    case RootCollection::AudioZones: hr = root->get_AudioZones(dispatch.Receive()); break;
    }
    RETURN_IF_FAILED(hr);
    // A getter that succeeds but hands back no object is still treated as a failure.
    if (!dispatch) return E_UNEXPECTED;
    return dispatch.As(collection);
}

HRESULT RefreshInRootCollection(RootCollection which, ULONG index) {
    ComPtr<IQXACollection> collection;
    RETURN_IF_FAILED(GetRootCollection(which, &collection));
    // The service's own refresh, also when a client in another process sent the command.
    velmora::ServiceCall own;
    return collection->Update(VARIANT_TRUE, index);
}

HRESULT CommandThenRefresh(BYTE command, BYTE parameter1, USHORT id, DWORD pauseMs, RootCollection which,
                           ULONG index) {
    RETURN_IF_FAILED(SendControllerCommand(ProcessCommHandler().Get(), command, parameter1, id));
    // The controller takes a moment to apply some commands before its status shows them.
    if (pauseMs) Sleep(pauseMs);
    return RefreshInRootCollection(which, index);
}

namespace {

bool ItemHasId(IQXACollection* collection, ULONG position, USHORT id) {
    velmora::Variant item;
    VARIANT at;
    VariantInit(&at);
    V_VT(&at) = VT_I4;
    V_I4(&at) = static_cast<LONG>(position);
    // Only an exact S_OK counts, so the placeholder that Item gives with S_FALSE never matches; an
    // ID that is not VT_I4 does not match either.
    if (collection->Item(at, NoKey(), item.Get()) != S_OK || item.Type() != VT_DISPATCH || !V_DISPATCH(item.Get()))
        return false;
    ComPtr<IQXACollectionElement> element;
    if (FAILED(V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXACollectionElement), element.ReceiveVoid())))
        return false;
    velmora::Variant number;
    return SUCCEEDED(element->get_ID(number.Get())) && number.Type() == VT_I4 && V_I4(number.Get()) == id;
}

}  // namespace

HRESULT FindPositionById(IQXACollection* collection, USHORT id, ULONG hint, ULONG* position) {
    *position = 0;
    long count = 0;
    RETURN_IF_FAILED(collection->get_Count(&count));
    // With hint 4 and a matching element at position 4, the scan never runs; a hint of 0 or one
    // above Count is ignored.
    if (hint >= 1 && hint <= static_cast<ULONG>(count) && ItemHasId(collection, hint, id)) {
        *position = hint;
        return S_OK;
    }
    for (long i = 1; i <= count; ++i) {
        // The hint was already tried, so the scan skips it.
        if (static_cast<ULONG>(i) != hint && ItemHasId(collection, static_cast<ULONG>(i), id)) {
            *position = static_cast<ULONG>(i);
            return S_OK;
        }
    }
    return S_FALSE;
}

HRESULT FindInRootCollection(RootCollection which, USHORT id, VARIANT* item) {
    VariantInit(item);
    ComPtr<IQXACollection> collection;
    RETURN_IF_FAILED(GetRootCollection(which, &collection));
    VARIANT number;
    VariantInit(&number);
    V_VT(&number) = VT_I4;
    V_I4(&number) = id;
    return collection->Item(number, number, item);
}

HRESULT ReadSetupItemOf(USHORT number, USHORT kind, VARIANT* value) {
    ComPtr<IQXAServer> root = ProcessRootServer();
    if (!root) return E_UNEXPECTED;
    VARIANT item;
    VariantInit(&item);
    V_VT(&item) = VT_I4;
    // The high word holds the 0-based object number and the low word the kind: number 3 with kind
    // 5 gives (2 << 16) | 5 = 0x00020005.
    V_I4(&item) = static_cast<LONG>((static_cast<ULONG>(static_cast<USHORT>(number - 1)) << 16) | kind);
    return static_cast<CQXAServer*>(root.Get())->SetupItem(item, value);
}
