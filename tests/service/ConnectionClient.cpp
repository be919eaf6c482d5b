// A client of the running service in a process of its own that holds connections for a test to
// try to remove: a sink and a script callback on the root object (OnSystemEvent), a sink and a
// callback on the audio zones, a sink on the audio sources.
//   connection_client.exe <ready file> <seconds>
// Once connected it writes "root=<cookie> zones=<cookie> sources=<cookie>" into the ready file,
// then waits until each of its root sink and callback has heard a system event and each of its
// zone sink and callback a volume change of audio zone 2 (or the time is up), prints what it
// heard (HEARD lines), removes its own connections and callbacks and prints
//   UNADVISE root=<hr> zones=<hr> sources=<hr>
// and CLIENT-DONE.
#include <windows.h>
#include <ocidl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "AudioRecorders.h"
#include "EventRecorders.h"
#include "QXACommSrv.h"
#include "com/Holders.h"

using velmora::ComPtr;

namespace {

HRESULT Advise(IUnknown* object, REFIID events, IUnknown* sink, ComPtr<IConnectionPoint>* point, DWORD* cookie) {
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = object->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid());
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(events, point->Receive());
    if (SUCCEEDED(hr)) hr = (*point)->Advise(sink, cookie);
    return hr;
}

VARIANT DispatchValue(IDispatch* value) {
    VARIANT v;
    V_VT(&v) = value ? VT_DISPATCH : VT_NULL;
    if (value) V_DISPATCH(&v) = value;
    return v;
}

bool HeardAll(const std::vector<std::string>& heard) {
    const char* const wanted[] = {"sink OnSystemEvent", "callback client 17", "change 652 zone 2", "callback 652 2"};
    for (const char* w : wanted) {
        bool found = false;
        for (const auto& h : heard) found = found || h == w;
        if (!found) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: connection_client <ready file> <seconds>\n");
        return 2;
    }
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(atoi(argv[2])) * 1000;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int result = 1;
    {
        Heard heard;
        EventSink rootSink(&heard);
        EventCallback rootCallback(&heard, "client");
        ComPtr<_DQXAAudioZoneEvents> zoneSink;
        zoneSink.Attach(new AudioZoneSink(&heard));
        ComPtr<_DQXAAudioSourceEvents> sourceSink;
        sourceSink.Attach(new AudioSourceSink(&heard));
        ComPtr<IDispatch> zoneCallback;
        zoneCallback.Attach(new AudioCallback(&heard));

        ComPtr<IQXAServer> server;
        HRESULT hr = CoCreateInstance(CLSID_QXAServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IQXAServer, server.ReceiveVoid());
        ServerStatus status = ssUnknown;
        while (SUCCEEDED(hr) && status != ssInteractive && GetTickCount64() < end) {
            server->get_Status(&status);
            if (status != ssInteractive) Sleep(100);
        }
        ComPtr<IDispatch> zonesDispatch, sourcesDispatch;
        ComPtr<IQXAAudioZones> zones;
        ComPtr<IQXAAudioSources> sources;
        if (SUCCEEDED(hr)) hr = server->get_AudioZones(zonesDispatch.Receive());
        if (SUCCEEDED(hr)) hr = zonesDispatch.As(&zones);
        if (SUCCEEDED(hr)) hr = server->get_AudioSources(sourcesDispatch.Receive());
        if (SUCCEEDED(hr)) hr = sourcesDispatch.As(&sources);
        // Zone 2's first status read (volume 0) before anything is connected: a change after it
        // is the test's.
        VARIANT two, noKey;
        V_VT(&two) = VT_I4;
        V_I4(&two) = 2;
        V_VT(&noKey) = VT_ERROR;
        V_ERROR(&noKey) = DISP_E_PARAMNOTFOUND;
        velmora::Variant item;
        ComPtr<IQXAAudioZone> zone;
        if (SUCCEEDED(hr)) hr = zones->Item(two, noKey, item.Get());
        if (SUCCEEDED(hr)) hr = V_DISPATCH(item.Get())->QueryInterface(__uuidof(IQXAAudioZone), zone.ReceiveVoid());
        long volume = -1;
        while (SUCCEEDED(hr) && volume != 0 && GetTickCount64() < end) {
            zone->get_VolumeLevel(&volume);
            if (volume != 0) Sleep(100);
        }

        ComPtr<IConnectionPoint> rootPoint, zonesPoint, sourcesPoint;
        DWORD rootCookie = 0, zonesCookie = 0, sourcesCookie = 0;
        if (SUCCEEDED(hr)) hr = Advise(server.Get(), __uuidof(_DQXAServerEvents), &rootSink, &rootPoint, &rootCookie);
        if (SUCCEEDED(hr))
            hr = Advise(zones.Get(), __uuidof(_DQXAAudioZoneEvents), zoneSink.Get(), &zonesPoint, &zonesCookie);
        if (SUCCEEDED(hr))
            hr = Advise(sources.Get(), __uuidof(_DQXAAudioSourceEvents), sourceSink.Get(), &sourcesPoint, &sourcesCookie);
        if (SUCCEEDED(hr)) hr = server->put_OnSystemEvent(DispatchValue(&rootCallback));
        if (SUCCEEDED(hr)) hr = zones->put_OnAudioZoneChange(DispatchValue(zoneCallback.Get()));
        if (FAILED(hr)) {
            printf("ERROR 0x%08lX\n", static_cast<unsigned long>(hr));
        } else {
            {
                std::ofstream ready(argv[1]);
                ready << "root=" << rootCookie << " zones=" << zonesCookie << " sources=" << sourcesCookie << "\n";
            }
            while (!HeardAll(heard.WaitFor(0, 0)) && GetTickCount64() < end) Sleep(50);
            for (const auto& h : heard.WaitFor(0, 0)) printf("HEARD %s\n", h.c_str());
            const HRESULT root = rootPoint->Unadvise(rootCookie), zonesResult = zonesPoint->Unadvise(zonesCookie),
                          sourcesResult = sourcesPoint->Unadvise(sourcesCookie);
            printf("UNADVISE root=0x%08lX zones=0x%08lX sources=0x%08lX\n", static_cast<unsigned long>(root),
                   static_cast<unsigned long>(zonesResult), static_cast<unsigned long>(sourcesResult));
            server->put_OnSystemEvent(DispatchValue(nullptr));
            zones->put_OnAudioZoneChange(DispatchValue(nullptr));
            result = HeardAll(heard.WaitFor(0, 0)) ? 0 : 1;
        }
    }
    CoUninitialize();
    printf("CLIENT-DONE\n");
    fflush(stdout);
    return result;
}
