// The objects of the web page that is being served, as OnStartPage hands them over: the root
// object is one for every page, so several pages may start and end at once; a lock keeps the set
// whole. Nothing is called with the lock held: the objects are fetched before and released after.
#pragma once
#include "AspObjects.h"
#include "QXACommSrv.h"
#include "com/Holders.h"

class AspPageObjects {
public:
    // Takes Request, Response, Server, Session and Application from the page's scripting
    // context; when one of them is missing the page keeps none. E_POINTER for a null context.
    HRESULT Start(IUnknown* context);
    // Lets go of the page's objects.
    void End();
    bool Started();

private:
    struct Objects {
        velmora::ComPtr<IRequest> request;
        velmora::ComPtr<IResponse> response;
        velmora::ComPtr<IServer> server;
        velmora::ComPtr<ISessionObject> session;
        velmora::ComPtr<IApplicationObject> application;
        bool started = false;
    };
    // Swaps `objects` in; the caller's holder gets the old ones and releases them unlocked.
    void Swap(Objects& objects);

    velmora::CritSec lock_;
    Objects objects_;
};
