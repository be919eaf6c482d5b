// sim_probe: a tiny serial client for checking the controller simulator
// under Wine. It opens COM<n> the way the service does (overlapped I/O,
// 9600 8N1, 3000 ms read time-out), sends each request frame and prints the
// reply bytes.
//
//   sim_probe <port number> [--purge] [--pause ms] [--wait ms] [--keep-dcb] [--chunks] [frame hex]...
//
// Without frames it sends the link probe (ACK) and the system-information
// request. Output lines: "SEND <hex>", "RECV <hex>", "JUNK <hex>" (bytes
// before a start byte), "DROP <hex>" (bytes after the frame in its chunk),
// "BADCRC", "TIMEOUT", "SHORT", "PARTIAL <hex>", "ERROR <what> <code>",
// "CHUNK <hex>" (each read, with --chunks), "DONE <failures>".
// Exit code: 0 when every request got a frame with a good CRC, 1 otherwise,
// 2 when the port could not be opened or set up.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

unsigned Crc16(const unsigned char* p, size_t n) {
  unsigned crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

bool ParseHex(const char* text, Bytes& out) {
  std::string digits;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) { ++p; continue; }
    if (isxdigit(static_cast<unsigned char>(*p))) digits += *p;
  }
  if (digits.empty() || digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<unsigned char>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  return true;
}

void Print(const char* tag, const unsigned char* p, size_t n) {
  printf("%s", tag);
  for (size_t i = 0; i < n; ++i) printf(" %02X", p[i]);
  printf("\n");
  fflush(stdout);
}

void PrintError(const char* what, DWORD code) {
  printf("ERROR %s %lu\n", what, static_cast<unsigned long>(code));
  fflush(stdout);
}

struct Port {
  HANDLE h = INVALID_HANDLE_VALUE;
  OVERLAPPED rd = {};
  OVERLAPPED wr = {};
  DWORD waitMs = 3000;
  bool traceChunks = false;

  bool Open(int number, bool keepDcb) {
    wchar_t name[32];
    swprintf(name, 32, L"\\\\.\\COM%d", number);
    h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) { PrintError("open", GetLastError()); return false; }
    rd.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wr.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!SetCommMask(h, EV_RXCHAR)) { PrintError("SetCommMask", GetLastError()); return false; }
    if (!SetupComm(h, 1024, 1024)) { PrintError("SetupComm", GetLastError()); return false; }
    if (!PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
      PrintError("PurgeComm", GetLastError());
      return false;
    }
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (keepDcb && !GetCommState(h, &dcb)) { PrintError("GetCommState", GetLastError()); return false; }
    dcb.BaudRate = 9600;
    dcb.fBinary = TRUE;
    dcb.fParity = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = TRUE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(h, &dcb)) { PrintError("SetCommState", GetLastError()); return false; }
    COMMTIMEOUTS to = {0, 0, 3000, 38400 / 9600, 0};
    if (!SetCommTimeouts(h, &to)) { PrintError("SetCommTimeouts", GetLastError()); return false; }
    return true;
  }

  bool Purge() {
    if (PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) return true;
    PrintError("PurgeComm", GetLastError());
    return false;
  }

  bool Write(const Bytes& b) {
    ResetEvent(wr.hEvent);
    DWORD n = 0;
    if (WriteFile(h, b.data(), static_cast<DWORD>(b.size()), &n, &wr)) return true;
    if (GetLastError() != ERROR_IO_PENDING) { PrintError("WriteFile", GetLastError()); return false; }
    if (!GetOverlappedResult(h, &wr, &n, TRUE)) { PrintError("write-result", GetLastError()); return false; }
    return true;
  }

  // One chunk of what is queued (at most 128 bytes, at least 1); false on time-out or failure.
  bool ReadChunk(Bytes& out) {
    DWORD errors = 0;
    COMSTAT st = {};
    if (!ClearCommError(h, &errors, &st)) PrintError("ClearCommError", GetLastError());
    DWORD want = st.cbInQue < 128 ? st.cbInQue : 128;
    if (want == 0) want = 1;
    unsigned char buf[128];
    DWORD got = 0;
    ResetEvent(rd.hEvent);
    if (!ReadFile(h, buf, want, &got, &rd)) {
      if (GetLastError() != ERROR_IO_PENDING) { PrintError("ReadFile", GetLastError()); return false; }
      DWORD w = WaitForSingleObject(rd.hEvent, waitMs);
      if (w == WAIT_TIMEOUT) {
        CancelIo(h);
        GetOverlappedResult(h, &rd, &got, TRUE);
        printf("TIMEOUT wait %lu ms (asked %lu)\n", static_cast<unsigned long>(waitMs), static_cast<unsigned long>(want));
        fflush(stdout);
        return false;
      }
      if (w != WAIT_OBJECT_0) { PrintError("wait", GetLastError()); return false; }
      if (!GetOverlappedResult(h, &rd, &got, FALSE)) { PrintError("read-result", GetLastError()); return false; }
      if (got < want) {
        printf("SHORT %lu of %lu\n", static_cast<unsigned long>(got), static_cast<unsigned long>(want));
        fflush(stdout);
        if (got == 0) return false;
      }
    }
    if (traceChunks) Print("CHUNK", buf, got);
    out.insert(out.end(), buf, buf + got);
    return true;
  }

  // Reads until one whole frame has arrived; bytes after it in the same chunk are shown and dropped.
  bool ReadFrame() {
    Bytes in;
    for (;;) {
      while (!in.empty() && in[0] != 0x5A) {
        size_t k = 0;
        while (k < in.size() && in[k] != 0x5A) ++k;
        Print("JUNK", in.data(), k);
        in.erase(in.begin(), in.begin() + k);
      }
      if (in.size() >= 2 && in[1] == 0) { Print("JUNK", in.data(), 2); in.erase(in.begin(), in.begin() + 2); continue; }
      if (in.size() >= 2 && in.size() >= static_cast<size_t>(in[1]) + 4) {
        size_t n = in[1] + 4u;
        Print("RECV", in.data(), n);
        unsigned crc = Crc16(in.data() + 1, n - 3);
        bool ok = in[n - 2] == (crc & 0xFF) && in[n - 1] == (crc >> 8);
        if (!ok) printf("BADCRC\n");
        if (in.size() > n) Print("DROP", in.data() + n, in.size() - n);
        fflush(stdout);
        return ok;
      }
      if (!ReadChunk(in)) {
        if (!in.empty()) Print("PARTIAL", in.data(), in.size());
        return false;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: sim_probe <port number> [--purge] [--pause ms] [--wait ms] [--keep-dcb] [--chunks] [frame hex]...\n");
    return 2;
  }
  int number = atoi(argv[1]);
  bool purge = false, keepDcb = false, chunks = false;
  DWORD pauseMs = 0, waitMs = 3000;
  std::vector<Bytes> requests;
  for (int i = 2; i < argc; ++i) {
    if (!strcmp(argv[i], "--purge")) purge = true;
    else if (!strcmp(argv[i], "--keep-dcb")) keepDcb = true;
    else if (!strcmp(argv[i], "--chunks")) chunks = true;
    else if (!strcmp(argv[i], "--pause") && i + 1 < argc) pauseMs = strtoul(argv[++i], nullptr, 10);
    else if (!strcmp(argv[i], "--wait") && i + 1 < argc) waitMs = strtoul(argv[++i], nullptr, 10);
    else {
      Bytes b;
      if (!ParseHex(argv[i], b)) { fprintf(stderr, "not hex: %s\n", argv[i]); return 2; }
      requests.push_back(b);
    }
  }
  if (requests.empty()) {
    requests.push_back({0x5A, 0x01, 0x05, 0xC1, 0x93});
    requests.push_back({0x5A, 0x01, 0x11, 0xC1, 0x9C});
  }
  Port port;
  port.waitMs = waitMs;
  port.traceChunks = chunks;
  if (!port.Open(number, keepDcb)) return 2;
  printf("OPEN COM%d\n", number);
  int failures = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i > 0 && pauseMs) Sleep(pauseMs);
    if (purge && !port.Purge()) { ++failures; continue; }
    Print("SEND", requests[i].data(), requests[i].size());
    if (!port.Write(requests[i]) || !port.ReadFrame()) ++failures;
  }
  CloseHandle(port.h);
  printf("DONE %d\n", failures);
  return failures ? 1 : 0;
}
