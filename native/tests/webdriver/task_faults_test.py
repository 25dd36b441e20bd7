#!/usr/bin/env python3
"""The real launcher going on after an exception escapes one of its tasks: the test build's fault
points make the first check_for_updates and the first download task throw. The page's own check is
rejected with the exception's text (and the panic hook writes it), the next check is answered, the
download ends with download:error and frees the gate for the next one, and the launcher still runs
and exits 0 at the end. No update server: every request to the build's update server fails.

Usage: task_faults_test.py LAUNCHER CDN_BASE
Every process the test starts is stopped by its own pid, whatever happens."""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from webdriver_harness import (Checks, Launcher, die, launcher_env, make_folders, port_is_free, print_log, read_raw,
                               run_test, start_display, start_driver, wait_for)

LAUNCHER, CDN_BASE = sys.argv[1:3]
CHECK_FAULT = "check_for_updates ended with an exception: fault point check_for_updates"
DOWNLOAD_FAULT = "the download task ended with an exception: fault point download_task"

checks = Checks()
check = checks.check

# Subscribes to the download's final events, then starts it: [answer, final event, its payload].
DOWNLOAD = """
const ev = __BRIDGE__.event;
let settle;
const final = new Promise(r => { settle = r; });
Promise.all([ev.listen('download:error', e => settle(['download:error', e.payload])),
             ev.listen('download:complete', e => settle(['download:complete', e.payload]))])
  .then(() => __BRIDGE__.core.invoke('download_update'))
  .then(v => ['ok', v === undefined ? null : v], e => ['rejected', String(e)])
  .then(a => a[0] === 'rejected' ? done([a]) : final.then(f => done([a, ...f])));
"""


def download_once_the_gate_opens(driver):
    """The gate opens just after the final event: a call in that very moment may still be refused."""
    def attempt():
        r = driver.run_async(DOWNLOAD)
        return None if "UPDATE_ALREADY_RUNNING" in str(r[0][1]) else r
    return wait_for(attempt, 10, "the download gate to open")


def run(procs, work, port):
    if not port_is_free(port):
        die(f"127.0.0.1:{port}, the build's update server port ({CDN_BASE}), is taken: "
            "stop whatever listens there (tests on it must not run side by side)")
    make_folders(work)
    state = os.path.join(work, "state")
    driver_log = os.path.join(state, "driver.log")
    env = launcher_env(work, start_display(procs), DOVRA_TEST_SLEEP_SCALE="0.01",
                       DOVRA_TEST_FAULT_POINTS="check_for_updates,download_task")
    driver = start_driver(procs, env, driver_log)
    launcher = Launcher(procs, driver, state)
    launcher.start(LAUNCHER)

    # The page's own check meets the fault: a rejection with the exception's text, shown as is.
    wait_for(lambda: driver.text(".status-text") == "Update failed", 60,
             f"the page's failed check (last: {driver.text('.status-text')!r})")
    check("the page shows the escaped exception's text", CHECK_FAULT, driver.text(".error-detail"))
    check("the panic hook wrote it", True,
          "dovra: panicked: " + CHECK_FAULT in wait_for(lambda: read_raw(driver_log), 10, "the driver's log"))

    answer = driver.invoke("check_for_updates")
    check("the next check is answered by the running launcher", ["rejected", False],
          [answer[0], "ended with an exception" in str(answer[1])])

    first = driver.run_async(DOWNLOAD)
    check("a download whose task throws", [["ok", None], "download:error", DOWNLOAD_FAULT], first)
    second = download_once_the_gate_opens(driver)
    check("the next download is accepted and ends on its own failure",
          [["ok", None], "download:error", False],
          [second[0], second[1] if len(second) > 1 else None,
           "ended with an exception" in str(second[2] if len(second) > 2 else "")])

    check("get_install_id still answers", "ok", driver.invoke("get_install_id")[0])
    check("the launcher exits 0 when its session ends", 0, launcher.stop())


def main():
    run_test("task faults", "dovra-task-faults-", run, CDN_BASE, checks,
             lambda work: print_log(os.path.join(work, "state", "driver.log"), "the driver's log", 60))


if __name__ == "__main__":
    main()
