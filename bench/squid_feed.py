"""Feeds a Squid helper as Squid does with concurrency=N and prints its rate.

usage: squid_feed.py MODE LINES CONCURRENCY REQUESTS HELPER [ARG...]

REQUESTS holds "URL CLIENT" lines, used in turn. Each of the N channels sends
its next line as soon as its reply is read; the figures are lines answered,
seconds, lines per second, and the replies that blocked.
"""
import os
import subprocess
import sys
import time


def main():
    mode, total, concurrency, requests = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    with open(requests) as f:
        pairs = [line.split()[:2] for line in f if line.strip()]
    if mode == "acl":
        lines = [f"{client} {url} -" for url, client in pairs]
    else:
        lines = [f"{url} {client}/- - GET myip=127.0.0.1 myport=3128" for url, client in pairs]

    helper = subprocess.Popen(sys.argv[5:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out = helper.stdin
    sent = answered = blocked = 0
    pending = b""

    def send(channel):
        nonlocal sent
        out.write(f"{channel} {lines[sent % len(lines)]}\n".encode())
        sent += 1

    start = time.monotonic()
    for channel in range(min(concurrency, total)):
        send(channel)
    out.flush()
    fd = helper.stdout.fileno()
    while answered < total:
        data = os.read(fd, 1 << 16)
        if not data:
            sys.exit(f"the helper ended after {answered} replies")
        pending += data
        *replies, pending = pending.split(b"\n")
        for reply in replies:
            answered += 1
            channel, result = reply.split(b" ", 2)[:2]
            blocked += result == b"OK"
            if sent < total:
                send(int(channel))
        out.flush()
    elapsed = time.monotonic() - start
    out.close()
    helper.wait()
    print(f"lines: {answered}\nseconds: {elapsed:.2f}\nlines_per_s: {answered / elapsed:.0f}\n"
          f"blocked: {blocked}")


main()
