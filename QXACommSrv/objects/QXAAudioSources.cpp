#include "QXAAudioSources.h"
#include "AtomicRequestLock.h"
#include "ControllerMessage.h"
#include "QXAServer.h"

using velmora::ComPtr;

// The link is held for the whole exchange, so no other request falls between a record and its
// acknowledgement. The exchange ends at the controller's end (ACK, end of data or NAK), after
// kMaxMetadataRecords records, or when the collection is asked to stop; the controller drops a
// download that the next request does not acknowledge.
HRESULT CQXAAudioSources::UpdateItem(USHORT number, IDispatch* item) {
    if (!ProcessRootServer()) return E_UNEXPECTED;
    if (StopRequested()) return S_FALSE;
    ComPtr<IPersistMemory> memory;
    RETURN_IF_FAILED(item->QueryInterface(IID_IPersistMemory, memory.ReceiveVoid()));
    velmora::ServiceCall own;  // the collection's own refresh, also for a client's New
    ComPtr<IQXACommHandler> handler = ProcessCommHandler();
    BYTE request[6] = {kMessageStart, 0x02, cmtRequestAudioSourceMetadata, static_cast<BYTE>(number)};
    SetMessageCrc(request, sizeof request);
    AtomicRequest exchange(handler.Get());
    ControllerReply reply;
    HRESULT hr = SendControllerRequest(handler.Get(), false, request, sizeof request, &reply);
    for (ULONG records = 0; SUCCEEDED(hr); ++records) {
        if (reply.Empty()) return E_UNEXPECTED;
        if (reply.IsAck() || reply.IsEndOfData() || reply.IsNak()) break;
        if (records == kMaxMetadataRecords || StopRequested()) return S_FALSE;
        memory->Load(const_cast<BYTE*>(reply.Bytes()) + 3, reply.Bytes()[1]);
        hr = SendControllerRequest(handler.Get(), false, kAckFrame, sizeof kAckFrame, &reply);
    }
    return hr;
}
