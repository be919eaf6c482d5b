// CQXAServer: what the controller said about itself (model, firmware version, phone number).
//
// The facts and the process-wide model are learned into fresh values and swapped in whole once
// the exchange succeeded, so that readers never see them half-cleared; they are forgotten only
// when the handler changes, since they then describe a controller that is no longer current.
#include "QXAServer.h"
#include "ServiceResources.h"

using namespace velmora;

HRESULT CQXAServer::LearnController() {
    ComPtr<IQXACommHandler> handler = CurrentHandler();
    if (!handler) return S_FALSE;
    ControllerFacts facts;
    ControllerModelState model;
    HRESULT hr = ::RequestSystemInformation(handler.Get(), ServiceResourceModule(), &facts, &model);
    return FAILED(hr) ? hr : StoreLearned(handler.Get(), facts, model, hr);
}

HRESULT CQXAServer::StoreLearned(IQXACommHandler* from, const ControllerFacts& facts, const ControllerModelState& model,
                                 HRESULT hr) {
    CritSecLock lock(state_);
    // A handler change meanwhile makes these facts foreign.
    if (handler_.Get() != from) return E_ABORT;
    facts_ = facts;
    SetControllerModel(model.modelClass, model.record);
    return hr;
}

// Fills in what is not cached yet (a failed start leaves nothing half-learned).
HRESULT CQXAServer::RequestSystemInformation() {
    ComPtr<IQXACommHandler> handler = CurrentHandler();
    if (!handler) return S_FALSE;
    ControllerFacts facts;
    {
        CritSecLock lock(state_);
        facts = facts_;
    }
    if (facts.Complete()) return S_OK;
    ControllerModelState model = GetControllerModel();
    HRESULT hr = ::RequestSystemInformation(handler.Get(), ServiceResourceModule(), &facts, &model);
    return FAILED(hr) ? hr : StoreLearned(handler.Get(), facts, model, hr);
}

void CQXAServer::ForgetController() {
    CritSecLock lock(state_);
    facts_ = ControllerFacts();
    ResetControllerModel();
}

// Model and Version: the cached text; before the object is interactive the unknown-model text;
// otherwise asked of the controller.
HRESULT CQXAServer::GetControllerFact(Bstr ControllerFacts::*field, BSTR* value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    {
        CritSecLock lock(state_);
        if ((facts_.*field).Get()) return (facts_.*field).CopyTo(value);
    }
    if (CurrentStatus() != ssInteractive) {
        *value = SysAllocString(LoadServiceString(kUnknownModelString).c_str());
        return S_OK;
    }
    HRESULT hr = RequestSystemInformation();
    CritSecLock lock(state_);
    (facts_.*field).CopyTo(value);
    return hr;
}

STDMETHODIMP CQXAServer::get_Model(BSTR* value) { return GetControllerFact(&ControllerFacts::model, value); }
STDMETHODIMP CQXAServer::get_Version(BSTR* value) { return GetControllerFact(&ControllerFacts::version, value); }

STDMETHODIMP CQXAServer::get_PhoneNumber(BSTR* value) {
    if (!value) return E_POINTER;
    *value = nullptr;
    bool cached;
    {
        CritSecLock lock(state_);
        cached = facts_.phone.Get() != nullptr;
    }
    if (!cached) RETURN_IF_FAILED(RequestSystemInformation());
    CritSecLock lock(state_);
    return facts_.phone.CopyTo(value);
}

// The setup holds the users' codes: another process reads it as an administrator only.
STDMETHODIMP CQXAServer::get_SystemParametersInfo(VARIANT item, VARIANT* value) {
    RETURN_IF_FAILED(AdministratorsOnly());
    return SetupItem(item, value);
}

HRESULT CQXAServer::SetupItem(const VARIANT& item, VARIANT* value) {
    if (!value) return E_POINTER;
    Variant setup;
    {
        CritSecLock lock(state_);
        VariantCopy(setup.Get(), &systemSetup_);
    }
    return ::SystemParametersInfo(*setup.Get(), item, value);
}
