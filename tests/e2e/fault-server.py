#!/usr/bin/env python3
"""A remote that misbehaves, for the fault tests: it listens on ADDRESS PORT (both families
when the address is "::"), sends each client the source address it sees and a newline, as the
sandbox's whoami server does, and then, by MODE:

  echo    sends back what it reads (a peer the test later cuts off without a word)
  reset   reads one byte and closes with a reset (SO_LINGER zero)
  stall   never reads again, so that the client's sends fill the windows and block

It ends after LIFETIME seconds whatever happens.
"""
import socket
import struct
import sys
import threading


def source_of(peer):
    host = peer[0]
    return host[7:] if host.startswith("::ffff:") else host


def serve(connection, mode):
    with connection:
        connection.sendall((source_of(connection.getpeername()) + "\n").encode())
        if mode == "stall":
            threading.Event().wait()
        while True:
            data = connection.recv(65536)
            if not data:
                return
            if mode == "reset":
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack("ii", 1, 0))
                return
            connection.sendall(data)


def main():
    address, port, mode, lifetime = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    listener.bind((address, port))
    listener.listen(1024)
    print("listening", flush=True)
    threading.Timer(lifetime, lambda: __import__("os")._exit(0)).start()
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, mode), daemon=True).start()


if __name__ == "__main__":
    main()
