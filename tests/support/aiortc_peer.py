#!/usr/bin/python3
"""The other WebRTC peer for the data-channel tests, on aiortc.

  aiortc_peer.py answer DIR   reads DIR/offer, writes DIR/answer
  aiortc_peer.py offer DIR    writes DIR/offer, reads DIR/answer

Signalling goes through files in DIR (each written whole, then renamed).
Every channel that opens is reported on stdout as
"channel LABEL ordered=B retransmits=N"; every binary message is echoed on
its channel but b"close me", which closes it; the offer side makes "chat" too
with --chat and sends a text on "ctrl" with --text. Runs until DIR/done appears or 40 s.
"""
import asyncio
import os
import sys

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def write(folder, name, text):
    tmp = os.path.join(folder, name + ".tmp")
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, os.path.join(folder, name))


async def wait_file(folder, name, limit=40):
    path = os.path.join(folder, name)
    for _ in range(limit * 20):
        if os.path.exists(path):
            with open(path) as f:
                return f.read()
        await asyncio.sleep(0.05)
    raise SystemExit("aiortc_peer: no " + name)


def hook(channel):
    say("channel %s ordered=%s retransmits=%s" % (channel.label, channel.ordered, channel.maxRetransmits))

    @channel.on("message")
    def on_message(message):
        if message == b"close me":
            channel.close()
        elif isinstance(message, bytes):
            channel.send(message)
        else:
            say("text %s %s" % (channel.label, message))

    @channel.on("close")
    def on_close():
        say("closed %s" % channel.label)


async def main():
    role, folder = sys.argv[1], sys.argv[2]
    servers = []
    if "--turn" in sys.argv:
        url, user, secret = sys.argv[sys.argv.index("--turn") + 1].split(",")
        servers.append(RTCIceServer(urls=[url], username=user, credential=secret))
    # Never the default public STUN server.
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))

    @pc.on("datachannel")
    def on_datachannel(channel):
        hook(channel)

    @pc.on("connectionstatechange")
    def on_state():
        say("state %s" % pc.connectionState)

    if role == "answer":
        offer = await wait_file(folder, "offer")
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        write(folder, "answer", pc.localDescription.sdp)
    else:
        ctrl = pc.createDataChannel("ctrl")
        play = pc.createDataChannel("play", ordered=False, maxRetransmits=0)
        for c in (ctrl, play):
            c.on("open", lambda c=c: hook(c))
        if "--chat" in sys.argv:
            chat = pc.createDataChannel("chat")
            chat.on("close", lambda: say("closed chat"))
        if "--text" in sys.argv:
            ctrl.on("open", lambda: ctrl.send("hello as text"))
        await pc.setLocalDescription(await pc.createOffer())
        write(folder, "offer", pc.localDescription.sdp)
        answer = await wait_file(folder, "answer")
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    await wait_file(folder, "done")
    await pc.close()


asyncio.run(main())
