#!/usr/bin/python3
"""An ESPHome API client whose Noise side is dissononce's, not ours: connects to PORT on
127.0.0.1 with KEY (base64) and plays SCENARIO, printing one line per thing it sees.

  ok        empty hello frame, waits for the device's hello, then the handshake
  together  hello frame and handshake message in one write
  wrong-key the handshake under another key: the device's refusal is printed
  tamper    a bit of an encrypted frame flipped: the device must end the connection
"""
import base64
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NN import NNHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

PROLOGUE = b"NoiseAPIInit\x00\x00"


def frame(body):
    return b"\x01" + struct.pack(">H", len(body)) + body


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def exactly(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def frame(self):
        header = self.exactly(3)
        if header[0] != 1:
            raise ValueError("indicator 0x%02x" % header[0])
        return self.exactly(struct.unpack(">H", header[1:])[0])


def message(send, kind, payload=b""):
    return frame(send.encrypt_with_ad(b"", struct.pack(">HH", kind, len(payload)) + payload))


def main():
    port, key, scenario = int(sys.argv[1]), base64.b64decode(sys.argv[2]), sys.argv[3]
    if scenario == "wrong-key":
        key = bytes(b ^ 0x55 for b in key)
    handshake = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()),
                               X25519DH())
    handshake.initialize(PSKPatternModifier(0).modify(NNHandshakePattern()), True, PROLOGUE,
                         psks=(key,))
    first = bytearray()
    handshake.write_message(b"", first)
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    reader = Reader(sock)
    if scenario == "together":
        sock.sendall(frame(b"") + frame(b"\x00" + bytes(first)))
        hello = reader.frame()
    else:
        sock.sendall(frame(b""))
        hello = reader.frame()
        sock.sendall(frame(b"\x00" + bytes(first)))
    name, mac = hello[1:].split(b"\x00")[:2]
    print("hello", hello[0], name.decode(), mac.decode(), flush=True)
    reply = reader.frame()
    if reply[0] != 0:
        print("refused", reply[1:].decode(), flush=True)
        return
    payload = bytearray()
    send, receive = handshake.read_message(reply[1:], payload)
    print("handshake done", flush=True)
    # HelloRequest: client_info "dissononce", API 1.10.
    hello_request = b"\x0a\x0adissononce\x10\x01\x18\x0a"
    if scenario == "tamper":
        tampered = bytearray(message(send, 1, hello_request))
        tampered[-1] ^= 0x01
        sock.sendall(bytes(tampered))
    else:
        sock.sendall(message(send, 1, hello_request) + message(send, 9) + message(send, 7) +
                     message(send, 5))
    try:
        while True:
            plain = receive.decrypt_with_ad(b"", reader.frame())
            kind, length = struct.unpack(">HH", plain[:4])
            print("message", kind, plain[4:4 + length].hex(), flush=True)
    except (EOFError, ConnectionResetError):
        print("closed", flush=True)


if __name__ == "__main__":
    main()
