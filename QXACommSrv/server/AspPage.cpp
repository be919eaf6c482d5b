/*
 * Gathers a page's five server objects from its scripting context, or none at all, and swaps them
 * in under a lock. The set being replaced is released outside the lock.
 */
#include "AspPage.h"

HRESULT AspPageObjects::Start(IUnknown* context) {
    if (!context) return E_POINTER;
    Objects page;
    velmora::ComPtr<IScriptingContext> scripting;
    const bool whole = SUCCEEDED(context->QueryInterface(IID_IScriptingContext, scripting.ReceiveVoid())) &&
                       SUCCEEDED(scripting->get_Request(page.request.Receive())) &&
                       SUCCEEDED(scripting->get_Response(page.response.Receive())) &&
                       SUCCEEDED(scripting->get_Server(page.server.Receive())) &&
                       SUCCEEDED(scripting->get_Session(page.session.Receive())) &&
                       SUCCEEDED(scripting->get_Application(page.application.Receive()));
    if (!whole) page = Objects();
    page.started = whole;
    Swap(page);
    // Returns S_OK even when an object is missing; only Started() tells a whole set from an empty
    // one.
    return S_OK;
}

void AspPageObjects::End() {
    Objects none;
    Swap(none);
}

bool AspPageObjects::Started() {
    velmora::CritSecLock lock(lock_);
    return objects_.started;
}

void AspPageObjects::Swap(Objects& objects) {
    velmora::CritSecLock lock(lock_);
    std::swap(objects_, objects);
}
