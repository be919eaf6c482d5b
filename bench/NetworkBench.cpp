// The network-link benchmark (bench/network.sh runs it): the round trip of a status request
// through the network handler (encrypted session, the shipped handler code) against the
// simulator's network side, beside the floor: a bare datagram echoed by the same simulator
// socket to a plain socket of this program. Times are per round trip, µs.
//   network_bench --port <udp port> --runs <n> --count <requests per run>
#include <winsock2.h>
#include "CommHandlerNetwork.h"
#include "BenchClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

extern const char kBenchProgram[] = "network_bench";

namespace {

// The simulator's echo packet: sent back as it came, by the socket that serves the sessions.
constexpr BYTE kEchoType = 0x7E;
const BYTE kStatusRequest[5] = {0x5A, 0x01, 0x13, 0x40, 0x5D};
constexpr wchar_t kBenchKey[] = L"5A-17-C3-08-E4-92-6D-B1-0F-73-A8-2C-D5-49-E6-1B";

struct Series {
    std::vector<double> us;
    double Median() const {
        std::vector<double> s = us;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[s.size() / 2];
    }
    double Min() const { return us.empty() ? 0 : *std::min_element(us.begin(), us.end()); }
    double Max() const { return us.empty() ? 0 : *std::max_element(us.begin(), us.end()); }
};

bool TimeHandler(IQXACommHandler* handler, int count, double* us) {
    double start = NowMs();
    for (int i = 0; i < count; ++i) {
        BYTE* reply = nullptr;
        RETURN_FALSE_IF(handler->SendRequest(const_cast<BYTE*>(kStatusRequest), sizeof kStatusRequest, &reply),
                        "status request");
        bool ok = reply && reply[2] == 0x14;
        delete[] reply;
        if (!ok) return Error("no status reply");
    }
    *us = (NowMs() - start) * 1000.0 / count;
    return true;
}

bool TimeEcho(SOCKET s, const sockaddr_in& to, int count, double* us) {
    // As long as the encrypted status request's datagram: header and one block.
    BYTE packet[20] = {0, 0, kEchoType, 0};
    BYTE reply[256];
    double start = NowMs();
    for (int i = 0; i < count; ++i) {
        packet[0] = static_cast<BYTE>(i & 0xFF);
        packet[1] = static_cast<BYTE>((i >> 8) & 0xFF);
        if (sendto(s, reinterpret_cast<const char*>(packet), sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) != sizeof packet)
            return Error("echo send");
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait = {3, 0};
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return Error("no echo");
        int got = recv(s, reinterpret_cast<char*>(reply), sizeof reply, 0);
        if (got != sizeof packet || reply[0] != packet[0] || reply[1] != packet[1]) return Error("wrong echo");
    }
    *us = (NowMs() - start) * 1000.0 / count;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, runs = 5, count = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--port")) port = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--runs")) runs = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--count")) count = atoi(argv[i + 1]);
    }
    if (!port || runs < 1 || count < 1) return Error("usage: network_bench --port N [--runs N] [--count N]"), 2;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    WSADATA data;
    WSAStartup(MAKEWORD(2, 0), &data);

    velmora::ComPtr<IQXACommHandlerNetwork> handler;
    if (FAILED(velmora::ComObject<CQXACommHandlerNetwork>::CreateInstance(__uuidof(IQXACommHandlerNetwork),
                                                                          reinterpret_cast<void**>(handler.Receive()))))
        return Error("no handler"), 1;
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = port;
    if (FAILED(handler->put_Address(velmora::Bstr(L"127.0.0.1").Get())) || FAILED(handler->put_Port(v)) ||
        FAILED(handler->put_PrivateKey(velmora::Bstr(kBenchKey).Get())))
        return Error("settings"), 1;
    HRESULT hr = handler->Connect();
    if (FAILED(hr)) return Error("connect", hr), 1;

    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // One warm-up round of each, then the two alternate run by run.
    double ignored;
    if (!TimeHandler(handler.Get(), 20, &ignored) || !TimeEcho(s, to, 20, &ignored)) return 1;
    Series link, floor;
    for (int r = 0; r < runs; ++r) {
        double us;
        if (!TimeHandler(handler.Get(), count, &us)) return 1;
        link.us.push_back(us);
        if (!TimeEcho(s, to, count, &us)) return 1;
        floor.us.push_back(us);
    }
    handler->Disconnect();
    closesocket(s);
    printf("status request round trip on 127.0.0.1: median [min-max] of %d runs of %d, us\n", runs, count);
    printf("  network handler  %8.1f [%.1f-%.1f]\n", link.Median(), link.Min(), link.Max());
    printf("  bare UDP (floor) %8.1f [%.1f-%.1f]\n", floor.Median(), floor.Min(), floor.Max());
    printf("  ratio            %8.2fx\n", floor.Median() > 0 ? link.Median() / floor.Median() : 0.0);
    WSACleanup();
    CoUninitialize();
    return 0;
}
