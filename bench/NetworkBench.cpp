// The network-link benchmark (bench/network.sh runs it): the round trip of a status request
// through the network handler (encrypted session, the shipped handler code) against the
// simulator's network side, beside the floor: a bare client of this program doing the same work
// the least costly way (its own secure session with the simulator, the same request masked and
// encrypted with the platform's AES, the reply decrypted and unmasked, on a plain socket).
// The two alternate run by run, each in a session of its own. Times are per round trip, µs.
//   network_bench --port <udp port> --runs <n> --count <requests per run>
#include <winsock2.h>
#include <bcrypt.h>
#include "CommHandlerNetwork.h"
#include "BenchClient.h"
#include "Goal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

extern const char kBenchProgram[] = "network_bench";

namespace {

const BYTE kStatusRequest[5] = {0x5A, 0x01, 0x13, 0x40, 0x5D};
// A request on the link, held to what the start-up's requests are held to.
constexpr double kGoal = 1.20;
constexpr wchar_t kBenchKey[] = L"5A-17-C3-08-E4-92-6D-B1-0F-73-A8-2C-D5-49-E6-1B";
const BYTE kBenchKeyBytes[16] = {0x5A, 0x17, 0xC3, 0x08, 0xE4, 0x92, 0x6D, 0xB1,
                                 0x0F, 0x73, 0xA8, 0x2C, 0xD5, 0x49, 0xE6, 0x1B};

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

// The floor: the protocol's work and nothing else.
class BareClient {
public:
    ~BareClient() {
        if (key_) BCryptDestroyKey(key_);
        if (aes_) BCryptCloseAlgorithmProvider(aes_, 0);
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    bool Open(int port, const BYTE (&privateKey)[16]) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<u_short>(port));
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s_ == INVALID_SOCKET) return Error("floor socket");
        if (BCryptOpenAlgorithmProvider(&aes_, BCRYPT_AES_ALGORITHM, nullptr, 0) != 0 ||
            BCryptSetProperty(aes_, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                              sizeof(BCRYPT_CHAIN_MODE_ECB), 0) != 0)
            return Error("floor AES");
        BYTE packet[256] = {};
        seq_ = 1;
        Header(packet, 0x01);
        int got = 0;
        if (!Exchange(packet, 4, 0x02, &got)) return Error("floor new session");
        BYTE echo[16] = {}, key[16];
        memcpy(echo, reply_ + 6, got > 6 ? std::min(16, got - 6) : 0);
        memcpy(key, privateKey, 16);
        for (int i = 0; i < 5; ++i) key[11 + i] ^= reply_[6 + i];
        if (BCryptGenerateSymmetricKey(aes_, &key_, nullptr, 0, key, 16, 0) != 0) return Error("floor key");
        ++seq_;
        Header(packet, 0x03);
        memcpy(packet + 4, echo, 16);
        Mask(packet + 4, 16);
        if (!Crypt(packet + 4, 16, true) || !Exchange(packet, 20, 0x04, &got)) return Error("floor secure session");
        return true;
    }
    // One status request there and back.
    bool Request(const BYTE* frame, ULONG length) {
        BYTE packet[256] = {};
        ++seq_;
        Header(packet, 0x10);
        memcpy(packet + 4, frame, length);
        const ULONG padded = (length + 15) / 16 * 16;
        Mask(packet + 4, padded);
        int got = 0;
        if (!Crypt(packet + 4, padded, true) || !Exchange(packet, 4 + padded, 0x10, &got)) return false;
        const ULONG payload = static_cast<ULONG>(got - 4), blocks = (payload + 15) / 16 * 16;
        if (!Crypt(reply_ + 4, blocks, false)) return false;
        Mask(reply_ + 4, blocks);
        return reply_[4] == 0x5A && reply_[6] == 0x14;
    }
    void Close() {
        BYTE packet[4];
        ++seq_;
        Header(packet, 0x05);
        int got = 0;
        Exchange(packet, 4, 0x06, &got);
    }

private:
    void Header(BYTE* packet, BYTE type) {
        packet[0] = static_cast<BYTE>(seq_ & 0xFF);
        packet[1] = static_cast<BYTE>(seq_ >> 8);
        packet[2] = type;
        packet[3] = 0;
    }
    void Mask(BYTE* bytes, ULONG length) {
        for (ULONG b = 0; b + 16 <= length; b += 16) {
            bytes[b] ^= static_cast<BYTE>(seq_ & 0xFF);
            bytes[b + 1] ^= static_cast<BYTE>(seq_ >> 8);
        }
    }
    bool Crypt(BYTE* bytes, ULONG length, bool encrypt) {
        ULONG done = 0;
        NTSTATUS st = encrypt ? BCryptEncrypt(key_, bytes, length, nullptr, nullptr, 0, bytes, length, &done, 0)
                              : BCryptDecrypt(key_, bytes, length, nullptr, nullptr, 0, bytes, length, &done, 0);
        return st == 0 && done == length;
    }
    bool Exchange(const BYTE* packet, int length, BYTE type, int* got) {
        if (sendto(s_, reinterpret_cast<const char*>(packet), length, 0, reinterpret_cast<const sockaddr*>(&to_),
                   sizeof to_) != length)
            return Error("floor send");
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s_, &readable);
        timeval wait = {3, 0};
        if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return Error("floor: no answer");
        memset(reply_, 0, sizeof reply_);
        *got = recv(s_, reinterpret_cast<char*>(reply_), sizeof reply_, 0);
        if (*got < 4 || reply_[2] != type || (reply_[0] | reply_[1] << 8) != seq_) return Error("floor: wrong answer");
        return true;
    }

    SOCKET s_ = INVALID_SOCKET;
    sockaddr_in to_ = {};
    BCRYPT_ALG_HANDLE aes_ = nullptr;
    BCRYPT_KEY_HANDLE key_ = nullptr;
    USHORT seq_ = 0;
    BYTE reply_[256];
};

bool TimeFloor(int port, const BYTE (&privateKey)[16], int count, double* us) {
    BareClient client;
    if (!client.Open(port, privateKey)) return false;
    double start = NowMs();
    for (int i = 0; i < count; ++i)
        if (!client.Request(kStatusRequest, sizeof kStatusRequest)) return Error("floor: no status reply");
    *us = (NowMs() - start) * 1000.0 / count;
    client.Close();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, runs = 9, count = 200;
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
    // The handler and the floor alternate run by run, each in a session of its own (the
    // controller keeps one), after one warm-up round of each.
    auto handlerRun = [&](int n, double* us) {
        HRESULT hr = handler->Connect();
        if (FAILED(hr)) return Error("connect", hr);
        bool ok = TimeHandler(handler.Get(), n, us);
        handler->Disconnect();
        return ok;
    };
    double ignored;
    if (!handlerRun(20, &ignored) || !TimeFloor(port, kBenchKeyBytes, 20, &ignored)) return 1;
    // The figure is the median of the runs' own ratios: each pair ran back to back, under the
    // same load, and the load of a shared machine moves between runs far more than between the
    // two halves of a pair. The ratio of the medians, which pairs a run with another's floor, is
    // shown beside it.
    Series link, floor, ratio;
    for (int r = 0; r < runs; ++r) {
        double us;
        if (!handlerRun(count, &us)) return 1;
        link.us.push_back(us);
        if (!TimeFloor(port, kBenchKeyBytes, count, &us)) return 1;
        floor.us.push_back(us);
        ratio.us.push_back(link.us.back() / us);
    }
    printf("status request round trip on 127.0.0.1: median [min-max] of %d runs of %d, us\n", runs, count);
    printf("  network handler  %8.1f [%.1f-%.1f]\n", link.Median(), link.Min(), link.Max());
    printf("  bare client (floor) %5.1f [%.1f-%.1f]\n", floor.Median(), floor.Min(), floor.Max());
    printf("  ratio, run by run: median %.2fx [%.2f-%.2f] (goal <= %.2fx: %s); the ratio of the medians %.2fx\n",
           ratio.Median(), ratio.Min(), ratio.Max(), kGoal, GoalMark(ratio.Median(), kGoal, 2),
           link.Median() / floor.Median());
    WSACleanup();
    CoUninitialize();
    return 0;
}
