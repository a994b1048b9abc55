#!/usr/bin/python3
"""One WebSocket case inside a namespace: a websockets TLS server (or a
listener that never answers) on port 8443, the glue's probe run against it,
and what both saw on stdout, one line each: "frame OPCODE masked|unmasked"
and "received TEXT" for the server, then the probe's own lines, then its
stderr lines after "err: ".

    ws_case.py MODE CERT KEY PROBE URL PING HOLD [TEXT...]

MODE: echo (texts come back), binary (a binary frame, then the text
"after-binary"), big (a 2 MiB text, then "small"), close (the text "bye",
then a normal close), silent (accepts TCP and never answers).
"""
import asyncio
import ssl
import sys

from websockets.legacy.framing import Frame
from websockets.legacy.server import WebSocketServerProtocol, serve

mode, cert, key, probe, url, ping, hold = sys.argv[1:8]
texts = sys.argv[8:]
frames = []  # every frame the server read: opcode and mask bit, from the raw header


class Recording(WebSocketServerProtocol):
    async def read_frame(self, max_size):
        raw = bytearray()

        async def readexactly(n):
            data = await self.reader.readexactly(n)
            if len(raw) < 2:
                raw.extend(data[: 2 - len(raw)])
            return data

        try:
            return await Frame.read(readexactly, mask=True, max_size=max_size, extensions=self.extensions)
        finally:
            if len(raw) == 2:
                frames.append({"opcode": raw[0] & 0x0F, "masked": bool(raw[1] & 0x80)})


received = []


async def handler(ws, path=None):
    if mode == "binary":
        await ws.send(b"\x00\x01\x02")
        await ws.send("after-binary")
    elif mode == "big":
        await ws.send("x" * (2 << 20))
        await ws.send("small")
    elif mode == "close":
        await ws.send("bye")
        await ws.close(1000)
        return
    try:
        async for message in ws:
            received.append(message)
            await ws.send(message)
    except Exception:
        pass


async def main():
    held = []
    if mode == "silent":
        async def hold_open(reader, writer):
            held.append(writer)

        server = await asyncio.start_server(hold_open, "0.0.0.0", 8443)
    else:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server = await serve(handler, "0.0.0.0", 8443, ssl=context, create_protocol=Recording,
                             ping_interval=None, max_size=None)
    proc = await asyncio.create_subprocess_exec(probe, url, ping, hold, *texts,
                                                stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.PIPE)
    out, err = await asyncio.wait_for(proc.communicate(), 60)
    await asyncio.sleep(0.2)
    server.close()
    for f in frames:
        print("frame %d %s" % (f["opcode"], "masked" if f["masked"] else "unmasked"))
    for r in received:
        print("received %s" % r)
    sys.stdout.write(out.decode(errors="replace"))
    for line in err.decode(errors="replace").splitlines():
        print("err: " + line)
    print("status %d" % proc.returncode)


asyncio.run(main())
