#!/usr/bin/env python3
"""Captures the bytes an Ember+ provider sends during a full discovery of the test
mixer (root, node 1, nodes 1.n), as they arrive on the wire. Start the provider first,
e.g. node-emberplus's serve tool on 127.0.0.1. Usage: capture_ember_discovery.py PORT CHANNELS OUT"""
import socket
import sys


def crc(data):
    c = 0xFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
    return (~c) & 0xFFFF


def frame(glow):
    body = bytes([0x00, 0x0E, 0x00, 0x01, 0xC0, 0x01, 0x02, 0x32, 0x02]) + glow
    c = crc(body)
    out = bytearray([0xFE])
    for b in body + bytes([c & 0xFF, c >> 8]):
        out += bytes([0xFD, b ^ 0x20]) if b >= 0xF8 else bytes([b])
    return bytes(out + b"\xFF")


def tlv(tag, content):
    n = len(content)
    length = bytes([n]) if n < 0x80 else bytes([0x81, n]) if n < 0x100 else bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + content


def command(number):
    return tlv(0x62, tlv(0xA0, tlv(0x02, bytes([number]))) + tlv(0xA1, tlv(0x02, b"\xFF")))


def root(element):
    return tlv(0x60, tlv(0x6B, tlv(0xA0, element)))


def get_directory(path):
    if not path:
        return root(command(32))
    body = tlv(0xA0, tlv(0x0D, bytes(path))) + tlv(0xA2, tlv(0x64, tlv(0xA0, command(32))))
    return root(tlv(0x6A, body))


def main():
    port, channels, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(0.5)
    captured = bytearray()
    for path in [[], [1]] + [[1, n] for n in range(1, channels + 1)]:
        s.sendall(frame(get_directory(path)))
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                captured += data
        except socket.timeout:
            pass
    with open(out, "wb") as f:
        f.write(captured)
    print(len(captured), "bytes")


if __name__ == "__main__":
    main()
