/*
 * Drives the simulator's control channel: Connect opens a loopback TCP connection, Command sends
 * one newline-ended line and reads reply lines until "OK" or "ERR", and Query, Count and LogTail
 * build on Command. ReadLine keeps any bytes past the last newline in pending_, so replies split
 * across recv calls or packed into one are still read line by line.
 */
#include "SimControl.h"
#include <ws2tcpip.h>
#include <cstdlib>

SimControl::~SimControl() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
}

bool SimControl::Connect(unsigned short port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool SimControl::ReadLine(std::string* line) {
    for (;;) {
        size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            *line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            // Drops a trailing carriage return so "OK\r\n" still matches "OK".
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        char buffer[4096];
        int n = recv(socket_, buffer, sizeof buffer, 0);
        // A closed connection (0) or an error (negative) ends the wait; Command then returns
        // false.
        if (n <= 0) return false;
        pending_.append(buffer, n);
    }
}

bool SimControl::Command(const std::string& command, std::vector<std::string>* lines) {
    if (socket_ == INVALID_SOCKET) return false;
    std::string text = command + "\n";
    if (send(socket_, text.data(), static_cast<int>(text.size()), 0) != static_cast<int>(text.size())) return false;
    std::string line;
    while (ReadLine(&line)) {
        if (line == "OK") return true;
        // Only "ERR" alone or followed by a space fails; a line like "ERROR" is kept as data.
        if (line.compare(0, 4, "ERR ") == 0 || line == "ERR") return false;
        if (lines) lines->push_back(line);
    }
    return false;
}

std::string SimControl::Query(const std::string& command) {
    std::vector<std::string> lines;
    if (!Command(command, &lines) || lines.empty()) return "";
    return lines[0];
}

int SimControl::Count(const std::string& what) {
    std::string n = Query("count " + what);
    // A reply that is not a number reads as 0 through atoi, not -1.
    return n.empty() ? -1 : std::atoi(n.c_str());
}

std::string SimControl::LogTail(size_t count) {
    std::vector<std::string> lines;
    Command("log", &lines);
    std::string tail;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
    return tail;
}

int EnvNumber(const char* name) {
    const char* text = std::getenv(name);
    return text ? std::atoi(text) : 0;
}
