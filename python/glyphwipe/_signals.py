"""How a run on the main thread meets a cancel request and the signals that
end a process: shared by the binding's polled calls."""

import contextlib
import os
import signal
import threading


def cancel_requested(cancel):
    if cancel is None:
        return False
    if hasattr(cancel, "is_set"):
        return cancel.is_set()
    return bool(cancel())


class EndingSignal(BaseException):
    """SIGTERM or SIGHUP arrived during clean_video."""


def _raise_ending(signum, frame):
    raise EndingSignal(signum)


@contextlib.contextmanager
def ending_signals_stop_the_run():
    """While a video runs on the main thread, SIGTERM and SIGHUP (where
    nothing else handles them) stop it as Ctrl-C does, so that the library
    removes its temporary output; the signal then ends the process as it
    would have."""
    taken = {}
    if threading.current_thread() is threading.main_thread():
        for sig in (getattr(signal, "SIGTERM", None), getattr(signal, "SIGHUP", None)):
            if sig is not None and signal.getsignal(sig) == signal.SIG_DFL:
                taken[sig] = signal.signal(sig, _raise_ending)
    try:
        yield
    except EndingSignal as e:
        for sig, old in taken.items():
            signal.signal(sig, old)
        taken = {}
        os.kill(os.getpid(), e.args[0])
        raise  # pragma: no cover - the signal ended the process
    finally:
        for sig, old in taken.items():
            signal.signal(sig, old)
