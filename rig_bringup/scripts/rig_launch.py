#!/usr/bin/python3
"""roslaunch for the rig: the same program, arguments and console, with an exit status that tells.

    rig_launch [roslaunch's options] rig_bringup/launch/vehicle.launch [arg:=value]...

Debian's roslaunch ends with status 0 whatever became of its nodes, even when a node marked
`required` died; and a node that refuses its configuration (it says why and exits with status 1)
leaves the others waiting for it for ever (rigwarden's save path, the board start). rig_launch runs
roslaunch itself, in this process, and watches its process monitor:

- a node that ends by itself with an error status (1-255: it refused its configuration or could
  not set up its device), or a `required` node that ends in any way, ends the launch: roslaunch
  stops every other node in its usual order (the gates' stop ranks hold), and rig_launch ends with
  status 1 after the line
      rig_launch: the rig was stopped because rigwarden ended with status 1 (...)
  Before roslaunch has started every node, the stop waits until it has: roslaunch cannot take a
  stop while it still starts nodes ("cannot add process ... after process monitor has been shut
  down") and would leave the nodes started so far behind.
- a node ended by a signal (killed, crashed) is roslaunch's red line as before and the rig runs on:
  a camera node can be started again by hand and the device manager reports it (TIMEOUT, ACTIVE).
- the stop asked with Ctrl-C ends with roslaunch's own status (0 when it stopped cleanly).
"""
import sys
import time

import roslaunch
import roslaunch.core
import roslaunch.pmon

PROGRAM = "rig_launch"


class _Watch(roslaunch.pmon.ProcessListener):
    """The nodes whose end ends the launch, in the order they ended."""

    def __init__(self):
        self.required = set()  # process names roslaunch was told are required
        self.failed = []  # (node name, exit code)

    def process_died(self, process_name, exit_code):
        required = process_name in self.required
        if required or (exit_code is not None and exit_code > 0):
            self.failed.append((process_name.rsplit("-", 1)[0], exit_code, required))


def describe(name, exit_code, required):
    if exit_code is not None and exit_code > 0:
        why = "it refused its configuration or could not set up, see its lines above"
        return "%s ended with status %d (%s)" % (name, exit_code, why)
    how = "without an exit status" if exit_code is None else \
        "by signal %d" % -exit_code if exit_code < 0 else "with status 0"
    return "%s, which the rig cannot run without, ended %s" % (name, how)


def watched_process_monitor(watch, start=roslaunch.pmon.start_process_monitor):
    """roslaunch's process monitor with the watch: a required process is registered as not required
    (the watch ends the launch for it, once every node has been started), and the main thread's
    spin ends the launch when the watch saw a node fail."""

    def start_with_watch():
        pm = start()
        pm.add_process_listener(watch)
        register = pm.register

        def register_watched(p):
            if p.required:
                watch.required.add(p.name)
                p.required = False
            return register(p)

        def mainthread_spin():
            # roslaunch's own spin (every node has been started by now), with the watch's stop in it.
            told = 0
            while not pm.done:
                time.sleep(0.1)
                if pm.has_main_thread_jobs():
                    pm.do_main_thread_jobs()
                if len(watch.failed) > told and not pm.is_shutdown:
                    roslaunch.core.printerrlog("%s: %s: stopping the rig" % (PROGRAM, describe(*watch.failed[told])))
                    pm.shutdown()
                told = len(watch.failed)

        pm.register = register_watched
        pm.mainthread_spin = mainthread_spin
        return pm

    return start_with_watch


def main(argv):
    watch = _Watch()
    roslaunch.pmon.start_process_monitor = watched_process_monitor(watch)
    roslaunch.main(["roslaunch"] + argv)  # exits by itself (SystemExit) on roslaunch's own errors
    if watch.failed:
        sys.stderr.write("%s: the rig was stopped because %s\n" % (PROGRAM, describe(*watch.failed[0])))
        sys.exit(1)


if __name__ == "__main__":
    main(sys.argv[1:])
