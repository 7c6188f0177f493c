#!/usr/bin/python3
"""A serial server for the tests: pyserial's RFC 2217 port manager in front
of pyserial's loopback port (loop://), where what is sent comes back, CTS
follows RTS and DSR follows DTR. It listens on 127.0.0.1 only, prints the
port it got, and serves one client at a time until it is killed."""
import select
import socket
import sys

import serial
import serial.rfc2217


class Connection:
    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def serve(client):
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    port = serial.serial_for_url('loop://', timeout=0)
    manager = serial.rfc2217.PortManager(port, Connection(client))
    try:
        while True:
            select.select([client], [], [])
            data = client.recv(65536)
            if not data:
                return
            payload = b''.join(manager.filter(data))
            # The loopback holds 4096 bytes: it is passed on in pieces.
            for start in range(0, len(payload), 1024):
                port.write(payload[start:start + 1024])
                waiting = port.in_waiting
                if waiting:
                    client.sendall(b''.join(manager.escape(port.read(waiting))))
            # Line changes on the loopback happen only in answer to the
            # client's requests: one look after each of them is enough.
            manager.check_modem_lines()
    except OSError:
        return
    finally:
        port.close()
        client.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        serve(client)


if __name__ == '__main__':
    sys.exit(main())
