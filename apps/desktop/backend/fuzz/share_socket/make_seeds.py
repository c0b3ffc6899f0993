#!/usr/bin/env python3
"""Writes the seed corpus of the share connection target: one connection's bytes per file."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = 'fuzz-token-0001'


def req(method, target, headers=(), body=b''):
    lines = [f'{method} {target} HTTP/1.1', 'Host: 127.0.0.1'] + list(headers)
    if body:
        lines.append(f'Content-Length: {len(body)}')
    return ('\r\n'.join(lines) + '\r\n\r\n').encode() + body


def frame(opcode, payload, mask=b'\x11\x22\x33\x44'):
    head = bytes([0x80 | opcode])
    n = len(payload)
    head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack('>H', n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def call(name, args):
    body = json.dumps(args).encode()
    return req('POST', f'/api/call/{name}', [f'Authorization: Bearer {TOKEN}', 'Content-Type: application/json'], body)


seeds = {
    'info.bin': req('GET', '/api/info'),
    'login.bin': req('POST', '/api/login', ['Content-Type: application/json'],
                     json.dumps({'name': 'ann', 'password': 'wrong'}).encode()),
    'pipelined.bin': req('GET', '/') + req('GET', f'/api/thumb/1?t={TOKEN}') + req('POST', '/api/logout',
                                                                                  [f'Authorization: Bearer {TOKEN}']),
    'calls.bin': call('whoami', {}) + call('list_image_ids', {}) + call('save_annotations', {
        'imageId': 1, 'annotations': [{'labelId': None, 'type': 'bbox', 'data': [1, 2, 3, 4]}]}) +
        call('lock_image', {'imageId': 1}),
    'chunked.bin': b'POST /api/call/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ' + TOKEN.encode() +
                   b'\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n',
    'socket.bin': req('GET', f'/api/ws?t={TOKEN}', ['Upgrade: websocket', 'Connection: Upgrade',
                                                   'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
                                                   'Sec-WebSocket-Version: 13']) +
                  frame(1, json.dumps({'type': 'view', 'imageId': 1}).encode()) + frame(1, b'{"type":"ping"}') +
                  frame(9, b'hi') + frame(8, struct.pack('>H', 1000)),
    'bad_host.bin': b'GET /api/info HTTP/1.0\r\nHost: evil.example:80\r\n\r\n',
}
for name, data in seeds.items():
    with open(os.path.join(HERE, 'corpus', name), 'wb') as f:
        f.write(data)
