"""A token endpoint that takes requests and never answers, and the code exchanges that hang on it.

Serves HTTPS on 127.0.0.1:PORT with the given certificate, then sends EXCHANGES requests
GET /oauth/redirect?code=x to the service and prints "hung N" once N token requests have arrived.
On SIGTERM it prints how many exchanges the service answered and how many token requests were
still held, and exits.
"""
import argparse
import asyncio
import os
import signal
import ssl
import sys


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--service", default="127.0.0.1:8080")
    ap.add_argument("--exchanges", type=int, default=50)
    args = ap.parse_args()

    held = set()
    arrived = asyncio.Event()
    answered = 0

    async def token_request(reader, writer):
        held.add(writer)
        try:
            await reader.readuntil(b"\r\n\r\n")
            if len(held) >= args.exchanges:
                arrived.set()
            await reader.read()  # until the client gives up; nothing is ever sent
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        finally:
            held.discard(writer)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server = await asyncio.start_server(token_request, "127.0.0.1", args.port, ssl=context,
                                        backlog=1024)

    host, port = args.service.rsplit(":", 1)

    async def exchange():
        nonlocal answered
        reader, writer = await asyncio.open_connection(host, int(port))
        writer.write(b"GET /oauth/redirect?code=x HTTP/1.1\r\nHost: bench\r\n\r\n")
        await writer.drain()
        if await reader.read(1):
            answered += 1
        writer.close()

    tasks = [asyncio.create_task(exchange()) for _ in range(args.exchanges)]
    await asyncio.wait_for(arrived.wait(), 30)
    print(f"hung {len(held)}", flush=True)

    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    print(f"answered {answered} held {len(held)}", flush=True)
    os._exit(0)  # drop the held connections without unwinding every task


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except asyncio.TimeoutError:
        print("hang_token: the exchanges did not all reach the token endpoint", file=sys.stderr)
        sys.exit(1)
