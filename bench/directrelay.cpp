// The ceiling of this machine: the least a relay can do, moving bytes between one pty and one TCP
// client with poll, read and write, and nothing else. Usage: quaylink_direct_relay PTY PORT.
// It listens on 127.0.0.1:PORT, serves one client and exits when that client leaves.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {
// One direction of the relay: bytes read from `from` wait in `buffer` until `to` takes them.
struct Direction {
    Direction(int f, int t) : from(f), to(t) {}
    int from, to;
    ssize_t length = 0, offset = 0;
    char buffer[65536];
};

// False when the relay is over (end of file or an error on either side).
bool Step(Direction &d, short fromEvents, short toEvents) {
    if (d.length == 0 && (fromEvents & (POLLIN | POLLHUP | POLLERR))) {
        d.length = ::read(d.from, d.buffer, sizeof d.buffer);
        if (d.length <= 0)
            return d.length < 0 && errno == EAGAIN ? (d.length = 0, true) : false;
        d.offset = 0;
    }
    if (d.length > 0 && (toEvents & POLLOUT || d.offset == 0)) {
        const ssize_t put = ::write(d.to, d.buffer + d.offset, d.length - d.offset);
        if (put < 0 && errno != EAGAIN)
            return false;
        if (put > 0 && (d.offset += put) == d.length)
            d.length = 0;
    }
    return true;
}
} // namespace

int main(int argc, char *argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PTY PORT\n", argv[0]);
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
        std::perror("listen");
        return 1;
    }
    const int client = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int tty = ::open(argv[1], O_RDWR | O_NOCTTY);
    if (client < 0 || tty < 0) {
        std::perror("accept or open");
        return 1;
    }
    termios raw{};
    ::tcgetattr(tty, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(tty, TCSANOW, &raw);
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(tty, F_SETFL, O_NONBLOCK);
    ::fcntl(client, F_SETFL, O_NONBLOCK);

    static Direction toClient(tty, client), toLine(client, tty);
    for (;;) {
        pollfd fds[2] = {{tty, 0, 0}, {client, 0, 0}};
        fds[0].events = short((toClient.length == 0 ? POLLIN : 0) | (toLine.length ? POLLOUT : 0));
        fds[1].events = short((toLine.length == 0 ? POLLIN : 0) | (toClient.length ? POLLOUT : 0));
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return 1;
        if (!Step(toClient, fds[0].revents, fds[1].revents) ||
            !Step(toLine, fds[1].revents, fds[0].revents))
            return 0;
    }
}
