/*
 * Wraps one unconnected IPv4 UDP socket and the single peer address it sends to. Each object runs
 * its own WSAStartup, and runs the matching WSACleanup only when that start succeeded. Open
 * resolves the peer and makes the socket. SendTo and Receive then use that socket, and IsPeer lets
 * the caller drop datagrams from anyone else.
 */
#include "UDPSocket.h"

#include <cstring>

CUDPSocket::CUDPSocket() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

CUDPSocket::~CUDPSocket() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    if (started_) WSACleanup();
}

bool CUDPSocket::Open(const char* host, USHORT port) {
    if (!started_ || !host) return false;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // Only the first IPv4 result is used, and the port comes from the argument because no service
    // is passed to the lookup.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    memset(&peer_, 0, sizeof peer_);
    peer_.sin_family = AF_INET;
    peer_.sin_port = htons(port);
    peer_.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    // Open may be called again: the earlier socket is closed first, so the object never holds two.
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    return socket_ != INVALID_SOCKET;
}

HRESULT CUDPSocket::SendTo(const BYTE* bytes, int length) {
    if (socket_ == INVALID_SOCKET) return E_UNEXPECTED;
    int sent = sendto(socket_, reinterpret_cast<const char*>(bytes), length, 0,
                      reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    return sent == length ? S_OK : E_FAIL;
}

HRESULT CUDPSocket::Receive(BYTE* buffer, int size, int* length, sockaddr_in* from, DWORD timeoutMs) {
    *length = 0;
    if (socket_ == INVALID_SOCKET) return E_UNEXPECTED;
    fd_set readable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&failed);
    FD_SET(socket_, &readable);
    FD_SET(socket_, &failed);
    // The milliseconds are split for select, so 2500 becomes 2 seconds and 500000 microseconds.
    timeval wait = {static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
    // A time-out (0) and a select error (SOCKET_ERROR) both report kNoDatagramReply.
    if (select(0, &readable, nullptr, &failed, &wait) <= 0) return kNoDatagramReply;
    int fromLength = sizeof *from;
    memset(from, 0, sizeof *from);
    int got = recvfrom(socket_, reinterpret_cast<char*>(buffer), size, 0, reinterpret_cast<sockaddr*>(from),
                       &fromLength);
    if (got == SOCKET_ERROR) return HRESULT_FROM_WIN32(WSAGetLastError());
    // An empty datagram counts as a failure, not as a reply.
    if (got == 0) return E_FAIL;
    *length = got;
    return S_OK;
}

bool CUDPSocket::IsPeer(const sockaddr_in& from) const {
    return from.sin_family == AF_INET && from.sin_port == peer_.sin_port &&
           from.sin_addr.s_addr == peer_.sin_addr.s_addr;
}
