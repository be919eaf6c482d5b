// CQXAServerExtensions: the in-process extensions listed under the Server Extensions registry
// key, made and started when the collection is made, told every status change of the root
// object, and stopped when the collection ends.
#pragma once
#include "QXACommSrv.h"
#include "com/ComObject.h"
#include "com/Dispatch.h"
#include "PlainCollectionImpl.h"

constexpr wchar_t kServerExtensionsKey[] = L"SOFTWARE\\Corvella\\Velmora\\Server Extensions";

class CQXAServerExtensions : public velmora::ComObjectRoot,
                             public ICollectionImpl<CQXAServerExtensions, IQXAServerExtensions,
                                                    IQXAServerExtension> {
public:
    BEGIN_COM_MAP(CQXAServerExtensions)
        COM_INTERFACE(IQXAServerExtensions)
        COM_INTERFACE2(ICollection, IQXAServerExtensions)
        COM_INTERFACE2(IDispatch, IQXAServerExtensions)
    END_COM_MAP()

    // Loads and starts the listed extensions. A missing key fails with the registry's error; an
    // extension whose Start fails ends the loading with E_FAIL, and the ones started so far are
    // stopped as the object ends.
    HRESULT FinalConstruct();
    // Each extension in list order gets Stop, then is released.
    void FinalRelease();

    STDMETHODIMP Item(VARIANT index, VARIANT key, VARIANT* item) override;

    // Every extension in list order hears of the status; their answers do not matter. The list
    // does not change after loading, so no lock is taken.
    void NotifyStatusChange(ServerStatus status);

private:
    // S_FALSE for a name that is no class identifier or a class that cannot be made.
    HRESULT LoadExtension(const wchar_t* name, IQXAServer* root);
};

// Makes the collection (loading the extensions) as the root object's Extensions entry.
HRESULT CreateServerExtensions(IDispatch** out);
// Status delivery to the extensions of a collection CreateServerExtensions made.
void NotifyServerExtensions(IDispatch* extensions, ServerStatus status);
