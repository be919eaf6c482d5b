"""A small single-threaded event loop: readers, writers and timers."""

import heapq
import itertools
import selectors
import time


class Loop:
    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.timers = []
        self.seq = itertools.count()
        # Once asked to stop, the loop never runs again: a stop that comes before `run` holds.
        self.stopped = False
        self.readers = {}
        self.writers = {}

    def now(self):
        return time.monotonic()

    def call_later(self, delay, fn, *args):
        heapq.heappush(self.timers, (self.now() + max(0.0, delay), next(self.seq), fn, args))

    def _update(self, fd):
        events = 0
        if fd in self.readers:
            events |= selectors.EVENT_READ
        if fd in self.writers:
            events |= selectors.EVENT_WRITE
        try:
            key = self.sel.get_key(fd)
        except KeyError:
            key = None
        if key is None and events:
            self.sel.register(fd, events)
        elif key is not None and not events:
            self.sel.unregister(fd)
        elif key is not None:
            self.sel.modify(fd, events)

    def add_reader(self, fd, fn):
        self.readers[fd] = fn
        self._update(fd)

    def remove_reader(self, fd):
        self.readers.pop(fd, None)
        self._update(fd)

    def add_writer(self, fd, fn):
        self.writers[fd] = fn
        self._update(fd)

    def remove_writer(self, fd):
        self.writers.pop(fd, None)
        self._update(fd)

    def stop(self):
        self.stopped = True

    def run(self):
        while not self.stopped:
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - self.now())
            for key, events in self.sel.select(timeout):
                fd = key.fd
                if events & selectors.EVENT_READ and fd in self.readers:
                    self.readers[fd]()
                if events & selectors.EVENT_WRITE and fd in self.writers:
                    self.writers[fd]()
            now = self.now()
            while self.timers and self.timers[0][0] <= now and not self.stopped:
                _, _, fn, args = heapq.heappop(self.timers)
                fn(*args)
