"""Many calls at once on one grpcio channel (one HTTP/2 connection) to the test server
(grpc-test-server), for tests and benchmarks of how many streams a connection takes.

    elapsed, results = asyncio.run(calls_at_once("127.0.0.1:port", "unary", 2000))

unary: Sleep calls of one second each; streaming: client-streaming Drain calls whose bodies
stay open for a second between their first and last message. `results` holds each call's
reply (b"done", or b"9" for the nine bytes a Drain took) or the exception it ended with.
"""

import asyncio
import time

import grpc

TEST = "/velmora.test.v1.Test/"


def _ident(x):
    return x


async def _held_open():
    yield b"first"
    await asyncio.sleep(1)
    yield b"last"


async def calls_at_once(address, kind, count, timeout=120):
    async with grpc.aio.insecure_channel(address) as channel:
        await channel.channel_ready()
        sleep = channel.unary_unary(TEST + "Sleep", request_serializer=_ident,
                                    response_deserializer=_ident)
        drain = channel.stream_unary(TEST + "Drain", request_serializer=_ident,
                                     response_deserializer=_ident)

        def call():
            if kind == "unary":
                return sleep(b"1000", timeout=timeout)
            return drain(_held_open(), timeout=timeout)

        began = time.monotonic()
        results = await asyncio.gather(*(call() for _ in range(count)), return_exceptions=True)
        return time.monotonic() - began, results
