#!/usr/bin/env python3
"""The station module's decisions, without hosts: the status document in, the command out."""

import importlib.util
import pathlib
import unittest

MODULE = (pathlib.Path(__file__).resolve().parents[2] /
          "ansible/collections/ansible_collections/vek/station/plugins/modules/station.py")
spec = importlib.util.spec_from_file_location("station", MODULE)
station = importlib.util.module_from_spec(spec)
spec.loader.exec_module(station)


def status(state, last_step=None, services=(), unknown=None):
    return {"state": state, "lastStep": last_step, "unknown": unknown,
            "services": [{"name": name, "state": s} for name, s in services]}


FRESH = status("not-installed")
HEALTHY = status("healthy", "finished", [("cbot", "running"), ("redis", "running")])
STOPPED = status("degraded", "finished", [])
HALF = status("degraded", "enrolled")  # enrolled, then the install stopped
UNKNOWN = status("unknown", unknown="the engine does not answer")


class Decide(unittest.TestCase):
    def test_each_wanted_state_against_each_status(self):
        # want, status, has token: command, notes, whether it is an error
        cases = [
            ("present", FRESH, True, "install", [], False),
            ("present", FRESH, False, "install", [], False),  # check mode plans without a token
            ("present", HEALTHY, False, "update", [], False),
            ("present", HEALTHY, True, "update", [station.ALREADY_ENROLLED], False),
            ("present", HALF, True, "resume", [station.ALREADY_ENROLLED], False),
            ("present", HALF, False, "resume", [], False),
            ("started", STOPPED, False, "update", [], False),
            ("absent", HEALTHY, False, "uninstall", [], False),
            ("absent", HALF, False, "uninstall", [], False),
            ("absent", FRESH, False, None, [], False),
            ("stopped", HEALTHY, False, "stop", [], False),
            ("stopped", STOPPED, False, None, [], False),
            ("stopped", FRESH, False, None, [], True),
            ("present", UNKNOWN, True, None, [], True),
        ]
        for want, st, token, command, notes, error in cases:
            with self.subTest(want=want, state=st["state"], step=st["lastStep"], token=token):
                got, got_notes, got_error = station.decide(want, st, token)
                self.assertEqual(got, command)
                self.assertEqual(got_notes, notes)
                self.assertEqual(got_error is not None, error, got_error)

    def test_started_wants_every_service_running(self):
        self.assertTrue(station.needs_start("started", STOPPED))
        self.assertFalse(station.needs_start("started", HEALTHY))
        self.assertFalse(station.needs_start("present", STOPPED))
        self.assertFalse(station.needs_start("started", FRESH))


class Arguments(unittest.TestCase):
    params = {"values_file": "/etc/vek/values.yaml", "set": ["cbot.replicas=2", "a.b=c"], "bundle": "/srv/bundle",
              "settle": "2s", "wait_timeout": "3m", "activate": True}

    def test_each_command_takes_its_own_options_and_never_the_token(self):
        common = ["--values", "/etc/vek/values.yaml", "--set", "cbot.replicas=2", "--set", "a.b=c",
                  "--settle", "2s", "--wait-timeout", "3m"]
        cases = {
            "install": ["install"] + common + ["--bundle", "/srv/bundle", "--activate"],
            "resume": ["install"] + common + ["--bundle", "/srv/bundle", "--activate"],
            "update": ["update"] + common + ["--bundle", "/srv/bundle"],
            "start": ["start", "--settle", "2s", "--wait-timeout", "3m"],
            "stop": ["stop"],
            "uninstall": ["uninstall"],
        }
        for command, args in cases.items():
            with self.subTest(command=command):
                self.assertEqual(station.command_args(command, dict(self.params, token="secret-token")), args)

    def test_the_plan_as_a_diff_shows_what_changes(self):
        plan = {"changes": True, "diff": "--- a/.env\n+++ b/.env\n-X=1\n+X=2\n",
                "steps": [{"area": "service", "action": "keep", "subject": "redis", "why": "same"},
                          {"area": "service", "action": "recreate", "subject": "cbot", "why": "its image"}]}
        self.assertEqual(station.plan_text(plan), "service recreate cbot: its image\n--- a/.env\n+++ b/.env\n-X=1\n+X=2\n\n")

    def test_a_failure_is_the_programs_summary(self):
        out = ("==> Installing\n ✓ a step\n\n==> Summary of this run\n\n ! The update was rolled back: cbot exited\n"
               "    Next: once the cause is mended, run update again\n")
        self.assertEqual(station.failure_text(out, ""),
                         "! The update was rolled back: cbot exited\nNext: once the cause is mended, run update again")
        self.assertEqual(station.failure_text("", "one\ntwo\n"), "one\ntwo")


if __name__ == "__main__":
    unittest.main()
