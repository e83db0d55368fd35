"""A control link in front of gmediarender: every HTTP request to LISTEN_PORT is passed to the renderer at
TARGET and its answer sent back, each request on a connection of its own both ways. By default it listens on
every address and holds each request a random 100-900 ms first, on its own, so a later request can overtake an
earlier one as on a busy wireless link. The renderer's own address in what it answers is rewritten to the
link's, so a control point that read its description keeps talking through here.

  delay-proxy.py LISTEN_PORT TARGET_HOST TARGET_PORT [--listen HOST] [--no-delay]

--listen HOST listens there alone and names it in the rewritten addresses (a renderer reached on 127.0.0.1);
--no-delay passes every request on at once."""
import argparse
import asyncio
import random

parser = argparse.ArgumentParser()
parser.add_argument("listen_port", type=int)
parser.add_argument("target_host")
parser.add_argument("target_port", type=int)
parser.add_argument("--listen", default="")
parser.add_argument("--no-delay", action="store_true")
options = parser.parse_args()
OWN = b"%s:%d" % (options.target_host.encode(), options.target_port)
SHOWN = b"%s:%d" % ((options.listen or options.target_host).encode(), options.listen_port)


async def read_message(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or 0)
    body = await reader.readexactly(length) if length else b""
    return head, body


def closing(head, body):
    """The head for body, its connection closing after it."""
    lines = [l for l in head.split(b"\r\n") if l and l.split(b":")[0].strip().lower()
             not in (b"connection", b"content-length")]
    return b"\r\n".join(lines) + b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)


async def serve(reader, writer):
    try:
        head, body = await read_message(reader)
        if not options.no_delay:
            await asyncio.sleep(random.uniform(0.1, 0.9))
        up_reader, up_writer = await asyncio.open_connection(options.target_host, options.target_port)
        up_writer.write(closing(head, body) + body)
        await up_writer.drain()
        answer_head, answer_body = await read_message(up_reader)
        up_writer.close()
        answer_body = answer_body.replace(OWN, SHOWN)
        writer.write(closing(answer_head, answer_body) + answer_body)
        await writer.drain()
    except (OSError, asyncio.IncompleteReadError, ValueError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, options.listen or "0.0.0.0", options.listen_port)
    async with server:
        await server.serve_forever()


asyncio.run(main())
