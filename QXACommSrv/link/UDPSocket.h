// CUDPSocket: one IPv4 datagram socket that talks to one peer (the controller).
//
// Each object starts the sockets library when made and cleans it up when destroyed. Receive
// hands back the sender, so the caller can refuse a datagram that is not the peer's.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

// No datagram within the time-out.
constexpr HRESULT kNoDatagramReply = static_cast<HRESULT>(0x800705B4);

class CUDPSocket {
public:
    CUDPSocket();
    ~CUDPSocket();
    CUDPSocket(const CUDPSocket&) = delete;
    CUDPSocket& operator=(const CUDPSocket&) = delete;

    // Resolves the host (a dotted address stands for itself) and makes the socket; false
    // when either fails. The socket is neither bound nor connected.
    bool Open(const char* host, USHORT port);
    // S_OK only when the whole datagram went out.
    HRESULT SendTo(const BYTE* bytes, int length);
    // Waits at most `timeoutMs` for a datagram (kNoDatagramReply when none comes) and takes
    // one from any sender into at most `size` bytes. A datagram longer than `size` is
    // reported as HRESULT_FROM_WIN32(WSAEMSGSIZE) and nothing past `size` is written.
    HRESULT Receive(BYTE* buffer, int size, int* length, sockaddr_in* from, DWORD timeoutMs);
    // True when the address is the peer's address and port.
    bool IsPeer(const sockaddr_in& from) const;

private:
    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    sockaddr_in peer_ = {};
};
