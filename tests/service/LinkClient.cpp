// A client of the running service in a process of its own that keeps the link busy, through
// IDispatch as a script would:
//   link_client.exe lease <ready file> <seconds> <threads>
//     each thread takes the current handler's BeginAtomicRequest again and again and never ends
//     it: a client that would keep the link to itself;
//   link_client.exe read <ready file> <seconds>
//     reads the root object's BatteryLevel (the controller's system status) in a loop.
// Creates the ready file once the first lease is had (or the first read is done), and ends when
// the time is up or its ready file has gone again; then prints "TAKEN=<n> REFUSED=<n>" (leases)
// or "READS=<n> FAILED=<n>", and CLIENT-DONE.
#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> succeeded{0}, failed{0};

HRESULT Call(IDispatch* object, const wchar_t* name, WORD kind, VARIANT* result) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    DISPPARAMS none = {};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &none, result, nullptr, nullptr);
}

IDispatch* RootObject() {
    CLSID clsid;
    IDispatch* root = nullptr;
    if (FAILED(CLSIDFromProgID(L"Nerova.QXAServer", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, reinterpret_cast<void**>(&root))))
        return nullptr;
    return root;
}

std::atomic<bool> marking{false}, marked{false};

void MarkReady(const std::string& ready) {
    if (marking.exchange(true)) return;
    HANDLE file = CreateFileA(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    marked = true;
}

bool GoOn(ULONGLONG until, const std::string& ready) {
    return GetTickCount64() < until && (!marked || GetFileAttributesA(ready.c_str()) != INVALID_FILE_ATTRIBUTES);
}

void Lease(IDispatch* handler, ULONGLONG until, const std::string& ready) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (GoOn(until, ready)) {
        VARIANT result;
        VariantInit(&result);
        if (SUCCEEDED(Call(handler, L"BeginAtomicRequest", DISPATCH_METHOD, &result))) {
            ++succeeded;
            MarkReady(ready);
        } else {
            ++failed;
        }
        VariantClear(&result);
        Sleep(10);
    }
    CoUninitialize();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (strcmp(argv[1], "lease") && strcmp(argv[1], "read"))) {
        fprintf(stderr, "usage: link_client lease|read <ready file> <seconds> [threads]\n");
        return 2;
    }
    const bool lease = !strcmp(argv[1], "lease");
    const std::string ready = argv[2];
    const ULONGLONG until = GetTickCount64() + strtoul(argv[3], nullptr, 10) * 1000ull;
    const int threads = argc > 4 ? atoi(argv[4]) : 1;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IDispatch* root = RootObject();
    if (!root) {
        printf("NO-ROOT-OBJECT\n");
        CoUninitialize();
        return 1;
    }
    if (lease) {
        VARIANT handler;
        VariantInit(&handler);
        HRESULT hr = Call(root, L"CommunicationsHandler", DISPATCH_PROPERTYGET, &handler);
        if (FAILED(hr) || V_VT(&handler) != VT_DISPATCH || !V_DISPATCH(&handler)) {
            printf("NO-HANDLER 0x%08lX\n", static_cast<unsigned long>(hr));
        } else {
            std::vector<std::thread> takers;
            for (int i = 0; i < threads; ++i) takers.emplace_back(Lease, V_DISPATCH(&handler), until, ready);
            for (auto& t : takers) t.join();
        }
        VariantClear(&handler);
        printf("TAKEN=%ld REFUSED=%ld\n", succeeded.load(), failed.load());
    } else {
        while (GoOn(until, ready)) {
            VARIANT level;
            VariantInit(&level);
            if (SUCCEEDED(Call(root, L"BatteryLevel", DISPATCH_PROPERTYGET, &level))) {
                ++succeeded;
                MarkReady(ready);
            } else {
                ++failed;
                Sleep(10);  // a link away answers at once: no need to ask that often
            }
            VariantClear(&level);
        }
        printf("READS=%ld FAILED=%ld\n", succeeded.load(), failed.load());
    }
    printf("CLIENT-DONE\n");
    fflush(stdout);
    root->Release();
    CoUninitialize();
    return 0;
}
