/* An HTML document that records what is written into it. Written in C: only write() of its long
   interface is ever called, and C lets the other slots stay empty. */
#define COBJMACROS
#include <windows.h>
#include <ole2.h>
#include <mshtml.h>

#include "RecordingDocument.h"

typedef struct {
    IHTMLDocument2 iface;
    LONG refs;
    RecordedWrite record;
    void* context;
} RecordingDocument;

static HRESULT STDMETHODCALLTYPE DocQueryInterface(IHTMLDocument2* self, REFIID riid, void** ppv) {
    if (IsEqualIID(riid, &IID_IUnknown) || IsEqualIID(riid, &IID_IHTMLDocument2)) {
        *ppv = self;
        IHTMLDocument2_AddRef(self);
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}

static ULONG STDMETHODCALLTYPE DocAddRef(IHTMLDocument2* self) {
    return InterlockedIncrement(&((RecordingDocument*)self)->refs);
}

static ULONG STDMETHODCALLTYPE DocRelease(IHTMLDocument2* self) {
    LONG n = InterlockedDecrement(&((RecordingDocument*)self)->refs);
    if (n == 0) HeapFree(GetProcessHeap(), 0, self);
    return n;
}

/* One piece per call; an array of any other shape is recorded as "(bad array)". */
static HRESULT STDMETHODCALLTYPE DocWrite(IHTMLDocument2* self, SAFEARRAY* array) {
    RecordingDocument* doc = (RecordingDocument*)self;
    LONG low = -1, high = -1;
    VARTYPE vt = VT_EMPTY;
    VARIANT* items = NULL;
    int good = array && SafeArrayGetDim(array) == 1 && SUCCEEDED(SafeArrayGetVartype(array, &vt)) &&
               vt == VT_VARIANT && SUCCEEDED(SafeArrayGetLBound(array, 1, &low)) &&
               SUCCEEDED(SafeArrayGetUBound(array, 1, &high)) && low == 0 && high == 0 &&
               SUCCEEDED(SafeArrayAccessData(array, (void**)&items));
    if (good) {
        doc->record(doc->context, V_VT(&items[0]) == VT_BSTR ? V_BSTR(&items[0]) : NULL);
        SafeArrayUnaccessData(array);
    } else {
        doc->record(doc->context, L"(bad array)");
    }
    return S_OK;
}

static IHTMLDocument2Vtbl documentVtbl;

IUnknown* CreateRecordingDocument(RecordedWrite record, void* context) {
    RecordingDocument* doc;
    documentVtbl.QueryInterface = DocQueryInterface;
    documentVtbl.AddRef = DocAddRef;
    documentVtbl.Release = DocRelease;
    documentVtbl.write = DocWrite;
    doc = (RecordingDocument*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *doc);
    if (!doc) return NULL;
    doc->iface.lpVtbl = &documentVtbl;
    doc->refs = 1;
    doc->record = record;
    doc->context = context;
    return (IUnknown*)&doc->iface;
}
