// What the DLL entry points call; the module's code lives in EventraCore so tests can link it.
#pragma once
#include <windows.h>

constexpr UINT IDR_EVENTRA_REGISTRY = 101;

HRESULT EventraRegister();
HRESULT EventraUnregister();
HRESULT EventraGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
