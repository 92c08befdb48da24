// SPDX-License-Identifier: Apache-2.0
/* The floor of check_vorn's own exchange: one process making exactly the same exchange on the
 * wire, with blocking sockets, no thread and no library. TCP connect to 127.0.0.1:3080, the
 * same opening request, the 101 reply, one masked text frame with the same styled request,
 * the answer, the closing handshake (masked close 1000, the relay's close), and the relay's
 * end of the TCP connection. Exits 0 when all of it happened, 1 otherwise. No WebSocket
 * client can do the same exchange in less: the benchmark sets check_vorn's target by it. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kOpening[] = "GET / HTTP/1.1\r\n"
                               "Connection: Upgrade\r\n"
                               "Host: 127.0.0.1:3080\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                               "Sec-WebSocket-Protocol: IVRAX-check\r\n"
                               "Sec-WebSocket-Version: 13\r\n"
                               "Upgrade: websocket\r\n"
                               "User-Agent: WebSocket++/0.8.2\r\n"
                               "\r\n";
static const char kRequest[] = "{\n"
                               "\t\"command\" : \"check_ok\",\n"
                               "\t\"options\" : \"\",\n"
                               "\t\"priority\" : 5,\n"
                               "\t\"timeout\" : 60,\n"
                               "\t\"vorn_sn\" : \"VRN-DEMO-0001\"\n"
                               "}\n";

static char buf[65536];
static size_t have;

/* Reads until `have` holds at least n bytes. */
static int fill(int s, size_t n) {
    while (have < n) {
        ssize_t r = read(s, buf + have, sizeof buf - have);
        if (r <= 0)
            return -1;
        have += (size_t)r;
    }
    return 0;
}

static void take(size_t n) {
    memmove(buf, buf + n, have - n);
    have -= n;
}

/* One unmasked frame from the relay; returns its opcode, or -1. */
static int read_frame(int s) {
    if (fill(s, 2))
        return -1;
    size_t head = 2, len = buf[1] & 0x7f;
    if (len == 126) {
        if (fill(s, 4))
            return -1;
        len = ((size_t)(unsigned char)buf[2] << 8) | (unsigned char)buf[3];
        head = 4;
    } else if (len == 127) {
        return -1; /* no answer of this exchange is that long */
    }
    if (head + len > sizeof buf || fill(s, head + len))
        return -1;
    int opcode = buf[0] & 0x0f;
    take(head + len);
    return opcode;
}

static int send_masked(int s, int opcode, const char* payload, size_t len) {
    unsigned char frame[1024];
    static const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    size_t head = 0;
    frame[head++] = (unsigned char)(0x80 | opcode);
    if (len < 126) {
        frame[head++] = (unsigned char)(0x80 | len);
    } else {
        frame[head++] = 0x80 | 126;
        frame[head++] = (unsigned char)(len >> 8);
        frame[head++] = (unsigned char)len;
    }
    if (head + 4 + len > sizeof frame)
        return -1;
    memcpy(frame + head, key, 4);
    head += 4;
    for (size_t i = 0; i < len; ++i)
        frame[head + i] = (unsigned char)payload[i] ^ key[i % 4];
    return write(s, frame, head + len) == (ssize_t)(head + len) ? 0 : -1;
}

int main(void) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(3080)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof a))
        return 1;
    if (write(s, kOpening, sizeof kOpening - 1) != (ssize_t)(sizeof kOpening - 1))
        return 1;
    char* end;
    while (!(end = memmem(buf, have, "\r\n\r\n", 4))) {
        ssize_t r = read(s, buf + have, sizeof buf - have);
        if (r <= 0)
            return 1;
        have += (size_t)r;
    }
    if (memcmp(buf, "HTTP/1.1 101", 12) != 0)
        return 1;
    take((size_t)(end + 4 - buf));
    if (send_masked(s, 1, kRequest, sizeof kRequest - 1))
        return 1;
    int opcode;
    while ((opcode = read_frame(s)) == 9 || opcode == 10) { /* pings: not from the simulator */
    }
    if (opcode != 1 && opcode != 2)
        return 1;
    if (send_masked(s, 8, "\x03\xe8", 2))
        return 1;
    if (read_frame(s) != 8)
        return 1;
    /* The relay, as the server, ends the TCP connection first. */
    while (read(s, buf, sizeof buf) > 0) {
    }
    close(s);
    return 0;
}
