#!/usr/bin/python3
"""Reads and writes connection descriptions with aiortc, a WebRTC stack
nobody here wrote.

  sdp_oracle.py read    SDP on stdin; prints what aiortc made of its one
                        application section, one "key value" a line.
  sdp_oracle.py offer   prints aiortc's own offer for one data channel.
"""
import asyncio
import sys

from aiortc import RTCConfiguration, RTCPeerConnection
from aiortc.sdp import SessionDescription


def read():
    d = SessionDescription.parse(sys.stdin.read())
    apps = [m for m in d.media if m.kind == "application"]
    print("sections", len(d.media))
    print("applications", len(apps))
    m = apps[0]
    print("port", m.port)
    print("profile", m.profile)
    print("fmt", " ".join(str(f) for f in m.fmt))
    print("ufrag", m.ice.usernameFragment)
    print("pwd", m.ice.password)
    print("options", m.ice_options)
    for f in m.dtls.fingerprints:
        print("fingerprint", f.algorithm, f.value)
    print("role", m.dtls.role)
    print("mid", m.rtp.muxId if m.rtp.muxId else m.rtp)
    print("sctp", m.sctp_port)
    print("max", m.sctpCapabilities.maxMessageSize if m.sctpCapabilities else "")


async def offer():
    # No ICE servers: aiortc would otherwise ask a public STUN server.
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.createDataChannel("ctrl")
    await pc.setLocalDescription(await pc.createOffer())
    sys.stdout.write(pc.localDescription.sdp)
    await pc.close()


if sys.argv[1] == "read":
    read()
else:
    asyncio.run(offer())
