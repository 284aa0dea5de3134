/*
 * A reverse look-up that asks the test instead of the DNS.
 *
 * Loaded into vetterd with LD_PRELOAD by the tests that need a look-up to
 * last as long as they say. gethostbyaddr_r connects to 127.0.0.1 at the port
 * in VETTER_TEST_LOOKUP_PORT, sends the dotted address and a line feed, and
 * takes the line that comes back as the address's name (an empty line: it
 * has none). The test holds its reply for as long as the look-up is to last,
 * so the daemon waits in the resolver exactly as it would on a slow name
 * server, and no clock is involved.
 *
 * Nothing else is resolved: without the variable, or when the test cannot be
 * reached, an address has no name. A daemon under this library therefore
 * never queries the DNS.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { NAME_SIZE = 256 };

/* The name the test gives `addr`, in `name`: its length, or 0 for none. */
static size_t ask_test(const struct in_addr* addr, char* name) {
  const char* port = getenv("VETTER_TEST_LOOKUP_PORT");
  if (port == NULL) return 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in test;
  memset(&test, 0, sizeof test);
  test.sin_family = AF_INET;
  test.sin_port = htons((uint16_t)atoi(port));
  test.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char question[INET_ADDRSTRLEN + 1];
  size_t length = 0;
  if (connect(fd, (const struct sockaddr*)&test, sizeof test) == 0 &&
      inet_ntop(AF_INET, addr, question, INET_ADDRSTRLEN) != NULL) {
    strcat(question, "\n");
    const size_t size = strlen(question);
    if (send(fd, question, size, MSG_NOSIGNAL) == (ssize_t)size) {
      /* The reply line, cut to the room there is; the connection's end ends it too. */
      for (char c; length < NAME_SIZE - 1;) {
        const ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        name[length++] = c;
      }
    }
  }
  close(fd);
  name[length] = '\0';
  return length;
}

/* What `result` points into: laid out in the caller's buffer. */
struct answer {
  char* aliases[1];
  char* addresses[2];
  struct in_addr address;
  char name[NAME_SIZE];
};

int gethostbyaddr_r(const void* addr, socklen_t len, int type, struct hostent* ret, char* buf,
                    size_t buflen, struct hostent** result, int* h_errnop) {
  *result = NULL;
  const uintptr_t misalign = (uintptr_t)buf % sizeof(void*);
  const size_t skip = misalign == 0 ? 0 : sizeof(void*) - misalign;
  if (buflen < skip + sizeof(struct answer)) {
    *h_errnop = NETDB_INTERNAL;
    return ERANGE;
  }
  struct answer* a = (struct answer*)(void*)(buf + skip);
  if (type != AF_INET || len != sizeof(struct in_addr) || ask_test(addr, a->name) == 0) {
    *h_errnop = HOST_NOT_FOUND;
    return 0;
  }
  memcpy(&a->address, addr, sizeof a->address);
  a->aliases[0] = NULL;
  a->addresses[0] = (char*)&a->address;
  a->addresses[1] = NULL;
  ret->h_name = a->name;
  ret->h_aliases = a->aliases;
  ret->h_addrtype = AF_INET;
  ret->h_length = sizeof(struct in_addr);
  ret->h_addr_list = a->addresses;
  *result = ret;
  *h_errnop = 0;
  return 0;
}
