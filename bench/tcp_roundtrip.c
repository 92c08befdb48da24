// SPDX-License-Identifier: Apache-2.0
/* The floor of a networked check: connect to a TCP listener on loopback, send one byte,
 * read one byte back, close. `tcp_roundtrip serve PORT` is the echoing listener. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "serve") == 0) {
        signal(SIGCHLD, SIG_IGN);
        int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[2]))};
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, (struct sockaddr*)&a, sizeof a) || listen(s, 512)) {
            perror("tcp_roundtrip serve");
            return 1;
        }
        for (;;) {
            int c = accept(s, NULL, NULL);
            char b;
            if (c >= 0 && read(c, &b, 1) == 1 && write(c, &b, 1) == 1) {
            }
            if (c >= 0)
                close(c);
        }
    }
    if (argc != 2) {
        fprintf(stderr, "usage: tcp_roundtrip PORT | tcp_roundtrip serve PORT\n");
        return 3;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char b = 'x';
    if (connect(s, (struct sockaddr*)&a, sizeof a) || write(s, &b, 1) != 1 || read(s, &b, 1) != 1)
        return 2;
    close(s);
    return 0;
}
