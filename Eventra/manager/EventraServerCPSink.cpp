/*
 * Passes each system event from the root object's connection point to the manager's rule
 * evaluation on the calling thread, while a log event is only checked for its interface.
 */
#include "EventraServerCPSink.h"
#include "EventManager.h"

using velmora::ComPtr;

CEventraServerCPSink::CEventraServerCPSink(IUnknown* server, CEventManager* manager, IUnknown* managerUnknown)
    : CServerCPSink(server), manager_(manager), managerRef_(managerUnknown) {}

STDMETHODIMP CEventraServerCPSink::OnEvent(IDispatch* event) {
    if (!event) return E_POINTER;
    ComPtr<IQXAEvent> logEvent;
    // The query's result is what the call returns; nothing else is done with the event.
    return event->QueryInterface(IID_IQXAEvent, logEvent.ReceiveVoid());
}

STDMETHODIMP CEventraServerCPSink::OnSystemEvent(IDispatch* event) {
    if (!event) return E_POINTER;
    ComPtr<IQXASystemEvent> systemEvent;
    RETURN_IF_FAILED(event->QueryInterface(IID_IQXASystemEvent, systemEvent.ReceiveVoid()));
    return manager_->EvaluateRules(systemEvent.Get());
}
