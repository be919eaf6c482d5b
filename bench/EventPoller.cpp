// The event benchmark's floor: the least costly way to hear a system event the controller
// raises. A bare Windows program polls the controller's system events over a serial line at the
// service's poll interval (the wait starts after each answer, as the service's update thread's
// does) and prints, for each event word an answer holds, the wall clock it was heard at, as the
// benchmark's listeners do. Nothing of the service's code.
//   event_poller <COM port number> <interval ms> <events> <seconds>
//   HEARD bare OnSystemEvent <unix seconds> code=<word>
#include <windows.h>
#include <cstdio>
#include <cstdlib>

namespace {

const BYTE kSystemEventsRequest[5] = {0x5A, 0x01, 0x22, 0x81, 0x89};

double WallClockSeconds() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    return (t.QuadPart - 116444736000000000ULL) / 1e7;
}

// Reads exactly n bytes (the port's time-outs end a read that gets nothing).
bool ReadBytes(HANDLE port, BYTE* into, DWORD n) {
    DWORD done = 0;
    while (done < n) {
        DWORD got = 0;
        if (!ReadFile(port, into + done, n - done, &got, nullptr) || got == 0) return false;
        done += got;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: event_poller <COM port number> <interval ms> <events> <seconds>\n");
        return 2;
    }
    const DWORD interval = static_cast<DWORD>(atol(argv[2]));
    const int wanted = atoi(argv[3]);
    const ULONGLONG until = GetTickCount64() + 1000ull * atoi(argv[4]);
    char name[32];
    snprintf(name, sizeof name, "\\\\.\\COM%d", atoi(argv[1]));
    HANDLE port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "event_poller: %s does not open (%lu)\n", name, GetLastError());
        return 1;
    }
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    GetCommState(port, &dcb);
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    SetCommState(port, &dcb);
    COMMTIMEOUTS timeouts = {};
    timeouts.ReadTotalTimeoutConstant = 3000;
    SetCommTimeouts(port, &timeouts);
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    int heard = 0;
    while (heard < wanted && GetTickCount64() < until) {
        Sleep(interval);
        DWORD written = 0;
        if (!WriteFile(port, kSystemEventsRequest, sizeof kSystemEventsRequest, &written, nullptr)) break;
        BYTE head[3];
        if (!ReadBytes(port, head, 3) || head[0] != 0x5A) continue;
        BYTE rest[260];
        if (!ReadBytes(port, rest, head[1] + 1u)) continue;  // data bytes and CRC
        const double at = WallClockSeconds();
        for (int i = 0; i + 1 < head[1] - 1; i += 2) {
            printf("HEARD bare OnSystemEvent %.6f code=%d\n", at, rest[i] << 8 | rest[i + 1]);
            ++heard;
        }
        fflush(stdout);
    }
    printf("POLLER-DONE heard=%d\n", heard);
    CloseHandle(port);
    return heard >= wanted ? 0 : 1;
}
