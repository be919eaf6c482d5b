// startup_floor: the least a start-up over the serial line can cost. It opens the port as the
// service's serial handler does (overlapped, same queue sizes, DCB and time-outs) and replays
// the request frames of a service start, each followed by reading its one reply frame, with
// nothing in between. A measuring peer: it shares no code with the service.
//
//   startup_floor <port number> <baud rate> <frames file>
//
// The frames file holds one request frame a line, in hex ("5A 01 05 C1 93"). Output:
//   FLOOR <milliseconds> <requests> <reply bytes>     from before the open to the last reply
//   ERROR <what> <code>                              and exit code 1 (2: bad arguments)
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kStart = 0x5A;
constexpr DWORD kReplyTimeoutMs = 3000;
constexpr DWORD kQueueSize = 1024;

// CRC-16 of the length byte, type and data: reflected polynomial 0xA001, initial value 0.
unsigned Crc16(const unsigned char* p, size_t n) {
    unsigned crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool ParseHexLine(const std::string& line, Bytes* out) {
    std::string digits;
    for (char c : line)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    if (digits.empty() || digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(static_cast<unsigned char>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return true;
}

int Fail(const char* what, DWORD code) {
    printf("ERROR %s %lu\n", what, static_cast<unsigned long>(code));
    return 1;
}

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { Reset(INVALID_HANDLE_VALUE); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void Reset(HANDLE h) {
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = h;
    }
    HANDLE Get() const { return h_; }

private:
    HANDLE h_;
};

class Line {
public:
    Line()
        : readDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          writeDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    // Every call the serial handler makes to set up its port, in its order.
    const char* Open(int number, DWORD baud) {
        wchar_t name[32];
        swprintf(name, 32, L"\\\\.\\COM%d", number);
        port_.Reset(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
        HANDLE port = port_.Get();
        if (port == INVALID_HANDLE_VALUE) return "open";
        if (!SetCommMask(port, EV_RXCHAR)) return "SetCommMask";
        if (!SetupComm(port, kQueueSize, kQueueSize)) return "SetupComm";
        if (!PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) return "PurgeComm";
        DCB dcb = {};
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = baud;
        dcb.fBinary = TRUE;
        dcb.fParity = TRUE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fAbortOnError = TRUE;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        if (!SetCommState(port, &dcb)) return "SetCommState";
        COMMTIMEOUTS timeouts = {};
        timeouts.ReadTotalTimeoutConstant = kReplyTimeoutMs;
        timeouts.WriteTotalTimeoutMultiplier = 38400 / baud;
        if (!SetCommTimeouts(port, &timeouts)) return "SetCommTimeouts";
        return nullptr;
    }

    bool Write(const Bytes& frame) { return Transfer(false, const_cast<unsigned char*>(frame.data()), frame.size()); }

    // One reply frame: start byte and length first, then type, data and CRC.
    const char* ReadFrame(Bytes* frame) {
        unsigned char head[2];
        if (!Transfer(true, head, 2)) return "read";
        if (head[0] != kStart || head[1] == 0) return "reply-start";
        frame->assign(head, head + 2);
        // The length counts the type byte and the data; the CRC's two bytes follow.
        frame->resize(size_t(head[1]) + 4);
        if (!Transfer(true, frame->data() + 2, size_t(head[1]) + 2)) return "read";
        unsigned crc = Crc16(frame->data() + 1, size_t(head[1]) + 1);
        const unsigned char* tail = frame->data() + frame->size() - 2;
        if (tail[0] != (crc & 0xFF) || tail[1] != (crc >> 8)) return "reply-crc";
        return nullptr;
    }

private:
    // An overlapped read or write of exactly `count` bytes. A read may end with what has arrived
    // so far (Wine ends it so): it goes on for the rest; the port's time-outs bound each part.
    bool Transfer(bool read, unsigned char* bytes, size_t count) {
        HANDLE port = port_.Get();
        for (size_t moved = 0; moved < count;) {
            OVERLAPPED io = {};
            io.hEvent = read ? readDone_.Get() : writeDone_.Get();
            ResetEvent(io.hEvent);
            DWORD done = 0, ask = static_cast<DWORD>(count - moved);
            BOOL ok = read ? ReadFile(port, bytes + moved, ask, &done, &io)
                           : WriteFile(port, bytes + moved, ask, &done, &io);
            if (!ok) {
                if (GetLastError() != ERROR_IO_PENDING) return false;
                if (!GetOverlappedResult(port, &io, &done, TRUE)) return false;
            }
            if (done == 0) {
                SetLastError(ERROR_TIMEOUT);
                return false;
            }
            moved += done;
        }
        return true;
    }

    Handle port_;
    Handle readDone_;
    Handle writeDone_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: startup_floor <port number> <baud rate> <frames file>\n");
        return 2;
    }
    const int number = atoi(argv[1]);
    const DWORD baud = strtoul(argv[2], nullptr, 10);
    std::vector<Bytes> requests;
    std::ifstream in(argv[3]);
    for (std::string line; std::getline(in, line);) {
        Bytes frame;
        if (ParseHexLine(line, &frame)) requests.push_back(frame);
    }
    if (number <= 0 || baud == 0 || requests.empty()) {
        fprintf(stderr, "startup_floor: a port number, a baud rate and at least one frame are needed\n");
        return 2;
    }

    LARGE_INTEGER frequency, started, ended;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&started);
    Line line;
    if (const char* failed = line.Open(number, baud)) return Fail(failed, GetLastError());
    size_t replyBytes = 0;
    Bytes reply;
    for (const Bytes& request : requests) {
        if (!line.Write(request)) return Fail("write", GetLastError());
        if (const char* failed = line.ReadFrame(&reply)) return Fail(failed, GetLastError());
        replyBytes += reply.size();
    }
    QueryPerformanceCounter(&ended);
    printf("FLOOR %.3f %zu %zu\n", 1000.0 * double(ended.QuadPart - started.QuadPart) / double(frequency.QuadPart),
           requests.size(), replyBytes);
    return 0;
}
