#!/usr/bin/env python3
"""The station module's decisions, without hosts: the status document in, the command out."""

import importlib.util
import json
import os
import pathlib
import subprocess
import tempfile
import unittest

import yaml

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
        common = ["--values", "/etc/vek/values.yaml", "--set-from", "/tmp/set", "--settle", "2s", "--wait-timeout", "3m"]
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
                self.assertEqual(station.command_args(command, dict(self.params, token="secret-token"), "/tmp/set"),
                                 args)

    def test_secrets_stay_off_the_command_line(self):
        params = dict(self.params, set=["exporter.token=s3cr3t", "cbot.replicas=2"], token="secret-token",
                      registry_password="registry-pass", proxy_password="proxy-pass")
        with tempfile.TemporaryDirectory() as folder:
            path = station.write_set_file(params["set"], folder)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path) as written:
                self.assertEqual(written.read(), "exporter.token=s3cr3t\ncbot.replicas=2\n")
            for command in ("install", "update", "resume"):
                args = " ".join(station.command_args(command, params, path))
                for secret in ("s3cr3t", "secret-token", "registry-pass", "proxy-pass"):
                    self.assertNotIn(secret, args)
        self.assertIsNone(station.write_set_file([]))
        self.assertEqual(station.secret_environment(params),
                         {"VEK_REGISTRY_PASSWORD": "registry-pass", "VEK_PROXY_PASSWORD": "proxy-pass"})
        for name in ("token", "registry_password", "proxy_password"):
            self.assertTrue(station.ARGUMENT_SPEC[name].get("no_log"), name)


class Documentation(unittest.TestCase):
    def test_the_documentation_parses_and_names_the_argument_spec(self):
        doc = yaml.safe_load(station.DOCUMENTATION)
        options = doc["options"]
        self.assertEqual(sorted(options), sorted(station.ARGUMENT_SPEC))
        for name, spec in station.ARGUMENT_SPEC.items():
            with self.subTest(option=name):
                self.assertEqual(options[name].get("type"), spec.get("type"))
                self.assertEqual(options[name].get("choices"), spec.get("choices"))
                self.assertEqual(options[name].get("default"), spec.get("default"))
                self.assertEqual(options[name].get("elements"), spec.get("elements"))
        yaml.safe_load(station.EXAMPLES)
        yaml.safe_load(station.RETURN)

    def test_ansible_doc_reads_the_module(self):
        collections = pathlib.Path(__file__).resolve().parents[2] / "ansible/collections"
        shown = subprocess.run(["ansible-doc", "--json", "vek.station.station"], capture_output=True, text=True,
                               env=dict(os.environ, ANSIBLE_COLLECTIONS_PATH=str(collections)))
        self.assertEqual(shown.returncode, 0, shown.stderr)
        doc = json.loads(shown.stdout)["vek.station.station"]["doc"]
        self.assertEqual(sorted(doc["options"]), sorted(station.ARGUMENT_SPEC))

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
