"""The signals sent to a comparison's runner (or to one of its lanes), taken in one place
with their senders, and the few steps they must not cut in two.

For the whole comparison every signal that would end or stop the process is blocked in
every thread (a thread inherits the mask of the one that starts it, so that Dask's and the
display's threads are covered too), and one thread of the runner's own takes each as it
comes, with sigtimedwait, which says who sent it. A handler would not: it runs with no
sender, so that a program the runner ran could pass for the user. The sender is judged
there and then, while it can still be looked up:

- the terminal (no sending process), the kernel, a sender outside the runner's pid
  namespace, the runner itself, or a process still there that is none of the runs': the
  user's, which stops the comparison (SIGTSTP: stops the runner for a while, as Ctrl-Z);
- a process of a run in hand (the run's own, its session, its cgroup, what descends from
  it), or anything else that descends from the runner: never the user's; the run it is of
  is told, and ends at once, so that a flood cannot keep the user's Ctrl-C merged behind
  its own pending one;
- a process already gone, that cannot be told from a run's: said at the end, and let pass;
  the user's next Ctrl-C comes from the terminal with no sending process.

Any other signal whose default would end the runner (SIGALRM, SIGUSR1, SIGRTMIN, ...) is
counted and let pass, whoever sent it. The main thread is woken (WAKE, the one signal only
it takes) to raise Interrupted at once, unless it is inside a held block (deferred()),
whose end raises it instead; loops that must answer a stop at every step ask check_stop()."""

import contextlib
import dataclasses
import os
import signal
import threading
from collections.abc import Iterator
from typing import Protocol

from ..base.errors import Interrupted
from ..system import procfs

# A closed terminal (SIGHUP) stops it like Ctrl-C, and so does the user's SIGQUIT: each with
# its exports written.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
# The user's Ctrl-Z stops the runner for a while; a run's is a run's failure.
HALT_SIGNALS = (signal.SIGTSTP,)
# Signals that mean nothing to the runner and whose default would end it: a program it
# runs can send them to its parent (kill -ALRM $PPID). Taken and counted, never obeyed.
STRAY_SIGNALS = (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO,
                 signal.SIGPWR, signal.SIGSTKFLT, signal.SIGXCPU, signal.SIGTRAP, signal.SIGSYS,
                 *range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
# Sent, they would end it too; raised by a fault of its own, the kernel ends it whatever the
# mask says. No handler of Python's is set for them.
FAULT_SIGNALS = (signal.SIGABRT, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGSEGV)
TAKEN = frozenset((*STOP_SIGNALS, *HALT_SIGNALS, *STRAY_SIGNALS, *FAULT_SIGNALS))
# What wakes the main thread to look: ignored by default, so that one sent by anyone does
# nothing but that.
WAKE = signal.SIGURG
SI_KERNEL = 0x80  # si_code of a signal the kernel sent: the terminal's Ctrl-C among them
POLL_S = 0.25

# Counted as they come, for the words at the end: the stray signals, and the stop signals
# whose senders had ended before they could be told from a run's.
strays: list[int] = []
untold: list[int] = []


class Suspect(Protocol):
    """A run in hand (or a lane's): whether a sender is one of its processes, and what to do
    when one has signalled the runner."""

    def claims(self, sender: procfs.Sender) -> bool: ...

    def signalled(self, signum: int) -> None: ...


@dataclasses.dataclass
class State:
    """What has come so far, read by the main thread and set by the taker."""
    stop: int | None = None  # the user's first stop signal
    asked: int = 0  # the user's stop signals so far
    raised: int = 0  # of those, how many were raised as Interrupted
    depth: int = 0  # the main thread's held blocks, nested
    suspects: list = dataclasses.field(default_factory=list)
    guard: threading.Lock = dataclasses.field(default_factory=threading.Lock)
    main: int = dataclasses.field(default_factory=lambda: threading.main_thread().ident)
    closing: bool = False
    taker: int | None = None  # the taker's thread, by its id in the system


state = State()


def name(signum: int) -> str:
    """A signal as a reader knows it: SIGRTMIN+3 for the real-time ones that have no name."""
    with contextlib.suppress(ValueError):
        return signal.Signals(signum).name
    if signal.SIGRTMIN <= signum <= signal.SIGRTMAX:
        return f"SIGRTMIN+{signum - signal.SIGRTMIN}"
    return f"signal {signum}"


def check_stop():
    """Raises Interrupted once the user has asked the comparison to stop, at every call."""
    if state.stop is not None:
        state.raised = state.asked
        raise Interrupted(state.stop)


def stop_asked(since: int = 0) -> bool:
    """Whether the user has asked to stop more than `since` times: a stop that comes while a
    run is ended cuts the grace before its KILL short."""
    return state.asked > since


def asked() -> int:
    return state.asked


def raise_pending():
    if state.closing:
        return
    if state.stop is not None and state.raised < state.asked and state.depth == 0:
        state.raised = state.asked
        raise Interrupted(state.stop)


def on_wake(_signum, _frame):
    raise_pending()


def on_escaped(signum, _frame):
    """A signal that reached a thread which did not block it (one begun before the runner
    took its signals, in a process that was not the runner's to begin with): its sender is
    unknown, and it is taken as the user's, as before."""
    if signum in STOP_SIGNALS:
        user_stop(signum)
        raise_pending()


def user_stop(signum: int):
    state.stop = state.stop or signum
    state.asked += 1


@contextlib.contextmanager
def deferred():
    """A few steps that a stop must not cut in two (a run's start to its ending's end, a
    journal's line, the exports): a stop that comes meanwhile is raised at the end of the
    outermost block. Blocks nest; check_stop() still raises inside one."""
    state.depth += 1
    try:
        yield
    finally:
        state.depth -= 1
        raise_pending()


@contextlib.contextmanager
def suspect(who: Suspect) -> Iterator[None]:
    """For the block, a signal from one of `who`'s processes is `who`'s to answer."""
    with state.guard:
        state.suspects.append(who)
    try:
        yield
    finally:
        with state.guard:
            state.suspects.remove(who)


def whose(info) -> Suspect | str:
    """Who sent the signal: "user", "gone" (a sender that ended before it could be looked
    up), "ours" (a process descended from this one, of no run in hand), or the suspect
    whose run it is."""
    pid = info.si_pid
    if pid <= 0 or info.si_code == SI_KERNEL or pid == os.getpid():
        return "user"
    sender = procfs.sender(pid)
    if sender is None:
        return "gone"
    with state.guard:
        suspects = list(state.suspects)
    for each in suspects:
        if each.claims(sender):
            return each
    if os.getpid() in sender.lineage:
        # Left by a run to this process as its subreaper, and no longer in the run's session
        # or cgroup: where one run is in hand, it is that run's.
        return suspects[0] if len(suspects) == 1 else "ours"
    return "user"


def judge(info):
    signum = info.si_signo
    if signum in STRAY_SIGNALS or signum in FAULT_SIGNALS:
        strays.append(signum)
        return
    who = whose(info)
    if who == "gone":
        untold.append(signum)
        return
    if who == "user":
        if signum in HALT_SIGNALS:
            os.kill(os.getpid(), signal.SIGSTOP)
            return
        user_stop(signum)
    elif who != "ours":
        who.signalled(signum)
    with contextlib.suppress(ProcessLookupError, OSError):
        signal.pthread_kill(state.main, WAKE)


def take():
    """The taker's loop: every signal of TAKEN as it comes, until the comparison ends. (As
    it waits the kernel shows the signals it waits for as not blocked in it.)"""
    state.taker = threading.get_native_id()
    while not state.closing:
        try:
            info = signal.sigtimedwait(TAKEN, POLL_S)
        except InterruptedError:
            continue
        # A wait cut short by a stop and continue of the process (Ctrl-Z, then fg) comes back
        # with no signal at all in it.
        if info is not None and info.si_signo in TAKEN and not state.closing:
            judge(info)


def for_child():
    """In a child before it runs another program (the runs, Wine's commands): no signal
    held back, as any program expects; what the runner took by handler is its default
    again once the child runs another program."""
    signal.pthread_sigmask(signal.SIG_SETMASK, set())


def child_setup():
    """for_child where this thread holds signals back, or None, so that a process that does
    not (a Dask worker's thread) runs no code of its own in the fork."""
    return for_child if signal.pthread_sigmask(signal.SIG_BLOCK, set()) else None


def hold_back():
    """Holds every signal of TAKEN back in this thread, and so in every thread it starts."""
    signal.pthread_sigmask(signal.SIG_BLOCK, TAKEN)


@contextlib.contextmanager
def handled(for_good: bool = False):
    """Signals taken as above for the length of the block, by a thread of their own. After
    it they are as they were, or with `for_good`, for a command that is about to exit with
    what it has said, held back for good: a signal then can change nothing."""
    global state
    state = State()
    strays.clear()
    untold.clear()
    before = signal.pthread_sigmask(signal.SIG_BLOCK, TAKEN)
    handlers = {signum: signal.signal(signum, on_escaped) for signum in (*STOP_SIGNALS, *HALT_SIGNALS)}
    handlers[WAKE] = signal.signal(WAKE, on_wake)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {WAKE})
    taker = threading.Thread(target=take, name="signals", daemon=True)
    taker.start()
    try:
        yield
    finally:
        state.closing = True
        with contextlib.suppress(ProcessLookupError):
            signal.pthread_kill(taker.ident, signal.SIGUSR1)  # wakes the taker to see it is done
        taker.join()
        if not for_good:
            while signal.sigtimedwait(TAKEN, 0) is not None:
                pass
            for signum, handler in handlers.items():
                signal.signal(signum, handler)
            signal.pthread_sigmask(signal.SIG_SETMASK, before)
            # What came was this command's: code run after it (a study's) starts afresh.
            state = State()
