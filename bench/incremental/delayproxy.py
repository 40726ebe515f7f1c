#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that delays every byte by DELAY_MS in each direction, so that a
server on loopback answers as one a round trip of 2 x DELAY_MS away. Where the kernel has no
netem, it stands in for `tc qdisc ... netem delay`.

Each direction holds at most 4 MiB on its way, about what a socket's buffers hold: a client that
stops reading (or aborts an answer) stops the server as it would on a real line, instead of the
proxy reading the server's whole answer into memory.

Usage: delayproxy.py TARGET_PORT DELAY_MS
Prints the port it listens on."""
import asyncio
import sys

CHUNK = 64 * 1024
CHUNKS_ON_THE_WAY = 64


async def carry(reader, writer, delay):
    loop = asyncio.get_running_loop()
    on_the_way = asyncio.Queue(CHUNKS_ON_THE_WAY)

    async def deliver():
        while True:
            due, data = await on_the_way.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    delivery = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(CHUNK)
            await on_the_way.put((loop.time() + delay, data))
            if not data:
                break
        await delivery
    finally:
        delivery.cancel()


async def serve(target_port, delay):
    async def connection(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        both = [asyncio.create_task(carry(client_reader, server_writer, delay)),
                asyncio.create_task(carry(server_reader, client_writer, delay))]
        try:
            # A reset on either side ends the connection on the other.
            await asyncio.gather(*both)
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            for task in both:
                task.cancel()
            for writer in (server_writer, client_writer):
                writer.close()

    server = await asyncio.start_server(connection, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    asyncio.run(serve(int(sys.argv[1]), int(sys.argv[2]) / 1000.0))


if __name__ == "__main__":
    main()
