#!/usr/bin/env python3
"""The real launcher going on after an exception escapes one of its tasks: the test build's fault
points make the first check_for_updates and the first download task throw. The page's own check is
rejected with the exception's text (and the panic hook writes it), the next check is answered, the
download ends with download:error and frees the gate for the next one, and the launcher still runs
and exits 0 at the end. No update server: every request to the build's update server fails.

On either engine of webdriver_harness (--engine=linux, the default, or --engine=windows).

Usage: task_faults_test.py [--engine=E] LAUNCHER CDN_BASE
Every process the test starts is stopped by its own pid, whatever happens."""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
from webdriver_harness import Checks, die, engine_argv, make_engine, port_is_free, print_log, read_raw, run_test, wait_for

ENGINE, ARGS = engine_argv(sys.argv[1:])
LAUNCHER, CDN_BASE = ARGS[0:2]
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
    global engine
    engine = make_engine(ENGINE, procs, work, LAUNCHER, DOVRA_TEST_SLEEP_SCALE="0.01",
                         DOVRA_TEST_FAULT_POINTS="check_for_updates,download_task")
    driver = engine.driver
    engine.set_up_launcher(os.path.join(work, "state", "feed"))
    engine.start()
    driver_log = engine.log_path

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
    check("the launcher exits 0 when its session ends", 0, engine.stop())


engine = None


def main():
    run_test("task faults", "dovra-task-faults-", run, CDN_BASE, checks,
             lambda work: engine and print_log(engine.log_path, "the launcher's log", 60), ENGINE)


if __name__ == "__main__":
    main()
