"""A slow control link in front of gmediarender, run in the peer's namespace: every HTTP request to
LISTEN_PORT is held a random 100-900 ms, on its own, then passed to the renderer at TARGET and its answer
sent back, so a later request can overtake an earlier one as on a busy wireless link. Each request gets a
connection of its own both ways. The renderer's own port in what it answers is rewritten to the proxy's, so a
control point that read its description keeps talking through here."""
import asyncio
import random
import sys

LISTEN_PORT = int(sys.argv[1])
TARGET_HOST = sys.argv[2]
TARGET_PORT = int(sys.argv[3])


async def read_message(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or 0)
    body = await reader.readexactly(length) if length else b""
    return head, body


def closing(head):
    lines = [l for l in head.split(b"\r\n") if l and not l.lower().startswith(b"connection:")]
    return b"\r\n".join(lines) + b"\r\nConnection: close\r\n\r\n"


async def serve(reader, writer):
    try:
        head, body = await read_message(reader)
        await asyncio.sleep(random.uniform(0.1, 0.9))
        up_reader, up_writer = await asyncio.open_connection(TARGET_HOST, TARGET_PORT)
        up_writer.write(closing(head) + body)
        await up_writer.drain()
        answer_head, answer_body = await read_message(up_reader)
        up_writer.close()
        own = b":%d" % TARGET_PORT
        answer_body = answer_body.replace(own, b":%d" % LISTEN_PORT)
        writer.write(closing(answer_head) + answer_body)
        await writer.drain()
    except (OSError, asyncio.IncompleteReadError, ValueError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "0.0.0.0", LISTEN_PORT)
    async with server:
        await server.serve_forever()


asyncio.run(main())
