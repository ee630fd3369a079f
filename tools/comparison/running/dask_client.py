"""The runner's Dask client, made to take what comes from the cluster as data only.

Dask's own client unpickles what its peers send in several places: each task's result,
the type of each result (sent beside it), each task's exception and traceback, and the
"warn" events a worker logs; a worker, or a scheduler, that is not the user's could run
code in the runner by any of them. This one:

- refuses pickles in every message (distributed.scheduler.pickle, which Dask reads at each
  message), and takes results in msgpack alone: the lane code answers in JSON text;
- reads the scheduler's stream of reports without deserializing what it carries, never
  loads a result's type, and never unpickles a task's exception: the exception's words
  are read from its pickle's opcodes without running any of them (pickletools);
- takes only the events it asked for ("all": a worker removed), and none of the "print"
  and "warn" events Dask subscribes to by default.

Authentication is TLS's (remote.py): this is what holds where a peer is the user's own but
not right, or where the user accepted plain tcp."""

import contextlib
import functools
import pickletools

# What a result may be serialized as: msgpack, or the words of a failure to serialize.
DESERIALIZERS = ("msgpack", "error")
SAFE_CONFIG = {"distributed.scheduler.pickle": False}
WORDS_MOST = 500


class TaskFailed(Exception):
    """A task that raised on its worker, with the words its exception's pickle holds."""


TEXTS = ("SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "UNICODE")
# What wraps an exception's pickle (tblib's traceback-keeping, copyreg's rebuilding) is no
# class of the exception's.
HELPERS = ("tblib", "copyreg", "cloudpickle", "distributed", "builtins.getattr")


def words_of(exception) -> str:
    """The class and first text argument of a pickled exception, as Dask sends it (a
    Serialized of its pickle's bytes, or those bytes), read from the pickle's opcodes and
    the names and texts they push: nothing in it is run, or imported."""
    try:
        frames = getattr(exception, "frames", None) or [exception]
        data = b"".join(bytes(frame) for frame in frames)
        data = data[data.index(b"\x80"):]  # the pickle, past a header Dask may put before it
        said: list[tuple[str, str]] = []  # ("text" or "name", what), as pushed
        memo: dict[int, tuple[str, str] | None] = {}
        last = None  # what the last opcode pushed, where it is a text or a name
        for opcode, arg, _ in pickletools.genops(data):
            item = None
            if opcode.name in TEXTS and isinstance(arg, str):
                item = ("text", arg)
            elif opcode.name == "STACK_GLOBAL" and len(said) >= 2 and said[-1][0] == said[-2][0] == "text":
                item = ("name", f"{said[-2][1]}.{said[-1][1]}")
                del said[-2:]
            elif opcode.name == "GLOBAL" and isinstance(arg, str):
                item = ("name", arg.replace(" ", "."))
            elif opcode.name == "MEMOIZE":
                memo[len(memo)] = last
                continue
            elif opcode.name in ("PUT", "BINPUT", "LONG_BINPUT"):
                memo[int(arg)] = last
                continue
            elif opcode.name in ("GET", "BINGET", "LONG_BINGET"):
                item = memo.get(int(arg))
            if item is not None:
                said.append(item)
            last = item
        for n, (kind, name) in enumerate(said):
            if kind == "name" and not name.startswith(HELPERS):
                texts = [what for kind, what in said[n + 1:] if kind == "text"]
                words = name.rsplit(".", 1)[-1] + (f": {texts[0]}" if texts else "")
                return words[:WORDS_MOST]
    except Exception:  # a pickle cut short, or not one: no words, and no harm done
        pass
    return "an exception whose words could not be read"


def failure_text(error: BaseException) -> str:
    """A task's failure, or its worker's, as words: a task that raised is said by its own."""
    if isinstance(error, TaskFailed):
        return f"its task failed: {error}"
    return f"{type(error).__name__}: {error}"[:WORDS_MOST]


def client_class(distributed):
    """The guarded subclass of distributed.Client (defined here, where Dask is imported)."""

    class Guarded(distributed.Client):
        topics: dict

        def __init__(self, *args, **kwargs):
            try:
                super().__init__(*args, **kwargs)
            except BaseException:
                # One that failed to start would hang its finaliser for twice its timeout,
                # closing what never opened.
                with contextlib.suppress(Exception):
                    self._loop_runner.stop()
                self.status = "closed"
                raise

        def _handle_key_in_memory(self, key=None, type=None, workers=None):
            state = self.futures.get(key)
            if state is not None:
                state.finish(None)  # the type, a pickle the worker made, is never loaded

        def _handle_task_erred(self, key=None, exception=None, traceback=None):
            state = self.futures.get(key)
            if state is not None:
                state.set_error(TaskFailed(words_of(exception)), None)

        async def _handle_event(self, topic, event):
            handler = getattr(self, "topics", {}).get(topic)
            if handler is not None:
                handler(event)

    return Guarded


@contextlib.contextmanager
def guarded(distributed):
    """For the block, Dask's client in this process takes data only: its scheduler stream
    undeserialized, pickles refused. Yields the client class to make one with."""
    import dask
    import distributed.client as client_module
    connect = client_module.connect
    client_module.connect = functools.partial(connect, deserialize=False)
    try:
        with dask.config.set(SAFE_CONFIG):
            yield client_class(distributed)
    finally:
        client_module.connect = connect


def subscribe(client, topic: str, handler):
    """Events of the topic to handler(event), and no others."""
    if not hasattr(client, "topics"):
        client.topics = {}
    client.topics[topic] = handler
    client.subscribe_topic(topic, handler)
